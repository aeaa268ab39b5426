#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/common/page_bridge.h"
#include "platform/gtk/gtk_bridge.h"
#include "platform/gtk/gtk_dialog.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/icon_gtk.h"
#include "platform/gtk/launcher_progress.h"
#include "platform/gtk/local_scheme.h"
#include "platform/gtk/xdg_open.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace brindlemar {

namespace {

// Shared by the shell and every job it queued: a job still waiting in the default main
// context when the loop has ended is dropped, never run against a shell that may be gone.
struct LoopLife {
  std::atomic<bool> ended{false};
};

struct Job {
  std::shared_ptr<LoopLife> life;
  std::function<void()> fn;
};

gboolean run_job(gpointer data) noexcept {
  auto *job = static_cast<Job *>(data);
  if (!job->life->ended)
    job->fn();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) noexcept { delete static_cast<Job *>(data); }

// A download that its window's handler let through, kept on the WebKitDownload until it ends.
struct WatchedDownload {
  DownloadHandler handler;
  std::string url;
  bool failed = false;
};

constexpr const char *kWatchKey = "brindlemar-download";

struct MainLoopUnref {
  void operator()(GMainLoop *loop) const { g_main_loop_unref(loop); }
};

std::optional<std::string> text_of(const char *dir) {
  return dir ? std::optional<std::string>(dir) : std::nullopt;
}

std::optional<std::string> special_dir(GUserDirectory kind) {
  return text_of(g_get_user_special_dir(kind));
}

// A descriptor watched until it becomes readable; closed with its source.
struct FdWatch {
  std::shared_ptr<LoopLife> life;
  int fd;
  std::function<void()> on_ready;
};

gboolean run_fd_watch(gint, GIOCondition, gpointer data) noexcept {
  auto *watch = static_cast<FdWatch *>(data);
  if (!watch->life->ended) {
    ::close(std::exchange(watch->fd, -1));
    watch->on_ready();
  }
  return G_SOURCE_REMOVE;
}

void free_fd_watch(gpointer data) noexcept {
  auto *watch = static_cast<FdWatch *>(data);
  if (watch->fd >= 0)
    ::close(watch->fd);
  delete watch;
}

bool set(const char *name) {
  const char *value = g_getenv(name);
  return value != nullptr && *value != '\0';
}

// GTK takes its Wayland backend whenever WAYLAND_DISPLAY is set, and there a window can neither
// be kept above others nor placed. A desktop that also runs an X server for older programs
// (DISPLAY) can do both, so that one comes first. A GDK_BACKEND of the user's own stays in force.
void prefer_x11_beside_wayland() {
  if (g_getenv("GDK_BACKEND") == nullptr && set("DISPLAY") && set("WAYLAND_DISPLAY"))
    gdk_set_allowed_backends("x11,wayland");
}

std::string display_error() {
  const char *x11 = g_getenv("DISPLAY");
  const char *wayland = g_getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland))
    return "failed to initialize GTK: no display to open (DISPLAY and WAYLAND_DISPLAY are unset)";
  return std::string("failed to initialize GTK: cannot open the display \"") +
         (x11 && *x11 ? x11 : wayland) + "\"";
}

class GtkShell final : public Shell, public BridgeHost {
public:
  GtkShell() : m_bridge(*this) {}
  ~GtkShell() override {
    close_everything();
    for (guint source : m_signal_sources)
      g_source_remove(source);
    if (m_download_signal)
      g_signal_handler_disconnect(webkit_web_context_get_default(), m_download_signal);
  }

  Result<void> start(ShellHost &host) override {
    prefer_x11_beside_wayland();
    if (!gtk_init_check(nullptr, nullptr))
      return make_error(display_error());
    // GTK's window class is the name the program was started by, which a link or a launcher
    // may change; the desktop entry finds the window by this fixed one, made by GTK's own rule.
    std::string window_class = host.context().package_info.package_name;
    if (!window_class.empty())
      window_class[0] = g_ascii_toupper(window_class[0]);
    gdk_set_program_class(window_class.c_str());
    m_host = &host;
    m_loop_thread = std::this_thread::get_id();
    m_progress = std::make_shared<LauncherProgress>(
        "application://" + host.context().package_info.package_name + ".desktop");
    m_loop.reset(g_main_loop_new(nullptr, FALSE));
    // A stop signal ends the program the way closing its window does, on the loop; one that
    // comes while setup blocks the loop is handled once it returns.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      m_signal_sources.push_back(g_unix_signal_add(signal, &GtkShell::on_stop_signal, this));
    return {};
  }

  void run(const std::function<void()> &on_ready) override {
    if (!m_loop)
      return;
    struct Ready {
      GtkShell *shell;
      const std::function<void()> *on_ready;
      bool ran = false;
    } ready{this, &on_ready};
    // Ahead of any job queued before the loop started.
    const guint source = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) noexcept -> gboolean {
          auto *r = static_cast<Ready *>(data);
          r->ran = true;
          (*r->on_ready)();
          // A quit asked before the loop ran, or by on_ready itself, ends it now.
          if (r->shell->m_quit)
            g_main_loop_quit(r->shell->m_loop.get());
          return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    g_main_loop_run(m_loop.get());
    if (!ready.ran)
      g_source_remove(source); // it points into this frame
    m_life->ended = true;
    close_everything();
  }

  void quit() override {
    m_quit = true;
    if (!m_loop)
      return;
    g_main_loop_quit(m_loop.get());
    // A modal dialog runs a loop of its own inside ours; end it too.
    invoke([this] { m_dialogs.dismiss_modal(); });
  }

  void invoke(std::function<void()> fn) override {
    if (m_life->ended)
      return;
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, new Job{m_life, std::move(fn)},
                               free_job);
  }

  bool on_loop_thread() const override { return std::this_thread::get_id() == m_loop_thread; }

  void watch_readable(int fd, std::function<void()> on_ready) override {
    if (m_life->ended) {
      ::close(fd);
      return;
    }
    std::erase_if(m_fd_sources, [](GSource *source) {
      const bool gone = g_source_is_destroyed(source);
      if (gone)
        g_source_unref(source);
      return gone;
    });
    GSource *source =
        g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    // The source calls back with the descriptor and its condition, as GLib documents.
    g_source_set_callback(
        source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&run_fd_watch)),
        new FdWatch{m_life, fd, std::move(on_ready)}, free_fd_watch);
    g_source_attach(source, nullptr);
    m_fd_sources.push_back(source);
  }

  bool keeps_windows_above() const override {
    GdkDisplay *display = gdk_display_get_default();
    return display == nullptr || std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") != 0;
  }

  void prepare_views() override {
    if (!m_host || m_spare_view)
      return;
    prepare_web_context();
    // Making a view starts the web context's network process, which loads and initialises on
    // its own while this thread waits; the views to come share it. This one is never shown.
    m_spare_view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  }

  Result<std::shared_ptr<ShellWindow>> create_window(const WindowOptions &options) override {
    if (!m_host)
      return make_error("the shell has not been started");
    prepare_web_context();
    GtkShellWindow::Callbacks callbacks{
        [this](GtkShellWindow &window, WindowEventKind kind) { report(window, kind); },
        [this](GtkShellWindow &window) { drop_window(window); },
        [this](GtkShellWindow &window) {
          m_wirings.push_back(std::make_unique<GtkBridgeWiring>(window, m_bridge));
        },
    };
    auto window = GtkShellWindow::create(options, m_host->context().default_window_icon, m_progress,
                                         std::move(callbacks));
    m_windows.push_back(window);
    g_clear_object(&m_spare_view);
    return std::shared_ptr<ShellWindow>(window);
  }

  void show_dialog(const DialogRequest &request,
                   std::function<void(std::optional<ButtonRole>)> done) override {
    m_dialogs.show(request, std::move(done));
  }

  std::optional<ButtonRole> run_dialog(const DialogRequest &request) override {
    return m_dialogs.run(request);
  }

  void emit(const std::string &event, const std::string &payload_json) override {
    m_bridge.emit(std::nullopt, event, payload_json);
  }

  Result<void> open_with_system(const std::string &url) override { return spawn_xdg_open(url); }

  // The executable's own folder.
  std::optional<std::filesystem::path> resource_dir() const override {
    auto exe = current_exe();
    if (!exe || !exe->has_parent_path())
      return std::nullopt;
    return exe->parent_path();
  }

  void restart() override { exec_current_exe(process_args()); }

  std::optional<Image> default_window_icon() const override { return load_default_window_icon(); }

  // BridgeHost
  const AppContext &context() const override { return m_host->context(); }
  AppHandle app() const override { return m_host->handle(); }

  std::optional<std::string> system_dir(std::string_view name) const override {
    const std::pair<std::string_view, std::function<std::optional<std::string>()>> kinds[] = {
        {"home", [] { return text_of(g_get_home_dir()); }},
        {"config", [] { return text_of(g_get_user_config_dir()); }},
        {"data", [] { return text_of(g_get_user_data_dir()); }},
        {"cache", [] { return text_of(g_get_user_cache_dir()); }},
        {"runtime", [] { return text_of(g_get_user_runtime_dir()); }},
        {"temp", [] { return text_of(g_get_tmp_dir()); }},
        {"desktop", [] { return special_dir(G_USER_DIRECTORY_DESKTOP); }},
        {"document", [] { return special_dir(G_USER_DIRECTORY_DOCUMENTS); }},
        {"download", [] { return special_dir(G_USER_DIRECTORY_DOWNLOAD); }},
        {"picture", [] { return special_dir(G_USER_DIRECTORY_PICTURES); }},
        {"audio", [] { return special_dir(G_USER_DIRECTORY_MUSIC); }},
        {"video", [] { return special_dir(G_USER_DIRECTORY_VIDEOS); }},
        {"public", [] { return special_dir(G_USER_DIRECTORY_PUBLIC_SHARE); }},
        {"template", [] { return special_dir(G_USER_DIRECTORY_TEMPLATES); }},
    };
    for (const auto &[kind, find] : kinds) {
      if (kind == name)
        return find();
    }
    return std::nullopt;
  }

  std::string working_dir() const override {
    gchar *cwd = g_get_current_dir();
    std::string dir = cwd;
    g_free(cwd);
    return dir;
  }

  std::string toolkit_version() const override {
    return std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

private:
  void report(GtkShellWindow &window, WindowEventKind kind) {
    if (!m_life->ended)
      m_host->window_event(window.label(), {kind});
  }

  // The shared web context with this shell's handlers, once.
  void prepare_web_context() {
    // WebKitGTK 4.1 reports the downloads of every view on the web context they share.
    if (!m_download_signal)
      m_download_signal = g_signal_connect(webkit_web_context_get_default(), "download-started",
                                           G_CALLBACK(&GtkShell::on_download_started), this);
    // The scheme is the web context's for the rest of the process, and this shell is its only
    // one; the context it serves from lives as long as the application.
    if (!m_scheme_registered) {
      register_local_asset_scheme(m_host->context());
      m_scheme_registered = true;
    }
  }

  void drop_window(GtkShellWindow &window) {
    std::erase_if(m_wirings, [&](const auto &w) { return &w->window() == &window; });
    std::erase_if(m_windows, [&](const auto &w) { return w.get() == &window; });
    report(window, WindowEventKind::Destroyed);
  }

  static gboolean on_stop_signal(gpointer data) noexcept {
    auto &self = *static_cast<GtkShell *>(data);
    if (!self.m_life->ended)
      self.m_host->stop_requested();
    return G_SOURCE_CONTINUE;
  }

  // The loop has ended (or the shell goes): windows and dialogs close without a word, and
  // watched descriptors close unwatched.
  void close_everything() {
    for (GSource *source : std::exchange(m_fd_sources, {})) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_clear_object(&m_spare_view);
    m_dialogs.drop_all();
    m_wirings.clear(); // they refer to the windows
    auto windows = std::move(m_windows);
    for (auto &window : windows)
      window->destroy_quietly();
  }

  static void on_download_started(WebKitWebContext *, WebKitDownload *download,
                                  gpointer data) noexcept {
    auto &self = *static_cast<GtkShell *>(data);
    WebKitWebView *view = webkit_download_get_web_view(download);
    auto it = std::find_if(self.m_windows.begin(), self.m_windows.end(),
                           [&](const auto &w) { return view && w->web_view() == view; });
    // A download of no window of ours, or of one without a handler, goes on as WebKit has it.
    if (it == self.m_windows.end() || !(*it)->download_handler())
      return;
    DownloadHandler handler = (*it)->download_handler();
    std::string url = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!handler(DownloadEvent{DownloadEvent::Kind::Requested, url, false})) {
      // Refused before a destination is chosen: nothing reaches the disk.
      webkit_download_cancel(download);
      return;
    }
    auto *watch = new WatchedDownload{std::move(handler), std::move(url)};
    g_object_set_data_full(G_OBJECT(download), kWatchKey, watch,
                           [](gpointer w) { delete static_cast<WatchedDownload *>(w); });
    g_signal_connect(download, "failed", G_CALLBACK(&GtkShell::on_download_failed), watch);
    g_signal_connect(download, "finished", G_CALLBACK(&GtkShell::on_download_finished), watch);
  }

  static void on_download_failed(WebKitDownload *, GError *, gpointer data) noexcept {
    static_cast<WatchedDownload *>(data)->failed = true;
  }

  // WebKit sends "finished" after "failed" too: one Finished event either way.
  static void on_download_finished(WebKitDownload *, gpointer data) noexcept {
    auto &watch = *static_cast<WatchedDownload *>(data);
    watch.handler(DownloadEvent{DownloadEvent::Kind::Finished, watch.url, !watch.failed});
  }

  ShellHost *m_host = nullptr;
  std::thread::id m_loop_thread;
  std::unique_ptr<GMainLoop, MainLoopUnref> m_loop;
  std::atomic<bool> m_quit{false};
  std::shared_ptr<LoopLife> m_life = std::make_shared<LoopLife>();
  std::vector<std::shared_ptr<GtkShellWindow>> m_windows;
  PageBridge m_bridge;
  std::vector<std::unique_ptr<GtkBridgeWiring>> m_wirings; // one per window
  bool m_scheme_registered = false;
  WebKitWebView *m_spare_view = nullptr; // made by prepare_views, dropped with the first window
  MessageDialogs m_dialogs;
  std::shared_ptr<LauncherProgress> m_progress; // made once the application is known
  gulong m_download_signal = 0;
  std::vector<guint> m_signal_sources;
  std::vector<GSource *> m_fd_sources; // watched descriptors, until the loop ends
};

} // namespace

std::unique_ptr<Shell> make_desktop_shell() { return std::make_unique<GtkShell>(); }

} // namespace brindlemar
