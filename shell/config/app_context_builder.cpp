/*
 * Assembles the AppContext from the embedded config, the given page assets, the shell's default
 * icon, the package info and a permission authority. A failure of the package info or of the
 * capability resolution returns that error instead of a context.
 */
#include "config/app_context_builder.h"

#include "config/capability.h"
#include "config/embedded_config.h"
#include "config/permission_catalogue.h"
#include "platform/page_scripts.h"
#include "platform/permission_authority.h"
#include "platform/shell.h"

namespace brindlemar {

Result<AppContext> build_app_context(PageAssets assets, const Shell &shell) {
  AppContext context;
  context.config = embedded_config();
  context.page_source = make_page_source(assets);
  context.default_window_icon = shell.default_window_icon();
  context.app_icon = std::nullopt;
  auto package = package_info();
  if (!package)
    return package.error();
  context.package_info = std::move(package.value());
  PermissionCatalogue catalogue = build_permission_catalogue();
  auto capability = build_resolved_capability(catalogue);
  if (!capability)
    return capability.error();
  // The capability is resolved from the catalogue before the catalogue is moved into the shared,
  // const authority.
  context.permission_authority = std::make_shared<const PermissionAuthority>(
      std::move(catalogue), std::move(capability.value()));
  if (context.config.app.global_page_scripts)
    context.global_scripts = global_page_scripts();
  return context;
}

} // namespace brindlemar
