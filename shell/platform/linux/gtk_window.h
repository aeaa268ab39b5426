#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/launcher_progress.h"
#include "platform/shell.h"

namespace brindlemar {

// A toplevel GtkWindow holding one WebKitWebView. The widget belongs to GTK; this object
// forgets it when GTK destroys it. Loop thread only.
class GtkShellWindow final : public ShellWindow,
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

  // Moves the window with the pointer, from the last press of a button that is still held.
  Result<void> begin_move_drag();
  // The size of the area the page shows, in logical pixels, never below the minimum size.
  void set_inner_size(int width, int height);
  void set_resizable(bool on);
  // Whether the user may resize the window (GTK's own flag is always on; see build()).
  bool resizable() const { return m_resizable; }
  void set_keep_above(bool on);
  bool keeps_above() const { return m_keep_above; }
  // An empty input shape lets every press through to what lies below the window.
  void set_ignore_cursor_events(bool on);
  const DownloadHandler &download_handler() const { return m_options.on_download; }
  // Destroys the widget without reporting anything (the loop has ended).
  void destroy_quietly();

  GtkShellWindow(const WindowOptions &options, std::shared_ptr<LauncherProgress> progress,
                 Callbacks callbacks);

private:
  void build(const std::optional<Image> &icon);
  void apply_size_hints(int width, int height);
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
  struct GdkEventFree {
    void operator()(GdkEvent *event) const { gdk_event_free(event); }
  };
  std::unique_ptr<GdkEvent, GdkEventFree> m_last_press; // while its button is held
  bool m_keep_above = false;
  bool m_resizable = true;
  bool m_report = true;
};

} // namespace brindlemar
