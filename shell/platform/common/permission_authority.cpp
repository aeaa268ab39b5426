/*
 * Decides whether a command may run for a window label and page URL, using a resolved capability
 * whose allowed and denied tables list grants by command. check consults denies first, then
 * whether the command is granted at all, and then returns the first allowing grant that fits,
 * together with its scope. check_open_url_scope separately applies a scope's deny and allow URL
 * patterns to a URL about to be opened.
 */
#include "platform/permission_authority.h"

#include <string>

namespace brindlemar {

namespace {

// A grant with no window patterns matches no window.
bool label_matches(const CommandGrant &grant, std::string_view window_label) {
  for (const GlobPattern &pattern : grant.window_patterns) {
    if (pattern.matches(window_label))
      return true;
  }
  return false;
}

// A page URL that did not parse matches no grant. Local grants match on scheme alone; remote
// grants match their pattern against the whole URL.
bool origin_matches(const CommandGrant &grant, const std::optional<Url> &page) {
  if (!page)
    return false;
  if (std::holds_alternative<CommandGrant::Local>(grant.context))
    return page->scheme() == kLocalAssetScheme;
  return std::get<CommandGrant::Remote>(grant.context).url_pattern.matches(*page);
}

// Which table a lookup reads: a deny holds on its window and origin whatever its scope says.
enum class Table { Allowed, Denied };

// The first grant that fits the caller, with its scope. An allowing grant whose scope id names
// no scope is passed over: a scoped command must not run unscoped.
std::optional<PermittedCall> find_grant(const ResolvedCapability &capability, Table which,
                                        std::string_view command_key, std::string_view window_label,
                                        const std::optional<Url> &page) {
  const auto &table = which == Table::Denied ? capability.denied : capability.allowed;
  const auto entry = table.find(std::string(command_key));
  if (entry == table.end())
    return std::nullopt;
  // Table order decides: the first fitting grant wins.
  for (const CommandGrant &grant : entry->second) {
    if (!label_matches(grant, window_label) || !origin_matches(grant, page))
      continue;
    PermittedCall call{&grant, nullptr};
    if (which == Table::Denied)
      return call;
    if (grant.scope_id) {
      const auto scope = capability.scopes.find(*grant.scope_id);
      if (scope == capability.scopes.end())
        continue;
      call.scope = &scope->second;
    }
    return call;
  }
  return std::nullopt;
}

// Reads {"url": text}, compiled with wildcards crossing '/', so a trailing * also matches deeper
// paths; any other shape, or a pattern that fails to compile, gives nullopt.
std::optional<GlobPattern> url_glob(const nlohmann::json &value) {
  if (!value.is_object())
    return std::nullopt;
  const auto url = value.find("url");
  if (url == value.end() || !url->is_string())
    return std::nullopt;
  auto pattern =
      GlobPattern::compile(url->get_ref<const std::string &>(), {.wildcards_cross_slash = true});
  if (!pattern)
    return std::nullopt;
  return std::move(*pattern);
}

} // namespace

PermissionAuthority::PermissionAuthority(PermissionCatalogue catalogue,
                                         ResolvedCapability capability)
    : m_catalogue(std::move(catalogue)), m_capability(std::move(capability)) {}

Result<PermittedCall> PermissionAuthority::check(std::string_view command_key,
                                                 std::string_view window_label,
                                                 std::string_view page_url) const {
  const std::optional<Url> page = Url::parse(page_url);
  const std::string command(command_key);
  // Denies are checked first, so a fitting deny wins over any allow. If page_url does not parse,
  // no grant fits and the call ends in one of the two later errors.
  if (find_grant(m_capability, Table::Denied, command_key, window_label, page))
    return make_error("command " + command + " is denied");
  if (!m_capability.allowed.contains(command))
    return make_error("command " + command + " is not granted");
  if (auto call = find_grant(m_capability, Table::Allowed, command_key, window_label, page))
    return *call;
  return make_error("command " + command + " is not granted to this window and page");
}

// No matching allow pattern means refusal, so an empty allow list refuses every URL.
Result<void> check_open_url_scope(const ScopeGrant &scope, std::string_view url,
                                  std::optional<std::string_view> program) {
  std::string refusal = "Not allowed to open url " + std::string(url);
  // A named program is refused whatever the patterns say.
  if (program)
    return make_error(refusal + " with " + std::string(*program));
  for (const nlohmann::json &value : scope.deny) {
    // A deny value that cannot be read refuses everything rather than nothing.
    const auto pattern = url_glob(value);
    if (!pattern || pattern->matches(url))
      return make_error(std::move(refusal));
  }
  for (const nlohmann::json &value : scope.allow) {
    if (const auto pattern = url_glob(value); pattern && pattern->matches(url))
      return {};
  }
  return make_error(std::move(refusal));
}

} // namespace brindlemar
