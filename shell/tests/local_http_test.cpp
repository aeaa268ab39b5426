/*
 * Tests the shell's client for its local HTTP service against a loopback server. The tests cover
 * the exact bytes of each request, the port taken from BRINDLEMAR_OVERLAY_PORT, the parsing of
 * reply texts, and the bounds that end an exchange: connect time-out, per-receive time-out,
 * overall deadline and reply cap. A network test starts a LoopbackServer, points the variable at
 * its port with a ScopedEnv that lasts for its scope, calls the client, and checks both the result
 * and what the server recorded. fetch_settings retries with a pause between attempts; post_setting
 * sends once.
 */
#include "src/main/local_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "tests/backend_test_support.h"
#include "tests/loopback_server.h"

namespace brindlemar {
namespace {

using test::LoopbackServer;
using test::ScopedEnv;
using test::ServerConnection;
using namespace std::chrono_literals;

// Every test that talks to a server sets or clears this variable through ScopedEnv, so none
// depends on the environment it runs in.
constexpr const char *kPortVar = "BRINDLEMAR_OVERLAY_PORT";
// The smallest well-formed reply: status 200, no headers and no body.
const std::string kOkEmpty = "HTTP/1.0 200 OK\r\n\r\n";

std::string ok_reply(std::string_view body) {
  return "HTTP/1.0 200 OK\r\n\r\n" + std::string(body);
}

// What goes over the wire for each call, on the port the server listens on.
void expect_requests_byte_for_byte(const LoopbackServer &server) {
  // The Host header carries the port actually in use, so the same table serves the default-port
  // test and the configured-port test.
  const std::string host = "Host: 127.0.0.1:" + server.port_text() + "\r\n";
  // Headers follow the body argument: std::nullopt sends neither Content-Type nor Content-Length,
  // while an empty string still sends both with a length of 0. Content-Length counts body bytes,
  // so {"auto_update":true} is 20 and {"a\"b":false} is 14, the escaping backslash included.
  const struct {
    std::string_view name;
    std::function<void()> call;
    std::string expected;
  } kCases[] = {
      {"health", [] { (void)local_http_request("GET", "health", std::nullopt); },
       "GET /health HTTP/1.0\r\n" + host + "Connection: close\r\n\r\n"},
      {"read settings", [] { (void)fetch_settings(1, 0ms); },
       "GET /api/settings HTTP/1.0\r\n" + host + "Connection: close\r\n\r\n"},
      {"save a setting", [] { (void)post_setting("auto_update", true); },
       "POST /api/settings HTTP/1.0\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
           "{\"auto_update\":true}"},
      {"false and an escaped key", [] { (void)post_setting("a\"b", false); },
       "POST /api/settings HTTP/1.0\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
           "{\"a\\\"b\":false}"},
      {"empty body keeps its headers", [] { (void)local_http_request("POST", "x", ""); },
       "POST /x HTTP/1.0\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"leading slash doubles", [] { (void)local_http_request("GET", "/health", std::nullopt); },
       "GET //health HTTP/1.0\r\n" + host + "Connection: close\r\n\r\n"},
  };
  // All calls are made first and compared afterwards. The server handles one connection at a time
  // and records requests as they arrive, so their order is the order of the calls.
  for (const auto &c : kCases)
    c.call();
  const auto requests = server.requests();
  // One request per case: fetch_settings has a single attempt, so the empty body it gets back adds
  // no retry.
  ASSERT_EQ(requests.size(), std::size(kCases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(requests[i], kCases[i].expected);
  }
}

TEST(LocalHttp, RequestsOnTheDefaultPort) {
  // With the variable unset, the client must fall back to 8420.
  ScopedEnv port(kPortVar, std::nullopt);
  auto server = LoopbackServer::replying(8420, {kOkEmpty});
  // Another process may hold the fixed port; the test is then skipped rather than failed.
  if (!server)
    GTEST_SKIP() << "port 8420 is taken on this machine";
  expect_requests_byte_for_byte(*server);
}

TEST(LocalHttp, RequestsOnTheConfiguredPort) {
  // Port 0 lets the kernel choose a free port, which is then written into the variable.
  auto server = LoopbackServer::replying(0, {kOkEmpty});
  ASSERT_TRUE(server);
  ScopedEnv port(kPortVar, server->port_text());
  expect_requests_byte_for_byte(*server);
}

TEST(LocalHttp, OverlayPortText) {
  // overlay_port returns the variable as set, without checking it, so an empty or odd value comes
  // back unchanged. The default 8420 is used both when the variable is unset and when its value is
  // not valid UTF-8.
  const struct {
    std::string_view name;
    std::optional<std::string> value;
    std::string expected;
  } kCases[] = {
      {"unset", std::nullopt, "8420"},         {"set", "9000", "9000"},
      {"empty stays empty", "", ""},           {"not checked to be a number", " +09x", " +09x"},
      {"not valid Unicode", "84\xff", "8420"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv port(kPortVar, c.value);
    EXPECT_EQ(overlay_port(), c.expected);
  }
}

TEST(LocalHttp, PortNumberOfAPortText) {
  // Accepted: ASCII digits only, at most five of them, leading zeros allowed, and a value from 1
  // to 65535. So "08420" passes while "008420" fails on its length, though its value fits. Any
  // sign, space, trailing text or non-ASCII digit fails.
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> number;
  } kCases[] = {
      {"8420", 8420},
      {"1", 1},
      {"65535", 65535},
      {"08420", 8420},
      {"00001", 1},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"8420/x", std::nullopt},
      {"0", std::nullopt},
      {"00000", std::nullopt},
      {"65536", std::nullopt},
      {"123456", std::nullopt},
      {"008420", std::nullopt},
      {" 8420", std::nullopt},
      {"8420 ", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"\xd9\xa1", std::nullopt}, // an Arabic-Indic digit one
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE("port text '" + std::string(c.text) + "'");
    EXPECT_EQ(port_number(c.text), c.number);
  }
}

// Each text is one that port_number rejects, so every entry point must fail before it connects.
TEST(LocalHttp, PortTextsThatDoNotResolveFailEveryCall) {
  auto server = LoopbackServer::replying(0, {kOkEmpty + "{}"});
  ASSERT_TRUE(server);
  // The server's own port with an x appended shows that a text is not cut to its leading digits.
  const std::string kTexts[] = {"", "abc", "-1", "65536", server->port_text() + "x"};
  for (const std::string &text : kTexts) {
    SCOPED_TRACE("port text '" + text + "'");
    ScopedEnv port(kPortVar, text);
    EXPECT_FALSE(port_in_use());
    EXPECT_FALSE(local_http_request("GET", "health", std::nullopt));
    EXPECT_FALSE(fetch_settings(2, 0ms));
    EXPECT_FALSE(post_setting("auto_update", true));
  }
  // Not one connection reached the server, which proves no call fell back to some other port.
  EXPECT_EQ(server->accepted(), 0);
}

TEST(LocalHttp, PortInUseOnlyWhenSomethingAccepts) {
  // A null handler makes the server accept each connection and close it at once, which is all the
  // probe needs.
  auto server = LoopbackServer::start(0, nullptr);
  ASSERT_TRUE(server);
  {
    ScopedEnv port(kPortVar, server->port_text());
    EXPECT_TRUE(port_in_use());
  }
  // The kernel handed this port out a moment ago and nothing listens on it now, so connecting is
  // refused and both calls fail.
  ScopedEnv port(kPortVar, std::to_string(test::unused_port()));
  EXPECT_FALSE(port_in_use());
  EXPECT_FALSE(local_http_request("GET", "health", std::nullopt));
}

TEST(LocalHttp, GivesUpOnAConnectThatIsNeverAnswered) {
  // A listener with a queue of one place, taken by a connection it never accepts: the kernel
  // drops every further connection request, so only the caller's time-out ends a connect.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  // The kernel completes this connection and holds it in the single queue place, and since the
  // listener never calls accept, the place stays taken.
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // getsockname filled in the port the kernel chose when bind was given port 0.
  ScopedEnv port(kPortVar, std::to_string(ntohs(addr.sin_port)));

  const struct {
    std::string_view name;
    std::function<bool()> call;
  } kCases[] = {
      {"probe", [] { return port_in_use(); }},
      {"exchange", [] { return local_http_request("GET", "health", std::nullopt).has_value(); }},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts true, so that the check below passes only if the call itself returned false.
    bool answered = true;
    // Unbounded, the kernel would go on asking for about two minutes.
    ASSERT_TRUE(test::returns_within(20s, [&] { answered = c.call(); }))
        << "still connecting after 20 s";
    EXPECT_FALSE(answered);
  }
  ::close(filler);
  ::close(listener);
}

TEST(LocalHttp, ParsesReplyTexts) {
  // The status is the second piece of the first line, with pieces split at runs of white space,
  // Unicode spaces and the line separator included but not the zero-width space. It is read as a
  // number no larger than 65535, with at most one plus sign and any number of leading zeros. The
  // body is everything after the first empty line, not cut to Content-Length. Without an empty
  // line, or with only one piece on the first line, there is no reply.
  const struct {
    std::string_view name;
    std::string text;
    std::optional<std::uint16_t> status;
    std::string body;
  } kCases[] = {
      {"HTTP/1.1 with headers", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.0, empty body", "HTTP/1.0 204 No Content\r\n\r\n", 204, ""},
      {"body taken unchanged", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na\r\n\r\nb", 200,
       "a\r\n\r\nb"},
      {"leading plus", "HTTP/1.0 +200 OK\r\n\r\n", 200, ""},
      {"leading zeros", "HTTP/1.0 0000000200 OK\r\n\r\n", 200, ""},
      {"largest status", "HTTP/1.0 65535\r\n\r\n", 65535, ""},
      {"runs of white space", " \t HTTP/1.0 \t  404\r\n\r\n", 404, ""},
      {"Unicode white space", "HTTP/1.0\u3000\u00a0500\u2028x\r\n\r\n", 500, ""},
      {"zero-width space is not white space", "HTTP/1.0\u200b200 OK\r\n\r\n", std::nullopt, ""},
      {"too large", "HTTP/1.0 65536 OK\r\n\r\n", std::nullopt, ""},
      {"negative", "HTTP/1.0 -1 OK\r\n\r\n", std::nullopt, ""},
      {"letter", "HTTP/1.0 20x OK\r\n\r\n", std::nullopt, ""},
      {"lone plus", "HTTP/1.0 + 200\r\n\r\n", std::nullopt, ""},
      {"lone minus", "HTTP/1.0 - 200\r\n\r\n", std::nullopt, ""},
      {"two plus signs", "HTTP/1.0 ++200\r\n\r\n", std::nullopt, ""},
      {"no empty line", "HTTP/1.0 200 OK\r\n", std::nullopt, ""},
      {"single piece", "HTTP/1.0\r\n\r\n200", std::nullopt, ""},
      {"nothing at all", "", std::nullopt, ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = parse_http_reply(c.text);
    ASSERT_EQ(reply.has_value(), c.status.has_value());
    if (reply) {
      EXPECT_EQ(reply->status, *c.status);
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

TEST(LocalHttp, ReadsARealReplyWhole) {
  // Sent in pieces with a pause shorter than the receive time-out between them: each receive
  // has its own bound. The exchange's deadline is set well beyond the pauses, so only the
  // per-receive bound is under test here.
  auto server = LoopbackServer::start(0, [](ServerConnection &c) {
    c.read_request();
    c.send("HTTP/1.1 201 Created\r\n");
    std::this_thread::sleep_for(900ms);
    c.send("X: y\r\n\r\n{\"a\":");
    std::this_thread::sleep_for(900ms);
    c.send("1}");
  });
  ASSERT_TRUE(server);
  ScopedEnv port(kPortVar, server->port_text());
  // ExchangeLimits is given as {deadline, reply cap}; kExchangeLimits holds the defaults, and only
  // its cap is reused here.
  auto reply = local_http_request("GET", "health", std::nullopt, {60s, kExchangeLimits.reply_cap});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  // The pieces are joined before parsing, so the header X: y is dropped and the body, split across
  // two sends, comes out whole.
  EXPECT_EQ(reply->body, "{\"a\":1}");
}

// A peer that keeps its connection busy: each handler sends with `next` until the shell cuts
// it off (or the handler gives up on its own), and says whether it was cut off.
struct PeerOutcome {
  // Set once the handler stops, whichever way; the test waits for it before it reads cut_off.
  std::atomic<bool> done{false};
  // Set when a send fails, meaning the client closed or reset the connection.
  std::atomic<bool> cut_off{false};
};

TEST(LocalHttp, APeerThatTricklesOrNeverStopsIsCutOffWithoutAReply) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  const struct {
    std::string_view name;
    // Each case lifts one bound out of reach so that the other is the only one that can end the
    // exchange.
    ExchangeLimits limits;
    std::chrono::milliseconds pause; // between two sends
    std::size_t chunk;               // bytes per send
  } kCases[] = {
      // A byte every 300 ms never trips the per-receive bound; only the deadline ends it.
      {"trickle past the deadline", {1s, kExchangeLimits.reply_cap}, 300ms, 1},
      // An endless stream on loopback beats any deadline; only the cap ends it.
      {"endless stream past the cap", {10min, kExchangeLimits.reply_cap}, 0ms, 64 * 1024},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    PeerOutcome outcome;
    auto server = LoopbackServer::start(0, [&](ServerConnection &conn) {
      conn.read_request();
      // The handler first sends the head and one chunk of spaces. Once that is gone, left points
      // at the spaces alone, so the reply never ends and its body only grows.
      const std::string bytes = head + std::string(c.chunk, ' ');
      std::string_view left = bytes;
      // Bounded on its own, so that a shell that never cuts it off fails the test, not hangs.
      const auto give_up = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < give_up) {
        const std::size_t n = std::min(left.size(), c.chunk);
        if (!conn.send(left.substr(0, n))) {
          outcome.cut_off = true;
          break;
        }
        left.remove_prefix(n);
        if (left.empty())
          left = std::string_view(bytes).substr(head.size());
        std::this_thread::sleep_for(c.pause);
      }
      outcome.done = true;
    });
    ASSERT_TRUE(server);
    ScopedEnv port(kPortVar, server->port_text());
    std::optional<LocalHttpReply> reply;
    // The exchange runs under its own 60 s bound, so a client that ignores its limits fails here
    // instead of hanging.
    ASSERT_TRUE(test::returns_within(60s, [&] {
      reply = local_http_request("GET", "health", std::nullopt, c.limits);
    })) << "the exchange did not end within 60 s";
    // Whatever arrived before the cut-off is dropped: an exchange that hits the deadline or the
    // cap gives no reply at all.
    EXPECT_FALSE(reply);
    // Waiting for done lets the handler reach its failing send after the client has closed; only
    // then is cut_off settled.
    ASSERT_TRUE(test::eventually([&] { return outcome.done.load(); }, 150s))
        << "the peer was still sending";
    EXPECT_TRUE(outcome.cut_off) << "the peer ran out of its own time instead of being cut off";
  }
}

TEST(LocalHttp, AReplyOfExactlyTheCapIsKept) {
  const std::string reply_text = ok_reply("{\"a\":1}");
  // The cap counts the whole reply text, head included. A cap equal to its size keeps the reply,
  // while a cap one byte smaller loses it, since the reply is then one byte over.
  const struct {
    std::string_view name;
    std::size_t cap;
    bool kept;
  } kCases[] = {
      {"exactly the cap", reply_text.size(), true},
      {"one byte over", reply_text.size() - 1, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = LoopbackServer::replying(0, {reply_text});
    ASSERT_TRUE(server);
    ScopedEnv port(kPortVar, server->port_text());
    auto reply = local_http_request("GET", "health", std::nullopt, {60s, c.cap});
    ASSERT_EQ(reply.has_value(), c.kept);
    if (reply) {
      EXPECT_EQ(reply->body, "{\"a\":1}");
    }
  }
}

// The reply is whole, but the peer never closes: the exchange ends on the receive time-out, with
// nothing, rather than waiting on the peer. (The reply in pieces above shows that the time-out
// is longer than a pause between pieces.)
TEST(LocalHttp, GivesUpOnAPeerThatNeverCloses) {
  auto server = LoopbackServer::start(0, [&](ServerConnection &c) {
    c.read_request();
    c.send(ok_reply("{}"));
    // Keeps the connection open until the client closes it, for up to 60 s.
    c.wait_for_peer_close(60s);
  });
  ASSERT_TRUE(server);
  ScopedEnv port(kPortVar, server->port_text());
  std::optional<LocalHttpReply> reply;
  ASSERT_TRUE(test::returns_within(30s, [&] {
    reply = local_http_request("GET", "health", std::nullopt);
  })) << "still waiting on a peer that never closes";
  // A reply that is already whole still counts as failed when the peer does not close.
  EXPECT_FALSE(reply);
}

TEST(LocalHttp, InvalidUtf8GivesNoReply) {
  // The first reply has a body that is not valid UTF-8 and the second has invalid UTF-8 in its
  // status line. Each call gets the next reply, and both give none.
  auto server =
      LoopbackServer::replying(0, {ok_reply("\xff\xfe"), "HTTP/1.0 \xc0\xa0 200\r\n\r\n"});
  ASSERT_TRUE(server);
  ScopedEnv port(kPortVar, server->port_text());
  EXPECT_FALSE(local_http_request("GET", "health", std::nullopt));
  EXPECT_FALSE(local_http_request("GET", "health", std::nullopt));
}

TEST(LocalHttp, FetchSettings) {
  // A reply counts only with status 200 and a body that parses whole as JSON within the nesting
  // limit. Any other reply uses up an attempt, and the next attempt gets the server's next reply.
  // JSON null is accepted, so it is the presence of a document, not its kind, that ends the
  // retries. Sixty-five nested arrays are past the limit, and with three attempts and a single 404
  // all three are spent.
  const struct {
    std::string_view name;
    std::vector<std::string> replies;
    std::uint32_t attempts;
    std::optional<nlohmann::json> expected;
    std::size_t requests;
  } kCases[] = {
      {"zero attempts", {ok_reply("{}")}, 0, std::nullopt, 0},
      {"404 then 200",
       {"HTTP/1.0 404 Not Found\r\n\r\n{}", ok_reply(R"({"auto_update":true})")},
       3,
       nlohmann::json{{"auto_update", true}},
       2},
      {"null is a document", {ok_reply(" null\n")}, 3, nlohmann::json(nullptr), 1},
      {"empty body is tried again", {kOkEmpty, ok_reply("[1]")}, 3, nlohmann::json{1}, 2},
      {"trailing text is not JSON", {ok_reply("{} x"), ok_reply("7")}, 3, nlohmann::json(7), 2},
      {"too deep is tried again",
       {ok_reply(std::string(65, '[') + std::string(65, ']')), ok_reply("{}")},
       3,
       nlohmann::json::object(),
       2},
      {"every attempt fails", {"HTTP/1.0 404 Not Found\r\n\r\n{}"}, 3, std::nullopt, 3},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = LoopbackServer::replying(0, c.replies);
    ASSERT_TRUE(server);
    ScopedEnv port(kPortVar, server->port_text());
    // A 10 ms pause between attempts keeps the retrying cases quick.
    auto settings = fetch_settings(c.attempts, 10ms);
    ASSERT_EQ(settings.has_value(), c.expected.has_value());
    if (settings) {
      EXPECT_EQ(*settings, *c.expected);
    }
    // The request count shows how many attempts were made. Zero attempts send nothing, the first
    // accepted reply stops the rest, and with none accepted every attempt is spent.
    EXPECT_EQ(server->requests().size(), c.requests);
  }
}

TEST(LocalHttp, FetchSettingsDoesNotPauseAfterItsLastAttempt) {
  ScopedEnv port(kPortVar, std::to_string(test::unused_port()));
  // Only a pause after the last attempt would sleep through this one.
  EXPECT_TRUE(test::returns_within(30s, [] { EXPECT_FALSE(fetch_settings(1, 24h)); }));
}

TEST(LocalHttp, PostSettingNeedsStatus200) {
  // Only status 200 counts as saved, whatever its body; a 204 and a reply that is not HTTP both
  // give false.
  const struct {
    std::string_view name;
    std::string reply;
    bool expected;
  } kCases[] = {
      {"200 with a body", ok_reply("anything"), true},
      {"204", "HTTP/1.0 204 No Content\r\n\r\n", false},
      {"not HTTP", "nonsense", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = LoopbackServer::replying(0, {c.reply});
    ASSERT_TRUE(server);
    ScopedEnv port(kPortVar, server->port_text());
    EXPECT_EQ(post_setting("auto_update", true), c.expected);
    EXPECT_EQ(server->requests().size(), 1u); // no retry
  }
}

} // namespace
} // namespace brindlemar
