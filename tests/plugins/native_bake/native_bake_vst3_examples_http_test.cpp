// The native bake beside the rack's export with the VST3 SDK's example
// effects, real plug-ins with the traits of plug-ins in the wild: mda's
// processors hold values their controllers learn only from the state (an
// output level, a delay's feedback), Sub-Bass sets its filters only on a
// change inside a process call, ADelay sounds only after a second, and
// host-checker ("Fx|Instrument") aborts when called on a thread other than
// the one that made it. Through the running backend and the real engine.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "../../http/http_backend_process.hpp"
#include "../../sampling/plugin_scratch.hpp"
#include "../backend_http_support.hpp"
#include "common/base64.hpp"
#include "platform/plughost/plughost.hpp"
#include "platform/vst3/probes.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "qm_native_bake_programs.hpp"
#include "tests/tools/vst3_examples.hpp"
#include "tests/tools/zeroed_allocations.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
namespace ex = qm::testing::vst3_examples;
using qm::testing::BackendProcess;
using qm::testing::free_port;

struct Stereo {
  int channels = 0;
  std::vector<float> data;
};

Stereo read_wav(const std::string& path) {
  Stereo s;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return s;
  s.channels = info.channels;
  s.data.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, s.data.data(), info.frames);
  sf_close(f);
  return s;
}

// One slot of a rack: a class path and, for a saved rack, its state.
struct Slot {
  std::string path;
  std::string name;
  std::optional<std::string> state_b64;
};

class NativeBakeVst3Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qm::testing::vst3_examples_missing(); !why.empty()) GTEST_SKIP() << why;
    // The backend and its engine inherit zeroed allocations from this
    // program: what an instance renders first would otherwise depend on what
    // its block held before (the plug-ins read members they never set).
    ASSERT_EQ(qm::testing::zeroed_allocations_missing(), "");
    base = qm::testing::plugin_scratch_base() / ("qm_native_bake_ex_" + std::to_string(::getpid()));
    fs::remove_all(base);
    for (auto d : {"home", "appdata", "tmp", "plugins", "allowed"}) fs::create_directories(base / d);
    base = fs::canonical(base);
    for (const char* b : {ex::MDA, ex::ADELAY, ex::AGAIN, ex::AGAIN_SAMPLE_ACCURATE, ex::HOST_CHECKER})
      qm::testing::copy_vst3_example(b, base / "plugins");
    // This process loads these itself (for their saved states).
    for (const char* b : {ex::MDA, ex::ADELAY, ex::AGAIN, ex::AGAIN_SAMPLE_ACCURATE})
      qm::testing::keep_vst3_example_mapped(b, base / "plugins");
    auto vars = backend_env(base);
    vars["QM_NATIVE_FX_BINARY"] = QM_REALTIME_FX_PROGRAM;
    save_custom_search_paths({(base / "plugins").string()}, make_scanner_settings(vars));
    qm::testing::write_allowed_roots(base / "appdata", base / "allowed");
    source = base / "allowed" / "burst.wav";
    ASSERT_TRUE(write_float_wav(source, 2, stereo_burst(0.5))) << source;
    be = std::make_unique<BackendProcess>(vars, free_port());
    ASSERT_TRUE(be->wait_ready()) << be->err();
  }
  void TearDown() override {
    be.reset();
    if (!base.empty()) fs::remove_all(base);
  }

  // Every effect class of the example bundles: "<bundle>|class=<id>" and its name.
  std::vector<Slot> effect_classes() const {
    std::vector<Slot> out;
    for (const char* b : {ex::MDA, ex::ADELAY, ex::AGAIN, ex::AGAIN_SAMPLE_ACCURATE}) {
      std::vector<std::string> lines;
      std::string error;
      const std::string bundle = (base / "plugins" / b).string();
      EXPECT_TRUE(vst3::vst3_audio_classes(bundle, lines, error)) << error;
      for (const std::string& line : lines) {
        const auto tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        const std::string subs = line.substr(tab2 + 1);
        if (subs.find("Instrument") != std::string::npos) continue;
        // mda Dither adds noise from a random generator: no two renders of
        // it agree to a sample, whoever hosts it.
        if (line.substr(tab + 1, tab2 - tab - 1) == "mda Dither") continue;
        out.push_back({bundle + "|class=" + line.substr(0, tab), line.substr(tab + 1, tab2 - tab - 1), std::nullopt});
      }
    }
    return out;
  }

  // A saved state of `path` away from its defaults: every settable parameter
  // moved a third of the way toward the far end of its range.
  static std::string moved_state(const std::string& path) {
    auto fx = plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect);
    for (auto& p : fx->parameters()) {
      const double d = p.default_raw_value();
      try {
        p.set_raw_value(d + (d < 0.5 ? 1.0 - d : -d) / 3.0);
      } catch (const std::exception&) {
        // read-only: stays where it is
      }
    }
    return base64_encode(fx->raw_state());
  }

  // The rack holds `slots` (restored as a saved rack), exports the burst
  // and bakes it natively: both renders, and the export's warnings. With
  // `uncached`, both render a copy of the burst of its own, which no bake
  // has rendered before: the bake is rendered, never taken from its cache.
  struct Renders {
    Stereo exported, baked;
    Json warnings, bake_warnings;
  };
  Renders render(const std::vector<Slot>& slots, int n, const std::string& bit_depth = "32", bool uncached = false) {
    Renders r;
    fs::path source = this->source;
    if (uncached) {
      source = base / "allowed" / ("burst" + std::to_string(n) + ".wav");
      fs::copy_file(this->source, source, fs::copy_options::overwrite_existing);
    }
    Json saved = Json::array();
    Json chain = Json::array();
    for (std::size_t i = 0; i < std::max<std::size_t>(2, slots.size()); ++i) {
      if (i < slots.size()) {
        saved.push_back({{"plugin_path", slots[i].path},
                         {"state", slots[i].state_b64 ? Json(*slots[i].state_b64) : Json()},
                         {"enabled", true}});
        Json link = {{"slot", static_cast<int>(i)}, {"plugin_path", slots[i].path}};
        if (slots[i].state_b64) link["state_b64"] = *slots[i].state_b64;
        chain.push_back(link);
      } else {
        saved.push_back({{"plugin_path", nullptr}});
      }
    }
    Answer restored = post_json(be->port(), "/api/fx/restore", {{"rack_state", {{"slots", saved}}}});
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body.value("success", false), true) << restored.body;
    const fs::path out = base / "allowed" / ("out" + std::to_string(n));
    Answer exported = post_json(be->port(), "/api/fx/export-processed", export_processed_body(out, source, bit_depth));
    EXPECT_EQ(exported.status, 200) << exported.body;
    if (exported.status != 200 || exported.body["results"].size() != 1) {
      ADD_FAILURE() << exported.body;
      return r;
    }
    r.warnings = exported.body.value("warnings", Json::array());
    r.exported = read_wav(exported.body["results"][0]["processed_path"].get<std::string>());
    // The bake gives its engine 15 s to start; on a machine loaded at
    // twice its cores (the first minute of the sanitizer suite) a start can
    // take longer, and that refusal is the machine's: the bake is asked
    // again. An engine that never starts fails every time.
    Answer baked{0, Json()};
    for (int attempt = 0; attempt < 4; ++attempt) {
      baked = post_json(be->port(), "/api/fx/native-bake",
                        {{"source_path", source.string()}, {"tail_seconds", 3.0}, {"chain", chain}});
      const bool stalled = baked.status == 502 && baked.body.is_object() &&
                           baked.body.value("detail", "").find("did not report ready") != std::string::npos;
      if (!stalled) break;
    }
    EXPECT_EQ(baked.status, 200) << baked.body;
    if (baked.status == 200) {
      r.baked = read_wav(baked.body["path"].get<std::string>());
      r.bake_warnings = baked.body.value("warnings", Json());
    }
    return r;
  }

  // Whether `slots`, loaded fresh in this process, render sound from the
  // burst within its 3 s tail: the plug-ins' own verdict, whoever hosts
  // them (AGain Sample Accurate and mda TestTone are silent at their
  // defaults everywhere).
  bool sounds_fresh(const std::vector<Slot>& slots) const {
    const Stereo burst = read_wav(source.string());
    const std::size_t frames = burst.data.size() / 2 + 3 * 48000;
    qm::AudioBuffer<float> audio(2, frames, 0.0f);
    for (std::size_t i = 0; i < burst.data.size() / 2; ++i)
      for (std::size_t c = 0; c < 2; ++c) audio.channel(c)[i] = burst.data[2 * i + c];
    for (const Slot& slot : slots) {
      auto fx = plughost::load_plugin(slot.path, std::nullopt, plughost::PluginRole::Effect);
      if (slot.state_b64) fx->set_raw_state(base64_decode(*slot.state_b64));
      audio = fx->process(audio, 48000, 512, true);
    }
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (float v : audio.channel(c))
        if (std::fabs(v) > 1e-4f) return true;
    return false;
  }

  // Whether this process's host takes `state` for `path` (the SDK's
  // "Advanced Tutorial" refuses a state of its own).
  static bool takes_state(const std::string& path, const std::string& state_b64) {
    try {
      plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect)->set_raw_state(base64_decode(state_b64));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The two renders agree within 1e-6 over the export (which trims its
  // silent end), and the bake carries the export's last sound. The export
  // sounds, with no warning of silence, where the plug-ins sound fresh;
  // else it is silent and says so.
  static void expect_agree(const Renders& r, bool sounds = true) {
    ASSERT_EQ(r.exported.channels, 2);
    ASSERT_EQ(r.baked.channels, 2);
    ASSERT_GE(r.baked.data.size(), r.exported.data.size());
    double worst = 0.0, peak = 0.0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < r.exported.data.size(); ++i) {
      // The bake's file is 24-bit integer, the export's 32-bit float: what
      // goes past full scale (mda Detune's 1.05, TalkBox's 1.78 at their
      // defaults) the bake holds at full scale.
      const double exported = std::clamp(static_cast<double>(r.exported.data[i]), -1.0, 1.0);
      const double d = std::fabs(exported - r.baked.data[i]);
      if (d > worst) worst = d, worst_at = i / 2;
      peak = std::max(peak, std::fabs(static_cast<double>(r.exported.data[i])));
    }
    EXPECT_LE(worst, 1e-6) << "worst at frame " << worst_at << " of " << r.exported.data.size() / 2;
    bool warned = false;
    for (const auto& w : r.warnings)
      warned = warned || w.get<std::string>().find("renders only silence") != std::string::npos;
    if (sounds) {
      EXPECT_GT(peak, 1e-4) << "the export sounds";
      EXPECT_FALSE(warned) << r.warnings;
    } else {
      EXPECT_LE(peak, 1e-4) << "the export is silent, as the plug-in is";
      EXPECT_TRUE(warned) << r.warnings;
    }
  }

  fs::path base, source;
  std::unique_ptr<BackendProcess> be;
};

// The classes whose renders the rack and the bake must agree on from load:
// mda Overdrive and Ambience at their defaults (whose output level only
// their processors knew), mda Delay at its defaults (its echoes), ADelay
// (silence for a second, then the tone: no warning of silence) and both
// AGain classes, alone in the rack.
TEST_F(NativeBakeVst3Examples, TheBakeOfAnExampleEffectPlaysWhatTheRackExports) {
  struct Case {
    const qm::testing::Vst3ExampleClass* cls;
    bool saved;
  } cases[] = {{&ex::OVERDRIVE, false},
               {&ex::DELAY, false},
               {&ex::ADELAY_CLASS, false},
               {&ex::ADELAY_CLASS, true},
               {&ex::AGAIN_CLASS, false},
               {&ex::AGAIN_CLASS, true},
               // Silent at its defaults, in every host: only with a state.
               {&ex::AGAIN_SAMPLE_ACCURATE_CLASS, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls->name) + (c.saved ? " with a saved state" : " at its defaults"));
    const std::string path = c.cls->path_in(base / "plugins");
    expect_agree(render({{path, c.cls->name, c.saved ? std::optional(moved_state(path)) : std::nullopt}}, n++));
  }
}

// Every effect class at its defaults and with a saved state, and two-slot
// racks. Many of mda's processors keep what they hold (envelopes, filter
// memory, LFO phases, reverb lines) through a reactivation, and the rack's
// silence probe sends audio through the slot's instance before its first
// export: the export and the bake start from fresh instances all the same.
TEST_F(NativeBakeVst3Examples, TheBakeOfEveryExampleEffectPlaysWhatTheRackExports) {
  const std::vector<Slot> classes = effect_classes();
  ASSERT_GE(classes.size(), 20u) << "the example bundles list their effects";
  int n = 0;
  for (const Slot& c : classes) {
    for (bool saved : {false, true}) {
      SCOPED_TRACE(c.name + (saved ? " with a saved state" : " at its defaults"));
      // Moved settings of these pick a noise source and a random LFO: no
      // two renders of them agree to a sample, whoever hosts them.
      if (saved && (c.name == "mda TestTone" || c.name == "mda RezFilter")) continue;
      Slot slot = c;
      if (saved) slot.state_b64 = moved_state(c.path);
      if (saved && !takes_state(c.path, *slot.state_b64)) continue;  // nothing to compare
      expect_agree(render({slot}, n++), sounds_fresh({slot}));
    }
  }
}

TEST_F(NativeBakeVst3Examples, TwoSlotRacksOfExampleEffectsBakeWhatTheyExport) {
  const auto slot = [&](const qm::testing::Vst3ExampleClass& c, bool saved) {
    const std::string path = c.path_in(base / "plugins");
    return Slot{path, c.name, saved ? std::optional(moved_state(path)) : std::nullopt};
  };
  struct Rack {
    const qm::testing::Vst3ExampleClass *first, *second;
  } racks[] = {{&ex::OVERDRIVE, &ex::DELAY},
               {&ex::DELAY, &ex::AMBIENCE},
               {&ex::ADELAY_CLASS, &ex::AGAIN_SAMPLE_ACCURATE_CLASS},
               {&ex::SUB_BASS, &ex::DYNAMICS}};
  int n = 100;
  for (const auto& rack : racks) {
    for (bool saved : {false, true}) {
      SCOPED_TRACE(std::string(rack.first->name) + " then " + rack.second->name + (saved ? " saved" : " at defaults"));
      const std::vector<Slot> slots = {slot(*rack.first, saved), slot(*rack.second, saved)};
      const Renders r = render(slots, n++);
      // [ADelay, AGain Sample Accurate] at their defaults is silent: the
      // gain's default is 0.
      expect_agree(r, sounds_fresh(slots));
      if (rack.second == &ex::DELAY) {
        // The echoes sound well past the 9,600 frames of the source.
        std::size_t last = 0;
        for (std::size_t i = 0; i < r.baked.data.size(); ++i)
          if (std::fabs(r.baked.data[i]) > 1e-4f) last = i / 2;
        EXPECT_GT(last, 9600u);
      }
    }
  }
}

// Three slots of the examples, mda's among them (whose processors keep what
// earlier audio left in them): the bake plays what the rack exports, and
// the same rack rendered three times, restored anew each time, gives the
// same export and the same bake every time (each bake rendered, of a copy
// of the burst no bake has seen).
TEST_F(NativeBakeVst3Examples, ThreeSlotRacksRenderAlikeEveryTime) {
  const auto slot = [&](const qm::testing::Vst3ExampleClass& c, bool saved) {
    const std::string path = c.path_in(base / "plugins");
    return Slot{path, c.name, saved ? std::optional(moved_state(path)) : std::nullopt};
  };
  const struct {
    const qm::testing::Vst3ExampleClass *first, *second, *third;
  } racks[] = {{&ex::OVERDRIVE, &ex::DELAY, &ex::AMBIENCE},
               {&ex::SUB_BASS, &ex::OVERDRIVE, &ex::RINGMOD},
               {&ex::DYNAMICS, &ex::ADELAY_CLASS, &ex::DELAY}};
  int n = 200;
  for (const auto& rack : racks) {
    for (bool saved : {false, true}) {
      SCOPED_TRACE(std::string(rack.first->name) + ", " + rack.second->name + ", " + rack.third->name +
                   (saved ? " saved" : " at defaults"));
      const std::vector<Slot> slots = {slot(*rack.first, saved), slot(*rack.second, saved), slot(*rack.third, saved)};
      const Renders first = render(slots, n++, "32", true);
      expect_agree(first, sounds_fresh(slots));
      for (int again = 0; again < 2; ++again) {
        const Renders r = render(slots, n++, "32", true);
        EXPECT_EQ(r.exported.data, first.exported.data) << "export " << again + 2;
        EXPECT_EQ(r.baked.data, first.baked.data) << "bake " << again + 2;
      }
    }
  }
}

// The bake's file is 24-bit integer, and so is an export asked for 24 bits:
// mda Detune (peak 1.05) and TalkBox (1.78) go past full scale at their
// defaults, and both answers name the clip alike, with the count of the
// samples clipped and the peak the 32-bit export holds (the bake, served
// from its cache the second time, names it again); a quiet effect gets no
// such warning.
TEST_F(NativeBakeVst3Examples, TheBakeAndTheExportNameWhatTheir24BitFilesClipped) {
  std::map<std::string, Slot> by_name;
  for (const Slot& c : effect_classes()) by_name[c.name] = c;
  const auto clip_of = [](const Json& warnings) -> std::optional<std::pair<long, double>> {
    std::optional<std::pair<long, double>> found;
    for (const auto& w : warnings) {
      const std::string text = w.get<std::string>();
      const auto at = text.find(" sample(s) above full scale clipped at PCM_24 (the peak would have been ");
      if (at == std::string::npos) continue;
      EXPECT_FALSE(found) << "one warning: " << warnings;
      const auto colon = text.rfind(": ", at);
      found = std::pair{std::stol(text.substr(colon + 2, at - colon - 2)),
                        std::stod(text.substr(text.find("been ", at) + 5))};
    }
    return found;
  };
  int n = 300;
  for (const char* name : {"mda Detune", "mda TalkBox", "mda Delay"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(by_name.count(name));
    const Slot& slot = by_name[name];
    const Renders wide = render({slot}, n++);
    ASSERT_EQ(wide.exported.channels, 2);
    long overs = 0;
    double peak = 0.0;
    for (float v : wide.exported.data) {
      overs += std::fabs(v) > 1.0f ? 1 : 0;
      peak = std::max(peak, std::fabs(static_cast<double>(v)));
    }
    EXPECT_FALSE(clip_of(wide.warnings)) << "a float file clips nothing: " << wide.warnings;
    const bool clips = std::string(name) != "mda Delay";
    EXPECT_EQ(overs > 0, clips) << "peak " << peak;
    const Renders narrow = render({slot}, n++, "24");
    const Renders again = render({slot}, n++, "24");
    for (const auto* warnings : {&narrow.warnings, &narrow.bake_warnings, &again.bake_warnings}) {
      ASSERT_TRUE(warnings->is_array()) << *warnings;
      const auto clip = clip_of(*warnings);
      if (!clips) {
        EXPECT_FALSE(clip) << *warnings;
        continue;
      }
      ASSERT_TRUE(clip) << *warnings;
      EXPECT_EQ(clip->first, overs) << *warnings;
      EXPECT_NEAR(clip->second, 20 * std::log10(peak), 0.006) << *warnings;
    }
  }
}

// host-checker ("Fx|Instrument") is taken by the rack as the catalogue lists
// it, an effect, and neither the rack nor the bake's engine calls it on a
// thread that did not make it.
TEST_F(NativeBakeVst3Examples, TheThreadCheckingPluginRendersInTheRackAndTheBake) {
  const std::string path = ex::HOST_CHECKER_CLASS.path_in(base / "plugins");
  Answer loaded = post_json(be->port(), "/api/fx/load", {{"slot_index", 0}, {"plugin_path", path}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  const Renders r = render({{path, "host-checker", std::nullopt}}, 200);
  EXPECT_EQ(r.exported.channels, 2);
  EXPECT_EQ(r.baked.channels, 2);
  const std::string err = be->err();
  EXPECT_EQ(err.find("wrong thread context"), std::string::npos) << err;
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
  EXPECT_EQ(get_json(be->port(), "/api/fx/rack").status, 200) << "the backend serves on";
}

// The catalogue lists each class of the example bundles as an instrument or
// an effect, and the rack takes exactly those it lists as effects
// (host-checker's "Fx|Instrument" among them), refusing the others as
// instruments.
TEST_F(NativeBakeVst3Examples, TheRackTakesWhatTheCatalogueListsAsAnEffect) {
  const Answer list = get_json(be->port(), "/api/plugins");
  ASSERT_EQ(list.status, 200) << list.body;
  std::map<std::string, std::string> category;  // path -> category
  for (const auto& p : list.body["plugins"])
    if (p.value("type", "") == "VST3") category[p["path"]] = p.value("category", "");
  ASSERT_GE(category.size(), 30u) << list.body;
  const auto listed = [&](const std::string& bundle) {
    for (const auto& [path, cat] : category)
      if (path.find("/" + bundle) != std::string::npos) return cat;
    return std::string("(not listed)");
  };
  EXPECT_EQ(listed(ex::HOST_CHECKER), "effect");
  EXPECT_EQ(listed(std::string(ex::MDA) + "|class=" + ex::DX10.id), "instrument");
  for (const auto& [path, cat] : category) {
    SCOPED_TRACE(path + " listed as " + cat);
    const Answer loaded = post_json(be->port(), "/api/fx/load", {{"slot_index", 0}, {"plugin_path", path}});
    if (cat == "effect") {
      EXPECT_EQ(loaded.status, 200) << loaded.body;
    } else {
      EXPECT_EQ(cat, "instrument");
      EXPECT_EQ(loaded.status, 400) << loaded.body;
      EXPECT_NE(loaded.body.dump().find("is a VST instrument, not an FX plugin"), std::string::npos) << loaded.body;
    }
  }
  // The scan's probes and the rack called host-checker on the thread that made it.
  const std::string err = be->err();
  EXPECT_EQ(err.find("wrong thread context"), std::string::npos) << err;
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
}

}  // namespace
}  // namespace qm::plugins
