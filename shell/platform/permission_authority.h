#pragma once

#include <optional>
#include <string_view>

#include "platform/permissions.h"
#include "platform/result.h"

namespace brindlemar {

// The URI scheme the shell serves its embedded pages under ("brindlemar://localhost/…"):
// pages with it are the Local origin of a grant.
inline constexpr std::string_view kLocalAssetScheme = "brindlemar";

// The grant that lets a call through. Both point into the authority that answered.
struct PermittedCall {
  const CommandGrant *grant = nullptr;
  const ScopeGrant *scope = nullptr; // the grant's scope, when it names one
};

// Decides every command call a page makes, from the catalogue and the resolved capability.
class PermissionAuthority {
public:
  PermissionAuthority(PermissionCatalogue catalogue, ResolvedCapability capability);

  // The first grant of `command_key` that matches the calling window's label and the page's
  // URL, unless a matching grant denies it; the error says why the call is refused.
  Result<PermittedCall> check(std::string_view command_key, std::string_view window_label,
                              std::string_view page_url) const;

  const PermissionCatalogue &catalogue() const { return m_catalogue; }
  const ResolvedCapability &capability() const { return m_capability; }

private:
  PermissionCatalogue m_catalogue;
  ResolvedCapability m_capability;
};

// The page's open-URL command: allowed when `url` matches the "url" glob of one `allow` value
// and of no `deny` value (case-sensitive, '*' crossing '/'), and the call names no program.
// Refusals read "Not allowed to open url <url>" (plus " with <program>").
Result<void> check_open_url_scope(const ScopeGrant &scope, std::string_view url,
                                  std::optional<std::string_view> program = std::nullopt);

} // namespace brindlemar
