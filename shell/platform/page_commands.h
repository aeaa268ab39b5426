#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brindlemar {

// The page's command calls as the shell's bridge carries them, and the argument and result
// shapes of the shell's own commands.
//
// A call reaches the native side as the JSON text {"cmd": KEY, "args": ARGS, "url": PAGE_URL}
// and is answered with {"ok": true, "value": VALUE} or {"ok": false, "error": TEXT}; the page's
// promise resolves with VALUE or rejects with an Error carrying TEXT.
//
// Shapes used by the commands:
//   size      {"type": "Logical" | "Physical", "width": W, "height": H}
//   position  {"type": "Logical" | "Physical", "x": X, "y": Y}
//   flag      {"value": true | false}
// "type" may be left out of an argument and then means "Logical". Results are always
// "Physical", in whole device pixels. A monitor is
//   {"name": TEXT|null, "size": size, "position": position, "scaleFactor": N,
//    "workArea": {"size": size, "position": position}}.
// Window commands act on the calling window.

struct BridgeRequest {
  std::string command; // "plugin:window|set_size"
  nlohmann::json args; // an object; {} when the page gave none
  std::string page_url;
};

// Fails on text that is not such an object, or whose args are neither absent, null nor an
// object; and, before reading it, on text past the bounds of outside JSON (platform/
// bounded_json.h: 1 MiB, 64 levels).
Result<BridgeRequest> parse_bridge_request(std::string_view text);
std::string bridge_reply(const Result<nlohmann::json> &result);

// Whether the address the page reported is the one its web view shows: both parse as URLs
// and serialise alike. A call from a page that is no longer (or never was) its view's own
// gets nothing.
bool is_same_page(std::string_view reported, std::string_view shown);

// "plugin:GROUP|NAME", both parts non-empty.
struct CommandKey {
  std::string group;
  std::string name;
};
std::optional<CommandKey> split_command_key(std::string_view key);

// Event names: one or more ASCII letters, digits, '-', '/', ':' or '_'.
bool is_valid_event_name(std::string_view name);

enum class PixelUnit { Logical, Physical };

struct SizeArg {
  PixelUnit unit = PixelUnit::Logical;
  double width = 0;
  double height = 0;
};
struct PositionArg {
  PixelUnit unit = PixelUnit::Logical;
  double x = 0;
  double y = 0;
};

// Sizes must be finite and greater than 0; positions finite. Each number must round to a 32-bit
// integer.
Result<SizeArg> parse_size_arg(const nlohmann::json &args);
Result<PositionArg> parse_position_arg(const nlohmann::json &args);
Result<bool> parse_flag_arg(const nlohmann::json &args);

// A value of `unit` in logical pixels, for a window of integer `scale`.
double to_logical(double value, PixelUnit unit, int scale);

nlohmann::json physical_size(int width, int height);
nlohmann::json physical_position(int x, int y);

// plugin:event|listen {"event": NAME, "handler": ID} and unlisten {"event": NAME, "handler": ID};
// ID is the page's positive integer for its callback.
struct ListenArgs {
  std::string event;
  std::uint64_t handler = 0;
};
Result<ListenArgs> parse_listen_args(const nlohmann::json &args);

// plugin:event|emit {"event": NAME, "payload": ANY} and emit_to {"target": WINDOW_LABEL, …}.
// A missing payload is null.
struct EmitArgs {
  std::optional<std::string> target;
  std::string event;
  nlohmann::json payload;
};
Result<EmitArgs> parse_emit_args(const nlohmann::json &args, bool with_target);

// plugin:opener|open_url {"url": URL, "with": PROGRAM?}
struct OpenUrlArgs {
  std::string url;
  std::optional<std::string> with;
};
Result<OpenUrlArgs> parse_open_url_args(const nlohmann::json &args);

} // namespace brindlemar
