#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace brindlemar {

// The page bridge: how a shell's pages reach native code. It is the same for every shell; a
// shell only wires its web views to it (each view's messages to answer(), each new page to
// page_changed()) and answers the window operations below.

// Window geometry in logical pixels; a window's scale factor turns them into device pixels.
struct WindowPoint {
  int x = 0;
  int y = 0;
};
struct WindowExtent {
  int width = 0;
  int height = 0;
};
struct WindowArea {
  WindowPoint position;
  WindowExtent size;
};

struct MonitorInfo {
  std::optional<std::string> name;
  WindowArea area;
  WindowArea work_area;
  int scale = 1;
};

// What a page may ask of its window's state, each a yes or no.
enum class WindowState {
  Closable,
  Decorated,
  Enabled,
  Focused,
  Fullscreen,
  Maximized,
  Minimized,
  Visible
};

// One window of a shell and the page its view shows, as the bridge sees it. Loop thread only;
// the window operations are asked only while is_open().
class BridgeWindow {
public:
  virtual ~BridgeWindow() = default;
  virtual const std::string &label() const = 0;
  // False once the window and its view are gone.
  virtual bool is_open() const = 0;
  // The address the view shows now; nothing when it shows none.
  virtual std::optional<std::string> shown_address() const = 0;
  // Hands one event to the page (the relay's delivery).
  virtual void deliver(const std::string &event, const std::string &payload_json) = 0;

  // At least 1.
  virtual int scale_factor() const = 0;
  virtual WindowExtent inner_size() const = 0;
  virtual WindowExtent outer_size() const = 0;
  virtual WindowPoint inner_position() const = 0;
  virtual WindowPoint outer_position() const = 0;
  // Where the web view lies within the window.
  virtual WindowArea view_area() const = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual std::optional<MonitorInfo> current_monitor() const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  // Nothing when the display has no pointer.
  virtual std::optional<WindowPoint> cursor_position() const = 0;
  virtual std::string title() const = 0;
  virtual bool dark_theme() const = 0;
  virtual bool state(WindowState state) const = 0;
  virtual bool always_on_top() const = 0;
  // Whether the user may resize the window.
  virtual bool resizable() const = 0;

  virtual void move_to(WindowPoint position) = 0;
  // The size of the area the page shows, never below the window's minimum size.
  virtual void resize_to(WindowExtent size) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_resizable(bool on) = 0;
  // While on, every press goes through to what lies below the window.
  virtual void set_ignore_cursor_events(bool on) = 0;
  virtual void set_maximized(bool on) = 0;
  virtual void focus() = 0;
  // Closes the window once the current call has been answered: the page goes with it.
  virtual void close_after_answer() = 0;
  // Moves the window with the pointer, from a press of a button that is still held.
  virtual Result<void> start_dragging() = 0;
  // Opens the web inspector on the view, or closes it when open. Asked only of a bridge made
  // with developer tools.
  virtual void toggle_devtools() = 0;
};

// What the bridge needs of the shell that owns it. Loop thread only.
class BridgeHost {
public:
  virtual ~BridgeHost() = default;
  virtual const AppContext &context() const = 0;
  virtual AppHandle app() const = 0;
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // A folder the system knows by one of the names of platform/path_commands.h other than
  // "resource"; nothing for another name or a folder the system has none for.
  virtual std::optional<std::string> system_dir(std::string_view name) const = 0;
  virtual std::string working_dir() const = 0;
  // The version of the web engine under this shell.
  virtual std::string toolkit_version() const = 0;
};

// The pages of a shell's windows and the calls they make. Every call is checked with the
// permission authority by command key, window label and the page's address, which must be the
// address its window's view shows; a permitted one runs the command (platform/page_commands.h).
// Each page keeps its own listeners, and events reach only the pages that listen. Loop thread
// only.
class PageBridge {
public:
  // Whether this build lets a page open the web inspector: the CMake option
  // BRINDLEMAR_DEVELOPER_TOOLS, off in a product build.
  static const bool kDeveloperToolsBuilt;

  // Without developer tools the page's call to toggle them is answered as usual and opens
  // nothing.
  explicit PageBridge(BridgeHost &host, bool developer_tools = kDeveloperToolsBuilt)
      : m_host(host), m_developer_tools(developer_tools) {}
  PageBridge(const PageBridge &) = delete;
  PageBridge &operator=(const PageBridge &) = delete;

  // A window whose view has not loaded anything yet; it stays until detached.
  void attach(BridgeWindow &window);
  void detach(const BridgeWindow &window);
  void detach_all();
  // The windows attached, in the order they were.
  std::vector<BridgeWindow *> windows() const;

  // The scripts every page gets ahead of its own, in this order (top frame only: the relay
  // answers the top window alone, so a frame would gain nothing but an interface that cannot
  // work).
  std::vector<std::string> page_scripts() const;
  // The window's view has committed to a new page, which starts with no listeners.
  void page_changed(const BridgeWindow &window);
  // The answer to one call of the window's page (the JSON texts of platform/page_commands.h).
  std::string answer(BridgeWindow &window, std::string_view request_text);

  void listen(const BridgeWindow &window, const std::string &event, std::uint64_t handler);
  void unlisten(const BridgeWindow &window, const std::string &event, std::uint64_t handler);
  bool listens(const BridgeWindow &window, const std::string &event) const;
  // To every page that listens for `event`, or only to the page of the window labelled `target`.
  void emit(const std::optional<std::string> &target, const std::string &event,
            const std::string &payload_json);
  bool developer_tools() const { return m_developer_tools; }

private:
  using Listeners = std::map<std::string, std::set<std::uint64_t>>;
  struct Page {
    BridgeWindow *window;
    Listeners listeners;
  };
  Page *page_of(const BridgeWindow &window);
  const Page *page_of(const BridgeWindow &window) const;

  BridgeHost &m_host;
  bool m_developer_tools;
  std::vector<Page> m_pages;
};

} // namespace brindlemar
