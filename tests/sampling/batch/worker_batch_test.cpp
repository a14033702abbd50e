// The batch renderer over a stand-in sampling run: records, counts, skips,
// legato, cancellation, the parallel fallback and the project files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "formats/sfz/sfz_document.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/engine/sfz_text.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SilentTarget : public RenderTarget {
 public:
  RenderResult render(const std::vector<MidiMessage>&, const RenderOptions&) override { return std::nullopt; }
};

struct Recorder {
  std::mutex mu;
  std::vector<Json> records;
  EmitFn fn() {
    return [this](const Json& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    };
  }
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const auto& r : records) {
      if (r["type"] == type) out.push_back(r);
    }
    return out;
  }
  bool has_log(const std::string& text) {
    for (const auto& r : records) {
      if (r["type"] == "log" && r["message"].get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Stands in for the sampling run: one sustained and, with a release, one
// release region per job; jobs on note 66 fail.
struct FakeRun {
  std::vector<Json> seen_jobs;
  int calls = 0;
  SampleRunResult operator()(SamplePluginParams p) {
    ++calls;
    SampleRunResult result;
    if (p.precomputed_jobs.empty()) throw RuntimeError("expected precomputed jobs");
    std::int64_t step = 0;
    std::int64_t total = static_cast<std::int64_t>(p.precomputed_jobs.size());
    for (const Json& job : p.precomputed_jobs) {
      if (p.should_cancel && p.should_cancel()) break;
      seen_jobs.push_back(job);
      int note = job["note"].get<int>();
      if (note == 66) {
        if (p.failed_jobs_out) {
          p.failed_jobs_out->push_back(
              Json{{"note", note}, {"velocity", job["velocity"]}, {"label", "F#4"}, {"error", "render failed"}});
        }
        continue;
      }
      Json r = {{"sample", "Samples/n" + std::to_string(note) + ".wav"},
                {"pitch_keycenter", note},
                {"lokey", job["lo_key"]},
                {"hikey", job["hi_key"]},
                {"lovel", job["lo_vel"]},
                {"hivel", job["hi_vel"]},
                {"roundRobin", job["rr"]},
                {"layerIndex", 0}};
      result.regions.push_back(r);
      if (p.add_release) {
        r["sample"] = "Samples/n" + std::to_string(note) + "_rel.wav";
        r["layerIndex"] = 1;
        result.regions.push_back(r);
      }
      if (p.progress_callback) p.progress_callback(step++, total, "N" + std::to_string(note), 127, -6.0);
    }
    if (p.progress_callback) p.progress_callback(total, total, "Complete", 0, 0.0);
    return result;
  }
};

class SamplingWorkerBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm_batch_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    // A batch sweeps the temporary folder for what stopped runs left: other
    // tests running beside this one stop theirs there, and the sweep's log
    // record would land among the ones counted here.
    const char* tmp = std::getenv("TMPDIR");
    saved_tmpdir = tmp != nullptr ? std::optional<std::string>(tmp) : std::nullopt;
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    instrument.target = &target;
    instrument.read_raw_state = [] { return std::string("STATE"); };
    instrument.write_raw_state = [](std::string_view) {};
  }
  void TearDown() override {
    if (saved_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
  }
  std::optional<std::string> saved_tmpdir;

  Json payload(Json extra = Json::object()) {
    Json p = {{"path", "/x/Synth.vst3"},
              {"output_dir", dir.string()},
              {"project_name", "Grand Piano"},
              {"start_note", 60},
              {"end_note", 72},
              {"step_size", 6},
              {"velocities", {100}}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  BatchOptions options() {
    BatchOptions o;
    o.services.sample_plugin = [this](SamplePluginParams p) { return run(std::move(p)); };
    o.services.parallel_sustain = [](const ParallelSustainCall&) { return std::nullopt; };
    return o;
  }

  fs::path dir;
  SilentTarget target;
  BatchInstrument instrument;
  FakeRun run;
  Recorder rec;
};

TEST_F(SamplingWorkerBatch, WholeBatchRecordsFilesAndCounts) {
  Json result = render_sampling_batch(instrument, payload(), 0, true, rec.fn(), options());
  ASSERT_FALSE(rec.records.empty());
  const Json& complete = rec.records.back();
  ASSERT_EQ(complete["type"], "complete");
  std::vector<std::string> keys;
  for (auto& [k, v] : complete.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sfz_path", "success", "regions", "samples", "layers",
                                            "failed_jobs", "partial", "cancelled", "ambience_files"}));
  EXPECT_EQ(complete["sfz_path"], (dir / "Grand Piano.sfz").string());
  EXPECT_EQ(complete["layers"], Json::array({"Sustain", "Note Off"}));
  // Notes 60, 66 (fails), 72: two takes with a release part each.
  EXPECT_EQ(complete["regions"].size(), 4u);
  EXPECT_EQ(complete["failed_jobs"].size(), 1u);
  EXPECT_EQ(complete["partial"], true);
  EXPECT_EQ(complete["cancelled"], false);
  EXPECT_EQ(result["sfz_path"], complete["sfz_path"]);

  auto progress = rec.of_type("progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["current"], 1);
  EXPECT_EQ(progress[1]["current"], 2);
  EXPECT_EQ(progress[1]["total"], 3);
  EXPECT_TRUE(rec.has_log("Rendering 3 sample(s) \u2014 ~1.5s each, ~4s of audio total."));
  EXPECT_TRUE(rec.has_log("[KONTAKT AUTOSAMPLE PERF] first progress emitted"));
  EXPECT_TRUE(rec.has_log("- render path: separate sampling_worker instance"));
  EXPECT_TRUE(rec.has_log("CREATE SAMPLES TIMING SUMMARY"));

  std::string sfz = read_file(dir / "Grand Piano.sfz");
  EXPECT_EQ(sfz.rfind("// SFZ Instrument: Grand Piano\n<group>\n  ampeg_release=0.1\n\n<region> sample=Samples/n60.wav",
                      0),
            0u)
      << sfz;
  // Layer 0 lines before the Note Off lines, each by key.
  EXPECT_LT(sfz.find("n72.wav"), sfz.find("n60_rel.wav"));
  Json sidecar = parse_json(read_file(dir / "autosampler.json"));
  EXPECT_EQ(sidecar["config"], (Json{{"mode", "offline_unified"}, {"sampleRate", 48000}}));
  EXPECT_EQ(sidecar["regions"].size(), 4u);
}

TEST_F(SamplingWorkerBatch, SkippedJobsAndTheStartNoteOfThePlan) {
  // start_note 0 stays 0: the run renders exactly the planned jobs.
  Json p = payload(
      {{"start_note", 0}, {"end_note", 12}, {"skip_job_keys", {{6, 100, 1}, {60, 127}}}, {"add_release", false}});
  render_sampling_batch(instrument, p, 0, true, rec.fn(), options());
  ASSERT_EQ(run.seen_jobs.size(), 2u);
  EXPECT_EQ(run.seen_jobs[0]["note"], 0);
  EXPECT_EQ(run.seen_jobs[1]["note"], 12);
  EXPECT_TRUE(rec.has_log("Rendering 2 sample(s) \u2014 ~1.0s each"));
  EXPECT_EQ(rec.records.back()["layers"], Json::array({"Sustain"}));
  EXPECT_EQ(rec.records.back()["partial"], false);
}

// A batch that makes no take names no instrument: the one already in its
// folder, and the sidecar other projects may share, stay as they were.
TEST_F(SamplingWorkerBatch, EverythingSkippedLeavesTheFolderAsItWas) {
  fs::create_directories(dir);
  const std::string kept_sfz = "<region> sample=Samples/kept.wav\n", kept_sidecar = R"({"regions": [{"id": 1}]})";
  {
    std::ofstream(dir / "Grand Piano.sfz") << kept_sfz;
    std::ofstream(dir / "autosampler.json") << kept_sidecar;
  }
  Json p = payload({{"skip_job_keys", {{60, 100, 1}, {66, 100, 1}, {72, 100, 1}}}});
  const Json result = render_sampling_batch(instrument, p, 0, true, rec.fn(), options());
  EXPECT_EQ(run.calls, 0);
  EXPECT_EQ(rec.records.back()["regions"], Json::array());
  EXPECT_EQ(rec.records.back()["sfz_path"], nullptr);
  EXPECT_EQ(result["sfz_path"], nullptr);
  EXPECT_EQ(read_file(dir / "Grand Piano.sfz"), kept_sfz);
  EXPECT_EQ(read_file(dir / "autosampler.json"), kept_sidecar);
}

// Sounds a 220 Hz tone in every render that plays a note, silence otherwise.
class ToneTarget : public RenderTarget {
 public:
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    bool plays = false;
    for (const auto& m : messages) plays = plays || m.type == MidiMessage::Type::NoteOn;
    const auto frames = static_cast<std::size_t>(options.duration * options.sample_rate);
    RenderedArray out;
    out.shape = {2, frames};
    out.data.assign(2 * frames, 0.0f);
    for (std::size_t f = 0; plays && f < frames; ++f)
      out.data[f] = out.data[frames + f] =
          static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * f / options.sample_rate));
    return out;
  }
};

TEST_F(SamplingWorkerBatch, LegatoLayersRenderTransitions) {
  ToneTarget tone;
  instrument.target = &tone;
  Json p = payload({{"capture_legato_up", true}, {"skip_legato_pairs", {{60, 66, 100}}}, {"sustain_time", 0.4}});
  render_sampling_batch(instrument, p, 0, true, rec.fn(), options());
  const Json& complete = rec.records.back();
  // One kept up pair (66 -> 72); the skipped one is not counted.
  EXPECT_TRUE(rec.has_log("Rendering 4 sample(s)"));
  EXPECT_TRUE(rec.has_log("sample_legato entered direction=up number of legato jobs=1"));
  // Only the stand-in sustain run's note 66 failed.
  ASSERT_EQ(complete["failed_jobs"].size(), 1u);
  EXPECT_EQ(complete["layers"], Json::array({"Sustain", "Legato Up", "Note Off"}));
  std::vector<Json> legato;
  for (const Json& r : complete["regions"])
    if (r.value("type", "") == "legato_up") legato.push_back(r);
  ASSERT_EQ(legato.size(), 1u);
  EXPECT_EQ(legato[0]["fileName"], "LegUp_C5_v-100.wav");
  EXPECT_EQ(legato[0]["sourceNote"], 66);
  EXPECT_EQ(legato[0]["pitch_keycenter"], 72);
  EXPECT_EQ(legato[0]["layerName"], "Legato Up");
  EXPECT_GT(fs::file_size(dir / "Samples" / "LegUp_C5_v-100.wav"), 44u);
  // The batch writes its own project files; the legato run writes none.
  EXPECT_FALSE(fs::exists(dir / "autosampler_legato_up.json"));
  EXPECT_NE(read_file(dir / "Grand Piano.sfz").find("LegUp_C5_v-100.wav"), std::string::npos);
  auto progress = rec.of_type("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["total"], 4);
}

// An SFZ player plays every region whose key and velocity match: beside
// legato transitions the sustain take starts only a first note and a
// transition only from a held note, so the two never sound together. Without
// transitions the instrument keeps its plain regions.
TEST_F(SamplingWorkerBatch, TheInstrumentKeepsLegatoTransitionsApartFromSustainTakes) {
  ToneTarget tone;
  instrument.target = &tone;
  struct Case {
    bool legato;
    std::map<std::string, std::string> triggers;  // sample file -> trigger ("" none)
  } cases[] = {
      {true,
       {{"n60.wav", "first"},
        {"n72.wav", "first"},
        {"n60_rel.wav", "release"},
        {"n72_rel.wav", "release"},
        {"LegUp_C5_v-100.wav", "legato"}}},
      {false, {{"n60.wav", ""}, {"n72.wav", ""}, {"n60_rel.wav", "release"}, {"n72_rel.wav", "release"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legato ? "with transitions" : "without");
    Json p = payload({{"capture_legato_up", c.legato}, {"skip_legato_pairs", {{60, 66, 100}}}, {"sustain_time", 0.4}});
    render_sampling_batch(instrument, p, 0, true, rec.fn(), options());
    std::map<std::string, std::string> triggers;
    for (const auto& section : formats::sfz::parse_sfz(read_file(dir / "Grand Piano.sfz"))) {
      if (section.header != "region") continue;
      std::string sample, trigger;
      for (const auto& op : section.opcodes) {
        if (op.first == "sample") sample = fs::path(op.second).filename().string();
        if (op.first == "trigger") trigger = op.second;
      }
      triggers[sample] = trigger;
    }
    EXPECT_EQ(triggers, c.triggers);
  }
}

// A player of the instrument: a legato note into any key a sustain take
// spans plays one transition, never none (a transition narrower than its
// sustain, or one answering only to the note it was recorded from) and never
// two (the up and the down one into one key, both legato on the same keys);
// from the note it was recorded from, that transition.
TEST_F(SamplingWorkerBatch, ALegatoNotePlaysOneTransitionFromAnyHeldNote) {
  ToneTarget tone;
  instrument.target = &tone;
  // Roots 60, 62 and 64, each spanning more than its own key.
  Json p = payload({{"capture_legato_up", true},
                    {"capture_legato_down", true},
                    {"start_note", 60},
                    {"end_note", 64},
                    {"step_size", 2},
                    {"sustain_time", 0.4},
                    {"add_release", false}});
  render_sampling_batch(instrument, p, 0, true, rec.fn(), options());
  ASSERT_EQ(rec.records.back()["type"], "complete") << rec.records.back().dump();
  struct Line {
    int lo = -1, hi = -1, root = -1;
    std::optional<int> lolast, hilast;
    std::string sample, trigger;
  };
  std::vector<Line> sustains, transitions;
  for (const auto& section : formats::sfz::parse_sfz(read_file(dir / "Grand Piano.sfz"))) {
    if (section.header != "region") continue;
    Line l;
    for (const auto& [op, value] : section.opcodes) {
      if (op == "lokey") l.lo = std::stoi(value);
      if (op == "hikey") l.hi = std::stoi(value);
      if (op == "pitch_keycenter") l.root = std::stoi(value);
      if (op == "sw_lolast") l.lolast = std::stoi(value);
      if (op == "sw_hilast") l.hilast = std::stoi(value);
      if (op == "sample") l.sample = value;
      if (op == "trigger") l.trigger = value;
    }
    (l.trigger == "legato" ? transitions : sustains).push_back(l);
  }
  ASSERT_EQ(sustains.size(), 3u);
  // Up into 62 and 64, down into 60 and 62.
  ASSERT_EQ(transitions.size(), 4u);
  const auto sustain_of = [&](int root) {
    for (const Line& l : sustains)
      if (l.root == root) return l;
    return Line{};
  };
  for (const Line& t : transitions) {
    SCOPED_TRACE("transition into " + std::to_string(t.root));
    ASSERT_TRUE(t.lolast.has_value() && t.hilast.has_value());
    const Line s = sustain_of(t.root);
    EXPECT_EQ(t.lo, s.lo);
    EXPECT_EQ(t.hi, s.hi);
    // Recorded from two notes away, up or down.
    const int source = t.sample.find("LegUp") != std::string::npos ? t.root - 2 : t.root + 2;
    for (int key = s.lo; key <= s.hi; ++key)
      for (int previous = 0; previous < 128; ++previous) {
        std::vector<std::string> playing;
        for (const Line& other : transitions)
          if (other.lo <= key && key <= other.hi && *other.lolast <= previous && previous <= *other.hilast)
            playing.push_back(other.sample);
        EXPECT_LE(playing.size(), 1u) << "a legato note into " << key << " from " << previous;
        if (previous == source) {
          EXPECT_EQ(playing, std::vector<std::string>{t.sample}) << key;
        }
      }
  }
}

TEST_F(SamplingWorkerBatch, CancelledBatchStillCompletes) {
  BatchOptions o = options();
  o.should_cancel = [] { return true; };
  render_sampling_batch(instrument, payload({{"capture_legato_down", true}}), 0, true, rec.fn(), std::move(o));
  const Json& complete = rec.records.back();
  EXPECT_EQ(complete["cancelled"], true);
  EXPECT_EQ(complete["partial"], true);
  EXPECT_EQ(complete["regions"], Json::array());
  EXPECT_TRUE(rec.has_log("[LEGATO BACKEND] cancelled: legato down not rendered"));
  EXPECT_TRUE(rec.has_log("batch cancelled with 0 region(s) rendered"));
}

TEST_F(SamplingWorkerBatch, ProjectFileFailureIsReportedInTheResult) {
  fs::path missing = dir / "missing";
  Json p = payload({{"output_dir", missing.string()}});
  Json result = render_sampling_batch(instrument, p, 0, true, rec.fn(), options());
  const Json& complete = rec.records.back();
  EXPECT_EQ(complete["success"], true);
  EXPECT_EQ(complete["sfz_path"], missing.string());
  EXPECT_EQ(complete["partial"], true);
  ASSERT_TRUE(complete.contains("warnings"));
  EXPECT_NE(complete["warnings"][0].get<std::string>().find("Failed to write project files"), std::string::npos);
  EXPECT_EQ(result["warnings"], complete["warnings"]);

  // A project name that would leave the output folder is refused there.
  Recorder other;
  render_sampling_batch(instrument, payload({{"project_name", "../escape"}}), 0, true, other.fn(), options());
  EXPECT_EQ(other.records.back()["sfz_path"], dir.string());
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.sfz"));
}

// The sidecar and the instrument replace the old pair, and nothing else is
// left in the folder; when the instrument cannot take its name (a folder is
// there), the call fails as an atomic write of it would, after the sidecar
// was written, and leaves no temporary behind.
TEST_F(SamplingWorkerBatch, ProjectFilesReplaceTheOldPairOrFailAfterTheSidecar) {
  const std::vector<Json> regions = {Json{{"sample", "Samples/A.wav"},
                                          {"pitch_keycenter", 60},
                                          {"lokey", 0},
                                          {"hikey", 127},
                                          {"lovel", 1},
                                          {"hivel", 127},
                                          {"layerIndex", 0}}};
  { std::ofstream(dir / "autosampler.json") << "old sidecar"; }
  { std::ofstream(dir / "Keys.sfz") << "old instrument"; }
  const std::string sfz = write_batch_project_files(dir.string(), "Keys", {"Sustain"}, regions, 48000);
  EXPECT_EQ(sfz, (dir / "Keys.sfz").string());
  const std::string text = read_file(dir / "Keys.sfz");
  EXPECT_EQ(text.rfind("// SFZ Instrument: Keys\n", 0), 0u) << text;
  EXPECT_NE(text.find("Samples/A.wav"), std::string::npos) << text;
  const Json sidecar = parse_json(read_file(dir / "autosampler.json"));
  EXPECT_EQ(sidecar["project_name"], "Keys");
  EXPECT_EQ(sidecar["regions"].size(), 1u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Keys.sfz", "autosampler.json", "tmp"}));

  fs::remove(dir / "autosampler.json");
  fs::create_directories(dir / "Taken.sfz" / "inside");
  EXPECT_THROW(write_batch_project_files(dir.string(), "Taken", {"Sustain"}, regions, 48000), std::exception);
  EXPECT_EQ(parse_json(read_file(dir / "autosampler.json"))["project_name"], "Taken");
  EXPECT_TRUE(fs::is_directory(dir / "Taken.sfz" / "inside"));
  names.clear();
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Keys.sfz", "Taken.sfz", "autosampler.json", "tmp"}));
}

// Regions whose text shows every writing rule: non-ASCII, a NaN, nested
// values, empty containers, floats and numbers of each kind.
std::vector<Json> awkward_regions() {
  return {Json{{"sample", "Samples/Fl\u00fbte \u266f1.wav"},
               {"pitch_keycenter", 61},
               {"lovel", 1},
               {"hivel", 127},
               {"layerIndex", 0},
               {"gain", 0.5},
               {"peak", std::numeric_limits<double>::quiet_NaN()},
               {"loop", {{"start", 10}, {"end", -1}, {"points", Json::array()}}},
               {"tags", Json::object()}},
          Json{{"sample", "Samples/B\"q\\.wav"},
               {"pitch_keycenter", 60},
               {"lovel", 1},
               {"hivel", 127},
               {"layerIndex", 3},
               {"big", std::uint64_t{18446744073709551615u}},
               {"tiny", 1e-300}}};
}

// The record's protocol text, built from the regions' text written once,
// is the text of the record written whole, whatever the record holds.
TEST(SamplingWorkerBatchPieces, RecordTextIsTheWrittenRecord) {
  struct Case {
    const char* name;
    std::vector<Json> regions;
    BatchEnd end;
  };
  BatchEnd plain;
  plain.sfz_path = "/out/Grand Pi\u00e9no.sfz";
  plain.layers = {"Sustain_RR1", "Release_RR1"};
  BatchEnd failing = plain;
  failing.failed_jobs = {Json{{"label", "F#4"}, {"velocity", 100}, {"error", "render failed"}}};
  failing.partial = true;
  failing.ambience_files = {Json{{"path", "Samples/room.wav"}}};
  failing.warnings = {"Failed to write project files: no room", "second"};
  BatchEnd cancelled;
  cancelled.sfz_path = "/out";
  cancelled.partial = true;
  cancelled.cancelled = true;
  const std::vector<Case> cases = {{"plain", awkward_regions(), plain},
                                   {"failures and warnings", awkward_regions(), failing},
                                   {"nothing rendered", {}, cancelled}};
  for (const Case& c : cases) {
    const Json regions(c.regions);
    const std::string whole = to_json_text(complete_record(regions, c.end), JsonStyle::Protocol);
    const std::string spliced = complete_record_text(to_json_text(regions, json_format(JsonStyle::Protocol), 1), c.end);
    EXPECT_EQ(spliced, whole) << c.name;
  }
  // The record itself: both keys carry the regions, warnings only when there are some.
  const Json record = complete_record(Json(awkward_regions()), plain);
  EXPECT_EQ(to_json_text(record["samples"], JsonStyle::Protocol), to_json_text(record["regions"], JsonStyle::Protocol));
  EXPECT_FALSE(record.contains("warnings"));
  EXPECT_TRUE(complete_record(Json::array(), failing).contains("warnings"));
}

// The sidecar written from its members' texts has the bytes of the sidecar
// written as one document, with regions and without.
TEST_F(SamplingWorkerBatch, SidecarBytesAreTheWrittenDocument) {
  for (const auto& [regions, layers] : {std::pair{awkward_regions(), std::vector<std::string>{"Sustain", "Note Off"}},
                                        std::pair{std::vector<Json>{}, std::vector<std::string>{}}}) {
    write_batch_project_files(dir.string(), "Grand Pi\u00e9no", layers, regions, 44100);
    Json sidecar = Json::object();
    sidecar["project_name"] = "Grand Pi\u00e9no";
    sidecar["layers"] = Json(layers);
    sidecar["regions"] = Json(regions);
    sidecar["config"] = Json{{"mode", "offline_unified"}, {"sampleRate", 44100}};
    EXPECT_EQ(read_file(dir / "autosampler.json"), to_json_text(sidecar, JsonStyle::File)) << regions.size();
  }
}

// Enough regions that their texts are written in several runs: the
// instrument lists them by layer, key and velocity (ties in their order),
// and the sidecar holds them as given, each byte as if written in one go.
TEST_F(SamplingWorkerBatch, ManyRegionsKeepTheirOrderInBothFiles) {
  std::vector<Json> regions;
  for (int i = 0; i < 150; ++i) {
    const int key = 36 + (i * 37) % 48;
    regions.push_back(Json{{"sample", "Samples/T" + std::to_string(i) + ".wav"},
                           {"pitch_keycenter", key},
                           {"lokey", key},
                           {"hikey", key},
                           {"lovel", 1 + (i % 3) * 40},
                           {"hivel", 127},
                           {"layerIndex", i % 4 == 3 ? 3 : 0},
                           {"gain", i * 0.25}});
  }
  write_batch_project_files(dir.string(), "Runs", {"Sustain", "Note Off"}, regions, 48000);
  std::vector<std::size_t> order(regions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key_of = [&](std::size_t i) {
    return std::tuple(regions[i]["layerIndex"].get<int>(), regions[i]["pitch_keycenter"].get<int>(),
                      regions[i]["lovel"].get<int>());
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
  std::string expected = "// SFZ Instrument: Runs\n<group>\n  ampeg_release=0.1\n\n";
  for (std::size_t i : order) expected += build_sfz_region_line(regions[i]) + "\n";
  EXPECT_EQ(read_file(dir / "Runs.sfz"), expected);
  Json sidecar = Json::object();
  sidecar["project_name"] = "Runs";
  sidecar["layers"] = Json::array({"Sustain", "Note Off"});
  sidecar["regions"] = Json(regions);
  sidecar["config"] = Json{{"mode", "offline_unified"}, {"sampleRate", 48000}};
  EXPECT_EQ(read_file(dir / "autosampler.json"), to_json_text(sidecar, JsonStyle::File));
}

// A worker's batch hands its record over as text: the same bytes as the
// record the receiver gets from a twin batch, and the same result.
TEST_F(SamplingWorkerBatch, RecordAsTextEqualsTheRecordHandedOver) {
  for (const Json& extra : {Json::object(), Json{{"project_name", "../escape"}}}) {
    Recorder as_record;
    const Json by_record = render_sampling_batch(instrument, payload(extra), 0, true, as_record.fn(), options());
    Recorder beside;
    std::vector<std::string> lines;
    BatchOptions o = options();
    o.emit_record_text = [&lines](std::string_view line) { lines.emplace_back(line); };
    const Json by_text = render_sampling_batch(instrument, payload(extra), 0, true, beside.fn(), std::move(o));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], to_json_text(as_record.records.back(), JsonStyle::Protocol));
    EXPECT_NE(beside.records.back()["type"], "complete");
    EXPECT_EQ(to_json_text(by_text, JsonStyle::Protocol), to_json_text(by_record, JsonStyle::Protocol));
  }
}

TEST_F(SamplingWorkerBatch, MissingInstanceStopsAfterValidation) {
  BatchInstrument none;
  try {
    render_sampling_batch(none, payload(), 0, true, rec.fn(), options());
    FAIL() << "expected a failure";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No plugin instance available for Auto Sample render.");
  }
  ASSERT_EQ(rec.records.size(), 4u);
  EXPECT_EQ(rec.records.back()["message"], "[KONTAKT AUTOSAMPLE PERF] validate plugin enter");
  EXPECT_EQ(run.calls, 0);
}

TEST_F(SamplingWorkerBatch, LiveInstanceSkipsCaptureAndSettles) {
  BatchOptions o = options();
  o.reloaded = false;
  std::atomic<int> reads{0};
  instrument.read_raw_state = [&reads] {
    ++reads;
    return std::string("S");
  };
  Json p = payload({{"live_instance_id", plugin_instance_label(target)}, {"settle_time_ms", 1}});
  render_sampling_batch(instrument, p, 0, true, rec.fn(), std::move(o));
  EXPECT_EQ(reads.load(), 0);
  EXPECT_TRUE(rec.has_log("raw_state sync done skipped live instance"));
  EXPECT_TRUE(rec.has_log("silent settle done"));
  EXPECT_TRUE(rec.has_log("- render state hash/checksum: pending-live-sync"));
  EXPECT_TRUE(rec.has_log("- captured current state: live object"));
  EXPECT_TRUE(rec.has_log("- reloaded plugin: no (reused live instance)"));
}

// The live instance's settle is waited unless the stream heard the whole of
// it silent just before the batch, and a state written back since starts it
// afresh.
TEST_F(SamplingWorkerBatch, LiveSettleWaitsUnlessTheStreamHeardItSilent) {
  struct Case {
    const char* what;
    std::optional<double> silent_ms;  // none: nothing heard
    bool forced_sync;
    bool waits;
  };
  const Case cases[] = {
      {"nothing heard", std::nullopt, false, true},
      {"silent for less than the settle", 149.0, false, true},
      {"silent for the whole settle", 150.0, false, false},
      {"silent for longer", 5000.0, false, false},
      {"silent, then its state written back", 5000.0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder seen;
    std::optional<Clock::time_point> entered, done;
    EmitFn timed = [&](const Json& r) {
      if (r["type"] == "log") {
        const std::string m = r["message"].get<std::string>();
        if (m.find("silent settle enter") != std::string::npos) entered = Clock::now();
        if (m.find("silent settle done") != std::string::npos) done = Clock::now();
      }
      seen.fn()(r);
    };
    BatchOptions o = options();
    o.reloaded = false;
    if (c.silent_ms) o.silent_before_ms = [ms = *c.silent_ms] { return ms; };
    Json p = payload({{"live_instance_id", plugin_instance_label(target)},
                      {"settle_time_ms", 150},
                      {"force_raw_state_sync", c.forced_sync}});
    render_sampling_batch(instrument, p, 0, true, timed, std::move(o));
    ASSERT_TRUE(entered && done);
    const double waited_ms = std::chrono::duration<double, std::milli>(*done - *entered).count();
    if (c.waits) {
      EXPECT_GE(waited_ms, 149.0);
    } else {
      EXPECT_LT(waited_ms, 100.0);
    }
    EXPECT_FALSE(seen.of_type("complete").empty());
  }
}

TEST_F(SamplingWorkerBatch, SeparateInstanceReportDigestsTheState) {
  render_sampling_batch(instrument, payload(), 0, true, rec.fn(), options());
  // SHA-256 of "STATE".
  EXPECT_TRUE(rec.has_log("- render state hash/checksum: "
                          "ff70929b82eabc3a753a2069ae04d99cb53ba62ccb889648781b8df5d3d13938"));
  EXPECT_TRUE(rec.has_log("- state byte size: 5"));
  EXPECT_TRUE(rec.has_log("- same instance: false"));
  EXPECT_TRUE(rec.has_log("- state applied to render instance: false"));
}

TEST_F(SamplingWorkerBatch, ParallelFallbackFailureKeepsShardRegions) {
  BatchOptions o = options();
  o.services.parallel_sustain = [](const ParallelSustainCall& call) {
    ParallelSustainResult r;
    r.regions.push_back(Json{{"sample", "Samples/a.wav"},
                             {"pitch_keycenter", 60},
                             {"lokey", 60},
                             {"hikey", 60},
                             {"lovel", 1},
                             {"hivel", 127},
                             {"layerIndex", 0},
                             {"ampeg_attack", 0.0}});
    r.leftover_jobs = {(*call.jobs)[1], (*call.jobs)[2]};
    return std::optional<ParallelSustainResult>(r);
  };
  o.services.sample_plugin = [](SamplePluginParams) -> SampleRunResult { throw RuntimeError("instance crashed"); };
  render_sampling_batch(instrument, payload(), 0, true, rec.fn(), std::move(o));
  const Json& complete = rec.records.back();
  EXPECT_EQ(complete["regions"].size(), 1u);
  ASSERT_EQ(complete["failed_jobs"].size(), 2u);
  EXPECT_EQ(complete["failed_jobs"][0],
            (Json{{"note", 66}, {"label", "F#4"}, {"velocity", 100}, {"error", "instance crashed"}}));
  EXPECT_TRUE(rec.has_log("parallel fallback: rendering 2 job(s) serially on the render instance"));
  EXPECT_TRUE(rec.has_log("parallel fallback failed entirely: instance crashed"));

  // Without shard regions the fallback's failure is the batch's.
  Recorder other;
  BatchOptions o2 = options();
  o2.services.parallel_sustain = [](const ParallelSustainCall& call) {
    ParallelSustainResult r;
    r.leftover_jobs = *call.jobs;
    return std::optional<ParallelSustainResult>(r);
  };
  o2.services.sample_plugin = [](SamplePluginParams) -> SampleRunResult { throw RuntimeError("instance crashed"); };
  EXPECT_THROW(render_sampling_batch(instrument, payload(), 0, true, other.fn(), std::move(o2)), RuntimeError);
}

TEST(SamplingWorkerBatchPieces, CancelLatch) {
  int asked = 0;
  bool answer = true;
  BatchCancel cancel([&] {
    ++asked;
    return answer;
  });
  EXPECT_TRUE(cancel.requested());
  EXPECT_FALSE(cancel.hit());
  EXPECT_TRUE(cancel());
  answer = false;
  EXPECT_TRUE(cancel());
  EXPECT_FALSE(cancel.requested());
  EXPECT_EQ(asked, 3);
  BatchCancel never;
  EXPECT_FALSE(never());
  never.set_hit();
  EXPECT_TRUE(never());
}

TEST(SamplingWorkerBatchPieces, SkipSetAndJobKeys) {
  Json entries = {{60, "127", 1}, {60, 127}, {"61", 1, 2, 3}};
  auto set = skip_set(&entries);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], (std::array<std::int64_t, 3>{60, 127, 1}));
  EXPECT_EQ(job_key(Json{{"note", 60}, {"velocity", 100}}), (std::array<std::int64_t, 3>{60, 100, 0}));
  Json bad = {{"x", 1, 2}};
  EXPECT_THROW(skip_set(&bad), ValueError);
}

TEST(SamplingWorkerBatchPieces, TimingSummary) {
  BatchTiming t;
  t.samples_written = 3;
  t.audio_seconds = 1.0;
  t.t_render = 2.0;
  t.t_total = 1.0;
  std::string s = t.summary();
  EXPECT_NE(s.find("- other setup/overhead time: 0.000s"), std::string::npos);
  EXPECT_NE(s.find("(expected_audio / render_time): 0.50x  [SLOW: below realtime \u2014 investigate]"),
            std::string::npos);
  t.t_render = 0.0;
  s = t.summary();
  EXPECT_EQ(s.substr(s.rfind('\n') + 1), "- render speed ratio (expected_audio / render_time): 0.00x");
  t.t_render = 1.0;
  s = t.summary();
  EXPECT_EQ(s.substr(s.rfind('\n') + 1), "- render speed ratio (expected_audio / render_time): 1.00x");
}

}  // namespace
}  // namespace qm::sampling

namespace qm::sampling {
namespace {

// Removes `folder` while the batch's writers may still add claims to it.
void remove_while_written(const fs::path& folder) {
  std::error_code ec;
  for (int i = 0; i < 100 && fs::exists(folder); ++i) fs::remove_all(folder, ec);
}

// Sounds the tone and calls `at_note` before each render that plays a note.
class WatchedTone : public ToneTarget {
 public:
  std::function<void(int)> at_note;
  int notes = 0;
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    for (const auto& m : messages)
      if (m.type == MidiMessage::Type::NoteOn) {
        if (at_note) at_note(++notes);
        break;
      }
    return ToneTarget::render(messages, options);
  }
};

// The output folder removed four takes into a batch, or replaced by an
// empty one once four takes are under their names: the run names no take
// that is not on disk and lists every take it did not keep among its failed
// jobs. With the folder gone it stops at the first write that fails instead
// of playing the remaining notes into nowhere, and fails, since no take is
// left.
TEST_F(SamplingWorkerBatch, AFolderRemovedMidRunNamesOnlyTakesOnDisk) {
  for (const bool recreated : {false, true}) {
    SCOPED_TRACE(recreated ? "replaced by an empty folder" : "removed");
    fs::create_directories(dir);
    rec.records.clear();
    WatchedTone tone;
    BatchOptions o;
    o.services.parallel_sustain = [](const ParallelSustainCall&) { return std::nullopt; };
    int named_takes = 0;
    if (recreated) {
      o.on_take_written = [&](const Json&) {
        if (++named_takes != 4) return;
        remove_while_written(dir);
        fs::create_directories(dir / "Samples");
      };
    } else {
      tone.at_note = [&](int n) {
        if (n == 5) remove_while_written(dir);
      };
    }
    instrument.target = &tone;
    Json p = payload({{"start_note", 48},
                      {"end_note", 71},
                      {"step_size", 1},
                      {"sustain_time", 0.1},
                      {"release_time", 0.05},
                      {"add_release", false}});
    std::string error;
    try {
      (void)render_sampling_batch(instrument, p, 0, true, rec.fn(), o);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!recreated) {
      EXPECT_EQ(error.rfind("All 24 sampling jobs failed. First error: ", 0), 0u) << error;
      // The takes in the write queue when the folder went, then no more.
      EXPECT_LE(tone.notes, 5 + 4) << "the run went on playing into a folder that is gone";
      EXPECT_FALSE(fs::exists(dir / "Grand Piano.sfz"));
      continue;
    }
    ASSERT_EQ(error, "");
    const Json& complete = rec.records.back();
    ASSERT_EQ(complete["type"], "complete") << complete.dump();
    EXPECT_EQ(complete["partial"], true);
    std::set<std::string> named;
    for (const Json& r : complete["regions"]) {
      EXPECT_TRUE(fs::exists(r["absolute_path"].get<std::string>())) << r["absolute_path"];
      named.insert(r["fileName"].get<std::string>());
    }
    EXPECT_FALSE(named.empty());
    EXPECT_EQ(named.size() + complete["failed_jobs"].size(), 24u) << complete["failed_jobs"].dump();
    const std::string sfz = read_file(dir / "Grand Piano.sfz");
    for (const Json& f : complete["failed_jobs"])
      EXPECT_EQ(sfz.find(f["label"].get<std::string>()), std::string::npos) << f;
    EXPECT_FALSE(complete["failed_jobs"].empty()) << "the takes named before went with the old folder";
  }
}

}  // namespace
}  // namespace qm::sampling
