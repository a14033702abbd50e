// Tuning across formats: a Korg multisample's cents reach the SoundFont 2
// bank whether the regions still hold the reader's "tune" or only the fields
// an export request carries.
// GCC 12 reports std::regex's own internals (down to std::function) as
// maybe uninitialized once they are inlined here; the library is not ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "formats/korg/korg_files.hpp"
#include "formats/korg/korg_import.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "roads_support.hpp"

namespace qm::formats::roads {
namespace {

std::string kmp_with_tunes(const fs::path& dir, const std::vector<std::pair<int, int>>& root_and_cents) {
  fs::create_directories(dir / "TUNED");
  std::string rlp1;
  for (std::size_t i = 0; i < root_and_cents.size(); ++i) {
    const auto [root, cents] = root_and_cents[i];
    char name[32];
    std::snprintf(name, sizeof name, "MS%06zu.KSF", i);
    korg::write_ksf((dir / "TUNED" / name).string(), sine16(2000, 261.63), 44100, name, 200, 1800);
    rlp1 += korg::rlp1_record(root, i + 1 == root_and_cents.size() ? 127 : root, cents, name);
  }
  const std::string bytes = korg::chunk("MSP1", korg::msp1("Tuned", static_cast<std::int64_t>(root_and_cents.size()))) +
                            korg::chunk("RLP1", rlp1);
  spit(dir / "TUNED.KMP", bytes);
  return (dir / "TUNED.KMP").string();
}

// Root key -> fine tune of each instrument zone as sf2dump (libgig) lists
// the bank, not as our reader reads it: the zone's overriding root key when
// it has one, else its sample's original pitch.
std::map<int, int> sf2dump_cents(const fs::path& bank) {
  const std::string dump = sh("sf2dump " + q(bank));
  std::map<std::string, int> pitch;
  const std::regex sample_re(R"(\t(\S+) \(Depth: \d+, SampleRate: \d+, Pitch: (\d+))");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), sample_re); it != std::sregex_iterator(); ++it)
    pitch[(*it)[1]] = std::stoi((*it)[2]);
  std::map<int, int> out;
  const std::regex zone_re(R"(Sample: ([^,]+), Fine Tune: (-?\d+)(?:, Overriding Root Key: (\d+))?)");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), zone_re); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    const int root = (*it)[3].matched ? std::stoi((*it)[3]) : (pitch.count(name) ? pitch.at(name) : -1);
    out[root] = std::stoi((*it)[2]);
  }
  return out;
}

TEST(RoadsTuning, KorgCentsReachTheSoundFont) {
  ScratchDir dir("tuning");
  const std::vector<std::pair<int, int>> zones = {{48, -47}, {60, 30}, {72, 49}};
  const Json imported = korg::read_kmp(kmp_with_tunes(dir.path(), zones), (dir / "ws").string());
  ASSERT_EQ(imported["regions"].size(), zones.size());

  struct Road {
    const char* name;
    bool as_requested;  // only the fields an export request carries (no "tune")
  };
  for (const Road road : {Road{"reader's records", false}, Road{"request's records", true}}) {
    SCOPED_TRACE(road.name);
    Json regions = Json::array();
    for (const Json& r : imported["regions"]) regions.push_back(road.as_requested ? without(r, {"tune"}) : r);
    const fs::path bank = dir / (std::string(road.as_requested ? "req" : "raw") + ".sf2");
    ASSERT_TRUE(sf2::write_sf2(bank, regions)) << sf2::get_last_sf2_write_error();

    const auto back = sf2::read_sf2(bank, dir / (bank.stem().string() + "_out"));
    ASSERT_TRUE(back.has_value());
    std::map<int, int> cents;
    for (const Json& r : (*back)["regions"])
      cents[r["pitch_keycenter"].get<int>()] = r["coarse_tune"].get<int>() * 100 + r["fine_tune"].get<int>();
    const std::map<int, int> dumped = sf2dump_cents(bank);
    for (const auto& [root, want] : zones) {
      SCOPED_TRACE(root);
      ASSERT_TRUE(cents.count(root));
      EXPECT_NEAR(cents[root], want, 1);
      ASSERT_TRUE(dumped.count(root));
      EXPECT_NEAR(dumped.at(root), want, 1);
    }
  }
}

}  // namespace
}  // namespace qm::formats::roads
