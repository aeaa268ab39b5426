/*
 * Registers the opener as a plugin whose factory builds one component per app with the link-click
 * flag, and opens URLs through the app's shell.
 */
#include "platform/opener.h"

#include "platform/shell.h"

namespace brindlemar {

PluginEntry OpenerComponent::plugin(bool open_links_on_click) {
  return {kName, typeid(OpenerComponent),
          [open_links_on_click](const AppHandle &app) -> Result<std::shared_ptr<void>> {
            return std::shared_ptr<void>(
                std::make_shared<OpenerComponent>(app, open_links_on_click));
          }};
}

Result<void> OpenerComponent::open_url(const std::string &url) const {
  // The app is locked for each call, so a call made after the app has ended gets an error and
  // never reaches the shell.
  auto app = m_app.lock();
  if (!app)
    return make_error("the application has ended");
  return app->shell().open_with_system(url);
}

} // namespace brindlemar
