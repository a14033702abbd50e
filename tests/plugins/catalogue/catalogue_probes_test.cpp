// Factory probes and shell expansion through the real engine program's
// one-shot modes on the test bundles, and through a stand-in engine for
// what real bundles cannot show on demand (time-outs, signals, odd lines).
#include <gtest/gtest.h>

#include <chrono>

#include "catalogue_support.hpp"
#include "plugins/catalogue/scanner/classify.hpp"
#include "plugins/catalogue/scanner/driver.hpp"
#include "plugins/catalogue/scanner/probes.hpp"
#include "qm_catalogue_engine.hpp"

namespace qm::plugins {
namespace {

using test::CatalogueSandbox;
using test::put_file;
namespace fs = std::filesystem;

Json rec(const std::string& name, const std::string& type, const std::string& path,
         const std::string& category = "unknown") {
  return Json{
      {"name", name}, {"path", path}, {"type", type}, {"manufacturer", "Other / Unknown"}, {"category", category}};
}

// A bundle folder whose stand-in engine run follows `script`.
std::string scripted(const fs::path& bundle, const std::string& script) {
  // The script lies inside the bundle, so writing it creates the folder too, and calling this
  // again for the same bundle swaps what its next engine run does.
  put_file(bundle / "engine-script", script);
  return bundle.string();
}

// One CPU is left free and the result is held between 1 and 8: 4 gives 3, 9 gives 8, and 32 gives
// 8, not 31. A count of 0 gives 1, so the subtraction must not wrap around. Both platforms follow
// the same rule here.
TEST(CatalogueProbes, WorkerCounts) {
  const std::vector<std::tuple<unsigned, const char*, unsigned>> cases = {
      {0, "linux", 1},  {1, "linux", 1}, {2, "linux", 1}, {4, "linux", 3}, {9, "linux", 8},
      {32, "linux", 8}, {5, "win32", 4}, {3, "win32", 2}, {0, "win32", 1}};
  for (const auto& [cpus, platform, workers] : cases) {
    EXPECT_EQ(probe_worker_count(cpus, platform), workers) << cpus << " " << platform;
  }
}

TEST(CatalogueProbes, RealEngineOnTheTestBundles) {
  CatalogueSandbox box;
  auto& s = box.settings();
  s.engine = QM_CATALOGUE_ENGINE;
  struct Case {
    std::string path;
    std::optional<std::string> category;
    bool failed;
  };
  // The multi bundle holds an effect and a synth, and the instrument wins. A library that offers
  // no factory is a failure, but a bundle that does not exist is not.
  const std::vector<Case> cases = {
      {QM_TEST_SYNTH_BUNDLE, "instrument", false},
      {QM_TEST_FX_BUNDLE, "effect", false},
      {QM_TEST_MULTI_BUNDLE, "instrument", false},
      {QM_TEST_NOFACTORY_BUNDLE, std::nullopt, true},
      {(box.plugins() / "missing.vst3").string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProbeResult r = probe_vst3_factory(c.path, s);
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(r.failed, c.failed);
  }
  // An engine that is not there is not held against the plug-in: the result is empty but not
  // failed.
  s.engine = (box.root() / "no-engine").string();
  ProbeResult none = probe_vst3_factory(QM_TEST_SYNTH_BUNDLE, s);
  EXPECT_FALSE(none.category.has_value());
  EXPECT_FALSE(none.failed);

  // The multi bundle's binary decides nothing: its probe makes it an instrument.
  s.engine = QM_CATALOGUE_ENGINE;
  test::copy_bundle(QM_TEST_MULTI_BUNDLE, box.plugins() / "Multi.vst3", true);
  test::copy_bundle(QM_TEST_NOFACTORY_BUNDLE, box.plugins() / "Broken.vst3", true);
  PluginList plugins = {rec("Multi", "VST3", (box.plugins() / "Multi.vst3").string()),
                        rec("Broken", "VST3", (box.plugins() / "Broken.vst3").string())};
  classify_plugins(plugins, s);
  EXPECT_EQ(plugins[0]["category"], "instrument");
  EXPECT_FALSE(plugins[0].contains("probe_failed"));
  EXPECT_EQ(plugins[1]["category"], "unknown");
  EXPECT_EQ(plugins[1]["probe_failed"], true);
}

TEST(CatalogueProbes, OutputAndStatusOfTheStandIn) {
  CatalogueSandbox box;
  auto& s = box.settings();
  s.engine = QM_TEST_FAKE_ENGINE;
  s.probe_timeout_s = 0.5;
  struct Case {
    const char* what;
    std::string script;
    std::optional<std::string> category;
    bool failed;
  };
  // An instrument line wins wherever it stands, and Spatial gives no role. A role read before a
  // non-zero status still counts; status 1 with no role is a failure, and so is a signal. On a
  // time-out even the Instrument already printed is thrown away.
  const std::vector<Case> cases = {
      {"instrument after an effect", "out Fx|Delay\nout Instrument|Synth\n", "instrument", false},
      {"instrument first", "out Instrument|Synth\nout Fx|Delay\n", "instrument", false},
      {"an effect and no role", "out Fx|Delay\nout Spatial\n", "effect", false},
      {"blank lines, status 0", "out \nout    \n", std::nullopt, false},
      {"a role, then status 1", "out  Fx \nexit 1\n", "effect", false},
      {"nothing, status 1", "exit 1\n", std::nullopt, true},
      {"a signal", "signal 9\n", std::nullopt, true},
      {"a last line without a newline", "raw Instrument\n", "instrument", false},
      {"bad bytes", "out \xFF|Fx\n", "effect", false},
      {"past the time limit", "out Instrument\nsleep 30\n", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    ProbeResult r = probe_vst3_factory(scripted(box.plugins() / ("P" + std::to_string(n++) + ".vst3"), c.script), s);
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(r.failed, c.failed);
    // 10 seconds lies between the 0.5 second limit and the 30 second sleep, so a run that waited
    // for the engine to finish by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(CatalogueProbes, OnlyUndecidedVst3RecordsAreProbed) {
  CatalogueSandbox box;
  auto& s = box.settings();
  s.engine = QM_TEST_FAKE_ENGINE;
  const fs::path b = box.plugins();
  // Every stand-in run below would say "instrument".
  const std::string says_instrument = "out Instrument|Synth\n";
  // Only BinaryFx and Fails get a probe that counts. The others are settled or ruled out by their
  // name, a moduleinfo, a type other than VST3, or a path that does not exist; probing one of the
  // scripted ones would turn its effect into instrument.
  PluginList plugins = {
      rec("WaveShell1-VST3 14.12", "VST3", scripted(b / "W.vst3", says_instrument), "effect"),
      rec("Meta", "VST3", scripted(b / "Meta.vst3", says_instrument), "effect"),
      rec("Serum FX", "VST3", scripted(b / "S.vst3", says_instrument), "effect"),
      rec("BinaryFx", "VST3", scripted(b / "B.vst3", says_instrument), "effect"),
      rec("AuThing", "AU", scripted(b / "A.component", says_instrument), "effect"),
      rec("Vst2Thing", "VST2", scripted(b / "V", says_instrument), "effect"),
      rec("Gone", "VST3", (b / "Gone.vst3").string(), "unknown"),
      rec("Fails", "VST3", scripted(b / "F.vst3", "exit 3\n"), "effect"),
  };
  put_file(b / "Meta.vst3" / "moduleinfo.json", R"({"Classes": [{"Sub Categories": "Fx"}]})");
  probe_vst3_factories(plugins, s);
  // BinaryFx at index 3 is the one that changes. Fails at index 7 keeps the effect it came with
  // and only gains the mark.
  const std::vector<std::string> categories = {"effect", "effect", "effect",  "instrument",
                                               "effect", "effect", "unknown", "effect"};
  for (std::size_t i = 0; i < plugins.size(); ++i) EXPECT_EQ(plugins[i]["category"], categories[i]) << i;
  for (std::size_t i = 0; i < 7; ++i) EXPECT_FALSE(plugins[i].contains("probe_failed")) << i;
  EXPECT_EQ(plugins[7]["probe_failed"], true);

  // Without an engine nothing changes at all.
  PluginList untouched = {rec("BinaryFx", "VST3", scripted(b / "B.vst3", says_instrument), "effect")};
  s.engine = (box.root() / "no-engine").string();
  probe_vst3_factories(untouched, s);
  EXPECT_EQ(untouched[0], rec("BinaryFx", "VST3", (b / "B.vst3").string(), "effect"));
  // A record without a name is an error even with no engine to run.
  PluginList nameless = {Json{{"type", "VST3"}, {"path", "/x"}}};
  EXPECT_THROW(probe_vst3_factories(nameless, s), KeyError);
}

TEST(CatalogueProbes, AFailedProbeIsRetriedOnceFromTheCache) {
  CatalogueSandbox box;
  auto& s = box.settings();
  s.engine = QM_TEST_FAKE_ENGINE;
  // The one retry is counted for the whole process, so a test that ran earlier could have used it
  // up.
  reset_reprobe_for_tests();
  const fs::path lib = box.plugins() / "lib";
  const std::string bundle = scripted(lib / "Flaky.vst3", "exit 1\n");
  box.configure({lib});
  PluginList first = get_installed_plugins(false, s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["category"], "unknown");
  EXPECT_EQ(first[0]["probe_failed"], true);
  // A change inside the bundle keeps the cache valid; the retry sees it.
  scripted(lib / "Flaky.vst3", "out Instrument|Synth\n");
  // The retry probes the cached records again without walking the folders, so the walk count has
  // to stay as it is here.
  const std::size_t walks = scan_count_for_tests();
  PluginList second = get_installed_plugins(false, s);
  EXPECT_EQ(second[0]["category"], "instrument");
  EXPECT_FALSE(second[0].contains("probe_failed"));
  EXPECT_EQ(scan_count_for_tests(), walks);
  EXPECT_EQ(Json(get_installed_plugins(false, s)), Json(second));
}

// ---------------------------------------------------------------------------
// Shells

TEST(CatalogueShells, Ranks) {
  using Rank = std::pair<bool, std::vector<long long>>;
  // A rank is a pair. The first part is false for an ARA edition; the second holds the last number
  // in the name, split at its dots, once an architecture suffix is dropped. With no number after
  // VST3, the 3 of VST3 itself is taken.
  const std::vector<std::pair<std::string, Rank>> cases = {
      {"WaveShell1-VST3 14.12", {true, {14, 12}}},
      {"WaveShell1-VST3 14.12_x64", {true, {14, 12}}},
      {"WaveShell1-VST3 14.12 x64", {true, {14, 12}}},
      {"WaveShell1-VST3 14.12 x86_64", {true, {14, 12}}},
      {"WaveShell1-VST3 14.12-ARM64 ", {true, {14, 12}}},
      {"WaveShell-VST3", {true, {3}}},
      {"WaveShell-VST3 x64", {true, {3}}},
      {"WaveShell", {true, {}}},
      {"WaveShell1-ARA 15", {false, {15}}},
  };
  for (const auto& [name, rank] : cases) EXPECT_EQ(shell_rank(name), rank) << name;
  // The parts compare as integers: 12 beats 9, where a decimal fraction would put 14.9 higher.
  // When one list is the start of the other the longer one is greater, so 14.12 beats 14. The ARA
  // flag is compared before the numbers, so 1 beats ARA 99.
  EXPECT_GT(shell_rank("WaveShell 14.12"), shell_rank("WaveShell 14.9"));
  EXPECT_GT(shell_rank("WaveShell 15"), shell_rank("WaveShell 14.12"));
  EXPECT_GT(shell_rank("WaveShell 14.12"), shell_rank("WaveShell 14"));
  EXPECT_GT(shell_rank("WaveShell 1"), shell_rank("WaveShell Ara 99"));
}

TEST(CatalogueShells, ListingLines) {
  CatalogueSandbox box;
  auto& s = box.settings();
  s.engine = QM_TEST_FAKE_ENGINE;
  s.listing_timeout_s = 0.5;
  const fs::path b = box.plugins();
  // A line has to split at its tabs into exactly ID, name and subcategories, with ID and name not
  // empty. ID2 has four fields, one line lacks an ID, ID4 lacks a name and one line is blank,
  // which leaves ID1, ID3 and ID5. The carriage return after Instrument is stripped.
  ShellListing listing = vst3_shell_classes(
      scripted(b / "L.vst3", "out ID1\\tA Stereo\\tFx|EQ\nout ID2\\tTab\\tName Stereo\\tFx\nout ID3\\tB Stereo\\t\n"
                             "out \\tNo Id\\tFx\nout ID4\\t\\tFx\nout \nout ID5\\tC Stereo\\tInstrument\r\nexit 0\n"),
      s);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 3u);
  EXPECT_EQ((*listing)[0].name, "A Stereo");
  EXPECT_EQ((*listing)[1].subcategories, "");
  EXPECT_EQ((*listing)[2].subcategories, "Instrument");
  // Classes printed before a non-zero status still count. With none printed, that status is a
  // failure, as is a signal, and a time-out discards even the classes already printed.
  EXPECT_EQ(vst3_shell_classes(scripted(b / "N.vst3", "out ID1\\tA Stereo\\tFx\nexit 4\n"), s)->size(), 1u);
  EXPECT_FALSE(vst3_shell_classes(scripted(b / "E.vst3", "exit 4\n"), s).has_value());
  EXPECT_FALSE(vst3_shell_classes(scripted(b / "K.vst3", "signal 11\n"), s).has_value());
  EXPECT_FALSE(vst3_shell_classes(scripted(b / "T.vst3", "out ID1\\tA Stereo\\tFx\nsleep 30\n"), s).has_value());
  // Status 0 with no lines is an empty listing, not an absent one, and no engine gives the same
  // answer. The difference matters to expand_vst3_shells, which marks a shell as failed only in
  // the absent case.
  EXPECT_TRUE(vst3_shell_classes(scripted(b / "Z.vst3", "exit 0\n"), s)->empty());
  s.engine = (box.root() / "no-engine").string();
  EXPECT_TRUE(vst3_shell_classes((b / "L.vst3").string(), s)->empty());
}

TEST(CatalogueShells, ExpansionTakesEachClassFromTheHighestShell) {
  CatalogueSandbox box;
  auto& s = box.settings();
  s.engine = QM_TEST_FAKE_ENGINE;
  s.listing_timeout_s = 0.5;
  const fs::path b = box.plugins();
  const std::string old_shell = scripted(b / "WaveShell1-VST3 14.12.vst3",
                                         "out OLD1\\tCLA-76 Stereo\\tFx|Dynamics\nout OLD2\\tOnly Old Stereo\\tFx\n"
                                         "out OLD3\\tKeys Stereo\\tInstrument|Synth\n");
  // Only the plain Stereo variants survive: Mono and Mono/Stereo are left out. Names that differ
  // in case alone count as the same class, so cla-76 stereo and abbey Stereo add nothing after the
  // spelling that came first.
  const std::string new_shell = scripted(b / "WaveShell1-VST3 15.3.vst3",
                                         "out NEW1\\tCLA-76 Stereo\\tFx|Dynamics\nout NEW2\\tCLA-76 Mono\\tFx\n"
                                         "out NEW3\\tCLA-76 Mono/Stereo\\tFx\nout NEW4\\tcla-76 stereo\\tFx\n"
                                         "out NEW5\\tAbbey Stereo\\tFx\nout NEW6\\tabbey Stereo\\tFx\n");
  // The ARA shell has the highest number but the lowest rank, so Only Old Stereo still comes from
  // the 14.12 shell.
  const std::string ara_shell = scripted(b / "WaveShell1-ARA 99.vst3", "out ARA1\\tOnly Old Stereo\\tFx\n");
  const std::string slow_shell = scripted(b / "WaveShell2-VST3 16.vst3", "sleep 30\n");
  PluginList plugins = {
      rec("Alpha", "VST3", (b / "Alpha.vst3").string(), "effect"),
      rec("WaveShell1-ARA 99", "VST3", ara_shell, "effect"),
      rec("WaveShell1-AU 14.12", "AU", (b / "WaveShell1-AU 14.12.component").string(), "effect"),
      rec("WaveShell1-VST3 14.12", "VST3", old_shell, "effect"),
      rec("WaveShell1-VST3 15.3", "VST3", new_shell, "effect"),
      rec("WaveShell2-VST3 16", "VST3", slow_shell, "effect"),
      rec("zed", "VST2", "/x/zed.so", "effect"),
  };
  // Set so that the result shows both outcomes: a class comes out with true, and the shell that
  // timed out is turned to false.
  for (auto& p : plugins) p["supported"] = true;
  PluginList out = expand_vst3_shells(plugins, s);
  // Two classes from the newer shell, two from the older, the timed-out shell, Alpha and zed make
  // 7. The two expanded shells, the ARA shell and the AU edition are gone.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0]["name"], "Abbey Stereo");
  EXPECT_EQ(out[0]["shell_path"], new_shell);
  EXPECT_EQ(out[0]["manufacturer"], "Waves");
  EXPECT_EQ(out[0]["supported"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out[0].items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "name");
  EXPECT_EQ(keys.back(), "shell_path");
  EXPECT_EQ(out[1]["name"], "Alpha");
  EXPECT_EQ(out[2]["path"], new_shell + "|class=NEW1");
  EXPECT_EQ(out[3]["name"], "Keys Stereo");
  EXPECT_EQ(out[3]["category"], "instrument");
  EXPECT_EQ(out[3]["shell_path"], old_shell);
  EXPECT_EQ(out[4]["name"], "Only Old Stereo");
  EXPECT_EQ(out[4]["shell_path"], old_shell);
  EXPECT_EQ(out[5]["name"], "WaveShell2-VST3 16");
  EXPECT_EQ(out[5]["supported"], false);
  EXPECT_EQ(out[5]["unsupported_reason"], SHELL_UNLISTED_REASON);
  EXPECT_EQ(out[5]["probe_failed"], true);
  EXPECT_EQ(out[6]["name"], "zed");

  // Nothing listed: the same sequence back, the AU edition kept, the failed
  // shell marked.
  PluginList lonely = {rec("WaveShell1-AU 1", "AU", "/x/au.component"),
                       rec("WaveShell9 1", "VST3", scripted(b / "Fail.vst3", "exit 2\n")),
                       rec("WaveShell8 1", "VST3", scripted(b / "Empty.vst3", "exit 0\n")), rec("a", "VST2", "/x/a")};
  // With no class listed, nothing is replaced or reordered. The shell that exits with 2 is marked,
  // while the one that lists nothing with status 0 is left unmarked.
  PluginList same = expand_vst3_shells(lonely, s);
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(same[0]["name"], "WaveShell1-AU 1");
  EXPECT_EQ(same[1]["unsupported_reason"], SHELL_UNLISTED_REASON);
  EXPECT_FALSE(same[2].contains("probe_failed"));
  EXPECT_EQ(same[3]["name"], "a");
}

TEST(CatalogueShells, RealEngineListsTwoCopiesOfTheTestShell) {
  CatalogueSandbox box;
  auto& s = box.settings();
  s.engine = QM_CATALOGUE_ENGINE;
  const fs::path older = box.plugins() / "WaveShell1-VST3 14.12.vst3";
  const fs::path newer = box.plugins() / "WaveShell1-VST3 15.3.vst3";
  test::copy_bundle(QM_TEST_SHELL_BUNDLE, older, true);
  test::copy_bundle(QM_TEST_SHELL_BUNDLE, newer, true);
  PluginList plugins = {rec("WaveShell1-VST3 14.12", "VST3", older.string(), "effect"),
                        rec("WaveShell1-VST3 15.3", "VST3", newer.string(), "effect")};
  PluginList out = expand_vst3_shells(plugins, s);
  std::vector<std::string> got;
  for (const auto& p : out) {
    // Both copies offer the same classes and the older one stands first in the input, so this
    // shows that rank decides, not position.
    EXPECT_EQ(p["shell_path"], newer.string());
    got.push_back(p["name"].get<std::string>() + " " + p["category"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Bass Slapper Stereo instrument", "CLA-76 Stereo effect",
                                           "H-Reverb Stereo effect", "Plain Stereo effect"}));
}

}  // namespace
}  // namespace qm::plugins
