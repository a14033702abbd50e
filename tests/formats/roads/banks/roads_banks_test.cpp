// Every writer against what a player hears, the General MIDI banks the
// fixture: each preset of each bank is written by every writer of the
// table and read back by our reader of its format, and the probe grid of
// what sounds where must come back within the writer's resolution, or the
// export's warnings must name each kind of difference with its count.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "../../scratch_support.hpp"
#include "../probe_grid.hpp"
#include "../roads_writers.hpp"
#include "formats/sf2/sf2_reader.hpp"

namespace qm::formats::roads {
namespace {

namespace fs = std::filesystem;

struct Bank {
  fs::path path;
  // How many cases the bank's presets are parted into for each writer: a
  // large bank through a slow writer would otherwise be one case that
  // outlasts the rest of the suite.
  int parts;
};

const std::map<std::string, Bank>& banks() {
  static const std::map<std::string, Bank> list = {{"TimGM6mb", {"/usr/share/sounds/sf2/TimGM6mb.sf2", 2}},
                                                   {"FluidR3_GM", {"/usr/share/sounds/sf2/FluidR3_GM.sf2", 16}}};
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
  const auto result = sf2::read_sf2(banks().at(label).path, folder);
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

// One case: a writer, a bank and one part of the bank's presets. Part `p`
// of `n` takes every n-th preset from the p-th on, so the large presets
// (a bank's drum kits lie together at its end) spread over the parts.
struct PresetPart {
  std::string writer;
  std::string bank;
  int part;
  int parts;
  bool holds(std::size_t position) const { return static_cast<int>(position % parts) == part; }
};

void PrintTo(const PresetPart& c, std::ostream* os) {
  *os << c.writer << ", " << c.bank << ", part " << c.part + 1 << " of " << c.parts;
}

std::vector<PresetPart> preset_parts() {
  std::vector<PresetPart> cases;
  for (const std::string& writer : writer_names())
    for (const char* bank : {"TimGM6mb", "FluidR3_GM"})
      for (int part = 0; part < banks().at(bank).parts; ++part)
        cases.push_back({writer, bank, part, banks().at(bank).parts});
  return cases;
}

// One preset written and read back: each difference of the probe grid named
// in the warnings, unless the writer's row holds it open for the bank; the
// open kinds it shows are added to `open_seen`. With `judge` false only the
// open kinds are gathered (the preset is another case's to judge).
void check_preset(const Writer& writer, const GridRow& row, const std::string& bank_label, const Json& regions,
                  const fs::path& out, std::set<grid::Kind>& open_seen, bool judge = true) {
  fs::create_directories(out);
  Back back;
  try {
    back = writer.round_trip(regions, out);
  } catch (const std::exception& e) {
    // A refusal the table knows of, with its reason.
    bool known = false;
    for (const auto& [property, cell] : writer.cells)
      known = known || (cell.kind == Cell::Refused && std::string(e.what()).find(cell.words) != std::string::npos);
    if (!known && judge) ADD_FAILURE() << "round trip failed: " << e.what();
    fs::remove_all(out);
    return;
  }
  // Each loss is said once, however many parts of the writer see it.
  std::map<std::string, int> said;
  for (const Json& line : back.warnings) ++said[line.dump()];
  for (const auto& [line, times] : said) {
    if (judge) {
      EXPECT_EQ(times, 1) << line;
    }
  }
  const grid::Axes axes = grid::axes_of(regions);
  const grid::Differences found =
      grid::compare(grid::probe_grid(regions, axes), grid::probe_grid(back.regions, axes), row.resolution);
  for (const auto& [kind, count] : found.count) {
    if (const auto open = row.open.find(kind); open != row.open.end() && open->second.banks.count(bank_label)) {
      open_seen.insert(kind);
      continue;
    }
    if (judge) {
      EXPECT_TRUE(grid_named(writer, row, kind, back.warnings))
          << "SUMMARY " << writer.name << " | " << grid::name_of(kind) << " | " << count << " probe(s) differ by "
          << grid::name_of(kind) << ", unnamed; the first " << found.first.at(kind) << "\nwarnings "
          << back.warnings.dump();
    }
  }
  fs::remove_all(out);
}

class EveryPresetOfABank : public testing::TestWithParam<PresetPart> {};

TEST_P(EveryPresetOfABank, SoundsAsTheSourceOrIsNamed) {
  const PresetPart& c = GetParam();
  if (!fs::exists(banks().at(c.bank).path)) GTEST_SKIP() << banks().at(c.bank).path << " is not installed";
  const Writer& writer =
      *std::find_if(writers().begin(), writers().end(), [&](const Writer& w) { return c.writer == w.name; });
  scratch::ScratchDir dir("bank-grid");
  const ReadBank bank = read_bank(c.bank, dir / "bank");
  ASSERT_FALSE(bank.presets.empty()) << "the bank reads as no presets";
  const GridRow& row = row_of(c.writer);
  std::set<grid::Kind> still_open;
  std::size_t position = 0;
  for (const auto& [index, regions] : bank.presets) {
    if (!c.holds(position++)) continue;
    SCOPED_TRACE(c.writer + " / " + c.bank + " preset " + std::to_string(index) + " \"" + bank.names.at(index) + "\"");
    check_preset(writer, row, c.bank, regions, dir / ("preset " + std::to_string(index)), still_open);
  }
  // Whether an open loss still shows is a question of the whole bank: the
  // last part looks through the other parts' presets for each open kind it
  // has not seen, until it has seen them all.
  if (c.part != c.parts - 1) return;
  std::set<grid::Kind> open_kinds;
  for (const auto& [kind, open] : row.open)
    if (open.banks.count(c.bank)) open_kinds.insert(kind);
  position = 0;
  for (const auto& [index, regions] : bank.presets) {
    if (std::includes(still_open.begin(), still_open.end(), open_kinds.begin(), open_kinds.end())) break;
    if (c.holds(position++)) continue;
    check_preset(writer, row, c.bank, regions, dir / ("preset " + std::to_string(index)), still_open, false);
  }
  for (const auto& [kind, open] : row.open)
    if (open.banks.count(c.bank) && !still_open.count(kind))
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
  if (!fs::exists(banks().at(bank_label).path)) GTEST_SKIP() << banks().at(bank_label).path << " is not installed";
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

INSTANTIATE_TEST_SUITE_P(Writers, EveryPresetOfABank, testing::ValuesIn(preset_parts()),
                         [](const testing::TestParamInfo<EveryPresetOfABank::ParamType>& info) {
                           std::string name = info.param.writer + "_" + info.param.bank + "_part_" +
                                              std::to_string(info.param.part + 1) + "_of_" +
                                              std::to_string(info.param.parts);
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace qm::formats::roads
