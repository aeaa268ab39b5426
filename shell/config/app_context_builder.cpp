#include "config/app_context_builder.h"

#include "config/capability.h"
#include "config/embedded_config.h"
#include "config/permission_catalogue.h"
#include "platform/icon.h"
#include "platform/page_scripts.h"
#include "platform/permission_authority.h"

namespace brindlemar {

AppContext build_app_context(PageAssets assets) {
  AppContext context;
  context.config = embedded_config();
  context.page_source = make_page_source(assets);
  context.default_window_icon = load_default_window_icon();
  context.app_icon = std::nullopt;
  context.package_info = package_info();
  PermissionCatalogue catalogue = build_permission_catalogue();
  ResolvedCapability capability = build_resolved_capability(catalogue);
  context.permission_authority =
      std::make_shared<const PermissionAuthority>(std::move(catalogue), std::move(capability));
  if (context.config.app.global_page_scripts)
    context.global_scripts = global_page_scripts();
  return context;
}

} // namespace brindlemar
