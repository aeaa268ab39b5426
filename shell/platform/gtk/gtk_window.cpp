/*
 * Builds a WebKitGTK web view inside a GTK toplevel, answers the shell's questions about its size,
 * position, monitors and state, and turns GTK and WebKit signals into the shell's window events
 * and load-failure reports. `create` constructs the object and then calls `build`, which applies
 * the window options, creates the view, connects every handler with the raw object pointer, lets
 * `view_created` run and then loads the address. Event callbacks fire only while `m_report` is
 * set. `destroy_quietly` clears it, so a destroy made by the destructor reports nothing.
 * `on_destroy` disconnects the handlers, removes any pending keep-on-screen idle and nulls the
 * widget pointers, after which the guarded methods do nothing. Map, scale and monitor changes each
 * schedule at most one pending idle check that moves the window back onto a monitor's work area.
 */
#include "platform/gtk/gtk_window.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/icon_gtk.h"
#include "platform/page_scripts.h"
#include "platform/window_placement.h"

namespace brindlemar {

namespace {

// Rounds to the nearest integer and never goes below 1: 0.4 gives 0 and then 1, and 799.5 gives
// 800.
int logical_pixels(double value) { return std::max(1, static_cast<int>(std::lround(value))); }

// Only client-side decorations draw a shadow of GTK's own: without decorations there is none,
// and with them this rule takes it away. A window manager's frame is its own business.
constexpr const char *kNoShadowCss = "decoration { box-shadow: none; margin: 0; }";

// The style context takes a reference of its own to the provider, so the provider outlives this
// function.
void remove_shadow(GtkWidget *window) {
  auto provider = adopt(gtk_css_provider_new());
  // A length of -1 means the CSS is NUL-terminated; passing no error pointer means a parse failure
  // goes unreported.
  gtk_css_provider_load_from_data(provider.get(), kNoShadowCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// An RGBA visual lets a compositor blend what the page leaves transparent; app-paintable
// keeps GTK from filling the window with the theme's background first.
void make_transparent(GtkWidget *window) {
  // Without an RGBA visual, for example on a screen with no compositor, the default visual stays
  // and only app-paintable applies.
  if (GdkVisual *rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
}

// Every drawn size, smallest first: the desktop picks the one it shows instead of scaling one,
// and an X server that takes only so much of a property keeps the small ones.
void set_icon(GtkWindow *window, const Image &icon) {
  // The vector keeps each pixbuf alive until GTK has the list, because the GList holds plain
  // pointers without references.
  std::vector<GObjectPtr<GdkPixbuf>> pixbufs;
  GList *list = nullptr;
  for (const Image &image : window_icon_list(icon)) {
    if (auto pixbuf = to_pixbuf(image)) {
      list = g_list_append(list, pixbuf.get());
      pixbufs.push_back(std::move(pixbuf));
    }
  }
  // If no image converts, the list stays empty and the window keeps whatever icon it had.
  if (list)
    gtk_window_set_icon_list(window, list); // takes its own references
  // Frees only the list nodes; the pixbufs are released when the vector goes out of scope.
  g_list_free(list);
}

// The geometry is the whole monitor and the work area leaves out panels; a null model becomes
// nullopt, and a scale below 1 is raised to 1.
MonitorInfo monitor_info(GdkMonitor *monitor) {
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char *model = gdk_monitor_get_model(monitor);
  return {model ? std::optional<std::string>(model) : std::nullopt,
          {{area.x, area.y}, {area.width, area.height}},
          {{work.x, work.y}, {work.width, work.height}},
          std::max(1, gdk_monitor_get_scale_factor(monitor))};
}

// A null monitor, for example when no primary monitor is set, becomes nullopt instead of being
// queried.
std::optional<MonitorInfo> monitor_info_of(GdkMonitor *monitor) {
  return monitor ? std::optional<MonitorInfo>(monitor_info(monitor)) : std::nullopt;
}

// Runs once from the idle queue; if the window was destroyed before then, the weak pointer fails
// to lock and nothing happens.
gboolean close_later(gpointer data) noexcept {
  if (auto window = static_cast<std::weak_ptr<GtkShellWindow> *>(data)->lock())
    window->close();
  return G_SOURCE_REMOVE;
}

// The source's destroy notify, so the heap-allocated weak pointer is freed once the source is
// removed, whether or not it ran.
void free_weak_window(gpointer data) noexcept {
  delete static_cast<std::weak_ptr<GtkShellWindow> *>(data);
}

} // namespace

// Only stores its arguments; no GTK object exists until `build`.
GtkShellWindow::GtkShellWindow(const WindowOptions &options,
                               std::shared_ptr<LauncherProgress> progress, Callbacks callbacks)
    : m_options(options), m_progress(std::move(progress)), m_callbacks(std::move(callbacks)) {}

std::shared_ptr<GtkShellWindow> GtkShellWindow::create(const WindowOptions &options,
                                                       const std::optional<Image> &icon,
                                                       std::shared_ptr<LauncherProgress> progress,
                                                       Callbacks callbacks) {
  // `build` runs after a shared_ptr owns the object, so handlers and callbacks it triggers can
  // already use shared_from_this.
  auto window =
      std::make_shared<GtkShellWindow>(options, std::move(progress), std::move(callbacks));
  window->build(icon);
  return window;
}

// Reporting is switched off first, so destroying the widget here calls neither `destroyed` nor any
// event callback.
GtkShellWindow::~GtkShellWindow() { destroy_quietly(); }

void GtkShellWindow::build(const std::optional<Image> &icon) {
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow *window = GTK_WINDOW(m_window);
  gtk_window_set_title(window, m_options.title.c_str());
  // Options are in logical pixels; a size of 0 still gives a 1×1 default.
  const int width = logical_pixels(m_options.inner_size.width);
  const int height = logical_pixels(m_options.inner_size.height);
  gtk_window_set_default_size(window, width, height);
  // GTK sizes a window it may not resize by its content's natural size, which for a web view is
  // the size of the page's content: a page could grow its own window. So for GTK every window
  // is resizable, and one the user may not resize has its minimum and maximum pinned instead.
  gtk_window_set_resizable(window, TRUE);
  // `m_resizable` holds the user-facing setting that `apply_size_hints` reads; GTK's own flag
  // stays TRUE.
  m_resizable = m_options.resizable;
  // For a fixed window this pins the minimum and maximum to the default size.
  apply_size_hints(width, height);
  gtk_window_set_decorated(window, m_options.decorations);
  gtk_window_set_keep_above(window, m_options.always_on_top);
  // Mirrors the requested keep-above state so it can be read later.
  m_keep_above = m_options.always_on_top;
  gtk_window_set_keep_below(window, m_options.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, m_options.skip_taskbar);
  if (!m_options.shadow)
    remove_shadow(m_window);
  if (m_options.transparent)
    make_transparent(m_window);
  if (icon)
    set_icon(window, *icon);

  // A content manager of its own, so that what the page's scripts send names this view.
  auto content = adopt(webkit_user_content_manager_new());
  // The view starts with this manager, so anything registered on it, such as script handlers,
  // belongs to this view alone.
  m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content.get()));
  // Composited, every frame starts from cleared pixels. Drawn without compositing, this
  // WebKit blends each partial update of a transparent view over the last frame, so whatever a
  // page takes away (a closed panel, a hint) stays behind the view, and translucent parts grow
  // darker with each redraw.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(m_view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // A clear background lets the page's transparent areas show the RGBA visual below.
  if (m_options.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(m_view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

  // Each handler gets the raw `this`. `on_destroy` disconnects them by that same data pointer on
  // the window, the view and the screen.
  g_signal_connect(m_window, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
  g_signal_connect(m_window, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
  // Wherever the system placed it at start, it must be on a screen.
  g_signal_connect(m_window, "map-event", G_CALLBACK(&GtkShellWindow::on_mapped), this);
  g_signal_connect(m_window, "notify::is-active", G_CALLBACK(&GtkShellWindow::on_active), this);
  g_signal_connect(m_window, "notify::scale-factor", G_CALLBACK(&GtkShellWindow::on_scale), this);
  // The policy handler reads no window state, so it gets no data.
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), nullptr);
  // Press and release share one handler, which tells them apart by event type.
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(&GtkShellWindow::on_button), this);
  g_signal_connect(m_view, "button-release-event", G_CALLBACK(&GtkShellWindow::on_button), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(&GtkShellWindow::on_load_failed), this);
  // A monitor unplugged, a resolution lowered or a scale changed can leave the window where no
  // screen shows it; without decorations the user would have no way to get it back.
  m_screen = gtk_widget_get_screen(m_window);
  // Both screen signals have the same (screen, data) shape, so they share one handler.
  g_signal_connect(m_screen, "monitors-changed", G_CALLBACK(&GtkShellWindow::on_monitors_changed),
                   this);
  g_signal_connect(m_screen, "size-changed", G_CALLBACK(&GtkShellWindow::on_monitors_changed),
                   this);

  // Runs before the first load starts, so whatever the callback sets on the view applies to the
  // first page.
  if (m_callbacks.view_created)
    m_callbacks.view_created(*this);
  webkit_web_view_load_uri(m_view, m_options.url.c_str());
  gtk_widget_show_all(m_window);
}

// Once `on_destroy` has cleared `m_window`, progress updates are dropped.
void GtkShellWindow::set_progress_bar(ProgressStatus status, std::optional<std::uint64_t> percent) {
  if (m_window)
    m_progress->set(status, percent);
}

// Minimum size comes from the options; a fixed window overrides it with min = max = the given
// size. Example: min 400×300, not resizable, 800×600 pins both hints to 800×600. When the window
// is resizable and has no minimum, the hints are 0, which clears them.
void GtkShellWindow::apply_size_hints(int width, int height) {
  GdkGeometry geometry{};
  int hints = 0;
  if (m_options.min_inner_size) {
    geometry.min_width = logical_pixels(m_options.min_inner_size->width);
    geometry.min_height = logical_pixels(m_options.min_inner_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (!m_resizable) {
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    hints |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry,
                                static_cast<GdkWindowHints>(hints));
}

// Goes through delete-event, so `on_delete` reports CloseRequested and returns FALSE, and destroy
// follows.
void GtkShellWindow::close() {
  // As the close box does: CloseRequested first, then the window goes.
  if (m_window)
    gtk_window_close(GTK_WINDOW(m_window));
}

// Reporting goes off before the destroy, so `on_destroy` only disconnects and clears pointers.
void GtkShellWindow::destroy_quietly() {
  m_report = false;
  if (m_window)
    gtk_widget_destroy(m_window);
}

std::optional<std::string> GtkShellWindow::shown_address() const {
  // This is nullopt after destroy, and also before any page has given the view an address.
  const char *shown = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
  return shown ? std::optional<std::string>(shown) : std::nullopt;
}

void GtkShellWindow::deliver(const std::string &event, const std::string &payload_json) {
  if (!m_view)
    return;
  // The script is run in the `kBridgeWorld` script world. No callback is passed, so its result and
  // any error are ignored.
  const std::string script = relay_delivery_script(event, payload_json);
  webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                      nullptr, nullptr);
}

int GtkShellWindow::scale_factor() const {
  // Raised to at least 1 so callers can divide by it.
  return std::max(1, gtk_widget_get_scale_factor(m_window));
}

WindowExtent GtkShellWindow::inner_size() const {
  WindowExtent size;
  // The client size, without the window manager's frame.
  gtk_window_get_size(GTK_WINDOW(m_window), &size.width, &size.height);
  return size;
}

WindowExtent GtkShellWindow::outer_size() const {
  GdkRectangle frame{};
  // Frame extents need a realized GdkWindow and include the decorations; before that the client
  // size is returned.
  if (GdkWindow *gdk = gtk_widget_get_window(m_window))
    gdk_window_get_frame_extents(gdk, &frame);
  else
    gtk_window_get_size(GTK_WINDOW(m_window), &frame.width, &frame.height);
  return {frame.width, frame.height};
}

WindowPoint GtkShellWindow::inner_position() const {
  WindowPoint origin;
  // Root coordinates of the client area's origin; before realization the point keeps its default
  // value.
  if (GdkWindow *gdk = gtk_widget_get_window(m_window))
    gdk_window_get_origin(gdk, &origin.x, &origin.y);
  return origin;
}

WindowPoint GtkShellWindow::outer_position() const {
  WindowPoint position;
  gtk_window_get_position(GTK_WINDOW(m_window), &position.x, &position.y);
  return position;
}

WindowArea GtkShellWindow::view_area() const {
  GtkAllocation area{};
  // The view's allocation, relative to the window.
  gtk_widget_get_allocation(GTK_WIDGET(m_view), &area);
  return {{area.x, area.y}, {area.width, area.height}};
}

std::vector<MonitorInfo> GtkShellWindow::monitors() const {
  GdkDisplay *display = gtk_widget_get_display(m_window);
  std::vector<MonitorInfo> all;
  // Monitors are listed in the display's own order, which `keep_on_screen` also uses.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    all.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  return all;
}

std::optional<MonitorInfo> GtkShellWindow::current_monitor() const {
  GdkDisplay *display = gtk_widget_get_display(m_window);
  // An unrealized window has no GdkWindow to locate, so the primary monitor is used instead.
  if (GdkWindow *gdk = gtk_widget_get_window(m_window))
    return monitor_info_of(gdk_display_get_monitor_at_window(display, gdk));
  return primary_monitor();
}

std::optional<MonitorInfo> GtkShellWindow::primary_monitor() const {
  return monitor_info_of(gdk_display_get_primary_monitor(gtk_widget_get_display(m_window)));
}

std::optional<WindowPoint> GtkShellWindow::cursor_position() const {
  // The default seat's pointer, in root coordinates; nullopt when there is no seat or no pointer.
  GdkSeat *seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
  GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer)
    return std::nullopt;
  WindowPoint point;
  gdk_device_get_position(pointer, nullptr, &point.x, &point.y);
  return point;
}

std::string GtkShellWindow::title() const {
  const char *title = gtk_window_get_title(GTK_WINDOW(m_window));
  // A window without a title gives an empty string.
  return title ? title : "";
}

// Dark when the app prefers a dark theme or when the theme name contains "dark" in any case;
// "Adwaita-Dark" becomes "adwaita-dark", which matches.
bool GtkShellWindow::dark_theme() const {
  gboolean prefer_dark = FALSE;
  gchar *name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark;
  if (name) {
    gchar *lower = g_ascii_strdown(name, -1);
    dark = dark || std::string_view(lower).find("dark") != std::string_view::npos;
    g_free(lower);
    // g_object_get hands back a copy of the string, which the caller frees.
    g_free(name);
  }
  return dark;
}

bool GtkShellWindow::state(WindowState state) const {
  GtkWindow *window = GTK_WINDOW(m_window);
  GdkWindow *gdk = gtk_widget_get_window(m_window);
  // An unrealized window has no GdkWindow, so its fullscreen, maximized and minimized states all
  // read false.
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  switch (state) {
  case WindowState::Closable:
    return gtk_window_get_deletable(window);
  case WindowState::Decorated:
    return gtk_window_get_decorated(window);
  case WindowState::Enabled:
    return gtk_widget_is_sensitive(m_window);
  case WindowState::Focused:
    return gtk_window_is_active(window);
  case WindowState::Fullscreen:
    return flags & GDK_WINDOW_STATE_FULLSCREEN;
  case WindowState::Maximized:
    return flags & GDK_WINDOW_STATE_MAXIMIZED;
  case WindowState::Minimized:
    return flags & GDK_WINDOW_STATE_ICONIFIED;
  case WindowState::Visible:
    return gtk_widget_is_visible(m_window);
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

void GtkShellWindow::move_to(WindowPoint position) {
  gtk_window_move(GTK_WINDOW(m_window), position.x, position.y);
}

// The request is raised to the minimum size and to at least 1. Example: min 400×300 and a request
// of 200×500 give 400×500. The hints are set first, so a fixed window's pinned min and max move to
// the new size instead of holding the old one.
void GtkShellWindow::resize_to(WindowExtent size) {
  if (!m_window)
    return;
  int width = size.width;
  int height = size.height;
  if (m_options.min_inner_size) {
    width = std::max(width, logical_pixels(m_options.min_inner_size->width));
    height = std::max(height, logical_pixels(m_options.min_inner_size->height));
  }
  width = std::max(width, 1);
  height = std::max(height, 1);
  apply_size_hints(width, height);
  gtk_window_resize(GTK_WINDOW(m_window), width, height);
}

void GtkShellWindow::set_resizable(bool on) {
  // Does nothing when the setting is unchanged or the window is gone.
  if (!m_window || m_resizable == on)
    return;
  int width = 0;
  int height = 0;
  // Turning resizing off pins the window at its current client size.
  gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
  m_resizable = on;
  apply_size_hints(width, height);
}

void GtkShellWindow::set_always_on_top(bool on) {
  if (!m_window)
    return;
  gtk_window_set_keep_above(GTK_WINDOW(m_window), on);
  m_keep_above = on;
}

void GtkShellWindow::set_ignore_cursor_events(bool on) {
  if (!m_window)
    return;
  // With no region, the default input shape comes back and the window takes pointer input again.
  if (!on) {
    gtk_widget_input_shape_combine_region(m_window, nullptr);
    return;
  }
  // An empty input region lets every pointer event pass through to whatever lies below the window.
  cairo_region_t *empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(m_window, empty);
  cairo_region_destroy(empty);
}

void GtkShellWindow::set_maximized(bool on) {
  if (on)
    gtk_window_maximize(GTK_WINDOW(m_window));
  else
    gtk_window_unmaximize(GTK_WINDOW(m_window));
}

// Present raises the window, deiconifies it and gives it focus.
void GtkShellWindow::focus() { gtk_window_present(GTK_WINDOW(m_window)); }

// The close waits for an idle, so the current handler, such as an answer being sent, finishes
// first. The weak pointer skips a window that is already gone.
void GtkShellWindow::close_after_answer() {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, close_later,
                  new std::weak_ptr<GtkShellWindow>(weak_from_this()), free_weak_window);
}

Result<void> GtkShellWindow::start_dragging() {
  // Works only while `on_button` holds a press. Its button, root coordinates and timestamp let the
  // window manager tie the move to that press.
  if (!m_window || !m_last_press)
    return make_error("no mouse button is held on the window");
  const GdkEventButton &press = m_last_press->button;
  gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                             press.time);
  // The window manager has the pointer now; the release never reaches the view.
  m_last_press.reset();
  return {};
}

// Developer extras must be on before the inspector opens. An inspector that has a web view is
// open, so the call toggles between closing and showing it.
void GtkShellWindow::toggle_devtools() {
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_view), TRUE);
  WebKitWebInspector *inspector = webkit_web_view_get_inspector(m_view);
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
}

gboolean GtkShellWindow::on_delete(GtkWidget *, GdkEvent *, gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // The close is never vetoed here; the callback only hears of it.
  if (self.m_report)
    self.m_callbacks.event(self, WindowEventKind::CloseRequested);
  return FALSE; // let it close
}

void GtkShellWindow::on_destroy(GtkWidget *widget, gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // Disconnecting comes first, then the pending idle is removed, because both hold the raw `this`.
  g_signal_handlers_disconnect_by_data(widget, data);
  if (self.m_view)
    g_signal_handlers_disconnect_by_data(self.m_view, data);
  if (self.m_screen)
    g_signal_handlers_disconnect_by_data(self.m_screen, data);
  if (self.m_keep_on_screen_source)
    g_source_remove(std::exchange(self.m_keep_on_screen_source, 0));
  // With these nulled, the methods guarded by `m_window` or `m_view` do nothing from now on.
  self.m_screen = nullptr;
  self.m_window = nullptr;
  self.m_view = nullptr;
  // In the destructor path `m_report` is already false, so it returns here before
  // shared_from_this, which could not succeed there.
  if (!self.m_report)
    return;
  // The extra reference keeps the object alive through the callback even if the shell drops its
  // last one.
  auto keep = self.shared_from_this(); // the shell drops its reference in the callback
  self.m_callbacks.destroyed(self);
}

gboolean GtkShellWindow::on_configure(GtkWidget *, GdkEventConfigure *event,
                                      gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // The configure rectangle is recorded even when reporting is off, so comparisons stay current.
  const GdkRectangle now{event->x, event->y, event->width, event->height};
  const std::optional<GdkRectangle> before = self.m_last_geometry;
  self.m_last_geometry = now;
  // The first configure only records. Later ones compare: from 0,0 800×600 to 10,0 800×600 gives
  // Moved but not Resized.
  if (!before || !self.m_report)
    return FALSE;
  if (now.width != before->width || now.height != before->height)
    self.m_callbacks.event(self, WindowEventKind::Resized);
  if (now.x != before->x || now.y != before->y)
    self.m_callbacks.event(self, WindowEventKind::Moved);
  return FALSE;
}

void GtkShellWindow::on_active(GObject *object, GParamSpec *, gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  if (self.m_report)
    self.m_callbacks.event(self, gtk_window_is_active(GTK_WINDOW(object))
                                     ? WindowEventKind::Focused
                                     : WindowEventKind::Unfocused);
}

void GtkShellWindow::on_scale(GObject *, GParamSpec *, gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // A new scale can push the window off every screen, so a position check is scheduled whatever
  // the reporting state.
  self.keep_on_screen_soon();
  if (self.m_report)
    self.m_callbacks.event(self, WindowEventKind::ScaleFactorChanged);
}

gboolean GtkShellWindow::on_button(GtkWidget *, GdkEventButton *event, gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // The event is valid only during the signal, so the press is copied. Double-click press types
  // match neither branch and leave the stored press as it was.
  if (event->type == GDK_BUTTON_PRESS)
    self.m_last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent *>(event)));
  else if (event->type == GDK_BUTTON_RELEASE)
    self.m_last_press.reset();
  return FALSE; // the page gets every press and release
}

void GtkShellWindow::keep_on_screen_soon() {
  // At most one idle is pending at a time, so a burst of map, scale and monitor changes gives one
  // check, and it runs after GTK has finished the change.
  if (m_window && m_keep_on_screen_source == 0)
    m_keep_on_screen_source = g_idle_add(&GtkShellWindow::on_keep_on_screen, this);
}

gboolean GtkShellWindow::on_keep_on_screen(gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // The id is cleared before the check, so a later change can schedule again and `on_destroy`
  // never removes a source that has already finished.
  self.m_keep_on_screen_source = 0;
  self.keep_on_screen();
  return G_SOURCE_REMOVE;
}

void GtkShellWindow::keep_on_screen() {
  GdkWindow *gdk = m_window ? gtk_widget_get_window(m_window) : nullptr;
  // Needs a realized, mapped window, because frame extents before mapping do not give the real
  // position.
  if (gdk == nullptr || !gtk_widget_get_mapped(m_window))
    return;
  GdkRectangle frame{};
  // The frame includes the decorations, so the whole window is checked against the work areas.
  gdk_window_get_frame_extents(gdk, &frame);
  std::vector<WindowArea> work_areas;
  for (const MonitorInfo &monitor : monitors())
    work_areas.push_back(monitor.work_area);
  // The window moves only when `position_on_screen` returns a position.
  if (auto to = position_on_screen({{frame.x, frame.y}, {frame.width, frame.height}}, work_areas))
    gtk_window_move(GTK_WINDOW(m_window), to->x, to->y);
}

gboolean GtkShellWindow::on_mapped(GtkWidget *, GdkEvent *, gpointer data) noexcept {
  static_cast<GtkShellWindow *>(data)->keep_on_screen_soon();
  return FALSE;
}

void GtkShellWindow::on_monitors_changed(GdkScreen *, gpointer data) noexcept {
  static_cast<GtkShellWindow *>(data)->keep_on_screen_soon();
}

void GtkShellWindow::report_load_failure(PageLoadFailure failure) {
  // The same URL and reason as the last failure report only once. Example: a second identical
  // "HTTP 404" is ignored until a successful commit clears the record.
  if (m_reported_failure && m_reported_failure->url == failure.url &&
      m_reported_failure->reason == failure.reason)
    return;
  // Recorded even when reporting is off, so the duplicate check still holds afterward.
  m_reported_failure = failure;
  if (m_report && m_options.on_load_failed)
    m_options.on_load_failed(failure);
}

// The response is known once the load commits. WebKit's own error page, shown after a failed
// load, has no status of its own and changes nothing here.
void GtkShellWindow::on_load_changed(WebKitWebView *view, WebKitLoadEvent event,
                                     gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // Only the commit carries the main response.
  if (event != WEBKIT_LOAD_COMMITTED)
    return;
  WebKitWebResource *page = webkit_web_view_get_main_resource(view);
  WebKitURIResponse *response = page ? webkit_web_resource_get_response(page) : nullptr;
  // Status is 0 when there is no main resource or no response.
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  // An HTTP error status such as 404 is reported as "HTTP 404".
  if (status >= 400) {
    const char *uri = webkit_web_view_get_uri(view);
    self.report_load_failure({uri ? uri : "", "HTTP " + std::to_string(status)});
  } else if (status != 0) {
    self.m_reported_failure.reset();
  }
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *error,
                                        gpointer data) noexcept {
  auto &self = *static_cast<GtkShellWindow *>(data);
  // A load that another one replaced, or a response that became a download, is no failure.
  const bool replaced =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  const bool download = g_error_matches(
      error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!replaced && !download)
    self.report_load_failure({uri ? uri : "", error ? error->message : "the load failed"});
  return FALSE; // WebKit shows its own error page, as for any view
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                          WebKitPolicyDecisionType type, gpointer) noexcept {
  // Navigation and new-window decisions are left to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE; // WebKit's own handling
  // WebKit saves attachments on its own but drops a response it cannot show; that becomes a
  // download too, which the window's download handler then judges.
  if (webkit_response_policy_decision_is_mime_type_supported(
          WEBKIT_RESPONSE_POLICY_DECISION(decision)))
    return FALSE;
  // Turns the response into a download; returning TRUE tells WebKit the decision has been made.
  webkit_policy_decision_download(decision);
  return TRUE;
}

} // namespace brindlemar
