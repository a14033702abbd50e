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

std::shared_ptr<http::App> routing_app() {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/api/items/{id}", [](http::Request& r) {
    return http::Response::json(Json{{"id", *r.path_param("id")}, {"q", r.query("q").value_or("")}});
  });
  app->add_route("DELETE", "/api/items/{id}", [](http::Request& r) {
    return http::Response::json(Json{{"deleted", *r.path_param("id")}});
  });
  app->add_route("GET", "/api/files/{path:path}", [](http::Request& r) {
    return http::Response::json(Json{{"path", *r.path_param("path")}});
  });
  app->add_route("POST", "/api/conflict", [](http::Request&) -> http::Response {
    throw http::HttpError(409, Json{{"code", "file_exists"}, {"path", "/x"}});
  });
  app->add_route("POST", "/api/advised", [](http::Request&) -> http::Response {
    throw http::HttpError(400, "Nope.").with("hint", "Do this.").with("detail", "not the detail");
  });
  app->add_route("POST", "/api/model", [](http::Request& r) -> http::Response {
    Json body = r.json_body();
    if (!body.contains("name")) {
      throw http::RequestValidationError({{Json::array({"body", "name"}), "Field required", "missing"}});
    }
    return http::Response::json(Json{{"ok", true}});
  });
  app->add_route("GET", "/api/nan", [](http::Request&) {
    return http::Response::json(Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  });
  return app;
}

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

  auto missing = http_request(server.port(), "POST", "/api/model", {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"({"detail":[{"loc":["body","name"],"msg":"Field required","type":"missing"}]})");

  auto not_json = http_request(server.port(), "POST", "/api/model", {}, "{oops");
  EXPECT_EQ(not_json.status, 422);
  EXPECT_EQ(qm::parse_json(not_json.body)["detail"][0]["type"], "json_invalid");

  auto ok = http_request(server.port(), "POST", "/api/model", {}, R"({"name":"é"})");
  EXPECT_EQ(ok.status, 200);
}

TEST(HttpCore, ABatchCarriesEachMemberOfItsItemsRefusalsOnce) {
  http::RefusalMembers refusals;
  refusals.note(std::runtime_error("no members"));
  refusals.note(http::HttpError(400, "A.").with("hint", "first").with("roots", Json::array({"/a"})));
  refusals.note(http::HttpError(400, "B.").with("hint", "second"));
  // The reply's own keys stay as they are.
  EXPECT_EQ(refusals.add_to(Json{{"results", Json::array()}, {"roots", "mine"}}),
            (Json{{"results", Json::array()}, {"roots", "mine"}, {"hint", "first"}}));
  EXPECT_EQ(http::RefusalMembers().add_to(Json{{"results", 1}}), (Json{{"results", 1}}));
}

TEST(HttpCore, NonFiniteJsonAnswerIsAServerError) {
  TestServer server(routing_app());
  auto res = http_request(server.port(), "GET", "/api/nan");
  EXPECT_EQ(res.status, 500);
}

// A step's failure is the request's fault where the sound-file library
// refused the file, by the class its error carries and never by its words;
// a system failure by its errno; a reader's refusal whatever its base; the
// rest of ours stays a 500.
TEST(HttpCore, FailedSoundFileOpensAreTheFilesFault) {
  struct ShortRead : qm::Error, qm::FileRefusal {
    using qm::Error::Error;
  };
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
  const auto fs_error = [](int code) {
    return std::filesystem::filesystem_error("cannot write", "/x/a.wav",
                                             std::error_code(code, std::generic_category()));
  };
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
      EXPECT_EQ(qm::http::fault_answer(std::string("Could not save: ") + e.what(), e).status(), c.step) << c.what;
      EXPECT_EQ(qm::http::reader_failure("Failed: ", e).status(), c.reader) << c.what;
    }
  }
  EXPECT_EQ(
      qm::http::reader_refusal("Failed to parse SF2 file: [Errno 28] No space left on device: '/d/x.part'.").status(),
      507);
  EXPECT_EQ(qm::http::reader_refusal("Failed to parse SF2 file: no RIFF header.").status(), 400);

  // What no route caught.
  auto routes = std::make_shared<http::App>();
  routes->add_middleware(make_unhandled_error_layer());
  routes->add_route("POST", "/full", [](http::Request&) -> http::Response {
    throw qm::OSError("[Errno 28] No space left on device: '/x/settings.json'", ENOSPC);
  });
  TestServer server(routes);
  auto res = http_request(server.port(), "POST", "/full");
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_EQ(Json::parse(res.body)["detail"], "[Errno 28] No space left on device: '/x/settings.json'");
}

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
    app->add_middleware([trace, name, &m](http::Request& r, const http::Handler& next) {
      {
        std::lock_guard lock(m);
        trace->push_back(name);
      }
      return next(r);
    });
  }
  app->add_route("GET", "/x", [](http::Request&) { return http::Response::text("ok"); });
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
  auto seen_first = std::make_shared<std::atomic<bool>>(false);
  app->add_route("POST", "/upload", [seen_first](http::Request& r) {
    std::size_t total = 0;
    int chunks = 0;
    while (auto c = r.next_body_chunk()) {
      if (chunks == 0) *seen_first = true;
      total += c->size();
      ++chunks;
    }
    return http::Response::json(Json{{"bytes", total}, {"chunks_at_least_two", chunks >= 2}});
  });
  TestServer server(app);

  namespace net = boost::asio;
  net::io_context ioc;
  auto socket = qm::testing::connect_to(ioc, server.port());
  net::write(socket,
             net::buffer(std::string(
                 "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")));
  for (int i = 0; i < 200 && !*seen_first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*seen_first) << "the route saw nothing before the body ended";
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
  std::string out = qm::testing::raw_exchange(
      server.port(),
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc");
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
      for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  bhttp::response_parser<bhttp::buffer_body> parser;
  bhttp::read_header(socket, buffer, parser);
  EXPECT_EQ(parser.get()[bhttp::field::content_type], "text/event-stream; charset=utf-8");
  std::string received;
  char buf[512];
  while (received.find("\n\n") == std::string::npos) {
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    boost::system::error_code ec;
    bhttp::read_some(socket, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    received.append(buf, sizeof buf - parser.get().body().size);
  }
  EXPECT_EQ(received, "data: {\"type\":\"progress\",\"value\":1}\n\n");
  *release = true;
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
  auto dir = std::filesystem::temp_directory_path() / ("qm_http_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "a.sf2", std::ios::binary) << content;
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/file", [dir](http::Request&) {
    return http::Response::send_file(dir / "a.sf2", "audio/soundfont",
                                     {{"content-disposition", "attachment; filename=\"a.sf2\""}});
  });
  app->add_route("GET", "/missing", [dir](http::Request&) -> http::Response {
    try {
      return http::Response::send_file(dir / "nope", "audio/wav");
    } catch (const qm::FileNotFoundError&) {
      throw http::HttpError(404, "File not found");
    }
  });
  app->add_route("GET", "/bytes", [](http::Request&) {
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
    std::string out = qm::testing::raw_exchange(server.port(), std::string("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                                                   head + "\r\nhello");
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << head << " -> " << out;
  }
  EXPECT_EQ(*reached, 0);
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
  const std::string own = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string length = "Content-Length: 5\r\n";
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
    const std::size_t second = kept.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << kept;
    EXPECT_EQ(kept.substr(second, 12), std::string("HTTP/1.1 ") + c.status) << c.head << " -> " << kept;
  }
  EXPECT_EQ(*reached, static_cast<int>(std::size(cases)));  // the first request of each kept connection
  const std::string served[] = {own + "TE: trailers\r\n", own + "TE: gzip;q=0.5, trailers\r\n", "Host: 127.0.0.1\r\n"};
  for (const std::string& extra : served) {
    const std::string ok = qm::testing::raw_exchange(server.port(), "POST /x HTTP/1.1\r\n" + extra + length +
                                                                        "Connection: close\r\n\r\nhello");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << extra << " -> " << ok;
  }
  const std::string chunked = qm::testing::raw_exchange(
      server.port(),
      "POST /x HTTP/1.1\r\n" + own + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200", 0), 0u) << chunked;
}

TEST(HttpCore, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  TestServer server(app);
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
  app->add_route("GET", "/answer/{status}", [](http::Request& r) {
    http::Response res = http::Response::text("the body", std::stoi(*r.path_param("status")));
    res.add_header("X-One", "1");
    res.add_header("content-length", "999");
    res.add_header("Connection", "upgrade");
    res.add_header("transfer-encoding", "chunked");
    res.add_header("x-two", "two, too");
    res.add_header("X-Padded", " \t padded\t ");
    return res;
  });
  TestServer server(app);
  struct Case {
    const char* version;
    const char* connection;
    int status;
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

    bhttp::response<bhttp::string_body> expected{static_cast<bhttp::status>(c.status),
                                                 std::string_view(c.version) == "1.1" ? 11u : 10u};
    expected.insert("content-type", "text/plain; charset=utf-8");
    expected.insert("X-One", "1");
    expected.insert("x-two", "two, too");
    expected.insert("X-Padded", " \t padded\t ");
    expected.body() = "the body";
    expected.keep_alive(c.keep);
    expected.prepare_payload();
    std::ostringstream text;
    text << expected;
    EXPECT_EQ(out.substr(0, text.str().size()), text.str());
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
      EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;  // one answer, then the end
    }
  }
}

// A connection waiting for its next request holds no thread, and the head of
// a request is due as a whole: a client sending a header line now and then
// is cut off at the deadline, on a new connection as on one kept after an
// answer (whose thread waits a moment for the next head and takes its
// first line).
TEST(HttpCore, SlowHeadIsCutAtItsDeadline) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.header_timeout_s = 0.6;
  TestServer server(app, options);
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "after an answer" : "new connection");
    net::io_context ioc;
    auto socket = qm::testing::connect_to(ioc, server.port());
    if (kept) {
      net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
      beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> first;
      bhttp::read(socket, buffer, first);
      ASSERT_EQ(first.result_int(), 200);
    }
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n")));
    bool closed = false;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && !closed; ++i) {  // up to 4 s, a line every 100 ms
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      boost::system::error_code ec;
      net::write(socket, net::buffer(std::string("X-Slow: 1\r\n")), ec);
      if (ec) closed = true;
      char c;
      socket.non_blocking(true);
      socket.read_some(net::buffer(&c, 1), ec);
      if (ec && ec != net::error::would_block) closed = true;
    }
    EXPECT_TRUE(closed) << "the slow head was never cut off";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.5);
    EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  }
}

// One byte at a time, each well within the read timeout: the body as a
// whole is still cut at its deadline and answered 408.
TEST(HttpCore, SlowBodyIsCutAtItsWholeBodyDeadline) {
  auto app = std::make_shared<http::App>();
  app->add_route("POST", "/up",
                 [](http::Request& r) { return http::Response::text(std::to_string(r.read_body().size())); });
  http::ServerOptions options;
  options.body_deadline_floor_s = 0.8;
  options.body_deadline_per_mib_s = 0.0;
  TestServer server(app, options);
  net::io_context ioc;
  auto socket = qm::testing::connect_to(ioc, server.port());
  net::write(socket, net::buffer(std::string("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n")));
  std::string answer;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50 && answer.empty(); ++i) {  // up to 5 s, a byte every 100 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    net::write(socket, net::buffer(std::string("x")), ec);
    char buf[256];
    socket.non_blocking(true);
    const std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (!ec) answer.assign(buf, n);
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << "after " << waited << " s: " << answer;
  EXPECT_EQ(http_request(server.port(), "POST", "/up", {}, "abc").body, "3");
}

// Requests waiting for their bodies take at most their share of the slots:
// a complete request is served while they wait, and a further slow one is
// told the server is busy.
TEST(HttpCore, SlowBodiesLeaveSlotsForCompleteRequests) {
  auto app = std::make_shared<http::App>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  app->add_route("POST", "/up", [entered](http::Request& r) {
    ++*entered;
    return http::Response::text(std::to_string(r.read_body().size()));
  });
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.max_connections = 8;  // 6 of them for bodies on their way
  TestServer server(app, options);
  net::io_context ioc;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(qm::testing::connect_to(ioc, server.port()));
    net::write(slow.back(), net::buffer(std::string("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n")));
  }
  for (int i = 0; i < 300 && *entered < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(*entered, 6);
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  // A complete POST is served as well: its body came with its head.
  EXPECT_EQ(http_request(server.port(), "POST", "/up", {}, "abcd").body, "4");
  for (auto& socket : slow) {
    boost::system::error_code ec;
    socket.close(ec);
  }
}

std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// 200 connections that each make a request and then idle hold no thread:
// the threads with them open are those once they closed. Spare threads live
// for the whole test, so that the pool's growth (which a busy machine makes
// larger, when the thread that answered is not yet free for the next
// request) is the same on both sides; a thread per connection would be 200.
TEST(HttpCore, IdleKeepAliveConnectionsHoldNoThread) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.pool_threads = 4;
  options.spare_thread_idle_s = 600;
  TestServer server(app, options);
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  const auto request = [](tcp::socket& socket) {
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    return res.result_int();
  };
  for (int i = 0; i < 200; ++i) {
    idle.push_back(qm::testing::connect_to(ioc, server.port()));
    ASSERT_EQ(request(idle.back()), 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t held = thread_count();
  // Each of them still serves its next request.
  for (auto& socket : idle) EXPECT_EQ(request(socket), 200);
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server sees them close
  const std::size_t freed = thread_count();
  EXPECT_LT(static_cast<long>(held) - static_cast<long>(freed), 100)
      << "threads with 200 idle connections " << held << ", once they closed " << freed;
}

// Requests run on threads the server keeps: one after another on a
// keep-alive connection, most of them find a thread that has served before
// (a thread started per request makes each the first on its own). On a busy
// machine the thread that answered is now and then not yet free for the
// next request, which then starts one: the bound leaves room for that.
TEST(HttpCore, RequestsRunOnKeptPoolThreads) {
  auto app = std::make_shared<http::App>();
  auto reused = std::make_shared<std::atomic<int>>(0);
  app->add_route("GET", "/n", [reused](http::Request&) {
    thread_local int served = 0;
    if (served++ > 0) ++*reused;
    return http::Response::text("n");
  });
  TestServer server(app);
  net::io_context ioc;
  tcp::socket socket = qm::testing::connect_to(ioc, server.port());
  beast::flat_buffer buffer;
  for (int i = 0; i < 100; ++i) {
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    ASSERT_EQ(res.result_int(), 200);
  }
  EXPECT_GE(*reused, 50);
}

// After an answer on a kept connection, the next head is taken however it
// arrives: at once, in pieces that straddle the moment the serving thread
// waits for it, broken, or with a body behind it.
TEST(HttpCore, KeptConnectionsTakeTheirNextHeadHoweverItArrives) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  app->add_route("POST", "/up",
                 [](http::Request& r) { return http::Response::text(std::to_string(r.read_body().size())); });
  TestServer server(app);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // the first at once after the first answer, the rest 30 ms apart
    const char* expected;             // start of the second answer
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /n HTTP/1.1\r\nHost: a\r\n\r\n"}, "HTTP/1.1 200"},
      {"split head", {"GET /n HTTP/1.1\r\nHo", "st: a\r\n", "\r\n"}, "HTTP/1.1 200"},
      {"malformed", {"GET /n HTTP/1.1\r\nBad Header\r\n\r\n"}, "HTTP/1.1 400"},
      {"length twice",
       {"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab"},
       "HTTP/1.1 400"},
      {"body later", {"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", "abc"}, "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::io_context ioc;
    tcp::socket socket = qm::testing::connect_to(ioc, server.port());
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> first;
    bhttp::read(socket, buffer, first);
    ASSERT_EQ(first.result_int(), 200);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      net::write(socket, net::buffer(c.pieces[i]));
    }
    bhttp::response<bhttp::string_body> second;
    boost::system::error_code ec;
    bhttp::read(socket, buffer, second, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(second.result_int(), std::stoi(std::string(c.expected).substr(9))) << second;
    if (std::string(c.what) == "body later") {
      EXPECT_EQ(second.body(), "3");
    }
  }
}

// A request thread writes and reads its socket without waiting first, so a
// peer that is slow to take an answer larger than the socket buffers, or to
// send a large body, must still get and give every byte; and after such a
// large request, whose memory the server hands back, the connection goes on.
TEST(HttpCore, LargeBodiesBothWaysToASlowPeerArriveWholeAndTheConnectionGoesOn) {
  auto app = std::make_shared<http::App>();
  app->add_route("POST", "/echo", [](http::Request& r) { return http::Response::text(r.read_body()); });
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  TestServer server(app);
  std::string body(6 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919 % 26));
  net::io_context ioc;
  tcp::socket socket = qm::testing::connect_to(ioc, server.port());
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  net::write(socket, net::buffer(head));
  // The body in pieces with pauses, so the server's reads find nothing now
  // and then.
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
    net::write(socket, net::buffer(body.data() + at, std::min<std::size_t>(1 << 20, body.size() - at)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Long enough for the answer to fill both socket buffers and the server's
  // writes to find no room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body.size() + 1);
  bhttp::read(socket, buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 200);
  EXPECT_TRUE(parser.get().body() == body) << "answer of " << parser.get().body().size() << " bytes";
  net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
  bhttp::response<bhttp::string_body> next;
  bhttp::read(socket, buffer, next);
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_EQ(next.body(), "n");
}

// A writer that cannot send from a file reads it: the bytes asked for, from
// wherever they start, across the pieces it reads them in; a file that ends
// first, or cannot be read, fails the write rather than pass for it.
TEST(HttpCore, AWriterWithoutFileSendingReadsTheBytesAskedFor) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_http_read_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "data.bin";
  std::string data((5 << 20) / 2, '\0');  // past two of the pieces it is read in
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream(path, std::ios::binary) << data;
  struct Collect : http::StreamWriter {
    std::string got;
    void write(std::string_view piece) override { got += piece; }
  };
  const struct {
    std::uint64_t from, length;
  } cases[] = {{0, data.size()}, {12345, (3 << 20) / 2 + 7}, {data.size() - 1, 1}, {77, 0}};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " length " + std::to_string(c.length));
    Collect out;
    out.write_file(fd, c.from, c.length);
    EXPECT_TRUE(out.got == data.substr(c.from, c.length));
  }
  Collect past;
  EXPECT_THROW(past.write_file(fd, 100, data.size()), qm::RuntimeError);
  ::close(fd);
  const int write_only = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  Collect unreadable;
  EXPECT_THROW(unreadable.write_file(write_only, 0, 10), qm::OSError);
  ::close(write_only);
  std::filesystem::remove_all(dir);
}

// A streamed answer that sends part of an open file: text around it, the
// file's bytes as they are, in a chunked answer (HTTP/1.1) and in one that
// ends with its connection (HTTP/1.0). A file shorter than the bytes asked
// for ends the answer unfinished; a client gone mid-file ends that answer
// only (the file is sent without SIGPIPE reaching this process).
TEST(HttpCore, FileBytesInAStreamedAnswerArriveAsTheyAreOrEndTheAnswerShort) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_http_stream_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "data.bin";
  std::string data(12 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream(path, std::ios::binary) << data;
  auto app = std::make_shared<http::App>();
  // /part?from=&length=: "<" + those bytes + ">".
  app->add_route("GET", "/part", [path](http::Request& r) {
    const std::uint64_t from = std::stoull(r.query("from").value_or("0"));
    const std::uint64_t length = std::stoull(r.query("length").value_or("0"));
    return http::Response::streamed("application/octet-stream", [path, from, length](http::StreamWriter& out) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw qm::RuntimeError("no file");
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      out.write("<");
      out.write_file(fd, from, length);
      out.write(">");
    });
  });
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  TestServer server(app);

  struct Case {
    std::uint64_t from, length;
    unsigned version;
  } cases[] = {{0, data.size(), 11}, {12345, 3 << 20, 11}, {777, 1, 11}, {0, data.size(), 10}, {99, 0, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " length " + std::to_string(c.length) + " HTTP/1." +
                 std::to_string(c.version % 10));
    net::io_context ioc;
    tcp::socket socket = qm::testing::connect_to(ioc, server.port());
    bhttp::request<bhttp::empty_body> req{
        bhttp::verb::get, "/part?from=" + std::to_string(c.from) + "&length=" + std::to_string(c.length), c.version};
    req.set(bhttp::field::host, "a");
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(data.size() + 16);
    bhttp::read(socket, buffer, parser);
    ASSERT_EQ(parser.get().result_int(), 200);
    EXPECT_EQ(parser.get().chunked(), c.version == 11);
    const std::string& body = parser.get().body();
    ASSERT_EQ(body.size(), c.length + 2);
    EXPECT_TRUE(body == "<" + data.substr(c.from, c.length) + ">");
  }

  // Past the file's end: the answer never completes, and the server goes on.
  {
    net::io_context ioc;
    tcp::socket socket = qm::testing::connect_to(ioc, server.port());
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/part?from=100&length=" + std::to_string(data.size()), 11};
    req.set(bhttp::field::host, "a");
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(data.size() + 16);
    boost::system::error_code ec;
    bhttp::read(socket, buffer, parser, ec);
    EXPECT_TRUE(ec) << "a file cut short passed for a whole answer";
    EXPECT_FALSE(parser.is_done());
  }

  // Gone after the first bytes, by a close, by a reset, and by a close after
  // it ended its own sending (its reset then finds the server's side
  // closing, and the next send raises SIGPIPE, which this program does not
  // ignore): the server goes on.
  enum class Gone { Close, Reset, HalfClosedFirst };
  for (const Gone gone : {Gone::Close, Gone::Reset, Gone::HalfClosedFirst}) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.open(tcp::v4());
    socket.set_option(net::socket_base::receive_buffer_size(16384));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/part?from=0&length=" + std::to_string(data.size()), 11};
    req.set(bhttp::field::host, "a");
    bhttp::write(socket, req);
    char some[4096];
    std::size_t got = 0;
    while (got < 64 * 1024) got += socket.read_some(net::buffer(some));
    if (gone == Gone::Reset) socket.set_option(net::socket_base::linger(true, 0));
    if (gone == Gone::HalfClosedFirst) socket.shutdown(tcp::socket::shutdown_send);
    socket.close();
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/n").body, "n");
  std::filesystem::remove_all(dir);
}

// An app whose "/block" requests hold their thread until release(), and
// whose "/n" answers at once; `entered` counts the requests inside "/block".
struct GatedApp {
  std::shared_ptr<http::App> app = std::make_shared<http::App>();
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  GatedApp() {
    std::shared_future<void> open = gate->get_future().share();
    app->add_route("GET", "/block", [open, count = entered](http::Request&) {
      ++*count;
      open.wait();
      return http::Response::text("done");
    });
    app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  }
  // `n` requests to "/block" on threads of their own, given up to 5 s to
  // be inside it; the caller joins the threads once it has released them.
  std::vector<std::thread> block(std::uint16_t port, int n) const {
    std::vector<std::thread> blocked;
    for (int i = 0; i < n; ++i)
      blocked.emplace_back([port] { EXPECT_EQ(http_request(port, "GET", "/block").status, 200); });
    for (int i = 0; i < 500 && *entered < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return blocked;
  }
  void release() { gate->set_value(); }
};

// Requests that hold their thread (streams, exports) never keep a short one
// waiting: the pool grows past its kept threads, and the extra ones end
// once they have been idle for their time.
TEST(HttpCore, LongRequestsGrowThePoolAndItsSpareThreadsEnd) {
  GatedApp gated;
  http::ServerOptions options;
  options.pool_threads = 2;
  options.spare_thread_idle_s = 0.2;
  TestServer server(gated.app, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t before = thread_count();
  std::vector<std::thread> blocked = gated.block(server.port(), 4);
  ASSERT_EQ(*gated.entered, 4);
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  gated.release();
  for (auto& t : blocked) t.join();
  std::size_t now = thread_count();
  for (int i = 0; i < 500 && now > before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  EXPECT_LE(now, before + 2) << "threads before " << before << ", after the long requests " << now;
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
}

// Holds `n` requests at once in the gated app, then lets them go; `before`
// is the process's thread count from before the burst (the server settled).
void hold_a_burst_of_requests(GatedApp& gated, std::uint16_t port, int n, std::size_t& before) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  before = thread_count();
  std::vector<std::thread> blocked = gated.block(port, n);
  const int entered = *gated.entered;
  gated.release();
  for (auto& t : blocked) t.join();
  ASSERT_EQ(entered, n);
}

// Short requests arriving one after another, each finding an idle thread,
// wake the idle threads in turn: the spare ones end all the same, since the
// pool no longer needs them.
TEST(HttpCore, SpareThreadsEndWhileATrickleOfRequestsGoesOn) {
  GatedApp gated;
  http::ServerOptions options;
  options.pool_threads = 2;
  options.spare_thread_idle_s = 0.3;
  TestServer server(gated.app, options);
  std::size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(hold_a_burst_of_requests(gated, server.port(), 8, before));
  std::size_t now = thread_count();
  for (int i = 0; i < 300 && now > before + 2; ++i) {
    EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  EXPECT_LE(now, before + 2) << "threads before " << before << ", after the long requests " << now;
}

// A burst of sixteen clients (a load of imports and exports) leaves two
// request threads behind by default, however many processors the machine
// has: the rest end once the pool has not needed them for their idle time.
TEST(HttpCore, ABurstLeavesOnlyTheDefaultKeptThreads) {
  GatedApp gated;
  http::ServerOptions options;
  options.spare_thread_idle_s = 0.3;
  TestServer server(gated.app, options);
  std::size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(hold_a_burst_of_requests(gated, server.port(), 16, before));
  std::size_t now = thread_count();
  for (int i = 0; i < 500 && now > before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  EXPECT_LE(now, before + 2) << "threads before " << before << ", after the burst " << now;
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
}

// All request threads busy: the next request is answered 503 at once, not
// left in the listen queue.
TEST(HttpCore, FullRequestSlotsAnswer503AtOnce) {
  GatedApp gated;
  http::ServerOptions options;
  options.max_connections = 2;
  TestServer server(gated.app, options);
  std::vector<std::thread> blocked = gated.block(server.port(), 2);
  ASSERT_EQ(*gated.entered, 2);
  std::string busy =
      qm::testing::raw_exchange(server.port(), "GET /n HTTP/1.1\r\nHost: a\r\n\r\n", std::chrono::seconds(3));
  EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
  gated.release();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
}

// At the limit of open connections, the oldest one that only waits (here:
// never sent a byte) makes room for the newcomer.
TEST(HttpCore, FullOpenConnectionsDropTheOldestWaitingOne) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.max_open_connections = 3;
  TestServer server(app, options);
  net::io_context ioc;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(qm::testing::connect_to(ioc, server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a clear order of age
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  // The server closed the oldest at once (its head would be due only in 10 s).
  auto state = [](tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.non_blocking(true);
    s.read_some(net::buffer(&c, 1), ec);
    return ec;
  };
  boost::system::error_code oldest = state(silent.front());
  for (int i = 0; i < 100 && oldest == net::error::would_block; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    oldest = state(silent.front());
  }
  EXPECT_TRUE(oldest == net::error::eof || oldest == net::error::connection_reset) << oldest.message();
  EXPECT_EQ(state(silent.back()), net::error::would_block);  // the youngest still waits
}

// A WebSocket upgrade as the next request of a kept connection, whether it
// comes while the thread that served the first answer still waits for it or
// after the connection went back to the loop: the session's messages, each
// further apart than that wait, go both ways.
TEST(HttpCore, AKeptConnectionUpgradesToAWebSocket) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  app->add_websocket("/ws/echo", [](http::WebSocket& ws) {
    ws.accept();
    while (auto message = ws.receive(5.0)) ws.send_text("echo " + message->data);
  });
  TestServer server(app);
  for (const int pause_ms : {0, 100}) {
    SCOPED_TRACE("upgrade " + std::to_string(pause_ms) + " ms after the first answer");
    qm::testing::WsClient client;
    auto& socket = client.ws.next_layer();
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> first;
    bhttp::read(socket, buffer, first);
    ASSERT_EQ(first.result_int(), 200);
    ASSERT_EQ(buffer.size(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    boost::system::error_code ec;
    client.ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws/echo", ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* text : {"one", "two", "three"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.ws.text(true);
      client.ws.write(net::buffer(std::string(text)), ec);
      ASSERT_FALSE(ec) << ec.message();
      auto echoed = client.read();
      ASSERT_TRUE(echoed.has_value()) << "no echo of " << text;
      EXPECT_EQ(echoed->second, std::string("echo ") + text);
    }
    client.ws.close(boost::beast::websocket::close_code::normal, ec);
  }
}

// A WebSocket client that stops reading: once the socket's buffers are full
// a send waits, and past the send timeout the stream is closed, so the
// route's thread is free again. A client that reads, however slowly each
// message arrives, keeps its stream for longer than the timeout.
TEST(HttpCore, WebSocketSendToAClientThatNeverReadsEndsAfterTheSendTimeout) {
  struct Run {
    std::atomic<bool> ended{false};
    std::atomic<int> sent{0};
    std::atomic<double> seconds{0};
  };
  auto run = std::make_shared<Run>();
  auto app = std::make_shared<http::App>();
  app->add_websocket("/ws/flood", [run](http::WebSocket& ws) {
    ws.accept();
    const std::string block(64 * 1024, 'a');
    const auto start = std::chrono::steady_clock::now();
    try {
      // Bounded: 20 s of sending at most, far past any timeout here.
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ws.send_binary(block.data(), block.size());
        ++run->sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } catch (const http::ClientDisconnected&) {
    }
    run->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run->ended = true;
  });
  http::ServerOptions options;
  options.ws_send_timeout_s = 0.5;
  TestServer server(app, options);

  qm::testing::WsClient silent;
  silent.ws.next_layer().open(tcp::v4());
  silent.ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ASSERT_TRUE(silent.open(server.port(), "/ws/flood", std::nullopt));
  for (int i = 0; i < 100 && !run->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(run->ended) << "the send to a client that never reads still waits after 10 s";
  EXPECT_LT(run->seconds.load(), 8.0);
  EXPECT_GT(run->sent.load(), 0);

  // A client that reads every message: the stream goes on past the timeout.
  run->ended = false;
  run->sent = 0;
  qm::testing::WsClient reader;
  ASSERT_TRUE(reader.open(server.port(), "/ws/flood", std::nullopt));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    ASSERT_TRUE(reader.read()) << "the stream of a reading client was closed";
  }
  EXPECT_FALSE(run->ended);
  boost::system::error_code ec;
  reader.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  for (int i = 0; i < 100 && !run->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(run->ended);
}

}  // namespace
}  // namespace qm::app
