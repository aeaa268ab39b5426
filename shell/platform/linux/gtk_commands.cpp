/*
 * Answers the shell's platform commands on Linux with GTK and WebKit, returning each answer as
 * JSON. run_shell_command picks a table by the call's group and looks the command name up in it.
 * Window handlers also get the GtkWindow, which is fetched before the lookup so that a closed
 * window is refused up front. The path commands and opener's open_url bypass the tables. Sizes and
 * positions go out in physical pixels, GTK's logical values times an integer scale factor, and
 * incoming arguments in either unit are turned into logical pixels and rounded. Each table is
 * built once, on first use, as a function-local static.
 */
#include "platform/linux/gtk_commands.h"

#include <cmath>
#include <functional>
#include <map>

#include <gtk/gtk.h>

#include "platform/opener.h"
#include "platform/path_commands.h"

namespace brindlemar {

namespace {

using nlohmann::json;
using Command = std::function<Result<json>(const CommandCall &)>;
// Window commands get the calling window's widget, which is known to be alive.
using WindowCommand = std::function<Result<json>(const CommandCall &, GtkWindow *)>;

// Groups of the shell's command sets that need a desktop feature this platform does not offer.
constexpr std::string_view kAbsentGroups[] = {"menu", "tray", "image", "resources"};

GtkWidget *widget(GtkWindow *window) { return GTK_WIDGET(window); }

// Clamped to at least 1, so a scaled value is never multiplied by zero or by a negative factor.
int scale_of(GtkWindow *window) { return std::max(1, gtk_widget_get_scale_factor(widget(window))); }

// Before the widget is realized there is no GdkWindow, so the state reads as empty and every
// fullscreen, maximized and minimized query answers false.
GdkWindowState window_state(GtkWindow *window) {
  GdkWindow *gdk = gtk_widget_get_window(widget(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// Rounds half away from zero, so 2.5 gives 3 and -2.5 gives -3.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// A null monitor becomes JSON null. GDK's geometry and work area are multiplied by the monitor's
// own factor, so a 1920x1080 geometry at scale 2 reports a size of 3840x2160.
json monitor_json(GdkMonitor *monitor) {
  if (!monitor)
    return nullptr;
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  // Uses the monitor's factor, not the window's, so monitors with different scales each report
  // their own pixels.
  const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  // The model string may be missing, and it then appears as null rather than as an empty name.
  const char *model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", physical_size(area.width * s, area.height * s)},
          {"position", physical_position(area.x * s, area.y * s)},
          {"scaleFactor", s},
          {"workArea",
           {{"size", physical_size(work.width * s, work.height * s)},
            {"position", physical_position(work.x * s, work.y * s)}}}};
}

// Prefers the monitor under the realized window. An unrealized window falls back to the primary
// monitor, which may itself be null and is then reported as null by the callers.
GdkMonitor *monitor_of(GtkWindow *window) {
  GdkDisplay *display = gtk_widget_get_display(widget(window));
  if (GdkWindow *gdk = gtk_widget_get_window(widget(window)))
    return gdk_display_get_monitor_at_window(display, gdk);
  return gdk_display_get_primary_monitor(display);
}

// Reports "dark" if the prefer-dark setting is on or if the theme name contains "dark" in any
// ASCII case, for example "Adwaita-Dark". Otherwise it reports "light".
std::string theme_name() {
  gboolean prefer_dark = FALSE;
  gchar *name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark;
  if (name) {
    gchar *lower = g_ascii_strdown(name, -1);
    dark = dark || std::string_view(lower).find("dark") != std::string_view::npos;
    g_free(lower);
    // g_object_get hands out a copy of the string, so both that copy and the lowered copy are
    // freed here.
    g_free(name);
  }
  return dark ? "dark" : "light";
}

// Runs once from an idle source, because it returns G_SOURCE_REMOVE. The weak pointer lets the
// window be gone by then, and in that case nothing is done.
gboolean close_later(gpointer data) noexcept {
  if (auto window = static_cast<std::weak_ptr<GtkShellWindow> *>(data)->lock())
    window->close();
  return G_SOURCE_REMOVE;
}

// The idle source's destroy notify. It frees the heap-held weak pointer after close_later has run,
// or when the source is dropped without running.
void free_weak_window(gpointer data) noexcept {
  delete static_cast<std::weak_ptr<GtkShellWindow> *>(data);
}

json flag(bool on) { return json(on); }

// Commands that have nothing to answer return JSON null.
Result<json> done() { return json(nullptr); }

// ---- window ----

const std::map<std::string_view, WindowCommand> &window_commands() {
  // Handlers take the caller's live GtkWindow. Answers about the window's own flags read the
  // GtkShellWindow's record; the rest ask GTK or GDK.
  static const std::map<std::string_view, WindowCommand> commands = {
      // Names of mobile-platform objects; a desktop window has none.
      {"activity_name", [](const CommandCall &, GtkWindow *) { return done(); }},
      {"scene_identifier", [](const CommandCall &, GtkWindow *) { return done(); }},

      {"available_monitors",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         GdkDisplay *display = gtk_widget_get_display(widget(window));
         json all = json::array();
         // Lists the monitors in the display's index order, and gives an empty array when there
         // are none.
         for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
           all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return all;
       }},
      {"current_monitor",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return monitor_json(monitor_of(window));
       }},
      {"primary_monitor",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return monitor_json(
             gdk_display_get_primary_monitor(gtk_widget_get_display(widget(window))));
       }},
      {"monitor_from_point",
       [](const CommandCall &call, GtkWindow *window) -> Result<json> {
         // The point may come in either unit. It is converted with the window's scale, not the
         // monitor's, into the logical coordinates that GDK geometry uses, so physical (3000, 500)
         // at scale 2 becomes (1500, 250).
         auto point = parse_position_arg(call.args);
         if (!point)
           return point.error();
         const int s = scale_of(window);
         const int x = pixels(to_logical(point->x, point->unit, s));
         const int y = pixels(to_logical(point->y, point->unit, s));
         GdkDisplay *display = gtk_widget_get_display(widget(window));
         for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
           GdkMonitor *monitor = gdk_display_get_monitor(display, i);
           GdkRectangle area{};
           gdk_monitor_get_geometry(monitor, &area);
           // A half-open test: the right and bottom edges belong to the neighbour, so a point on a
           // shared edge matches only one monitor. The first match in index order wins.
           if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height)
             return monitor_json(monitor);
         }
         // A point outside every monitor answers null, not an error.
         return json(nullptr);
       }},
      {"cursor_position",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         GdkSeat *seat = gdk_display_get_default_seat(gtk_widget_get_display(widget(window)));
         GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         // Fails when the display has no default seat or the seat has no pointer.
         if (!pointer)
           return make_error("there is no pointer");
         int x = 0;
         int y = 0;
         // The position is in the display's logical coordinates and is scaled by this window's
         // factor, even if the pointer is on another monitor.
         gdk_device_get_position(pointer, nullptr, &x, &y);
         const int s = scale_of(window);
         return physical_position(x * s, y * s);
       }},

      {"scale_factor",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return json(scale_of(window));
       }},
      {"inner_size",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         int width = 0;
         int height = 0;
         // The client-area size in logical pixels, so 800x600 at scale 2 is reported as 1600x1200.
         gtk_window_get_size(window, &width, &height);
         const int s = scale_of(window);
         return physical_size(width * s, height * s);
       }},
      {"outer_size",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         // The frame extents include the window-manager decorations. An unrealized window falls
         // back to the client size, so its outer size then equals its inner size.
         GdkRectangle frame{};
         if (GdkWindow *gdk = gtk_widget_get_window(widget(window)))
           gdk_window_get_frame_extents(gdk, &frame);
         else
           gtk_window_get_size(window, &frame.width, &frame.height);
         const int s = scale_of(window);
         return physical_size(frame.width * s, frame.height * s);
       }},
      {"inner_position",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         int x = 0;
         int y = 0;
         // The screen origin of the client area. An unrealized window keeps (0, 0).
         if (GdkWindow *gdk = gtk_widget_get_window(widget(window)))
           gdk_window_get_origin(gdk, &x, &y);
         const int s = scale_of(window);
         return physical_position(x * s, y * s);
       }},
      {"outer_position",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         int x = 0;
         int y = 0;
         // Takes GTK's own window position, scaled like every other answer.
         gtk_window_get_position(window, &x, &y);
         const int s = scale_of(window);
         return physical_position(x * s, y * s);
       }},

      {"get_all_windows",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         json labels = json::array();
         // The label of each window the host lists, in the host's order.
         for (const auto &window : call.host.windows())
           labels.push_back(window->label());
         return labels;
       }},
      {"title",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         // An untitled window answers an empty string, never null.
         const char *title = gtk_window_get_title(window);
         return json(title ? title : "");
       }},
      {"theme",
       [](const CommandCall &, GtkWindow *) -> Result<json> { return json(theme_name()); }},

      {"is_always_on_top",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         // Reads the flag the shell window last set through set_keep_above.
         return flag(call.window.keeps_above());
       }},
      {"is_closable",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(gtk_window_get_deletable(window));
       }},
      {"is_decorated",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(gtk_window_get_decorated(window));
       }},
      {"is_enabled",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(gtk_widget_is_sensitive(widget(window)));
       }},
      {"is_focused",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(gtk_window_is_active(window));
       }},
      {"is_fullscreen",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(window_state(window) & GDK_WINDOW_STATE_FULLSCREEN);
       }},
      {"is_maximized",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(window_state(window) & GDK_WINDOW_STATE_MAXIMIZED);
       }},
      {"is_minimized",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(window_state(window) & GDK_WINDOW_STATE_ICONIFIED);
       }},
      // GTK lets a window be maximized exactly when it can be resized, and always minimized.
      {"is_maximizable",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         // Same flag as is_resizable, because only a resizable window can be maximized here.
         return flag(call.window.resizable());
       }},
      {"is_minimizable",
       [](const CommandCall &, GtkWindow *) -> Result<json> { return flag(true); }},
      {"is_resizable",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         return flag(call.window.resizable());
       }},
      {"is_visible",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         return flag(gtk_widget_is_visible(widget(window)));
       }},

      {"internal_toggle_maximize",
       [](const CommandCall &call, GtkWindow *window) -> Result<json> {
         // A window that may not be resized is left as it is, and the call still succeeds.
         if (!call.window.resizable())
           return done();
         if (window_state(window) & GDK_WINDOW_STATE_MAXIMIZED)
           gtk_window_unmaximize(window);
         else
           gtk_window_maximize(window);
         return done();
       }},
      {"center",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         // Centres the window in the monitor's work area, which excludes panels, not in its full
         // geometry.
         GdkMonitor *monitor = monitor_of(window);
         if (!monitor)
           return make_error("the window is on no monitor");
         GdkRectangle work{};
         gdk_monitor_get_workarea(monitor, &work);
         int width = 0;
         int height = 0;
         gtk_window_get_size(window, &width, &height);
         // Integer halving rounds toward zero: a work area 1920 wide at x 0 and a window 801 wide
         // give x = 1119 / 2 = 559. A window larger than the work area gets a negative offset.
         gtk_window_move(window, work.x + (work.width - width) / 2,
                         work.y + (work.height - height) / 2);
         return done();
       }},
      {"close",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         // After the answer: the page that asked goes with its window.
         g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, close_later,
                         new std::weak_ptr<GtkShellWindow>(call.window.weak_from_this()),
                         free_weak_window);
         // The answer goes out before the close happens. A window that is already gone by the time
         // the idle source runs is skipped.
         return done();
       }},
      {"set_always_on_top",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         // A malformed argument returns the parser's error unchanged, and the window is not
         // touched.
         auto on = parse_flag_arg(call.args);
         if (!on)
           return on.error();
         call.window.set_keep_above(*on);
         return done();
       }},
      {"set_focus",
       [](const CommandCall &, GtkWindow *window) -> Result<json> {
         gtk_window_present(window);
         return done();
       }},
      {"set_ignore_cursor_events",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         auto on = parse_flag_arg(call.args);
         if (!on)
           return on.error();
         call.window.set_ignore_cursor_events(*on);
         return done();
       }},
      {"set_position",
       [](const CommandCall &call, GtkWindow *window) -> Result<json> {
         auto position = parse_position_arg(call.args);
         if (!position)
           return position.error();
         // The target is converted to logical pixels with the window's current scale and rounded,
         // so physical (101, 0) at scale 2 gives 50.5, which rounds to 51.
         const int s = scale_of(window);
         gtk_window_move(window, pixels(to_logical(position->x, position->unit, s)),
                         pixels(to_logical(position->y, position->unit, s)));
         return done();
       }},
      {"set_resizable",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         auto on = parse_flag_arg(call.args);
         if (!on)
           return on.error();
         call.window.set_resizable(*on);
         return done();
       }},
      {"set_size",
       [](const CommandCall &call, GtkWindow *window) -> Result<json> {
         auto size = parse_size_arg(call.args);
         if (!size)
           return size.error();
         const int s = scale_of(window);
         // set_inner_size takes logical pixels and keeps the result at or above the minimum size.
         call.window.set_inner_size(pixels(to_logical(size->width, size->unit, s)),
                                    pixels(to_logical(size->height, size->unit, s)));
         return done();
       }},
      {"start_dragging",
       [](const CommandCall &call, GtkWindow *) -> Result<json> {
         // Fails, and passes its error on, when no button press is being held.
         auto started = call.window.begin_move_drag();
         if (!started)
           return started.error();
         return done();
       }},
  };
  return commands;
}

// ---- webview ----

Result<json> webview_geometry(const CommandCall &call, bool position) {
  // Needs both the view and the window, because the scale comes from the window.
  WebKitWebView *view = call.window.web_view();
  GtkWindow *window = call.window.gtk_window();
  if (!view || !window)
    return make_error("the web view is closed");
  GtkAllocation area{};
  // The allocation is relative to the view's parent and in logical pixels. Position and size are
  // both multiplied by the window's factor.
  gtk_widget_get_allocation(GTK_WIDGET(view), &area);
  const int s = scale_of(window);
  return position ? physical_position(area.x * s, area.y * s)
                  : physical_size(area.width * s, area.height * s);
}

const std::map<std::string_view, Command> &webview_commands() {
  static const std::map<std::string_view, Command> commands = {
      // One web view per window, labelled as its window.
      {"get_all_webviews",
       [](const CommandCall &call) -> Result<json> {
         json views = json::array();
         // Windows whose view is already destroyed are left out. Each view is labelled with its
         // window's label.
         for (const auto &window : call.host.windows()) {
           if (window->web_view())
             views.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
         }
         return views;
       }},
      {"webview_position", [](const CommandCall &call) { return webview_geometry(call, true); }},
      {"webview_size", [](const CommandCall &call) { return webview_geometry(call, false); }},
      {"internal_toggle_devtools",
       [](const CommandCall &call) -> Result<json> {
         WebKitWebView *view = call.window.web_view();
         if (!view)
           return make_error("the web view is closed");
         // Developer extras are switched on before the inspector is used, because WebKit's
         // inspector needs them.
         webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
         WebKitWebInspector *inspector = webkit_web_view_get_inspector(view);
         // The inspector has a web view of its own only while it is loaded, so having one closes
         // it and lacking one shows it.
         if (webkit_web_inspector_get_web_view(inspector))
           webkit_web_inspector_close(inspector);
         else
           webkit_web_inspector_show(inspector);
         return done();
       }},
  };
  return commands;
}

// ---- event ----

const std::map<std::string_view, Command> &event_commands() {
  static const std::map<std::string_view, Command> commands = {
      {"listen",
       [](const CommandCall &call) -> Result<json> {
         // Returns the handler id the caller passed, so the page can later unlisten with the same
         // id.
         auto listen = parse_listen_args(call.args);
         if (!listen)
           return listen.error();
         call.bridge.listen(listen->event, listen->handler);
         return json(listen->handler);
       }},
      {"unlisten",
       [](const CommandCall &call) -> Result<json> {
         auto listen = parse_listen_args(call.args);
         if (!listen)
           return listen.error();
         call.bridge.unlisten(listen->event, listen->handler);
         return done();
       }},
      {"emit",
       [](const CommandCall &call) -> Result<json> {
         // Passes no target, unlike emit_to, and sends the payload as serialized JSON text.
         auto emit = parse_emit_args(call.args, false);
         if (!emit)
           return emit.error();
         call.host.emit_to_pages(std::nullopt, emit->event, emit->payload.dump());
         return done();
       }},
      {"emit_to",
       [](const CommandCall &call) -> Result<json> {
         auto emit = parse_emit_args(call.args, true);
         if (!emit)
           return emit.error();
         // The same path as emit, with the parsed target passed on.
         call.host.emit_to_pages(emit->target, emit->event, emit->payload.dump());
         return done();
       }},
  };
  return commands;
}

// ---- app ----

std::string toolkit_version() {
  // The version of the linked WebKit, formed as major.minor.micro from its runtime version calls.
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

const std::map<std::string_view, Command> &app_commands() {
  static const std::map<std::string_view, Command> commands = {
      {"name",
       [](const CommandCall &call) -> Result<json> {
         return json(call.host.app().package_info().name);
       }},
      {"version",
       [](const CommandCall &call) -> Result<json> {
         return json(call.host.app().package_info().version.to_string());
       }},
      {"identifier",
       [](const CommandCall &call) -> Result<json> {
         return json(call.host.app().config().identifier);
       }},
      // The version of the web engine under this shell.
      {"toolkit_version",
       [](const CommandCall &) -> Result<json> { return json(toolkit_version()); }},
      // A program run from its build or source folder was installed by no package format.
      {"bundle_type", [](const CommandCall &) { return done(); }},
      {"supports_multiple_windows", [](const CommandCall &) -> Result<json> { return flag(true); }},
      // Application-level listeners are for events of mobile platforms (such as a back
      // button), of which a desktop has none: nothing to register them with.
      {"register_listener", [](const CommandCall &) { return done(); }},
      {"remove_listener", [](const CommandCall &) { return done(); }},
  };
  return commands;
}

// ---- path ----

std::optional<std::string> special_dir(GUserDirectory kind) {
  // GLib gives null when that user directory is not configured, and this becomes nullopt.
  const char *dir = g_get_user_special_dir(kind);
  return dir ? std::optional<std::string>(dir) : std::nullopt;
}

std::optional<std::string> base_dir(const BridgeHost &host, std::string_view name) {
  // A small linear table searched by exact name. Unknown names give nullopt. The resource entry
  // captures the host by reference, which is only valid for the length of this call.
  const std::pair<std::string_view, std::function<std::optional<std::string>()>> kinds[] = {
      {"home", [] { return std::optional<std::string>(g_get_home_dir()); }},
      {"config", [] { return std::optional<std::string>(g_get_user_config_dir()); }},
      {"data", [] { return std::optional<std::string>(g_get_user_data_dir()); }},
      {"cache", [] { return std::optional<std::string>(g_get_user_cache_dir()); }},
      {"runtime", [] { return std::optional<std::string>(g_get_user_runtime_dir()); }},
      {"temp", [] { return std::optional<std::string>(g_get_tmp_dir()); }},
      {"resource",
       [&host]() -> std::optional<std::string> {
         auto dir = host.resource_dir();
         return dir ? std::optional<std::string>(dir->string()) : std::nullopt;
       }},
      {"desktop", [] { return special_dir(G_USER_DIRECTORY_DESKTOP); }},
      {"document", [] { return special_dir(G_USER_DIRECTORY_DOCUMENTS); }},
      {"download", [] { return special_dir(G_USER_DIRECTORY_DOWNLOAD); }},
      {"picture", [] { return special_dir(G_USER_DIRECTORY_PICTURES); }},
      {"audio", [] { return special_dir(G_USER_DIRECTORY_MUSIC); }},
      {"video", [] { return special_dir(G_USER_DIRECTORY_VIDEOS); }},
      {"public", [] { return special_dir(G_USER_DIRECTORY_PUBLIC_SHARE); }},
      {"template", [] { return special_dir(G_USER_DIRECTORY_TEMPLATES); }},
  };
  // The first kind whose name matches is resolved. Only that one entry's directory lookup runs.
  for (const auto &[kind, find] : kinds) {
    if (kind == name)
      return find();
  }
  return std::nullopt;
}

Result<json> run_path(const CommandKey &key, const CommandCall &call) {
  // The current directory comes from GLib as an allocated string, which is freed once the context
  // has been built from it.
  gchar *cwd = g_get_current_dir();
  // Path names resolve through base_dir against this call's host. The app identifier is passed
  // along with them.
  PathContext context{cwd, call.host.app().config().identifier,
                      [&call](std::string_view name) { return base_dir(call.host, name); }};
  g_free(cwd);
  return run_path_command(key.name, call.args, context);
}

// ---- opener ----

Result<json> open_url(const CommandCall &call) {
  auto open = parse_open_url_args(call.args);
  if (!open)
    return open.error();
  // Without a scope nothing is in it.
  const ScopeGrant no_scope{};
  // A permit without a scope is checked against an empty grant, so such a call is refused by the
  // scope check.
  if (auto allowed = check_open_url_scope(call.permit.scope ? *call.permit.scope : no_scope,
                                          open->url, open->with);
      !allowed)
    return allowed.error();
  // The scope is checked before the component is looked up, so a refused URL errors even when no
  // opener is registered.
  const OpenerComponent *opener = call.host.app().plugin<OpenerComponent>();
  if (!opener)
    return make_error("the URL-opening component is not registered");
  if (auto opened = opener->open_url(open->url); !opened)
    return opened.error();
  return done();
}

// nullopt means the name is not in the table, which lets the caller fall through to its error.
// Extra arguments, the GtkWindow for window commands, are passed after the call.
template <class Table, class... Extra>
std::optional<Result<json>> run_from(const Table &table, const CommandKey &key,
                                     const CommandCall &call, Extra... extra) {
  const auto it = table.find(key.name);
  if (it == table.end())
    return std::nullopt;
  return it->second(call, extra...);
}

} // namespace

Result<json> run_shell_command(const CommandKey &key, const CommandCall &call) {
  std::optional<Result<json>> result;
  // The window group needs a live GtkWindow before any lookup, so even an unknown window command
  // answers "the window is closed" on a closed window.
  if (key.group == "window") {
    GtkWindow *window = call.window.gtk_window();
    if (!window)
      return make_error("the window is closed");
    result = run_from(window_commands(), key, call, window);
  } else if (key.group == "webview") {
    result = run_from(webview_commands(), key, call);
  } else if (key.group == "event") {
    result = run_from(event_commands(), key, call);
  } else if (key.group == "app") {
    result = run_from(app_commands(), key, call);
  } else if (key.group == "path") {
    // The path and open_url branches return directly. Other opener names fall through to the "not
    // available" error.
    return run_path(key, call);
  } else if (key.group == "opener" && key.name == "open_url") {
    return open_url(call);
  }
  if (result)
    return std::move(*result);
  // A group named in kAbsentGroups gets a group-wide error.
  for (std::string_view absent : kAbsentGroups) {
    if (key.group == absent)
      return make_error("the " + key.group + " commands are not available on this platform");
  }
  // Any other miss names the full key, so group "fs" and name "read" give "command plugin:fs|read
  // is not available on this platform".
  return make_error("command plugin:" + key.group + "|" + key.name +
                    " is not available on this platform");
}

} // namespace brindlemar
