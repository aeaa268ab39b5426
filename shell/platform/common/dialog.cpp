/*
 * Builds and shows message dialogs. MessageButtons presets pair roles with labels, and a
 * MessageDialog gathers the message, title, kind and buttons into a DialogRequest for the shell to
 * show. On the main thread the shell shows it in place. From any other thread a job is handed to
 * the event loop, and its answer comes back through a promise that the caller waits on. answer_for
 * turns the reported role into the caller's answer, preferring a custom label.
 */
#include "platform/dialog.h"

#include <future>
#include <thread>

#include "platform/app_context.h"
#include "platform/shell.h"

namespace brindlemar {

MessageButtons MessageButtons::ok() { return {}; }

MessageButtons MessageButtons::ok_custom(std::string ok) {
  MessageButtons b;
  b.m_buttons = {{ButtonRole::Ok, std::move(ok)}};
  return b;
}

MessageButtons MessageButtons::ok_cancel_custom(std::string ok, std::string cancel) {
  MessageButtons b;
  b.m_buttons = {{ButtonRole::Ok, std::move(ok)}, {ButtonRole::Cancel, std::move(cancel)}};
  return b;
}

MessageButtons MessageButtons::yes_no_cancel_custom(std::string yes, std::string no,
                                                    std::string cancel) {
  MessageButtons b;
  b.m_buttons = {{ButtonRole::Yes, std::move(yes)},
                 {ButtonRole::No, std::move(no)},
                 {ButtonRole::Cancel, std::move(cancel)}};
  return b;
}

// A custom label wins over the role's stock text; the trailing return covers a role value outside
// the four named ones.
std::string button_text(const DialogButton &button) {
  if (button.custom_label)
    return *button.custom_label;
  switch (button.role) {
  case ButtonRole::Ok:
    return "OK";
  case ButtonRole::Cancel:
    return "Cancel";
  case ButtonRole::Yes:
    return "Yes";
  case ButtonRole::No:
    return "No";
  }
  return "OK";
}

// No choice counts as Cancel. Example: with ok_cancel_custom("Save", "Discard"), a dismissed
// dialog finds the Cancel button's label and returns custom("Discard"); with ok() it returns
// Kind::Cancel.
DialogAnswer answer_for(const std::vector<DialogButton> &buttons,
                        std::optional<ButtonRole> chosen) {
  const ButtonRole role = chosen.value_or(ButtonRole::Cancel);
  for (const auto &button : buttons) {
    if (button.role == role && button.custom_label)
      return DialogAnswer::custom(*button.custom_label);
  }
  switch (role) {
  case ButtonRole::Ok:
    return {DialogAnswer::Kind::Ok, {}};
  case ButtonRole::Yes:
    return {DialogAnswer::Kind::Yes, {}};
  case ButtonRole::No:
    return {DialogAnswer::Kind::No, {}};
  case ButtonRole::Cancel:
    break;
  }
  return {DialogAnswer::Kind::Cancel, {}};
}

// Registers the component under kName and its type, with a factory that builds one component per
// application handle.
PluginEntry DialogComponent::plugin() {
  return {kName, typeid(DialogComponent),
          [](const AppHandle &app) -> Result<std::shared_ptr<void>> {
            return std::shared_ptr<void>(std::make_shared<DialogComponent>(app));
          }};
}

MessageDialog DialogComponent::message(std::string text) const {
  // Whoever reached this component holds the application, so it is alive.
  return MessageDialog(m_app.lock().value(), std::move(text));
}

MessageDialog::MessageDialog(AppHandle app, std::string message) : m_app(std::move(app)) {
  m_request.message = std::move(message);
  // The title defaults to the package name until title() replaces it.
  m_request.title = m_app.package_info().name;
}

MessageDialog &MessageDialog::title(std::string title) {
  m_request.title = std::move(title);
  return *this;
}

MessageDialog &MessageDialog::kind(MessageKind kind) {
  m_request.kind = kind;
  return *this;
}

MessageDialog &MessageDialog::buttons(MessageButtons buttons) {
  m_request.buttons = buttons.buttons();
  return *this;
}

namespace {

// Hands the dialog to the loop and waits for the role chosen; fails when the loop drops it.
Result<std::optional<ButtonRole>> show_through_loop(const AppHandle &app,
                                                    const DialogRequest &request) {
  // Shared so that copies can live in the queued job and in the answer callback, apart from this
  // stack frame.
  auto promise = std::make_shared<std::promise<std::optional<ButtonRole>>>();
  auto future = promise->get_future();
  Shell &shell = app.shell();
  // Only the loop's job and the dialog's answer hold the promise: when the loop drops either,
  // the promise breaks and the wait below ends.
  shell.invoke([&shell, request, promise = std::move(promise)] {
    shell.show_dialog(request,
                      [promise](std::optional<ButtonRole> role) { promise->set_value(role); });
  });
  // Blocks this thread until the callback sets the role or the promise breaks.
  try {
    return future.get();
  } catch (const std::future_error &) {
    return make_error("the dialog was never shown: the event loop has ended");
  }
}

} // namespace

Result<DialogAnswer> MessageDialog::blocking_show() {
  if (m_app.on_main_thread())
    return answer_for(m_request.buttons, m_app.shell().run_dialog(m_request));
  auto role = show_through_loop(m_app, m_request);
  if (!role)
    return role.error();
  return answer_for(m_request.buttons, *role);
}

void MessageDialog::show(std::function<void(bool chosen_ok)> on_answer) {
  // The worker copies the handle, the request and the callback, so this dialog object may go away
  // at once. on_answer runs on that worker and gets true only for Ok; Yes, No, Cancel and
  // dismissal give false. If the loop has ended, on_answer is never called.
  std::thread([app = m_app, request = m_request, on_answer = std::move(on_answer)] {
    auto role = show_through_loop(app, request);
    if (role)
      on_answer(role->value_or(ButtonRole::Cancel) == ButtonRole::Ok);
  }).detach();
}

} // namespace brindlemar
