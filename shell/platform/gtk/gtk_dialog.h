#pragma once

#include <functional>
#include <list>
#include <optional>

#include <gtk/gtk.h>

#include "platform/dialog.h"

namespace brindlemar {

// The message dialogs of the shell: parentless GtkMessageDialogs. Loop thread only.
class MessageDialogs {
public:
  using Done = std::function<void(std::optional<ButtonRole>)>;

  MessageDialogs() = default;
  ~MessageDialogs();
  MessageDialogs(const MessageDialogs &) = delete;
  MessageDialogs &operator=(const MessageDialogs &) = delete;

  // Shows the dialog and returns; `done` gets the role chosen, or nothing when it is dismissed.
  void show(const DialogRequest &request, Done done);
  // Shows the dialog modally, running the loop nested until it is answered.
  std::optional<ButtonRole> run(const DialogRequest &request);
  // Ends the modal dialogs now running as dismissed (the loop is asked to end).
  void dismiss_modal();
  // Closes every open dialog without answering it: its `done` is dropped, never called.
  void drop_all();

private:
  struct Open {
    MessageDialogs *owner;
    GtkWidget *dialog;
    Done done;
  };
  static void on_response(GtkDialog *dialog, gint response, gpointer data) noexcept;
  std::list<Open> m_open;         // non-modal, waiting for an answer
  std::list<GtkWidget *> m_modal; // running in run(), innermost last
};

// The dialog's widget: title, message, the kind's icon and the buttons, the first one default.
GtkWidget *new_message_dialog(const DialogRequest &request);
// The role of a response; nothing for a dismissal (close box, Escape) or anything else.
std::optional<ButtonRole> role_of_response(gint response);

} // namespace brindlemar
