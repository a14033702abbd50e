// A General MIDI kit read from a SoundFont 2 bank becomes an SFZ drum kit
// whose drums keep their keys, roots and transpositions, as an outside player
// (Polyphone) reads the SFZ back.
#include <gtest/gtest.h>

#include <map>
// GCC 12 reports std::regex's own internals as maybe uninitialized once
// they are inlined here; the library is not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>

#include "formats/sf2/sf2_reader.hpp"
#include "formats/sfz/drum_bundle.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "roads_support.hpp"

namespace qm::formats::roads {
namespace {

const fs::path GM_BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2";

struct Drum {
  int lokey, hikey, root;
  bool operator<(const Drum& o) const { return std::tie(lokey, hikey, root) < std::tie(o.lokey, o.hikey, o.root); }
  bool operator==(const Drum& o) const { return lokey == o.lokey && hikey == o.hikey && root == o.root; }
  friend void PrintTo(const Drum& d, std::ostream* os) { *os << d.lokey << "-" << d.hikey << "@" << d.root; }
};

// The drums of the SFZ text: each region's keys and root, with the group's
// opcodes under it (`key` sets all three).
std::set<Drum> sfz_drums(const std::string& text) {
  std::set<Drum> out;
  std::map<std::string, int> group, region;
  bool in_region = false;
  const auto flush = [&] {
    if (!in_region) return;
    std::map<std::string, int> v = group;
    for (const auto& [k, x] : region) v[k] = x;
    if (v.count("key"))
      v.try_emplace("lokey", v["key"]), v.try_emplace("hikey", v["key"]), v.try_emplace("pitch_keycenter", v["key"]);
    out.insert({v["lokey"], v["hikey"], v.count("pitch_keycenter") ? v["pitch_keycenter"] : v["lokey"]});
    region.clear();
  };
  const std::regex token(R"(<(\w+)>|(\w+)=(-?\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      flush();
      in_region = (*it)[1] == "region";
      if ((*it)[1] == "group") group.clear();
      continue;
    }
    (in_region ? region : group)[(*it)[2]] = std::stoi((*it)[3]);
  }
  flush();
  return out;
}

TEST(RoadsDrumKit, GeneralMidiKitFromSoundFontBecomesAnSfzKit) {
  if (!fs::exists(GM_BANK)) GTEST_SKIP() << "no General MIDI bank at " << GM_BANK;
  ScratchDir dir("gmkit");
  const auto bank = sf2::read_sf2(GM_BANK, dir / "import");
  ASSERT_TRUE(bank.has_value());
  // The standard kit of the percussion bank.
  Json drums = Json::array();
  std::set<Drum> want;
  for (const Json& r : (*bank)["regions"]) {
    if (r.value("sf2PresetBank", Json()) != 128) continue;
    if (r.value("sf2InstrumentName", Json("")).get<std::string>().rfind("Standard", 0) != 0) continue;
    drums.push_back(r);
    want.insert({r["lokey"].get<int>(), r["hikey"].get<int>(), r["pitch_keycenter"].get<int>()});
  }
  ASSERT_GE(drums.size(), 40u) << "the bank's standard kit";
  // Several drums share a root: a drum is told apart by its keys.
  std::map<int, int> per_root;
  for (const Drum& d : want) ++per_root[d.root];
  ASSERT_TRUE(std::any_of(per_root.begin(), per_root.end(), [](const auto& p) { return p.second > 1; }));

  const Json kit = sfz::build_sfz_drum_kit({{"kitName", "GM"}, {"regions", drums}});
  const Json report = sfz::validate_sfz_drum_kit(kit);
  EXPECT_EQ(report["errors"], Json::array()) << report["errors"].dump(1);
  ASSERT_EQ(kit["drumAssignments"].size(), want.size());

  fs::create_directories(dir / "out");
  const Json result = sfz::export_sfz_drum_kit(kit, (dir / "out").string());
  const fs::path sfz_file = result["sfz_path"].get<std::string>();
  EXPECT_EQ(sfz_drums(slurp(sfz_file)), want);

  // Polyphone reads the SFZ into a bank of its own: every drum keeps its
  // key range and its root.
  const fs::path pp = dir / "pp";
  fs::create_directories(pp);
  sh("QT_QPA_PLATFORM=offscreen polyphone -1 -i " + q(sfz_file) + " -d " + q(pp) + " -o gm");
  fs::path converted;
  for (const auto& e : fs::directory_iterator(pp))
    if (e.path().extension() == ".sf2") converted = e.path();
  ASSERT_FALSE(converted.empty()) << "polyphone wrote no bank";
  const std::string dump = sh("sf2dump " + q(converted));
  // Polyphone makes an instrument per drum (its root) and a preset zone per
  // drum (its keys).
  const std::size_t presets_at = dump.find("\nPresets (");
  ASSERT_NE(presets_at, std::string::npos) << dump;
  const std::string instruments = dump.substr(0, presets_at), presets = dump.substr(presets_at);
  std::map<std::string, int> root_of;
  const std::regex inst_re(R"(\n\t(\S[^\n]*) \(Instrument bag: \d+\)[\s\S]*?Overriding Root Key: (\d+))");
  for (auto it = std::sregex_iterator(instruments.begin(), instruments.end(), inst_re); it != std::sregex_iterator();
       ++it)
    root_of[(*it)[1]] = std::stoi((*it)[2]);
  std::set<Drum> played;
  const std::regex zone_re(R"(Key range=(\d+)-(\d+)[^\n]*\n(?:[^\n]*\n)*?\s*Instrument: ([^\n]+))");
  for (auto it = std::sregex_iterator(presets.begin(), presets.end(), zone_re); it != std::sregex_iterator(); ++it) {
    ASSERT_TRUE(root_of.count((*it)[3])) << (*it)[3];
    played.insert({std::stoi((*it)[1]), std::stoi((*it)[2]), root_of[(*it)[3]]});
  }
  EXPECT_EQ(played, want);
}

}  // namespace
}  // namespace qm::formats::roads

namespace qm::formats::roads {
namespace {

// The same kit sent as one layer, as the import's single drum layer gives
// it: its zones stacked on one key are two drums, not two takes at position
// 1, and its layers start at velocity 0. The SFZ kit is valid and names the
// drum it leaves out; the TX16Wx kit is refused for its sample rate only,
// the one thing it never converts.
TEST(RoadsDrumKit, GeneralMidiKitAsOneLayerReachesBothKitFormats) {
  if (!fs::exists(GM_BANK)) GTEST_SKIP() << "no General MIDI bank at " << GM_BANK;
  ScratchDir dir("gmlayer");
  const auto bank = sf2::read_sf2(GM_BANK, dir / "import");
  ASSERT_TRUE(bank.has_value());
  Json drums = Json::array();
  std::map<int, int> per_key;
  for (const Json& r : (*bank)["regions"]) {
    if (r.value("sf2PresetBank", Json()) != 128) continue;
    if (r.value("sf2InstrumentName", Json("")).get<std::string>().rfind("Standard", 0) != 0) continue;
    drums.push_back(r);
    ++per_key[r["lokey"].get<int>()];
  }
  ASSERT_TRUE(std::any_of(per_key.begin(), per_key.end(), [](const auto& p) { return p.second > 1; }))
      << "the bank stacks zones on a key";
  const Json state = {{"kitName", "GM"}, {"layers", Json::array({{{"name", "Standard"}, {"regions", drums}}})}};

  const Json kit = sfz::build_sfz_drum_kit(state);
  const Json report = sfz::validate_sfz_drum_kit(kit);
  EXPECT_EQ(report["errors"], Json::array()) << report["errors"].dump(1);
  const Json warnings = kit.value("buildWarnings", Json());
  ASSERT_TRUE(warnings.is_array()) << kit.dump(1);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w.get<std::string>().find("was left out: it plays the same key and velocities as") != std::string::npos;
  })) << warnings.dump(1);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w.get<std::string>().find("start at velocity 0 and were written from velocity 1") != std::string::npos;
  })) << warnings.dump(1);

  const Json model = tx16wx::build_txperf_drum_model(state);
  const Json tx_report = tx16wx::validate_txperf_drum_kit(model);
  ASSERT_FALSE(tx_report["errors"].empty());
  for (const Json& error : tx_report["errors"])
    EXPECT_NE(error.get<std::string>().find("Hz"), std::string::npos) << error;
}

}  // namespace
}  // namespace qm::formats::roads
