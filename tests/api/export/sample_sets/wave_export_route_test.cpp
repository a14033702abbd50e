// The WAV/AIFF sample-set export run in process on real sox-made sources:
// depths kept, trims and loops re-based, crossfades baked, sampler chunks
// read back by libsndfile, the manifest, refusals, conflicts, clean-up after
// failures and cancels, and the effect bake.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <sys/stat.h>

#include "../../../app/storage/storage_support.hpp"
#include "../../../common/file_size_limit.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "../../../common/sample_bytes.hpp"
#include "export_bytes_support.hpp"
#include "../../processing/processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace ep = qm::app::export_progress;
using test::q;
using test::run;

bool same_pcm(const fs::path& a, const fs::path& b) {
  return std::system(("sndfile-cmp " + q(a) + " " + q(b) + " >/dev/null 2>&1").c_str()) == 0;
}

// root, detune and the first loop as libsndfile reads them.
struct Instrument {
  bool present = false;
  int basenote = 0, detune = 0, loops = 0;
  unsigned loop_start = 0, loop_end = 0;
};

Instrument instrument_of(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Instrument out;
  if (f == nullptr) return out;
  SF_INSTRUMENT inst{};
  if (sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
    out.present = true;
    out.basenote = inst.basenote;
    out.detune = inst.detune;
    out.loops = inst.loop_count;
    out.loop_start = inst.loops[0].start;
    out.loop_end = inst.loops[0].end;
  }
  sf_close(f);
  return out;
}

Json region(const std::string& sample, Json extra = Json::object()) {
  Json r = {{"sample", sample}, {"pitch_keycenter", 60}, {"lokey", 55}, {"hikey", 65}, {"lovel", 1}, {"hivel", 127}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

class WaveRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = sandbox_.root() / "work" / "src";
    out_ = sandbox_.root() / "work" / "out";
    fs::create_directories(src_);
    sandbox_.roots().register_root(src_.string());
  }
  void TearDown() override {
    set_fx_rack(nullptr);
    ep::finish();
  }

  // sox synthesis of `seconds` of a sine into the source folder.
  fs::path source(const std::string& name, const std::string& format = "-b 16", double seconds = 0.5, int channels = 1,
                  int rate = 44100) {
    const fs::path p = src_ / name;
    run("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + format + " " + q(p) +
        " synth " + std::to_string(seconds) + " sine 330 gain -6");
    return p;
  }

  Json payload(Json regions, Json extra = Json::object()) {
    Json p = {{"output_dir", out_.string()},
              {"regions", std::move(regions)},
              {"add_layer_name", false},
              {"add_root_key_name", false},
              {"add_velocity", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  }

  // The manifest is written a file's entry at a time: its text is still the
  // one its whole document gives.
  Json manifest() {
    const std::string text = qm::test::read_bytes(out_ / "export_manifest.json");
    Json m = Json::parse(text);
    EXPECT_EQ(text, qm::to_json_text(m, qm::JsonStyle::File));
    return m;
  }

  http::HttpError refusal(const Json& body) {
    try {
      export_wave(body);
    } catch (const http::HttpError& e) {
      return e;
    }
    ADD_FAILURE() << "accepted " << body.dump();
    return http::HttpError(0, nullptr);
  }

  std::vector<std::string> listing() {
    std::vector<std::string> names;
    if (!fs::exists(out_)) return names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  qm::test::StorageSandbox sandbox_;
  fs::path src_, out_;
};

TEST_F(WaveRoute, UntouchedSourcesKeepTheirDepthAndSamples) {
  const struct {
    const char* name;
    const char* sox;
    int channels, rate;
    const char* subtype;
  } cases[] = {{"sixteen.wav", "-b 16", 1, 44100, "PCM_16"},
               {"twentyfour.wav", "-b 24", 2, 48000, "PCM_24"},
               {"floaty.wav", "-b 32 -e float", 1, 44100, "FLOAT"}};
  Json regions = Json::array();
  for (const auto& c : cases) {
    source(c.name, c.sox, 0.3, c.channels, c.rate);
    regions.push_back(region(c.name, {{"absolute_path", (src_ / c.name).string()}}));
  }
  const Json reply = export_wave(payload(regions));
  EXPECT_EQ(reply, (Json{{"status", "success"},
                         {"output_dir", out_.string()},
                         {"wav_dir", out_.string()},
                         {"manifest_path", (out_ / "export_manifest.json").string()},
                         {"file_count", 3}}));
  for (const auto& c : cases) {
    const fs::path written = out_ / c.name;
    const auto info = model::sound_file_info(written);
    EXPECT_EQ(info.subtype, c.subtype) << c.name;
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sample_rate, c.rate);
    EXPECT_TRUE(same_pcm(written, src_ / c.name)) << c.name;
    EXPECT_EQ(instrument_of(written).basenote, 60) << c.name;
  }
  const Json m = manifest();
  EXPECT_EQ(m["files"][0]["originalSamplePath"], (src_ / "sixteen.wav").string());
  EXPECT_EQ(m["files"][1]["exportEnd"], 14400);
  EXPECT_FALSE(ep::snapshot()["active"].get<bool>());
}

TEST_F(WaveRoute, TrimmedSpanRebasesTheLoopAndFitsItToTheFile) {
  source("long.wav", "-b 24", 1.0);  // 44100 frames
  const Json trimmed = region("long.wav", {{"sampleStart", 1000},
                                           {"sampleEnd", 20000},
                                           {"loop_start", 5000},
                                           {"loop_end", 9000},
                                           {"loop_mode", "loop_continuous"}});
  const Json at_end = region("long.wav", {{"sampleStart", 1000},
                                          {"sampleEnd", 20000},
                                          {"loop_start", 5000},
                                          {"loop_end", 20000},
                                          {"regionName", "AtEnd"}});
  const Json past_end = region(
      "long.wav",
      {{"sampleStart", 1000}, {"sampleEnd", 20000}, {"loop_start", 5000}, {"loop_end", 20001}, {"regionName", "Past"}});
  export_wave(payload(Json::array({trimmed, at_end, past_end})));

  const Json files = manifest()["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["file"], "long.wav");
  EXPECT_EQ(files[1]["file"], "long_2.wav") << "two regions of one source give two files";
  // The source is found once, before the first file lands in the output
  // folder under the same name.
  EXPECT_EQ(files[1]["originalSamplePath"], (src_ / "long.wav").string());
  EXPECT_EQ(model::sound_file_info(out_ / "long.wav").frames, 19000);
  const Instrument inst = instrument_of(out_ / "long.wav");
  EXPECT_EQ(inst.loops, 1);
  EXPECT_EQ(inst.loop_start, 4000u);
  EXPECT_EQ(inst.loop_end, 8000u) << "libsndfile reads the smpl end back as exclusive";
  EXPECT_EQ(files[0]["loop_start"], 4000);
  EXPECT_EQ(files[0]["loop_end"], 8000);
  EXPECT_EQ(files[0]["loop_mode"], "loop_continuous");
  EXPECT_EQ(files[0]["exportStart"], 1000);
  EXPECT_EQ(files[0]["exportEnd"], 20000);

  EXPECT_EQ(files[1]["loopEnabled"], true);
  EXPECT_EQ(files[1]["loop_end"], 19000) << "a loop ending on the last frame boundary is kept";
  EXPECT_EQ(files[2]["loopEnabled"], false);
  EXPECT_TRUE(files[2]["loop_start"].is_null());
  EXPECT_EQ(files[2]["loop_mode"], "loop_off");
  EXPECT_EQ(files[2]["source_loop_end"], 20001);
  EXPECT_EQ(instrument_of(out_ / "long_3.wav").loops, 0);
  EXPECT_EQ(instrument_of(out_ / "long_3.wav").basenote, 60) << "the root key stays without the loop";
}

// The sampler chunk is appended to each freshly written file; the bytes must
// be those of the full rewrite, which drops any sampler chunk and puts a new
// one after every other chunk.
TEST_F(WaveRoute, AppendedSamplerChunkGivesTheBytesOfTheRewrite) {
  source("odd24.wav", "-b 24", 1.0);
  source("stereo16.wav", "-b 16", 0.3, 2);
  source("float.wav", "-b 32 -e float", 0.3);
  const struct {
    Json region;
    const char* file;
    Json loop_start, loop_end, loop_mode;
    int tune;
  } cases[] = {
      // 19001 frames of 3 bytes: an odd data chunk with its pad byte.
      {region("odd24.wav", {{"sampleStart", 1000},
                            {"sampleEnd", 20001},
                            {"loop_start", 5000},
                            {"loop_end", 9000},
                            {"loop_mode", "loop_continuous"}}),
       "odd24.wav", 4000, 8000, "loop_continuous", 0},
      {region("stereo16.wav"), "stereo16.wav", nullptr, nullptr, "loop_off", 0},
      {region("float.wav", {{"fine_tune", -30}}), "float.wav", nullptr, nullptr, "loop_off", -30},
  };
  Json regions = Json::array();
  for (const auto& c : cases) regions.push_back(c.region);
  export_wave(payload(regions));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path written = out_ / c.file;
    const fs::path rewritten = sandbox_.root() / (std::string("rewritten_") + c.file);
    fs::copy_file(written, rewritten, fs::copy_options::overwrite_existing);
    model::WavSamplerOptions o;
    o.loop_start = c.loop_start;
    o.loop_end = c.loop_end;
    o.loop_mode = c.loop_mode;
    o.tune_cents = c.tune;
    ASSERT_TRUE(model::embed_wav_sampler_metadata(rewritten, 60, o));
    EXPECT_EQ(qm::test::read_bytes(written), qm::test::read_bytes(rewritten));
  }
}

TEST_F(WaveRoute, WholeFileWithoutTrimAndNoSamplerChunkWithoutLoopMetadata) {
  source("wide.wav", "-b 16", 0.5);
  const Json r = region("wide.wav", {{"sampleStart", 1000},
                                     {"sampleEnd", 2000},
                                     {"loop_start", 3000},
                                     {"loop_end", 6000},
                                     {"loop_crossfade_ms", 10.0}});
  export_wave(payload(Json::array({r}), {{"apply_region_trim", false}}));
  Json entry = manifest()["files"][0];
  EXPECT_EQ(entry["exportStart"], 0);
  EXPECT_EQ(entry["exportEnd"], 22050);
  EXPECT_EQ(entry["loop_start"], 3000) << "the loop is copied unchanged";
  EXPECT_EQ(entry["loopProcessedFile"], true);
  EXPECT_EQ(entry["effectiveLoopCrossfadeSamples"], 441);
  EXPECT_FALSE(same_pcm(out_ / "wide.wav", src_ / "wide.wav")) << "the crossfade is in the samples";

  fs::remove_all(out_);
  export_wave(payload(Json::array({r}), {{"include_metadata", false}, {"include_loop_metadata", false}}));
  entry = manifest()["files"][0];
  EXPECT_EQ(entry, (Json{{"file", "wide.wav"},
                         {"originalSamplePath", (src_ / "wide.wav").string()},
                         {"exportStart", 1000},
                         {"exportEnd", 2000}}));
  EXPECT_FALSE(instrument_of(out_ / "wide.wav").present) << "no sampler chunk at all";
}

TEST_F(WaveRoute, EveryTuneIsStoredAndWhatAFileCannotHoldIsSaid) {
  source("tuned.wav");
  const struct {
    const char* format;
    int root, coarse, fine;
    int basenote, detune;  // as libsndfile reads them back
    const char* warning;   // in the reply and the manifest; empty: none
  } cases[] = {
      // WAV: a unity note and an upward fraction hold any tune.
      {"wav", 60, 0, -30, 60, 30, ""},
      {"wav", 60, 0, 30, 59, 70, ""},
      {"wav", 60, 0, 49, 59, 51, ""},
      {"wav", 60, -1, 0, 61, 0, ""},
      {"wav", 60, 0, -47, 60, 47, ""},
      // ... while that note stays a MIDI note.
      {"wav", 0, 0, 30, 0, 0,
       "tuned.wav: tune +30 cents not stored in the WAV (its unity note would leave 0-127); written at the root key"},
      // AIFF: -50..+50 cents beside the base note, else the nearest root.
      {"aiff", 60, 0, 30, 60, 30, ""},
      {"aiff", 60, 0, -50, 60, -50, ""},
      {"aiff", 60, 0, 60, 59, -40,
       "tuned.aif: tune +60 cents stored in the AIFF as base note 59 with detune -40 (INST detune holds -50 to +50 "
       "cents)"},
      {"aiff", 60, 0, -51, 61, 49,
       "tuned.aif: tune -51 cents stored in the AIFF as base note 61 with detune +49 (INST detune holds -50 to +50 "
       "cents)"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.format) + " root " + std::to_string(c.root) + " " +
                              std::to_string(c.coarse) + "/" + std::to_string(c.fine);
    fs::remove_all(out_);
    const Json reply = export_wave(
        payload(Json::array({region("tuned.wav",
                                    {{"pitch_keycenter", c.root}, {"coarse_tune", c.coarse}, {"fine_tune", c.fine}})}),
                {{"audio_format", c.format}}));
    const fs::path written = out_ / (std::string("tuned") + (std::string(c.format) == "aiff" ? ".aif" : ".wav"));
    const Instrument inst = instrument_of(written);
    ASSERT_TRUE(inst.present) << label;
    EXPECT_EQ(inst.basenote, c.basenote) << label;
    // libsndfile reads the WAV pitch fraction as a positive detune; compare magnitudes.
    EXPECT_EQ(std::abs(inst.detune), std::abs(c.detune)) << label;
    if (std::string(c.format) == "aiff") {
      EXPECT_EQ(inst.detune, c.detune) << label;
    }
    if (std::string(c.format) == "wav" && *c.warning == '\0') {
      // Our own reading of the chunk sounds the same pitch at the root key.
      const std::optional<Json> read = model::read_wav_sampler_metadata(written);
      ASSERT_TRUE(read.has_value()) << label;
      const Json& meta = *read;
      EXPECT_EQ((c.root - meta["pitch_keycenter"].get<int>()) * 100 + meta["fine_tune"].get<int>(),
                c.coarse * 100 + c.fine)
          << label;
    }
    const Json want = *c.warning == '\0' ? Json(nullptr) : Json::array({c.warning});
    EXPECT_EQ(reply.value("warnings", Json()), want) << label;
    EXPECT_EQ(manifest().value("warnings", Json()), want) << label;
  }

  // The hardware-safe mode says it in the region's own list, the reply and
  // the manifest alike.
  fs::remove_all(out_);
  const Json reply = export_wave(
      payload(Json::array({region("tuned.wav", {{"pitch_keycenter", 0}, {"fine_tune", 30}})}), {{"pa5x_safe", true}}));
  const Json m = manifest();
  const std::string file = m["files"][0]["file"].get<std::string>();
  const std::string said =
      "tune +30 cents not stored in the WAV (its unity note would leave 0-127); written at the root key";
  EXPECT_EQ(m["files"][0]["pa5x"]["warnings"].back(), said);
  EXPECT_EQ(reply.value("warnings", Json()), Json::array({file + ": " + said}));
  EXPECT_EQ(m.value("warnings", Json()), Json::array({file + ": " + said}));
}

// A set's files keep the level they were recorded at: a zone's volume is
// left to the sampler, and said with the count of the zones that had one.
TEST_F(WaveRoute, ZoneVolumesAreNamedAndTheFilesKeepTheirLevel) {
  source("level.wav");
  Json regions = Json::array();
  const Json volumes[] = {-6.0, 0.0, 2.5, nullptr, -0.25};
  for (std::size_t i = 0; i < std::size(volumes); ++i) {
    Json r = region("level.wav", {{"absolute_path", (src_ / "level.wav").string()},
                                  {"lokey", 10 * static_cast<int>(i)},
                                  {"hikey", 10 * static_cast<int>(i) + 9}});
    if (!volumes[i].is_null()) r["volume"] = volumes[i];
    regions.push_back(std::move(r));
  }
  const Json reply = export_wave(payload(regions));
  const std::string said =
      "A WAV/AIFF sample set stores no zone volume: 3 region(s) were written without theirs; their files play at the "
      "level they were recorded.";
  ASSERT_TRUE(reply["warnings"].is_array()) << reply;
  EXPECT_EQ(std::count(reply["warnings"].begin(), reply["warnings"].end(), Json(said)), 1) << reply["warnings"];
  const Json m = manifest();
  EXPECT_EQ(m["warnings"], reply["warnings"]);
  ASSERT_EQ(m["files"].size(), std::size(volumes));
  for (const Json& file : m["files"])
    EXPECT_TRUE(same_pcm(out_ / file["file"].get<std::string>(), src_ / "level.wav")) << file["file"];

  fs::remove_all(out_);
  const Json plain = export_wave(payload(Json::array({region("level.wav", {{"volume", 0}})})));
  EXPECT_FALSE(plain.contains("warnings")) << plain;
}

TEST_F(WaveRoute, AiffAndCompressedSourcesAreWrittenAtTwentyFourBits) {
  source("loop.wav", "-b 16", 0.5);
  run("sox -D -n -r 44100 -c 1 " + q(src_ / "tone.ogg") + " synth 0.3 sine 440 gain -6");
  const Json looped = region("loop.wav", {{"loop_start", 2000}, {"loop_end", 8000}, {"pitch_keycenter", 62}});
  export_wave(payload(Json::array({looped, region("tone.ogg")}), {{"audio_format", " AIFF "}}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"export_manifest.json", "loop.aif", "tone.aif"}));
  EXPECT_EQ(model::sound_file_info(out_ / "loop.aif").format, "AIFF");
  EXPECT_EQ(model::sound_file_info(out_ / "loop.aif").subtype, "PCM_16");
  EXPECT_EQ(model::sound_file_info(out_ / "tone.aif").subtype, "PCM_24");
  const Instrument inst = instrument_of(out_ / "loop.aif");
  EXPECT_EQ(inst.basenote, 62);
  EXPECT_EQ(inst.loops, 1);
  EXPECT_EQ(inst.loop_start, 2000u);
  const std::string info = run("sndfile-info " + q(out_ / "loop.aif"));
  EXPECT_NE(info.find("INST"), std::string::npos) << info;
  EXPECT_NE(info.find("MARK"), std::string::npos) << info;

  fs::remove_all(out_);
  export_wave(payload(Json::array({region("tone.ogg")})));
  EXPECT_EQ(model::sound_file_info(out_ / "tone.wav").subtype, "PCM_24") << "written again at 24 bits after VORBIS";
}

TEST_F(WaveRoute, RefusalsBeforeAnythingIsWritten) {
  const fs::path blank_dir = sandbox_.root() / "work" / "never";
  const struct {
    Json body;
    int status;
    Json detail;
  } cases[] = {
      {{{"output_dir", blank_dir.string()}, {"regions", Json::array()}}, 400, "No mapped regions to export."},
      {{{"output_dir", "   "}, {"regions", Json::array({region("x.wav")})}},
       400,
       "No output folder chosen for the Wave export."},
      {{{"output_dir", blank_dir.string()}, {"audio_format", "flac"}, {"regions", Json::array({region("x.wav")})}},
       400,
       "Unsupported audio format: flac"},
      {{{"output_dir", blank_dir.string()},
        {"pa5x_safe", true},
        {"audio_format", "ogg"},
        {"regions", Json::array({region("x.wav")})}},
       400,
       "Unsupported audio format: ogg"},
  };
  for (const auto& c : cases) {
    const http::HttpError e = refusal(c.body);
    EXPECT_EQ(e.status(), c.status) << c.body.dump();
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_FALSE(fs::exists(blank_dir)) << c.body.dump();
  }
  EXPECT_FALSE(ep::snapshot()["active"].get<bool>());
}

TEST_F(WaveRoute, ConflictStopsTheExportBeforeTheBakeAndOverwriteKeepsReplacedFiles) {
  const fs::path alpha = source("alpha.wav");
  const fs::path bravo = source("bravo.wav");
  fs::create_directories(out_);
  qm::test::write_bytes(out_ / "bravo.wav", "old");
  qm::test::write_bytes(out_ / "export_manifest.json", "{}");
  const Json regions = Json::array({region("alpha.wav", {{"absolute_path", alpha.string()}}),
                                    region("bravo.wav", {{"absolute_path", bravo.string()}})});

  const http::HttpError e = refusal(payload(regions));
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.detail(), (Json{{"code", "file_exists"},
                              {"path", (out_ / "bravo.wav").string()},
                              {"message", "bravo.wav already exists in the export folder."}}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"bravo.wav", "export_manifest.json"}));
  EXPECT_EQ(qm::test::read_bytes(out_ / "export_manifest.json"), "{}");

  // With overwrite the export fails at its third region: nothing of it is
  // published, bravo.wav keeps its old bytes.
  Json failing = regions;
  failing.push_back(region("gone.wav"));
  const http::HttpError missing = refusal(payload(failing, {{"overwrite", true}}));
  EXPECT_EQ(missing.status(), 400);
  EXPECT_EQ(missing.detail()["message"], "Sample file missing: gone.wav");
  EXPECT_EQ(listing(), (std::vector<std::string>{"bravo.wav", "export_manifest.json"}));
  EXPECT_EQ(qm::test::read_bytes(out_ / "bravo.wav"), "old");
  EXPECT_EQ(qm::test::read_bytes(out_ / "export_manifest.json"), "{}") << "a failed export keeps the old manifest";
  EXPECT_FALSE(ep::snapshot()["active"].get<bool>());
}

// A disk that fails part-way through one file (a file-size limit): the set
// is never published, so every file is left as it was, and the failure names
// the file by its place in the output folder.
TEST_F(WaveRoute, AFailedWriteLeavesEveryFileAsItWas) {
  Json regions = Json::array();
  for (const std::string name : {"a", "b", "big", "c", "d"}) {
    const fs::path src = source(name + ".wav", "-b 16", name == "big" ? 1.0 : 0.05, name == "big" ? 2 : 1);
    regions.push_back(region(name + ".wav", {{"absolute_path", src.string()}}));
  }
  fs::create_directories(out_);
  qm::test::write_bytes(out_ / "b.wav", "old b");
  qm::test::write_bytes(out_ / "d.wav", "old d");
  qm::test::write_bytes(out_ / "export_manifest.json", "{}");
  http::HttpError failed(0, nullptr);
  {
    const qm::test::FileSizeLimit limit(64 * 1024);
    failed = refusal(payload(regions, {{"overwrite", true}}));
  }
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.detail(), "[Errno 27] File too large: '" + (out_ / "big.wav").string() + "'");
  EXPECT_EQ(listing(), (std::vector<std::string>{"b.wav", "d.wav", "export_manifest.json"}));
  EXPECT_EQ(qm::test::read_bytes(out_ / "b.wav"), "old b");
  EXPECT_EQ(qm::test::read_bytes(out_ / "d.wav"), "old d");
  EXPECT_EQ(qm::test::read_bytes(out_ / "export_manifest.json"), "{}");
  EXPECT_FALSE(ep::snapshot()["active"].get<bool>());
}

// What stood at a name before is replaced by a file with its mode, a link's
// target through the link, a link to nowhere yet by a new file where it
// points.
TEST_F(WaveRoute, ReplacedFilesKeepTheirModeAndLinksAreFollowed) {
  Json regions = Json::array();
  for (const std::string name : {"plain", "linked", "dangling", "fresh"}) {
    regions.push_back(region(name + ".wav", {{"absolute_path", source(name + ".wav").string()}}));
  }
  const fs::path elsewhere = sandbox_.root() / "work" / "elsewhere";
  fs::create_directories(out_);
  fs::create_directories(elsewhere);
  qm::test::write_bytes(out_ / "plain.wav", "old");
  ::chmod((out_ / "plain.wav").c_str(), 0600);
  qm::test::write_bytes(elsewhere / "linked.bin", "old");
  fs::create_symlink(elsewhere / "linked.bin", out_ / "linked.wav");
  fs::create_symlink(elsewhere / "made.bin", out_ / "dangling.wav");

  export_wave(payload(regions, {{"overwrite", true}}));
  struct stat after {};
  ASSERT_EQ(::stat((out_ / "plain.wav").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_TRUE(same_pcm(out_ / "plain.wav", src_ / "plain.wav"));
  EXPECT_TRUE(fs::is_symlink(out_ / "linked.wav"));
  EXPECT_TRUE(same_pcm(elsewhere / "linked.bin", src_ / "linked.wav"));
  EXPECT_TRUE(fs::is_symlink(out_ / "dangling.wav"));
  EXPECT_TRUE(same_pcm(elsewhere / "made.bin", src_ / "dangling.wav"));
  EXPECT_TRUE(same_pcm(out_ / "fresh.wav", src_ / "fresh.wav"));
  EXPECT_EQ(manifest()["files"].size(), 4u);
}

TEST_F(WaveRoute, ExportIntoTheSourceFolderNeverOverwritesASource) {
  out_ = src_;
  const fs::path kick = source("Kick.wav");
  const std::string before = qm::test::read_bytes(kick);
  export_wave(payload(Json::array({region("Kick.wav"), region("KICK.wav", {{"absolute_path", kick.string()}})})));
  EXPECT_EQ(qm::test::read_bytes(kick), before);
  const Json files = manifest()["files"];
  EXPECT_EQ(files[0]["file"], "Kick_2.wav");
  EXPECT_EQ(files[1]["file"], "KICK_3.wav");
}

TEST_F(WaveRoute, ManifestTextAndMetadataFields) {
  source("meta.wav");
  const Json r = region("meta.wav", {{"groupName", ""},
                                     {"kontaktGroupName", "Pads"},
                                     {"layerName", "Soft"},
                                     {"roundRobinIndex", 0},
                                     {"loop_crossfade", 10.0},
                                     {"loopProcessedFile", true},
                                     {"loop_crossfade_curve_amount", 2.0},
                                     {"loopCrossfadeCurveAmount", nullptr}});
  export_wave(payload(Json::array({r}), {{"instrument_name", "Café"}}));
  const std::string text = qm::test::read_bytes(out_ / "export_manifest.json");
  EXPECT_NE(text.find("\"projectName\": \"Caf\\u00e9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"loop_crossfade\": 10.0,"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  const Json m = Json::parse(text);
  const Json& e = m["files"][0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file",
                                            "originalSamplePath",
                                            "exportStart",
                                            "exportEnd",
                                            "rootKey",
                                            "keyRangeStart",
                                            "keyRangeEnd",
                                            "velocityStart",
                                            "velocityEnd",
                                            "rrIndex",
                                            "layerName",
                                            "groupName",
                                            "projectName",
                                            "loopEnabled",
                                            "loop_start",
                                            "loop_end",
                                            "loop_mode",
                                            "source_loop_start",
                                            "source_loop_end",
                                            "loopProcessedFile",
                                            "effectiveLoopCrossfadeSamples",
                                            "loopCrossfadeSamples",
                                            "loop_crossfade_ms",
                                            "loop_crossfade",
                                            "loop_crossfade_type",
                                            "loopCrossfadeCurveAmount",
                                            "loopCrossfadeFilterFrequency"}));
  EXPECT_EQ(e["groupName"], "Pads");
  EXPECT_EQ(e["rrIndex"], 1);
  EXPECT_EQ(e["loopProcessedFile"], true);
  EXPECT_EQ(e["effectiveLoopCrossfadeSamples"], 0);
  EXPECT_EQ(e["loopCrossfadeCurveAmount"], 2.0);
  EXPECT_EQ(m["projectName"], "Café");
  EXPECT_EQ(m["applyRegionTrim"], true);
}

// A bound region leaves its loop-block settings and Kontakt names out while
// null; the export, the manifest's group name (read from the Kontakt group
// name) included, is the one a region holding them as null makes.
TEST_F(WaveRoute, RegionsBoundWithoutTheirNullFieldsExportAsWholeOnes) {
  // Named by their paths: the first export's folder holds samples of the
  // same names.
  const fs::path one = source("one.wav");
  const fs::path two = source("two.wav", "-b 24", 0.3, 2);
  const Json sent = payload(Json::array(
      {region("one.wav", {{"absolute_path", one.string()},
                          {"groupName", ""},
                          {"loop_start", 100},
                          {"loop_end", 9000},
                          {"loop_mode", "loop_continuous"},
                          {"loopBlockStart", nullptr},
                          {"kontaktGroupName", nullptr}}),
       region("two.wav", {{"absolute_path", two.string()}, {"layerName", "Soft"}, {"kontaktZoneName", nullptr}})}));
  const Json bound = app::bind_model("ExportWavePayload", sent);
  const auto& spec = app::ModelCatalog::instance().get("SaveSFZRegion");
  Json whole = bound;
  for (Json& r : whole["regions"]) r = app::complete_record(spec, r);
  ASSERT_FALSE(bound["regions"][0].contains("kontaktGroupName"));
  ASSERT_TRUE(whole["regions"][0]["kontaktGroupName"].is_null());

  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> exported;
  for (const auto& [name, body] : {std::pair{"bound", bound}, std::pair{"whole", whole}}) {
    const fs::path dir = out_ / name;
    Json request = body;
    request["output_dir"] = dir.string();
    export_wave(request);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> bytes;
    for (const std::string& f : files) bytes.push_back(qm::test::read_bytes(dir / f));
    exported.emplace_back(std::move(files), std::move(bytes));
  }
  EXPECT_EQ(exported[0].first, exported[1].first);
  EXPECT_EQ(exported[0].second, exported[1].second);
  EXPECT_EQ(exported[0].first.size(), 3u);  // two samples and the manifest
}

// A rack with only an output gain: every region is rendered through it.
class GainRack : public ExportFxRack {
 public:
  double output_gain_db() const override { return -6.0; }
};

TEST_F(WaveRoute, EffectRenderIsWrittenAtTheSourceDepth) {
  source("fx.wav", "-b 24", 0.3);
  set_fx_rack(std::make_shared<GainRack>());
  export_wave(payload(Json::array({region("fx.wav")})));
  const auto info = model::sound_file_info(out_ / "fx.wav");
  EXPECT_EQ(info.subtype, "PCM_24") << "the render is float; the file keeps the source's depth";
  const double src_peak = test::sox_peak(src_ / "fx.wav");
  const double out_peak = test::sox_peak(out_ / "fx.wav");
  EXPECT_NEAR(out_peak / src_peak, std::pow(10.0, -6.0 / 20.0), 0.01);
  EXPECT_EQ(manifest()["files"][0]["originalSamplePath"], (src_ / "fx.wav").string());
}

// A float render above 0 dBFS keeps its values at its own depth, in WAV
// and in AIFF.
TEST_F(WaveRoute, FloatOversAreKeptAtTheirOwnDepth) {
  namespace b = qm::test::bytes;
  const std::vector<float> hot = b::float_overs(4410, 1.5f);
  b::spit(src_ / "hot.wav", b::riff(b::fmt_chunk(44100, 1, 32, true) + b::data_float(hot)));
  for (const char* container : {"wav", "aiff"}) {
    SCOPED_TRACE(container);
    fs::remove_all(out_);
    const Json reply = export_wave(payload(Json::array({region("hot.wav")}), {{"audio_format", container}}));
    EXPECT_FALSE(reply.contains("warnings")) << reply.dump();
    const fs::path written = out_ / (std::string("hot.") + (container == std::string("wav") ? "wav" : "aif"));
    ASSERT_TRUE(fs::exists(written)) << listing().front();
    SF_INFO info{};
    SNDFILE* f = sf_open(written.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> back(static_cast<std::size_t>(info.frames));
    sf_read_float(f, back.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(back, hot);
  }
}

// A 24-in-32 extensible 5.1 take keeps its speakers (the side pair, mask
// 0x60F) and its valid bits, with every sample as it was.
TEST_F(WaveRoute, ExtensibleSpeakersAndValidBitsAreKept) {
  namespace b = qm::test::bytes;
  std::vector<std::int32_t> words;
  for (std::size_t f = 0; f < 4800; ++f)
    for (int c = 0; c < 6; ++c)
      words.push_back(static_cast<std::int32_t>(std::lround(0.5 * std::sin(0.02 * f * (c + 1)) * 8388607.0)) * 256);
  const std::string data = b::data_int32(words);
  b::spit(src_ / "surround.wav", b::riff(b::fmt_extensible_chunk(48000, 6, 32, 24, 0x60F) + data));
  export_wave(payload(Json::array({region("surround.wav")})));
  const std::string written = b::slurp(out_ / "surround.wav");
  const auto format = b::read_wav_format(written);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->tag, 0xFFFE);
  EXPECT_EQ(format->channels, 6);
  EXPECT_EQ(format->valid_bits, 24);
  EXPECT_EQ(format->mask, 0x60Fu);
  EXPECT_EQ(b::riff_chunk(written, "data"), data.substr(8));
}

// A lossy-coded source (IMA ADPCM, mu-law) is written as 16-bit PCM at its
// own depth: coding it again would add a second generation of loss and, for
// ADPCM, pad its last block with frames the source never had.
TEST_F(WaveRoute, LossyCodedSourcesAreWrittenAsPcm) {
  for (const char* coding : {"ima-adpcm", "mu-law"}) {
    SCOPED_TRACE(coding);
    fs::remove_all(out_);
    const std::string name = std::string(coding) + ".wav";
    run("sox -D -n -r 44100 -c 1 -e " + std::string(coding) + " " + q(src_ / name) + " synth 0.3 sine 440 gain -6");
    export_wave(payload(Json::array({region(name)})));
    const auto source = model::sound_file_info(src_ / name);
    const auto written = model::sound_file_info(out_ / name);
    EXPECT_EQ(written.subtype, "PCM_16");
    EXPECT_EQ(written.frames, source.frames);
    EXPECT_TRUE(same_pcm(out_ / name, src_ / name)) << "the decoded samples, unchanged";
  }
}

TEST_F(WaveRoute, CancelRemovesTheFilesOfThisExportOnly) {
  Json regions = Json::array();
  for (int i = 0; i < 60; ++i) {
    const std::string name = "c" + std::to_string(i) + ".wav";
    source(name, "-b 16", 0.2);
    regions.push_back(region(name));
  }
  fs::create_directories(out_);
  qm::test::write_bytes(out_ / "keep.txt", "earlier");
  std::atomic<bool> done{false};
  Json reply;
  std::thread exporter([&] {
    reply = export_wave(payload(regions));
    done = true;
  });
  bool cancelled = false;
  while (!done && !cancelled) {
    const Json snap = ep::snapshot();
    if (snap["active"] == true && snap["current"].get<int>() >= 3) cancelled = ep::request_cancel();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  exporter.join();
  ASSERT_TRUE(cancelled) << "the export ended before it could be cancelled";
  EXPECT_EQ(reply, (Json{{"status", "cancelled"},
                         {"cancelled", true},
                         {"output_dir", out_.string()},
                         {"wav_dir", out_.string()},
                         {"file_count", 0}}));
  EXPECT_EQ(listing(), std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(ep::snapshot()["active"].get<bool>());
}

// ---------------------------------------------------------------------------
// The crossfade bake of one region

AudioBuffer<double> ramp(std::size_t frames, std::size_t channels = 1) {
  AudioBuffer<double> a(channels, frames);
  for (std::size_t c = 0; c < channels; ++c) {
    auto ch = a.channel(c);
    for (std::size_t f = 0; f < frames; ++f) ch[f] = std::sin(0.05 * static_cast<double>(f)) * 0.5;
  }
  return a;
}

TEST(WaveCrossfadeBake, PrecedenceClampsAndSkips) {
  const Json loop = {{"loop_start", 1000}, {"loop_end", 1600}};
  auto with = [&](Json extra) {
    Json r = loop;
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  const struct {
    Json region;
    std::int64_t start, end;
    bool include;
    bool baked;
    std::int64_t length;
  } cases[] = {
      {with({{"loopProcessedFile", true}}), 0, 2000, false, true, 0},
      {{{"loopProcessedFile", true}}, 0, 2000, true, true, 0},
      {with({{"loop_crossfade_ms", 10.0}}), 0, 2000, false, false, 0},
      {with({{"loop_crossfade_ms", 10.0}}), 0, 2000, true, true, 300},    // 480 requested, half the loop
      {with({{"loop_crossfade_ms", 10.0}}), 1001, 2000, true, false, 0},  // loop starts before the span
      {with({{"loop_crossfade_ms", 10.0}}), 0, 1599, true, false, 0},     // loop ends after the span
      {with({{"loop_crossfade_ms", 10.0}}), 0, 1600, true, true, 300},    // ends exactly at the span end
      {with({{"loop_crossfade_ms", 10.0}, {"loop_mode", "LOOP_OFF"}}), 0, 2000, true, false, 0},
      {with({{"loop_crossfade_ms", 10.0}, {"loop_mode", "One_Shot"}}), 0, 2000, true, false, 0},
      {with({{"loop_crossfade_ms", 10.0}, {"loop_mode", "loop_sustain"}}), 0, 2000, true, true, 300},
      {with({{"loopCrossfadeSamples", 0}, {"loop_crossfade_ms", 10.0}}), 0, 2000, true, false, 0},
      {with({{"loopCrossfadeSamples", nullptr}, {"loop_crossfade_samples", 256}}), 0, 2000, true, true, 256},
      {with({{"loopCrossfadeSamples", "x"}, {"loop_crossfade_ms", 1.0}}), 0, 2000, true, true, 48},
      {with(Json::object()), 0, 2000, true, false, 0},
      {{{"loop_start", 100}, {"loop_end", 300}, {"loop_crossfade", 50.0}}, 0, 2000, true, true, 100},
      {{{"loop_start", 40}, {"loop_end", 400}, {"loopCrossfadeSamples", 200}}, 0, 2000, true, true, 40},
      {{{"loop_start", 0}, {"loop_end", 400}, {"loopCrossfadeSamples", 200}}, 0, 2000, true, false, 0},
      {{{"loop_start", 100}, {"loop_end", 103}, {"loopCrossfadeSamples", 200}}, 0, 2000, true, false, 0},
      // The engine leaves a four-frame loop alone: not reported as baked.
      {{{"loop_start", 100}, {"loop_end", 104}, {"loopCrossfadeSamples", 200}}, 0, 2000, true, false, 0},
      {{{"loop_start", 100}, {"loop_end", 2001}, {"loopCrossfadeSamples", 20}}, 0, 2001, true, false, 0},
  };
  const AudioBuffer<double> audio = ramp(2000);
  for (const auto& c : cases) {
    const RegionCrossfade got = bake_region_crossfade(audio, 48000, c.region, c.start, c.end, c.include);
    EXPECT_EQ(got.crossfade_baked, c.baked) << c.region.dump();
    EXPECT_EQ(got.baked_xfade_samples, c.length) << c.region.dump();
    const bool changed = got.audio.interleaved() != audio.interleaved();
    EXPECT_EQ(changed, c.baked && c.length > 0) << c.region.dump();
  }
}

TEST(WaveCrossfadeBake, FilterFrequencyBelowTheTopTurnsTheFilterOn) {
  const Json base = {{"loop_start", 1000}, {"loop_end", 1800}, {"loopCrossfadeSamples", 300}};
  const AudioBuffer<double> audio = ramp(2000, 2);
  auto render = [&](Json extra) {
    Json r = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return bake_region_crossfade(audio, 44100, r, 0, 2000, true).audio.interleaved();
  };
  const auto plain = render(Json::object());
  EXPECT_EQ(render({{"loopCrossfadeFilterFrequency", 20000.0}}), plain);
  EXPECT_EQ(render({{"loop_crossfade_filter_frequency", 22000.0}}), plain);
  EXPECT_NE(render({{"loopCrossfadeFilterFrequency", 8000.0}}), plain);
  EXPECT_EQ(render({{"loopCrossfadeFilterFrequency", nullptr}, {"loop_crossfade_filter_frequency", nullptr}}), plain);
}

// ---------------------------------------------------------------------------
// Hardware-safe mode

TEST_F(WaveRoute, HardwareSafeFilesAreSixteenBitWavAtTheTargetRate) {
  source("wide48.wav", "-b 24", 2.5, 2, 48000);  // 120000 frames
  source("quad.wav", "-b 16", 0.2, 4, 44100);
  source("short.wav", "-b 16", 0.2);
  const Json looped = region("wide48.wav", {{"loop_start", 48000}, {"loop_end", 96000}, {"layerName", "Sus"}});
  const Json quad = region("quad.wav", {{"fine_tune", 25}, {"pitch_keycenter", 62}});
  const Json tiny_loop =
      region("short.wav", {{"loop_start", 100}, {"loop_end", 130}, {"fine_tune", -25}, {"pitch_keycenter", 64}});
  const Json anonymous = region("", {{"absolute_path", (src_ / "short.wav").string()}, {"pitch_keycenter", 65}});
  const Json reply = export_wave(payload(Json::array({looped, quad, tiny_loop, anonymous}),
                                         {{"pa5x_safe", true}, {"audio_format", "aiff"}, {"add_velocity", false}}));
  EXPECT_EQ(reply["status"], "success");
  const Json m = manifest();
  const Json& files = m["files"];
  ASSERT_EQ(files.size(), 4u);
  for (const Json& f : files) {
    const std::string name = f["file"].get<std::string>();
    EXPECT_EQ(fs::path(name).extension(), ".wav") << "hardware-safe mode always writes WAV";
    const auto info = model::sound_file_info(out_ / name);
    EXPECT_EQ(info.format, "WAV") << name;
    EXPECT_EQ(info.subtype, "PCM_16") << name;
    EXPECT_EQ(info.sample_rate, 44100) << name;
    EXPECT_EQ(f["sampleStart"], 0);
    EXPECT_EQ(f["pa5x"]["final_export_path"], (out_ / name).string());
    EXPECT_EQ(f["pa5x"]["sample_name"], fs::path(name).stem().string());
    EXPECT_EQ(f["pa5x"]["file_size_bytes"], static_cast<std::int64_t>(fs::file_size(out_ / name)));
  }
  EXPECT_NE(files[0]["file"].get<std::string>().find("v-127"), std::string::npos)
      << "the velocity stays in hardware-safe names: " << files[0]["file"];

  // 48 kHz: resampled, the loop scaled with it.
  const Json& wide = files[0]["pa5x"];
  EXPECT_EQ(wide["sample_rate"], 44100);
  EXPECT_EQ(wide["frame_count"], 110250);
  EXPECT_EQ(wide["channels"], 2);
  EXPECT_EQ(wide["loop_start"], 44100);
  EXPECT_EQ(wide["loop_end"], 88200);
  EXPECT_EQ(wide["bit_depth"], "16");
  EXPECT_EQ(wide["pcm_format"], "PCM_16");
  EXPECT_EQ(wide["duration_sec"], 2.5);
  EXPECT_EQ(wide["estimated_pcm_bytes"], 110250 * 4);
  EXPECT_EQ(wide["sample_id"], "wide48.wav");
  EXPECT_EQ(wide["warnings"][0], "resampled 48000Hz -> 44100Hz");
  EXPECT_EQ(files[0]["loop_start"], 44100);
  const Instrument inst = instrument_of(out_ / files[0]["file"].get<std::string>());
  EXPECT_EQ(inst.loop_start, 44100u);
  EXPECT_EQ(inst.loop_end, 88200u);

  // Four channels: the first two kept; +25 cents stored as unity 61 and an
  // upward fraction of 75 cents.
  const Json& four = files[1]["pa5x"];
  EXPECT_EQ(four["channels"], 2);
  EXPECT_EQ(four["warnings"][0], "source has 4 channels \u2014 kept only the first 2 (mono/stereo only)");
  for (const Json& w : four["warnings"]) EXPECT_EQ(w.get<std::string>().find("tune"), std::string::npos);
  EXPECT_EQ(instrument_of(out_ / files[1]["file"].get<std::string>()).basenote, 61);
  EXPECT_EQ(std::abs(instrument_of(out_ / files[1]["file"].get<std::string>()).detune), 75);

  // A loop under 32 frames is dropped with its reason; -25 cents is stored quietly.
  const Json& shorty = files[2];
  EXPECT_EQ(shorty["loopEnabled"], false);
  EXPECT_TRUE(shorty["pa5x"]["loop_start"].is_null());
  for (const Json& w : shorty["pa5x"]["warnings"]) EXPECT_EQ(w.get<std::string>().find("tune"), std::string::npos);
  EXPECT_EQ(shorty["pa5x"]["warnings"].back(), "loop length 30 frames < minimum 32 \u2014 loop disabled");
  EXPECT_EQ(instrument_of(out_ / shorty["file"].get<std::string>()).loops, 0);

  EXPECT_EQ(files[3]["pa5x"]["sample_id"], "region_3");

  const Json& pre = m["pa5xPreflight"];
  EXPECT_EQ(pre["ok"], true);
  EXPECT_TRUE(pre["reason"].is_null());
  std::int64_t total = 0;
  for (const Json& f : files) total += f["pa5x"]["estimated_pcm_bytes"].get<std::int64_t>();
  EXPECT_EQ(pre["total_bytes"], total);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.back(), "pa5xPreflight");
}

TEST_F(WaveRoute, HardwareSafeSetOverTheLimitLeavesNothingOfTheExport) {
  source("one.wav", "-b 16", 1.0, 2);  // 176400 bytes at 16-bit stereo
  source("two.wav", "-b 16", 1.0, 2);
  fs::create_directories(out_);
  qm::test::write_bytes(out_ / "export_manifest.json", "{}");
  const Json regions = Json::array({region("one.wav"), region("two.wav")});
  const http::HttpError e = refusal(payload(regions, {{"pa5x_safe", true}, {"pa5x_safe_pcm_limit_mb", 0.3}}));
  EXPECT_EQ(e.status(), 400);
  const std::string detail = e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
  EXPECT_EQ(detail.rfind("Hardware-safe WAV export blocked: Estimated PCM size 0.3 MB exceeds "
                         "PA5X_SAFE_PCM_LIMIT_MB (0.3 MB).",
                         0),
            0u)
      << detail;
  EXPECT_EQ(listing(), std::vector<std::string>{"export_manifest.json"});
  EXPECT_EQ(qm::test::read_bytes(out_ / "export_manifest.json"), "{}");
  EXPECT_FALSE(ep::snapshot()["active"].get<bool>());

  // No limit (0 or absent, and none in the environment): the same set passes.
  for (const Json& limit : {Json(0), Json(nullptr)}) {
    fs::remove_all(out_);
    export_wave(payload(regions, {{"pa5x_safe", true}, {"pa5x_safe_pcm_limit_mb", limit}}));
    EXPECT_EQ(manifest()["pa5xPreflight"]["ok"], true) << limit.dump();
    EXPECT_EQ(manifest()["pa5xPreflight"]["limit_mb"], 0.0) << limit.dump();
  }
}

TEST_F(WaveRoute, HardwareSafeConflictCheckUsesTheHardwareSafeNames) {
  source("conf.wav", "-b 16", 0.2);
  const Json regions = Json::array({region("conf.wav")});
  export_wave(payload(regions, {{"pa5x_safe", true}}));
  const std::string written = manifest()["files"][0]["file"];
  const http::HttpError e = refusal(payload(regions, {{"pa5x_safe", true}}));
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.detail()["path"], (out_ / written).string());
}

// Every byte of the files and the manifest, pinned for the paths that make
// them differently: 24-bit on the grid (an odd data chunk with its pad byte),
// 24-bit crossfaded (seeded TPDF), 16-bit crossfaded (the transposition-aware
// dither), float with a tune (PEAK chunk), no loop with a semitone up (unity
// note 59; in the AIFF base note 59 and a warning), the whole file without
// loop metadata, and AIFF. The digests were taken from the writer that
// converted and wrote each file on the region's turn.
TEST_F(WaveRoute, WrittenBytesArePinned) {
  const auto make = [&](const std::string& name, std::size_t channels, std::size_t frames, const char* subtype) {
    qm::test::write_sine_source(src_ / name, channels, frames, subtype, 0.013, 0.3);
  };
  make("m24.wav", 1, 22050, "PCM_24");
  make("s24.wav", 2, 22050, "PCM_24");
  make("s16.wav", 2, 22050, "PCM_16");
  make("f32.wav", 1, 12000, "FLOAT");
  const Json loop = {{"loop_start", 5000}, {"loop_end", 9000}, {"loop_mode", "loop_continuous"}};
  auto with = [](Json base, const Json& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
    return base;
  };
  const Json regions = Json::array({
      region("m24.wav", with(loop, {{"sampleStart", 1000}, {"sampleEnd", 20001}})),
      region("s24.wav", with(loop, {{"sampleStart", 1000}, {"sampleEnd", 20000}, {"loopCrossfadeSamples", 300}})),
      region("s16.wav", with(loop, {{"loop_crossfade_ms", 5.0}, {"loop_crossfade_type", "Linear"}})),
      region("f32.wav", {{"fine_tune", -30}, {"layerName", "Soft"}}),
      region("s16.wav", {{"loop_mode", "loop_off"}, {"coarse_tune", 1}}),
  });
  const std::string root = sandbox_.root().string();
  export_wave(payload(regions, {{"project_name", "Pinned"}}));
  const std::vector<std::string> wav = qm::test::folder_fingerprint(out_, root);
  fs::remove_all(out_);
  export_wave(payload(regions, {{"audio_format", "AIFF"}}));
  const std::vector<std::string> aiff = qm::test::folder_fingerprint(out_, root);
  fs::remove_all(out_);
  export_wave(payload(regions, {{"include_loop_metadata", false}, {"apply_region_trim", false}}));
  const std::vector<std::string> plain = qm::test::folder_fingerprint(out_, root);
  EXPECT_EQ(wav, (std::vector<std::string>{
                     "export_manifest.json 50cbbca21b904f776750b18219464f3ba75054c456eea56df35679f9c5843ab4",
                     "f32.wav 8c54f12c797683bba31afc2dc68e3d170623e0cc568e16668ab1f01c23ab7c7c",
                     "m24.wav 3596451be4b261ca07fd51debfcea7e70d0632f95904fe59df3320330c563211",
                     "s16.wav 501a4f3ab5e66ab9fbe400f6bf0f22e5fffac3988b75945e7e7ea5fea96c4517",
                     "s16_2.wav 66ece7241e178a3ce728e2370f7a62d49f42cb3ca0469d6178ee017087bf3765",
                     "s24.wav ee9a21b60e0287c96abcfe57b8f7a2b4d76bdb6665ad5d4a7c47f787b2c7c8f0"}));
  EXPECT_EQ(aiff, (std::vector<std::string>{
                      "export_manifest.json ed11499dee1d267892c6e2acf7c2cfcc5878478079af15b1b6a7d249747d79c2",
                      "f32.aif 9bc25fc2e924b14f308a1c5c1d61c1452cc4a5360a6172b9dcd8b48094c6aa6c",
                      "m24.aif a5a3c349a45ecf6ac28cb67b73d347176cbc4747ab00524c4ce9d25de188bac0",
                      "s16.aif 77fdf2e4250ea880e9f7ae4c14c66f15b70a69b748c4e43565eac1d62f36d064",
                      "s16_2.aif 02b2bda2345c4be53e7eb3a7d462629a3633075bf864207d8f5b5b5c3b3f7014",
                      "s24.aif 773d12519c1bc97e438f773153d29e106e27c761c672f47655da6599ffc5c164"}));
  EXPECT_EQ(plain, (std::vector<std::string>{
                       "export_manifest.json 57901f8fd0ffbd8f036bd1c840fb4a93bb08831a384ef88363bdbc5c379a1d4b",
                       "f32.wav 8c347f0bfc54025f81f349d28c1b5187f459218a258b6340b7a3433394a5f85f",
                       "m24.wav 4f81f8d7b48c58505d7bbbf74f623fc20a201f67051a1f9252a07100703e6ac7",
                       "s16.wav ed4353c5149ca2fde9e59ead78c64ad97847e578094e9e80b74ac7ffcfe09c62",
                       "s16_2.wav ed4353c5149ca2fde9e59ead78c64ad97847e578094e9e80b74ac7ffcfe09c62",
                       "s24.wav 6aa95c515aae2244193836c731721074c285a656a149aeabaf2c2757a579795f"}));
}

}  // namespace
}  // namespace qm::api
