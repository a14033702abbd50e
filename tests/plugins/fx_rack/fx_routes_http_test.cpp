// The rack's parameter, routing and restore routes through the real
// backend, with the test effect copied into a configured plug-in folder.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <filesystem>
#include <fstream>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../backend_http_support.hpp"
#include "common/json_text.hpp"
#include "model/sample_metadata.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "qm_test_plugins.hpp"
#include "../../sampling/plugin_scratch.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;

// Owns one test's private folder tree and the port its helpers talk to. SetUp fills the tree and
// saves the search path before a test body starts its backend, since that process reads the
// settings found through env(). A test must start the backend first and then copy its port into
// `port`, or post and get have nowhere to go.
class FxRoutesHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the temporary folders, which the path rule refuses, also when
    // the checkout itself lies under /tmp.
    base = qm::testing::plugin_scratch_base() / ("qm_fx_routes_http_" + std::to_string(::getpid()));
    // The name depends on the process id alone, so two tests run in one process use the same
    // folder. Clearing it first keeps settings and samples of an earlier test out of this one.
    fs::remove_all(base);
    for (auto d : {"home", "appdata", "tmp", "plugins", "elsewhere"}) fs::create_directories(base / d);
    // The bundle is a folder, hence the recursive copy under the same name it has in the build
    // tree.
    fx = base / "plugins" / fs::path(QM_TEST_FX_BUNDLE).filename();
    fs::copy(QM_TEST_FX_BUNDLE, fx, fs::copy_options::recursive);
    outside = base / "elsewhere" / fx.filename();
    // The same bundle again, in a folder that is not a search path. A refusal of this copy can
    // then only come from where it lies, not from what it holds.
    fs::copy(QM_TEST_FX_BUNDLE, outside, fs::copy_options::recursive);
    save_custom_search_paths({(base / "plugins").string()}, make_scanner_settings(env()));
  }
  // The backend is a local of each test body, so it has been destroyed by the time the tree is
  // removed here.
  void TearDown() override { fs::remove_all(base); }
  std::map<std::string, std::string> env() const { return backend_env(base); }
  Answer post(const std::string& target, const Json& body) { return post_json(port, target, body); }
  Answer get(const std::string& target) { return get_json(port, target); }
  // Builds a restore body whose list has a single entry, so the effect lands in slot 0 with mix at
  // 0.4.
  Json rack_with(const fs::path& path) {
    Json slot = {{"plugin_path", path.string()}, {"parameters", {{"mix", 0.4}}}};
    return {{"rack_state", {{"slots", Json::array({slot})}}}};
  }
  fs::path base, fx, outside;
  // Zero until a test has started its backend and stored the port.
  std::uint16_t port = 0;
};

// Walks one backend through a chain of states: empty rack, restored effect, changed parameters,
// group routing, pruned routing, then a restore that fails. The steps build on each other, so
// moving one changes what the later ones find.
TEST_F(FxRoutesHttp, ParametersRoutingAndRestore) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  port = be.port();

  // A null detail means that just the status is compared.
  struct Refusal {
    const char* target;
    int status;
    const char* detail;
  } refusals[] = {{"/api/fx/parameters", 422, nullptr},
                  {"/api/fx/parameters?slot_index=8", 400, "Invalid slot_index"},
                  {"/api/fx/parameters?slot_index=0", 400, "No FX plugin loaded in this slot."}};
  // A missing index is a malformed request (422), 8 is one past the last slot (400), and 0 is a
  // valid index whose slot is still empty (400 with another text).
  for (const auto& r : refusals) {
    Answer a = get(r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    if (r.detail) {
      EXPECT_EQ(a.body["detail"], r.detail) << r.target;
    }
  }
  // A rack_state of the wrong type and a missing one are both turned down as malformed, before any
  // slot is touched.
  EXPECT_EQ(post("/api/fx/restore", {{"rack_state", 3}}).status, 422);
  EXPECT_EQ(post("/api/fx/restore", Json::object()).status, 422);

  // Everything down to the last restore needs the effect in slot 0, so a failure here ends the
  // test.
  Answer restored = post("/api/fx/restore", rack_with(fx));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body["success"], true);
  EXPECT_EQ(restored.body["errors"], Json::array());
  EXPECT_EQ(restored.body["rack"]["slots"][0]["loaded"], true);

  Answer params = get("/api/fx/parameters?slot_index=0");
  ASSERT_EQ(params.status, 200) << params.body;
  std::set<std::string> names;
  for (const auto& p : params.body["parameters"]) names.insert(p.value("name", ""));
  for (auto n : {"gain", "mix", "feedback"}) EXPECT_TRUE(names.count(n)) << n << " in " << params.body;

  Answer first = post("/api/fx/parameter", {{"slot_index", 0}, {"name", "mix"}, {"value", 0.3}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["name"], "mix");
  // Sent between two valid changes on purpose. If the first change answers generation g, the
  // second must answer g + 1, so a refused name must not move the counter.
  Answer unknown = post("/api/fx/parameter", {{"slot_index", 0}, {"name", "nope"}, {"value", 1}});
  EXPECT_EQ(unknown.status, 400);
  Answer second = post("/api/fx/parameter", {{"slot_index", 0}, {"name", "mix"}, {"value", 0.2}});
  EXPECT_EQ(second.body["editorGeneration"], first.body["editorGeneration"].get<int>() + 1);

  // Runs on the main thread that the backend's main loop pumps.
  Answer verify = post("/api/fx/verify-parameters", {{"slot_index", 0}, {"names", {"mix"}}});
  ASSERT_EQ(verify.status, 200) << verify.body;
  EXPECT_TRUE(verify.body["results"].contains("mix"));

  // Slot 9 does not exist, yet the batch answers 200: the bad entry is passed over, slot 0 is
  // changed and is the one index listed. The version sent comes back in the answer.
  Answer routed = post("/api/fx/migrate-routing", {{"updates",
                                                    {{{"slot_index", 0}, {"type", "group"}, {"group_id", "g1"}},
                                                     {{"slot_index", 9}, {"type", "group"}, {"group_id", "g1"}}}},
                                                   {"version", 3}});
  ASSERT_EQ(routed.status, 200) << routed.body;
  EXPECT_EQ(routed.body["changed_slots"], Json::array({0}));
  EXPECT_EQ(routed.body["version"], 3);
  // Here the entry has no slot_index at all, which makes the whole request malformed, unlike an
  // index that is merely out of range.
  EXPECT_EQ(post("/api/fx/migrate-routing", {{"updates", {{{"type", "all"}}}}}).status, 422);
  // The request names no groups. Slot 0 has been routed to g1 since the migration above, and
  // pruning changes it back to "all" and reports it.
  Answer pruned = post("/api/fx/prune-routing", Json::object());
  EXPECT_EQ(pruned.body["changed_slots"], Json::array({0}));
  EXPECT_EQ(pruned.body["rack"]["slots"][0]["routing"]["type"], "all");

  // The request itself is well formed, so the status is 200 and the failure is told in success and
  // errors. Slot 0 held the effect until now; a restore that cannot fill it leaves it empty and
  // does not keep the old plug-in.
  Answer refused = post("/api/fx/restore", rack_with(outside));
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.body["success"], false);  // the slot it names stays empty
  ASSERT_EQ(refused.body["errors"].size(), 1u);
  EXPECT_NE(refused.body["errors"][0].get<std::string>().find("outside the plug-in folders"), std::string::npos);
  EXPECT_EQ(refused.body["rack"]["slots"][0]["loaded"], false);
}

// Loads a project whose sidecar names two plug-ins, one in the configured folder and one outside
// it, and checks that the first is restored with its settings while the second yields an error
// without failing the load.
TEST_F(FxRoutesHttp, OpeningAProjectBringsItsRackBack) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  port = be.port();
  // A project may only name plug-ins the scanner has listed.
  Answer scanned = post("/api/plugins/scan", Json::object());
  ASSERT_EQ(scanned.status, 200) << scanned.body;

  const fs::path project = base / "project";
  fs::create_directories(project);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the backend is asked to read it. The sidecar below is written the same way.
  std::ofstream(project / "Keys.sfz") << "<region> sample=missing.wav\n";
  // Bypass is set to show that a bypassed effect is still loaded and does not come back as an
  // empty slot.
  Json fx_slot = {{"plugin_path", fx.string()}, {"parameters", {{"mix", 0.25}}}, {"bypass", true}};
  Json stray = {{"plugin_path", outside.string()}};
  // The order of the slots list gives the indexes: fx_slot becomes slot 0 and stray slot 1.
  Json sidecar = {{"project_name", "Keys"},
                  {"regions", Json::array()},
                  {"fx_rack", {{"tail_ms", 1500}, {"input_gain_db", -6}, {"slots", {fx_slot, stray}}}}};
  std::ofstream(project / "autosampler.json") << to_json_text(sidecar, JsonStyle::Http);

  Answer opened = get("/api/project/load?sfz_path=" + (project / "Keys.sfz").string());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const Json& rack = opened.body["fx_rack"];
  EXPECT_EQ(rack["tail_ms"], 1500);
  EXPECT_EQ(rack["input_gain_db"], -6.0);
  EXPECT_EQ(rack["slots"][0]["loaded"], true);
  EXPECT_EQ(rack["slots"][0]["bypass"], true);
  EXPECT_EQ(rack["slots"][1]["loaded"], false);
  ASSERT_EQ(opened.body["fx_errors"].size(), 1u) << opened.body["fx_errors"];
  // rfind with position 0 compares the start of the text alone. The number in the message is the
  // zero-based index, so "Slot 1" is the second entry.
  EXPECT_EQ(opened.body["fx_errors"][0].get<std::string>().rfind("Slot 1 (" + outside.filename().string() + "): ", 0),
            0u);
  EXPECT_NE(opened.body["fx_errors"][0].get<std::string>().find("outside the plug-in folders"), std::string::npos);

  // The restored plug-in is the rack's own: its parameters answer.
  Answer params = get("/api/fx/parameters?slot_index=0");
  ASSERT_EQ(params.status, 200) << params.body;
  // Stays null when no parameter is called mix, which the is_number check below turns into a clear
  // failure.
  Json mix;
  for (const auto& p : params.body["parameters"])
    if (p.value("name", "") == "mix") mix = p["value"];
  ASSERT_TRUE(mix.is_number()) << params.body;
  // 0.25 is the value from the sidecar, so the saved parameters were applied to the plug-in and
  // not just stored in the rack.
  EXPECT_NEAR(mix.get<double>(), 0.25, 1e-6);
}

// A 0.5 sine of `seconds` at 440 Hz, written as 16-bit WAV.
void write_tone(const fs::path& path, int rate, int channels, double seconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion needs a function returning void. It leaves this helper only; the calling
  // test goes on.
  ASSERT_NE(f, nullptr);
  const auto frames = static_cast<std::size_t>(seconds * rate);
  // Samples are interleaved: with two channels, frame 3 fills indexes 6 and 7. One second at 48000
  // Hz in stereo gives 96000 values.
  std::vector<double> data(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) data[i * channels + c] = 0.5 * std::sin(2 * M_PI * 440.0 * i / rate);
  sf_writef_double(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// What the export test needs to know of a written file. The peak starts at 1.0, so a file that
// could not be opened fails the check for a quiet ending instead of passing it.
struct WavFacts {
  sf_count_t frames = 0;
  int rate = 0, channels = 0, subtype = 0;
  double last_window_peak = 1.0;
};

WavFacts facts_of(const fs::path& path) {
  // libsndfile wants the format field zero when it opens such a file for reading; the braces see
  // to that.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  WavFacts facts;
  if (!f) return facts;
  facts.frames = info.frames;
  facts.rate = info.samplerate;
  facts.channels = info.channels;
  // Masks off the container type and leaves the sample encoding, such as SF_FORMAT_PCM_24.
  facts.subtype = info.format & SF_FORMAT_SUBMASK;
  std::vector<double> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, data.data(), info.frames);
  sf_close(f);
  // The last 50 ms counted in samples over the channels: 2400 frames at 48000 Hz, so 4800 values
  // in stereo.
  const auto window = static_cast<std::size_t>(0.05 * info.samplerate) * info.channels;
  facts.last_window_peak = 0.0;
  // The sizes are unsigned, so a file shorter than the window is scanned from its start; a plain
  // subtraction would wrap round to a huge index.
  for (std::size_t i = data.size() > window ? data.size() - window : 0; i < data.size(); ++i)
    facts.last_window_peak = std::max(facts.last_window_peak, std::abs(data[i]));
  return facts;
}

// Takes the single-slot routes in order: refused loads that must leave slot 0 empty, one real
// load, then flags, globals, routing, editor and removal on that loaded slot.
TEST_F(FxRoutesHttp, RackAndSlotRoutes) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  port = be.port();
  // Copied into the configured folder, so neither the synth nor the VST2 library can be refused
  // for its location; what they are must be the reason.
  const fs::path synth = base / "plugins" / fs::path(QM_TEST_SYNTH_BUNDLE).filename();
  fs::copy(QM_TEST_SYNTH_BUNDLE, synth, fs::copy_options::recursive);
  const fs::path vst2 = base / "plugins" / "qm-test-vst2.so";
  fs::copy_file(QM_TEST_VST2_LIBRARY, vst2);

  Answer rack = get("/api/fx/rack");
  ASSERT_EQ(rack.status, 200);
  EXPECT_EQ(rack.body["slots"].size(), 8u);
  // Reading the rack answers the rack itself, without the success flag that the changing routes
  // add.
  EXPECT_FALSE(rack.body.contains("success"));

  // detail_start is compared with the beginning of the answer's detail. The Audio Unit row spells
  // its extension in capitals and ends in a slash, and must still be told apart as an Audio Unit
  // and not reported as a file that is not found.
  struct Refusal {
    Json body;
    std::string detail_start;
  } refusals[] = {
      {{{"slot_index", 8}, {"plugin_path", fx.string()}}, "slot_index must be 0\u20137"},
      {{{"slot_index", -1}, {"plugin_path", fx.string()}}, "slot_index must be 0\u20137"},
      {{{"slot_index", 0}, {"plugin_path", "/Library/Audio/Plug-Ins/Components/Echo.COMPONENT/"}},
       "Audio Unit effects"},
      {{{"slot_index", 0}, {"plugin_path", (base / "plugins" / "Gone.vst3").string()}},
       "Plugin file not found: " + (base / "plugins" / "Gone.vst3").string()},
      {{{"slot_index", 0}, {"plugin_path", outside.string()}},
       "The plug-in was not loaded: it is outside the plug-in folders"},
      {{{"slot_index", 0}, {"plugin_path", vst2.string()}}, ""},
      {{{"slot_index", 0}, {"plugin_path", synth.string()}}, ""},
  };
  for (const auto& r : refusals) {
    Answer a = post("/api/fx/load", r.body);
    EXPECT_EQ(a.status, 400) << r.body << a.body;
    // Stops here if the detail is no text, since the conversion on the next line would throw.
    ASSERT_TRUE(a.body["detail"].is_string()) << a.body;
    EXPECT_EQ(a.body["detail"].get<std::string>().rfind(r.detail_start, 0), 0u) << a.body;
  }
  // None of the refused loads may have left something behind in slot 0.
  EXPECT_EQ(get("/api/fx/rack").body["slots"][0]["loaded"], false);

  Answer loaded = post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", fx.string()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  // The position of the key is checked too: success comes first in the answer.
  EXPECT_EQ(loaded.body.begin().key(), "success");
  EXPECT_EQ(loaded.body["slot"]["loaded"], true);
  EXPECT_EQ(loaded.body["slot"]["plugin_path"], fx.string());

  Answer bypassed = post("/api/fx/bypass", {{"slot_index", 0}, {"bypass", true}});
  EXPECT_EQ(bypassed.body["slot"]["bypass"], true);
  // Slot 5 is empty: its enabled flag can be changed without a plug-in and does not make it
  // loaded.
  Answer enabled = post("/api/fx/enable", {{"slot_index", 5}, {"enabled", false}});
  EXPECT_EQ(enabled.body["slot"]["enabled"], false);
  EXPECT_EQ(enabled.body["slot"]["loaded"], false);
  EXPECT_EQ(post("/api/fx/enable", {{"slot_index", 8}, {"enabled", true}}).body["detail"], "Invalid slot_index");

  // A gain past the rack's range is refused, not set to the nearest end.
  for (const auto& [key, gain] : {std::pair{"output_gain_db", 20.0}, std::pair{"input_gain_db", -60.0}}) {
    // 20 lies above the highest output gain accepted below (12), and -60 under the lowest input
    // gain accepted there (-48).
    const Answer refused = post("/api/fx/set-global", {{key, gain}});
    EXPECT_EQ(refused.status, 422) << refused.body;
  }
  // The tail is treated unlike the gains: 45000 ms is accepted and cut to 30000. Both gains sit
  // exactly on an end of their range and are kept.
  Answer global = post("/api/fx/set-global", {{"tail_ms", 45000}, {"output_gain_db", 12}, {"input_gain_db", -48}});
  EXPECT_EQ(global.body["rack"]["tail_ms"], 30000);
  EXPECT_EQ(global.body["rack"]["output_gain_db"], 12.0);
  EXPECT_EQ(global.body["rack"]["input_gain_db"], -48.0);
  // An empty body is a valid request that changes nothing.
  Answer unchanged = post("/api/fx/set-global", Json::object());
  EXPECT_EQ(unchanged.body["rack"], global.body["rack"]);
  // The tail is also held at its lower end, -5 becoming 0. The output gain is not named here and
  // keeps its 12 dB.
  Answer low = post("/api/fx/set-global", {{"tail_ms", -5}, {"bypass_all", true}});
  EXPECT_EQ(low.body["rack"]["tail_ms"], 0);
  EXPECT_EQ(low.body["rack"]["bypass_all"], true);
  EXPECT_EQ(low.body["rack"]["output_gain_db"], 12.0);

  // The request spells the key group_id, while the answer and the rack use groupId.
  Answer routed = post("/api/fx/routing", {{"slot_index", 0}, {"type", "group"}, {"group_id", "g1"}});
  EXPECT_EQ(routed.body["routing"], (Json{{"type", "group"}, {"groupId", "g1"}}));
  EXPECT_EQ(routed.body["rack"]["fxRoutingVersion"], 2);
  // Without a type the route falls back to "all", so this call also drops the g1 set just above.
  EXPECT_EQ(post("/api/fx/routing", {{"slot_index", 0}}).body["routing"]["type"], "all");

  // Linux has no editor window: the worker reports the failure, which the
  // open answers and the slot shows; the effect stays loaded.
  Answer none = post("/api/fx/open-editor", {{"slot_index", 1}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["detail"], "No FX plugin loaded in this slot.");
  Answer opened = post("/api/fx/open-editor", {{"slot_index", 0}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body["success"], false) << opened.body;
  EXPECT_EQ(opened.body["opened"], false) << opened.body;
  EXPECT_FALSE(opened.body.contains("host"));
  ASSERT_TRUE(opened.body["error"].is_string()) << opened.body;
  EXPECT_EQ(opened.body["error"].get<std::string>().rfind("Plugin editor failed: ", 0), 0u) << opened.body;
  // Refers into opened.body, so `opened` must not be reassigned while slot0 is in use.
  const Json& slot0 = opened.body["slot"];
  EXPECT_EQ(slot0["editor_open"], false) << slot0;
  EXPECT_EQ(slot0["editor_error"], opened.body["error"]) << slot0;
  EXPECT_EQ(slot0["loaded"], true) << slot0;
  EXPECT_EQ(get("/api/fx/rack").body["slots"][0]["loaded"], true);

  Answer removed = post("/api/fx/remove", {{"slot_index", 0}});
  EXPECT_EQ(removed.body, (Json{{"success", true}}));
  // Held by value, because the answer it is taken from is a temporary that is gone after this
  // statement.
  const Json empty = get("/api/fx/rack").body["slots"][0];
  EXPECT_EQ(empty["loaded"], false);
  // Bypass was switched on earlier, so false shows that removal resets the slot's settings and
  // does not merely unload the plug-in.
  EXPECT_EQ(empty["bypass"], false);
  EXPECT_EQ(empty["routing"]["type"], "all");
}

// Exports regions through the rack into new WAV files: first with no effect loaded, then with a
// mix of good and bad regions, then with other bit depths, and last into a relative folder. Later
// exports count on the files the earlier ones wrote.
TEST_F(FxRoutesHttp, ProcessedExport) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  port = be.port();
  const fs::path tones = base / "home" / "tones";
  fs::create_directories(tones);
  write_tone(tones / "Tone.wav", 48000, 2, 1.0);
  write_tone(tones / "Mono.wav", 44100, 1, 1.0);
  // Opening a project there makes its folder one the backend reads from.
  std::ofstream(tones / "Tones.sfz") << "<region> sample=Tone.wav\n";
  ASSERT_EQ(get("/api/project/load?sfz_path=" + (tones / "Tones.sfz").string()).status, 200);
  const fs::path out = base / "home" / "project";
  // Builds a region covering the whole key and velocity range; the root key 62 is looked for again
  // in the written sampler data.
  auto region = [](const fs::path& path, const std::string& sample) {
    return Json{{"absolute_path", path.string()},
                {"sample", sample},
                {"pitch_keycenter", 62},
                {"lokey", 0},
                {"hikey", 127},
                {"lovel", 1},
                {"hivel", 127}};
  };
  Json body{{"output_dir", out.string()}, {"project_name", "P"}, {"regions", Json::array()}};
  body["regions"].push_back(region(tones / "Tone.wav", "tones/Tone.wav"));
  Answer idle = post("/api/fx/export-processed", body);
  EXPECT_EQ(idle.status, 400);
  EXPECT_EQ(idle.body["detail"], "No active FX slots to process through.");
  // A refused export must not even create its output folder.
  EXPECT_FALSE(fs::exists(out / "Processed Samples"));

  ASSERT_EQ(post("/api/fx/load", {{"slot_index", 0}, {"plugin_path", fx.string()}}).status, 200);
  // From here the effect works for group g1 alone, which is what lets one export show a processed
  // and an unprocessed region.
  ASSERT_EQ(post("/api/fx/routing", {{"slot_index", 0}, {"type", "group"}, {"group_id", "g1"}}).status, 200);
  // Indexed by a region's layerIndex: layer 0 belongs to g1, layer 1 to no group.
  body["layer_group_ids"] = Json::array({"g1", nullptr});
  // The sample name carries a folder, yet the output is Tone_fx.wav: the folder part does not
  // reach the written name.
  Json looped = region(tones / "Tone.wav", "kick/Tone.wav");
  // The span from 1000 to 25000 is 24000 frames long. The loop is given in source frames, so in
  // the written file it must move to 1500 - 1000 = 500 and 1800 - 1000 = 800.
  looped["start"] = 1000;
  looped["end"] = 25000;
  looped["loop_start"] = 1500;
  looped["loop_end"] = 1800;
  looped["loop_mode"] = "loop_continuous";
  looped["layerIndex"] = 0;
  Json mono = region(tones / "Mono.wav", "Mono.wav");
  mono["layerIndex"] = 1;  // no group: written as it is
  Json empty_span = region(tones / "Tone.wav", "Empty.wav");
  empty_span["start"] = 2000;
  empty_span["end"] = 500;
  Json stray = region(base / "elsewhere" / "x.wav", "Stray.wav");
  // The region above holds just the path, so the file may be written afterwards. It has to exist
  // before the export, so that its place is what gets it refused.
  write_tone(base / "elsewhere" / "x.wav", 48000, 1, 0.1);
  // Two good regions and three that fail for different reasons. One failure must not stop the
  // others, and errors are listed in the order of the regions.
  body["regions"] = Json::array({looped, mono, empty_span, region(tones / "Gone.wav", "Gone.wav"), stray});
  // At 48000 Hz this allows at most 144000 frames of tail.
  body["tail_ms"] = 3000;

  Answer done = post("/api/fx/export-processed", body);
  ASSERT_EQ(done.status, 200) << done.body;
  const fs::path dir = out / "Processed Samples";
  EXPECT_EQ(done.body["processed_dir"], dir.string());
  ASSERT_EQ(done.body["results"].size(), 2u) << done.body;
  EXPECT_EQ(done.body["results"][0]["processed_sample"], "Processed Samples/Tone_fx.wav");
  EXPECT_EQ(done.body["results"][1]["processed_sample"], "Processed Samples/Mono_fx.wav");
  EXPECT_EQ(done.body["errors"], (Json::array({"Empty.wav: the region's span is empty", "Source not found: Gone.wav",
                                               "Stray.wav: Path is outside allowed directories."})));
  EXPECT_EQ(done.body["warnings"], Json::array());
  EXPECT_FALSE(fs::exists(dir / "Empty_fx.wav"));

  // Through the effect: the span, then the echo's tail up to its last sound.
  const WavFacts tone = facts_of(dir / "Tone_fx.wav");
  // The body carries no bit_depth yet, so this is the default depth.
  EXPECT_EQ(tone.subtype, SF_FORMAT_PCM_24);
  EXPECT_EQ(tone.rate, 48000);
  EXPECT_EQ(tone.channels, 2);
  EXPECT_GT(tone.frames, 24000 + 4800);  // the 0.1 s echo rings past the span
  // Less than the span plus the whole allowed tail of 144000 frames, so the silent end was cut
  // off.
  EXPECT_LT(tone.frames, 24000 + 144000);
  // The final 50 ms must be nearly silent, which shows that the cut did not fall into an audible
  // echo.
  EXPECT_LT(tone.last_window_peak, 3.1622776601683795e-05 * 2);
  const std::optional<Json> smpl = model::read_wav_sampler_metadata(dir / "Tone_fx.wav");
  ASSERT_TRUE(smpl.has_value());
  EXPECT_EQ((*smpl)["pitch_keycenter"], 62);
  EXPECT_EQ((*smpl)["loop_start"], 500);
  EXPECT_EQ((*smpl)["loop_end"], 800);
  // Not routed to its group: the span alone.
  const WavFacts plain = facts_of(dir / "Mono_fx.wav");
  // One second at 44100 Hz and no tail, because slot 0 serves g1 and this region's layer has no
  // group.
  EXPECT_EQ(plain.frames, 44100);
  EXPECT_EQ(plain.rate, 44100);

  // A depth the export does not write is refused, not written as float.
  body["regions"] = Json::array({looped});
  body["bit_depth"] = "16";
  const Answer refused = post("/api/fx/export-processed", body);
  EXPECT_EQ(refused.status, 422) << refused.body;
  // Tone_fx__01.wav is the name the next export of this region takes, so its absence shows that
  // the refused one wrote nothing.
  EXPECT_FALSE(fs::exists(dir / "Tone_fx__01.wav"));
  // A second export never overwrites; float unless "24".
  body["bit_depth"] = "32";
  Answer again = post("/api/fx/export-processed", body);
  ASSERT_EQ(again.body["results"].size(), 1u) << again.body;
  EXPECT_EQ(again.body["results"][0]["processed_sample"], "Processed Samples/Tone_fx__01.wav");
  EXPECT_EQ(facts_of(dir / "Tone_fx__01.wav").subtype, SF_FORMAT_FLOAT);

  body["output_dir"] = "relative/folder";
  EXPECT_EQ(post("/api/fx/export-processed", body).body["detail"],
            "Refusing to write to relative/folder: an output folder is named by its full path; a relative one would "
            "be made inside the backend's working folder.");
}

}  // namespace
}  // namespace qm::plugins
