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
  };

  static std::shared_ptr<GtkShellWindow> create(const WindowSpec &spec,
                                                const std::optional<Image> &icon,
                                                std::shared_ptr<LauncherProgress> progress,
                                                Callbacks callbacks);
  ~GtkShellWindow() override;

  const std::string &label() const override { return m_spec.label; }
  void set_progress_bar(ProgressStatus status, std::optional<std::uint64_t> percent) override;
  void close() override;

  // Nothing once the widget is destroyed.
  WebKitWebView *web_view() const { return m_view; }
  const DownloadHandler &download_handler() const { return m_spec.on_download; }
  // Destroys the widget without reporting anything (the loop has ended).
  void destroy_quietly();

  GtkShellWindow(const WindowSpec &spec, std::shared_ptr<LauncherProgress> progress,
                 Callbacks callbacks);

private:
  void build(const std::optional<Image> &icon);
  static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self) noexcept;
  static void on_destroy(GtkWidget *, gpointer self) noexcept;
  static gboolean on_configure(GtkWidget *, GdkEventConfigure *event, gpointer self) noexcept;
  static void on_active(GObject *, GParamSpec *, gpointer self) noexcept;
  static void on_scale(GObject *, GParamSpec *, gpointer self) noexcept;
  static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                   WebKitPolicyDecisionType type, gpointer) noexcept;

  WindowSpec m_spec;
  std::shared_ptr<LauncherProgress> m_progress;
  Callbacks m_callbacks;
  GtkWidget *m_window = nullptr;
  WebKitWebView *m_view = nullptr;
  std::optional<GdkRectangle> m_last_geometry;
  bool m_report = true;
};

} // namespace brindlemar
