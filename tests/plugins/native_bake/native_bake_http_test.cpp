// POST /api/fx/native-bake through the running backend, with the test
// effect copied into a configured plug-in folder and the real engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../backend_http_support.hpp"
#include "../../sampling/plugin_scratch.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "platform/vst3/state_blob.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "qm_native_bake_programs.hpp"
#include "qm_test_plugins.hpp"
#include "../test_synth.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// The test effect's state at these normalized gain, mix and feedback.
std::string effect_state(double gain, double mix, double feedback) {
  std::string component(4 + 3 * 8, '\0');
  const std::int32_t version = 1;
  const double values[3] = {gain, mix, feedback};
  std::memcpy(component.data(), &version, 4);
  std::memcpy(component.data() + 4, values, sizeof values);
  return base64_encode(vst3::pack_state_blob(component, ""));
}

std::string doubling_state() { return effect_state(1.0, 0.0, 0.0); }

// The state of a suite effect (suite_classes.cpp) at a gain of `db` (-20..20),
// or of a ramp effect (ramp_plugins.cpp), whose state holds its drive (0)
// after the gain.
std::string db_state(double db, int values_after = 0) {
  std::string component(4 + 8 * (1 + values_after), '\0');
  const std::int32_t version = 1;
  const double normalized = (db + 20.0) / 40.0;
  std::memcpy(component.data(), &version, 4);
  std::memcpy(component.data() + 4, &normalized, 8);
  return base64_encode(vst3::pack_state_blob(component, ""));
}

double peak_of(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1.0;
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  double peak = 0.0;
  for (float s : samples) peak = std::max(peak, static_cast<double>(std::fabs(s)));
  return peak;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NativeBakeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    base = qm::testing::plugin_scratch_base() / ("qm_native_bake_http_" + std::to_string(::getpid()));
    fs::remove_all(base);
    for (auto d : {"home", "appdata", "tmp", "plugins", "elsewhere", "allowed"}) fs::create_directories(base / d);
    base = fs::canonical(base);
    fx = base / "plugins" / fs::path(QM_TEST_FX_BUNDLE).filename();
    fs::copy(QM_TEST_FX_BUNDLE, fx, fs::copy_options::recursive);
    outside = base / "elsewhere" / fx.filename();
    fs::copy(QM_TEST_FX_BUNDLE, outside, fs::copy_options::recursive);
    save_custom_search_paths({(base / "plugins").string()}, make_scanner_settings(env(QM_REALTIME_FX_PROGRAM)));
    qm::testing::write_allowed_roots(base / "appdata", base / "allowed");
    source = base / "allowed" / "tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + source.string() + "' synth 0.3 sine 440 vol 0.25").c_str()),
              0);
    ASSERT_EQ(std::system(("cp '" + source.string() + "' '" + (base / "elsewhere").string() + "/'").c_str()), 0);
  }
  void TearDown() override { fs::remove_all(base); }
  std::map<std::string, std::string> env(const std::string& engine) const {
    auto vars = backend_env(base);
    vars["QM_NATIVE_FX_BINARY"] = engine;
    return vars;
  }
  Json body(const fs::path& src, const fs::path& plugin, double tail = 0.2) const {
    return {{"source_path", src.string()},
            {"tail_seconds", tail},
            {"chain", Json::array({{{"slot", 0}, {"plugin_path", plugin.string()}, {"state_b64", doubling_state()}}})}};
  }
  Answer post(std::uint16_t port, const Json& payload) { return post_json(port, "/api/fx/native-bake", payload); }
  fs::path base, fx, outside, source;
};

TEST_F(NativeBakeHttp, BakesThroughTheRouteAndServesRepeatsFromTheCache) {
  BackendProcess be(env(QM_REALTIME_FX_PROGRAM), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();

  Answer first = post(be.port(), body(source, fx));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["ok"], true);
  const fs::path path = first.body["path"].get<std::string>();
  EXPECT_EQ(path.parent_path().parent_path(), base / "tmp");
  EXPECT_EQ(path.parent_path().filename().string().rfind("qm-native-bake-", 0), 0u);
  EXPECT_EQ(path.filename(), "tone.wav");
  EXPECT_NEAR(peak_of(path.string()), 2.0 * peak_of(source.string()), 0.01);

  // The cache entry is made durable after the answer; wait until it is there.
  const fs::path cache = base / "appdata" / "materialized-audio" / "fx-bake-cache" / "native";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto entries = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) n += e.path().extension() == ".wav";
    return n;
  };
  while (entries() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(entries(), 1u);
  const fs::path entry = fs::directory_iterator(cache)->path();
  auto inode = [&] {
    struct stat st {};
    return ::stat(entry.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto cached_inode = inode();

  Answer second = post(be.port(), body(source, fx));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body["path"], first.body["path"]);
  EXPECT_EQ(bytes_of(second.body["path"].get<std::string>()), bytes_of(path));
  // Served from the cache: a render would have replaced the entry's file.
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(inode(), cached_inode);

  struct Refusal {
    Json payload;
    const char* detail;
  } refusals[] = {
      {body(source, fx, 31), "tail_seconds must be between 0 and 30"},
      {body(source, outside), "plugin_path is outside the plug-in search paths"},
      {body(base / "elsewhere" / "tone.wav", fx), "Path is outside allowed directories."},
  };
  for (const Refusal& r : refusals) {
    Answer a = post(be.port(), r.payload);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body["detail"], r.detail);
    // The refusals of a place say how to add one: the plug-in's search
    // folder, the source's allowed root.
    const std::string detail = r.detail;
    const std::string remedy = detail == "Path is outside allowed directories." ? "POST /api/browse-folder"
                               : detail == "plugin_path is outside the plug-in search paths"
                                   ? "POST /api/settings/plugin-paths"
                                   : "";
    EXPECT_EQ(a.body.contains("hint"), !remedy.empty()) << a.body;
    EXPECT_TRUE(remedy.empty() || a.body.value("hint", std::string()).find(remedy) != std::string::npos) << a.body;
  }
  be.signal(SIGTERM);
  EXPECT_TRUE(be.wait_exit().has_value());
}

TEST_F(NativeBakeHttp, TheRacksInputGainIsAppliedBeforeTheEngine) {
  BackendProcess be(env(QM_REALTIME_FX_PROGRAM), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  Answer unity = post(be.port(), body(source, fx));
  ASSERT_EQ(unity.status, 200) << unity.body;
  auto r = http_request(be.port(), "POST", "/api/fx/set-global", {{"Content-Type", "application/json"}},
                        to_json_text(Json{{"input_gain_db", -6.0}}, JsonStyle::Http));
  ASSERT_EQ(r.status, 200) << r.body;
  Answer quieter = post(be.port(), body(source, fx));
  ASSERT_EQ(quieter.status, 200) << quieter.body;
  // Not the cached result of the first bake: the gain is part of its key.
  EXPECT_NE(bytes_of(quieter.body["path"].get<std::string>()), bytes_of(unity.body["path"].get<std::string>()));
  const double drop_db = 20.0 * std::log10(peak_of(quieter.body["path"].get<std::string>()) /
                                           peak_of(unity.body["path"].get<std::string>()));
  EXPECT_NEAR(drop_db, -6.0, 0.05);
}

// A pooled engine starts each bake from a reset plug-in: silence baked
// after a tone through a feedback delay (echoes that outlast any stretch of
// flushed silence) comes out silent, and so does its cached repeat.
TEST_F(NativeBakeHttp, EachBakeStartsFromAResetEffect) {
  BackendProcess be(env(QM_REALTIME_FX_PROGRAM), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const fs::path silence = base / "allowed" / "silence.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + silence.string() + "' trim 0 0.3").c_str()), 0);
  auto echoing = [&](const fs::path& src) {
    Json b = body(src, fx, 0.0);
    b["chain"][0]["state_b64"] = effect_state(0.5, 0.5, 1.0);
    return b;
  };
  Answer tone = post(be.port(), echoing(source));
  ASSERT_EQ(tone.status, 200) << tone.body;
  EXPECT_GT(peak_of(tone.body["path"].get<std::string>()), 0.05);
  for (const char* pass : {"rendered", "cached"}) {
    SCOPED_TRACE(pass);
    Answer quiet = post(be.port(), echoing(silence));
    ASSERT_EQ(quiet.status, 200) << quiet.body;
    EXPECT_LT(peak_of(quiet.body["path"].get<std::string>()), 1e-3);  // the 16-bit file's dither at most
  }
}

// A bake makes up for the latency the chain reports: through the latency
// effect at 300 frames (unity gain, dry only), a click at frame 4800 comes
// back at 4800, and one on the source's last frame is kept with no tail
// asked for, in a file as long as the source.
TEST_F(NativeBakeHttp, BakesMakeUpForTheReportedLatency) {
  const fs::path late_fx = base / "plugins" / fs::path(QM_TEST_LATENCY_FX_BUNDLE).filename();
  fs::copy(QM_TEST_LATENCY_FX_BUNDLE, late_fx, fs::copy_options::recursive);
  const fs::path clicks = base / "allowed" / "clicks.wav";
  constexpr sf_count_t FRAMES = 9600;
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(clicks.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> audio(FRAMES, 0.0f);
    audio[4800] = 0.5f;
    audio[FRAMES - 1] = -0.25f;
    ASSERT_EQ(sf_writef_float(f, audio.data(), FRAMES), FRAMES);
    sf_close(f);
  }
  std::string component(4 + 4 * 8, '\0');
  const std::int32_t version = 1;
  const double values[4] = {0.5, 0.0, 0.0, 300.0 / testplug::fx::MAX_TEST_LATENCY};
  std::memcpy(component.data(), &version, 4);
  std::memcpy(component.data() + 4, values, sizeof values);
  Json b = body(clicks, late_fx, 0.0);
  b["chain"][0]["state_b64"] = base64_encode(vst3::pack_state_blob(component, ""));

  BackendProcess be(env(QM_REALTIME_FX_PROGRAM), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  Answer baked = post(be.port(), b);
  ASSERT_EQ(baked.status, 200) << baked.body;
  SF_INFO info{};
  SNDFILE* f = sf_open(baked.body["path"].get<std::string>().c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, out.data(), info.frames);
  sf_close(f);
  ASSERT_EQ(info.frames, FRAMES);
  const auto at = [&](sf_count_t frame) { return out[static_cast<std::size_t>(frame * info.channels)]; };
  EXPECT_NEAR(at(4800), 0.5f, 1e-4);
  EXPECT_NEAR(at(5100), 0.0f, 1e-4);
  EXPECT_NEAR(at(FRAMES - 1), -0.25f, 1e-4);
}

TEST_F(NativeBakeHttp, AMissingEngineIsABadGateway) {
  BackendProcess be(env((base / "no-engine").string()), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  Answer a = post(be.port(), body(source, fx));
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.body["detail"], "native FX bake failed: native FX host is not available in this installation");
}

// The rack's processed export and the native bake of the same slot give the
// same audio, for every bundle that shows a trait of real effects: the
// thread-strict effect, the delay longer than the load probe and the echo
// after a quiet gap, a class of a bundle with controller classes of its own,
// and an effect that recomputes its gain only while ramping toward a change.
// The bake renders its whole tail; past the export's end, where the export
// trimmed its silence, the bake stays below -90 dBFS.
TEST_F(NativeBakeHttp, TheProcessedExportAndTheBakeOfASlotAgree) {
  const fs::path clicks = base / "allowed" / "clicks.wav";
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(clicks.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> audio(9600 * 2, 0.0f);
    for (std::size_t at : {0u, 4800u}) audio[2 * at] = audio[2 * at + 1] = 0.5f;
    ASSERT_EQ(sf_writef_float(f, audio.data(), 9600), 9600);
    sf_close(f);
  }
  const auto read = [](const fs::path& path, int& channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> data;
    channels = info.channels;
    if (f == nullptr) return data;
    data.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    return data;
  };
  BackendProcess be(env(QM_REALTIME_FX_PROGRAM), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  std::ofstream(base / "allowed" / "Clicks.sfz") << "<region> sample=clicks.wav\n";
  ASSERT_EQ(get_json(be.port(), "/api/project/load?sfz_path=" + (base / "allowed" / "Clicks.sfz").string()).status,
            200);
  int n = 0;
  struct Case {
    const char* bundle;
    std::string class_selector;
    bool echoes = true;                              // sounds past the end of its input
    std::optional<double> output_db = std::nullopt;  // set on the slot before both renders
    int state_values_after = 0;                      // in the state the bake is given, after the gain
  } cases[] = {
      {QM_TEST_ONE_THREAD_FX_BUNDLE, ""},
      {QM_TEST_WET_DELAY_FX_BUNDLE, ""},
      {QM_TEST_GAP_ECHO_FX_BUNDLE, ""},
      // A class of a bundle whose effects have controller classes of their own.
      {QM_TEST_SUITE_BUNDLE, "|class=" QM_SUITE_DRIVE_ID, false},
      // The same with a parameter id above 2^31 and a processor that forgets
      // its gain on every activation, at a gain set on the slot (and given
      // to the bake in its state).
      {QM_TEST_RESETTING_SUITE_BUNDLE, "|class=" QM_RESETTING_SUITE_DRIVE_ID, false, -6.0},
      // An effect that ramps toward each change and recomputes its gain only
      // while the ramp moves it.
      {QM_TEST_RAMP_FX_BUNDLE, "", false, -6.0, 1},
      // The same with a processor that forgets its values on every
      // activation: they reach it again in the first block with audio.
      {QM_TEST_FORGETFUL_RAMP_FX_BUNDLE, "", false, -6.0, 1},
  };
  for (const auto& [b, class_selector, echoes, output_db, state_values_after] : cases) {
    SCOPED_TRACE(b);
    const fs::path installed = base / "plugins" / fs::path(b).filename();
    fs::copy(b, installed, fs::copy_options::recursive);
    const std::string bundle = installed.string() + class_selector;
    Answer loaded = post_json(be.port(), "/api/fx/load", {{"slot_index", 0}, {"plugin_path", bundle}});
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    if (output_db) {
      Answer set =
          post_json(be.port(), "/api/fx/parameter", {{"slot_index", 0}, {"name", "output"}, {"value", *output_db}});
      ASSERT_EQ(set.status, 200) << set.body;
    }
    const fs::path out = base / "allowed" / ("out" + std::to_string(n++));
    Answer exported = post_json(be.port(), "/api/fx/export-processed", export_processed_body(out, clicks));
    ASSERT_EQ(exported.status, 200) << exported.body;
    ASSERT_EQ(exported.body["results"].size(), 1u) << exported.body;
    Json bake = {{"source_path", clicks.string()},
                 {"tail_seconds", 3.0},
                 {"chain", Json::array({{{"slot", 0}, {"plugin_path", bundle}}})}};
    // The bake gets the slot's gain as the caller hands a slot over: in its state.
    if (output_db) bake["chain"][0]["state_b64"] = db_state(*output_db, state_values_after);
    Answer baked = post(be.port(), bake);
    ASSERT_EQ(baked.status, 200) << baked.body;
    int ec = 0, bc = 0;
    const std::vector<float> e = read(exported.body["results"][0]["processed_path"].get<std::string>(), ec);
    const std::vector<float> k = read(baked.body["path"].get<std::string>(), bc);
    ASSERT_EQ(ec, 2);
    ASSERT_EQ(bc, 2);
    if (echoes) {
      ASSERT_GT(e.size(), 9600u * 2) << "the echo is in the tail";
    }
    ASSERT_GE(k.size(), e.size());
    double worst = 0.0, after = 0.0;
    for (std::size_t i = 0; i < e.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(e[i]) - k[i]));
    for (std::size_t i = e.size(); i < k.size(); ++i) after = std::max(after, std::fabs(static_cast<double>(k[i])));
    EXPECT_LE(worst, 1e-6);
    EXPECT_LT(after, 3.1622776601683795e-05);  // below -90 dBFS: what the export trims as silence
    if (output_db) {
      double peak = 0.0;
      for (float v : k) peak = std::max(peak, std::fabs(static_cast<double>(v)));
      EXPECT_NEAR(peak, 0.5 * std::pow(10.0, *output_db / 20.0), 1e-4) << "the click at the slot's gain";
    }
  }
}

// What the engine renders of effects whose output a file may not hold as a
// success: samples that are no number are rendered again from fresh, primed
// instances, and refused by slot when they come again (no bake is left);
// full-scale DC is written and named.
TEST_F(NativeBakeHttp, NoBakeHoldsSamplesThatAreNotNumbersAndDcIsNamed) {
  struct Case {
    const char* bundle;
    int status;
    const char* says;  // in the refusal's detail, or in a warning of the bake
  } cases[] = {
      {QM_TEST_UNSET_STATE_FX_BUNDLE, 200, nullptr},
      {QM_TEST_NAN_FX_BUNDLE, 502,
       "sample(s) that are not numbers (NaN or infinity); nothing was written. (again from fresh, reset instances) "
       "The chain of FX slot(s) 0 ('qm-test-nan-fx') gave them: the bake was refused."},
      {QM_TEST_DC_FX_BUNDLE, 200, "sample(s) held at full scale (DC)"},
  };
  for (const Case& c : cases)
    fs::copy(c.bundle, base / "plugins" / fs::path(c.bundle).filename(), fs::copy_options::recursive);
  BackendProcess be(env(QM_REALTIME_FX_PROGRAM), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    const fs::path plugin = base / "plugins" / fs::path(c.bundle).filename();
    Answer a = post(be.port(), {{"source_path", source.string()},
                                {"tail_seconds", 0.0},
                                {"chain", Json::array({{{"slot", 0}, {"plugin_path", plugin.string()}}})}});
    ASSERT_EQ(a.status, c.status) << a.body;
    const auto names = [&](const Json& text) {
      return c.says && text.is_string() && text.get<std::string>().find(c.says) != std::string::npos;
    };
    if (c.status != 200) {
      EXPECT_TRUE(names(a.body["detail"])) << a.body;
      continue;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(a.body["path"].get<std::string>().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(info.frames, 14400);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }));
    const Json& warnings = a.body["warnings"];
    EXPECT_EQ(std::any_of(warnings.begin(), warnings.end(), names), c.says != nullptr) << a.body;
  }
}

// One rack renders the same file every time on every road, though a plug-in
// of it starts each new instance from memory it never set ("QM Heap FX"
// adds an offset each instance finds, another in each, which dies away in
// its first few thousand samples): each render starts every slot from a
// new, reset instance primed with silence, in the backend's rack as in the
// engine. Three exports and three bakes (each of a source of its own, so no
// bake comes from the cache) of [Heap FX, test FX], as loaded, after a
// parameter change and after the rack is restored anew (a save and reopen),
// all give what the same rack of plain test effects gives: the offset never
// reaches a file.
TEST_F(NativeBakeHttp, EveryRoadRendersOneRackAlikeEveryTime) {
  const fs::path heap = base / "plugins" / fs::path(QM_TEST_HEAP_FX_BUNDLE).filename();
  fs::copy(QM_TEST_HEAP_FX_BUNDLE, heap, fs::copy_options::recursive);
  BackendProcess be(env(QM_REALTIME_FX_PROGRAM), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const auto read = [](const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> data;
    if (f == nullptr || info.channels != 2) return data;
    data.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    return data;
  };
  // 0.1 s of a tone at 0.25, then 0.1 s of silence (the echo's room).
  int n = 0;
  const auto new_source = [&] {
    const fs::path path = base / "allowed" / ("take" + std::to_string(n++) + ".wav");
    EXPECT_TRUE(write_float_wav(path, 2, stereo_burst(0.25))) << path;
    return path;
  };
  // Opening a project in the sources' folder lets the export read them.
  std::ofstream(base / "allowed" / "Takes.sfz") << "<region> sample=" << new_source().filename().string() << "\n";
  ASSERT_EQ(get_json(be.port(), "/api/project/load?sfz_path=" + (base / "allowed" / "Takes.sfz").string()).status, 200);
  using Chain = std::vector<std::pair<fs::path, std::string>>;  // bundle, state
  const auto restore = [&](const Chain& chain) {
    Json slots = Json::array();
    for (const auto& [plugin, state] : chain)
      slots.push_back({{"plugin_path", plugin.string()}, {"state", state}, {"enabled", true}});
    Answer a = post_json(be.port(), "/api/fx/restore", {{"rack_state", {{"slots", slots}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.body.value("success", false), true) << a.body;
  };
  const auto exported = [&] {
    const fs::path src = new_source();
    Answer a = post_json(be.port(), "/api/fx/export-processed",
                         export_processed_body(base / "allowed" / ("out" + std::to_string(n)), src));
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200 || a.body["results"].size() != 1) return std::vector<float>();
    return read(a.body["results"][0]["processed_path"].get<std::string>());
  };
  const auto baked = [&](const Chain& chain) {
    Json links = Json::array();
    for (std::size_t i = 0; i < chain.size(); ++i)
      links.push_back(
          {{"slot", static_cast<int>(i)}, {"plugin_path", chain[i].first.string()}, {"state_b64", chain[i].second}});
    Answer a = post(be.port(), {{"source_path", new_source().string()}, {"tail_seconds", 3.0}, {"chain", links}});
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return std::vector<float>();
    return read(a.body["path"].get<std::string>());
  };
  // Within 1e-6 over the reference (the bake's file is 24-bit, and it keeps
  // the tail the export trims as silence).
  const auto expect_near = [](const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_FALSE(want.empty());
    ASSERT_GE(got.size(), want.size()) << what;
    double worst = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      if (const double d = std::fabs(static_cast<double>(got[i]) - want[i]); d > worst) worst = d, at = i / 2;
    EXPECT_LE(worst, 1e-6) << what << ": worst at frame " << at;
  };
  const std::string dry = effect_state(0.5, 0.3, 0.0), louder = effect_state(0.75, 0.3, 0.0);
  const std::string echo = effect_state(0.5, 0.5, 0.3);
  restore({{fx, dry}, {fx, echo}});
  const std::vector<float> plain = exported();
  restore({{fx, louder}, {fx, echo}});
  const std::vector<float> plain_louder = exported();
  ASSERT_NE(plain, plain_louder);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string state;  // of slot 0 after the change, as the bake is given it
    const std::vector<float>* want;
  } steps[] = {
      {"as loaded",
       [&] {
         restore({{heap, dry}, {fx, echo}});
       },
       dry, &plain},
      {"after a parameter change",
       [&] {
         Answer a = post_json(be.port(), "/api/fx/parameter", {{"slot_index", 0}, {"name", "gain"}, {"value", 1.5}});
         ASSERT_EQ(a.status, 200) << a.body;
       },
       louder, &plain_louder},
      {"restored anew",
       [&] {
         restore({{heap, louder}, {fx, echo}});
       },
       louder, &plain_louder},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (int again = 0; again < 3; ++again) {
      SCOPED_TRACE("render " + std::to_string(again + 1));
      EXPECT_EQ(exported(), *step.want) << "the rack's export";
      expect_near(baked({{heap, step.state}, {fx, echo}}), *step.want, "the bake");
    }
  }
}

}  // namespace
}  // namespace qm::plugins
