// The application layer on the real GTK shell, driven by the end-to-end tests: depending on its
// arguments it opens a window with the overlay's settings, shows dialogs, sends task-bar
// progress, restarts itself or exits from the setup hook, and prints what happens, one line at
// a time, on standard output.
//
//   brindlemar_gtk_probe window|progress|close URL
//   brindlemar_gtk_probe dialog|thread-dialog|callback-dialog TITLE MESSAGE BUTTONS
//   brindlemar_gtk_probe restart ARGS...
//   brindlemar_gtk_probe exit CODE
//
// BUTTONS is "ok", "ok:LABEL", "ok-cancel:OK:CANCEL" or "yes-no-cancel:YES:NO:CANCEL".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/embedded_config.h"
#include "platform/app.h"
#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/shell.h"
#include "platform/url.h"
#include "src/main/setup.h"

namespace brindlemar {
namespace {

// Tells a restarted run from the first: it is unset on the first run and set to "2" just before
// restart().
constexpr const char *kRunVariable = "BRINDLEMAR_PROBE_RUN";

void say(const std::string &line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

// Gives the names printed in "event LABEL KIND" lines. A value outside the listed kinds prints
// "?".
const char *kind_name(WindowEventKind kind) {
  switch (kind) {
  case WindowEventKind::Resized:
    return "Resized";
  case WindowEventKind::Moved:
    return "Moved";
  case WindowEventKind::CloseRequested:
    return "CloseRequested";
  case WindowEventKind::Destroyed:
    return "Destroyed";
  case WindowEventKind::Focused:
    return "Focused";
  case WindowEventKind::Unfocused:
    return "Unfocused";
  case WindowEventKind::ScaleFactorChanged:
    return "ScaleFactorChanged";
  }
  return "?";
}

// Custom answers carry the button's label, so they print as "Custom " followed by that label.
std::string answer_text(const DialogAnswer &answer) {
  switch (answer.kind) {
  case DialogAnswer::Kind::Yes:
    return "Yes";
  case DialogAnswer::Kind::No:
    return "No";
  case DialogAnswer::Kind::Ok:
    return "Ok";
  case DialogAnswer::Kind::Cancel:
    return "Cancel";
  case DialogAnswer::Kind::Custom:
    return "Custom " + answer.label;
  }
  return "?";
}

// std::getline drops a trailing empty part, so "ok:" gives just {"ok"}, which then falls through
// to the plain OK button.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);)
    parts.push_back(part);
  return parts;
}

// Chooses by the first part and the part count. For example, "ok-cancel:Go:Stop" gives three parts
// and OK/Cancel labels "Go" and "Stop". A bare "ok", an unknown kind or a wrong count gives the
// plain OK button.
MessageButtons parse_buttons(const std::string &options) {
  auto parts = split(options, ':');
  if (parts.size() == 2 && parts[0] == "ok")
    return MessageButtons::ok_custom(parts[1]);
  if (parts.size() == 3 && parts[0] == "ok-cancel")
    return MessageButtons::ok_cancel_custom(parts[1], parts[2]);
  if (parts.size() == 4 && parts[0] == "yes-no-cancel")
    return MessageButtons::yes_no_cancel_custom(parts[1], parts[2], parts[3]);
  return MessageButtons::ok();
}

// Lets downloads through only from the page's own host and port.
DownloadHandler same_origin_downloads(const Url &page) {
  return
      [host = std::string(page.host().value_or("")), port = page.port()](const DownloadEvent &e) {
        if (e.kind == DownloadEvent::Kind::Finished) {
          say("download finished " + e.url + (e.success ? " ok" : " failed"));
          return true;
        }
        auto url = Url::parse(e.url);
        const bool allow = url && url->host() == host && url->port() == port;
        say("download requested " + e.url + (allow ? " allow" : " refuse"));
        return allow;
      };
}

Result<WindowRef> build_overlay_window(const AppHandle &app, const std::string &address) {
  auto url = Url::parse(address);
  if (!url)
    return make_error("the URL does not parse: " + address);
  return overlay_window(app, *url).on_download(same_origin_downloads(*url)).build();
}

// Sends a run of progress states from another thread, as the update task does.
void send_progress(const AppHandle &app) {
  // Looks the window up by label on the new thread. If it is not found, nothing is sent and
  // "progress sent" never prints. Otherwise the bar goes indeterminate, then 42, then 100, then is
  // cleared.
  std::thread([app] {
    auto window = app.window(kOverlayWindowLabel);
    if (!window)
      return;
    window->set_progress_bar(ProgressStatus::Indeterminate, std::nullopt);
    window->set_progress_bar(ProgressStatus::Normal, 42);
    window->set_progress_bar(ProgressStatus::Normal, 100);
    window->set_progress_bar(ProgressStatus::None, std::nullopt);
    say("progress sent");
  }).detach();
}

void close_from_another_thread(const AppHandle &app) {
  std::thread([app] {
    // The close is handed to the main loop through run_on_main instead of being done on the
    // spawned thread.
    app.run_on_main([app] {
      if (auto window = app.window(kOverlayWindowLabel))
        window->native().close();
    });
  }).detach();
}

// argv[2] is the title, argv[3] the message and argv[4] the button spec. Every caller checks argc
// == 5 first.
MessageDialog dialog_from(const AppHandle &app, char **argv) {
  auto dialog = app.dialog().message(argv[3]);
  dialog.title(argv[2]).buttons(parse_buttons(argv[4]));
  return dialog;
}

Result<void> setup(const AppHandle &app, int argc, char **argv) {
  const std::string mode = argv[1];
  // These three modes open the window first. Progress and close start their extra work only after
  // the window exists and "window ready" has printed.
  if ((mode == "window" || mode == "progress" || mode == "close") && argc == 3) {
    auto window = build_overlay_window(app, argv[2]);
    if (!window)
      return window.error();
    say("window ready");
    if (mode == "progress")
      send_progress(app);
    if (mode == "close")
      close_from_another_thread(app);
    return {};
  }
  if (mode == "dialog" && argc == 5) {
    // Shows the dialog from inside the setup hook and waits there for the answer, then ends the
    // loop with code 0.
    auto answer = dialog_from(app, argv).blocking_show();
    say(answer ? "answer " + answer_text(*answer) : "answer failed: " + answer.error_text());
    app.exit(0);
    return {};
  }
  if (mode == "thread-dialog" && argc == 5) {
    // The dialog is made on the setup thread and moved into a detached thread that blocks on it,
    // while setup returns at once.
    std::thread([app, dialog = dialog_from(app, argv)]() mutable {
      auto answer = dialog.blocking_show();
      say(answer ? "answer " + answer_text(*answer) : "answer failed: " + answer.error_text());
      app.exit(0);
    }).detach();
    return {};
  }
  if (mode == "callback-dialog" && argc == 5) {
    // Does not block: the callback receives whether OK was chosen, prints it and ends the loop.
    dialog_from(app, argv).show([app](bool chosen_ok) {
      say(std::string("chosen_ok ") + (chosen_ok ? "true" : "false"));
      app.exit(0);
    });
    return {};
  }
  // The first run prints "run 1" followed by each process argument after a '|', sets the variable
  // and restarts. The restarted run prints "run 2" the same way and exits with 0.
  if (mode == "restart") {
    const char *run = std::getenv(kRunVariable);
    std::string line = std::string("run ") + (run ? run : "1");
    for (const auto &arg : process_args())
      line += "|" + arg;
    say(line);
    if (run) {
      app.exit(0);
      return {};
    }
    setenv(kRunVariable, "2", 1);
    app.restart();
  }
  if (mode == "exit" && argc == 3) {
    // std::atoi reads a non-numeric code as 0.
    app.exit(std::atoi(argv[2]));
    return {};
  }
  return make_error("unknown arguments");
}

} // namespace
} // namespace brindlemar

int main(int argc, char **argv) {
  using namespace brindlemar;
  set_process_args(argc, argv);
  // Without a mode the probe prints its usage and returns 2 before any shell is made.
  if (argc < 2) {
    std::cerr << "usage: brindlemar_gtk_probe MODE ARGS...\n";
    return 2;
  }
  auto shell = make_desktop_shell();
  AppContext context;
  context.package_info.name = "Brindlemar";
  context.package_info.package_name = product::kPackageName; // names the launcher entry
  context.default_window_icon = shell->default_window_icon();
  AppBuilder builder;
  builder.plugin(DialogComponent::plugin())
      .setup([argc, argv](const AppHandle &app) { return setup(app, argc, argv); })
      .on_window_event([](const WindowRef &window, const WindowEvent &event) {
        // Every event of every window is printed together with that window's label.
        say(std::string("event ") + window.label() + " " + kind_name(event.kind));
      });
  auto ran = std::move(builder).run(std::move(context), std::move(shell));
  // A failed run prints its error and ends with kFatalExitCode. Otherwise the loop's exit code is
  // printed as "exit CODE" and returned.
  if (!ran) {
    std::cerr << "probe: " << ran.error_text() << "\n";
    return kFatalExitCode;
  }
  say("exit " + std::to_string(ran.value()));
  return ran.value();
}
