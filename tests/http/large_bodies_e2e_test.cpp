// The largest bodies every route admits, sent several at once to the real
// backend under an address-space limit: each of its operations with a JSON
// body (from its own /openapi.json, so a later route is covered with no
// edit) gets, in turn, a long list in each of its list fields and in each of
// its free-form members, up to the JSON body limit. The backend must live
// through every round and answer each request 200, a 4xx or a 503 with its
// reason; a body sent alone is never answered 503, as one body alone is
// always let in.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/unique_fd.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/http/http_backend_process.hpp"
#include "tests/http/openapi_walk.hpp"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kToken = "large-bodies-token";
// The JSON body limit the backend is started with: the largest body each
// route admits. The address sanitizer's own cost is several times a body's.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBodyLimit = std::size_t{2} << 20;
#else
constexpr std::size_t kBodyLimit = std::size_t{8} << 20;
#endif
// Bodies sent at once in a round.
constexpr std::size_t kAtOnce = 6;
// The backend's address space: some four times what the bodies of a round
// may take as the reports measured them, with its threads, libraries
// and the arenas its request threads reserve.
constexpr rlim_t kAddressSpace = rlim_t{1536} << 20;

struct Answer {
  int status = 0;  // 0: none came
  std::string body;
};

// One exchange on a connection of its own: the head of the answer and, when
// it declares its length, its body. A streamed answer counts from its head.
Answer exchange(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body) {
  Answer out;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
  bytes += body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  const auto left_ms = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  std::string got;
  std::size_t sent = 0;
  std::optional<std::size_t> whole;  // the answer's length, head included
  while (left_ms() > 0) {
    pollfd p{fd.get(), static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, left_ms()) <= 0) break;
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    if (!whole) {
      std::string head = got.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) break;  // streamed: its head is its answer here
      whole = head_end + 4 + std::stoull(head.substr(at + 17));
    }
    if (got.size() >= *whole) break;
  }
  if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12) out.status = std::stoi(got.substr(9, 3));
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end != std::string::npos) out.body = got.substr(head_end + 4);
  return out;
}

// A request's body with `long_list` spliced in where the walk placed the
// marker, so that a body of megabytes is never built as a document.
struct Row {
  std::string name;  // operation and field
  std::string method, target, body;
};

constexpr const char* kMarker = "\"\\u0000long list\\u0000\"";

// Items of `item` text, comma-separated, until the list's text nearly fills
// `room` bytes.
std::string long_list(const std::string& item, std::size_t room) {
  std::string out = "[" + item;
  out.reserve(room);
  while (out.size() + item.size() + 2 < room) {
    out += ',';
    out += item;
  }
  return out + "]";
}

std::vector<Row> rows_of(const Json& doc) {
  std::vector<Row> rows;
  const std::size_t marker_size = std::strlen(kMarker);
  for (const openapi::Operation& op : openapi::operations(doc)) {
    if (op.body_schema.is_null() || op.raw_body) continue;
    for (const openapi::Field& f : op.fields) {
      if (f.loc.empty() || f.loc[0] != "body") continue;
      const bool list = f.kind == openapi::Kind::Array;
      const bool free_form = (f.kind == openapi::Kind::Object && !f.schema.contains("properties") &&
                              !f.schema.contains("additionalProperties")) ||
                             f.kind == openapi::Kind::Any;
      if (!list && !free_form) continue;
      // A list's items as the schema takes them; a free-form member holds
      // a long list of numbers under a key of its own.
      std::string item = "0";
      if (list) {
        Json item_loc = f.loc;
        item_loc.push_back(0);
        if (const openapi::Field* of = op.field(item_loc))
          item = qm::to_json_text(openapi::detail::build(op, *of, nullptr, nullptr, Json()), qm::JsonStyle::Http);
      }
      const Json marker = Json::parse(std::string(kMarker));
      const openapi::Call call = openapi::request_with(doc, op, &f, free_form ? Json{{"extra", marker}} : marker);
      if (!call.body) continue;
      std::string text = qm::to_json_text(*call.body, qm::JsonStyle::Http);
      const std::size_t at = text.find(kMarker);
      if (at == std::string::npos) continue;
      const std::size_t room = kBodyLimit - (text.size() - marker_size);
      text.replace(at, marker_size, long_list(item, room));
      rows.push_back({op.name() + " " + f.where(), call.method, call.target, std::move(text)});
    }
  }
  return rows;
}

// A 503 says why, and is never the busy refusal of a body sent alone; any
// other status but 200 and a 4xx is a fault here.
::testing::AssertionResult answered(const Row& row, const Answer& a, bool alone) {
  const bool said = a.body.find("\"detail\"") != std::string::npos;
  const bool busy = a.body.find("busy with other large requests") != std::string::npos;
  if (a.status == 200 || (a.status >= 400 && a.status < 500)) return ::testing::AssertionSuccess();
  // A route may also answer 503 for a device that is not there.
  if (a.status == 503 && said && !(alone && busy)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << row.name << (alone ? " (alone)" : "") << ": "
                                       << (a.status == 0 ? std::string("no answer") : std::to_string(a.status)) << " "
                                       << a.body.substr(0, 300);
}

// A backend started under `address_space` bytes of address space (none
// under the address sanitizer, whose shadow alone passes any limit).
std::unique_ptr<BackendProcess> limited_backend(const fs::path& data, rlim_t address_space,
                                                std::map<std::string, std::string> env = {}) {
  rlimit before{};
  ::getrlimit(RLIMIT_AS, &before);
#if !defined(__SANITIZE_ADDRESS__)
  rlimit limited = before;
  limited.rlim_cur = std::min(before.rlim_max, address_space);
  ::setrlimit(RLIMIT_AS, &limited);
#else
  (void)address_space;
#endif
  env["QM_INTERNAL_TOKEN"] = kToken;
  env["QUILLMERE_USER_DATA"] = data.string();
  auto backend = std::make_unique<BackendProcess>(env, free_port());
  ::setrlimit(RLIMIT_AS, &before);
  return backend;
}

// Four large package saves at once, each a project whose bulk is one long
// list of zeros in a member no model declares: the backend lives, and each
// is answered with its reason.
TEST(LargeBodies, FourLargePackageSavesAtOnceLeaveTheBackendServing) {
  qm::test::TempDir dir("qm_large_saves");
  const fs::path data = dir.path() / "data";
  const fs::path allowed = dir.path() / "allowed";
  write_allowed_roots(data, allowed);
  auto backend = limited_backend(data, rlim_t{4'000'000} * 1024);
  ASSERT_TRUE(backend->wait_ready()) << backend->err();
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kMiB = 8;  // the sanitizer's own cost is several times the body's
#else
  constexpr std::size_t kMiB = 30;
#endif
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    const std::string head = "{\"project_name\": \"P\", \"package_path\": \"" +
                             (allowed / ("p" + std::to_string(i) + ".qmp")).string() +
                             "\", \"project\": {\"regions\": [], \"extra\": ";
    bodies.push_back(head + long_list("0", kMiB * 1048576 - head.size() - 2) + "}}");
  }
  const Row row{"POST /api/project/save-package", "POST", "/api/project/save-package", ""};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<Answer>> sent;
    for (const std::string& body : bodies)
      sent.push_back(
          std::async(std::launch::async, [&] { return exchange(backend->port(), row.method, row.target, body); }));
    for (auto& answer : sent) EXPECT_TRUE(answered(row, answer.get(), false));
    ASSERT_FALSE(backend->ended()) << backend->err().substr(0, 4000);
  }
  const Answer small = exchange(backend->port(), row.method, row.target,
                                "{\"project_name\": \"P\", \"package_path\": \"" + (allowed / "small.qmp").string() +
                                    "\", \"project\": {\"regions\": []}}");
  EXPECT_EQ(small.status, 200) << small.body;
}

TEST(LargeBodies, EveryRouteAnswersItsLargestBodiesAtOnceUnderAMemoryLimit) {
  qm::test::TempDir dir("qm_large_bodies");
  const fs::path data = dir.path() / "data";
  write_allowed_roots(data, dir.path() / "allowed");
  auto backend = limited_backend(data, kAddressSpace, {{"QUILLMERE_JSON_LIMIT", std::to_string(kBodyLimit)}});
  ASSERT_TRUE(backend->wait_ready()) << backend->err();

  const ClientResponse described =
      http_request(backend->port(), "GET", "/openapi.json", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_EQ(described.status, 200);
  const std::vector<Row> rows = rows_of(Json::parse(described.body));
  ASSERT_FALSE(rows.empty());

  std::vector<const Row*> refused_busy;
  for (std::size_t first = 0; first < rows.size(); first += kAtOnce) {
    const std::size_t last = std::min(rows.size(), first + kAtOnce);
    std::vector<std::future<Answer>> sent;
    for (std::size_t i = first; i < last; ++i) {
      sent.push_back(std::async(std::launch::async, [&, i] {
        return exchange(backend->port(), rows[i].method, rows[i].target, rows[i].body);
      }));
    }
    for (std::size_t i = first; i < last; ++i) {
      const Answer a = sent[i - first].get();
      EXPECT_TRUE(answered(rows[i], a, false));
      if (a.status == 503) refused_busy.push_back(&rows[i]);
    }
    ASSERT_FALSE(backend->ended()) << "the backend ended in the round of " << rows[first].name << ":\n"
                                   << backend->err().substr(0, 4000);
  }
  // What found no room beside the others is let in alone.
  for (const Row* row : refused_busy) {
    EXPECT_TRUE(answered(*row, exchange(backend->port(), row->method, row->target, row->body), true));
    ASSERT_FALSE(backend->ended()) << row->name << ":\n" << backend->err().substr(0, 4000);
  }
}

}  // namespace
}  // namespace qm::testing
