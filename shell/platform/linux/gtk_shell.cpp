/*
 * Implements the desktop Shell on GTK. start initializes GTK and records its calling thread as the
 * loop thread, and run calls on_ready and then enters gtk_main unless quit has already been asked
 * for. invoke queues a function onto GLib's default main context. Windows, dialogs, events, URL
 * opening and resource lookup answer with errors, nothing or no result.
 */
#include <atomic>
#include <thread>

#include <gtk/gtk.h>

#include "platform/shell.h"

namespace brindlemar {

namespace {

class GtkShell final : public Shell {
public:
  Result<void> start(ShellHost &host) override {
    m_host = &host;
    if (!gtk_init_check(nullptr, nullptr))
      return make_error("failed to initialize GTK: cannot open the display");
    m_loop_thread = std::this_thread::get_id();
    return {};
  }

  void run(const std::function<void()> &on_ready) override {
    m_running = true;
    on_ready();
    // quit may be called from on_ready. m_quit then skips gtk_main, so run returns at once.
    if (!m_quit)
      gtk_main();
    m_running = false;
  }

  void quit() override {
    m_quit = true;
    // Runs on the loop through invoke, and quits only when a GTK main loop is actually running.
    invoke([this] {
      if (gtk_main_level() > 0)
        gtk_main_quit();
    });
  }

  void invoke(std::function<void()> fn) override {
    // The function is boxed on the heap. The destroy notify frees it after its single run.
    auto *boxed = new std::function<void()>(std::move(fn));
    // With the default context, GLib runs the function at once if the caller owns that context,
    // and otherwise queues it at default priority.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()> *>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
  }

  bool on_loop_thread() const override { return std::this_thread::get_id() == m_loop_thread; }

  Result<std::shared_ptr<ShellWindow>> create_window(const WindowSpec &) override {
    return make_error("windows are not available yet");
  }

  void show_dialog(const DialogRequest &,
                   std::function<void(std::optional<ButtonRole>)> done) override {
    done(std::nullopt);
  }

  std::optional<ButtonRole> run_dialog(const DialogRequest &) override { return std::nullopt; }

  void emit(const std::string &, const std::string &) override {}

  Result<void> open_with_system(const std::string &) override {
    return make_error("opening URLs is not available yet");
  }

  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }

  [[noreturn]] void restart() override { std::abort(); }

private:
  ShellHost *m_host = nullptr;
  std::thread::id m_loop_thread;
  std::atomic<bool> m_quit{false};
  bool m_running = false;
};

} // namespace

std::unique_ptr<Shell> make_desktop_shell() { return std::make_unique<GtkShell>(); }

} // namespace brindlemar
