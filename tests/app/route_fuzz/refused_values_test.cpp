// Values a request model takes but a step cannot use, and every integer
// field at the ends of its range.
#include <gtest/gtest.h>

#include "route_fuzz_support.hpp"

namespace qm::app::route_fuzz {
namespace {

// An integer sent to a field, and whether the request model refuses it.
struct IntegerCase {
  std::int64_t value;
  bool refused;
};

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

}  // namespace
}  // namespace qm::app::route_fuzz
