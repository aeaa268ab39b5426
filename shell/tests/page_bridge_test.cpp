/*
 * Runs the program's real application context on the headless shell and speaks to it from the test
 * thread as its pages would. BridgeApp starts the app loop on a thread of its own and opens two
 * windows on kPage. It blocks until setup hands back an application handle, and its destructor
 * asks the app to exit and joins the loop. Each test sends JSON calls through page_call and
 * compares the replies with answered or refused. It then reads what the headless shell recorded:
 * opened addresses, delivered and emitted events, and inspector toggles.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/app_context_builder.h"
#include "config/build_settings.h"
#include "config/capability.h"
#include "config/permission_catalogue.h"
#include "platform/app.h"
#include "platform/headless/headless_shell.h"
#include "platform/opener.h"
#include "platform/permission_authority.h"

namespace brindlemar {
namespace {

using nlohmann::json;

// A page of an origin the program's capability grants commands to, in its one granted window.
constexpr const char *kPage = "http://127.0.0.1:8421/overlay";

// The program's application context on the headless double, its loop on a thread of its own,
// with the granted window "overlay" and a second one, "other", both on kPage. Tests speak for
// the pages through the same bridge as the desktop shell's.
class BridgeApp {
public:
  // If the context fails to build, the test is marked failed and no loop starts, so m_app stays
  // empty and the destructor has nothing to stop. adjust may change the context before it moves to
  // the loop thread.
  explicit BridgeApp(HeadlessShell::Options options = {},
                     const std::function<void(AppContext &)> &adjust = nullptr) {
    auto shell = std::make_unique<HeadlessShell>(std::move(options));
    // A raw pointer is taken before the shell's ownership moves into the loop thread; tests use it
    // while the app runs.
    m_shell = shell.get();
    auto context = build_app_context(embedded_page_assets(), *shell);
    if (!context) {
      ADD_FAILURE() << context.error_text();
      return;
    }
    if (adjust)
      adjust(context.value());
    // ready is captured by reference. That holds because the constructor waits on the future until
    // one of the two set_value calls has run.
    std::promise<std::optional<AppHandle>> ready;
    auto started = ready.get_future();
    m_loop = std::thread(
        [&ready, shell = std::move(shell), context = std::move(context.value())]() mutable {
          // told records whether setup handed out the handle. If run returns without that, the
          // constructor still gets nullopt instead of waiting forever.
          bool told = false;
          AppBuilder builder;
          builder.plugin(OpenerComponent::plugin(true))
              .setup([&](const AppHandle &app) -> Result<void> {
                // A failure to build either window ends setup with that error, and the constructor
                // then receives an empty handle.
                for (const char *label : {"overlay", "other"}) {
                  auto window = app.build_window(label, *Url::parse(kPage)).build();
                  if (!window)
                    return window.error();
                }
                told = true;
                ready.set_value(app);
                return {};
              });
          (void)std::move(builder).run(std::move(context), std::move(shell));
          if (!told)
            ready.set_value(std::nullopt);
        });
    m_app = started.get();
    EXPECT_TRUE(m_app) << "the application did not start";
  }
  // exit(0) makes run return on the loop thread, and the join waits for that.
  ~BridgeApp() {
    if (m_app)
      m_app->exit(0);
    if (m_loop.joinable())
      m_loop.join();
  }
  BridgeApp(const BridgeApp &) = delete;
  BridgeApp &operator=(const BridgeApp &) = delete;

  HeadlessShell &shell() const { return *m_shell; }
  const AppHandle &app() const { return *m_app; }

  // The reply to one call of the page in the window `label` that reports `page` as its address;
  // null when there is no such window.
  json call(const std::string &label, std::string_view command, const json &args = nullptr,
            const std::string &page = kPage) const {
    // A null args value is sent as JSON null.
    return raw_call(label, json{{"cmd", command}, {"args", args}, {"url", page}}.dump());
  }
  json raw_call(const std::string &label, const std::string &request) const {
    // No reply means the label names no window; that case is returned as null.
    auto reply = m_shell->page_call(label, request);
    return reply ? json::parse(*reply) : json(nullptr);
  }

private:
  HeadlessShell *m_shell = nullptr;
  std::optional<AppHandle> m_app;
  std::thread m_loop;
};

// The two reply shapes every call is compared with: ok false with an error text, or ok true with a
// value.
json refused(const std::string &error) { return {{"ok", false}, {"error", error}}; }
json answered(const json &value) { return {{"ok", true}, {"value", value}}; }

// The reported address is compared with the window's current page after serialisation. Scheme case
// and a ".." segment normalise away, but another path or an added fragment don't match, and text
// that isn't an address counts as another page.
TEST(PageBridge, AnswersOnlyThePageItsWindowShows) {
  BridgeApp app;
  const json other_page = refused("the call does not come from the page this window shows");
  const struct {
    std::string_view name;
    std::string reported;
    json reply;
  } kCases[] = {
      {"the page shown", kPage, answered("Brindlemar Qel")},
      {"the same address once serialised", "HTTP://127.0.0.1:8421/a/../overlay",
       answered("Brindlemar Qel")},
      {"another page of the origin", "http://127.0.0.1:8421/elsewhere", other_page},
      {"another fragment", std::string(kPage) + "#top", other_page},
      {"not an address", "overlay", other_page},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.call("overlay", "plugin:app|name", nullptr, c.reported), c.reply);
  }

  // Once the view has moved on, the page it left gets nothing.
  const std::string next = "http://127.0.0.1:8421/next";
  // load_page changes what the window shows, so kPage becomes a foreign page.
  app.shell().load_page("overlay", next);
  EXPECT_EQ(app.call("overlay", "plugin:app|name", nullptr, kPage), other_page);
  EXPECT_EQ(app.call("overlay", "plugin:app|name", nullptr, next), answered("Brindlemar Qel"));
}

TEST(PageBridge, RefusesBeforeTheCommandRuns) {
  const json size = {{"type", "Physical"}, {"width", 240}, {"height", 160}};
  // The hook rebuilds the program's own grants, adds a denial of set_size for the overlay window
  // on the /denied page, and installs them as the context's permission authority.
  BridgeApp app({}, [](AppContext &context) {
    // The program's grants, with set_size denied to the overlay window on one page.
    PermissionCatalogue catalogue = build_permission_catalogue();
    ResolvedCapability capability = build_resolved_capability(catalogue).value();
    auto overlay = GlobPattern::compile("overlay");
    auto page = UrlPattern::compile("http://127.0.0.1:8421/denied");
    ASSERT_TRUE(overlay && page);
    capability.denied["plugin:window|set_size"] = {
        {CommandGrant::Remote{std::move(*page)}, {*overlay}, {}, std::nullopt}};
    context.permission_authority =
        std::make_shared<const PermissionAuthority>(std::move(catalogue), std::move(capability));
  });
  const struct {
    std::string_view name;
    std::string label;
    std::string page; // reported and shown
    std::string_view command;
    json reply;
  } kCases[] = {
      {"a command no grant names", "overlay", kPage, "plugin:window|hide",
       refused("command plugin:window|hide is not granted")},
      {"a window no grant names", "other", kPage, "plugin:window|set_size",
       refused("command plugin:window|set_size is not granted to this window and page")},
      {"an origin no grant names", "overlay", "http://127.0.0.1:9999/overlay",
       "plugin:window|set_size",
       refused("command plugin:window|set_size is not granted to this window and page")},
      {"a denial beside the grant", "overlay", "http://127.0.0.1:8421/denied",
       "plugin:window|set_size", refused("command plugin:window|set_size is denied")},
      {"an unknown command", "overlay", kPage, "plugin:nothing|here",
       refused("command plugin:nothing|here is not granted")},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case first shows the page it reports, so only the grant check can refuse it.
    app.shell().load_page(c.label, c.page);
    EXPECT_EQ(app.call(c.label, c.command, size, c.page), c.reply);
  }
  // None of the refused calls changed the window.
  app.shell().load_page("overlay", kPage);
  // The size is still 800 by 600, so none of the refused set_size calls reached the window.
  EXPECT_EQ(app.call("overlay", "plugin:window|inner_size"),
            answered({{"type", "Physical"}, {"width", 800}, {"height", 600}}));
}

// Only addresses on the web site's host are opened, with or without a path. Another host, a named
// program or a missing url are refused.
TEST(PageBridge, OpensAddressesOnlyWithinTheGrantsScope) {
  BridgeApp app;
  const std::string site = std::string("https://") + build_settings::kWebSiteHost;
  const struct {
    std::string_view name;
    json args;
    json reply;
  } kCases[] = {
      {"a page of the web site", {{"url", site + "/news"}}, answered(nullptr)},
      {"the web site itself", {{"url", site}}, answered(nullptr)},
      {"another site",
       {{"url", "https://example.com/"}},
       refused("Not allowed to open url https://example.com/")},
      {"with a named program",
       {{"url", site + "/news"}, {"with", "viewer"}},
       refused("Not allowed to open url " + site + "/news with viewer")},
      {"no address", json::object(), refused("the argument `url` must be a text")},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.call("overlay", "plugin:opener|open_url", c.args), c.reply);
  }
  // The record holds just the two allowed addresses, in call order, so refused calls never reached
  // the shell.
  EXPECT_EQ(app.shell().record().opened_urls, (std::vector<std::string>{site + "/news", site}));
}

TEST(PageBridge, DeliversEventsToThePagesThatListen) {
  BridgeApp app;
  // listen answers with the handler number it was given; unlisten answers null.
  auto listen = [&](const char *verb, const char *event, int handler) {
    return app.call("overlay", std::string("plugin:event|") + verb,
                    {{"event", event}, {"handler", handler}});
  };
  auto page_emit = [&](json args) {
    // emit_to is used when a target window is given and emit otherwise; both answer null.
    const char *verb = args.contains("target") ? "plugin:event|emit_to" : "plugin:event|emit";
    EXPECT_EQ(app.call("overlay", verb, args), answered(nullptr)) << args;
  };
  auto native_emit = [&](const char *event, const json &payload) {
    app.app().emit(event, payload);
    // The emit is queued to the loop; a call behind it sees it done.
    EXPECT_EQ(app.call("overlay", "plugin:app|name"), answered("Brindlemar Qel"));
  };

  EXPECT_EQ(listen("listen", "qz-one", 7), answered(7));
  native_emit("qz-one", {{"n", 1}});
  native_emit("qz-two", {{"n", 2}}); // nobody listens
  // A space makes this no event name, so it is neither delivered nor recorded as emitted.
  native_emit("qz one", {{"n", 3}}); // not an event name: nowhere at all
  page_emit({{"event", "qz-one"}, {"payload", "own"}});
  // "other" has no listener, so this targeted emit is delivered nowhere.
  page_emit({{"target", "other"}, {"event", "qz-one"}, {"payload", "elsewhere"}});
  page_emit({{"target", "overlay"}, {"event", "qz-one"}, {"payload", "here"}});
  EXPECT_EQ(listen("unlisten", "qz-one", 7), answered(nullptr));
  native_emit("qz-one", {{"n", 4}});
  // A new page starts with no listeners.
  EXPECT_EQ(listen("listen", "qz-one", 8), answered(8));
  // Reloading the page drops handler 8, so n:5 is emitted but delivered to nobody.
  app.shell().load_page("overlay", kPage);
  native_emit("qz-one", {{"n", 5}});

  const auto record = app.shell().record();
  std::vector<std::string> delivered;
  for (const auto &d : record.delivered)
    delivered.push_back(d.label + " " + d.event + " " + d.payload_json);
  // Only n:1, the page's own emit and the emit targeted at overlay reached its listener. n:4
  // followed the unlisten, and n:5 followed the reload.
  EXPECT_EQ(delivered,
            (std::vector<std::string>{R"(overlay qz-one {"n":1})", R"(overlay qz-one "own")",
                                      R"(overlay qz-one "here")"}));
  std::vector<std::string> emitted;
  for (const auto &e : record.emitted)
    emitted.push_back(e.event);
  // Only native emits with valid names are recorded here (n:1, qz-two, n:4, n:5); page emits are
  // not.
  EXPECT_EQ(emitted, (std::vector<std::string>{"qz-one", "qz-two", "qz-one", "qz-one"}));
}

TEST(PageBridge, AnswersMalformedCallsAndCommandsNoShellOffers) {
  BridgeApp app;
  // Builds a request by hand on kPage, with extra members spliced in before the closing brace.
  const auto call_text = [](std::string_view args) {
    return std::string(R"({"cmd":"plugin:app|name","url":")") + kPage + "\"" + std::string(args) +
           "}";
  };
  const struct {
    std::string_view name;
    std::string request;
    json reply;
  } kCases[] = {
      {"not JSON", R"({"cmd":)", refused("the call is not JSON")},
      {"not an object", R"(["plugin:app|name"])", refused("the call is not a JSON object")},
      {"no page", R"({"cmd":"plugin:app|name"})", refused("the call names no command or page")},
      {"arguments a list", call_text(R"(,"args":[1])"),
       refused("the arguments of a call must be an object")},
      {"a well-formed call", call_text(""), answered("Brindlemar Qel")},
      {"arguments out of range",
       json{{"cmd", "plugin:window|set_size"},
            {"args", {{"width", -1}, {"height", 10}}},
            {"url", kPage}}
           .dump(),
       refused("a size must be greater than 0")},
      {"a granted command no shell here offers",
       json{{"cmd", "plugin:menu|new"}, {"args", json::object()}, {"url", kPage}}.dump(),
       refused("the menu commands are not available on this platform")},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.raw_call("overlay", c.request), c.reply);
  }
  // A window that doesn't exist gets no reply at all, which raw_call turns into null.
  EXPECT_EQ(app.raw_call("nowhere", call_text("")), nullptr) << "a window that does not exist";
}

// A build without developer tools answers the page's toggle as any other but opens nothing.
TEST(PageBridge, TogglesTheInspectorOnlyWithDeveloperTools) {
  for (bool developer_tools : {true, false}) {
    SCOPED_TRACE(developer_tools ? "with developer tools" : "without developer tools");
    HeadlessShell::Options options;
    options.developer_tools = developer_tools;
    BridgeApp app(std::move(options));
    EXPECT_EQ(app.call("overlay", "plugin:webview|internal_toggle_devtools"), answered(nullptr));
    // Both builds answer null, but a toggle is recorded only when developer tools are on.
    EXPECT_EQ(app.shell().record().devtools_toggles, developer_tools ? 1 : 0);
  }
}

// Pages give sizes and positions in logical or device pixels; the window works in logical ones
// and answers in device pixels.
TEST(PageBridge, WindowCommandsConvertBetweenLogicalAndDevicePixels) {
  HeadlessShell::Options options;
  // A monitor named "double", 1280 by 800 with a 1280 by 760 work area, at scale 2.
  options.monitor = {"double", {{0, 0}, {1280, 800}}, {{0, 0}, {1280, 760}}, 2};
  BridgeApp app(std::move(options));
  auto physical = [](const char *x, int a, const char *y, int b) {
    return answered({{"type", "Physical"}, {x, a}, {y, b}});
  };
  const struct {
    std::string_view name;
    std::string_view command;
    json args;
    std::string_view query;
    json reply;
  } kCases[] = {
      {"physical size",
       "set_size",
       {{"type", "Physical"}, {"width", 240}, {"height", 160}},
       "inner_size",
       physical("width", 240, "height", 160)},
      {"logical size",
       "set_size",
       {{"width", 100}, {"height", 50}},
       "inner_size",
       physical("width", 200, "height", 100)},
      {"below the minimum of 1",
       "set_size",
       {{"width", 0.2}, {"height", 0.2}},
       "inner_size",
       physical("width", 2, "height", 2)},
      {"physical position",
       "set_position",
       {{"type", "Physical"}, {"x", 101}, {"y", 40}},
       "outer_position",
       physical("x", 102, "y", 40)},
      {"centred in the work area", "center", nullptr, "outer_position",
       physical("x", 1278, "y", 758)},
  };
  // The cases share one window and run in order, so each starts from the state the last one left.
  // A logical 100 by 50 reads back as 200 by 100. A size of 0.2 is raised to 1 logical, or 2
  // device pixels. A device x of 101 is 50.5 logical, stored as 51 and reported as 102. Centring
  // the 1-pixel window in the 1280 by 760 work area gives 639 and 379 logical, reported as 1278
  // and 758.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.call("overlay", std::string("plugin:window|") + std::string(c.command), c.args),
              answered(nullptr));
    EXPECT_EQ(app.call("overlay", std::string("plugin:window|") + std::string(c.query)), c.reply);
  }
  // 2558 device pixels is 1279 logical, inside the monitor; 2560 is 1280 logical, just past its
  // right edge, so no monitor is found.
  EXPECT_EQ(app.call("overlay", "plugin:window|monitor_from_point",
                     {{"type", "Physical"}, {"x", 2558}, {"y", 0}})["value"]["name"],
            "double");
  EXPECT_EQ(app.call("overlay", "plugin:window|monitor_from_point",
                     {{"type", "Physical"}, {"x", 2560}, {"y", 0}}),
            answered(nullptr));
}

} // namespace
} // namespace brindlemar
