#pragma once
// What the fuzz of the whole HTTP surface shares: every route of the route
// table gets bodies, queries and path parameters generated from its request
// model, with boundary integers, NaN and infinities spelt as text, empty and
// huge texts, and paths to missing files, a FIFO, a folder, an empty file and
// files of the wrong format. Wrong input must never answer 500 and never hold
// a request past its bound. The seed is fixed and the count of requests per
// route bounded, so a run is repeatable and short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "../../http/free_form_bodies.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../../tools/json_schema_check.hpp"

namespace qm::app::route_fuzz {

namespace fs = std::filesystem;
using testing::free_form_body;
using testing::BackendProcess;
using testing::free_form_body;
using testing::FreeFormBody;

inline constexpr const char* kToken = "route-fuzz-token";
inline constexpr std::uint64_t kSeed = 0x5eed0153;
inline constexpr int kRequestsPerRoute = 14;
// A request of any route answers within this (sanitizer build, one core
// busy with its neighbours); past it the route counts as held.
inline constexpr std::chrono::seconds kRequestBound{10};

// Routes the fuzz leaves alone: one ends the backend under test, the
// socket has its own tests.
inline bool skipped(const RouteRow& row) {
  const std::string path = row.path;
  return path == "/api/shutdown" || row.kind == RequestKind::WebSocket;
}

// A PCM WAV of `frames` frames of a quiet ramp.
inline std::string tiny_wav(int frames) {
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string data;
  for (int i = 0; i < frames; ++i) le(data, static_cast<std::uint32_t>((i * 37) % 2000), 2);
  std::string out = "RIFF";
  le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, 44100, 4);
  le(out, 88200, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, static_cast<std::uint32_t>(data.size()), 4);
  return out + data;
}

struct Corpus {
  fs::path root;
  std::vector<std::string> paths;  // every hostile path, the good WAV last
  std::string wav;
  std::vector<fs::path> refused;  // system and key folders no route may make
};

inline Corpus make_corpus(const fs::path& root) {
  Corpus c;
  c.root = root;
  fs::create_directories(root / "folder" / "inner");
  c.wav = (root / "tone.wav").string();
  std::ofstream(c.wav, std::ios::binary) << tiny_wav(4410);
  std::ofstream(root / "empty.wav", std::ios::binary).flush();
  std::ofstream(root / "text.wav", std::ios::binary) << "this is not audio at all\n";
  std::ofstream(root / "noise.sf2", std::ios::binary) << std::string(300, '\x7f');
  std::ofstream(root / "truncated.wav", std::ios::binary) << tiny_wav(4410).substr(0, 60);
  std::ofstream(root / "fake.zip", std::ios::binary) << "PK\x03\x04" << std::string(100, '\0');
  // Sound files cut inside the RIFF header, inside the format chunk and just
  // after the data chunk's header.
  for (const std::size_t cut : {12, 30, 44})
    std::ofstream(root / ("cut" + std::to_string(cut) + ".wav"), std::ios::binary) << tiny_wav(4410).substr(0, cut);
  std::ofstream(root / "plain", std::ios::binary) << "a regular file\n";
  const std::string fifo = (root / "pipe.wav").string();
  ::mkfifo(fifo.c_str(), 0600);
  const std::string fifo_plain = (root / "pipe").string();
  ::mkfifo(fifo_plain.c_str(), 0600);
  c.paths = {fifo, fifo_plain, (root / "folder").string(), (root / "missing.wav").string(),
             (root / "empty.wav").string(), (root / "text.wav").string(), (root / "noise.sf2").string(),
             (root / "truncated.wav").string(), (root / "fake.zip").string(), (root / "cut12.wav").string(),
             (root / "cut30.wav").string(), (root / "cut44.wav").string(),
             // A file as a folder's parent.
             (root / "plain" / "out").string(), "/etc/passwd", "relative/name.wav",
             (root / "folder" / ".." / ".." / "escape.wav").string(), c.wav};
  return c;
}

class Generator {
 public:
  Generator(const Corpus& corpus, std::uint64_t seed) : corpus_(corpus), rng_(seed) {}

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }

  static bool path_like(const std::string& name) {
    for (const char* word : {"path", "dir", "folder", "file", "root", "output", "source", "target"}) {
      if (name.find(word) != std::string::npos) return true;
    }
    return false;
  }

  // A value the field's type accepts, as a careful client would send it.
  Json plausible(const ModelCatalog& catalog, const FieldType& t, const std::string& name, int depth) {
    using K = FieldType::Kind;
    switch (t.kind) {
      case K::String: {
        // A field with words takes one of them, one with a pattern a text it matches.
        if (t.bounds && !t.bounds->words.empty())
          for (const std::string& word : t.bounds->words)
            if (!word.empty()) return word;
        if (t.bounds && t.bounds->compiled)
          for (const char* text : {"a", "", "24"})
            if (t.bounds->compiled->fullmatch(text)) return Json(text);
        return path_like(name) ? Json(corpus_.wav) : Json("a");
      }
      case K::Integer:
      case K::IntOrStr: return 1;
      case K::Number: return 0.5;
      case K::Boolean: return false;
      case K::Object:
      case K::Map: return Json::object();
      case K::Any: return path_like(name) ? Json(corpus_.wav) : Json(1);
      case K::List:
        if (depth > 3 || !t.item) return Json::array();
        return Json::array({plausible(catalog, *t.item, name, depth + 1)});
      case K::Model: return model_body(catalog, t.model, depth + 1, 0.0);
    }
    return nullptr;
  }

  // A value at an edge: boundary numbers, texts that convert to NaN or
  // infinity, empty and huge texts, hostile paths, or a value of another type.
  Json extreme(const ModelCatalog& catalog, const FieldType& t, const std::string& name, int depth) {
    using K = FieldType::Kind;
    static const std::vector<Json> integers = {0,
                                               -1,
                                               2147483648LL,
                                               -2147483649LL,
                                               std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max(),
                                               std::numeric_limits<std::uint64_t>::max(),
                                               1e300,
                                               -1e300,
                                               "-9223372036854775808",
                                               "99999999999999999999999"};
    static const std::vector<Json> numbers = {"nan",
                                              "inf",
                                              "-inf",
                                              1e308,
                                              -1e308,
                                              5e-324,
                                              0.0,
                                              -1.0,
                                              std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max(),
                                              "1e400"};
    static const std::vector<Json> texts = {
        "",    " ",   std::string(70000, 'x'), "\xC3\xBF\xE2\x80\x94", "nan", "-9223372036854775808", "../../..",
        "%00", "a\nb"};
    static const std::vector<Json> others = {nullptr, Json::object(), Json::array(), true, 1e308, "x"};
    if (chance(0.08)) return pick(others);
    if (t.optional && chance(0.1)) return nullptr;
    switch (t.kind) {
      case K::String:
        if (path_like(name) || chance(0.25)) return pick(corpus_.paths);
        return pick(texts);
      case K::Integer: return pick(integers);
      case K::IntOrStr: return chance(0.5) ? pick(integers) : pick(texts);
      case K::Number: return chance(0.85) ? pick(numbers) : pick(integers);
      case K::Boolean: return chance(0.5);
      case K::Object:
      case K::Map:
      case K::Any:
        if (path_like(name)) return pick(corpus_.paths);
        return pick(std::vector<Json>{Json::object(), Json::array(), pick(numbers), pick(integers), pick(texts)});
      case K::List: {
        if (depth > 3 || !t.item || chance(0.3)) return Json::array();
        Json list = Json::array();
        const int n = chance(0.2) ? 200 : 1 + static_cast<int>(rng_() % 3);
        for (int i = 0; i < n; ++i)
          list.push_back(chance(0.5) ? extreme(catalog, *t.item, name, depth + 1)
                                     : plausible(catalog, *t.item, name, depth + 1));
        return list;
      }
      case K::Model: return model_body(catalog, t.model, depth + 1, 0.4);
    }
    return nullptr;
  }

  // A body of `model`: every required field and some optional ones, each
  // field at an edge with probability `wild`.
  Json model_body(const ModelCatalog& catalog, const std::string& model, int depth, double wild) {
    Json out = Json::object();
    const ModelSpec* spec = catalog.find(model);
    if (spec == nullptr || depth > 4) return out;
    for (const FieldSpec& f : spec->fields()) {
      if (!f.required() && !chance(wild > 0 ? 0.6 : 0.2)) continue;
      out[f.name] = chance(wild) ? extreme(catalog, f.type, f.name, depth) : plausible(catalog, f.type, f.name, depth);
    }
    return out;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  const Corpus& corpus_;
  std::mt19937_64 rng_;
};

inline std::string query_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct Answer {
  int status = 0;  // 0: no answer within the bound
  std::string body;
  std::string media;  // the Content-Type without its parameters
  double seconds = 0;
};

inline Answer send(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                   std::chrono::seconds bound = kRequestBound) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  Answer a;
  const auto start = std::chrono::steady_clock::now();
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  std::string failure = "no answer within the bound";
  // Asynchronous steps, so that the stream's deadline holds for each of them.
  stream.expires_after(bound);
  stream.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return void(failure = ec.message());
    bhttp::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) return void(failure = wec.message());
      bhttp::async_read(stream, buffer, parser, [&](beast::error_code rec, std::size_t) {
        if (rec) return void(failure = rec.message());
        a.status = static_cast<int>(parser.get().result_int());
        a.body = parser.get().body();
        const std::string type(parser.get()[bhttp::field::content_type]);
        a.media = type.substr(0, type.find(';'));
      });
    });
  });
  ioc.run();
  if (a.status == 0) a.body = failure;
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return a;
}

// Fills "{name}" segments of a route path.
inline std::string fill_path(std::string path, const Json& params) {
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string key = "{" + it.key() + "}";
    auto at = path.find(key);
    if (at == std::string::npos) continue;
    std::string value = query_text(*it);
    if (value.empty()) value = "x";
    path.replace(at, key.size(), testing::url_encode(value));
  }
  return path;
}

struct Finding {
  std::string line;
};

// What the API description says of one answer of `row`: "" when the status
// is one the operation lists and a JSON body fits the schema listed for it,
// else the mismatch.
inline std::string undocumented(const Json& api, const RouteRow& row, const Answer& a) {
  // Looked up without operator[], which a const document must not be asked
  // for a key it lacks.
  const auto member = [](const Json& node, const std::string& key) -> const Json* {
    if (!node.is_object()) return nullptr;
    const auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
  };
  const Json* paths = member(api, "paths");
  const Json* route = paths != nullptr ? member(*paths, row.path) : nullptr;
  const Json* op = route != nullptr ? member(*route, to_lower(row.method)) : nullptr;
  const Json* responses = op != nullptr ? member(*op, "responses") : nullptr;
  if (responses == nullptr) return "the document has no such operation";
  const std::string exact = std::to_string(a.status);
  const Json* answer = member(*responses, exact);
  const std::string key = answer != nullptr ? exact : exact.substr(0, 1) + "XX";
  if (answer == nullptr) answer = member(*responses, key);
  if (answer == nullptr) return "status " + exact + " is not listed";
  if (a.media != "application/json") return "";
  const Json* content = member(*answer, "content");
  const Json* json = content != nullptr ? member(*content, "application/json") : nullptr;
  const Json* schema = json != nullptr ? member(*json, "schema") : nullptr;
  if (schema == nullptr) return "a JSON body where the document lists none for " + key;
  const auto body = try_parse_json(a.body);
  if (!body) return "a body that is no JSON";
  const std::string mismatch = test::SchemaCheck(api).mismatch(*body, *schema);
  return mismatch.empty() ? "" : key + ": " + mismatch;
}

// A backend whose only allowed root holds the corpus; its own home and no
// desktop, so nothing of the machine it runs on is touched.
class RouteFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qm_route_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    const fs::path data = base_ / "data";
    const fs::path home = base_ / "home";
    const fs::path stand_ins = base_ / "bin";
    fs::create_directories(home);
    fs::create_directories(stand_ins);
    // The folder opener is a stand-in: the fuzz opens no window.
    std::ofstream(stand_ins / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(stand_ins / "xdg-open", fs::perms::owner_all);
    corpus_ = make_corpus(base_ / "allowed");
    // The backend starts in a working folder of this test's own: the test
    // program's folder is shared with tests running beside it, whose files
    // would read as made by a request.
    previous_cwd_ = fs::current_path();
    fs::create_directories(base_ / "work");
    fs::current_path(base_ / "work");
    // System and key folders, offered as every folder a request names.
    corpus_.refused = {fs::path("/etc") / ("qm-route-fuzz-" + std::to_string(::getpid())), home / ".ssh" / "qm-fuzz"};
    for (const fs::path& folder : corpus_.refused) corpus_.paths.insert(corpus_.paths.end() - 1, folder.string());
    testing::write_allowed_roots(data, base_ / "allowed");
    const char* path_env = std::getenv("PATH");
    be_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", data.string()},
                                           {"HOME", home.string()},
                                           {"QM_DOCUMENTS_ROOT", (home / "Documents").string()},
                                           {"DISPLAY", ""},
                                           {"PATH",
                                            stand_ins.string() + ":" + (path_env ? path_env : "/usr/bin:/bin")}},
        testing::free_port());
    ASSERT_TRUE(be_->wait_ready()) << be_->err();
    port_ = be_->port();
  }
  void TearDown() override {
    // A request held on a named pipe keeps its thread: the process is
    // ended outright.
    if (be_) {
      be_->signal(SIGKILL);
      be_->wait_exit();
    }
    be_.reset();
    // No route made a refused folder (the refusal is the write gate's).
    for (const fs::path& folder : corpus_.refused) {
      std::error_code gone;
      EXPECT_FALSE(fs::exists(folder, gone)) << "a request made " << folder;
      fs::remove_all(folder, gone);
    }
    // What a relative path made in the backend's working folder goes with
    // it.
    fs::current_path(previous_cwd_);
    fs::remove_all(base_);
  }

  fs::path base_;
  fs::path previous_cwd_;
  Corpus corpus_;
  std::unique_ptr<BackendProcess> be_;
  std::uint16_t port_ = 0;
};

// Runs `each` over the rows on eight threads and gathers what it finds.
inline std::vector<std::string> over_routes(
    const std::vector<const RouteRow*>& rows,
    const std::function<void(const RouteRow&, std::vector<std::string>&)>& each) {
  std::mutex mu;
  std::vector<std::string> findings;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) {
      std::vector<std::string> found;
      each(*rows[i], found);
      std::lock_guard lock(mu);
      for (std::string& f : found) {
        std::fprintf(stderr, "FINDING %s\n", f.substr(0, 300).c_str());
        findings.push_back(std::move(f));
      }
    }
  };
  // QM_ROUTE_FUZZ_THREADS=1 names the very request behind a finding that
  // shows only on disk.
  const char* threads_env = std::getenv("QM_ROUTE_FUZZ_THREADS");
  const int count = threads_env != nullptr ? std::max(1, std::atoi(threads_env)) : 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return findings;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace qm::app::route_fuzz
