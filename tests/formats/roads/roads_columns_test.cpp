// The columns of the writers' table are the saved-region record's own
// fields, read from the model's table when the test runs: each field that
// changes what a player hears has a cell on every writer (kept, named, or not
// a field of the format), so a field added to the record later fails here
// until it has its decision. A General MIDI bank's presets with every field
// the SoundFont 2 reader fills set away from its default on some zones are
// then written by every writer and read back: each such column comes back
// within the writer's resolution, or its warnings name it with a count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "../../app/storage/storage_support.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "http/http_core.hpp"
#include "model/amp_envelope.hpp"
#include "probe_grid.hpp"
#include "roads_writers.hpp"

namespace qm::formats::roads {
namespace {

std::set<std::string> groups_of_the_record() {
  std::set<std::string> groups;
  for (const std::string& field : region_fields())
    if (const std::string* group = column_group(field)) groups.insert(*group);
  return groups;
}

TEST(RoadsColumns, EveryFieldOfTheRegionRecordIsAColumnOrSaysWhyItIsNone) {
  const std::vector<std::string> fields = region_fields();
  ASSERT_GT(fields.size(), 100u) << "the saved-region model reads as no table";
  const std::set<std::string> in_record(fields.begin(), fields.end());
  for (const std::string& field : fields) {
    SCOPED_TRACE(field);
    const bool column = column_group(field) != nullptr, unheard = unheard_fields().count(field) > 0;
    EXPECT_TRUE(column || unheard) << "a field of the region record with no decision: a column of a group, or "
                                      "listed with the reason it changes nothing a player hears";
    EXPECT_FALSE(column && unheard) << "a column and listed as unheard at once";
  }
  // Entries for fields the record no longer has are brought up to date too.
  for (const auto& [field, reason] : unheard_fields())
    EXPECT_TRUE(in_record.count(field)) << field << " (" << reason << ") is no field of the record";
  for (const auto& [group, members] : column_groups())
    for (const std::string& field : members) EXPECT_TRUE(in_record.count(field)) << field << " of " << group;

  for (const Writer& writer : writers())
    for (const std::string& group : groups_of_the_record()) {
      SCOPED_TRACE(std::string(writer.name) + " / " + group);
      const std::optional<ColumnCell> cell = column_cell(writer.name, group);
      if (!cell) {
        ADD_FAILURE() << "a column with no entry: kept, named or not a field of the format";
        continue;
      }
      if (cell->kind == ColumnCell::AsProperty) {
        EXPECT_TRUE(writer.cells.count(cell->property)) << "held as " << name_of(cell->property) << ", no such cell";
      } else if (cell->kind != ColumnCell::Kept) {
        EXPECT_FALSE(cell->words.empty()) << "a cell named or not a field says its words";
      }
    }
}

// What a region sets of each column group the bank below carries away from
// its default, and the fields compared.
struct SetGroup {
  const char* group;
  bool (*sets)(const Json&);
};
const SetGroup VOICE_GROUPS[] = {{"amp delay and hold", model::has_amp_delay_hold},
                                 {"pitch envelope", model::has_pitch_envelope},
                                 {"filter", model::has_filter},
                                 {"sends", model::has_sends}};

const fs::path GM_BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// The first zones of the bank's grand piano and of its standard kit, each
// set away from its defaults on some zones: the amp envelope's delay and
// hold and its other stages, a pitch envelope, a low-pass filter, the sends,
// a start offset, pan, attenuation, a detune, key tracking and an exclusive
// class; written as a SoundFont 2 bank and read back, as a bank that sets
// them would be read.
Json built_bank(const fs::path& dir) {
  testing::internal::CaptureStdout();
  const auto read = sf2::read_sf2(GM_BANK, dir / "gm");
  testing::internal::GetCapturedStdout();
  if (!read) return Json::array();
  std::map<std::string, int> taken;
  Json chosen = Json::array();
  for (const Json& r : (*read)["regions"]) {
    const std::string key = std::to_string(r.value("sf2PresetBank", -1)) + ":" +
                            std::to_string(r.value("sf2PresetProgram", -1));
    if (key != "0:0" && key != "128:0") continue;
    const int i = taken[key]++;
    if (i >= 8) continue;
    const bool kit = key == "128:0";
    Json z = r;
    // At 44.1 kHz, the rate every writer takes (the bank's own 22.05 kHz is
    // one a TX16Wx kit refuses): the points in frames twice as far.
    const fs::path at = z["absolute_path"].get<std::string>();
    const fs::path doubled = dir / "44k" / at.filename();
    fs::create_directories(doubled.parent_path());
    if (!fs::exists(doubled)) sh("sox " + q(at) + " -r 44100 " + q(doubled));
    z["absolute_path"] = doubled.string();
    for (const char* frames : {"loop_start", "loop_end", "sample_start", "start", "end", "sampleStart", "sampleEnd"})
      if (z.contains(frames) && z[frames].is_number_integer()) z[frames] = 2 * z[frames].get<std::int64_t>();
    if (z.contains("sampleRate")) z["sampleRate"] = 44100;
    if (i % 2 == 0) z.update({{"ampeg_delay", 0.25}, {"ampeg_hold", kit ? 2.0 : 1.5}});
    if (i % 3 == 0)
      z.update({{"pitcheg_depth", kit ? -300 : 200},
                {"pitcheg_delay", 0.02},
                {"pitcheg_attack", 0.1},
                {"pitcheg_hold", 0.05},
                {"pitcheg_decay", 0.6},
                {"pitcheg_sustain", 40.0},
                {"pitcheg_release", 0.3}});
    if (i % 2 == 1) z.update({{"cutoff", 1800.0}, {"resonance", 4.5}});
    if (i % 3 == 1) z.update({{"reverb_send", 35.0}, {"chorus_send", 15.0}});
    if (i % 3 == 2)
      z.update({{"ampeg_attack", 0.05}, {"ampeg_decay", 1.5}, {"ampeg_sustain", 50.0}, {"ampeg_release", 0.9}});
    if (i % 4 == 1) z["sample_start"] = 64;
    if (i % 4 == 2) z["pan"] = 30.0;
    if (i % 4 == 3) z["volume"] = -4.0;
    if (i % 5 == 0) z["fine_tune"] = 12;
    if (kit && i % 2 == 0) z["chokeGroup"] = 3;
    if (kit && i == 1) z["pitch_keytrack"] = 50.0;
    chosen.push_back(std::move(z));
  }
  const Writer& sf2 = *std::find_if(writers().begin(), writers().end(),
                                    [](const Writer& w) { return std::string(w.name) == "SoundFont 2"; });
  fs::create_directories(dir / "built");
  return sf2.round_trip(chosen, dir / "built").regions;
}

bool warned(const Json& warnings, const std::string& words) {
  for (const Json& w : warnings) {
    const std::string text = w.is_string() ? w.get<std::string>() : w.dump();
    if (text.find(words) != std::string::npos &&
        std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// The back regions that sound where the source region does: its preset
// where the reader tells it, a key it spans and its lowest velocity.
std::vector<const Json*> sounding_with(const Json& source, const Json& back) {
  const std::int64_t lo = int_field(source, {"lokey"}, 0), hi = int_field(source, {"hikey"}, 127);
  const std::int64_t key = std::clamp(int_field(source, {"pitch_keycenter"}, lo), lo, hi);
  const std::int64_t velocity = std::max<std::int64_t>(1, int_field(source, {"lovel"}, 1));
  std::vector<const Json*> out;
  for (const Json& r : back) {
    if (r.contains("presetKey") && source.contains("presetKey") && r["presetKey"] != source["presetKey"]) continue;
    if (int_field(r, {"lokey"}, 0) <= key && key <= int_field(r, {"hikey"}, 127) &&
        int_field(r, {"lovel"}, 1) <= velocity && velocity <= int_field(r, {"hivel"}, 127))
      out.push_back(&r);
  }
  return out;
}

class AGeneralMidiBankThroughEveryWriter : public testing::TestWithParam<std::string> {};

TEST_P(AGeneralMidiBankThroughEveryWriter, KeepsOrNamesEveryColumnTheBankSets) {
  if (!fs::exists(GM_BANK)) GTEST_SKIP() << GM_BANK << " is not installed";
  ScratchDir dir("roads-columns");
  test::StorageSandbox sandbox;
  sandbox.roots().register_root(fs::path(dir / "").parent_path().string());
  const Json bank = built_bank(dir.path());
  ASSERT_FALSE(bank.empty());
  // The bank carries every column it was built with.
  for (const SetGroup& g : VOICE_GROUPS)
    EXPECT_TRUE(std::any_of(bank.begin(), bank.end(), g.sets)) << g.group << " set on no zone of the built bank";
  for (const char* field : {"sample_start", "pitch_keytrack", "chokeGroup", "pan", "fine_tune"})
    EXPECT_TRUE(std::any_of(bank.begin(), bank.end(), [&](const Json& r) { return real_field(r, field) != 0.0; }))
        << field << " set on no zone of the built bank";

  const std::string name = GetParam();
  const Writer& writer =
      *std::find_if(writers().begin(), writers().end(), [&](const Writer& w) { return name == w.name; });
  std::map<std::string, Json> presets;
  for (const Json& r : bank)
    presets.try_emplace(r.value("presetKey", std::string("?")), Json::array()).first->second.push_back(r);
  for (const auto& [preset, regions] : presets) {
    SCOPED_TRACE(name + " / preset " + preset);
    const fs::path out = dir / ("out " + preset.substr(0, preset.find(':')));
    fs::create_directories(out);
    Back back;
    try {
      back = writer.round_trip(regions, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "round trip failed: " << e.what();
      continue;
    }
    // What the probe grid hears of the other columns the bank sets (the
    // amp envelope, pan, tuning, key tracking, choke, the span and loop):
    // within the writer's resolution, or named, as for every bank.
    expect_grid_kept_or_named(writer, row_of(name), regions, back);
    for (const SetGroup& g : VOICE_GROUPS) {
      SCOPED_TRACE(g.group);
      const std::optional<ColumnCell> cell = column_cell(name, g.group);
      ASSERT_TRUE(cell.has_value());
      std::size_t setting = 0;
      for (const Json& r : regions) setting += g.sets(r) ? 1 : 0;
      if (setting == 0) continue;
      if (cell->kind == ColumnCell::NotAField) continue;
      if (cell->kind == ColumnCell::Named) {
        EXPECT_TRUE(warned(back.warnings, cell->words)) << setting << " region(s) set it, no counted warning says \""
                                                        << cell->words << "\": " << back.warnings.dump();
        continue;
      }
      ASSERT_EQ(cell->kind, ColumnCell::Kept);
      EXPECT_FALSE(warned(back.warnings, "stores no " + std::string(g.group)));
      const std::vector<std::string>& fields = column_groups().at(g.group);
      for (const Json& source : regions) {
        if (!g.sets(source)) continue;
        const std::vector<const Json*> there = sounding_with(source, back.regions);
        for (const std::string& field : fields) {
          const Json* want = find_key(source, field);
          if (want == nullptr || !want->is_number()) continue;
          const double a = want->get<double>();
          const bool found = std::any_of(there.begin(), there.end(), [&](const Json* r) {
            const Json* got = find_key(*r, field);
            return got != nullptr && got->is_number() &&
                   std::fabs(got->get<double>() - a) <= cell->resolution * std::fabs(a) + 0.06;
          });
          EXPECT_TRUE(found) << field << " " << a << " of " << source.value("sample", std::string()) << " lost; "
                             << there.size() << " region(s) sound there";
        }
      }
    }
  }
}

std::vector<std::string> writer_names() {
  std::vector<std::string> names;
  for (const Writer& w : writers()) names.emplace_back(w.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, AGeneralMidiBankThroughEveryWriter, testing::ValuesIn(writer_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string label;
                           for (char c : info.param) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return label;
                         });

}  // namespace
}  // namespace qm::formats::roads

namespace qm::formats::roads {
namespace {

// A region value past what every format holds (a key or velocity outside
// 0-127) is fitted to the format and named by its field, or refused naming
// the field: never written as if it were in range, unsaid.
TEST(RoadsRanges, AKeyOrVelocityPastMidiIsFittedAndNamedOrRefusedByEveryWriter) {
  ScratchDir dir("roads-ranges");
  test::StorageSandbox sandbox;
  sandbox.roots().register_root(fs::path(dir / "").parent_path().string());
  fs::create_directories(dir / "src");
  const fs::path wav = dir / "src" / "tone.wav";
  sh("sox -n -r 44100 -b 16 -c 1 " + q(wav) + " synth 8000s sine 440 vol 0.5");
  const Json plain = {
      {"absolute_path", wav.string()}, {"sample", "tone.wav"}, {"cutFade", false}, {"lokey", 60}, {"hikey", 62},
      {"pitch_keycenter", 60},         {"lovel", 1},           {"hivel", 127}};
  const struct {
    const char* field;
    int value;
  } cases[] = {{"pitch_keycenter", 200}, {"hivel", 500}, {"hikey", 300}, {"lovel", -20}};
  for (const Writer& writer : writers())
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + " / " + c.field + " " + std::to_string(c.value));
      Json region = plain;
      region[c.field] = c.value;
      std::string folder = std::string(writer.name) + " " + c.field;
      std::replace(folder.begin(), folder.end(), '/', '+');
      const fs::path out = dir / folder;
      fs::create_directories(out);
      Back back;
      // A refusal names the field, or the value where a kit names the
      // field by its own word for it ("velocity high 500"); through a route
      // it answers 4xx.
      const auto names_it = [&](const std::string& why) {
        return why.find(c.field) != std::string::npos || why.find(" " + std::to_string(c.value)) != std::string::npos;
      };
      try {
        back = writer.round_trip(Json::array({region}), out);
      } catch (const http::HttpError& e) {
        EXPECT_LT(e.status(), 500) << e.what();
        EXPECT_TRUE(names_it(e.what())) << "refused without naming it: " << e.what();
        continue;
      } catch (const std::exception& e) {
        EXPECT_TRUE(names_it(e.what())) << "refused without naming it: " << e.what();
        continue;
      }
      for (const Json& r : back.regions)
        for (const char* k : {"pitch_keycenter", "lokey", "hikey", "lovel", "hivel"}) {
          const std::int64_t v = int_field(r, {k}, 0);
          EXPECT_TRUE(v >= 0 && v <= 127) << k << " read back as " << v;
        }
      EXPECT_TRUE(std::any_of(back.warnings.begin(), back.warnings.end(),
                              [&](const Json& w) { return w.dump().find(c.field) != std::string::npos; }))
          << "fitted without a word naming " << c.field << ": " << back.warnings.dump();
    }
}

}  // namespace
}  // namespace qm::formats::roads
