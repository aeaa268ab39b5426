/*
 * Exercises the pure helpers a page-to-shell call goes through, each with table-driven cases whose
 * SCOPED_TRACE names the failing row. parse_bridge_request turns the page's raw call text into a
 * command key, an args object and the page URL, or into a refusal text. is_same_page then compares
 * that URL with the one the view shows, and split_command_key and is_valid_event_name vet the
 * names. The parse_*_arg helpers check each command's arguments, and bridge_reply wraps the
 * outcome as JSON for the relay. The helpers are free functions with no shared state, so the tests
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/page_commands.h"

namespace brindlemar {
namespace {

using nlohmann::json;

// Args left out or null both become an empty object, while args of any other non-object type
// refuse the whole call. A call is also refused when the url is missing or not text, when cmd is
// missing, or when the text is not a single JSON object.
TEST(BridgeRequest, ParsesCallsAndRefusesMalformedOnes) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::optional<json> args; // nothing: refused
  } kCases[] = {
      {"full call", R"({"cmd":"plugin:window|set_size","args":{"width":1},"url":"http://a/"})",
       json{{"width", 1}}},
      {"args left out", R"({"cmd":"plugin:app|name","url":"http://a/"})", json::object()},
      {"args null", R"({"cmd":"plugin:app|name","args":null,"url":"http://a/"})", json::object()},
      {"args a list", R"({"cmd":"plugin:app|name","args":[1],"url":"http://a/"})", std::nullopt},
      {"args a number", R"({"cmd":"plugin:app|name","args":3,"url":"http://a/"})", std::nullopt},
      {"no url", R"({"cmd":"plugin:app|name","args":{}})", std::nullopt},
      {"url not text", R"({"cmd":"plugin:app|name","url":7})", std::nullopt},
      {"no command", R"({"args":{},"url":"http://a/"})", std::nullopt},
      {"not an object", R"(["plugin:app|name"])", std::nullopt},
      {"not JSON", R"({"cmd":)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto request = parse_bridge_request(c.text);
    // The error text is streamed only on a refusal, so a row that is refused when it should not be
    // shows why.
    ASSERT_EQ(request.ok(), c.args.has_value()) << (request ? "" : request.error_text());
    if (request) {
      // The expected value is the normalised args, so the "args null" row compares against {}
      // rather than null.
      EXPECT_EQ(request->args, *c.args);
    }
  }
  // The command and the page URL are kept byte for byte, port and path included.
  auto request = parse_bridge_request(R"({"cmd":"plugin:a|b","url":"http://127.0.0.1:8421/x"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command, "plugin:a|b");
  EXPECT_EQ(request->page_url, "http://127.0.0.1:8421/x");
}

// A call `levels` arrays deep in all (the call's own object counting 1), `padding` bytes long
// at least.
std::string nested_call(std::size_t levels, std::size_t padding = 0) {
  // Because inner is unsigned, levels must be at least 2. For example, nested_call(64) puts 62
  // arrays under "v", which with the call and args objects makes 64 levels.
  const std::size_t inner = levels - 2; // the call object and its args object
  // The padding goes into a text field, so it adds bytes without adding nesting.
  return R"({"cmd":"plugin:app|name","url":"http://a/","pad":")" + std::string(padding, 'x') +
         R"(","args":{"v":)" + std::string(inner, '[') + std::string(inner, ']') + "}}";
}

// The cmd and url are always valid, so only the shape of args decides whether the call passes.
std::string call_with_args(const std::string &args) {
  return R"({"cmd":"plugin:app|name","url":"http://a/","args":)" + args + "}";
}

// The depth limit (64) and the size limit (1048576 bytes) are checked on the raw text before any
// JSON is read. Brackets inside strings are skipped, and escapes are honoured when looking for a
// string's end. In the escaped-backslash row, "\\" closes the string, so the 70 arrays really
// nest: 1 call + 1 args + 70 = 72 levels, which is refused. In the 1 MiB rows, the padding makes
// the total exactly 1048576 bytes, and one byte more is refused.
TEST(BridgeRequest, RefusesDeepLargeAndTrailedCallsBeforeReadingThem) {
  const struct {
    std::string_view name;
    std::string text;
    std::optional<std::string_view> refusal; // nothing: accepted
  } kCases[] = {
      {"64 levels", nested_call(64), std::nullopt},
      {"65 levels", nested_call(65), "the call nests deeper than 64 levels"},
      {"70,000 levels", nested_call(70'000), "the call nests deeper than 64 levels"},
      {"brackets inside a text", call_with_args(R"({"t":")" + std::string(100, '[') + "\"}"),
       std::nullopt},
      {"an escaped quote does not end the text",
       call_with_args(R"({"t":"\")" + std::string(100, '{') + "\"}"), std::nullopt},
      {"an escaped backslash does",
       call_with_args(R"({"t":"\\","v":)" + std::string(70, '[') + std::string(70, ']') + "}"),
       "the call nests deeper than 64 levels"},
      {"1 MiB", nested_call(3, (1u << 20) - nested_call(3).size()), std::nullopt},
      {"1 MiB and a byte", nested_call(3, (1u << 20) + 1 - nested_call(3).size()),
       "the call is larger than 1048576 bytes"},
      // The JSON reader would stop at the NUL and take the call before it.
      {"a NUL and more after the call", nested_call(3) + std::string("\0{", 2),
       "the call is not JSON"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto request = parse_bridge_request(c.text);
    // Rows expecting acceptance carry nullopt, so ok() must be the negation of having a refusal
    // text.
    ASSERT_EQ(request.ok(), !c.refusal) << (request ? "" : request.error_text());
    if (!request) {
      // The refusal text is compared exactly, because it is what the page receives.
      EXPECT_EQ(request.error_text(), *c.refusal);
    }
  }
}

// A success reply is {"ok":true,"value":v}, and a null value is kept as an explicit null. An error
// reply carries ok false and the error text.
TEST(BridgeReply, CarriesTheValueOrTheErrorText) {
  EXPECT_EQ(json::parse(bridge_reply(json{{"width", 2}})),
            (json{{"ok", true}, {"value", {{"width", 2}}}}));
  EXPECT_EQ(json::parse(bridge_reply(json(nullptr))), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(bridge_reply(make_error("Not allowed to open url x"))),
            (json{{"ok", false}, {"error", "Not allowed to open url x"}}));
  // Text that is not UTF-8 (from a page) still makes a reply the relay can read.
  const auto reply = json::parse(bridge_reply(make_error("bad \xff byte")), nullptr, false);
  ASSERT_FALSE(reply.is_discarded());
  EXPECT_EQ(reply["ok"], false);
}

TEST(BridgeRequest, PageMustBeTheOneItsViewShows) {
  const struct {
    std::string_view name;
    std::string_view reported;
    std::string_view shown;
    bool same;
  } kCases[] = {
      {"same", "http://127.0.0.1:8421/overlay", "http://127.0.0.1:8421/overlay", true},
      {"same once serialised", "HTTP://127.0.0.1:8421/a/../overlay",
       "http://127.0.0.1:8421/overlay", true},
      {"embedded page", "brindlemar://localhost/", "brindlemar://localhost/", true},
      {"another page of the origin", "http://127.0.0.1:8421/a", "http://127.0.0.1:8421/b", false},
      {"another fragment", "http://127.0.0.1:8421/a#x", "http://127.0.0.1:8421/a", false},
      {"another origin", "http://127.0.0.1:8421/a", "http://localhost:8421/a", false},
      {"reported not a URL", "overlay", "http://127.0.0.1:8421/overlay", false},
      {"nothing shown", "http://127.0.0.1:8421/a", "", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_same_page(c.reported, c.shown), c.same);
  }
}

// A key must start with "plugin:" and have a '|' that splits it into a non-empty group and a
// non-empty name; anything else gives nullopt.
TEST(CommandKey, SplitsPluginGroupAndName) {
  const struct {
    std::string_view name;
    std::string_view key;
    std::optional<std::pair<std::string, std::string>> parts;
  } kCases[] = {
      {"window command", "plugin:window|set_size", std::pair{"window", "set_size"}},
      {"component command", "plugin:opener|open_url", std::pair{"opener", "open_url"}},
      {"no prefix", "window|set_size", std::nullopt},
      {"no bar", "plugin:window", std::nullopt},
      {"empty group", "plugin:|set_size", std::nullopt},
      {"empty name", "plugin:window|", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto key = split_command_key(c.key);
    ASSERT_EQ(key.has_value(), c.parts.has_value());
    if (key) {
      EXPECT_EQ(key->group, c.parts->first);
      EXPECT_EQ(key->name, c.parts->second);
    }
  }
}

// The name is made of ASCII letters and digits plus '-', ':', '/' and '_'. An empty name is
// refused, and so is any other byte, including the UTF-8 bytes of é and a newline.
TEST(EventName, AllowsLettersDigitsAndFourMarks) {
  const struct {
    std::string_view name;
    bool valid;
  } kCases[] = {
      {"qz-app-update", true}, {"a", true},          {"Tray:click/2_x", true}, {"", false},
      {"has space", false},    {"dot.ted", false},   {"quote'", false},        {"é", false},
      {"semi;colon", false},   {"new\nline", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_event_name(c.name), c.valid);
  }
}

// A missing type means Logical, "Physical" is also accepted, and any other type is refused. Width
// and height must both be numbers greater than zero, and fractions are kept (2.5 stays 2.5). Text
// numbers are not coerced.
TEST(CommandArgs, SizesAndPositions) {
  const struct {
    std::string_view name;
    json args;
    std::optional<SizeArg> size; // nothing: refused
  } kSizes[] = {
      {"logical by default",
       {{"width", 240}, {"height", 160}},
       SizeArg{PixelUnit::Logical, 240, 160}},
      {"physical",
       {{"type", "Physical"}, {"width", 2.5}, {"height", 3}},
       SizeArg{PixelUnit::Physical, 2.5, 3}},
      {"unknown type", {{"type", "Inches"}, {"width", 1}, {"height", 1}}, std::nullopt},
      {"zero width", {{"width", 0}, {"height", 1}}, std::nullopt},
      {"negative height", {{"width", 1}, {"height", -4}}, std::nullopt},
      {"text width", {{"width", "240"}, {"height", 1}}, std::nullopt},
      {"missing height", {{"width", 1}}, std::nullopt},
      {"not an object", json::array({1, 2}), std::nullopt},
  };
  for (const auto &c : kSizes) {
    SCOPED_TRACE(c.name);
    auto size = parse_size_arg(c.args);
    ASSERT_EQ(size.ok(), c.size.has_value());
    if (size) {
      EXPECT_EQ(size->unit, c.size->unit);
      EXPECT_EQ(size->width, c.size->width);
      EXPECT_EQ(size->height, c.size->height);
    }
  }

  // A position takes the same type field, but negative coordinates are allowed because a window
  // may sit left of or above the origin.
  auto position = parse_position_arg({{"type", "Physical"}, {"x", -20}, {"y", 10}});
  ASSERT_TRUE(position);
  EXPECT_EQ(position->unit, PixelUnit::Physical);
  EXPECT_EQ(position->x, -20);
  EXPECT_FALSE(parse_position_arg({{"x", 1}}));
  // nlohmann stores NAN as a float, so this row checks that a non-finite coordinate is refused
  // rather than just a missing one.
  EXPECT_FALSE(parse_position_arg({{"x", 1}, {"y", json(NAN)}}));

  // The window system takes 32-bit integers; a number past them is refused, not clamped.
  const struct {
    // The bounds are the signed 32-bit range, -2147483648 to 2147483647. 2147483647.5 rounds to
    // 2147483648, which is one past the top, and the unsigned 64-bit maximum is refused too. The
    // refusal text names the offending argument.
    std::string_view name;
    json args;
    std::optional<std::string_view> refusal; // nothing: accepted
  } kRanges[] = {
      {"largest width", {{"width", 2147483647}, {"height", 1}}, std::nullopt},
      {"width rounding past 32 bits",
       {{"width", 2147483647.5}, {"height", 1}},
       "the argument `width` is out of range"},
      {"huge height", {{"width", 1}, {"height", 1e300}}, "the argument `height` is out of range"},
      {"smallest x", {{"x", -2147483648.0}, {"y", 0}}, std::nullopt},
      {"x below 32 bits", {{"x", -2147483649.0}, {"y", 0}}, "the argument `x` is out of range"},
      {"y past 64 bits",
       {{"x", 0}, {"y", 18446744073709551615u}},
       "the argument `y` is out of range"},
  };
  for (const auto &c : kRanges) {
    SCOPED_TRACE(c.name);
    // This turns either parser's result into nullopt or its error text, so both parsers share one
    // expectation column.
    auto refusal = [](const auto &parsed) {
      return parsed ? std::nullopt : std::optional<std::string>(parsed.error_text());
    };
    // A row goes to the size parser when it has a width, and to the position parser otherwise.
    EXPECT_EQ(c.args.contains("width") ? refusal(parse_size_arg(c.args))
                                       : refusal(parse_position_arg(c.args)),
              c.refusal);
  }

  // Physical pixels are divided by the scale factor (300 / 2 = 150), and logical values pass
  // through unchanged.
  EXPECT_EQ(to_logical(300, PixelUnit::Physical, 2), 150);
  EXPECT_EQ(to_logical(300, PixelUnit::Logical, 2), 300);
  // This builds the reply shape for a size, tagged Physical.
  EXPECT_EQ(physical_size(3, 4), (json{{"type", "Physical"}, {"width", 3}, {"height", 4}}));
}

TEST(CommandArgs, Flags) {
  // Only a JSON boolean under "value" is a flag. The number 1 and a missing value are both
  // refused.
  EXPECT_EQ(parse_flag_arg({{"value", true}}).value(), true);
  EXPECT_EQ(parse_flag_arg({{"value", false}}).value(), false);
  EXPECT_FALSE(parse_flag_arg({{"value", 1}}));
  EXPECT_FALSE(parse_flag_arg(json::object()));
}

TEST(CommandArgs, EventListenAndEmit) {
  // The handler must be a positive whole number. The 2^53 row is refused because doubles on the
  // page are no longer exact from there on.
  auto listen = parse_listen_args({{"event", "qz-app-update"}, {"handler", 7}});
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->event, "qz-app-update");
  EXPECT_EQ(listen->handler, 7u);
  const struct {
    std::string_view name;
    json args;
  } kBadListens[] = {
      {"handler zero", {{"event", "e"}, {"handler", 0}}},
      {"handler negative", {{"event", "e"}, {"handler", -1}}},
      {"handler fractional", {{"event", "e"}, {"handler", 1.5}}},
      {"handler past a page's exact numbers", {{"event", "e"}, {"handler", 1ull << 53}}},
      {"no handler", {{"event", "e"}}},
      {"bad event name", {{"event", "a b"}, {"handler", 1}}},
      {"no event", {{"handler", 1}}},
  };
  for (const auto &c : kBadListens) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_listen_args(c.args));
  }

  // Without a target, the payload defaults to null and no target is set. Passing true as the
  // second argument makes the target required, which is why the call at 273 fails.
  auto emit = parse_emit_args({{"event", "qz-x"}}, false);
  ASSERT_TRUE(emit);
  EXPECT_TRUE(emit->payload.is_null());
  EXPECT_FALSE(emit->target);
  auto emit_to =
      parse_emit_args({{"target", "overlay"}, {"event", "qz-x"}, {"payload", {1}}}, true);
  ASSERT_TRUE(emit_to);
  EXPECT_EQ(emit_to->target, "overlay");
  EXPECT_EQ(emit_to->payload, json::array({1}));
  EXPECT_FALSE(parse_emit_args({{"event", "qz-x"}}, true));
  EXPECT_FALSE(parse_emit_args({{"event", "qz x"}}, false));
}

TEST(CommandArgs, OpenUrl) {
  // Any text is taken as the url at this stage, even "u". The optional program under "with" must
  // be text when present.
  auto open = parse_open_url_args({{"url", "https://brindlemar.app/"}});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->url, "https://brindlemar.app/");
  EXPECT_FALSE(open->with);
  EXPECT_EQ(parse_open_url_args({{"url", "u"}, {"with", "firefox"}})->with, "firefox");
  EXPECT_FALSE(parse_open_url_args({{"url", "u"}, {"with", 3}}));
  EXPECT_FALSE(parse_open_url_args(json::object()));
}

} // namespace
} // namespace brindlemar
