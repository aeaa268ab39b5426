// A page's call as the bridge receives it: refused past the bounds for outside JSON, otherwise
// read into command, arguments and page; every argument parser runs on the arguments, a
// permission authority shaped like the program's decides the call, and the reply carrying the
// arguments back reads as the same JSON.

#include <cmath>
#include <limits>

#include "fuzz/fuzz_support.h"
#include "platform/bounded_json.h"
#include "platform/page_commands.h"
#include "platform/permission_authority.h"

using namespace brindlemar;
using nlohmann::json;

namespace {

// The loopback origin and window of the program's own grants, and its one scope.
const PermissionAuthority &authority() {
  static const PermissionAuthority kAuthority = [] {
    auto overlay = GlobPattern::compile("overlay");
    auto origin = UrlPattern::compile("http://127.0.0.1:8420/*");
    fuzz::require(overlay.ok() && origin.ok(), "the fixed patterns do not compile");
    auto grants = [&](std::optional<std::uint64_t> scope) {
      return std::vector<CommandGrant>{
          {CommandGrant::Local{}, {*overlay}, {}, scope},
          {CommandGrant::Remote{*origin}, {*overlay}, {}, scope},
      };
    };
    ResolvedCapability capability;
    capability.allowed["plugin:window|set_size"] = grants(std::nullopt);
    capability.allowed["plugin:event|listen"] = grants(std::nullopt);
    capability.allowed["plugin:opener|open_url"] = grants(1);
    capability.denied["plugin:window|set_size"] = grants(2);
    capability.scopes[1].allow = {{{"url", "https://site.example/*"}}};
    return PermissionAuthority({}, std::move(capability));
  }();
  return kAuthority;
}

// Window numbers must reach the window system as 32-bit integers.
bool fits_window_system(double value) {
  return std::isfinite(value) && std::round(value) >= std::numeric_limits<std::int32_t>::min() &&
         std::round(value) <= std::numeric_limits<std::int32_t>::max();
}

void run_parsers(const BridgeRequest &request) {
  const json &args = request.args;
  if (const auto size = parse_size_arg(args))
    fuzz::require(fits_window_system(size->width) && fits_window_system(size->height) &&
                      size->width > 0 && size->height > 0,
                  "a size the window system cannot take was accepted");
  if (const auto position = parse_position_arg(args))
    fuzz::require(fits_window_system(position->x) && fits_window_system(position->y),
                  "a position the window system cannot take was accepted");
  (void)parse_flag_arg(args);
  (void)parse_listen_args(args);
  (void)parse_emit_args(args, false);
  (void)parse_emit_args(args, true);
  if (const auto open = parse_open_url_args(args)) {
    const auto permit = authority().check("plugin:opener|open_url", "overlay", request.page_url);
    if (permit && permit->scope)
      (void)check_open_url_scope(*permit->scope, open->url, open->with);
  }
  (void)split_command_key(request.command);
  (void)authority().check(request.command, "overlay", request.page_url);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto request = parse_bridge_request(text);
  if (!request)
    return 0;
  fuzz::require(parse_bounded_json(text).ok(), "a call past the bounds was read", text);
  fuzz::require(request->args.is_object(), "the arguments are not an object", text);
  fuzz::require(fuzz::depth_of(request->args) < JsonBounds{}.max_depth,
                "the arguments nest deeper than the call may", text);
  run_parsers(*request);

  fuzz::require(is_same_page(request->page_url, request->page_url) ==
                    Url::parse(request->page_url).has_value(),
                "a page is not the same as itself", request->page_url);
  const auto reply = json::parse(bridge_reply(request->args), nullptr, false);
  fuzz::require(reply == json{{"ok", true}, {"value", request->args}},
                "the reply does not carry the arguments back", text);
  return 0;
}
