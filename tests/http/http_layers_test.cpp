// The request layers: token gate, trusted hosts, CORS, size limit and the
// unhandled-error answer, alone and in their order on a real socket.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "http/http_layers.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "http_test_socket.hpp"
#include "http_test_server.hpp"

namespace qm::app {
namespace {

using qm::testing::http_request;
using qm::testing::TestServer;

// Tests the request layers first as plain functions, then as a whole stack answering on a local
// socket. Stack installs the layers and a few small routes on an app, TestServer serves it, and
// each test sends real requests and compares status, body and headers. Together the answers pin
// the nesting: CORS outermost, then the token gate, then the host check, with the size limit and
// failure handling reached after those. A shared counter in some routes shows whether a request
// got through to its handler. The token holds a non-ASCII character, so matching has to work on
// raw bytes.
constexpr const char* kToken = "s3cr\xC3\xA9t-token";
const std::string kAuth = std::string("Bearer ") + kToken;

// The scheme is compared without regard to case, and everything after the first blank is trimmed
// and returned whole, inner blanks included. An empty result stands for every kind of missing or
// malformed header.
TEST(HttpBearerToken, TakesTheTokenAfterTheFirstBlank) {
  struct Case {
    std::optional<std::string> header;
    std::string token;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer  abc  ", "abc"},  // extra blanks vanish
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearer\tabc", ""},  // only a blank separates
      {"Basic abc", ""},
      {" Bearer abc", ""},  // a leading blank leaves an empty scheme
      {"Bearer abc def", "abc def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bearer_token(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt), c.token)
        << (c.header ? *c.header : "<absent>");
  }
}

// Both a longer and a shorter near match must fail. With no token configured even an empty one is
// rejected, so an open backend works because the gate is off, not because "" equals "".
TEST(HttpTokenOk, ComparesTheWholeTokenAndNeverMatchesWithoutOne) {
  AuthState auth = make_auth_state("tok", false, std::nullopt);
  EXPECT_TRUE(token_ok(auth, "tok"));
  EXPECT_FALSE(token_ok(auth, "tok2"));
  EXPECT_FALSE(token_ok(auth, "to"));
  EXPECT_FALSE(token_ok(auth, ""));
  EXPECT_FALSE(token_ok(auth, std::nullopt));
  AuthState open = make_auth_state("", false, "1");
  EXPECT_FALSE(token_ok(open, ""));
  EXPECT_FALSE(token_ok(open, std::nullopt));
}

// A token wins over everything else, even over the no-auth setting. Without one, a frozen build
// refuses whatever no_auth says, and otherwise only the exact text "1" opens the backend: " 1" and
// "true" do not.
TEST(HttpAuthState, RefusesToStartWithoutATokenUnlessADevelopmentRunAsksForIt) {
  const std::string packaged =
      "QM_INTERNAL_TOKEN is required in a packaged build \xE2\x80\x94 refusing to start an unauthenticated backend.";
  const std::string development =
      "No QM_INTERNAL_TOKEN and QM_DEV_NO_AUTH != 1 \xE2\x80\x94 refusing to serve an unauthenticated backend. "
      "Start it with scripts/run.sh (it makes a token), set QM_INTERNAL_TOKEN to a token of your own, or set "
      "QM_DEV_NO_AUTH=1 for a deliberately open development backend.";
  struct Case {
    std::string token;
    bool frozen;
    std::optional<std::string> no_auth;
    std::string error;  // "" = starts
    bool enforced;
  } cases[] = {
      {"", true, "1", packaged, false},
      {"", true, std::nullopt, packaged, false},
      {"", false, std::nullopt, development, false},
      {"", false, "true", development, false},
      {"", false, " 1", development, false},
      {"", false, "1", "", false},
      {"tok", false, "1", "", true},
      {"  tok  ", true, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      AuthState a = make_auth_state(c.token, c.frozen, c.no_auth);
      EXPECT_EQ(a.auth_enforced, c.enforced);
      if (c.enforced) {
        // The blanks around "  tok  " are gone from the stored token, so clients send it without
        // them.
        EXPECT_EQ(a.internal_token, "tok");
      }
    } else {
      try {
        make_auth_state(c.token, c.frozen, c.no_auth);
        ADD_FAILURE() << "started without a token";
      } catch (const qm::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(HttpCorsOrigins, AppendsThePortsThatAreNotListedYet) {
  const std::vector<std::string> fixed = {"http://127.0.0.1:5173", "http://localhost:5173", "http://127.0.0.1:5174",
                                          "http://localhost:5174", "http://127.0.0.1:8000", "http://localhost:8000"};
  EXPECT_EQ(cors_origins(5173, 8000), fixed);
  EXPECT_EQ(cors_origins(5174, 8000), fixed);
  auto with_8001 = fixed;
  with_8001.insert(with_8001.end(), {"http://127.0.0.1:8001", "http://localhost:8001"});
  EXPECT_EQ(cors_origins(5173, 8001), with_8001);
  auto same = fixed;
  same.insert(same.end(), {"http://127.0.0.1:9000", "http://localhost:9000"});
  EXPECT_EQ(cors_origins(9000, 9000), same);
  auto four = fixed;
  four.insert(four.end(),
              {"http://127.0.0.1:3000", "http://localhost:3000", "http://127.0.0.1:9001", "http://localhost:9001"});
  EXPECT_EQ(cors_origins(3000, 9001), four);
}

// Brackets stay part of an IPv6 name. A malformed value gives an empty string, the same as an
// empty header, and so matches none of the trusted names.
TEST(HttpTrustedHosts, HostNameWithoutPort) {
  EXPECT_EQ(host_without_port("127.0.0.1:8000"), "127.0.0.1");
  EXPECT_EQ(host_without_port("localhost"), "localhost");
  EXPECT_EQ(host_without_port("[::1]:8000"), "[::1]");
  EXPECT_EQ(host_without_port("[::1]"), "[::1]");
  EXPECT_EQ(host_without_port(""), "");
  // Only host[:digits]: whatever else follows the name makes it no name.
  for (const char* odd : {"[::1]evil.example", "[::1]:80evil", "[::1", "localhost:", "localhost:8000:1",
                          "localhost:80 ", "localhost:+80", "127.0.0.1:0x50", "localhost:8000/x"}) {
    EXPECT_EQ(host_without_port(odd), "") << odd;
  }
  EXPECT_EQ(trusted_host_names(false), (std::vector<std::string>{"127.0.0.1", "localhost", "[::1]"}));
  // The test-only name is appended last, after the three that are always there.
  EXPECT_EQ(trusted_host_names(true).back(), "testserver");
}

// The first argument goes into the message as given, which lets a caller write "over 0" when only
// a counted minimum is known. The second is a byte count turned into MiB.
TEST(HttpOverLimit, MessageNamesSizeAndLimitInWholeMiB) {
  auto declared = over_limit_response("2048", 1073741824);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body,
            "{\"detail\":\"Upload is 2048 MB \xE2\x80\x94 over the 1024 MB limit. Raise QUILLMERE_UPLOAD_LIMIT if this "
            "file is genuinely that big.\"}");
  auto counted = over_limit_response("over 0", 0);
  EXPECT_NE(counted.body.find("Upload is over 0 MB \xE2\x80\x94 over the 0 MB limit."), std::string::npos);
  // Rounding is downwards, so one byte short of a MiB counts as 0, and -1 becomes -1 where plain
  // integer division would give 0.
  EXPECT_NE(over_limit_response("x", 1048575).body.find("over the 0 MB"), std::string::npos);
  EXPECT_NE(over_limit_response("x", -1).body.find("over the -1 MB"), std::string::npos);
}

// Signs, blanks, hex and fractions all give no value. The twenty nines exceed what 64 bits can
// hold, and overflow has to be rejected too, not wrapped to a small length that would pass the
// limit.
TEST(HttpContentLength, OnlyPlainDigits) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("1073741825"), 1073741825u);
  for (const char* bad : {"", "+5", "-5", " 5", "5 ", "0x5", "5.0", "99999999999999999999"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// The whole stack on a socket.

struct Stack {
  std::shared_ptr<http::App> app = std::make_shared<http::App>();
  // Held by shared pointer because the route lambdas keep their own copy. Only the ping, upload
  // and json routes raise it; the failing routes leave it alone.
  std::shared_ptr<std::atomic<int>> route_runs = std::make_shared<std::atomic<int>>(0);

  // By default the limit is 2 MiB, the token is enforced and the name testserver is accepted, so a
  // test passes only what it wants to differ.
  explicit Stack(std::int64_t limit = 2 * 1048576, bool enforced = true, bool allow_testserver = true,
                 std::int64_t json_limit = http::DEFAULT_JSON_BODY_LIMIT) {
    LayerSettings s;
    // Without enforcement the open state is built through the same factory, with the explicit "1"
    // it demands when the token is empty.
    s.auth = enforced ? make_auth_state(kToken, false, std::nullopt) : make_auth_state("", false, "1");
    s.upload_limit_bytes = limit;
    s.json_limit_bytes = json_limit;
    s.origins = cors_origins(5173, 8000);
    s.allow_testserver = allow_testserver;
    install_request_layers(*app, s);
    auto runs = route_runs;
    app->add_route("GET", "/api/ping", [runs](http::Request&) {
      ++*runs;
      return http::Response::json(Json{{"pong", true}});
    });
    // Pulls the body piece by piece and reports the byte total, which lets tests confirm that an
    // accepted body arrived complete.
    app->add_route("POST", "/api/upload", [runs](http::Request& r) {
      ++*runs;
      std::size_t n = 0;
      try {
        while (auto c = r.next_body_chunk()) n += c->size();
      } catch (const http::ClientDisconnected&) {
        // A route that shrugs off the disconnect still gets the 413.
      }
      return http::Response::json(Json{{"bytes", n}});
    });
    // Reads through json_body, which is what brings the JSON limit into play, unlike the chunk
    // reader of the upload route.
    app->add_route("POST", "/api/json", [runs](http::Request& r) {
      ++*runs;
      Json body = r.json_body();
      return http::Response::json(Json{{"keys", body.size()}});
    });
    app->add_route("GET", "/api/fail", [](http::Request& r) -> http::Response {
      // The default message is padded with blanks so that a test can see them trimmed from the
      // answer.
      std::string what = r.query("msg").value_or("  boom  ");
      throw qm::ValueError(what);
    });
    app->add_route("POST", "/api/out-of-memory", [](http::Request& r) -> http::Response {
      // A request whose work outgrows memory: what it built is freed as the
      // failure unwinds.
      std::vector<std::string> built(1000, std::string(1000, 'x'));
      (void)r.read_body();
      throw std::bad_alloc();
    });
    // The writer sends some output before it throws, so the failure comes when the answer's head
    // can no longer be changed.
    app->add_route("GET", "/api/stream-fail", [](http::Request&) {
      return http::Response::streamed("text/plain", [](http::StreamWriter& w) {
        w.write("partial");
        throw qm::RuntimeError("late failure");
      });
    });
  }
};

// Takes the list by value and appends the valid Authorization header, so callers can pass further
// headers inline.
qm::testing::HeaderList with_auth(qm::testing::HeaderList h = {}) {
  h.emplace_back("Authorization", kAuth);
  return h;
}

// Each case goes through the real header parser, so this covers the path from the wire to the
// gate, beyond what bearer_token alone shows.
TEST(HttpRequestLayers, TokenGateAnswers401WithoutTheBearerToken) {
  Stack stack;
  TestServer server(stack.app);
  struct Case {
    std::optional<std::string> header;
    int status;
  } cases[] = {
      {std::nullopt, 401},
      {kAuth, 200},
      {std::string("bearer ") + kToken, 200},
      {std::string("Bearer   ") + kToken + "   ", 200},
      {"Bearer", 401},
      {std::string("Bearer\t") + kToken, 401},
      {std::string("Basic ") + kToken, 401},
      {"Bearer wrong", 401},
  };
  for (const auto& c : cases) {
    qm::testing::HeaderList h;
    if (c.header) h.emplace_back("Authorization", *c.header);
    auto res = http_request(server.port(), "GET", "/api/ping", h);
    EXPECT_EQ(res.status, c.status) << (c.header ? *c.header : "<none>");
    if (c.status == 401) {
      // The detail stays what callers match; the hint says where the token is.
      const Json body = Json::parse(res.body);
      EXPECT_EQ(body["detail"], "unauthorized");
      EXPECT_EQ(body["hint"], std::string(UNAUTHORIZED_HINT));
      for (const char* file : {"run-token of", "run-token-PORT"})
        EXPECT_NE(body["hint"].get<std::string>().find(file), std::string::npos) << file;
      EXPECT_FALSE(res.header("www-authenticate"));
    }
  }
  // OPTIONS passes the gate (the route table answers it).
  EXPECT_EQ(http_request(server.port(), "OPTIONS", "/api/ping").status, 405);
  // Three of the cases carry an acceptable token. The refused ones and the OPTIONS request must
  // not have reached the handler.
  EXPECT_EQ(*stack.route_runs, 3);
}

TEST(HttpRequestLayers, WithoutAnEnforcedTokenEverythingPasses) {
  Stack stack(2 * 1048576, /*enforced=*/false);
  TestServer server(stack.app);
  EXPECT_EQ(http_request(server.port(), "GET", "/api/ping").status, 200);
}

// The first two cases fix the order: the same bad host gives 401 without a token and 400 with one.
TEST(HttpRequestLayers, TrustedHostCheckRunsInsideTheTokenGate) {
  Stack stack;
  TestServer server(stack.app);
  struct Case {
    std::string host;
    bool token;
    int status;
    // The default text is the host check's own answer; the wrong-port cases override it because
    // they are refused elsewhere. It is compared only when the status is 400.
    std::string body = "Invalid host header";
  } cases[] = {
      {"evil.example", false, 401},  // the gate answers first
      {"evil.example", true, 400},
      {"127.0.0.1", true, 200},
      {"localhost:" + std::to_string(server.port()), true, 200},
      {"[::1]:" + std::to_string(server.port()), true, 200},
      // A port this server does not listen on: refused with the head's other faults.
      {"localhost:" + std::to_string(server.port() == 9999 ? 9998 : 9999), true, 400, "Bad Request"},
      {"[::1]:" + std::to_string(server.port() == 8000 ? 8001 : 8000), true, 400, "Bad Request"},
      {"[::1]", true, 200},
      {"testserver", true, 200},
      {"127.0.0.1.evil.example", true, 400},
      {"[::1]evil.example", true, 400},
      {"localhost:8000@evil.example", true, 400},
  };
  for (const auto& c : cases) {
    qm::testing::HeaderList h = {{"Host", c.host}};
    if (c.token) h.emplace_back("Authorization", kAuth);
    auto res = http_request(server.port(), "GET", "/api/ping", h);
    EXPECT_EQ(res.status, c.status) << c.host;
    if (c.status == 400) {
      EXPECT_EQ(res.body, c.body) << c.host;
      EXPECT_EQ(res.header("content-type").value_or(""), "text/plain; charset=utf-8");
    }
  }
}

// Even two equal values are refused, so the rule is about the count of headers and not about
// whether they disagree.
TEST(HttpRequestLayers, MoreThanOneHostHeaderIsRefused) {
  // Whichever of two Host headers a proxy on the way reads, the request is
  // refused: the check never sees one name while another goes on.
  Stack stack;
  TestServer server(stack.app);
  const std::pair<const char*, const char*> pairs[] = {
      {"127.0.0.1", "evil.example"},
      {"evil.example", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [first, second] : pairs) {
    auto res = http_request(server.port(), "GET", "/api/ping", with_auth({{"Host", first}, {"host", second}}));
    EXPECT_EQ(res.status, 400) << first << " then " << second;
    EXPECT_EQ(res.body, "Invalid host header");
  }
  // A single explicit Host passes, which shows that the refusals above come from the second header
  // and not from one the client helper adds.
  EXPECT_EQ(http_request(server.port(), "GET", "/api/ping", with_auth({{"Host", "127.0.0.1"}})).status, 200);
}

TEST(HttpRequestLayers, TestserverIsNoTrustedHostOutsideTestBuilds) {
  Stack stack(2 * 1048576, true, /*allow_testserver=*/false);
  TestServer server(stack.app);
  auto res = http_request(server.port(), "GET", "/api/ping", with_auth({{"Host", "testserver"}}));
  EXPECT_EQ(res.status, 400);
}

// The preflight carries no token and names an untrusted host, yet gets 200. Browsers send
// preflights without credentials, so a gate placed in front would block every cross-origin call
// that needs one.
TEST(HttpRequestLayers, CorsPreflightIsAnsweredBeforeGateAndHostCheck) {
  Stack stack;
  TestServer server(stack.app);
  auto ok = http_request(server.port(), "OPTIONS", "/api/ping",
                         {{"Origin", "http://localhost:5173"},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "authorization, content-type"},
                          {"Host", "evil.example"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  EXPECT_EQ(ok.header("access-control-allow-origin").value_or(""), "http://localhost:5173");
  EXPECT_EQ(ok.header("access-control-allow-methods").value_or(""), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  // The requested header list comes back as it was sent.
  EXPECT_EQ(ok.header("access-control-allow-headers").value_or(""), "authorization, content-type");
  EXPECT_EQ(ok.header("access-control-max-age").value_or(""), "600");
  EXPECT_EQ(ok.header("access-control-allow-credentials").value_or(""), "true");
  EXPECT_EQ(ok.header("vary").value_or(""), "Origin");

  auto refused = http_request(server.port(), "OPTIONS", "/api/ping",
                              {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  // A foreign origin gets a plain 400 without the allow-origin header, so the browser stops there.
  // The zero run count below covers both preflights.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Disallowed CORS origin");
  EXPECT_FALSE(refused.header("access-control-allow-origin"));
  EXPECT_EQ(*stack.route_runs, 0);
}

// The five requests end at different depths: token gate, host check, size limit, failing route and
// normal route. If the CORS layer did not enclose them all, a page could not read the status or
// detail of some errors.
TEST(HttpRequestLayers, EveryAnswerToAnAllowedOriginCarriesTheCorsHeaders) {
  Stack stack(1048576);
  TestServer server(stack.app);
  const std::string origin = "http://127.0.0.1:5174";
  auto unauthorized = http_request(server.port(), "GET", "/api/ping", {{"Origin", origin}});
  auto bad_host = http_request(server.port(), "GET", "/api/ping", with_auth({{"Origin", origin}, {"Host", "x.y"}}));
  auto too_big =
      http_request(server.port(), "POST", "/api/upload", with_auth({{"Origin", origin}}), std::string(1048577, 'x'));
  auto failed = http_request(server.port(), "GET", "/api/fail", with_auth({{"Origin", origin}}));
  auto fine = http_request(server.port(), "GET", "/api/ping", with_auth({{"Origin", origin}}));
  for (const auto* res : {&unauthorized, &bad_host, &too_big, &failed, &fine}) {
    EXPECT_EQ(res->header("access-control-allow-origin").value_or(""), origin) << res->status;
    EXPECT_EQ(res->header("access-control-allow-credentials").value_or(""), "true");
    EXPECT_EQ(res->header("access-control-expose-headers").value_or(""),
              "X-Audio-Channels, X-Audio-Sample-Rate, X-Audio-Frame-Count, X-Audio-Stereo-Diff, "
              "X-Audio-Rendered-Path, X-Audio-Converted, X-Export-Warnings");
    EXPECT_EQ(res->header("vary").value_or(""), "Origin");
  }
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(bad_host.status, 400);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(fine.status, 200);
}

// The layer names the origin the client sent, whatever the route did to the
// request's headers meanwhile (a route that rewrites them must not leave the
// answer naming what it wrote, or naming freed memory).
TEST(HttpRequestLayers, TheAllowedOriginIsTheOneSentWhateverTheRouteDidToTheHeaders) {
  Stack stack;
  stack.app->add_route("GET", "/api/rewrite", [](http::Request& r) {
    // Values of 200 characters force the strings into new storage, and the 64 additions make the
    // header list grow. A view kept into the old headers would dangle, and a fresh lookup could
    // find the added origin, which is also an allowed one.
    for (auto& [name, value] : r.headers) value.assign(200, 'x');
    for (int i = 0; i < 64; ++i) r.headers.emplace_back("origin", "http://127.0.0.1:8000");
    return http::Response::json(Json{{"done", true}});
  });
  TestServer server(stack.app);
  const std::string origin = "http://localhost:5173";
  auto res = http_request(server.port(), "GET", "/api/rewrite", with_auth({{"Origin", origin}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("access-control-allow-origin").value_or(""), origin);
  EXPECT_EQ(res.header("vary").value_or(""), "Origin");
}

// A page of a foreign origin may read nothing and change nothing, even when
// the request carries the token.
TEST(HttpRequestLayers, ForeignOriginMayNotSendStateChangingRequests) {
  Stack stack;
  TestServer server(stack.app);
  auto post = http_request(server.port(), "POST", "/api/upload", with_auth({{"Origin", "http://evil.example"}}), "x");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, R"({"detail":"Disallowed CORS origin"})");
  auto get = http_request(server.port(), "GET", "/api/ping", with_auth({{"Origin", "http://evil.example"}}));
  EXPECT_EQ(get.status, 200);
  EXPECT_FALSE(get.header("access-control-allow-origin"));
  EXPECT_EQ(*stack.route_runs, 1);
}

TEST(HttpRequestLayers, DeclaredLengthOverTheLimitIsRefusedBeforeTheRoute) {
  const std::int64_t limit = 2 * 1048576;
  Stack stack(limit);
  TestServer server(stack.app);
  // The limit is inclusive: exactly 2 MiB passes and arrives in full.
  auto at_limit = http_request(server.port(), "POST", "/api/upload", with_auth(), std::string(limit, 'a'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "{\"bytes\":" + std::to_string(limit) + "}");
  auto over = http_request(server.port(), "POST", "/api/upload", with_auth(), std::string(limit + 1, 'a'));
  EXPECT_EQ(over.status, 413);
  // Both numbers read 2 because 2097153 bytes round down to 2 MiB.
  EXPECT_EQ(qm::parse_json(over.body)["detail"],
            "Upload is 2 MB \xE2\x80\x94 over the 2 MB limit. Raise QUILLMERE_UPLOAD_LIMIT if this file is genuinely "
            "that big.");
  // Only the upload at the limit was handled; the larger one never started the route.
  EXPECT_EQ(*stack.route_runs, 1);
  // PUT and PATCH are measured too; GET never is.
  auto put = http_request(server.port(), "PUT", "/api/upload", with_auth(), std::string(limit + 1, 'a'));
  EXPECT_EQ(put.status, 413);
  auto get = http_request(server.port(), "GET", "/api/ping", with_auth(), std::string(limit + 10, 'g'));
  EXPECT_EQ(get.status, 200);
}

// A limit of 0 is a real limit and does not mean unlimited. An empty body is not over it, a single
// byte is, and that byte rounds down to the 0 MB in the message.
TEST(HttpRequestLayers, ZeroLimitPassesAnEmptyBodyOnly) {
  Stack stack(0);
  TestServer server(stack.app);
  EXPECT_EQ(http_request(server.port(), "POST", "/api/upload", with_auth(), "").status, 200);
  auto one = http_request(server.port(), "POST", "/api/upload", with_auth(), "x");
  EXPECT_EQ(one.status, 413);
  EXPECT_NE(one.body.find("Upload is 0 MB \xE2\x80\x94 over the 0 MB limit"), std::string::npos);
}

// A chunked body declares no length, so the bytes are counted as the route reads them. Twelve
// chunks of 100000 pass 1048576 at the eleventh. The route then swallows the disconnect and
// returns normally, and the layer must still replace that answer with the 413.
TEST(HttpRequestLayers, CountedChunkedBodyOverTheLimitGets413EvenWhenTheRouteSucceeds) {
  Stack stack(1048576);
  TestServer server(stack.app);
  std::vector<std::string> small(4, std::string(100000, 's'));
  auto fits = qm::testing::chunked_upload(server.port(), "/api/upload", with_auth(), small);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, R"({"bytes":400000})");
  std::vector<std::string> big(12, std::string(100000, 'b'));
  auto over = qm::testing::chunked_upload(server.port(), "/api/upload", with_auth(), big);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(qm::parse_json(over.body)["detail"],
            "Upload is over 1 MB \xE2\x80\x94 over the 1 MB limit. Raise QUILLMERE_UPLOAD_LIMIT if this file is "
            "genuinely that big.");
}

// A parsed JSON document costs many times its text, so JSON bodies have a
// limit far below the upload limit, decided before the body is read when the
// length is declared.
TEST(HttpRequestLayers, JsonBodyOverItsOwnLimitGets413) {
  Stack stack(/*limit=*/64 * 1048576, true, true, /*json_limit=*/1048576);
  TestServer server(stack.app);
  // The 9 is the text around the padding, 7 characters before it and 2 after, which makes the
  // document exactly 1 MiB; the assertion below guards that sum.
  const std::string fits = "{\"a\": \"" + std::string(1048576 - 9, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 1048576u);
  auto ok = http_request(server.port(), "POST", "/api/json", with_auth(), fits);
  EXPECT_EQ(ok.status, 200) << ok.body;

  // Declared: refused before the body is read. The client sends only the head,
  // so an answer at all shows that nothing waited for the body.
  std::string head = "POST /api/json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kAuth +
                     "\r\nContent-Length: 3145728\r\n\r\n";
  std::string declared = qm::testing::raw_exchange(server.port(), head, std::chrono::seconds(5));
  // Searching backwards from position 0 can match only at the start, so this tests the status line
  // and not some later text.
  ASSERT_EQ(declared.rfind("HTTP/1.1 413", 0), 0u) << declared;
  EXPECT_NE(declared.find("JSON body is 3 MB \xE2\x80\x94 over the 1 MB limit for JSON requests. Raise "
                          "QUILLMERE_JSON_LIMIT if this request is genuinely that big."),
            std::string::npos)
      << declared;

  // Chunked: refused once the bytes read pass the limit.
  std::vector<std::string> chunks(3, std::string(600000, ' '));
  chunks.front() = "[" + chunks.front();
  auto counted = qm::testing::chunked_upload(server.port(), "/api/json", with_auth(), chunks);
  EXPECT_EQ(counted.status, 413);
  EXPECT_EQ(qm::parse_json(counted.body)["detail"],
            "JSON body is over 1 MB \xE2\x80\x94 over the 1 MB limit for JSON requests. Raise QUILLMERE_JSON_LIMIT "
            "if this request is genuinely that big.");
  // Uploads keep their own, larger limit.
  auto upload = http_request(server.port(), "POST", "/api/upload", with_auth(), std::string(3 * 1048576, 'u'));
  EXPECT_EQ(upload.status, 200);
}

// The percent escapes decode to two bytes that are not valid UTF-8. Each is replaced by a question
// mark, so whatever reads the log as text is not broken by a message that echoes request data.
TEST(HttpRequestLayers, UnhandledFailureTraceIsCleanUtf8OnStderr) {
  Stack stack;
  TestServer server(stack.app);
  ::testing::internal::CaptureStderr();
  auto res = http_request(server.port(), "GET", "/api/fail?msg=bad%FF%FEbytes", with_auth());
  // The capture ends once the answer has arrived, so the trace has to be written before the answer
  // is sent.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(qm::is_valid_utf8(err)) << err;
  EXPECT_NE(err.find("[HTTP] Unhandled failure in GET /api/fail"), std::string::npos) << err;
  EXPECT_NE(err.find("ValueError: bad??bytes"), std::string::npos) << err;
}

// The message is trimmed and placed behind a fixed prefix, with the exception's type name beside
// it.
TEST(HttpRequestLayers, UnhandledFailureBecomesA500JsonAnswer) {
  Stack stack;
  TestServer server(stack.app);
  auto res = http_request(server.port(), "GET", "/api/fail", with_auth());
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"detail":"Something failed inside the backend: boom","error_type":"ValueError"})");

  // A message of blanks only trims to nothing, so the type name takes its place.
  auto blank = http_request(server.port(), "GET", "/api/fail?msg=%20%20", with_auth());
  EXPECT_EQ(qm::parse_json(blank.body)["detail"], "Something failed inside the backend: ValueError");

  std::string long_msg;
  // The repeating alphabet makes a cut at the wrong place or length visible, and plain letters
  // need no escaping in the query. Of the 1000 characters the first 300 are kept.
  for (int i = 0; i < 1000; ++i) long_msg += static_cast<char>('a' + i % 26);
  auto cut = http_request(server.port(), "GET", "/api/fail?msg=" + long_msg, with_auth());
  Json body = qm::parse_json(cut.body);
  EXPECT_EQ(body["detail"], "Something failed inside the backend: " + long_msg.substr(0, 300));
  EXPECT_EQ(body["error_type"], "ValueError");

  // The server keeps serving.
  EXPECT_EQ(http_request(server.port(), "GET", "/api/ping", with_auth()).status, 200);
}

// Running out of memory gets its own status, a fixed text and a separate log line, where other
// exceptions give a 500 with their message. The ping at the end shows that the failure stayed
// within one request.
TEST(HttpRequestLayers, AnAllocationFailureAnswers503AndTheServerGoesOn) {
  Stack stack;
  TestServer server(stack.app);
  ::testing::internal::CaptureStderr();
  auto res = http_request(server.port(), "POST", "/api/out-of-memory", with_auth(), "{}");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(qm::parse_json(res.body)["detail"],
            "The backend ran out of memory for this request; it goes on serving others. Try again once other work has "
            "finished.");
  EXPECT_NE(err.find("[HTTP] Out of memory in POST /api/out-of-memory"), std::string::npos) << err;
  EXPECT_EQ(http_request(server.port(), "GET", "/api/ping", with_auth()).status, 200);
}

// The status line and the first part are already on their way, so the only signal left is to end
// the stream incomplete. The client sees that as a read error and does not mistake the partial
// text for a whole answer.
TEST(HttpRequestLayers, FailureAfterAStreamedAnswerBeganBreaksTheAnswerInsteadOfA500) {
  Stack stack;
  TestServer server(stack.app);
  EXPECT_THROW(http_request(server.port(), "GET", "/api/stream-fail", with_auth()), boost::system::system_error);
}

TEST(HttpRequestLayers, WebSocketHandshakeMeetsTheHostAndOriginChecksOnly) {
  Stack stack;
  // Echoes one message and returns, which is enough to show that the connection carries data both
  // ways.
  stack.app->add_websocket("/ws/echo", [](http::WebSocket& ws) {
    ws.accept();
    if (auto m = ws.receive(5.0)) ws.send_text(m->data);
  });
  TestServer server(stack.app);
  {
    qm::testing::WsClient c;  // no token needed at this layer
    ASSERT_TRUE(c.open(server.port(), "/ws/echo", std::nullopt));
    c.ws.write(boost::asio::buffer(std::string("hi")));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->second, "hi");
  }
  {
    // Refusals come as ordinary HTTP statuses in place of the upgrade: 400 for the host, and 403
    // for the origin below, the same as for a foreign POST.
    qm::testing::WsClient c;
    EXPECT_FALSE(c.open(server.port(), "/ws/echo", std::nullopt, {{"Host", "evil.example"}}));
    EXPECT_EQ(c.handshake_status, 400);
  }
  {
    qm::testing::WsClient c;
    EXPECT_FALSE(c.open(server.port(), "/ws/echo", std::nullopt, {{"Origin", "http://evil.example"}}));
    EXPECT_EQ(c.handshake_status, 403);
  }
  {
    qm::testing::WsClient c;
    // An allowed Origin passes, and the first client showed that sending none passes too, so only
    // a foreign one is turned away.
    EXPECT_TRUE(c.open(server.port(), "/ws/echo", std::nullopt, {{"Origin", "http://localhost:5173"}}));
  }
}

}  // namespace
}  // namespace qm::app
