// Every class of every VST3 SDK example bundle and of the host-contract
// trait bundle, its rows taken from the bundles' own class data: the
// catalogue's category, the class's name, every parameter's name as the
// plug-in gives it (UTF-8) and its id, and a set of each parameter a host
// may automate, read back. Effects are set through the backend's FX routes
// (the answer is the value read back, and the value stays through the
// renders that make the instance again); instruments through the hosting
// layer their workers use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "../../http/http_backend_process.hpp"
#include "../../sampling/plugin_scratch.hpp"
#include "../backend_http_support.hpp"
#include "platform/plughost/plughost.hpp"
#include "platform/vst3/class_role.hpp"
#include "platform/vst3/probes.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "qm_test_plugins.hpp"
#include "tests/tools/vst3_examples.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
namespace ex = qm::testing::vst3_examples;
using qm::testing::BackendProcess;
using qm::testing::free_port;

// One row: a class as its bundle's factory lists it.
struct ClassRow {
  std::string path;  // "<bundle>|class=<id>"
  std::string bundle;
  std::string name;
  std::string subcategories;
};

class FxClassTableHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qm::testing::vst3_examples_missing(); !why.empty()) GTEST_SKIP() << why;
    base = qm::testing::plugin_scratch_base() / ("qm_fx_class_table_" + std::to_string(::getpid()));
    fs::remove_all(base);
    for (auto d : {"home", "appdata", "tmp", "plugins"}) fs::create_directories(base / d);
    base = fs::canonical(base);
  }
  void TearDown() override {
    be.reset();
    if (!base.empty()) fs::remove_all(base);
  }

  // Copies the bundles, starts the backend on them and reads its catalogue.
  void start(const std::vector<fs::path>& bundles) {
    for (const fs::path& b : bundles) {
      fs::copy(b, base / "plugins" / b.filename(), fs::copy_options::recursive);
      bundle_paths.push_back((base / "plugins" / b.filename()).string());
      // This process loads them itself: kept mapped, so what they never free
      // is not counted against this program as they unload.
      qm::testing::keep_vst3_example_mapped(b.filename().string(), base / "plugins");
    }
    auto vars = backend_env(base);
    // The host-contract bundle reports here what it found in the backend
    // and the processes it starts.
    fs::create_directories(base / "reports");
    vars["QM_TEST_CONTRACT_REPORT"] = (base / "reports").string();
    save_custom_search_paths({(base / "plugins").string()}, make_scanner_settings(vars));
    be = std::make_unique<BackendProcess>(vars, free_port());
    ASSERT_TRUE(be->wait_ready()) << be->err();
    const Answer list = get_json(be->port(), "/api/plugins");
    ASSERT_EQ(list.status, 200) << list.body;
    for (const auto& p : list.body["plugins"]) listed[p["path"].get<std::string>()] = p.value("category", "");
  }

  std::vector<ClassRow> rows() const {
    std::vector<ClassRow> out;
    for (const std::string& bundle : bundle_paths) {
      std::vector<std::string> lines;
      std::string error;
      EXPECT_TRUE(vst3::vst3_audio_classes(bundle, lines, error)) << error;
      for (const std::string& line : lines) {
        const auto tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        out.push_back({bundle + "|class=" + line.substr(0, tab), bundle, line.substr(tab + 1, tab2 - tab - 1),
                       line.substr(tab2 + 1)});
      }
    }
    return out;
  }

  // The catalogue's category of a class: listed under its class path, or
  // under its bundle when that is its only class.
  std::string category_of(const ClassRow& row) const {
    if (auto it = listed.find(row.path); it != listed.end()) return it->second;
    if (auto it = listed.find(row.bundle); it != listed.end()) return it->second;
    return "(not listed)";
  }

  void check_every_class();
  void check_effect(const ClassRow& row, std::vector<plughost::Parameter>& own);
  void check_instrument(plughost::Plugin& synth, std::vector<plughost::Parameter>& own);

  fs::path base;
  std::unique_ptr<BackendProcess> be;
  std::vector<std::string> bundle_paths;
  std::map<std::string, std::string> listed;  // catalogue path -> category
  int sets = 0;
};

// A value of the entry away from the one it holds: the other state of a
// switch, another choice, a quarter of the way in from the far end of a range.
Json moved_value(const Json& entry) {
  const Json& now = entry["value"];
  if (entry["type"] == "bool") return !now.get<bool>();
  if (entry["type"] == "choice") {
    const Json& choices = entry["choices"];
    return choices.front() == now ? choices.back() : choices.front();
  }
  const double lo = entry["min"].get<double>(), hi = entry["max"].get<double>();
  const double at = now.is_number() ? now.get<double>() : lo;
  return at - lo < (hi - lo) / 2 ? hi - (hi - lo) / 4 : lo + (hi - lo) / 4;
}

bool same_value(const Json& a, const Json& b, const Json& entry) {
  if (!a.is_number() || !b.is_number()) return a == b;
  const double span = std::fabs(entry["max"].get<double>() - entry["min"].get<double>());
  return std::fabs(a.get<double>() - b.get<double>()) <= 1e-4 * std::max(span, 1e-9);
}

void FxClassTableHttp::check_effect(const ClassRow& row, std::vector<plughost::Parameter>& own) {
  const int port = be->port();
  const Answer loaded = post_json(port, "/api/fx/load", {{"slot_index", 0}, {"plugin_path", row.path}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  const auto read = [&] {
    const Answer a = get_json(port, "/api/fx/parameters?slot_index=0");
    EXPECT_EQ(a.status, 200) << a.body;
    std::map<std::string, Json> by_name;
    for (const auto& e : a.body["parameters"]) by_name[e["name"].get<std::string>()] = e;
    return by_name;
  };
  std::map<std::string, Json> entries = read();
  // Every parameter under a key of its own: the identifier of its name, the
  // name as given, or its id.
  ASSERT_EQ(entries.size(), own.size());
  for (const auto& p : own) {
    SCOPED_TRACE("parameter \"" + p.name() + "\" id " + std::to_string(p.id()));
    std::string key;
    for (const std::string& k : {p.identifier(), p.name(), "id_" + std::to_string(p.id())})
      if (key.empty() && !k.empty() && entries.count(k)) key = k;
    ASSERT_FALSE(key.empty()) << "not listed";
    if (!p.is_automatable() || p.is_read_only() || entries[key]["readonly"] == true) continue;
    const Json target = moved_value(entries[key]);
    const Answer set = post_json(port, "/api/fx/parameter", {{"slot_index", 0}, {"name", key}, {"value", target}});
    ASSERT_EQ(set.status, 200) << set.body;
    ++sets;
    // Rendered: the render after audio makes the instance again.
    entries = read();
    EXPECT_TRUE(same_value(set.body["value"], entries[key]["value"], entries[key]))
        << "answered " << set.body["value"] << ", reads " << entries[key]["value"];
    EXPECT_TRUE(same_value(entries[key]["value"], target, entries[key]))
        << "set " << target << ", reads " << entries[key]["value"];
  }
}

void FxClassTableHttp::check_instrument(plughost::Plugin& synth, std::vector<plughost::Parameter>& own) {
  plughost::RenderOptions o;
  o.duration = 0.05;
  o.sample_rate = 48000;
  o.num_channels = 2;
  o.reset = true;
  for (auto& p : own) {
    SCOPED_TRACE("parameter \"" + p.name() + "\" id " + std::to_string(p.id()));
    if (!p.is_automatable() || p.is_read_only()) continue;
    const double from = p.raw_value();
    const double target = p.step_count() > 0 ? (from < 0.5 ? 1.0 : 0.0) : (from < 0.5 ? 0.75 : 0.25);
    p.set_raw_value(target);
    synth.render({plughost::MidiMessage::note_on(0, 60, 100, 0.0)}, o);
    EXPECT_NEAR(p.raw_value(), target, 1e-6);
  }
}

void FxClassTableHttp::check_every_class() {
  const std::vector<ClassRow> table = rows();
  ASSERT_FALSE(table.empty());
  for (const ClassRow& row : table) {
    SCOPED_TRACE(row.name + " (" + row.subcategories + ")");
    const std::string category = category_of(row);
    // The catalogue's one rule; the rack also takes a class listed as an
    // instrument that names Fx and takes audio.
    const vst3::ClassRole role = vst3::sub_category_role(row.subcategories);
    EXPECT_EQ(category, role == vst3::ClassRole::Instrument ? "instrument" : "effect");
    std::string error;
    const bool rack_takes = vst3::is_loadable_audio_effect(row.path, error);
    EXPECT_EQ(rack_takes || category == "instrument", true) << error;
    auto plugin = plughost::load_plugin(row.path, std::nullopt,
                                        rack_takes ? plughost::PluginRole::Effect : plughost::PluginRole::Instrument);
    EXPECT_EQ(plugin->name(), row.name);
    std::vector<plughost::Parameter> own = plugin->parameters();
    std::set<std::uint32_t> ids;
    for (const auto& p : own) {
      EXPECT_TRUE(ids.insert(p.id()).second) << "id " << p.id() << " twice";
      EXPECT_FALSE(p.name().empty()) << "id " << p.id();
    }
    if (rack_takes) {
      plugin.reset();
      // The table's own copy of the class, for the parameters' names and
      // ids; the rack hosts another.
      auto mine = plughost::load_plugin(row.path, std::nullopt, plughost::PluginRole::Effect);
      std::vector<plughost::Parameter> params = mine->parameters();
      check_effect(row, params);
    } else {
      check_instrument(*plugin, own);
    }
  }
  EXPECT_EQ(get_json(be->port(), "/api/fx/rack").status, 200) << "the backend serves on";
  std::printf("%zu classes, %d parameter sets through the routes\n", table.size(), sets);
}

TEST_F(FxClassTableHttp, EveryMdaClass) {
  start({qm::testing::vst3_examples_dir() / ex::MDA});
  check_every_class();
}

TEST_F(FxClassTableHttp, EveryClassOfTheOtherExamples) {
  const fs::path dir = qm::testing::vst3_examples_dir();
  start({dir / ex::ADELAY, dir / ex::AGAIN, dir / ex::AGAIN_SAMPLE_ACCURATE, dir / ex::HOST_CHECKER,
         dir / ex::NOTE_EXPRESSION});
  check_every_class();
}

TEST_F(FxClassTableHttp, EveryClassOfTheHostContractBundle) {
  start({QM_TEST_CONTRACT_BUNDLE});
  check_every_class();
  // The rack's loads, renders (each after audio on a new instance) and
  // parameter sets in the backend, and the catalogue's probes, offered every
  // interface before the plug-in called it.
  std::size_t lines = 0;
  for (const auto& f : fs::directory_iterator(base / "reports")) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line); ++lines) EXPECT_NE(line.rfind("missing ", 0), 0u) << line;
  }
  EXPECT_GT(lines, 0u) << "the plug-in reported nothing";
}

}  // namespace
}  // namespace qm::plugins
