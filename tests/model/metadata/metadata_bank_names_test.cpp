// The sample names of a real General MIDI bank (Debian's timgm6mb-soundfont)
// as a stress set for the 20-byte SoundFont 2 name rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "metadata_support.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_units.hpp"

namespace qm::model {
namespace {

// Takes the sample names out of an installed SoundFont bank and feeds them to the functions that
// build 20-byte name fields. The fixture loads the names once per test and skips when the bank is
// absent. One test checks that single names survive; the other two share one UsedNames across
// calls, so that later names must avoid earlier ones, and keep a separate set of the results to
// detect repeats independently.
const char* const kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// The names of the bank's sample headers (46-byte "shdr" records), without
// the terminal "EOS" record.
std::vector<std::string> bank_sample_names(const std::string& bank) {
  std::vector<std::string> names;
  const std::size_t at = bank.find("shdr");
  if (at == std::string::npos) return names;
  const std::uint32_t size = testing::read_le32(bank, at + 4);
  // Records start after the 8-byte chunk header. Both bounds matter: the declared size ends the
  // table, and the file length guards against a size that is too large.
  for (std::size_t r = at + 8; r + 46 <= at + 8 + size && r + 46 <= bank.size(); r += 46) {
    std::string name = bank.substr(r, 20);
    // A name that fills all 20 bytes has no NUL; find then gives npos and min keeps the whole
    // text.
    name.resize(std::min(name.find('\0'), name.size()));
    names.push_back(name);
  }
  if (!names.empty()) names.pop_back();
  return names;
}

// Accepts exactly 20 bytes: printable ASCII up to the first NUL and nothing but NULs from there
// on. Without a NUL, nul is npos and all 20 bytes must be printable.
bool is_field(const std::string& f) {
  if (f.size() != 20) return false;
  const auto nul = f.find('\0');
  for (std::size_t i = 0; i < 20; ++i) {
    const auto c = static_cast<unsigned char>(f[i]);
    if (i >= nul ? c != 0 : (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string field_text(const std::string& f) { return f.substr(0, std::min(f.find('\0'), f.size())); }

class MetadataBankNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kBank)) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    names_ = bank_sample_names(testing::slurp(kBank));
    // Guards against a parse that finds few names, with which the loops below would pass without
    // testing much.
    ASSERT_GT(names_.size(), 100u);
  }
  std::vector<std::string> names_;
};

TEST_F(MetadataBankNames, NameFieldsKeepEveryBankName) {
  for (const auto& n : names_) {
    const std::string f = sf2_name_bytes(n, "X", 20);
    ASSERT_EQ(f.size(), 20u) << n;
    // Blanks and tabs at the ends are the one permitted difference.
    EXPECT_EQ(field_text(f), strip_chars(n, " \t")) << n;
  }
}

TEST_F(MetadataBankNames, UniqueNamesOverADoubledBank) {
  UsedNames used;
  std::set<std::string> given;
  // In the second round each name has been used before, so each call must find a variant that
  // still fits in 20 bytes.
  for (int round = 0; round < 2; ++round) {
    for (const auto& n : names_) {
      const std::string f = sf2_unique_name(n, used, 20, "");
      ASSERT_TRUE(is_field(f)) << n;
      const std::string text = field_text(f);
      EXPECT_TRUE(given.insert(text).second) << "given twice: " << text;
      EXPECT_EQ(text.find_first_of("\\/:*?\"<>|"), std::string::npos) << text;
    }
  }
  // One new entry per call; fewer would mean that a name was handed out without being recorded.
  EXPECT_EQ(used.size(), 2 * names_.size());
}

TEST_F(MetadataBankNames, RegionSampleNamesKeepTheirTail) {
  UsedNames used;
  std::set<std::string> given;
  std::size_t i = 0;
  for (const auto& n : names_) {
    const std::int64_t key = static_cast<std::int64_t>(i % 128);
    // Steps of 7 modulo 127, plus 1, keep the velocity in 1 to 127. For i = 61 the region gets key
    // 61, velocity 1 + 427 % 127 = 47, round robin 2 and one channel.
    const std::int64_t vel = static_cast<std::int64_t>(1 + (i * 7) % 127);
    const Json region = {{"sample", "/bank/" + n + ".wav"},
                         {"pitch_keycenter", key},
                         {"hivel", vel},
                         {"layerName", n},
                         {"seq_length", 2},
                         {"roundRobin", 1 + i % 2}};
    const std::int64_t channels = i % 3 == 0 ? 2 : 1;
    // The same region again forces a clash, which must be resolved in front of the tail.
    for (int twice = 0; twice < 2; ++twice) {
      const auto names = sf2_expected_region_names("GM", region, used, channels);
      ASSERT_EQ(names.size(), channels == 2 ? 2u : 1u);
      for (const auto& e : names) {
        ASSERT_TRUE(is_field(e.field)) << n;
        const std::string text = field_text(e.field);
        EXPECT_TRUE(given.insert(text).second) << "given twice: " << text;
        std::string tail = "_" + sf2_note_name(key) + "_v-" + std::to_string(vel) + "_RR" + std::to_string(1 + i % 2);
        if (e.side) tail += "_" + *e.side;
        // The tail's leading underscore may be missing when no room is left for text before it,
        // hence the - 1 and substr(1).
        ASSERT_GE(text.size(), tail.size() - 1) << text;
        EXPECT_TRUE(text.compare(text.size() - (tail.size() - 1), tail.size() - 1, tail.substr(1)) == 0)
            << text << " lost its tail " << tail;
      }
    }
    ++i;
  }
}

}  // namespace
}  // namespace qm::model
