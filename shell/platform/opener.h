#pragma once

#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/result.h"

namespace brindlemar {

// The URL-opening component ("opener").
class OpenerComponent {
public:
  static constexpr const char *kName = "opener";
  // With `open_links_on_click`, qualifying link clicks in pages go to the page's open-URL
  // command instead of being followed by the web view.
  static PluginEntry plugin(bool open_links_on_click);

  OpenerComponent(const AppHandle &app, bool open_links_on_click)
      : m_app(app), m_open_links_on_click(open_links_on_click) {}

  // The shell's own call: opens `url` with the system's default handler, unscoped.
  Result<void> open_url(const std::string &url) const;
  bool open_links_on_click() const { return m_open_links_on_click; }

private:
  WeakAppHandle m_app; // the application owns its components
  bool m_open_links_on_click;
};

} // namespace brindlemar
