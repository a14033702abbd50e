// The HTTP core on a real socket: routing, errors, streamed bodies, SSE,
// files and the framing rules of request heads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_core.hpp"
#include "http/http_layers.hpp"
#include "http/pieced_answer.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "http_test_socket.hpp"
#include "http_test_server.hpp"

namespace qm::app {
namespace {

using qm::testing::http_request;
using qm::testing::TestServer;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Builds the app that several tests below put behind a server. Its routes cover different ways an
// answer comes about: a returned value, a thrown HttpError, a validation error and a value JSON
// cannot hold. Each call makes a fresh app, so tests share no state through it. The tests compare
// bodies as exact text, so a changed key or message here must be changed there too.
std::shared_ptr<http::App> routing_app() {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/api/items/{id}", [](http::Request& r) {
    // The parameter is dereferenced unchecked because this route matches only when its segment is
    // present and not empty. The query value may be missing, so it falls back to an empty string
    // and the answer still has its "q" member.
    return http::Response::json(Json{{"id", *r.path_param("id")}, {"q", r.query("q").value_or("")}});
  });
  app->add_route("DELETE", "/api/items/{id}", [](http::Request& r) {
    return http::Response::json(Json{{"deleted", *r.path_param("id")}});
  });
  // The ":path" form takes the rest of the path with its slashes, where a plain parameter takes
  // one segment: "/api/files/one/two%20three.wav" gives "one/two three.wav", but
  // "/api/items/1/extra" matches nothing.
  app->add_route("GET", "/api/files/{path:path}", [](http::Request& r) {
    return http::Response::json(Json{{"path", *r.path_param("path")}});
  });
  app->add_route("POST", "/api/conflict", [](http::Request&) -> http::Response {
    throw http::HttpError(409, Json{{"code", "file_exists"}, {"path", "/x"}});
  });
  app->add_route("POST", "/api/advised", [](http::Request&) -> http::Response {
    // The second member uses the key the detail itself occupies, so the test can see that it is
    // dropped while "hint" is kept.
    throw http::HttpError(400, "Nope.").with("hint", "Do this.").with("detail", "not the detail");
  });
  app->add_route("POST", "/api/model", [](http::Request& r) -> http::Response {
    // A body that is not JSON fails inside json_body() and never gets to the check below. A body
    // of "{}" parses, so it is the check for "name" that refuses it.
    Json body = r.json_body();
    if (!body.contains("name")) {
      // The three values are the location, the message and the type; they come out as "loc", "msg"
      // and "type" of one entry in the detail list.
      throw http::RequestValidationError({{Json::array({"body", "name"}), "Field required", "missing"}});
    }
    return http::Response::json(Json{{"ok", true}});
  });
  app->add_route("POST", "/api/broken", [](http::Request&) -> http::Response {
    throw http::HttpError(500, "Bundle validation failed: Duplicate names");
  });
  // Paired with /api/broken by the log test: both fail with a 5xx status, but a 503 is a moment
  // without room and must leave no line.
  app->add_route("POST", "/api/busy",
                 [](http::Request&) -> http::Response { throw http::HttpError(503, "No room for the body now."); });
  app->add_route("GET", "/api/nan", [](http::Request&) {
    // JSON has no form for NaN, so the answer must become a 500 and not a 200 whose body a parser
    // would reject.
    return http::Response::json(Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  });
  return app;
}

// The table separates three outcomes: a path that fits with its method, a path no pattern fits
// (404), and a path that fits only under other methods (405). Matching is done on decoded
// segments, yet an escaped slash does not split one: "a%2Fb" stays a single id, "a/b". In the
// query, "a+b%21" reads as "a b!".
TEST(HttpCore, RoutesByMethodAndPathWithParametersAndQuery) {
  TestServer server(routing_app());
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/items/42?q=a+b%21", 200, R"({"id":"42","q":"a b!"})"},
      {"DELETE", "/api/items/7", 200, R"({"deleted":"7"})"},
      {"GET", "/api/items/a%2Fb", 200, R"({"id":"a/b","q":""})"},
      {"GET", "/api/%69tems/5", 200, R"({"id":"5","q":""})"},  // a literal segment sent escaped
      {"GET", "/api/Items/5", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api/files/one/two%20three.wav", 200, R"({"path":"one/two three.wav"})"},
      {"GET", "/api/items", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api/items/1/extra", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api/items/", 404, R"({"detail":"Not Found"})"},  // an empty parameter
      {"GET", "/api/files/", 404, R"({"detail":"Not Found"})"},  // an empty rest of the path
      {"GET", "/api/files//x", 200, R"({"path":"/x"})"},
      {"GET", "/api/files/a/", 200, R"({"path":"a/"})"},
      {"POST", "/api/items/1", 405, R"({"detail":"Method Not Allowed"})"},
  };
  for (const auto& c : cases) {
    auto res = http_request(server.port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // The loop looks at status and body only, so the 405 is fetched once more for its Allow header.
  // It names the methods registered for that path, in the order routing_app() adds them.
  auto res = http_request(server.port(), "POST", "/api/items/1");
  EXPECT_EQ(res.header("allow").value_or(""), "GET, DELETE");
}

TEST(HttpCore, HttpErrorAndValidationAnswersAreJson) {
  TestServer server(routing_app());
  auto conflict = http_request(server.port(), "POST", "/api/conflict");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"detail":{"code":"file_exists","path":"/x"}})");
  EXPECT_EQ(conflict.header("content-type").value_or(""), "application/json");
  // Members follow the detail, which no member replaces.
  auto advised = http_request(server.port(), "POST", "/api/advised");
  EXPECT_EQ(advised.status, 400);
  EXPECT_EQ(advised.body, R"({"detail":"Nope.","hint":"Do this."})");

  // An empty object is valid JSON, so this answer comes from the route's own check, and its full
  // text is known here.
  auto missing = http_request(server.port(), "POST", "/api/model", {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"({"detail":[{"loc":["body","name"],"msg":"Field required","type":"missing"}]})");

  // Only the type of the first entry is compared, which leaves the wording of the parse error free
  // to change.
  auto not_json = http_request(server.port(), "POST", "/api/model", {}, "{oops");
  EXPECT_EQ(not_json.status, 422);
  EXPECT_EQ(qm::parse_json(not_json.body)["detail"][0]["type"], "json_invalid");

  // Sent without a content type and with a character outside ASCII, to show that neither keeps the
  // body from being read as JSON.
  auto ok = http_request(server.port(), "POST", "/api/model", {}, R"({"name":"é"})");
  EXPECT_EQ(ok.status, 200);
}

// A failure of ours that its route answers itself leaves its line in the
// log, as one that escapes the route does; a refusal of the request, or a
// moment without room, does not.
TEST(HttpCore, AServerErrorARouteAnswersIsLoggedWithItsRouteAndReason) {
  TestServer server(routing_app());
  struct Case {
    const char* target;
    int status;
    const char* line;  // empty: no line
  } cases[] = {
      {"/api/broken?secret=1", 500, "[HTTP] POST /api/broken answered 500: Bundle validation failed: Duplicate names"},
      {"/api/conflict", 409, ""},
      {"/api/busy", 503, ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The capture spans just this one request. It is closed once the client has the answer, so the
    // check relies on the line being on stderr by then.
    const auto res = http_request(server.port(), "POST", c.target);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, c.status) << c.target;
    if (*c.line != '\0') {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.target << ": " << err;
      // The target carries "?secret=1", but the logged line must name the path alone, since a
      // query may hold values that do not belong in a log.
      EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    } else {
      // Looks for the word "answered" and not for an empty capture, so unrelated output on stderr
      // does not fail the case.
      EXPECT_EQ(err.find("answered"), std::string::npos) << c.target << ": " << err;
    }
  }
}

// For each key the first refusal that carries it wins, and the reply's own keys win over both.
// Here "hint" is "first" and not "second", and "roots" stays "mine" although the first HttpError
// brings a list for it. An exception that carries no members adds nothing.
TEST(HttpCore, ABatchCarriesEachMemberOfItsItemsRefusalsOnce) {
  http::RefusalMembers refusals;
  refusals.note(std::runtime_error("no members"));
  refusals.note(http::HttpError(400, "A.").with("hint", "first").with("roots", Json::array({"/a"})));
  refusals.note(http::HttpError(400, "B.").with("hint", "second"));
  // The reply's own keys stay as they are.
  EXPECT_EQ(refusals.add_to(Json{{"results", Json::array()}, {"roots", "mine"}}),
            (Json{{"results", Json::array()}, {"roots", "mine"}, {"hint", "first"}}));
  // With nothing noted, the reply comes back unchanged.
  EXPECT_EQ(http::RefusalMembers().add_to(Json{{"results", 1}}), (Json{{"results", 1}}));
}

TEST(HttpCore, NonFiniteJsonAnswerIsAServerError) {
  TestServer server(routing_app());
  auto res = http_request(server.port(), "GET", "/api/nan");
  EXPECT_EQ(res.status, 500);
}

// An answer whose long lists wait as their items' texts reads, written a
// piece at a time or read back whole, as the answer held whole would: lists
// of either kind, longer than a piece or empty, in any member's place, and
// an empty list of the head that no list stands for kept as it is.
TEST(PiecedAnswer, AListedAnswerWrittenInPiecesOrWholeIsTheAnswer) {
  // Collects the written bytes and counts the calls, so a test can check both the joined text and
  // that it did not arrive in a single write.
  struct Written : http::StreamWriter {
    std::string text;
    std::size_t pieces = 0;
    void write(std::string_view data) override {
      text.append(data);
      ++pieces;
    }
  };
  Json long_list = Json::array();
  Json long_object = Json::object();
  // 6000 entries make each container longer than one piece. The names hold quotes and a letter
  // outside ASCII, so escaping is covered, and the numbers are multiples of 0.25 and 0.125, which
  // binary floating point holds exactly.
  for (int i = 0; i < 6000; ++i) {
    long_list.push_back(Json{{"index", i}, {"name", "r\u00e9gion \"" + std::to_string(i) + "\""}, {"gain", i * 0.25}});
    long_object["k" + std::to_string(i)] = Json{{"peak_db", -i / 8.0}, {"error", nullptr}};
  }
  // "whole" is the answer as one value and serves as the reference. "listed" names the members to
  // take out of it and hand over as item texts. "min_pieces" is a lower bound, so the size of a
  // piece may change without breaking a case as long as the long lists are still split.
  struct Case {
    const char* name;
    Json whole;
    std::vector<std::string> listed;
    std::size_t min_pieces;
  };
  const Case cases[] = {
      {"an object's members and a list, each past a piece",
       Json{{"status", "completed"}, {"results", long_object}, {"count", 2}, {"outputs", long_list}, {"z", "end"}},
       {"results", "outputs"},
       3},
      {"empty lists, and one no list stands for",
       Json{{"results", Json::object()}, {"outputs", Json::array()}, {"kept", Json::array()}},
       {"results", "outputs"},
       1},
      {"a list that comes last", Json{{"detail", "x"}, {"results", long_list}}, {"results"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes a new ListedAnswer on each call. The checks below write one, read one back whole and
    // turn one into a response, and none of them may depend on what another did to its copy.
    const auto listed = [&] {
      http::ListedAnswer answer;
      answer.head = c.whole;
      for (const std::string& key : c.listed) {
        const Json& list = c.whole[key];
        // The items are finished JSON texts and not values. For an object the text includes the
        // key and colon, such as "k0":{...}; for an array it is the bare element.
        http::ListedAnswer::List items{key, {}};
        if (list.is_object()) {
          for (const auto& [name, value] : list.items())
            items.items.push_back(to_json_text(Json(name), JsonStyle::Http) + ":" +
                                  to_json_text(value, JsonStyle::Http));
          // The head keeps an empty container of the same kind under the key. It marks where the
          // items belong and tells whether they go between braces or brackets.
          answer.head[key] = Json::object();
        } else {
          for (const Json& item : list) items.items.push_back(to_json_text(item, JsonStyle::Http));
          answer.head[key] = Json::array();
        }
        answer.lists.push_back(std::move(items));
      }
      return answer;
    };
    // Both sides go through the same Http style, so the comparison is byte for byte, separators
    // and escapes included.
    const std::string expected = to_json_text(c.whole, JsonStyle::Http);
    Written written;
    listed().write(written);
    EXPECT_EQ(written.text, expected);
    EXPECT_GE(written.pieces, c.min_pieces);
    EXPECT_EQ(listed().whole(), c.whole);
    const http::Response response = http::listed_answer_response(listed());
    // An assertion that ends the test, because the stream is called a few lines below and must be
    // set by then.
    ASSERT_TRUE(response.stream);
    EXPECT_EQ(response.header("content-type"), "application/json");
    Written sent;
    response.stream(sent);
    EXPECT_EQ(sent.text, expected);
  }
}

// A step's failure is the request's fault where the sound-file library
// refused the file, by the class its error carries and never by its words;
// a system failure by its errno; a reader's refusal whatever its base; the
// rest of ours stays a 500.
TEST(HttpCore, FailedSoundFileOpensAreTheFilesFault) {
  // Joins an ordinary error with FileRefusal. Its message resembles none of the library's texts in
  // the table, so the 400 can only come from that second base.
  struct ShortRead : qm::Error, qm::FileRefusal {
    using qm::Error::Error;
  };
  // Each case throws from a function and does not store an exception object: kept as
  // std::exception, the object would be sliced and lose the class that step_failure() goes by.
  const struct {
    std::function<void()> fail;
    int status;
    const char* what;
  } cases[] = {
      {[] { throw qm::SoundFileError("Error opening '/x/a.wav': Format not recognised.", qm::SoundFault::Content); },
       400, "content"},
      {[] { throw qm::SoundFileError("any words at all", qm::SoundFault::Content); }, 400, "content, other words"},
      {[] { throw qm::SoundFileError("Error opening '/x/a.wav': System error.", qm::SoundFault::System, EIO); }, 400,
       "a file that cannot be read"},
      {[] { throw qm::SoundFileError("Error opening '/x/a.wav': System error.", qm::SoundFault::System, ENOMEM); }, 500,
       "a system failure of ours"},
      {[] { throw qm::SoundFileError("Error opening '/x/a.wav': Format not recognised."); }, 500, "ours"},
      {[] { throw qm::RuntimeError("Error opening '/x/a.wav': Format not recognised."); }, 500, "the words alone"},
      {[] { throw ShortRead("Short read: 4 bytes wanted at offset 68"); }, 400, "a reader's refusal"},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
    } catch (const std::exception& e) {
      EXPECT_EQ(qm::http::step_failure(e).status(), c.status) << c.what;
      // reader_failure() is compared only for SoundFileError, where it must agree with
      // step_failure(). For other errors the two may differ: in the next test an ENOMEM is 500 for
      // a step and 400 for a reader.
      if (dynamic_cast<const qm::SoundFileError*>(&e) != nullptr) {
        EXPECT_EQ(qm::http::reader_failure("Failed: ", e).status(), c.status) << c.what;
      }
    }
  }
}

// A full disk is said as 507 with the system's reason by every mapping a
// route answers through: a step's failure, a reader's, the one a route
// builds for its own words, and the last layer for what no route caught.
TEST(HttpCore, AFullDiskIsAnswered507WhereverItIsMet) {
  // The generic category makes the code an errno value, so ENOSPC in a filesystem_error can be
  // recognised as it is in the other errors.
  const auto fs_error = [](int code) {
    return std::filesystem::filesystem_error("cannot write", "/x/a.wav",
                                             std::error_code(code, std::generic_category()));
  };
  // Two statuses per row because the mappings part ways on the last one, an ENOMEM that has
  // nothing to do with the disk. EDQUOT counts as a full disk just as ENOSPC does. The row without
  // an errno shows that the system's phrase "No space left on device" is enough by itself, unlike
  // the sound library's words in the test above.
  const struct {
    std::function<void()> fail;
    int step;    // step_failure, fault_answer
    int reader;  // reader_failure
    const char* what;
  } cases[] = {
      {[] { throw qm::OSError("[Errno 28] No space left on device: '/x/a.json'", ENOSPC); }, 507, 507, "ENOSPC"},
      {[] { throw qm::OSError("[Errno 122] Disk quota exceeded: '/x/a.json'", EDQUOT); }, 507, 507, "EDQUOT"},
      {[] { throw qm::SoundFileError("Error opening '/x/a.wav': System error.", qm::SoundFault::System, ENOSPC); }, 507,
       507, "a sound file"},
      {[&] { throw fs_error(ENOSPC); }, 507, 507, "the file-system library"},
      {[] { throw qm::RuntimeError("copy failed: No space left on device"); }, 507, 507, "the words alone"},
      {[] { throw qm::OSError("[Errno 12] Cannot allocate memory", ENOMEM); }, 500, 400, "not the disk"},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
    } catch (const std::exception& e) {
      EXPECT_EQ(qm::http::step_failure(e).status(), c.step) << c.what;
      // The text is the route's own and the status follows the error passed beside it, so the
      // column for step_failure() holds here too.
      EXPECT_EQ(qm::http::fault_answer(std::string("Could not save: ") + e.what(), e).status(), c.step) << c.what;
      EXPECT_EQ(qm::http::reader_failure("Failed: ", e).status(), c.reader) << c.what;
    }
  }
  // Only a text is passed here and no exception, so the words alone must separate a full disk
  // (507) from a file that does not parse (400).
  EXPECT_EQ(
      qm::http::reader_refusal("Failed to parse SF2 file: [Errno 28] No space left on device: '/d/x.part'.").status(),
      507);
  EXPECT_EQ(qm::http::reader_refusal("Failed to parse SF2 file: no RIFF header.").status(), 400);

  // What no route caught.
  auto routes = std::make_shared<http::App>();
  // The route below catches nothing, so this layer is what turns its exception into an answer. The
  // detail is then the error's own text with nothing put before it.
  routes->add_middleware(make_unhandled_error_layer());
  routes->add_route("POST", "/full", [](http::Request&) -> http::Response {
    throw qm::OSError("[Errno 28] No space left on device: '/x/settings.json'", ENOSPC);
  });
  TestServer server(routes);
  auto res = http_request(server.port(), "POST", "/full");
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_EQ(Json::parse(res.body)["detail"], "[Errno 28] No space left on device: '/x/settings.json'");
}

// A route is identified by method and path together. The second GET on "/a" throws from
// add_route() itself, before any request, while a POST on the same path is a different route.
TEST(HttpCore, DuplicateRouteIsRefused) {
  http::App app;
  app.add_route("GET", "/a", [](http::Request&) { return http::Response::text("x"); });
  EXPECT_THROW(app.add_route("GET", "/a", [](http::Request&) { return http::Response::text("y"); }), qm::ValueError);
  EXPECT_NO_THROW(app.add_route("POST", "/a", [](http::Request&) { return http::Response::text("y"); }));
}

TEST(HttpCore, LayersRunLastInstalledOutermost) {
  auto app = std::make_shared<http::App>();
  auto trace = std::make_shared<std::vector<std::string>>();
  std::mutex m;
  for (const char* name : {"first", "second", "third"}) {
    // The inner block releases the lock before next() runs. The next layer locks the same mutex,
    // so holding it across the call would lock it twice. The name is noted on the way in, so the
    // trace shows the order of entry, outermost first.
    app->add_middleware([trace, name, &m](http::Request& r, const http::Handler& next) {
      {
        std::lock_guard lock(m);
        trace->push_back(name);
      }
      return next(r);
    });
  }
  app->add_route("GET", "/x", [](http::Request&) { return http::Response::text("ok"); });
  // The app is called directly, without a server to parse a request line, so both the raw target
  // and the path are filled in by hand.
  http::Request req;
  req.method = "GET";
  req.target = "/x";
  req.path = "/x";
  app->handle(req);
  EXPECT_EQ(*trace, (std::vector<std::string>{"third", "second", "first"}));
}

// A streamed upload reaches the route chunk by chunk while the client is
// still sending: the route sees the first chunk before the last one exists.
TEST(HttpCore, StreamedBodyArrivesInChunksBeforeTheUploadEnds) {
  auto app = std::make_shared<http::App>();
  // Set by the route while it serves the request and read by the test's own thread, hence atomic.
  // Shared ownership keeps it alive for as long as the handler exists.
  auto seen_first = std::make_shared<std::atomic<bool>>(false);
  app->add_route("POST", "/upload", [seen_first](http::Request& r) {
    std::size_t total = 0;
    int chunks = 0;
    // The loop ends when no chunk is left. The flag is raised on the first one, before the next is
    // asked for, which is what the waiting test looks at.
    while (auto c = r.next_body_chunk()) {
      if (chunks == 0) *seen_first = true;
      total += c->size();
      ++chunks;
    }
    // Reports "at least two" and not the exact number, because how the bytes are split on their
    // way here is not fixed. The total is: 5 for "hello" plus 6 for " world" makes 11.
    return http::Response::json(Json{{"bytes", total}, {"chunks_at_least_two", chunks >= 2}});
  });
  TestServer server(app);

  namespace net = boost::asio;
  net::io_context ioc;
  auto socket = qm::testing::connect_to(ioc, server.port());
  // Sends the head and one full chunk but not the closing zero chunk, so the request is still open
  // while the test waits.
  net::write(socket,
             net::buffer(std::string(
                 "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")));
  // Waits at most 200 times 10 ms, about two seconds. A server that gathers the whole body first
  // would otherwise hold the test forever.
  for (int i = 0; i < 200 && !*seen_first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*seen_first) << "the route saw nothing before the body ended";
  // The size 6 counts the leading space. The zero chunk ends the body and lets the route leave its
  // loop.
  net::write(socket, net::buffer(std::string("6\r\n world\r\n0\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(socket, buffer, res);
  EXPECT_EQ(res.body(), R"({"bytes":11,"chunks_at_least_two":true})");
}

TEST(HttpCore, ExpectContinueIsAnsweredBeforeTheBody) {
  auto app = std::make_shared<http::App>();
  app->add_route("POST", "/echo", [](http::Request& r) { return http::Response::text(r.read_body()); });
  TestServer server(app);
  // The body goes out together with the head and does not wait for the interim answer, so what is
  // tested is the order of the two answers in the output.
  std::string out = qm::testing::raw_exchange(
      server.port(),
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc");
  // rfind() with position 0 can match only at the very start, so this means "begins with". Later
  // tests use the same form for status lines.
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << out;
  EXPECT_NE(out.find("\r\n\r\nabc"), std::string::npos);
}

// Server-Sent Events leave the server while the handler still produces them.
TEST(HttpCore, SseEventsStreamWhileTheHandlerRuns) {
  auto app = std::make_shared<http::App>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  app->add_route("GET", "/events", [release](http::Request&) {
    return http::Response::sse([release](http::SseWriter& sse) {
      sse.event(Json{{"type", "progress"}, {"value", 1}});
      // The limit of about five seconds lets the handler finish even when an assertion ends the
      // test before the flag is set.
      for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Goes out as ": keep-alive" and a blank line. Lines that start with a colon are comments in
      // an event stream, and clients ignore them.
      sse.comment();
      sse.event(Json{{"type", "complete"}});
    });
  });
  TestServer server(app);
  namespace net = boost::asio;
  namespace bhttp = boost::beast::http;
  net::io_context ioc;
  auto socket = qm::testing::connect_to(ioc, server.port());
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/events", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  // buffer_body hands over body bytes as they arrive. A string_body read as a whole message would
  // return only after the handler had ended, and could not show that events leave early.
  bhttp::response_parser<bhttp::buffer_body> parser;
  bhttp::read_header(socket, buffer, parser);
  EXPECT_EQ(parser.get()[bhttp::field::content_type], "text/event-stream; charset=utf-8");
  std::string received;
  char buf[512];
  // A blank line ends an event, so reading stops once the first one is complete.
  while (received.find("\n\n") == std::string::npos) {
    // The parser moves this pointer and lowers the size as it fills the buffer, so both are set
    // anew before each read. What was received is the buffer's size minus what is left: 512 with
    // 470 left means 42 bytes.
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    boost::system::error_code ec;
    bhttp::read_some(socket, buffer, parser, ec);
    // need_buffer says only that the supplied space is used up, which is normal with this body
    // type, so it is cleared before the check for real errors.
    if (ec == bhttp::error::need_buffer) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    received.append(buf, sizeof buf - parser.get().body().size);
  }
  // An exact match: the handler is still waiting for the flag, so nothing after the first event
  // may have been sent.
  EXPECT_EQ(received, "data: {\"type\":\"progress\",\"value\":1}\n\n");
  *release = true;
  // With the flag set, the handler writes the rest and returns, which ends the body and the loop.
  while (!parser.is_done()) {
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    boost::system::error_code ec;
    bhttp::read_some(socket, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    received.append(buf, sizeof buf - parser.get().body().size);
  }
  EXPECT_EQ(received, "data: {\"type\":\"progress\",\"value\":1}\n\n: keep-alive\n\ndata: {\"type\":\"complete\"}\n\n");
}

TEST(HttpCore, FileAndByteAnswersCarryTheirHeaders) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qm_http_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(200000, '\0');
  // Steps of 7 wrap around a byte and pass through all 256 values, because 7 and 256 share no
  // factor. Zero bytes and line ends are thus included, and cutting or translating them would show
  // in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the server opens the file.
  std::ofstream(dir / "a.sf2", std::ios::binary) << content;
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/file", [dir](http::Request&) {
    return http::Response::send_file(dir / "a.sf2", "audio/soundfont",
                                     {{"content-disposition", "attachment; filename=\"a.sf2\""}});
  });
  app->add_route("GET", "/missing", [dir](http::Request&) -> http::Response {
    try {
      // The missing file must be noticed in this call and not while the answer is being sent; only
      // then can the catch below still turn it into a 404.
      return http::Response::send_file(dir / "nope", "audio/wav");
    } catch (const qm::FileNotFoundError&) {
      throw http::HttpError(404, "File not found");
    }
  });
  app->add_route("GET", "/bytes", [](http::Request&) {
    // The length is given because the data begins with a zero byte; built from the literal alone,
    // the string would be empty.
    http::Response r = http::Response::bytes(std::string("\x00\x01\x02", 3), "application/octet-stream");
    r.set_header("X-Audio-Channels", "2");
    return r;
  });
  TestServer server(app);
  auto file = http_request(server.port(), "GET", "/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, content);
  EXPECT_EQ(file.header("content-length").value_or(""), "200000");
  EXPECT_EQ(file.header("content-disposition").value_or(""), "attachment; filename=\"a.sf2\"");
  EXPECT_EQ(http_request(server.port(), "GET", "/missing").status, 404);
  auto bytes = http_request(server.port(), "GET", "/bytes");
  EXPECT_EQ(bytes.body, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(bytes.header("x-audio-channels").value_or(""), "2");
  std::filesystem::remove_all(dir);
}

// Framing of the request head: a body length must be plain digits, and a
// message that declares both a length and chunked coding is refused before
// any layer sees it.
TEST(HttpCore, MalformedBodyFramingIsRefusedWith400) {
  auto app = std::make_shared<http::App>();
  // Counts the requests that get to the route. A 400 alone would not prove that the handler was
  // left out.
  auto reached = std::make_shared<std::atomic<int>>(0);
  app->add_route("POST", "/x", [reached](http::Request& r) {
    ++*reached;
    return http::Response::text(r.read_body());
  });
  TestServer server(app);
  const char* heads[] = {
      "Content-Length: +5\r\n",
      "Content-Length: -5\r\n",
      "Content-Length: 5 5\r\n",
      "Content-Length: 0x5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      // Lists and repeats of one length, which other servers read differently.
      "Content-Length: 5, 5\r\n",
      "Content-Length: 5,5\r\n",
      "Content-Length: 5\r\nContent-Length: 5\r\n",
  };
  for (const char* head : heads) {
    // The added line end closes the head, and "hello" is the body that a plain length of 5 would
    // describe, so the framing header is all that differs from a good request.
    std::string out = qm::testing::raw_exchange(server.port(), std::string("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                                                   head + "\r\nhello");
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << head << " -> " << out;
  }
  EXPECT_EQ(*reached, 0);
  // The same request with one plain length is served, which ties the refusals above to their
  // headers.
  std::string ok = qm::testing::raw_exchange(
      server.port(), "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
}

// Head forms the parser would take but a proxy on the way may read
// otherwise: a folded line, a transfer coding other than chunked, a coding
// the client offers for the answer that nobody knows, a Host naming a port
// this server does not listen on. None reaches a route, on a new
// connection or as the next request of a kept one.
TEST(HttpCore, FoldedLinesUnknownCodingsAndForeignPortsAreRefused) {
  auto app = std::make_shared<http::App>();
  auto reached = std::make_shared<std::atomic<int>>(0);
  app->add_route("POST", "/x", [reached](http::Request& r) {
    ++*reached;
    return http::Response::text(r.read_body());
  });
  TestServer server(app);
  // Names the port the server really listens on, so in the cases that use it the Host cannot be
  // the cause of a refusal.
  const std::string own = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string length = "Content-Length: 5\r\n";
  // "status" is the code expected: 501 for a transfer coding the server does not implement, 400
  // for the other forms, among them "chunked" named twice. The foreign port for localhost is 1, or
  // 2 should the server itself have port 1, so it always differs.
  struct Case {
    std::string head;
    std::string body;
    const char* status;
  } cases[] = {
      {own + "Authorization: Bearer\r\n secret\r\n" + length, "hello", "400"},
      {own + "X-Note: a\r\n\tb\r\n" + length, "hello", "400"},
      {own + "Transfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "501"},
      {own + "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "501"},
      {own + "Transfer-Encoding: chunked, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "400"},
      {own + "TE: xchunked\r\n" + length, "hello", "400"},
      {"Host: 127.0.0.1:1\r\n" + length, "hello", "400"},
      {"Host: localhost:" + std::to_string(server.port() == 1 ? 2 : 1) + "\r\n" + length, "hello", "400"},
      {"Host: [::1]:1\r\n" + length, "hello", "400"},
  };
  for (const Case& c : cases) {
    const std::string request = "POST /x HTTP/1.1\r\n" + c.head + "\r\n" + c.body;
    const std::string fresh = qm::testing::raw_exchange(server.port(), request);
    EXPECT_EQ(fresh.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.head << " -> " << fresh;
    // Behind a request served on the same connection.
    const std::string kept =
        qm::testing::raw_exchange(server.port(), "POST /x HTTP/1.1\r\n" + own + length + "\r\nhello" + request);
    // The first answer starts at offset 0, so a search from 1 finds the second. If there is none
    // the test stops here, since substr() from npos would throw.
    const std::size_t second = kept.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << kept;
    // Twelve characters are the nine of "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(kept.substr(second, 12), std::string("HTTP/1.1 ") + c.status) << c.head << " -> " << kept;
  }
  // Must stay ahead of the served requests below, which raise the same counter. Each of the nine
  // cases adds one for its good first request; a refused request that got through would make it
  // more.
  EXPECT_EQ(*reached, static_cast<int>(std::size(cases)));  // the first request of each kept connection
  // Close neighbours of the refused forms that must still pass: a TE with known codings, also with
  // a weight, and a Host without a port.
  const std::string served[] = {own + "TE: trailers\r\n", own + "TE: gzip;q=0.5, trailers\r\n", "Host: 127.0.0.1\r\n"};
  for (const std::string& extra : served) {
    const std::string ok = qm::testing::raw_exchange(server.port(), "POST /x HTTP/1.1\r\n" + extra + length +
                                                                        "Connection: close\r\n\r\nhello");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << extra << " -> " << ok;
  }
  // One plain "chunked" is served, in contrast to the repeated or combined codings above.
  const std::string chunked = qm::testing::raw_exchange(
      server.port(),
      "POST /x HTTP/1.1\r\n" + own + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200", 0), 0u) << chunked;
}

TEST(HttpCore, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  TestServer server(app);
  // Both requests are written at once, so the second is already waiting when the first is
  // answered. Its "Connection: close" ends the exchange.
  std::string out = qm::testing::raw_exchange(
      server.port(), "GET /n HTTP/1.1\r\nHost: a\r\n\r\nGET /n HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::size_t first = out.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200", first + 1), std::string::npos) << out;
}

// A body answer's head is written by hand, not through beast's message: it
// must stay byte for byte what beast's serializer makes of the same answer
// (the route's headers in order without framing ones, the connection's fate
// as each version says it, the length last, values without the blanks
// around them), kept or closed, 1.0 or 1.1, with a reason phrase known or
// not.
TEST(HttpCore, BodyAnswersAreWrittenAsBeastWritesThem) {
  auto app = std::make_shared<http::App>();
  // Takes the status from the path, so one route can give each case its own status line.
  app->add_route("GET", "/answer/{status}", [](http::Request& r) {
    http::Response res = http::Response::text("the body", std::stoi(*r.path_param("status")));
    res.add_header("X-One", "1");
    // This header, "Connection" and "transfer-encoding" are framing ones that a route must not
    // decide. Sent as given, they would contradict the real body, which is 8 bytes long and not
    // chunked.
    res.add_header("content-length", "999");
    res.add_header("Connection", "upgrade");
    res.add_header("transfer-encoding", "chunked");
    res.add_header("x-two", "two, too");
    // Blanks around a header value are not part of it in HTTP, so they must be gone from the
    // written line.
    res.add_header("X-Padded", " \t padded\t ");
    return res;
  });
  TestServer server(app);
  struct Case {
    const char* version;
    const char* connection;
    int status;
    // Whether the connection stays open: by default in 1.1, and in 1.0 only when the client asks
    // for it.
    bool keep;
  };
  const Case cases[] = {
      {"1.1", "", 200, true},
      {"1.1", "Connection: close\r\n", 200, false},
      {"1.0", "Connection: keep-alive\r\n", 418, true},
      {"1.0", "", 200, false},
      {"1.1", "", 299, true},
      {"1.1", "Connection: close\r\n", 503, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.connection + std::to_string(c.status));
    const std::string target = "/answer/" + std::to_string(c.status);
    std::string request = "GET " + target + " HTTP/" + c.version + "\r\nHost: a\r\n" + c.connection + "\r\n";
    // A kept connection is closed by a second request.
    if (c.keep) request += "GET /answer/200 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string out = qm::testing::raw_exchange(server.port(), request);

    // The reference answer, built from the same headers in the same order but without the three
    // framing ones the route tried to set. Beast writes versions as numbers, 11 for 1.1 and 10 for
    // 1.0.
    bhttp::response<bhttp::string_body> expected{static_cast<bhttp::status>(c.status),
                                                 std::string_view(c.version) == "1.1" ? 11u : 10u};
    expected.insert("content-type", "text/plain; charset=utf-8");
    expected.insert("X-One", "1");
    expected.insert("x-two", "two, too");
    expected.insert("X-Padded", " \t padded\t ");
    expected.body() = "the body";
    // The order matters for a comparison by bytes: the Connection field, where one is needed, is
    // added before the length. prepare_payload() takes the length from the body, so the body has
    // to be set first.
    expected.keep_alive(c.keep);
    expected.prepare_payload();
    std::ostringstream text;
    text << expected;
    // Compares only as many bytes as the reference has, because on a kept connection the answer to
    // the second request follows.
    EXPECT_EQ(out.substr(0, text.str().size()), text.str());
    // Bytes after the first answer must be there exactly when the connection was kept, so this
    // checks what the server did and not just what its header said.
    EXPECT_EQ(out.size() > text.str().size(), c.keep) << out;
  }
}

// Broken chunk framing inside the body is answered, whatever the route made
// of the failed read, and the connection ends.
TEST(HttpCore, MalformedChunkFramingIsAnswered400) {
  auto app = std::make_shared<http::App>();
  app->add_route("POST", "/swallow", [](http::Request& r) {
    try {
      r.read_body();
    } catch (const http::ClientDisconnected&) {
    }
    return http::Response::text("fine");
  });
  // The counterpart that lets the exception escape; the client must see the same 400 either way.
  app->add_route("POST", "/read", [](http::Request& r) { return http::Response::text(r.read_body()); });
  TestServer server(app);
  const char* bodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",        // size that is no hex number
      "5\r\nhelloXX0\r\n\r\n",           // chunk without its line end
      "5;\x01=1\r\nhello\r\n0\r\n\r\n",  // broken extension
  };
  for (const char* target : {"/swallow", "/read"}) {
    for (const char* body : bodies) {
      std::string out = qm::testing::raw_exchange(
          server.port(),
          std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
          std::chrono::seconds(5));
      EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << target << " " << qm::quoted(body) << " -> " << out;
      // Searching from 1 skips the first status line. The bytes left over from the broken body
      // must not be taken for another request and answered.
      EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;  // one answer, then the end
    }
  }
}

}  // namespace
}  // namespace qm::app
