/*
 * Answers the shell's own commands that a page calls, each keyed by a group and a name.
 * run_shell_command refuses window commands for a closed window and sends every path command to
 * the path module. Any other command is looked up in a table built once from the per-group arrays
 * below, and a miss yields an error saying whether the whole group is absent or only the command.
 * Geometry is kept in logical pixels and reported to the page in physical pixels by multiplying
 * with the window's integer scale factor. Position and size arguments go the other way, through
 * to_logical and rounding.
 */
#include "platform/common/bridge_commands.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <utility>

#include "platform/app_context.h"
#include "platform/opener.h"
#include "platform/path_commands.h"

namespace brindlemar {

namespace {

using nlohmann::json;
using Command = Result<json> (*)(const CommandCall &);

// Groups of the shell's command sets that need a desktop feature no shell here offers.
constexpr std::string_view kAbsentGroups[] = {"menu", "tray", "image", "resources"};

int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

json flag(bool on) { return json(on); }

Result<json> done() { return json(nullptr); }

// The logical extent times the integer scale: 800 by 600 at scale 2 is reported as 1600 by 1200.
json physical(WindowExtent size, int scale) {
  return physical_size(size.width * scale, size.height * scale);
}

json physical(WindowPoint point, int scale) {
  return physical_position(point.x * scale, point.y * scale);
}

json monitor_json(const std::optional<MonitorInfo> &monitor) {
  if (!monitor)
    return nullptr;
  // An absent monitor answers null. A scale below 1 is both reported and applied as 1, so a
  // monitor whose scale is 0 still gets nonzero sizes.
  const int s = std::max(1, monitor->scale);
  return {{"name", monitor->name ? json(*monitor->name) : json(nullptr)},
          {"size", physical(monitor->area.size, s)},
          {"position", physical(monitor->area.position, s)},
          {"scaleFactor", s},
          {"workArea",
           {{"size", physical(monitor->work_area.size, s)},
            {"position", physical(monitor->work_area.position, s)}}}};
}

// The area is half-open on both axes: one at x 0 with width 1920 holds x 1919 but not x 1920. A
// point on the edge between two side-by-side monitors therefore matches only the one on the right.
bool contains(const WindowArea &area, WindowPoint point) {
  return point.x >= area.position.x && point.x < area.position.x + area.size.width &&
         point.y >= area.position.y && point.y < area.position.y + area.size.height;
}

// A position argument in the calling window's logical pixels.
Result<WindowPoint> logical_point(const CommandCall &call) {
  auto point = parse_position_arg(call.args);
  if (!point)
    return point.error();
  // Each coordinate is converted from the argument's unit using the calling window's scale, then
  // rounded to whole logical pixels.
  const int s = call.window.scale_factor();
  return WindowPoint{pixels(to_logical(point->x, point->unit, s)),
                     pixels(to_logical(point->y, point->unit, s))};
}

Result<json> window_state(const CommandCall &call, WindowState state) {
  return flag(call.window.state(state));
}

// Set is a BridgeWindow member pointer fixed at compile time, so each instantiation is a plain
// function that fits the Command pointer type of the tables. The argument must parse as a flag
// before the setter is called.
template <auto Set> Result<json> set_flag(const CommandCall &call) {
  auto on = parse_flag_arg(call.args);
  if (!on)
    return on.error();
  (call.window.*Set)(*on);
  return done();
}

struct Entry {
  std::string_view name;
  Command run;
};

// Window commands act on the calling window.
constexpr Entry kWindowCommands[] = {
    // Names of mobile-platform objects; a desktop window has none.
    {"activity_name", [](const CommandCall &) { return done(); }},
    {"scene_identifier", [](const CommandCall &) { return done(); }},

    {"available_monitors",
     [](const CommandCall &call) -> Result<json> {
       json all = json::array();
       for (const MonitorInfo &monitor : call.window.monitors())
         all.push_back(monitor_json(monitor));
       return all;
     }},
    {"current_monitor",
     [](const CommandCall &call) -> Result<json> {
       return monitor_json(call.window.current_monitor());
     }},
    {"primary_monitor",
     [](const CommandCall &call) -> Result<json> {
       return monitor_json(call.window.primary_monitor());
     }},
    {"monitor_from_point",
     [](const CommandCall &call) -> Result<json> {
       // The first monitor in list order whose area holds the point answers; when none does, the
       // answer is null rather than an error.
       auto point = logical_point(call);
       if (!point)
         return point.error();
       for (const MonitorInfo &monitor : call.window.monitors()) {
         if (contains(monitor.area, *point))
           return monitor_json(monitor);
       }
       return json(nullptr);
     }},
    {"cursor_position",
     [](const CommandCall &call) -> Result<json> {
       // A missing pointer position is an error, not null; otherwise the position is reported in
       // physical pixels at the window's scale.
       auto point = call.window.cursor_position();
       if (!point)
         return make_error("there is no pointer");
       return physical(*point, call.window.scale_factor());
     }},

    {"scale_factor",
     [](const CommandCall &call) -> Result<json> { return json(call.window.scale_factor()); }},
    {"inner_size",
     [](const CommandCall &call) -> Result<json> {
       return physical(call.window.inner_size(), call.window.scale_factor());
     }},
    {"outer_size",
     [](const CommandCall &call) -> Result<json> {
       return physical(call.window.outer_size(), call.window.scale_factor());
     }},
    {"inner_position",
     [](const CommandCall &call) -> Result<json> {
       return physical(call.window.inner_position(), call.window.scale_factor());
     }},
    {"outer_position",
     [](const CommandCall &call) -> Result<json> {
       return physical(call.window.outer_position(), call.window.scale_factor());
     }},

    {"get_all_windows",
     [](const CommandCall &call) -> Result<json> {
       json labels = json::array();
       for (const BridgeWindow *window : call.bridge.windows())
         labels.push_back(window->label());
       return labels;
     }},
    {"title", [](const CommandCall &call) -> Result<json> { return json(call.window.title()); }},
    {"theme",
     [](const CommandCall &call) -> Result<json> {
       return json(call.window.dark_theme() ? "dark" : "light");
     }},

    {"is_always_on_top",
     [](const CommandCall &call) -> Result<json> { return flag(call.window.always_on_top()); }},
    {"is_closable",
     [](const CommandCall &call) { return window_state(call, WindowState::Closable); }},
    {"is_decorated",
     [](const CommandCall &call) { return window_state(call, WindowState::Decorated); }},
    {"is_enabled",
     [](const CommandCall &call) { return window_state(call, WindowState::Enabled); }},
    {"is_focused",
     [](const CommandCall &call) { return window_state(call, WindowState::Focused); }},
    {"is_fullscreen",
     [](const CommandCall &call) { return window_state(call, WindowState::Fullscreen); }},
    {"is_maximized",
     [](const CommandCall &call) { return window_state(call, WindowState::Maximized); }},
    {"is_minimized",
     [](const CommandCall &call) { return window_state(call, WindowState::Minimized); }},
    // A window may be maximized exactly when it can be resized, and always minimized.
    {"is_maximizable",
     [](const CommandCall &call) -> Result<json> { return flag(call.window.resizable()); }},
    {"is_minimizable", [](const CommandCall &) -> Result<json> { return flag(true); }},
    {"is_resizable",
     [](const CommandCall &call) -> Result<json> { return flag(call.window.resizable()); }},
    {"is_visible",
     [](const CommandCall &call) { return window_state(call, WindowState::Visible); }},

    {"internal_toggle_maximize",
     [](const CommandCall &call) -> Result<json> {
       // A window that cannot be resized is left as it is, in line with is_maximizable, and the
       // call still answers null.
       if (call.window.resizable())
         call.window.set_maximized(!call.window.state(WindowState::Maximized));
       return done();
     }},
    {"center",
     [](const CommandCall &call) -> Result<json> {
       // Centres the window in the work area rather than the full monitor, using the inner size
       // and integer division: a 1920 wide work area at x 0 and an 800 wide window give x 560.
       const auto monitor = call.window.current_monitor();
       if (!monitor)
         return make_error("the window is on no monitor");
       const WindowArea &work = monitor->work_area;
       const WindowExtent size = call.window.inner_size();
       call.window.move_to({work.position.x + (work.size.width - size.width) / 2,
                            work.position.y + (work.size.height - size.height) / 2});
       return done();
     }},
    {"close",
     [](const CommandCall &call) -> Result<json> {
       call.window.close_after_answer();
       return done();
     }},
    {"set_always_on_top", set_flag<&BridgeWindow::set_always_on_top>},
    {"set_focus",
     [](const CommandCall &call) -> Result<json> {
       call.window.focus();
       return done();
     }},
    {"set_ignore_cursor_events", set_flag<&BridgeWindow::set_ignore_cursor_events>},
    {"set_position",
     [](const CommandCall &call) -> Result<json> {
       auto point = logical_point(call);
       if (!point)
         return point.error();
       call.window.move_to(*point);
       return done();
     }},
    {"set_resizable", set_flag<&BridgeWindow::set_resizable>},
    {"set_size",
     [](const CommandCall &call) -> Result<json> {
       // The size is converted the same way as a position: each side from its unit with the
       // window's scale, then rounded to logical pixels.
       auto size = parse_size_arg(call.args);
       if (!size)
         return size.error();
       const int s = call.window.scale_factor();
       call.window.resize_to({pixels(to_logical(size->width, size->unit, s)),
                              pixels(to_logical(size->height, size->unit, s))});
       return done();
     }},
    {"start_dragging",
     [](const CommandCall &call) -> Result<json> {
       // A refusal from the window is passed on as the command's error.
       auto started = call.window.start_dragging();
       if (!started)
         return started.error();
       return done();
     }},
};

// Fails when the web view is closed; otherwise reports the web view's area in physical pixels,
// either its position or its size depending on the flag.
Result<json> webview_geometry(const CommandCall &call, bool position) {
  if (!call.window.is_open())
    return make_error("the web view is closed");
  const WindowArea area = call.window.view_area();
  const int s = call.window.scale_factor();
  return position ? physical(area.position, s) : physical(area.size, s);
}

constexpr Entry kWebviewCommands[] = {
    // One web view per window, labelled as its window.
    {"get_all_webviews",
     [](const CommandCall &call) -> Result<json> {
       json views = json::array();
       // Windows whose web view is closed are left out, and each entry uses the window's label for
       // both fields.
       for (const BridgeWindow *window : call.bridge.windows()) {
         if (window->is_open())
           views.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
       }
       return views;
     }},
    {"webview_position", [](const CommandCall &call) { return webview_geometry(call, true); }},
    {"webview_size", [](const CommandCall &call) { return webview_geometry(call, false); }},
    {"internal_toggle_devtools",
     [](const CommandCall &call) -> Result<json> {
       if (!call.window.is_open())
         return make_error("the web view is closed");
       // A product build keeps the command the page is granted but opens no inspector.
       if (call.bridge.developer_tools())
         call.window.toggle_devtools();
       return done();
     }},
};

constexpr Entry kEventCommands[] = {
    {"listen",
     [](const CommandCall &call) -> Result<json> {
       // The handler id the page sent is answered back, and the page passes that same id to
       // unlisten.
       auto listen = parse_listen_args(call.args);
       if (!listen)
         return listen.error();
       call.bridge.listen(call.window, listen->event, listen->handler);
       return json(listen->handler);
     }},
    {"unlisten",
     [](const CommandCall &call) -> Result<json> {
       auto listen = parse_listen_args(call.args);
       if (!listen)
         return listen.error();
       call.bridge.unlisten(call.window, listen->event, listen->handler);
       return done();
     }},
    {"emit",
     [](const CommandCall &call) -> Result<json> {
       // The second argument says whether a target is required: emit hands the bridge no target,
       // while emit_to hands it the parsed one. The payload travels on as JSON text.
       auto emit = parse_emit_args(call.args, false);
       if (!emit)
         return emit.error();
       call.bridge.emit(std::nullopt, emit->event, emit->payload.dump());
       return done();
     }},
    {"emit_to",
     [](const CommandCall &call) -> Result<json> {
       auto emit = parse_emit_args(call.args, true);
       if (!emit)
         return emit.error();
       call.bridge.emit(emit->target, emit->event, emit->payload.dump());
       return done();
     }},
};

constexpr Entry kAppCommands[] = {
    {"name",
     [](const CommandCall &call) -> Result<json> {
       // These read the package info and config that the application was started with.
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
     [](const CommandCall &call) -> Result<json> { return json(call.host.toolkit_version()); }},
    // A program run from its build or source folder was installed by no package format.
    {"bundle_type", [](const CommandCall &) { return done(); }},
    {"supports_multiple_windows", [](const CommandCall &) -> Result<json> { return flag(true); }},
    // Application-level listeners are for events of mobile platforms (such as a back
    // button), of which a desktop has none: nothing to register them with.
    {"register_listener", [](const CommandCall &) { return done(); }},
    {"remove_listener", [](const CommandCall &) { return done(); }},
};

// Checks the URL and its with argument against the call's scope before anything opens; a call
// without a scope is checked against an empty grant. A missing opener component is an error here,
// unlike AppHandle::opener, which calls fatal_stop.
Result<json> open_url(const CommandCall &call) {
  auto open = parse_open_url_args(call.args);
  if (!open)
    return open.error();
  // Without a scope nothing is in it.
  const ScopeGrant no_scope{};
  if (auto allowed = check_open_url_scope(call.permit.scope ? *call.permit.scope : no_scope,
                                          open->url, open->with);
      !allowed)
    return allowed.error();
  const OpenerComponent *opener = call.host.app().plugin<OpenerComponent>();
  if (!opener)
    return make_error("the URL-opening component is not registered");
  if (auto opened = opener->open_url(open->url); !opened)
    return opened.error();
  return done();
}

constexpr Entry kOpenerCommands[] = {{"open_url", open_url}};

// The path group takes every name: its own code answers names it does not know.
Result<json> run_path(const CommandKey &key, const CommandCall &call) {
  // The resolver captures the call's host by reference, so the context must not be kept beyond
  // this call. The name "resource" comes from the resource folder, and any other name from
  // system_dir.
  const BridgeHost &host = call.host;
  PathContext context{host.working_dir(), host.app().config().identifier,
                      [&host](std::string_view name) -> std::optional<std::string> {
                        if (name != "resource")
                          return host.system_dir(name);
                        auto dir = host.resource_dir();
                        return dir ? std::optional<std::string>(dir->string()) : std::nullopt;
                      }};
  return run_path_command(key.name, call.args, context);
}

using CommandTable = std::map<std::pair<std::string_view, std::string_view>, Command>;

// Group and name to command.
const CommandTable &commands() {
  // Built once, on first use; a function-local static is initialised only once even when several
  // threads ask at the same moment. The string_view keys refer to literal names that live as long
  // as the program, and emplace keeps the first entry when a group and name repeat.
  static const CommandTable table = [] {
    CommandTable all;
    auto add = [&all](std::string_view group, std::span<const Entry> entries) {
      for (const Entry &entry : entries)
        all.emplace(std::pair{group, entry.name}, entry.run);
    };
    add("window", kWindowCommands);
    add("webview", kWebviewCommands);
    add("event", kEventCommands);
    add("app", kAppCommands);
    add("opener", kOpenerCommands);
    return all;
  }();
  return table;
}

} // namespace

Result<json> run_shell_command(const CommandKey &key, const CommandCall &call) {
  // Window commands fail before lookup when the window is closed; webview commands check the web
  // view in their own code.
  if (key.group == "window" && !call.window.is_open())
    return make_error("the window is closed");
  // The path group is dispatched ahead of the table, so every name in it reaches run_path_command.
  if (key.group == "path")
    return run_path(key, call);
  const CommandTable &table = commands();
  if (const auto it = table.find({key.group, key.name}); it != table.end())
    return it->second(call);
  // A miss in a group from kAbsentGroups names only the group, so the group tray gives "the tray
  // commands are not available on this platform". Any other miss names both parts, such as
  // "command plugin:foo|bar is not available on this platform".
  for (std::string_view absent : kAbsentGroups) {
    if (key.group == absent)
      return make_error("the " + key.group + " commands are not available on this platform");
  }
  return make_error("command plugin:" + key.group + "|" + key.name +
                    " is not available on this platform");
}

} // namespace brindlemar
