#include "config/app_context_builder.h"

#include "config/embedded_config.h"
#include "platform/icon.h"

namespace brindlemar {

AppContext build_app_context(PageAssets assets) {
  AppContext context;
  context.config = embedded_config();
  context.page_source = make_page_source(assets);
  context.default_window_icon = load_default_window_icon();
  context.app_icon = std::nullopt;
  context.package_info = package_info();
  return context;
}

} // namespace brindlemar
