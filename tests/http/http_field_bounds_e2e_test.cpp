// Every field of every route, driven past the bounds the backend's own API
// description declares for it: the rows come from /openapi.json, so a route
// or a field added later is driven with no edit here. Each value outside is
// answered 422 at its field before anything is written (the one folder the
// backend may write, listed before and after) or any worker is started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "http_backend_process.hpp"
#include "http_test_client.hpp"
#include "openapi_walk.hpp"
#include "../tools/json_schema_check.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
namespace openapi = qm::testing::openapi;
using qm::testing::BackendProcess;
using qm::testing::http_request;

constexpr const char* kToken = "field-bounds-e2e-token";

// A second of a 440 Hz tone at 48 kHz, 16-bit mono.
std::string tone_wav() {
  const int rate = 48000, frames = 48000;
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  std::string data;
  for (int i = 0; i < frames; ++i) {
    const double s = 0.5 * std::sin(2.0 * M_PI * 440.0 * i / rate);
    data += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767.0)), 2);
  }
  return "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" +
         le(static_cast<std::uint32_t>(data.size()), 4) + data;
}

// A WAV of 16-bit mono silence of `frames` frames whose sampler chunk names
// `root` as its root key.
std::string rooted_wav(std::uint32_t frames, std::uint32_t root) {
  auto le = [](std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  std::string smpl = le(0) + le(0) + le(20833) + le(root) + le(0) + le(0) + le(0) + le(0) + le(0);
  const std::string data(static_cast<std::size_t>(frames) * 2, '\0');
  std::string fmt = le(16) + std::string("\x01\x00\x01\x00", 4) + le(48000) + le(96000) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string body = "WAVEfmt " + fmt + "smpl" + le(static_cast<std::uint32_t>(smpl.size())) + smpl + "data" +
                     le(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size())) + body;
}

// Every name under `dir`, with its size, so a file written or grown shows.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string() +
                  (e.is_regular_file() ? " " + std::to_string(e.file_size()) : std::string("/")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The processes the backend started and has not reaped.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    pid_t child = 0;
    while (in >> child) out.insert(child);
  }
  return out;
}

class FieldBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_field_bounds_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "canary");
    qm::testing::write_allowed_roots(root_ / "data", root_ / "canary");
    root_ = fs::canonical(root_);
    std::ofstream(canary() / "tone.wav", std::ios::binary) << tone_wav();
    // The development-only formats answer 404 while switched off: on, their
    // routes reach their models like any other.
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"QUILLMERE_DEV_EXZ_IMPORT", "1"},
                                           {"QUILLMERE_DEV_NSMP3_IMPORT", "1"},
                                           {"QUILLMERE_DEV_CORVANE", "1"}},
        qm::testing::free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
    const auto described = http_request(backend_->port(), "GET", "/openapi.json", {});
    ASSERT_EQ(described.status, 200);
    doc_ = Json::parse(described.body);
    ops_ = openapi::operations(doc_);
    ASSERT_FALSE(ops_.empty());
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  fs::path canary() const { return root_ / "canary"; }

  // Paths and folders point into the canary folder, at a real take, so a
  // value the door lets through reaches work that would leave a trace.
  openapi::Fill fill() const {
    const std::string take = (canary() / "tone.wav").string(), folder = canary().string();
    return [take, folder](const openapi::Field& f) -> std::optional<Json> {
      // A plan needs a velocity to be laid out at all.
      if (f.name == "velocities" && f.kind == openapi::Kind::Array) return Json::array({100});
      if (f.kind != openapi::Kind::String || f.has_words()) return std::nullopt;
      std::string name = f.name;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name.find("dir") != std::string::npos || name.find("folder") != std::string::npos) return Json(folder);
      if (name.find("path") != std::string::npos || name == "sample" || name == "file" || name == "source")
        return Json(take);
      return std::nullopt;
    };
  }

  openapi::Call call_with(const openapi::Operation& op, const openapi::Field& f, const Json& value) const {
    return openapi::request_with(doc_, op, &f, value, fill());
  }

  qm::testing::ClientResponse send(const openapi::Call& call) const {
    qm::testing::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}};
    std::string body;
    if (call.body) {
      headers.emplace_back("Content-Type", "application/json");
      body = call.body->dump();
    }
    return http_request(backend_->port(), call.method, call.target, headers, body);
  }

  // An operation that can only answer 501 in this build never reads its request.
  static bool answers_only_501(const Json& doc, const openapi::Operation& op) {
    const Json& responses = doc["paths"][op.path][qm::to_lower(op.method)]["responses"];
    return responses.contains("501") && !responses.contains("200");
  }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
  Json doc_;
  std::vector<openapi::Operation> ops_;
};

// A value just outside each declared side of a number, and a word outside
// each list: the wrong values of the field.
struct Wrong {
  Json value;
  const char* what;
};

// A list of `count` items, each the smallest the item's schema takes.
Json list_of(const openapi::Operation& op, const openapi::Field& list, std::size_t count, const openapi::Fill& fill) {
  Json item_loc = list.loc;
  item_loc.push_back(0);
  const openapi::Field* item = op.field(item_loc);
  const Json one = item ? openapi::detail::build(op, *item, fill, nullptr, Json()) : Json(0);
  return Json(Json::array_t(count, one));
}

std::vector<Wrong> wrong_values(const openapi::Operation& op, const openapi::Field& f, const openapi::Fill& fill) {
  std::vector<Wrong> out;
  // A text one byte past its bound, and a list one item past its.
  if (f.kind == openapi::Kind::String && f.bounds.max_length)
    out.push_back(
        {Json(std::string(static_cast<std::size_t>(*f.bounds.max_length) + 1, 'a')), "a text past its length"});
  if (f.kind == openapi::Kind::Array && f.bounds.max_items)
    out.push_back({list_of(op, f, static_cast<std::size_t>(*f.bounds.max_items) + 1, fill), "a list past its items"});
  const bool integer = f.kind == openapi::Kind::Integer;
  const double step = integer ? 1.0 : 0.5;
  if (const auto lo = f.bounds.lowest(integer)) {
    const double below = f.bounds.exclusive_minimum && !integer ? *f.bounds.exclusive_minimum : *lo - step;
    out.push_back({integer ? Json(static_cast<std::int64_t>(below)) : Json(below), "below its minimum"});
  }
  if (const auto hi = f.bounds.highest(integer)) {
    const double above = f.bounds.exclusive_maximum && !integer ? *f.bounds.exclusive_maximum : *hi + step;
    out.push_back({integer ? Json(static_cast<std::int64_t>(above)) : Json(above), "above its maximum"});
  }
  // Between the one value a field takes beside its range and the range:
  // what was once held to the range's end without a word.
  if (const auto lo = f.bounds.lowest(integer); lo && f.bounds.also && *f.bounds.also < *lo)
    out.push_back({Json((*f.bounds.also + *lo) / 2.0), "between its value beside the range and the range"});
  if (const auto hi = f.bounds.highest(integer); hi && f.bounds.also && *f.bounds.also > *hi)
    out.push_back({Json((*f.bounds.also + *hi) / 2.0), "between the range and its value beside it"});
  if (f.has_words()) {
    out.push_back({Json("no-such-word-zq"), "a word not in its list"});
  } else if (f.has_pattern()) {
    out.push_back({Json("~no such word~"), "a text its pattern does not take"});
  }
  return out;
}

// The values of a number inside its declared range that a route must apply
// as sent: each end, a step inside each, and the one value the field takes
// beside its range. A route that holds a value to a narrower range than
// the one declared answers another for one of them.
std::vector<Json> values_within(const openapi::Field& f) {
  const bool integer = f.kind == openapi::Kind::Integer;
  const auto lo = f.bounds.lowest(integer), hi = f.bounds.highest(integer);
  const auto as_value = [integer](double v) { return integer ? Json(static_cast<std::int64_t>(v)) : Json(v); };
  std::vector<double> chosen;
  if (lo) chosen.push_back(*lo);
  if (hi) chosen.push_back(*hi);
  if (lo && hi && *hi > *lo) {
    const double step = integer ? 1.0 : (*hi - *lo) / 1000.0;
    chosen.push_back(*lo + step);
    chosen.push_back(*hi - step);
  }
  std::vector<Json> out;
  for (const double v : chosen)
    if (std::fabs(v) < static_cast<double>(JSON_SAFE_INTEGER)) out.push_back(as_value(v));
  if (f.bounds.also) out.push_back(as_value(*f.bounds.also));
  return out;
}

// Whether a number is bounded on some side by its own model: an integer's
// door limit of +-(2^53 - 1), which every integer has, is no bound of the field's.
bool has_own_bounds(const openapi::Field& f) {
  const bool integer = f.kind == openapi::Kind::Integer;
  const auto lo = f.bounds.lowest(integer), hi = f.bounds.highest(integer);
  const double door = static_cast<double>(JSON_SAFE_INTEGER);
  if (integer) return (lo && *lo > -door) || (hi && *hi < door);
  return lo || hi;
}

Json detail_of(const std::string& body) {
  const Json answer = Json::parse(body, nullptr, false);
  return answer.is_object() ? answer.value("detail", Json()) : Json();
}

bool names_field(const Json& detail, const Json& loc) {
  if (!detail.is_array()) return false;
  for (const Json& issue : detail) {
    const Json& at = issue.value("loc", Json());
    if (!at.is_array() || at.size() < loc.size()) continue;
    if (std::equal(loc.begin(), loc.end(), at.begin())) return true;
  }
  return false;
}

TEST_F(FieldBounds, EveryFieldOfEveryRouteRefusesValuesPastItsBounds) {
  const std::vector<std::string> before = listing(canary());
  const std::set<pid_t> workers = children_of(backend_->pid());
  std::size_t driven = 0;
  for (const openapi::Operation& op : ops_) {
    if (answers_only_501(doc_, op)) continue;
    for (const openapi::Field& f : op.fields) {
      // A free-form member has no bounds of its own to drive past but its
      // type's, which the member's own row carries.
      if (f.is_numeric() && !has_own_bounds(f)) {
        EXPECT_FALSE(f.unbounded_reason.empty())
            << op.name() << " " << f.where() << ": a number without bounds and without the reason it has none";
        continue;
      }
      // A text or a list is bounded in length, or says why it is not (a
      // text with words or a pattern is bounded by them).
      if ((f.kind == openapi::Kind::String && !f.has_words() && !f.has_pattern() && !f.bounds.max_length) ||
          (f.kind == openapi::Kind::Array && !f.bounds.max_items)) {
        EXPECT_FALSE(f.unbounded_reason.empty())
            << op.name() << " " << f.where() << ": a text or list without a length bound and without the reason";
        continue;
      }
      // Such a field's unusable value is dropped by design, and the request
      // goes on to what the rest of it asks.
      if (f.unusable_is_absent) continue;
      for (const Wrong& w : wrong_values(op, f, fill())) {
        const openapi::Call call = call_with(op, f, w.value);
        const auto reply = send(call);
        ++driven;
        SCOPED_TRACE(op.name() + " " + f.where() + " " + w.what + ": " + call.target + " " +
                     (call.body ? call.body->dump() : std::string()));
        ASSERT_NE(reply.status, 0) << "the backend stopped answering";
        EXPECT_EQ(reply.status, 422) << reply.body;
        EXPECT_TRUE(names_field(detail_of(reply.body), f.loc)) << reply.body;
      }
    }
  }
  EXPECT_GT(driven, 0u);
  EXPECT_EQ(listing(canary()), before) << "a refused request wrote into the folder it was given";
  EXPECT_EQ(children_of(backend_->pid()), workers) << "a refused request started a worker";
}

// Every text field of every operation says what it takes: its words (an
// enum, or the words of a pattern read in any case), a pattern, or why it
// is free text (a name, a path, an id, a note as written). A text that says
// none of these takes any word and runs as its default without a word; the
// test above then drives each field with words or a pattern past them.
TEST_F(FieldBounds, EveryTextFieldHasItsWordsAPatternOrTheReasonItIsFree) {
  std::size_t texts = 0, worded = 0;
  for (const openapi::Operation& op : ops_) {
    for (const openapi::Field& f : op.fields) {
      if (f.kind != openapi::Kind::String) continue;
      ++texts;
      worded += f.has_words() ? 1 : 0;
      EXPECT_TRUE(f.has_words() || f.has_pattern() || !f.free_text.empty())
          << op.name() << " " << f.where() << ": a text without words, a pattern or the reason it is free";
    }
  }
  EXPECT_GT(texts, 0u);
  EXPECT_GT(worded, 0u);
  // The fields that took any word and ran as their default are among those
  // with words or a pattern now.
  const auto words_at = [&](const std::string& path, const Json& loc) {
    for (const openapi::Operation& op : ops_)
      if (op.method == "POST" && op.path == path)
        if (const openapi::Field* f = op.field(loc)) return f->has_words() || f->has_pattern();
    ADD_FAILURE() << path << " " << loc.dump() << " is not in the description";
    return false;
  };
  EXPECT_TRUE(words_at("/api/project/export", Json::array({"body", "bit_depth"})));
  EXPECT_TRUE(words_at("/api/process/merge-waves", Json::array({"body", "clip_policy"})));
  EXPECT_TRUE(words_at("/api/process/auto-loop", Json::array({"body", "quality_mode"})));
  EXPECT_TRUE(words_at("/api/sample/native-session/open", Json::array({"body", "naming_style"})));
}

// A number a route answers back is the one it applied: sent at each end of
// its declared range, the answer holds it as sent, or names the field in
// its warnings. A route that clamps to a narrower range than the door's
// (the live gain once took -96 to 24 dB and set -48 to 12) answers
// another number. The rows are the operations that set a value of the
// backend and name no file, folder or region (work on files is driven by
// the routes' own tests), each number of their bodies.
TEST_F(FieldBounds, ANumberARouteAnswersIsTheOneItWasSentWithinItsBounds) {
  const auto names_a_place = [](const openapi::Field& f) {
    std::string name = f.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"path", "dir", "folder", "region", "layer", "item", "sample", "chain", "plan", "zone"})
      if (name.find(word) != std::string::npos) return true;
    return false;
  };
  std::size_t echoed = 0;
  for (const openapi::Operation& op : ops_) {
    if (answers_only_501(doc_, op) || op.body_schema.is_null() || op.raw_body) continue;
    if (std::any_of(op.fields.begin(), op.fields.end(), names_a_place)) continue;
    for (const openapi::Field& f : op.fields) {
      if (!f.is_numeric() || f.loc.size() != 2 || !has_own_bounds(f) || f.unusable_is_absent) continue;
      for (const Json& value : values_within(f)) {
        const openapi::Call call = call_with(op, f, value);
        const auto reply = send(call);
        SCOPED_TRACE(op.name() + " " + f.where() + " = " + value.dump() + ": " + reply.body.substr(0, 400));
        ASSERT_NE(reply.status, 0) << "the backend stopped answering";
        EXPECT_NE(reply.status, 422) << "a value inside the declared bounds was refused";
        if (reply.status != 200) continue;
        const Json answer = Json::parse(reply.body, nullptr, false);
        if (!answer.is_object()) continue;
        // The value as the answer holds it: at its top, or in the record
        // the route answers whole (the rack a setting changed, say).
        const Json* held = nullptr;
        if (answer.contains(f.name)) held = &answer[f.name];
        for (auto it = answer.begin(); held == nullptr && it != answer.end(); ++it)
          if (it.value().is_object() && it.value().contains(f.name)) held = &it.value()[f.name];
        if (held == nullptr || !held->is_number()) continue;
        ++echoed;
        const std::string warnings = answer.value("warnings", Json::array()).dump();
        if (warnings.find(f.name) != std::string::npos) continue;
        // 0 asks for the field's default where a route reads it so.
        if (value == 0 && f.default_value && *held == *f.default_value) continue;
        EXPECT_EQ(held->get<double>(), value.get<double>()) << "the route applied another value than sent";
      }
    }
  }
  EXPECT_GT(echoed, 0u);
}

// A number whose applied value the answer names as `effective_<field>` is
// applied as sent at each end of its declared range: a route that clamps
// to a narrower range than the door's answers another. The rows are every
// field of a body whose described answer has such a member, sent with a
// real take and a loop that spans most of it.
TEST_F(FieldBounds, ANumberAnAnswerNamesAsAppliedIsAppliedAsSentWithinItsBounds) {
  const openapi::Fill base = fill();
  const openapi::Fill plausible = [base](const openapi::Field& f) -> std::optional<Json> {
    if (f.is_numeric() && f.name.size() > 8 && f.name.compare(f.name.size() - 8, 8, "_end_pct") == 0) return Json(90);
    if (f.is_numeric() && f.name.size() > 10 && f.name.compare(f.name.size() - 10, 10, "_start_pct") == 0)
      return Json(10);
    if (f.is_numeric() && f.name == "xfade_pct") return Json(10);
    return base(f);
  };
  std::size_t applied = 0;
  for (const openapi::Operation& op : ops_) {
    if (answers_only_501(doc_, op) || op.body_schema.is_null() || op.raw_body) continue;
    const Json& described =
        doc_["paths"][op.path][qm::to_lower(op.method)]["responses"]["200"]["content"]["application/json"]["schema"];
    if (described.is_null()) continue;
    const Json answer_schema = openapi::detail::resolve(doc_, described).schema;
    const Json members = answer_schema.value("properties", Json::object());
    for (const openapi::Field& f : op.fields) {
      if (!f.is_numeric() || f.loc.size() != 2 || !members.contains("effective_" + f.name)) continue;
      const bool integer = f.kind == openapi::Kind::Integer;
      ASSERT_TRUE(f.bounds.lowest(integer) && f.bounds.highest(integer))
          << op.name() << " " << f.where() << ": an applied number without a declared end";
      for (const Json& value : values_within(f)) {
        const openapi::Call call = openapi::request_with(doc_, op, &f, value, plausible);
        const auto reply = send(call);
        SCOPED_TRACE(op.name() + " " + f.where() + " = " + value.dump() + ": " + reply.body.substr(0, 400));
        ASSERT_EQ(reply.status, 200) << (call.body ? call.body->dump() : std::string());
        const Json answer = Json::parse(reply.body);
        ++applied;
        // 0 asks for the field's default where a route reads it so.
        if (value == 0 && f.default_value && answer.at("effective_" + f.name) == *f.default_value) continue;
        EXPECT_EQ(answer.at("effective_" + f.name).get<double>(), value.get<double>())
            << "the route applied another value than sent";
      }
    }
  }
  EXPECT_GT(applied, 0u);
}

// Every operation sent the smallest request its description takes: each
// JSON answer it serves with 200 is described by a schema with its keys
// (a bare object says nothing a client's types or a check could hold it
// to), and holds to it. The backend's own end and the desktop's pickers and
// folder window are left out: they would stop the walk or wait on a user.
TEST_F(FieldBounds, EveryServedAnswerHoldsToASchemaWithItsKeys) {
  const qm::test::SchemaCheck check(doc_);
  std::size_t served = 0;
  for (const openapi::Operation& op : ops_) {
    if (answers_only_501(doc_, op) || op.raw_body) continue;
    if (op.path == "/api/shutdown" || op.path.find("open-folder") != std::string::npos ||
        op.path.find("browse") != std::string::npos)
      continue;
    const openapi::Call call = openapi::request_with(doc_, op, nullptr, Json(), fill());
    const auto reply = send(call);
    ASSERT_NE(reply.status, 0) << op.name() << ": the backend stopped answering";
    const std::string media = reply.header("Content-Type").value_or("");
    if (reply.status != 200 || media.rfind("application/json", 0) != 0) continue;
    ++served;
    SCOPED_TRACE(op.name() + ": " + reply.body.substr(0, 300));
    const Json& described =
        doc_["paths"][op.path][qm::to_lower(op.method)]["responses"]["200"]["content"]["application/json"]["schema"];
    const Json schema = openapi::detail::resolve(doc_, described).schema;
    EXPECT_TRUE(schema.contains("properties") && !schema["properties"].empty())
        << "the answer is described as " << described.dump();
    EXPECT_EQ(check.mismatch(Json::parse(reply.body), described), "");
  }
  EXPECT_GT(served, 0u);
}

// The operations whose smallest request cannot succeed (they want a file of
// their kind, or a lease claimed first), each sent what a client sends them,
// from files our own writers made: each answers 200 with what its schema
// gives.
TEST_F(FieldBounds, RequestsBuiltFromOurOwnFilesAnswerWhatTheirSchemasGive) {
  const qm::test::SchemaCheck check(doc_);
  const fs::path made = canary() / "made";
  fs::create_directories(made);
  const std::string take = (canary() / "tone.wav").string();
  const auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                        const std::string& type, qm::testing::HeaderList headers = {}) {
    headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    headers.emplace_back("Content-Type", type);
    return http_request(backend_->port(), method, target, headers, body);
  };
  const auto post = [&](const std::string& path, const Json& body) {
    return call("POST", path, body.dump(), "application/json");
  };
  // The answer is a 200 of the operation, and holds to its schema.
  const auto holds = [&](const std::string& path, const qm::testing::ClientResponse& reply) {
    SCOPED_TRACE("POST " + path + ": " + reply.body.substr(0, 300));
    EXPECT_EQ(reply.status, 200);
    if (reply.status != 200) return Json();
    const Json answer = Json::parse(reply.body);
    const Json& described = doc_["paths"][path]["post"]["responses"]["200"]["content"]["application/json"]["schema"];
    EXPECT_EQ(check.mismatch(answer, described), "");
    return answer;
  };
  const Json regions = Json::array({{{"absolute_path", take},
                                     {"sample", "tone.wav"},
                                     {"pitch_keycenter", 69},
                                     {"lokey", 0},
                                     {"hikey", 127},
                                     {"lovel", 0},
                                     {"hivel", 127}}});

  // An EXS24 instrument we exported, uploaded back.
  const Json exs = holds("/api/project/export-exs24",
                         post("/api/project/export-exs24",
                              {{"project_name", "Keys"}, {"output_dir", made.string()}, {"regions", regions}}));
  if (exs.contains("path")) {
    std::ifstream in(exs["path"].get<std::string>(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    holds("/api/exs24/load-upload",
          call("POST", "/api/exs24/load-upload", bytes, "application/octet-stream", {{"X-Filename", "Keys.exs"}}));
  }
  // A Korg script naming the multisample we exported.
  const Json kmp = holds("/api/project/export-kmp",
                         post("/api/project/export-kmp",
                              {{"project_name", "Keys"}, {"output_dir", made.string()}, {"regions", regions}}));
  if (kmp.contains("path")) {
    const fs::path script = fs::path(kmp["path"].get<std::string>()).parent_path() / "Keys.KSC";
    std::ofstream(script, std::ios::binary) << "#KORG Script Version 1.0\r\n"
                                            << fs::path(kmp["path"].get<std::string>()).filename().string() << "\r\n";
    holds("/api/korg-kmp/load", post("/api/korg-kmp/load", {{"ksc_path", script.string()}}));
  }
  holds("/api/process/one-cycle-loop",
        post("/api/process/one-cycle-loop",
             {{"sample_path", take}, {"loop_start", 0}, {"loop_end", 4800}, {"action", "keep"}}));
  holds("/api/samples/import-raw",
        call("POST", "/api/samples/import-raw?filename=take.wav&output_dir=" + qm::testing::url_encode(made.string()),
             tone_wav(), "application/octet-stream"));
  holds("/api/instrument-capture/save",
        post("/api/instrument-capture/save", {{"output_dir", made.string()},
                                              {"filename", "capture.wav"},
                                              {"wav_base64", qm::base64_encode(tone_wav())},
                                              {"region", {{"lokey", 60}, {"hikey", 60}}}}));
  // A lease renewed by the token its claim gave.
  const Json lease = holds("/api/autosave/claim", post("/api/autosave/claim", {{"session_id", "plausible"}}));
  if (lease.contains("lease_token"))
    holds("/api/autosave/renew",
          post("/api/autosave/renew", {{"session_id", "plausible"}, {"lease_token", lease["lease_token"]}}));
  holds("/api/session/discard-unsaved",
        post("/api/session/discard-unsaved", {{"session_id", "plausible"}, {"expected_folder_name", "plausible"}}));
}

// The plan fields every sampling road shares, each past its bounds on each
// road that takes it: refused before the run's worker starts. The roads are
// the operations that take a sampling plan (a body holding sample_rate and
// sustain_time), so a road added later is in the table too.
TEST_F(FieldBounds, EverySamplingRoadRefusesTheSamePlanMistakes) {
  struct Row {
    Json loc;
    Json value;
    const char* says;  // in the refusal, where the plan check (not the door) may answer
  };
  const std::vector<Row> rows{
      {Json::array({"body", "start_note"}), 200, nullptr},
      {Json::array({"body", "end_note"}), -1, nullptr},
      {Json::array({"body", "step_size"}), 0, nullptr},
      {Json::array({"body", "sample_rate"}), 384001, nullptr},
      {Json::array({"body", "sample_rate"}), 1000, "sample_rate must lie between 8000 and 384000 Hz"},
      {Json::array({"body", "sustain_time"}), 0, nullptr},
      {Json::array({"body", "release_time"}), 1e7, nullptr},
      {Json::array({"body", "round_robins"}), 0, nullptr},
      {Json::array({"body", "input_gain_db"}), 500, nullptr},
      {Json::array({"body", "midi_channel"}), 40, nullptr},
      {Json::array({"body", "pre_roll_ms"}), -100, nullptr},
      {Json::array({"body", "max_tail_seconds"}), -3, nullptr},
      {Json::array({"body", "source_velocity"}), 0, nullptr},
      {Json::array({"body", "overlap_ms"}), -60, nullptr},
      {Json::array({"body", "pairs", 0, "source"}), -5, nullptr},
      {Json::array({"body", "pairs", 0, "target"}), 200, nullptr},
      {Json::array({"body", "hardware", "midi_channel"}), 40, nullptr},
      {Json::array({"body", "velocities"}), Json::array({0}), "velocities must lie between 1 and 127"},
      {Json::array({"body", "bit_depth"}), "12", "bit_depth must be 16, 24 or 32"},
      // The clock runs at 30 to 300 beats per minute, or not at all for 0:
      // a tempo between or above was run at the nearest without a word.
      {Json::array({"body", "tempo"}), 10, "tempo must be 0 (no clock) or between 30 and 300"},
      {Json::array({"body", "tempo"}), 1000, nullptr},
      // The silent settle waits at most 200 ms, whatever it was asked.
      {Json::array({"body", "settle_time_ms"}), 500, nullptr},
  };
  const std::vector<std::string> before = listing(canary());
  const std::set<pid_t> workers = children_of(backend_->pid());
  std::set<std::string> roads;
  for (const openapi::Operation& op : ops_) {
    if (op.path.rfind("/api/sample", 0) != 0 || !op.field(Json::array({"body", "sample_rate"})) ||
        !op.field(Json::array({"body", "sustain_time"})))
      continue;
    if (answers_only_501(doc_, op)) continue;
    roads.insert(op.name());
    for (const Row& row : rows) {
      const openapi::Field* f = op.field(row.loc);
      if (f == nullptr) continue;
      const openapi::Call call = call_with(op, *f, row.value);
      SCOPED_TRACE(op.name() + " " + row.loc.dump() + " = " + row.value.dump() + ": " + call.body->dump());
      const auto reply = send(call);
      EXPECT_EQ(reply.status, 422) << reply.body;
      // Named at the field by the door, or (for what only the plan check
      // judges) in its words.
      const bool named = names_field(detail_of(reply.body), row.loc);
      EXPECT_TRUE(named || (row.says && reply.body.find(row.says) != std::string::npos)) << reply.body;
    }
  }
  for (const char* road :
       {"POST /api/sample", "POST /api/sample/offline-live", "POST /api/sample/realtime", "POST /api/sample/hardware",
        "POST /api/sample/native-session/open", "POST /api/sample/legato"})
    EXPECT_EQ(roads.count(road), 1u) << road << " is no sampling road of the description";
  EXPECT_EQ(listing(canary()), before);
  EXPECT_EQ(children_of(backend_->pid()), workers);
}

// Bounds that depend on the file, checked once it is opened and answered in
// the door's form, before any output: each was taken in silence (clamped to
// the file, to MIDI's keys) or failed only at the write.
TEST_F(FieldBounds, FileBoundsAreRefusedAtTheirFieldBeforeAnyOutput) {
  const fs::path tone = canary() / "tone.wav";
  const fs::path high = canary() / "high.wav", low = canary() / "low.wav", long_take = canary() / "long.wav";
  std::ofstream(high, std::ios::binary) << rooted_wav(4800, 100);
  std::ofstream(low, std::ios::binary) << rooted_wav(4800, 10);
  // A hundred seconds: a shift four octaves up would stretch it past the budget.
  std::ofstream(long_take, std::ios::binary) << rooted_wav(4800000, 60);
  const std::string folder = canary().string();
  const struct {
    const char* route;
    Json body;
    Json loc;
  } cases[] = {
      // Trimmed in place to its one last frame, and answered success.
      {"/api/process/trim",
       {{"sample_path", tone}, {"start_point", 1000000000}, {"copy_on_write", false}},
       Json::array({"body", "start_point"})},
      {"/api/process/trim",
       {{"sample_path", tone}, {"end_point", 48001}, {"copy_on_write", false}},
       Json::array({"body", "end_point"})},
      // Searched as the file's end.
      {"/api/process/auto-loop",
       {{"sample_path", tone},
        {"search_mode", "manual"},
        {"search_start_sample", 99999999},
        {"search_end_sample", 100000000}},
       Json::array({"body", "search_start_sample"})},
      // The root key clamped to 127 or 0 without a word.
      {"/api/process/synthesis",
       {{"sample_path", high}, {"semitones", 40}, {"preserve_formants", false}, {"output_dir", folder}},
       Json::array({"body", "semitones"})},
      {"/api/process/synthesis",
       {{"sample_path", low}, {"semitones", -20}, {"preserve_formants", false}, {"output_dir", folder}},
       Json::array({"body", "semitones"})},
      // Gigabytes of stretched audio on their way to a short answer.
      {"/api/process/synthesis",
       {{"sample_path", long_take}, {"semitones", 48}, {"preserve_formants", false}, {"output_dir", folder}},
       Json::array({"body", "semitones"})},
      // A NUL, or a name no disk holds, answered 500.
      {"/api/instrument-capture/save",
       {{"output_dir", folder},
        {"filename", std::string("zz\0", 3)},
        {"wav_base64", "UklGRg=="},
        {"region", Json::object()}},
       Json::array({"body", "filename"})},
      {"/api/instrument-capture/save",
       {{"output_dir", folder},
        {"filename", std::string(300, 'y')},
        {"wav_base64", "UklGRg=="},
        {"region", Json::object()}},
       Json::array({"body", "filename"})},
      {"/api/instrument-capture/save",
       {{"output_dir", folder},
        {"filename", std::string(250, 'y')},
        {"wav_base64", "UklGRg=="},
        {"region", Json::object()}},
       Json::array({"body", "filename"})},
  };
  const std::vector<std::string> before = listing(canary());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.dump().substr(0, 300));
    openapi::Call call{"POST", c.route, c.body};
    const auto reply = send(call);
    EXPECT_EQ(reply.status, 422) << reply.body;
    EXPECT_TRUE(names_field(detail_of(reply.body), c.loc)) << reply.body;
    EXPECT_EQ(listing(canary()), before);
  }
}

}  // namespace
}  // namespace qm::app
