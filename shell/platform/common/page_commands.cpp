/*
 * Turns the JSON text of a page call into a BridgeRequest and builds the JSON reply text. It also
 * compares a page's reported address with the shown one, splits "plugin:" command keys and checks
 * event names. It then parses the typed arguments of window, event and opener commands. The
 * helpers in the unnamed namespace treat a missing member and a non-object alike, and each error
 * text names the argument at fault, so a page can tell which one failed.
 */
#include "platform/page_commands.h"

#include <cmath>
#include <limits>

#include "platform/bounded_json.h"
#include "platform/url.h"

namespace brindlemar {

namespace {

using nlohmann::json;

// Every command key must start with this; split_command_key refuses any other.
constexpr std::string_view kKeyPrefix = "plugin:";
// The largest integer a page's number holds exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Null for a non-object as well as for a missing name, so callers report both as a wrong argument.
const json *member(const json &object, const char *name) {
  if (!object.is_object())
    return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> text_member(const json &args, const char *name) {
  const json *value = member(args, name);
  if (!value || !value->is_string())
    return make_error(std::string("the argument `") + name + "` must be a text");
  return value->get<std::string>();
}

Result<double> number_member(const json &args, const char *name) {
  const json *value = member(args, name);
  if (!value || !value->is_number())
    return make_error(std::string("the argument `") + name + "` must be a number");
  // A JSON integer is read as a double too, so 3 and 3.0 both give 3.
  const double number = value->get<double>();
  if (!std::isfinite(number))
    return make_error(std::string("the argument `") + name + "` must be finite");
  return number;
}

// A window coordinate or extent: a number that rounds to a 32-bit integer, as the window system
// takes them.
Result<double> pixel_member(const json &args, const char *name) {
  auto number = number_member(args, name);
  if (!number)
    return number;
  // The range test uses the rounded value but returns the number unrounded: 2147483647.4 rounds to
  // 2147483647 and passes, while 2147483647.6 rounds to 2147483648 and is refused.
  const double rounded = std::round(*number);
  if (rounded < std::numeric_limits<std::int32_t>::min() ||
      rounded > std::numeric_limits<std::int32_t>::max())
    return make_error(std::string("the argument `") + name + "` is out of range");
  return number;
}

Result<PixelUnit> unit_member(const json &args) {
  const json *type = member(args, "type");
  // Only an absent `type` means Logical; a null `type` matches neither text and is refused.
  if (!type)
    return PixelUnit::Logical;
  if (*type == "Logical")
    return PixelUnit::Logical;
  if (*type == "Physical")
    return PixelUnit::Physical;
  return make_error("the argument `type` must be \"Logical\" or \"Physical\"");
}

// A positive whole number of either JSON integer kind; 0 for anything else.
std::uint64_t positive_whole(const json *value) {
  // A float such as 3.0 is not a JSON integer here, so it gives 0 like a negative, zero or missing
  // value; callers must treat 0 as failure.
  if (!value || !value->is_number_integer())
    return 0;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  const std::int64_t signed_value = value->get<std::int64_t>();
  return signed_value > 0 ? static_cast<std::uint64_t>(signed_value) : 0;
}

Result<std::string> event_member(const json &args) {
  auto event = text_member(args, "event");
  if (!event)
    return event;
  if (!is_valid_event_name(*event))
    return make_error("the event name `" + *event +
                      "` may only hold letters, digits, '-', '/', ':' and '_'");
  return event;
}

} // namespace

Result<BridgeRequest> parse_bridge_request(std::string_view text) {
  auto parsed = parse_bounded_json(text);
  if (!parsed)
    return make_error("the call " + parsed.error_text());
  json &request = parsed.value();
  if (!request.is_object())
    return make_error("the call is not a JSON object");
  const json *command = member(request, "cmd");
  const json *url = member(request, "url");
  if (!command || !command->is_string() || !url || !url->is_string())
    return make_error("the call names no command or page");
  const auto args = request.find("args");
  // A null `args` counts as absent and becomes an empty object.
  const bool has_args = args != request.end() && !args->is_null();
  if (has_args && !args->is_object())
    return make_error("the arguments of a call must be an object");
  return BridgeRequest{command->get<std::string>(), has_args ? std::move(*args) : json::object(),
                       url->get<std::string>()};
}

std::string bridge_reply(const Result<json> &result) {
  json reply = result ? json{{"ok", true}, {"value", result.value()}}
                      : json{{"ok", false}, {"error", result.error_text()}};
  // Page text may not be valid UTF-8 after all; replace rather than fail the reply.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_same_page(std::string_view reported, std::string_view shown) {
  const auto a = Url::parse(reported);
  const auto b = Url::parse(shown);
  // The serialised forms are compared, so two texts that parse to the same href count as the same
  // page; text that fails to parse on either side never matches.
  return a && b && a->href() == b->href();
}

std::optional<CommandKey> split_command_key(std::string_view key) {
  if (!key.starts_with(kKeyPrefix))
    return std::nullopt;
  key.remove_prefix(kKeyPrefix.size());
  const auto bar = key.find('|');
  // The first bar splits the key: "plugin:window|close" gives "window" and "close", and
  // "plugin:a|b|c" gives "a" and "b|c". No bar, or an empty side, is refused.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size())
    return std::nullopt;
  return CommandKey{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty())
    return false;
  for (const char c : name) {
    // Only ASCII letters and digits count, so every byte of a non-ASCII character is refused.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_')
      return false;
  }
  return true;
}

Result<SizeArg> parse_size_arg(const json &args) {
  auto unit = unit_member(args);
  // The unit is checked first, so a bad `type` is reported ahead of any bad number.
  if (!unit)
    return unit.error();
  auto width = pixel_member(args, "width");
  if (!width)
    return width.error();
  auto height = pixel_member(args, "height");
  if (!height)
    return height.error();
  // Both sides must be above 0 once parsed; a missing height is reported ahead of a zero width.
  if (*width <= 0 || *height <= 0)
    return make_error("a size must be greater than 0");
  return SizeArg{*unit, *width, *height};
}

Result<PositionArg> parse_position_arg(const json &args) {
  auto unit = unit_member(args);
  if (!unit)
    return unit.error();
  auto x = pixel_member(args, "x");
  if (!x)
    return x.error();
  auto y = pixel_member(args, "y");
  if (!y)
    return y.error();
  // Positions have no sign limit beyond the 32-bit range.
  return PositionArg{*unit, *x, *y};
}

Result<bool> parse_flag_arg(const json &args) {
  const json *value = member(args, "value");
  // Nothing is coerced: 1 or "true" is refused.
  if (!value || !value->is_boolean())
    return make_error("the argument `value` must be true or false");
  return value->get<bool>();
}

double to_logical(double value, PixelUnit unit, int scale) {
  // Physical values are divided by the scale: 200 at scale 2 gives 100. A scale of 0 or less
  // leaves the value as it is.
  return unit == PixelUnit::Physical && scale > 0 ? value / scale : value;
}

json physical_size(int width, int height) {
  return {{"type", "Physical"}, {"width", width}, {"height", height}};
}

json physical_position(int x, int y) { return {{"type", "Physical"}, {"x", x}, {"y", y}}; }

Result<ListenArgs> parse_listen_args(const json &args) {
  auto event = event_member(args);
  if (!event)
    return event.error();
  // The handler must be an integer from 1 to 2^53 − 1, so it is exact as a page number. A zero
  // from positive_whole covers absent, negative and float values.
  const std::uint64_t id = positive_whole(member(args, "handler"));
  if (id == 0 || id > kMaxSafeInteger)
    return make_error("the argument `handler` must be a positive whole number");
  return ListenArgs{std::move(*event), id};
}

Result<EmitArgs> parse_emit_args(const json &args, bool with_target) {
  EmitArgs emit;
  if (with_target) {
    // When with_target is set, `target` must be a text; otherwise the target stays unset.
    auto target = text_member(args, "target");
    if (!target)
      return target.error();
    emit.target = std::move(*target);
  }
  auto event = event_member(args);
  if (!event)
    return event.error();
  emit.event = std::move(*event);
  const json *payload = member(args, "payload");
  // A missing payload is sent as JSON null.
  emit.payload = payload ? *payload : json(nullptr);
  return emit;
}

Result<OpenUrlArgs> parse_open_url_args(const json &args) {
  auto url = text_member(args, "url");
  if (!url)
    return url.error();
  OpenUrlArgs open{std::move(*url), std::nullopt};
  // An absent or null `with` leaves it unset; any other non-text is refused.
  if (const json *with = member(args, "with"); with && !with->is_null()) {
    if (!with->is_string())
      return make_error("the argument `with` must be a text");
    open.with = with->get<std::string>();
  }
  return open;
}

} // namespace brindlemar
