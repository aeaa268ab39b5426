#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace brindlemar {

enum class MessageKind { Info, Warning, Error };
enum class ButtonRole { Ok, Cancel, Yes, No };

// The answer of a blocking show. A role that carries a custom label answers Custom with it;
// a dismissed dialog (close box, Escape) or one that could not be shown answers the cancel role.
struct DialogAnswer {
  enum class Kind { Yes, No, Ok, Cancel, Custom };
  Kind kind = Kind::Cancel;
  std::string label; // Custom only

  static DialogAnswer custom(std::string label) { return {Kind::Custom, std::move(label)}; }
  friend bool operator==(const DialogAnswer &, const DialogAnswer &) = default;
};

struct DialogButton {
  ButtonRole role;
  std::optional<std::string> custom_label;
};

// No buttons means the single OK; otherwise one custom label in the ok role, two in the ok and
// cancel roles, or three in the yes, no and cancel roles.
class MessageButtons {
public:
  static MessageButtons ok();
  static MessageButtons ok_custom(std::string ok);
  static MessageButtons ok_cancel_custom(std::string ok, std::string cancel);
  static MessageButtons yes_no_cancel_custom(std::string yes, std::string no, std::string cancel);
  const std::vector<DialogButton> &buttons() const { return m_buttons; }

private:
  std::vector<DialogButton> m_buttons;
};

// What the shell puts on screen.
struct DialogRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::vector<DialogButton> buttons;
};

class MessageDialog {
public:
  MessageDialog &title(std::string title);
  MessageDialog &kind(MessageKind kind);
  MessageDialog &buttons(MessageButtons buttons);

  // Waits for the answer. From the event-loop thread the dialog runs modally; from any other
  // thread it is handed to the loop. Fails when the loop is gone before the dialog is answered.
  Result<DialogAnswer> blocking_show();
  // Returns at once; a thread of the dialog's own waits for it and then calls `on_answer`
  // with true only for the ok-role button. Never called when the dialog cannot be started.
  void show(std::function<void(bool chosen_ok)> on_answer);

  const DialogRequest &request() const { return m_request; }

private:
  friend class DialogComponent;
  MessageDialog(AppHandle app, std::string message);
  AppHandle m_app;
  DialogRequest m_request;
};

// The message-dialog component ("dialog").
class DialogComponent {
public:
  static constexpr const char *kName = "dialog";
  static PluginEntry plugin();

  explicit DialogComponent(const AppHandle &app) : m_app(app) {}
  // The title defaults to the package's product name.
  MessageDialog message(std::string text) const;

private:
  WeakAppHandle m_app; // the application owns its components
};

// Maps the chosen role (nothing for a dismissed dialog) to the answer the caller sees.
DialogAnswer answer_for(const std::vector<DialogButton> &buttons, std::optional<ButtonRole> chosen);
// The text a button shows: its custom label, or the standard word of its role.
std::string button_text(const DialogButton &button);

} // namespace brindlemar
