// A fuzz of the whole HTTP surface: every route of the route table gets
// bodies, queries and path parameters generated from its request model, with
// boundary integers, NaN and infinities spelt as text, empty and huge texts,
// and paths to missing files, a FIFO, a folder, an empty file and files of
// the wrong format. Wrong input must never answer 500 and never hold a
// request past its bound. The seed is fixed and the count of requests per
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
#include "../http/free_form_bodies.hpp"
#include "../http/http_backend_process.hpp"
#include "../http/http_test_client.hpp"
#include "../tools/json_schema_check.hpp"

namespace qm::app {

using testing::FreeFormBody;
using testing::free_form_body;
namespace {

namespace fs = std::filesystem;
using testing::BackendProcess;

constexpr const char* kToken = "route-fuzz-token";
constexpr std::uint64_t kSeed = 0x5eed0153;
constexpr int kRequestsPerRoute = 14;
// A request of any route answers within this (sanitizer build, one core
// busy with its neighbours); past it the route counts as held.
constexpr std::chrono::seconds kRequestBound{10};

// Routes the fuzz leaves alone: one ends the backend under test, the
// socket has its own tests.
bool skipped(const RouteRow& row) {
  const std::string path = row.path;
  return path == "/api/shutdown" || row.kind == RequestKind::WebSocket;
}

// A PCM WAV of `frames` frames of a quiet ramp.
std::string tiny_wav(int frames) {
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

Corpus make_corpus(const fs::path& root) {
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

std::string query_text(const Json& v) {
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

Answer send(std::uint16_t port, const std::string& method, const std::string& target,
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
std::string fill_path(std::string path, const Json& params) {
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
std::string undocumented(const Json& api, const RouteRow& row, const Answer& a) {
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

// An integer sent to a field, and whether the request model refuses it.
struct IntegerCase {
  std::int64_t value;
  bool refused;
};

// A backend whose only allowed root holds the corpus; its own home and no
// desktop, so nothing of the machine it runs on is touched.
class RouteFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qm_route_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    const fs::path data = base_ / "data";
    const fs::path home = base_ / "home";
    const fs::path stubs = base_ / "bin";
    fs::create_directories(home);
    fs::create_directories(stubs);
    // The folder opener is a stand-in: the fuzz opens no window.
    std::ofstream(stubs / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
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
                                           {"PATH", stubs.string() + ":" + (path_env ? path_env : "/usr/bin:/bin")}},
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

// Opening a named pipe waits for a writer: every route that opens a user's
// file refuses one (and a folder) before opening, at once, with 400.
TEST_F(RouteFuzz, RoutesThatOpenAUsersFileRefuseANamedPipeAtOnce) {
  const std::string fifo = (base_ / "allowed" / "pipe.wav").string();
  const std::string folder = (base_ / "allowed" / "folder").string();
  const std::string q = testing::url_encode(fifo);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/audio?path=" + q, ""},
      {"GET", "/api/sample/metadata?path=" + q, ""},
      {"GET", "/api/sample/waveform?path=" + q, ""},
      {"GET", "/api/sample/stereo-diagnostic?path=" + q, ""},
      {"POST", "/api/audio/detect-root-key", Json{{"samplePath", fifo}}.dump()},
      {"POST", "/api/nki/load", Json{{"nki_path", fifo}}.dump()},
      {"POST", "/api/sf2/load", Json{{"sf2_path", fifo}}.dump()},
      {"POST", "/api/project/load-package", Json{{"package_path", fifo}}.dump()},
      {"POST", "/api/process/revert-loop", Json{{"sample_path", fifo}}.dump()},
      {"POST", "/api/process/apply-xfade",
       Json{{"sample_path", fifo}, {"loop_start", 0}, {"loop_end", 100}, {"xfade_ms", 5.0}}.dump()},
      {"POST", "/api/samples/duplicate-file", Json{{"sample_path", fifo}}.dump()},
      {"POST", "/api/project/export-ppf-drumkit",
       Json{{"output_dir", (base_ / "allowed" / "kit").string()},
            {"regions", Json::array({Json{{"absolute_path", corpus_.wav}, {"lokey", 36}, {"hikey", 36}}})},
            {"ppf_source_path", fifo}}
           .dump()},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.target << ": " << a.body;
    if (a.status != 0) {
      EXPECT_EQ(qm::parse_json(a.body).value("detail", std::string()), fifo + " is a named pipe, not a regular file.")
          << c.target;
    }
  }
  // The loudness of several files answers each one: a named pipe among
  // them is an error of its own, at once.
  const Answer loud = send(port_, "POST", "/api/process/analyze-loudness", {{"Content-Type", "application/json"}},
                           Json{{"paths", Json::array({fifo, corpus_.wav})}}.dump());
  EXPECT_EQ(loud.status, 200) << loud.body;
  EXPECT_NE(loud.body.find("is a named pipe, not a regular file."), std::string::npos) << loud.body;
  const Answer dir = send(port_, "GET", "/api/sample/metadata?path=" + testing::url_encode(folder), {}, "");
  EXPECT_EQ(dir.status, 400) << dir.body;
  EXPECT_NE(dir.body.find("is a folder, not a regular file"), std::string::npos) << dir.body;
}

// Findings of the fuzz, kept as cases: values the request models accept but
// a step cannot use (422 naming the field, in the form of a request model's
// refusal), audio the reader does not recognise, files of the wrong format,
// audio with no loop and an output folder named under a file answer 4xx
// with their reason, never 500.
TEST_F(RouteFuzz, ValuesAStepCannotUseAnswer4xx) {
  const std::string wav = corpus_.wav;
  const fs::path allowed = base_ / "allowed";
  const std::string text = (allowed / "text.wav").string();
  const std::string short_wav = (allowed / "short.wav").string();
  std::ofstream(short_wav, std::ios::binary) << tiny_wav(100);
  const std::string long_name = (allowed / (std::string(240, 'n') + ".wav")).string();
  std::ofstream(long_name, std::ios::binary) << tiny_wav(4410);
  const Json region = {{"sample", "tone.wav"}, {"absolute_path", wav}, {"pitch_keycenter", 72}, {"lokey", 0},
                       {"hikey", 127},         {"lovel", 0},           {"hivel", 127},          {"volume", 0.0}};
  Json loud = region;
  loud["volume"] = 1.7e308;
  struct Case {
    const char* route;
    Json body;
    int status;
    const char* reason;
    Json loc = nullptr;                // the field named, when the value is a field's
    const char* type = "value_error";  // of the issue at `loc`
  };
  const std::vector<Case> cases = {
      // Past what any sample has: refused at the door, naming the range.
      {"/api/process/quick-loop",
       {{"sample_path", wav},
        {"loop_start_pct", 0.5},
        {"loop_end_pct", std::numeric_limits<std::int64_t>::max()},
        {"xfade_pct", 0.5}},
       422,
       "between 0 and 100",
       Json::array({"body", "loop_end_pct"}),
       "less_than_equal"},
      {"/api/process/quick-loop",
       {{"sample_path", wav}, {"loop_start_pct", 0.5}, {"loop_end_pct", 1e308}, {"xfade_pct", 0.5}},
       422,
       "between 0 and 100",
       Json::array({"body", "loop_end_pct"}),
       "less_than_equal"},
      {"/api/process/synthesis",
       {{"sample_path", wav},
        {"semitones", 1e308},
        {"preserve_formants", false},
        {"output_dir", (allowed / "out").string()}},
       422,
       "between -48 and 48",
       Json::array({"body", "semitones"}),
       "less_than_equal"},
      {"/api/process/leveling",
       {{"regions", Json::array({region})}, {"anchor_note", 72}, {"tilt_db", 1e300}, {"output_dir", allowed.string()}},
       422,
       "between -24 and 24",
       Json::array({"body", "tilt_db"}),
       "less_than_equal"},
      // A region's own volume past what a player holds: the volume is named,
      // not the tilt.
      {"/api/process/leveling",
       {{"regions", Json::array({region, loud})},
        {"anchor_note", 72},
        {"tilt_db", 0},
        {"output_dir", allowed.string()}},
       422,
       "outside -144 to +24 dB",
       Json::array({"body", "regions", 1, "volume"})},
      {"/api/process/normalize", {{"sample_path", text}}, 400, "Format not recognised"},
      {"/api/process/swap-stereo-sides", {{"sample_path", wav}, {"output_dir", wav}}, 400, "Not a directory"},
      {"/api/instrument-capture/save",
       {{"wav_base64", "UklGRg=="},
        {"filename", "a.wav"},
        {"output_dir", wav + "/sub"},
        {"project_name", "P"},
        {"region", Json::object()}},
       400,
       "Could not create output folder"},
      // Exports into a folder named under a file.
      {"/api/project/save-package",
       {{"project_name", "a"}, {"output_dir", wav}, {"project", Json::object()}},
       400,
       "Not a directory"},
      {"/api/project/export-txprog", {{"output_dir", wav}, {"regions", Json::array({region})}}, 400, "' is a file."},
      {"/api/sf2/load", {{"sf2_path", text}}, 400, "Failed to parse SF2 file: "},
      {"/api/gig/load", {{"gig_path", text}}, 400, "Failed to parse GIG file: "},
      {"/api/txprog/load", {{"txprog_path", text}}, 400, "Failed to parse TxProg file: "},
      // Audio too short to hold a loop.
      {"/api/process/auto-loop", {{"sample_path", short_wav}}, 422, "too short to loop"},
      // A bank sent under a name past what the bank's name holds, refused
      // at the door.
      {"/api/project/export-sf2",
       {{"project_name", std::string(70000, 'x')},
        {"output_dir", (allowed / "bank").string()},
        {"regions", Json::array({region})}},
       422,
       "String should have at most 4096 bytes",
       Json::array({"body", "project_name"}),
       "string_too_long"},
      // Folders and a package named by a relative path would land in the
      // backend's working folder.
      {"/api/process/swap-stereo-sides",
       {{"sample_path", wav}, {"output_dir", "relative/out"}},
       400,
       "an output folder is named by its full path"},
      {"/api/preflight",
       {{"path", "None"},
        {"sample_rate", 44100},
        {"blocksize", 512},
        {"project_name", "Set"},
        {"output_dir", "relative/out"},
        {"range_start", 60},
        {"range_end", 60},
        {"sample_every", 1},
        {"velocity_layers", 1},
        {"round_robin", 1},
        {"sustain_seconds", 1.0},
        {"release_seconds", 0.5},
        {"one_shot", false},
        {"auto_loop_mode", "None"},
        {"input_gain_db", 0.0}},
       400,
       "an output folder is named by its full path"},
      {"/api/project/save-package",
       {{"project_name", "a"}, {"output_dir", "relative/out"}, {"project", Json::object()}},
       400,
       "an output folder is named by its full path"},
      {"/api/project/save-package",
       {{"project_name", "a"}, {"output_dir", allowed.string()}, {"package_path", "x"}, {"project", Json::object()}},
       400,
       "a package is named by its full path"},
      // A source name so long that its shifted copy's name fits no disk.
      {"/api/process/synthesis",
       {{"sample_path", long_name},
        {"semitones", 3},
        {"preserve_formants", false},
        {"output_dir", (allowed / "synth").string()}},
       400,
       "is longer than a file name may be (255 bytes)."},
      // Offsets that would place two waves gigabytes apart.
      {"/api/process/merge-waves",
       {{"output_dir", (allowed / "merged").string()},
        {"target", {{"sample_path", wav}, {"offset", 2147483648LL}}},
        {"source", {{"sample_path", wav}}}},
       422,
       "a merge spans at most"},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body.dump().substr(0, 300) << ": " << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.route << ": " << a.body;
    if (c.loc.is_null()) continue;
    const Json detail = qm::parse_json(a.body).value("detail", Json());
    ASSERT_TRUE(detail.is_array() && detail.size() == 1) << c.route << ": " << a.body;
    EXPECT_EQ(detail[0].value("loc", Json()), c.loc) << c.route << ": " << a.body;
    EXPECT_EQ(detail[0].value("type", Json()), c.type) << a.body;
  }
  // Refused before their folders were made.
  EXPECT_FALSE(fs::exists(allowed / "synth"));
  EXPECT_FALSE(fs::exists(allowed / "bank"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x.qmp"));
}

// A sampling run streams its progress: what the request got wrong answers
// before the stream opens, as 4xx with its reason (after the first event it
// could only break the stream), and a plan too large to lay out is refused
// at once.
TEST_F(RouteFuzz, SamplingRequestsAreRefusedBeforeTheirStreamOpens) {
  const fs::path allowed = base_ / "allowed";
  const std::string plain = (allowed / "plain").string();
  Generator gen(corpus_, kSeed);
  std::vector<Json> velocities;
  for (int v = 1; v <= 127; ++v) velocities.push_back(v);
  struct Case {
    const char* route;
    const char* model;
    Json fields;
    int status;
    std::string reason;
  };
  const std::string under_file = "The output folder cannot be made: '" + plain + "' is a file.";
  const std::vector<Case> cases = {
      {"/api/sample/hardware", "HardwareSamplePayload", {{"output_dir", plain}}, 400, under_file},
      {"/api/sample/hardware", "HardwareSamplePayload", {{"output_dir", plain + "/sub"}}, 400, under_file},
      {"/api/sample/hardware", "HardwareSamplePayload", {{"output_dir", "/etc/passwd"}}, 403, "Refusing to write"},
      {"/api/sample", "RealtimeSamplePayload", {{"output_dir", plain}, {"sample_rate", 48000}}, 400, under_file},
      // Every note at every velocity, four rounds, legato both ways: about
      // two hundred thousand renders.
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", 0},
        {"end_note", 127},
        {"step_size", 1},
        {"velocities", velocities},
        {"round_robins", 4},
        {"capture_legato_up", true},
        {"capture_legato_down", true}},
       422,
       "The sampling plan would hold more than 65536 renders"},
      // Sixty-five thousand notes below MIDI's range, or billions with no
      // round to take them in: the door refuses them before any plan is
      // built.
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", -65000},
        {"end_note", 127},
        {"step_size", 1},
        {"velocities", Json::array({1})},
        {"ambience_bus", 1},
        {"capture_legato_up", true}},
       422,
       R"("loc":["body","start_note"],"msg":"Input should be between 0 and 127")"},
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", -2147483649LL},
        {"round_robins", -2147483649LL}},
       422,
       R"("loc":["body","start_note"],"msg":"Input should be between 0 and 127")"},
      // On a plan the check accepts, the legato pairs of every note on an
      // ambience bus are refused by the session's own rule.
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", 0},
        {"end_note", 127},
        {"step_size", 1},
        {"velocities", Json::array({1})},
        {"ambience_bus", 1},
        {"capture_legato_up", true}},
       400,
       "Ambience output cannot be sampled with legato."},
  };
  // The folder refusals are checked with a plan the plan check accepts: it
  // runs first, and the generated values would meet it before the folder.
  const Json sound_plan{{"start_note", 60},    {"end_note", 60},       {"velocities", Json::array({100})},
                        {"round_robins", 1},   {"sample_rate", 48000}, {"sustain_time", 1.0},
                        {"release_time", 0.5}, {"bit_depth", "24"},    {"trim_threshold", -60.0},
                        {"tempo", nullptr}};
  for (const Case& c : cases) {
    Json body = gen.model_body(ModelCatalog::instance(), c.model, 0, 0.0);
    {
      for (auto it = sound_plan.begin(); it != sound_plan.end(); ++it)
        if (body.contains(it.key())) body[it.key()] = *it;
      if (body.contains("hardware") && body["hardware"].is_object() && body["hardware"].contains("sample_rate"))
        body["hardware"]["sample_rate"] = 48000;
      // A native session's generated plug-in slots would be refused on
      // their own account, whichever check runs first: it renders none here.
      if (body.contains("slots")) body["slots"] = nullptr;
    }
    for (auto it = c.fields.begin(); it != c.fields.end(); ++it) body[it.key()] = *it;
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.fields.dump().substr(0, 200) << ": " << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.route << ": " << a.body;
    EXPECT_LT(a.seconds, static_cast<double>(kRequestBound.count())) << c.route;
  }
}

// Sound-file failures answer by the library's class of error, whichever
// route caught them: a file that is no audio, a WAV cut before its data, a
// sample that is no audio file and a file that cannot be read are each the
// request's fault (400 with the reason), as is a value a plan cannot use
// (422).
TEST_F(RouteFuzz, FilesThatAreNoAudioOrCannotBeReadAre4xxOnEveryRoute) {
  const fs::path allowed = base_ / "allowed";
  const std::string text = (allowed / "text.wav").string();
  const std::string cut = (allowed / "cut30.wav").string();
  std::ofstream(allowed / "notes.txt") << "notes\n";
  const auto region = [](const std::string& path) {
    return Json{{"sample", fs::path(path).filename().string()},
                {"absolute_path", path},
                {"pitch_keycenter", 60},
                {"lokey", 0},
                {"hikey", 127},
                {"lovel", 1},
                {"hivel", 127}};
  };
  const std::string out = (allowed / "out").string();
  struct Case {
    const char* route;
    Json body;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/api/audio/detect-root-key", {{"samplePath", text}}, 400, "Failed to load audio: "},
      {"/api/audio/measure-fine-tune", {{"samplePath", text}, {"rootKey", 60}}, 400, "Failed to load audio: "},
      {"/api/process/merge-waves",
       {{"output_dir", out}, {"target", {{"sample_path", text}}}, {"source", {{"sample_path", corpus_.wav}}}},
       400,
       text},
      {"/api/process/swap-stereo-sides", {{"output_dir", out}, {"paths", Json::array({text})}}, 400, text},
      {"/api/project/export-ppf", {{"output_dir", out}, {"regions", Json::array({region(cut)})}}, 400, "cut30.wav"},
      {"/api/project/export-sf2",
       {{"output_dir", out}, {"regions", Json::array({region((allowed / "notes.txt").string())})}},
       400,
       "Refusing to copy a non-audio file as a sample: notes.txt"},
      {"/api/gig/load", {{"gig_path", "/proc/self/mem"}}, 400, "Cannot read /proc/self/mem to identify it: "},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.route << ": " << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.route << ": " << a.body;
  }
  // A sampling plan whose step no plan can take, refused at the door.
  Generator gen(corpus_, kSeed);
  Json open = gen.model_body(ModelCatalog::instance(), "NativeSamplingOpenPayload", 0, 0.0);
  // Sound otherwise: the one plan check runs first.
  const Json sound{{"start_note", 60},    {"end_note", 60},       {"velocities", Json::array({100})},
                   {"round_robins", 1},   {"sample_rate", 48000}, {"sustain_time", 1.0},
                   {"release_time", 0.5}, {"bit_depth", "24"}};
  for (auto it = sound.begin(); it != sound.end(); ++it)
    if (open.contains(it.key())) open[it.key()] = *it;
  open["step_size"] = -1;
  const Answer a =
      send(port_, "POST", "/api/sample/native-session/open", {{"Content-Type", "application/json"}}, open.dump());
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_NE(a.body.find(R"("loc":["body","step_size"],"msg":"Input should be between 1 and 127")"), std::string::npos)
      << a.body;
}

// A refused import leaves nothing behind: no private folder for its
// content, no allowed root, no cached voice.
TEST_F(RouteFuzz, RefusedImportsLeaveNoFolderOrRoot) {
  const fs::path data = base_ / "data";
  const auto roots_text = [&] {
    std::ifstream in(data / ".allowed_roots.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto private_folders = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      if (path.find("materialized-audio/") != std::string::npos && it.depth() >= 2) found.push_back(path);
      if (path.find("ppf-uvf/") != std::string::npos) found.push_back(path);
    }
    return found;
  };
  const std::string before = roots_text();
  const fs::path allowed = base_ / "allowed";
  std::ofstream(allowed / "wrong.sf2") << "RIFF\x10\0\0\0sfbkLIST not a bank";
  std::ofstream(allowed / "wrong.gig") << "not a gig file at all";
  std::ofstream(allowed / "wrong.qmp") << "not a package";
  std::ofstream(allowed / "wrong.ppf") << "not a pack";
  struct Case {
    const char* route;
    Json body;
  };
  const std::vector<Case> cases = {
      {"/api/sf2/load", {{"sf2_path", (allowed / "wrong.sf2").string()}}},
      {"/api/gig/load", {{"gig_path", (allowed / "wrong.gig").string()}}},
      {"/api/project/load-package", {{"package_path", (allowed / "wrong.qmp").string()}}},
      {"/api/ppf/load", {{"ppf_path", (allowed / "wrong.ppf").string()}}},
      {"/api/ppf/load", {{"ppf_path", corpus_.wav}}},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, c.body.dump());
    EXPECT_GE(a.status, 400) << c.route << ": " << a.body;
    EXPECT_LT(a.status, 500) << c.route << ": " << a.body;
    EXPECT_EQ(private_folders(), std::vector<std::string>()) << c.route;
  }
  EXPECT_EQ(roots_text(), before);
}

// Runs `each` over the rows on eight threads and gathers what it finds.
std::vector<std::string> over_routes(const std::vector<const RouteRow*>& rows,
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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The two requests that once ended the backend: an index and a loop end at
// the ends of the 64-bit range are refused at the door, naming the field.
TEST_F(RouteFuzz, IntegersAtTheEndsOfTheRangeAre422NamingTheField) {
  const std::string wav = corpus_.wav;
  struct Case {
    const char* route;
    Json body;
    const char* field;
  };
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"/api/process/zero-crossing", {{"sample_path", wav}, {"index", hi}}, "index"},
      {"/api/process/zero-crossing", {{"sample_path", wav}, {"index", lo}}, "index"},
      {"/api/process/one-cycle-loop",
       {{"sample_path", wav}, {"loop_start", 0}, {"loop_end", lo}, {"action", "double"}},
       "loop_end"},
      {"/api/process/one-cycle-loop",
       {{"sample_path", wav}, {"loop_start", lo}, {"loop_end", hi}, {"action", "half"}},
       "loop_start"},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, c.body.dump());
    ASSERT_EQ(a.status, 422) << c.route << " " << c.body.dump() << ": " << a.body;
    const Json detail = qm::parse_json(a.body).value("detail", Json());
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << a.body;
    EXPECT_EQ(detail[0].value("loc", Json()), Json::array({"body", c.field})) << a.body;
  }
  // Values inside the door but far outside the file are refused naming the
  // field, not computed with (a position below the file's start is the
  // door's, which no file has).
  for (const std::int64_t index : {std::int64_t{9007199254740991}}) {
    const Answer a = send(port_, "POST", "/api/process/zero-crossing", {{"Content-Type", "application/json"}},
                          Json{{"sample_path", wav}, {"index", index}}.dump());
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_NE(a.body.find("lies outside the sample"), std::string::npos) << a.body;
  }
  const Answer loop = send(
      port_, "POST", "/api/process/one-cycle-loop", {{"Content-Type", "application/json"}},
      Json{
          {"sample_path", wav}, {"loop_start", -9007199254740991}, {"loop_end", 9007199254740991}, {"action", "double"}}
          .dump());
  EXPECT_LT(loop.status, 500) << loop.body;
  const Answer alive = send(port_, "GET", "/api/export/progress", {}, "");
  EXPECT_EQ(alive.status, 200) << alive.body;
}

// Every integer field of every route's body or query, one at a time, at the
// ends of the 64-bit range (422 naming the field), at ±2^31 and at -1 (any
// answer but a server error), the rest of the request as a careful client
// sends it.
TEST_F(RouteFuzz, EveryIntegerFieldTakesTheExtremes) {
  std::vector<const RouteRow*> rows;
  for (const RouteRow& row : route_table()) {
    const bool carries = row.kind == RequestKind::Body || row.kind == RequestKind::Query;
    if (!skipped(row) && carries && row.model != nullptr) rows.push_back(&row);
  }
  const std::uint16_t port = port_;
  const Corpus& corpus = corpus_;
  std::atomic<int> sent{0};
  const std::vector<IntegerCase> values = {{std::numeric_limits<std::int64_t>::max(), true},
                                           {std::numeric_limits<std::int64_t>::min(), true},
                                           {std::int64_t{1} << 31, false},
                                           {-(std::int64_t{1} << 31), false},
                                           {-1, false}};
  const auto findings = over_routes(rows, [&](const RouteRow& row, std::vector<std::string>& found) {
    const bool query = row.kind == RequestKind::Query;
    const ModelCatalog& catalog = query ? route_parameter_catalog() : ModelCatalog::instance();
    const ModelSpec* spec = catalog.find(row.model);
    if (spec == nullptr) return;
    Generator gen(corpus, kSeed ^ std::hash<std::string>{}(row.path));
    for (const FieldSpec& f : spec->fields()) {
      if (f.type.kind != FieldType::Kind::Integer) continue;
      for (const IntegerCase& v : values) {
        Json body = gen.model_body(catalog, row.model, 0, 0.0);
        body[f.name] = v.value;
        std::string target = row.path;
        std::string text;
        std::vector<std::pair<std::string, std::string>> headers;
        if (query) {
          std::string qs;
          for (auto it = body.begin(); it != body.end(); ++it)
            if (!it->is_null()) qs += (qs.empty() ? "?" : "&") + it.key() + "=" + testing::url_encode(query_text(*it));
          target += qs;
        } else {
          text = body.dump();
          headers.emplace_back("Content-Type", "application/json");
        }
        const Answer a = send(port, row.method, target, headers, text);
        ++sent;
        const std::string line = std::string(row.method) + " " + target.substr(0, 200) + " " + f.name + "=" +
                                 std::to_string(v.value) + " -> " + std::to_string(a.status) + ": " +
                                 a.body.substr(0, 300);
        // 503: a service the machine lacks (no MIDI output to send a panic
        // to), answered for a value the route takes.
        if (a.status == 0 || (a.status >= 500 && a.status != 501 && a.status != 503)) {
          found.push_back(line);
        } else if (v.refused) {
          const Json detail = a.status == 422 ? qm::parse_json(a.body).value("detail", Json()) : Json();
          const Json loc = Json::array({query ? "query" : "body", f.name});
          bool named = false;
          if (detail.is_array())
            for (const Json& issue : detail) named = named || issue.value("loc", Json()) == loc;
          if (!named) found.push_back("not refused at the door: " + line);
        }
      }
    }
  });
  const Answer alive = send(port, "GET", "/api/export/progress", {}, "");
  EXPECT_EQ(alive.status, 200) << alive.body;
  EXPECT_TRUE(findings.empty()) << findings.size() << " of " << sent.load() << " requests failed:\n"
                                << joined(findings);
}

TEST_F(RouteFuzz, NoRouteAnswers500OrHoldsARequestForWrongInput) {
  const Corpus& corpus = corpus_;
  const std::uint16_t port = port_;
  std::vector<const RouteRow*> rows;
  for (const RouteRow& row : route_table())
    if (!skipped(row)) rows.push_back(&row);

  // The backend works in this test's working folder: a relative path a
  // route takes lands there, outside the data folder and every output the request may
  // make. What appears there is a finding, named with the request that was
  // answered last (QM_ROUTE_FUZZ_THREADS=1 names the very one).
  const fs::path working = fs::current_path();
  const auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  };
  const std::set<std::string> working_before = names_in(working);
  std::mutex working_mu;
  // The description the answers are held to, as a browser reads it: without
  // the token.
  const Answer described = send(port, "GET", "/openapi.json", {{"Authorization", ""}}, "");
  ASSERT_EQ(described.status, 200) << described.body;
  const Json api = parse_json(described.body);

  // Outside CI the run may go on for QM_ROUTE_FUZZ_SECONDS, a round of
  // fresh seeds at a time; the first round is always the fixed one.
  const char* budget_env = std::getenv("QM_ROUTE_FUZZ_SECONDS");
  const double budget = budget_env != nullptr ? std::atof(budget_env) : 0.0;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> sent{0};
  std::vector<std::string> findings;
  int rounds = 0;

  // Outside CI, QM_ROUTE_FUZZ_LARGE_CLIENTS clients send large bodies beside
  // the fuzz for as long as it runs (free-form lists of about
  // QM_ROUTE_FUZZ_LARGE_MIB each to the routes that take them): each is
  // answered 200, a 4xx or 503 with its reason, and none ends the backend.
  const char* large_env = std::getenv("QM_ROUTE_FUZZ_LARGE_CLIENTS");
  const int large_clients = large_env != nullptr ? std::atoi(large_env) : 0;
  const char* large_mib_env = std::getenv("QM_ROUTE_FUZZ_LARGE_MIB");
  const std::size_t large_bytes = static_cast<std::size_t>(large_mib_env != nullptr ? std::atoi(large_mib_env) : 30)
                                  << 20;
  std::atomic<bool> fuzzing{true};
  std::atomic<int> large_sent{0};
  std::mutex large_mu;
  std::map<int, int> large_statuses;
  std::vector<std::string> large_findings;
  std::vector<std::thread> large;
  const std::string allowed_folder = (base_ / "allowed").string();
  for (int client = 0; client < large_clients; ++client) {
    large.emplace_back([&, client] {
      for (int n = 0; fuzzing.load(); ++n) {
        const FreeFormBody body = free_form_body(client + n, large_bytes,
                                                 allowed_folder + "/large" + std::to_string(client) + ".qmp",
                                                 "s" + std::to_string(client), allowed_folder + "/missing/take.wav",
                                                 7919, static_cast<std::size_t>(n));
        const char* route = body.route;
        const std::string& text = body.text;
        const Answer a =
            send(port, "POST", route, {{"Content-Type", "application/json"}}, text, std::chrono::seconds{120});
        ++large_sent;
        std::lock_guard lock(large_mu);
        ++large_statuses[a.status];
        const bool reasoned = a.body.find("detail") != std::string::npos;
        if (a.status == 0 || (a.status >= 500 && a.status != 503) || (a.status >= 400 && !reasoned))
          large_findings.push_back(std::string("large body to ") + route + " -> " +
                                   (a.status == 0 ? std::string("no answer") : std::to_string(a.status)) + ": " +
                                   a.body.substr(0, 300));
      }
    });
  }
  // The clients stop with the fuzz, on every way out of the test.
  class JoinLarge {
   public:
    JoinLarge(std::atomic<bool>& fuzzing, std::vector<std::thread>& threads) : fuzzing_(fuzzing), threads_(threads) {}
    JoinLarge(const JoinLarge&) = delete;
    JoinLarge& operator=(const JoinLarge&) = delete;
    ~JoinLarge() {
      fuzzing_ = false;
      for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    }

   private:
    std::atomic<bool>& fuzzing_;
    std::vector<std::thread>& threads_;
  };
  std::optional<JoinLarge> join_large;
  join_large.emplace(fuzzing, large);

  for (std::uint64_t round = 0;; ++round) {
    const auto found = over_routes(rows, [&](const RouteRow& row, std::vector<std::string>& out) {
      // One generator per route: the requests of a route do not depend on
      // which thread took it or on the order routes finish.
      Generator gen(corpus, (kSeed + round * 0x9e3779b97f4a7c15ULL) ^
                                std::hash<std::string>{}(std::string(row.method) + row.path));
      for (int n = 0; n < kRequestsPerRoute; ++n) {
        const double wild = n == 0 ? 0.0 : 0.35;
        std::string target = row.path;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        switch (row.kind) {
          case RequestKind::None: break;
          case RequestKind::Body: {
            Json b = gen.model_body(ModelCatalog::instance(), row.model, 0, wild);
            body = b.dump(-1, ' ', false, Json::error_handler_t::replace);
            headers.emplace_back("Content-Type", "application/json");
            break;
          }
          case RequestKind::Query:
          case RequestKind::QueryAndRawBody: {
            Json q = gen.model_body(route_parameter_catalog(), row.model, 0, wild);
            std::string qs;
            for (auto it = q.begin(); it != q.end(); ++it) {
              if (it->is_null()) continue;
              qs += (qs.empty() ? "?" : "&") + it.key() + "=" + testing::url_encode(query_text(*it));
            }
            target += qs;
            if (row.kind == RequestKind::QueryAndRawBody) body = gen.chance(0.5) ? tiny_wav(100) : "junk";
            break;
          }
          case RequestKind::Path:
            target = fill_path(target, gen.model_body(route_parameter_catalog(), row.model, 0, wild));
            break;
          case RequestKind::Upload: {
            static const std::vector<std::string> names = {"bank.sf2", "", "../../up.sf2", "a\xff.gig", "x.exs"};
            headers.emplace_back("X-Filename", gen.pick(names));
            const std::vector<std::string> bodies = {"", "RIFF\x10\0\0\0sfbk", std::string(5000, '\x01'), tiny_wav(10)};
            body = gen.pick(bodies);
            break;
          }
          case RequestKind::WebSocket: continue;
        }
        const std::string method = std::string(row.method);
        Answer a = send(port, method, target, headers, body);
        ++sent;
        // A system or key folder no request may make, named with the
        // request that made it.
        for (const fs::path& folder : corpus.refused) {
          std::error_code ec;
          if (!fs::exists(folder, ec)) continue;
          // What was made first: a finding's line is read cut short.
          out.push_back(method + " " + target.substr(0, 200) + " made " + folder.string() +
                        " | body=" + body.substr(0, 400));
          fs::remove_all(folder, ec);
        }
        {
          std::lock_guard lock(working_mu);
          for (const std::string& name : names_in(working)) {
            if (working_before.count(name) != 0) continue;
            out.push_back(method + " " + target.substr(0, 200) + " made " + name +
                          " in the backend's working folder | body=" + body.substr(0, 400));
            std::error_code ec;
            fs::remove_all(working / name, ec);
          }
        }
        // 501 is the honest answer of a route whose handler is not there yet,
        // and 503 that of a service the machine lacks (a desktop to show a
        // folder or a picker on, a MIDI output to send a panic to).
        const bool failed = a.status == 0 || (a.status >= 500 && a.status != 501 && a.status != 503);
        // Every answer is one the API description lists, its body of the
        // shape listed for it.
        if (a.status != 0) {
          if (const std::string off = undocumented(api, row, a); !off.empty())
            out.push_back(method + " " + target.substr(0, 200) + " -> " + std::to_string(a.status) + " undocumented: " +
                          off + " | answer=" + a.body.substr(0, 300) + " | body=" + body.substr(0, 300));
        }
        if (failed || a.seconds > static_cast<double>(kRequestBound.count())) {
          // The answer first: a finding's line is read cut short.
          out.push_back(method + " " + target.substr(0, 200) + " -> " +
                        (a.status == 0 ? std::string("no answer") : std::to_string(a.status)) + " in " +
                        std::to_string(a.seconds) + " s: " + a.body.substr(0, 300) + " | body=" + body.substr(0, 600));
        }
      }
    });
    findings.insert(findings.end(), found.begin(), found.end());
    ++rounds;
    // A backend that ended answers nothing more worth reading.
    if (send(port, "GET", "/api/export/progress", {}, "").status != 200) break;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed >= budget) break;
  }
  join_large.reset();
  findings.insert(findings.end(), large_findings.begin(), large_findings.end());
  std::fprintf(stderr, "route fuzz: %d round(s), %d requests in %.0f s, %zu finding(s)\n", rounds, sent.load(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), findings.size());
  if (large_clients > 0) {
    std::string statuses;
    for (const auto& [status, count] : large_statuses)
      statuses += " " + std::to_string(count) + " x " + std::to_string(status);
    std::fprintf(stderr, "route fuzz: %d large bodies from %d client(s):%s\n", large_sent.load(), large_clients,
                 statuses.c_str());
  }
  // The backend's own peaks, for the record of a long run.
  {
    std::ifstream status("/proc/" + std::to_string(be_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmPeak", 0) == 0 || line.rfind("VmHWM", 0) == 0 || line.rfind("VmRSS", 0) == 0)
        std::fprintf(stderr, "route fuzz: backend %s\n", line.c_str());
  }

  // The backend still serves after the whole run.
  Answer alive = send(port, "GET", "/api/export/progress", {}, "");
  // A backend that ended says why on its standard error (a sanitizer's
  // report, say): its last part goes with the failure.
  const std::string err = alive.status == 200 ? std::string() : be_->err();
  EXPECT_EQ(alive.status, 200) << alive.body << "\n" << (err.size() > 20000 ? err.substr(err.size() - 20000) : err);
  EXPECT_TRUE(findings.empty()) << findings.size() << " of " << sent.load() << " requests failed:\n"
                                << joined(findings);
}

}  // namespace
}  // namespace qm::app
