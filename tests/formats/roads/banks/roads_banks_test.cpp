// Every writer against what a player hears, the General MIDI banks the
// fixture: each preset of each bank is written by every writer of the
// table and read back by our reader of its format, and the probe grid of
// what sounds where must come back within the writer's resolution, or the
// export's warnings must name each kind of difference with its count.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "../../scratch_support.hpp"
#include "../probe_grid.hpp"
#include "../roads_writers.hpp"
#include "formats/sf2/sf2_reader.hpp"

namespace qm::formats::roads {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, fs::path>& banks() {
  static const std::map<std::string, fs::path> list = {{"TimGM6mb", "/usr/share/sounds/sf2/TimGM6mb.sf2"},
                                                       {"FluidR3_GM", "/usr/share/sounds/sf2/FluidR3_GM.sf2"}};
  return list;
}

// A bank's regions by source preset, its samples read into `folder` (where
// the export routes' sandboxes allow them).
struct ReadBank {
  std::map<std::int64_t, Json> presets;  // by preset index
  std::map<std::int64_t, std::string> names;
};

ReadBank read_bank(const std::string& label, const fs::path& folder) {
  ReadBank bank;
  testing::internal::CaptureStdout();
  const auto result = sf2::read_sf2(banks().at(label), folder);
  testing::internal::GetCapturedStdout();
  if (result)
    for (const Json& r : (*result)["regions"]) {
      const std::int64_t index = r.value("sf2PresetIndex", std::int64_t{-1});
      bank.presets.try_emplace(index, Json::array()).first->second.push_back(r);
      bank.names[index] = r.value("sf2PresetName", std::string());
    }
  return bank;
}

std::vector<std::string> writer_names() {
  std::vector<std::string> names;
  for (const Writer& w : writers()) names.emplace_back(w.name);
  return names;
}

class EveryPresetOfABank : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(EveryPresetOfABank, SoundsAsTheSourceOrIsNamed) {
  const auto& [writer_name, bank_label] = GetParam();
  if (!fs::exists(banks().at(bank_label))) GTEST_SKIP() << banks().at(bank_label) << " is not installed";
  const Writer& writer =
      *std::find_if(writers().begin(), writers().end(), [&](const Writer& w) { return writer_name == w.name; });
  scratch::ScratchDir dir("bank-grid");
  const ReadBank bank = read_bank(bank_label, dir / "bank");
  ASSERT_FALSE(bank.presets.empty()) << "the bank reads as no presets";
  const GridRow& row = row_of(writer_name);
  std::set<grid::Kind> still_open;
  for (const auto& [index, regions] : bank.presets) {
    const std::string preset = std::to_string(index) + " \"" + bank.names.at(index) + "\"";
    SCOPED_TRACE(writer_name + " / " + bank_label + " preset " + preset);
    const fs::path out = dir / ("preset " + std::to_string(index));
    fs::create_directories(out);
    Back back;
    try {
      back = writer.round_trip(regions, out);
    } catch (const std::exception& e) {
      // A refusal the table knows of, with its reason.
      bool known = false;
      for (const auto& [property, cell] : writer.cells)
        known = known || (cell.kind == Cell::Refused && std::string(e.what()).find(cell.words) != std::string::npos);
      if (!known) ADD_FAILURE() << "round trip failed: " << e.what();
      fs::remove_all(out);
      continue;
    }
    // Each loss is said once, however many parts of the writer see it.
    std::map<std::string, int> said;
    for (const Json& line : back.warnings) ++said[line.dump()];
    for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
    const grid::Axes axes = grid::axes_of(regions);
    const grid::Differences found =
        grid::compare(grid::probe_grid(regions, axes), grid::probe_grid(back.regions, axes), row.resolution);
    for (const auto& [kind, count] : found.count) {
      if (const auto open = row.open.find(kind); open != row.open.end() && open->second.banks.count(bank_label)) {
        still_open.insert(kind);
        continue;
      }
      EXPECT_TRUE(grid_named(writer, row, kind, back.warnings))
          << "SUMMARY " << writer_name << " | " << grid::name_of(kind) << " | " << count << " probe(s) differ by "
          << grid::name_of(kind) << ", unnamed; the first " << found.first.at(kind) << "\nwarnings "
          << back.warnings.dump();
    }
    fs::remove_all(out);
  }
  for (const auto& [kind, open] : row.open)
    if (open.banks.count(bank_label) && !still_open.count(kind))
      ADD_FAILURE() << grid::name_of(kind) << " comes back now (" << open.loss << "): close its open entry";
}

// The writers that keep a bank's presets take the whole bank at once: each
// preset read back at its bank and program sounds as the source preset.
std::vector<std::string> bank_writer_names() {
  std::vector<std::string> names;
  for (const Writer& w : writers()) {
    const auto presets = w.cells.find(Property::Presets);
    if (presets != w.cells.end() && presets->second.kind == Cell::Kept) names.emplace_back(w.name);
  }
  return names;
}

class AWholeBank : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(AWholeBank, SoundsAsItsPresetsOrIsNamed) {
  const auto& [writer_name, bank_label] = GetParam();
  if (!fs::exists(banks().at(bank_label))) GTEST_SKIP() << banks().at(bank_label) << " is not installed";
  const Writer& writer =
      *std::find_if(writers().begin(), writers().end(), [&](const Writer& w) { return writer_name == w.name; });
  scratch::ScratchDir dir("whole-bank-grid");
  const ReadBank bank = read_bank(bank_label, dir / "bank");
  ASSERT_FALSE(bank.presets.empty()) << "the bank reads as no presets";
  const GridRow& row = row_of(writer_name);
  Json all = Json::array();
  std::map<std::string, std::int64_t> index_of;  // "<bank>:<program>" -> source preset index
  for (const auto& [index, regions] : bank.presets) {
    for (const Json& r : regions) all.push_back(r);
    const Json& first = regions.front();
    index_of[std::to_string(first.value("sf2PresetBank", 0)) + ":" +
             std::to_string(first.value("sf2PresetProgram", 0))] = index;
  }
  fs::create_directories(dir / "out");
  const Back back = writer.round_trip(all, dir / "out");
  std::map<std::int64_t, Json> back_of;
  for (const Json& r : back.regions) {
    const auto at = index_of.find(r.value("presetKey", std::string()));
    if (at != index_of.end()) back_of.try_emplace(at->second, Json::array()).first->second.push_back(r);
  }
  for (const auto& [index, regions] : bank.presets) {
    SCOPED_TRACE(writer_name + " / whole " + bank_label + " preset " + std::to_string(index) + " \"" +
                 bank.names.at(index) + "\"");
    const auto got = back_of.find(index);
    if (got == back_of.end()) {
      ADD_FAILURE() << "the preset is not in the bank read back";
      continue;
    }
    const grid::Axes axes = grid::axes_of(regions);
    const grid::Differences found =
        grid::compare(grid::probe_grid(regions, axes), grid::probe_grid(got->second, axes), row.resolution);
    for (const auto& [kind, count] : found.count) {
      if (const auto open = row.open.find(kind); open != row.open.end() && open->second.banks.count(bank_label))
        continue;
      EXPECT_TRUE(grid_named(writer, row, kind, back.warnings))
          << count << " probe(s) differ by " << grid::name_of(kind) << ", unnamed; the first " << found.first.at(kind);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, AWholeBank,
                         testing::Combine(testing::ValuesIn(bank_writer_names()),
                                          testing::Values("TimGM6mb", "FluidR3_GM")),
                         [](const testing::TestParamInfo<AWholeBank::ParamType>& info) {
                           std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Writers, EveryPresetOfABank,
                         testing::Combine(testing::ValuesIn(writer_names()), testing::Values("TimGM6mb", "FluidR3_GM")),
                         [](const testing::TestParamInfo<EveryPresetOfABank::ParamType>& info) {
                           std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace qm::formats::roads
