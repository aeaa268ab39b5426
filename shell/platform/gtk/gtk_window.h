#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/common/page_bridge.h"
#include "platform/gtk/launcher_progress.h"
#include "platform/shell.h"

namespace brindlemar {

// The script world of the bridge's relay; it does not exist in the page's own world.
inline constexpr const char *kBridgeWorld = "brindlemar-bridge";

// A toplevel GtkWindow holding one WebKitWebView, and its operations for the page bridge. The
// widget belongs to GTK; this object forgets it when GTK destroys it. Loop thread only.
class GtkShellWindow final : public ShellWindow,
                             public BridgeWindow,
                             public std::enable_shared_from_this<GtkShellWindow> {
public:
  struct Callbacks {
    // Every window event but Destroyed.
    std::function<void(GtkShellWindow &, WindowEventKind)> event;
    // The widget is gone; the window is to be dropped and Destroyed reported.
    std::function<void(GtkShellWindow &)> destroyed;
    // The web view exists and has not loaded anything yet: the time to give it page scripts.
    std::function<void(GtkShellWindow &)> view_created;
  };

  static std::shared_ptr<GtkShellWindow> create(const WindowOptions &options,
                                                const std::optional<Image> &icon,
                                                std::shared_ptr<LauncherProgress> progress,
                                                Callbacks callbacks);
  ~GtkShellWindow() override;

  const std::string &label() const override { return m_options.label; }
  void set_progress_bar(ProgressStatus status, std::optional<std::uint64_t> percent) override;
  void close() override;

  // Nothing once the widget is destroyed.
  WebKitWebView *web_view() const { return m_view; }
  GtkWindow *gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
  const WindowOptions &options() const { return m_options; }
  const DownloadHandler &download_handler() const { return m_options.on_download; }
  // Destroys the widget without reporting anything (the loop has ended).
  void destroy_quietly();

  // BridgeWindow
  bool is_open() const override { return m_window && m_view; }
  std::optional<std::string> shown_address() const override;
  void deliver(const std::string &event, const std::string &payload_json) override;
  int scale_factor() const override;
  WindowExtent inner_size() const override;
  WindowExtent outer_size() const override;
  WindowPoint inner_position() const override;
  WindowPoint outer_position() const override;
  WindowArea view_area() const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<MonitorInfo> current_monitor() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  std::optional<WindowPoint> cursor_position() const override;
  std::string title() const override;
  bool dark_theme() const override;
  bool state(WindowState state) const override;
  bool always_on_top() const override { return m_keep_above; }
  // GTK's own flag is always on; see build().
  bool resizable() const override { return m_resizable; }
  void move_to(WindowPoint position) override;
  void resize_to(WindowExtent size) override;
  void set_always_on_top(bool on) override;
  void set_resizable(bool on) override;
  // An empty input shape lets every press through to what lies below the window.
  void set_ignore_cursor_events(bool on) override;
  void set_maximized(bool on) override;
  void focus() override;
  void close_after_answer() override;
  // From the last press of a button that is still held.
  Result<void> start_dragging() override;
  void toggle_devtools() override;

  GtkShellWindow(const WindowOptions &options, std::shared_ptr<LauncherProgress> progress,
                 Callbacks callbacks);

private:
  void build(const std::optional<Image> &icon);
  void apply_size_hints(int width, int height);
  // Moves the window into the nearest monitor's work area when it no longer lies wholly inside
  // one; once the loop is idle, so that a burst of monitor changes is looked at once.
  void keep_on_screen_soon();
  void keep_on_screen();
  void report_load_failure(PageLoadFailure failure);
  static gboolean on_keep_on_screen(gpointer self) noexcept;
  static gboolean on_mapped(GtkWidget *, GdkEvent *, gpointer self) noexcept;
  static void on_monitors_changed(GdkScreen *, gpointer self) noexcept;
  static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self) noexcept;
  static gboolean on_load_failed(WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *error,
                                 gpointer self) noexcept;
  static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self) noexcept;
  static void on_destroy(GtkWidget *, gpointer self) noexcept;
  static gboolean on_configure(GtkWidget *, GdkEventConfigure *event, gpointer self) noexcept;
  static void on_active(GObject *, GParamSpec *, gpointer self) noexcept;
  static void on_scale(GObject *, GParamSpec *, gpointer self) noexcept;
  static gboolean on_button(GtkWidget *, GdkEventButton *event, gpointer self) noexcept;
  static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                   WebKitPolicyDecisionType type, gpointer) noexcept;

  WindowOptions m_options;
  std::shared_ptr<LauncherProgress> m_progress;
  Callbacks m_callbacks;
  GtkWidget *m_window = nullptr;
  WebKitWebView *m_view = nullptr;
  std::optional<GdkRectangle> m_last_geometry;
  GdkScreen *m_screen = nullptr; // outlives the window; its signals are ours until destroy
  guint m_keep_on_screen_source = 0;
  // The failure last reported, until a page loads: a retry that fails alike says nothing new.
  std::optional<PageLoadFailure> m_reported_failure;
  struct GdkEventFree {
    void operator()(GdkEvent *event) const { gdk_event_free(event); }
  };
  std::unique_ptr<GdkEvent, GdkEventFree> m_last_press; // while its button is held
  bool m_keep_above = false;
  bool m_resizable = true;
  bool m_report = true;
};

} // namespace brindlemar
