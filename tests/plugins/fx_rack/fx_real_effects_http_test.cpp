// The rack with effects that behave as real ones do, through the backend's
// FX routes: one that is silent at its defaults, one that takes a new gain
// only inside a block with audio, and one with a long delay line.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../backend_http_support.hpp"
#include "../../sampling/plugin_scratch.hpp"
#include "common/json_text.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "qm_test_plugins.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;

constexpr int RATE = 48000;

// `seconds` of a 0.5 sine at 440 Hz (or silence), stereo 32-bit float.
void write_wav(const fs::path& path, double seconds, bool tone, int rate = RATE) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> data(frames * 2, 0.0f);
  if (tone)
    for (std::size_t i = 0; i < frames; ++i)
      data[2 * i] = data[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / rate));
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// Stereo 32-bit float silence of `frames` frames with a 0.5 click at each
// of `clicks`.
void write_clicks(const fs::path& path, std::size_t frames, const std::vector<std::size_t>& clicks) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> data(frames * 2, 0.0f);
  for (std::size_t at : clicks) data[2 * at] = data[2 * at + 1] = 0.5f;
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// The left channel of a written file.
std::vector<float> left_of(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  std::vector<float> left(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = data[i * static_cast<std::size_t>(info.channels)];
  return left;
}

// The peak of frames [from, to) of a written file, over both channels.
double peak_of(const fs::path& path, double from_s = 0.0, double to_s = 1e9) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return -1.0;
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  const auto from = static_cast<std::size_t>(from_s * info.samplerate);
  const auto to = std::min<std::size_t>(static_cast<std::size_t>(std::min(to_s * info.samplerate, 1e12)),
                                        static_cast<std::size_t>(info.frames));
  double p = 0.0;
  for (std::size_t i = from; i < to; ++i)
    for (int c = 0; c < info.channels; ++c)
      p = std::max(p, std::fabs(static_cast<double>(data[i * info.channels + c])));
  return p;
}

class FxRealEffectsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    base = qm::testing::plugin_scratch_base() / ("qm_fx_real_http_" + std::to_string(::getpid()));
    fs::remove_all(base);
    for (auto d : {"home", "appdata", "tmp", "plugins"}) fs::create_directories(base / d);
    for (const char* b :
         {QM_TEST_QUIET_FX_BUNDLE, QM_TEST_BLOCKGAIN_FX_BUNDLE, QM_TEST_LONG_DELAY_FX_BUNDLE, QM_TEST_LATENCY_FX_BUNDLE,
          QM_TEST_DUO_BUNDLE, QM_TEST_ONE_THREAD_FX_BUNDLE, QM_TEST_WET_DELAY_FX_BUNDLE, QM_TEST_GAP_ECHO_FX_BUNDLE,
          QM_TEST_SUITE_BUNDLE, QM_TEST_RESETTING_SUITE_BUNDLE, QM_TEST_RAMP_FX_BUNDLE,
          QM_TEST_FORGETFUL_RAMP_FX_BUNDLE, QM_TEST_UNSET_STATE_FX_BUNDLE, QM_TEST_NAN_FX_BUNDLE, QM_TEST_DC_FX_BUNDLE})
      fs::copy(b, base / "plugins" / fs::path(b).filename(), fs::copy_options::recursive);
    save_custom_search_paths({(base / "plugins").string()}, make_scanner_settings(env()));
    sources = base / "home" / "sources";
    fs::create_directories(sources);
    write_wav(sources / "Tone.wav", 0.5, true);
    write_wav(sources / "Tone44.wav", 0.5, true, 44100);
    write_wav(sources / "Silence.wav", 1.5, false);
    write_clicks(sources / "Clicks.wav", 9600, {4800, 9599});
    write_clicks(sources / "TwoClicks.wav", 9600, {0, 4800});
    std::ofstream(sources / "Sources.sfz") << "<region> sample=Tone.wav\n";
  }
  void TearDown() override { fs::remove_all(base); }
  std::map<std::string, std::string> env() const { return backend_env(base); }
  Answer post(const std::string& target, const Json& body) { return post_json(port, target, body); }
  Answer get(const std::string& target) { return get_json(port, target); }
  void start(BackendProcess& be) {
    ASSERT_TRUE(be.wait_ready()) << be.err();
    port = be.port();
    // Opening a project in the sources' folder lets the backend read them.
    ASSERT_EQ(get("/api/project/load?sfz_path=" + (sources / "Sources.sfz").string()).status, 200);
  }
  fs::path bundle(const char* b) const { return base / "plugins" / fs::path(b).filename(); }
  void load(const char* b) {
    Answer loaded = post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", bundle(b).string()}});
    ASSERT_EQ(loaded.status, 200) << loaded.body;
  }
  void set(const std::string& name, double value) {
    Answer a = post("/api/fx/parameter", {{"slot_index", 0}, {"name", name}, {"value", value}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Exports the named sources through the rack (no tail) and answers the reply.
  Answer export_sources(const std::vector<std::string>& names, const std::string& folder, int tail_ms = 0,
                        const std::string& bit_depth = "32") {
    Json regions = Json::array();
    for (const auto& n : names)
      regions.push_back({{"absolute_path", (sources / n).string()},
                         {"sample", n},
                         {"pitch_keycenter", 60},
                         {"lokey", 0},
                         {"hikey", 127},
                         {"lovel", 1},
                         {"hivel", 127}});
    return post("/api/fx/export-processed", {{"output_dir", (base / "home" / folder).string()},
                                             {"project_name", "P"},
                                             {"regions", regions},
                                             {"tail_ms", tail_ms},
                                             {"bit_depth", bit_depth}});
  }
  fs::path written(const Answer& a, std::size_t i) const {
    return a.body["results"][i]["processed_path"].get<std::string>();
  }

  fs::path base, sources;
  std::uint16_t port = 0;
};

// What a plug-in gives that no file may hold as a success: samples that are
// not numbers (from memory a fresh instance never set, once or for good)
// and full-scale DC. The first render is made again from a fresh, primed
// instance; a slot that gives them again is refused by name and leaves no
// file; DC is written and named.
TEST_F(FxRealEffectsHttp, NoFileHoldsSamplesThatAreNotNumbersAndDcIsNamed) {
  BackendProcess be(env(), free_port());
  start(be);
  struct Case {
    const char* bundle;
    const char* bit_depth;
    bool written;
    const char* says;  // in the region's error, or in a warning of a written file
  } cases[] = {
      {QM_TEST_UNSET_STATE_FX_BUNDLE, "32", true, nullptr},
      {QM_TEST_UNSET_STATE_FX_BUNDLE, "24", true, nullptr},
      {QM_TEST_NAN_FX_BUNDLE, "32", false,
       "Tone.wav: FX slot 0 ('QM NaN FX') rendered samples that are not numbers (NaN or infinity), again from a "
       "fresh, reset instance: its render was refused."},
      {QM_TEST_NAN_FX_BUNDLE, "24", false, "FX slot 0 ('QM NaN FX') rendered samples that are not numbers"},
      {QM_TEST_DC_FX_BUNDLE, "32", true, "sample(s) held at full scale (DC)"},
      {QM_TEST_DC_FX_BUNDLE, "24", true, "sample(s) held at full scale (DC)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + " at " + c.bit_depth);
    load(c.bundle);
    const std::string folder = "unsafe" + std::to_string(n++);
    Answer done = export_sources({"Tone.wav"}, folder, 0, c.bit_depth);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body["success"], c.written) << done.body;
    const auto names = [&](const Json& list) {
      for (const Json& item : list)
        if (c.says && item.get<std::string>().find(c.says) != std::string::npos) return true;
      return false;
    };
    if (!c.written) {
      EXPECT_TRUE(done.body["results"].empty()) << done.body;
      EXPECT_TRUE(names(done.body["errors"])) << done.body;
      std::size_t files = 0;
      for (const auto& e : fs::recursive_directory_iterator(base / "home" / folder))
        files += e.is_regular_file() ? 1 : 0;
      EXPECT_EQ(files, 0u);
      continue;
    }
    ASSERT_EQ(done.body["results"].size(), 1u) << done.body;
    EXPECT_TRUE(done.body["errors"].empty()) << done.body;
    const std::vector<float> left = left_of(written(done, 0));
    ASSERT_EQ(left.size(), static_cast<std::size_t>(RATE / 2));
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float x) { return std::isfinite(x); }));
    if (c.says) EXPECT_TRUE(names(done.body["warnings"])) << done.body;
    else EXPECT_NEAR(peak_of(written(done, 0), 0.0, 0.09), 0.25, 0.005);  // 0.5 * (1 - mix 0.5), before the echo
  }
}

// A new gain reaches an effect that recalculates only inside a block with
// audio: the change waits for the export's first block.
TEST_F(FxRealEffectsHttp, ParameterChangesReachAnEffectThatRecalculatesInBlocks) {
  BackendProcess be(env(), free_port());
  start(be);
  load(QM_TEST_BLOCKGAIN_FX_BUNDLE);
  set("mix", 0.0);
  set("gain", 0.5);
  Answer done = export_sources({"Tone.wav"}, "gain");
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_EQ(done.body["results"].size(), 1u) << done.body;
  EXPECT_NEAR(peak_of(written(done, 0)), 0.25, 0.005);  // 0.5 * gain 0.5
}

// An effect silent at its defaults renders silence, and an export through
// it says so in a warning while it is silent; a parameter change or a
// restored state that makes it sound is seen at once. Its input never takes
// its place.
TEST_F(FxRealEffectsHttp, AQuietEffectIsJudgedAgainAfterEveryChange) {
  BackendProcess be(env(), free_port());
  start(be);
  load(QM_TEST_QUIET_FX_BUNDLE);
  const std::string warning = "Slot 0 (QM Quiet FX) renders only silence in this process: its output is silent.";
  struct Step {
    const char* what = "";
    std::function<void()> change;
    bool silent = false;
    double first_echo_free_peak = 0.0;  // before the 0.1 s echo: 0.5 * gain * (1 - mix)
  } steps[] = {
      {"loaded at gain 0", [] {}, true, 0.0},
      {"gain raised to 1", [&] { set("gain", 1.0); }, false, 0.25},
      {"gain back to 0", [&] { set("gain", 0.0); }, true, 0.0},
      {"restored at gain 2",
       [&] {
         Json slot = {{"plugin_path", bundle(QM_TEST_QUIET_FX_BUNDLE).string()}, {"parameters", {{"gain", 2.0}}}};
         Answer r = post("/api/fx/restore", {{"rack_state", {{"slots", Json::array({slot})}}}});
         ASSERT_EQ(r.status, 200) << r.body;
       },
       false, 0.5},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(get("/api/fx/rack").body["slots"][0]["passes_through"], false);
    Answer done = export_sources({"Tone.wav"}, "quiet" + std::to_string(n++));
    ASSERT_EQ(done.status, 200) << done.body;
    ASSERT_EQ(done.body["results"].size(), 1u) << done.body;
    EXPECT_NEAR(peak_of(written(done, 0), 0.0, 0.09), step.first_echo_free_peak, 0.005);
    const Json& warnings = done.body["warnings"];
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), Json(warning)) != warnings.end(), step.silent) << warnings;
  }
}

// A delay longer than the load probe is silent through all of it and sounds
// after: it is no silent plug-in, and an export through it is what it
// renders, its silence first and its echo in the tail, never the dry input.
TEST_F(FxRealEffectsHttp, ADelayLongerThanTheProbeRendersItsOwnSilence) {
  BackendProcess be(env(), free_port());
  start(be);
  load(QM_TEST_WET_DELAY_FX_BUNDLE);
  EXPECT_EQ(get("/api/fx/rack").body["slots"][0]["passes_through"], false);
  Answer done = export_sources({"Tone.wav", "Tone.wav"}, "wet", 0);
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_EQ(done.body["results"].size(), 2u) << done.body;
  EXPECT_EQ(peak_of(written(done, 0)), 0.0);  // 0.5 s of a tone through a 1 s all-wet delay
  EXPECT_TRUE(done.body["warnings"].empty()) << done.body;
  Answer tailed = export_sources({"Tone.wav"}, "wet-tail", 2000);
  ASSERT_EQ(tailed.status, 200) << tailed.body;
  EXPECT_EQ(peak_of(written(tailed, 0), 0.0, 0.99), 0.0);
  EXPECT_NEAR(peak_of(written(tailed, 0), 1.0, 1.5), 0.5, 0.005);  // the echo, one second on
}

// Two clicks through a 0.3 s all-wet delay: the export's 0.2 s is silent,
// the echoes come 0.1 s into the tail, after a quiet gap; both are kept and
// only the silence after the last is trimmed.
TEST_F(FxRealEffectsHttp, EchoesAfterAQuietGapStayInTheTail) {
  BackendProcess be(env(), free_port());
  start(be);
  load(QM_TEST_GAP_ECHO_FX_BUNDLE);
  Answer done = export_sources({"TwoClicks.wav"}, "gap", 1000);
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_EQ(done.body["results"].size(), 1u) << done.body;
  const std::vector<float> out = left_of(written(done, 0));
  std::vector<std::size_t> clicks;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > 0.25f) clicks.push_back(i);
  EXPECT_EQ(clicks, (std::vector<std::size_t>{14400, 19200}));
  EXPECT_EQ(out.size(), 19201u);
}

// Each exported region starts from a cleared delay line: neither the load
// probe's echo nor the region before it opens the next file.
TEST_F(FxRealEffectsHttp, EachExportedRegionStartsFromAClearedDelay) {
  BackendProcess be(env(), free_port());
  start(be);
  load(QM_TEST_LONG_DELAY_FX_BUNDLE);
  Answer done = export_sources({"Silence.wav", "Tone.wav", "Silence.wav"}, "delay");
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_EQ(done.body["results"].size(), 3u) << done.body;
  EXPECT_EQ(peak_of(written(done, 0)), 0.0);
  EXPECT_NEAR(peak_of(written(done, 1)), 0.25, 0.005);  // the dry half of the tone; its echo is due after the end
  EXPECT_EQ(peak_of(written(done, 2)), 0.0);
}

// The rack makes up for the latency its plug-ins report: a click comes
// back on its own frame, and the source's last frame is not cut off.
TEST_F(FxRealEffectsHttp, ExportsMakeUpForTheReportedLatency) {
  BackendProcess be(env(), free_port());
  start(be);
  load(QM_TEST_LATENCY_FX_BUNDLE);
  set("mix", 0.0);
  set("latency", 300.0);
  Answer done = export_sources({"Clicks.wav"}, "latency");
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_EQ(done.body["results"].size(), 1u) << done.body;
  const std::vector<float> out = left_of(written(done, 0));
  ASSERT_EQ(out.size(), 9600u);
  std::vector<std::size_t> clicks;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > 0.25f) clicks.push_back(i);
  EXPECT_EQ(clicks, (std::vector<std::size_t>{4800, 9599}));
}

// A class of a bundle whose effects each have an edit controller class of
// their own takes its parameters, and its state on a restore, in its
// processor: the export renders at the gain the slot shows. So does the
// class of such a bundle whose parameter id lies above 2^31 and whose
// processor forgets its gain on every activation, and an effect that ramps
// toward each change and recomputes its gain only while the ramp moves it,
// with a processor that keeps its values or forgets them on activation.
TEST_F(FxRealEffectsHttp, AClassOfABundleWithSeparateControllersRendersItsParameters) {
  BackendProcess be(env(), free_port());
  start(be);
  const std::string paths[] = {
      bundle(QM_TEST_SUITE_BUNDLE).string() + "|class=" QM_SUITE_DRIVE_ID,
      bundle(QM_TEST_RESETTING_SUITE_BUNDLE).string() + "|class=" QM_RESETTING_SUITE_DRIVE_ID,
      bundle(QM_TEST_RAMP_FX_BUNDLE).string() + "|class=" QM_RAMP_FX_ID,
      bundle(QM_TEST_FORGETFUL_RAMP_FX_BUNDLE).string(),
  };
  const double minus6 = 0.5 * std::pow(10.0, -6.0 / 20.0);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Answer loaded = post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", path}});
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    Answer before = export_sources({"Tone.wav"}, "drive0");
    ASSERT_EQ(before.status, 200) << before.body;
    ASSERT_EQ(before.body["results"].size(), 1u) << before.body;
    EXPECT_NEAR(peak_of(written(before, 0)), 0.5, 0.002);
    set("output", -6.0);
    Answer shown = get("/api/fx/parameters?slot_index=0");
    ASSERT_EQ(shown.status, 200) << shown.body;
    // At the rate of the probes and at another, twice, so that each render
    // follows a new setup of the instance.
    Answer changed = export_sources({"Tone.wav", "Tone44.wav", "Tone.wav"}, "drive1");
    ASSERT_EQ(changed.status, 200) << changed.body;
    ASSERT_EQ(changed.body["results"].size(), 3u) << changed.body;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(peak_of(written(changed, i)), minus6, 0.002) << i << shown.body;

    // The verification hears the level change, and leaves the level it found.
    Answer verified = post("/api/fx/verify-parameters", {{"slot_index", 0}});
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.body.dump().find("\"output\":\"verified\"") != std::string::npos, true) << verified.body;
    Answer after = export_sources({"Tone.wav"}, "drive-verified");
    ASSERT_EQ(after.status, 200) << after.body;
    ASSERT_EQ(after.body["results"].size(), 1u) << after.body;
    EXPECT_NEAR(peak_of(written(after, 0)), minus6, 0.002);

    // A restore of the slot with a saved level renders at that level.
    Json saved = {{"slots", Json::array({{{"plugin_path", path}, {"parameters", {{"output", -12.0}}}}})}};
    Answer restored = post("/api/fx/restore", {{"rack_state", saved}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    Answer again = export_sources({"Tone.wav"}, "drive2");
    ASSERT_EQ(again.status, 200) << again.body;
    ASSERT_EQ(again.body["results"].size(), 1u) << again.body;
    EXPECT_NEAR(peak_of(written(again, 0)), 0.5 * std::pow(10.0, -12.0 / 20.0), 0.002) << restored.body;
  }
}

// A slot takes the effect class of a bundle of several: the bundle alone
// gives its first effect class, a class path the class it names, and an
// instrument class is refused as one.
TEST_F(FxRealEffectsHttp, ASlotLoadsTheEffectClassOfABundle) {
  BackendProcess be(env(), free_port());
  start(be);
  const std::string duo = bundle(QM_TEST_DUO_BUNDLE).string();
  struct Case {
    std::string path;
    int status = 0;
    const char* name_or_detail = "";
  } cases[] = {
      {duo, 200, "QM Duo FX"},
      {duo + "|class=" QM_DUO_FX_ID, 200, "QM Duo FX"},
      {duo + "|class=" QM_DUO_SYNTH_ID, 400, "is a VST instrument, not an FX plugin"},
      {duo + "|class=0000", 400, "class id must be 32 upper-case hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = post("/api/fx/load", {{"slot_index", 1}, {"plugin_path", c.path}});
    ASSERT_EQ(a.status, c.status) << a.body;
    const std::string text = c.status == 200 ? a.body["slot"]["plugin_name"].get<std::string>()
                                             : a.body["detail"].get<std::string>();
    EXPECT_NE(text.find(c.name_or_detail), std::string::npos) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body["slot"]["plugin_path"], c.path);
    }
  }
}

// An effect that aborts on any controller call off the thread that created
// it (as the SDK's checking plug-ins do) is loaded, set, verified, exported
// through, saved and removed, and the backend answers after each step.
TEST_F(FxRealEffectsHttp, AnEffectThatKeepsToItsCreatingThreadNeverStopsTheBackend) {
  BackendProcess be(env(), free_port());
  start(be);
  const std::string path = bundle(QM_TEST_ONE_THREAD_FX_BUNDLE).string();
  const std::vector<std::pair<const char*, std::function<Answer()>>> steps = {
      {"load",
       [&] {
         return post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", path}});
       }},
      {"parameters", [&] { return get("/api/fx/parameters?slot_index=0"); }},
      {"set",
       [&] {
         return post("/api/fx/parameter", {{"slot_index", 0}, {"name", "mix"}, {"value", 0.0}});
       }},
      {"verify",
       [&] {
         return post("/api/fx/verify-parameters", {{"slot_index", 0}});
       }},
      {"export", [&] { return export_sources({"Tone.wav"}, "one-thread"); }},
      {"reload",
       [&] {
         return post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", path}});
       }},
      {"remove",
       [&] {
         return post("/api/fx/remove", {{"slot_index", 0}});
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    Answer a = step();
    EXPECT_EQ(a.status, 200) << a.body;
    Answer rack = get("/api/fx/rack");
    ASSERT_EQ(rack.status, 200) << "the backend stopped answering: " << be.err();
  }
  EXPECT_EQ(get("/api/fx/rack").body["slots"][0]["loaded"], false);
}

// A saved slot that holds one class of a bundle comes back with that class,
// its state and its parameters; a restore that leaves a slot it names
// unloaded does not call itself a success.
TEST_F(FxRealEffectsHttp, AClassPathSlotSurvivesARestore) {
  BackendProcess be(env(), free_port());
  start(be);
  const std::string path = bundle(QM_TEST_DUO_BUNDLE).string() + "|class=" QM_DUO_FX_ID;
  Answer loaded = post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", path}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  set("mix", 0.25);
  Json saved = {{"slots", Json::array({{{"plugin_path", path}, {"parameters", {{"mix", 0.75}}}}})}};
  Answer restored = post("/api/fx/restore", {{"rack_state", saved}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body["success"], true) << restored.body;
  EXPECT_EQ(restored.body["errors"], Json::array()) << restored.body;
  EXPECT_EQ(restored.body["rack"]["slots"][0]["loaded"], true) << restored.body;
  EXPECT_EQ(restored.body["rack"]["slots"][0]["plugin_path"], path);
  Answer params = get("/api/fx/parameters?slot_index=0");
  ASSERT_EQ(params.status, 200) << params.body;
  double mix = -1.0;
  for (const auto& p : params.body["parameters"])
    if (p["name"] == "mix") mix = p["value"].get<double>();
  EXPECT_DOUBLE_EQ(mix, 0.75);

  const std::string gone = (base / "plugins" / "gone.vst3").string() + "|class=" QM_DUO_FX_ID;
  Json missing = {{"slots", Json::array({{{"plugin_path", gone}}})}};
  Answer failed = post("/api/fx/restore", {{"rack_state", missing}});
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.body["success"], false) << failed.body;
  ASSERT_EQ(failed.body["errors"].size(), 1u) << failed.body;
  EXPECT_EQ(failed.body["rack"]["slots"][0]["loaded"], false);
}

// A package saved right after its slot's values were set, with no render
// between, opens in a fresh backend with those values in the audio: the
// saved state holds them, and the restore hands them to the processor in the
// export's first block, for an effect that recomputes its gain only while
// ramping toward a change. The slot comes back whether it was loaded by the
// bundle's path, as the catalogue lists a bundle of one class, or by the
// class path of its one class (it was refused as not in the catalogue); a
// class the bundle does not hold is named and not loaded.
TEST_F(FxRealEffectsHttp, APackageReopenedInAFreshBackendRendersTheSlotItSaved) {
  const std::string bundle_path = bundle(QM_TEST_RAMP_FX_BUNDLE).string();  // as the catalogue lists it
  const double expected = 0.5 * std::pow(10.0, -6.0 / 20.0) * 1.5;
  const struct {
    const char* how;
    std::string path;
  } cases[] = {{"by the bundle's path", bundle_path}, {"by class path", bundle_path + "|class=" QM_RAMP_FX_ID}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string& path = c.path;
    fs::path package;
    {
      BackendProcess be(env(), free_port());
      start(be);
      // As a user has: the plug-ins scanned, so that a package names known ones.
      Answer scanned = post("/api/plugins/scan", Json::object());
      ASSERT_EQ(scanned.status, 200) << scanned.body;
      Answer loaded = post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", path}});
      ASSERT_EQ(loaded.status, 200) << loaded.body;
      set("output", -6.0);
      set("drive", 0.5);
      // A folder of each case's own: the fresh backend of one case never
      // opened the package the case before it saved.
      Answer saved = post("/api/project/save-package", {{"project_name", "Ramp"},
                                                        {"output_dir", (base / "home" / "packages" / c.how).string()},
                                                        {"project", {{"regions", Json::array()}}}});
      ASSERT_EQ(saved.status, 200) << saved.body;
      package = saved.body["package_path"].get<std::string>();
      Answer first = export_sources({"Tone.wav"}, std::string("saved-slot ") + c.how);
      ASSERT_EQ(first.status, 200) << first.body;
      ASSERT_EQ(first.body["results"].size(), 1u) << first.body;
      EXPECT_NEAR(peak_of(written(first, 0)), expected, 0.002);
    }
    BackendProcess fresh(env(), free_port());
    start(fresh);
    Answer opened = post("/api/project/load-package", {{"package_path", package.string()}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.body["fx_errors"], Json::array()) << opened.body;
    Answer rack = get("/api/fx/rack");
    ASSERT_EQ(rack.body["slots"][0]["loaded"], true) << opened.body;
    EXPECT_EQ(rack.body["slots"][0]["plugin_path"], path);
    Answer again = export_sources({"Tone.wav"}, std::string("reopened-slot ") + c.how);
    ASSERT_EQ(again.status, 200) << again.body;
    ASSERT_EQ(again.body["results"].size(), 1u) << again.body;
    EXPECT_NEAR(peak_of(written(again, 0)), expected, 0.002);

    if (c.path == bundle_path) continue;
    // The same bundle named with a class it does not hold.
    const std::string foreign = bundle_path + "|class=" QM_DUO_FX_ID;
    Answer refused = post("/api/fx/restore", {{"rack_state", {{"slots", Json::array({{{"plugin_path", foreign}}})}}}});
    ASSERT_EQ(refused.status, 200) << refused.body;
    EXPECT_EQ(refused.body["success"], false) << refused.body;
    ASSERT_EQ(refused.body["errors"].size(), 1u) << refused.body;
    EXPECT_EQ(refused.body["rack"]["slots"][0]["loaded"], false) << refused.body;
  }
}

// A package opened after its plug-in folders changed while no backend ran
// brings back every slot it saved, vetted against the bundles as they are
// now; a slot whose bundle is away is refused by name but keeps its saved
// record, so the next save writes it again and it comes back once the
// bundle does.
TEST_F(FxRealEffectsHttp, APackageKeepsItsSlotsWhateverChangedInThePluginFolders) {
  const fs::path ramp = bundle(QM_TEST_RAMP_FX_BUNDLE);
  const double expected = 0.5 * std::pow(10.0, -6.0 / 20.0) * 1.5;  // output -6 dB, drive 0.5
  const fs::path away = base / "home" / "away";
  const struct {
    const char* what;
    std::function<void()> change;
    bool comes_back;
  } cases[] = {
      {"a bundle added",
       [&] { fs::copy(QM_TEST_FX_BUNDLE, base / "plugins" / "qm-test-fx.vst3", fs::copy_options::recursive); }, true},
      {"a bundle removed", [&] { fs::remove_all(bundle(QM_TEST_QUIET_FX_BUNDLE)); }, true},
      {"its bundle installed again",
       [&] {
         fs::remove_all(ramp);
         fs::copy(QM_TEST_RAMP_FX_BUNDLE, ramp, fs::copy_options::recursive);
       },
       true},
      {"its bundle moved away", [&] { fs::rename(ramp, away); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    const auto save = [&](const std::string& folder) {
      Answer saved = post("/api/project/save-package", {{"project_name", "Ramp"},
                                                        {"output_dir", (base / "home" / folder).string()},
                                                        {"project", {{"regions", Json::array()}}}});
      EXPECT_EQ(saved.status, 200) << saved.body;
      return fs::path(saved.body.value("package_path", std::string()));
    };
    const auto reopens_whole = [&](const fs::path& package) {
      Answer opened = post("/api/project/load-package", {{"package_path", package.string()}});
      ASSERT_EQ(opened.status, 200) << opened.body;
      EXPECT_EQ(opened.body["fx_errors"], Json::array()) << opened.body;
      Answer rack = get("/api/fx/rack");
      EXPECT_EQ(rack.body["slots"][0]["plugin_path"], ramp.string()) << rack.body;
      EXPECT_EQ(rack.body["slots"][1]["loaded"], true) << rack.body;
      Answer done = export_sources({"Tone.wav"}, "reopened" + tag);
      ASSERT_EQ(done.status, 200) << done.body;
      ASSERT_EQ(done.body["results"].size(), 1u) << done.body;
      // Slot 1 is all echo, 0.3 s late: the ramp's level comes only then.
      EXPECT_EQ(peak_of(written(done, 0), 0.0, 0.29), 0.0);
      EXPECT_NEAR(peak_of(written(done, 0), 0.31, 0.5), expected, 0.002);
    };
    fs::path package;
    {
      BackendProcess be(env(), free_port());
      start(be);
      ASSERT_EQ(post("/api/plugins/scan", Json::object()).status, 200);
      load(QM_TEST_RAMP_FX_BUNDLE);
      set("output", -6.0);
      set("drive", 0.5);
      Answer second = post("/api/fx/load", {{"slot_index", 1}, {"plugin_path", bundle(QM_TEST_GAP_ECHO_FX_BUNDLE)}});
      ASSERT_EQ(second.status, 200) << second.body;
      package = save("saved" + tag);
    }
    c.change();
    fs::path resaved;
    {
      BackendProcess be(env(), free_port());
      start(be);
      if (c.comes_back) {
        reopens_whole(package);
        continue;
      }
      Answer opened = post("/api/project/load-package", {{"package_path", package.string()}});
      ASSERT_EQ(opened.status, 200) << opened.body;
      ASSERT_EQ(opened.body["fx_errors"].size(), 1u) << opened.body;
      // Named as missing from its folder, which is still a search folder.
      const std::string said = opened.body["fx_errors"][0].get<std::string>();
      EXPECT_EQ(said.rfind("Slot 0 ", 0), 0u) << opened.body;
      EXPECT_NE(said.find("missing"), std::string::npos) << opened.body;
      EXPECT_EQ(said.find("outside"), std::string::npos) << opened.body;
      EXPECT_EQ(get("/api/fx/rack").body["slots"][0]["loaded"], false);
      resaved = save("resaved" + tag);
    }
    fs::rename(away, ramp);
    BackendProcess be(env(), free_port());
    start(be);
    reopens_whole(resaved);
  }
}

}  // namespace
}  // namespace qm::plugins
