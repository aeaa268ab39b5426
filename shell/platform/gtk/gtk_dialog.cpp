/*
 * Builds GTK message dialogs from a DialogRequest and runs them either non-modally or inside a
 * nested loop, translating button roles to GTK response ids and back. Non-modal entries live in a
 * std::list, so the address given as signal data stays valid while other entries come and go.
 * on_response finds the entry, erases it, destroys the widget and only then calls done. run
 * records its dialog so that dismiss_modal can end it with GTK_RESPONSE_NONE, which maps to no
 * role and so reads as a dismissal.
 */
#include "platform/gtk/gtk_dialog.h"

#include <algorithm>

namespace brindlemar {

namespace {

gint response_of(ButtonRole role) {
  switch (role) {
  case ButtonRole::Ok:
    return GTK_RESPONSE_OK;
  case ButtonRole::Cancel:
    return GTK_RESPONSE_CANCEL;
  case ButtonRole::Yes:
    return GTK_RESPONSE_YES;
  case ButtonRole::No:
    return GTK_RESPONSE_NO;
  }
  // Reached only for a value outside the enumerators, and it falls back to OK.
  return GTK_RESPONSE_OK;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
  case MessageKind::Info:
    return GTK_MESSAGE_INFO;
  case MessageKind::Warning:
    return GTK_MESSAGE_WARNING;
  case MessageKind::Error:
    return GTK_MESSAGE_ERROR;
  }
  // Out-of-range kinds are shown as information.
  return GTK_MESSAGE_INFO;
}

const char *icon_name(MessageKind kind) {
  switch (kind) {
  case MessageKind::Info:
    return "dialog-information";
  case MessageKind::Warning:
    return "dialog-warning";
  case MessageKind::Error:
    return "dialog-error";
  }
  // Matches message_type's fallback, so an unknown kind gets the information icon.
  return "dialog-information";
}

} // namespace

GtkWidget *new_message_dialog(const DialogRequest &request) {
  // The message is passed through "%s", so percent signs in it are shown literally and never read
  // as format directives.
  GtkWidget *dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(request.kind),
                                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(dialog), icon_name(request.kind));
  // GTK 3 message dialogs no longer show their kind's icon on their own; the image property
  // is the one place for it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget *image = gtk_image_new_from_icon_name(icon_name(request.kind), GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);

  // Copied so that an empty list can get its single OK without changing the request.
  std::vector<DialogButton> buttons = request.buttons;
  if (buttons.empty())
    buttons.push_back({ButtonRole::Ok, std::nullopt});
  for (const auto &button : buttons) {
    // A plain label: a custom text is shown as it stands, underscores and all.
    GtkWidget *widget = gtk_button_new_with_label(button_text(button).c_str());
    // A button must be able to default for the default response to focus it.
    gtk_widget_set_can_default(widget, TRUE);
    gtk_widget_show(widget);
    // Two buttons with the same role would give the same response and could not be told apart.
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), widget, response_of(button.role));
  }
  // Return answers the first button; GtkDialog focuses the default one when it maps.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), response_of(buttons.front().role));
  return dialog;
}

// GTK_RESPONSE_DELETE_EVENT and GTK_RESPONSE_NONE both fall to the default case and so become
// nothing.
std::optional<ButtonRole> role_of_response(gint response) {
  switch (response) {
  case GTK_RESPONSE_OK:
    return ButtonRole::Ok;
  case GTK_RESPONSE_CANCEL:
    return ButtonRole::Cancel;
  case GTK_RESPONSE_YES:
    return ButtonRole::Yes;
  case GTK_RESPONSE_NO:
    return ButtonRole::No;
  default:
    return std::nullopt;
  }
}

MessageDialogs::~MessageDialogs() { drop_all(); }

void MessageDialogs::show(const DialogRequest &request, Done done) {
  GtkWidget *dialog = new_message_dialog(request);
  // The list's back element keeps its address until it is erased, which is why it can serve as the
  // signal data.
  m_open.push_back({this, dialog, std::move(done)});
  g_signal_connect(dialog, "response", G_CALLBACK(&MessageDialogs::on_response), &m_open.back());
  gtk_widget_show(dialog);
}

void MessageDialogs::on_response(GtkDialog *dialog, gint response, gpointer data) noexcept {
  auto *open = static_cast<Open *>(data);
  MessageDialogs &self = *open->owner;
  // Only an entry still in m_open gets an answer.
  auto it = std::find_if(self.m_open.begin(), self.m_open.end(),
                         [&](const Open &o) { return &o == open; });
  if (it == self.m_open.end())
    return;
  // done is moved out first because erase destroys the entry that owns it. It is called last,
  // after the widget is gone, so nothing of this entry is touched while done runs.
  Done done = std::move(it->done);
  self.m_open.erase(it);
  // Close box and Escape reach here as GTK_RESPONSE_DELETE_EVENT: a dismissal.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  done(role_of_response(response));
}

std::optional<ButtonRole> MessageDialogs::run(const DialogRequest &request) {
  GtkWidget *dialog = new_message_dialog(request);
  m_modal.push_back(dialog);
  // gtk_dialog_run spins a nested loop until a response comes, whether from a button, the close
  // box or dismiss_modal.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  m_modal.remove(dialog);
  gtk_widget_destroy(dialog);
  return role_of_response(response);
}

void MessageDialogs::dismiss_modal() {
  // GTK_RESPONSE_NONE makes each running gtk_dialog_run return, and role_of_response turns it into
  // a dismissal.
  for (GtkWidget *dialog : m_modal)
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
}

void MessageDialogs::drop_all() {
  for (auto &open : m_open) {
    // The handler is disconnected before the destroy so on_response cannot run for an entry about
    // to be cleared, and done is never called.
    g_signal_handlers_disconnect_by_data(open.dialog, &open);
    gtk_widget_destroy(open.dialog);
  }
  m_open.clear();
}

} // namespace brindlemar
