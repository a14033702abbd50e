// One instrument through every writer and back through our reader of the
// same format: what comes back is what went in, field by field, except where
// the table below names a field the format cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "formats/exs24/exs24_exporter.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/gig/gig_importer.hpp"
#include "formats/kontakt/kontakt_v3.hpp"
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/korg/korg_import.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/region_schema.hpp"
#include "roads_support.hpp"

namespace qm::formats::roads {
namespace {

struct Format {
  const char* name;
  // Writes `regions` into `dir`, adds the export's warnings to `warnings`,
  // and answers every region our reader finds.
  std::function<Json(const Json& regions, const fs::path& dir, Json& warnings)> round_trip;
  // The fields it cannot hold, each with the words its export's warnings
  // name it by (empty: the writer has no warnings to give).
  std::map<Field, std::string> cannot_hold;
  double pan_step;  // the stored pan's resolution, in the region's units
};

void add_warnings(Json& to, const Json& result) {
  for (const Json& w : result.value("warnings", Json::array())) to.push_back(w);
}

Json all_regions(const Json& result) { return result.value("regions", Json::array()); }

const std::vector<Format>& formats() {
  static const std::vector<Format> list = {
      {"SoundFont 2",
       [](const Json& regions, const fs::path& dir, Json&) {
         if (!sf2::write_sf2(dir / "Kit.sf2", regions)) throw std::runtime_error(sf2::get_last_sf2_write_error());
         return all_regions(sf2::read_sf2(dir / "Kit.sf2", dir / "back").value());
       },
       // A bank has no round robins: the writer spreads the takes over
       // velocity-offset layers that no reader can tell from layers.
       {{Field::RoundRobin, ""}},
       0.2},
      {"EXS24",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         add_warnings(warnings, exs24::export_exs24(regions, (dir / "Kit.exs").string()));
         return all_regions(exs24::read_exs24((dir / "Kit.exs").string()));
       },
       {},
       1.0},
      {"GIG",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         add_warnings(warnings, gig::export_gig(regions, dir / "Kit.gig"));
         return all_regions(gig::read_gig(dir / "Kit.gig", dir / "back").value());
       },
       // Written as note-on zones only: later takes are left out, and said so.
       {{Field::RoundRobin, "round-robin take(s) were left out"}},
       1.6},
      {"Kontakt v3",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         for (const std::string& w : kontakt::export_kontakt_v3(regions, (dir / "Kit.nki").string()).warnings)
           warnings.push_back(w);
         const auto xml = kontakt::find_kontakt_v3_xml(slurp(dir / "Kit.nki"));
         return all_regions(kontakt::read_kontakt_v3(xml.value(), (dir / "Kit.nki").string(), "Kit").value());
       },
       {},
       0.01},
      {"Korg KMP",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         const Json report = korg::export_kmp(regions, (dir / "Kit.KMP").string());
         add_warnings(warnings, report);
         Json back = Json::array();
         int n = 0;
         for (const Json& file : report["kmp_files"]) {
           // One KMP per velocity layer: its velocity comes from the report.
           for (Json r : all_regions(korg::read_kmp(file["kmp_path"].get<std::string>(),
                                                    (dir / ("back" + std::to_string(n++))).string()))) {
             r["lovel"] = file["velocity"][0];
             r["hivel"] = file["velocity"][1];
             back.push_back(r);
           }
         }
         return back;
       },
       {{Field::Pan, "KMP stores no pan"},
        {Field::RoundRobin, "round-robin take(s) were left out"},
        {Field::Choke, "KMP stores no choke groups"}},
       200.0},
  };
  return list;
}

TEST(RoadsRoundTrip, EveryWriterAndItsReaderKeepTheInstrument) {
  ScratchDir dir("roundtrip");
  const auto tone = [&](const std::string& name, double hz, int channels = 1) {
    const fs::path p = dir / name;
    sh("sox -n -r 44100 -b 16 -c " + std::to_string(channels) + " " + q(p) + " synth 8000s sine " + std::to_string(hz) +
       " vol 0.5");
    return p.string();
  };
  const auto region = [](const std::string& path, Json fields) {
    Json r = {{"absolute_path", path}, {"cutFade", false}, {"lovel", 1}, {"hivel", 127}};
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  // Three velocity layers with tunings of -47, +30 and +49 cents (the last as
  // a reader that keeps semitones gives it) and loops; a round-robin pair; a
  // choked pair of hats beside an open snare; pan; a stereo sample; a
  // fractional fine tune as a PPF import gives it, which each writer rounds
  // to its own step; a drum from velocity 0, as a General MIDI bank has it.
  const Json in = Json::array({
      region(tone("soft.wav", 300), {{"lokey", 36},
                                     {"hikey", 47},
                                     {"pitch_keycenter", 40},
                                     {"lovel", 1},
                                     {"hivel", 40},
                                     {"fine_tune", -47},
                                     {"loop_mode", "loop_forward"},
                                     {"loop_start", 200},
                                     {"loop_end", 3800},
                                     {"pan", -50}}),
      region(tone("mid.wav", 310), {{"lokey", 36},
                                    {"hikey", 47},
                                    {"pitch_keycenter", 40},
                                    {"lovel", 41},
                                    {"hivel", 90},
                                    {"fine_tune", 30},
                                    {"loop_mode", "loop_forward"},
                                    {"loop_start", 300},
                                    {"loop_end", 3700}}),
      region(tone("hard.wav", 320), {{"lokey", 36},
                                     {"hikey", 47},
                                     {"pitch_keycenter", 40},
                                     {"lovel", 91},
                                     {"hivel", 127},
                                     {"tune", 0.49},
                                     {"loop_mode", "loop_forward"},
                                     {"loop_start", 400},
                                     {"loop_end", 3600},
                                     {"pan", 40}}),
      region(tone("rr1.wav", 330),
             {{"lokey", 48}, {"hikey", 48}, {"pitch_keycenter", 48}, {"roundRobinIndex", 1}, {"seq_length", 2}}),
      region(tone("rr2.wav", 340),
             {{"lokey", 48}, {"hikey", 48}, {"pitch_keycenter", 48}, {"roundRobinIndex", 2}, {"seq_length", 2}}),
      region(tone("closed.wav", 350), {{"lokey", 50}, {"hikey", 50}, {"pitch_keycenter", 50}, {"chokeGroup", 1}}),
      region(tone("open.wav", 360), {{"lokey", 51}, {"hikey", 51}, {"pitch_keycenter", 51}, {"chokeGroup", 1}}),
      region(tone("snare.wav", 370), {{"lokey", 52}, {"hikey", 52}, {"pitch_keycenter", 52}}),
      region(tone("stereo.wav", 380, 2), {{"lokey", 53},
                                          {"hikey", 60},
                                          {"pitch_keycenter", 57},
                                          {"fine_tune", -20},
                                          {"loop_mode", "loop_forward"},
                                          {"loop_start", 1000},
                                          {"loop_end", 5000}}),
      region(tone("fractional.wav", 390), {{"lokey", 61}, {"hikey", 64}, {"pitch_keycenter", 62}, {"fine_tune", 37.5}}),
      region(tone("zero.wav", 400), {{"lokey", 65}, {"hikey", 65}, {"pitch_keycenter", 65}, {"lovel", 0}}),
  });

  for (const Format& format : formats()) {
    SCOPED_TRACE(format.name);
    const fs::path out = dir / format.name;
    fs::create_directories(out);
    Json back;
    Json warnings = Json::array();
    try {
      back = format.round_trip(in, out, warnings);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "round trip failed: " << e.what();
      continue;
    }
    // Every field it cannot hold is named in its warnings.
    for (const auto& [field, words] : format.cannot_hold) {
      if (words.empty()) continue;
      const bool named = std::any_of(warnings.begin(), warnings.end(), [&](const Json& w) {
        return w.get<std::string>().find(words) != std::string::npos;
      });
      EXPECT_TRUE(named) << name_of(field) << " lost without a warning: " << warnings.dump();
    }
    // Each region found by its keys, velocities and position; a region
    // outside a round robin may be written once per position.
    for (const Json& want_region : in) {
      const Seen want = seen(want_region);
      const bool in_cycle = want_region.contains("roundRobinIndex");
      std::vector<Seen> found;
      for (const Json& r : back) {
        const Seen s = seen(r);
        if (s.lokey == want.lokey && s.hikey == want.hikey && s.lovel == want.lovel && s.hivel == want.hivel)
          found.push_back(s);
      }
      const std::string label = "keys " + std::to_string(want.lokey) + "-" + std::to_string(want.hikey) + " velocity " +
                                std::to_string(want.lovel) + "-" + std::to_string(want.hivel) +
                                (in_cycle ? " rr " + std::to_string(want.rr) : std::string());
      if (found.empty()) {
        ADD_FAILURE() << label << ": keys or velocity lost";
        continue;
      }
      // The take at the same cycle position, where the format holds one.
      const auto at_position = std::find_if(found.begin(), found.end(), [&](const Seen& s) { return s.rr == want.rr; });
      if (in_cycle && !format.cannot_hold.count(Field::RoundRobin)) {
        EXPECT_TRUE(at_position != found.end()) << label << ": round robin lost";
      }
      const Seen& got = at_position != found.end() ? *at_position : found.front();
      const auto text = [](const Seen& x) {
        return "root " + std::to_string(x.root) + " cents " + std::to_string(x.cents) + " pan " +
               std::to_string(x.pan) + " loop " +
               (x.loop ? std::to_string(x.loop->first) + "-" + std::to_string(x.loop->second) : "none") + " rr " +
               std::to_string(x.rr) + " choke " + std::to_string(x.choke);
      };
      const auto check = [&](Field f, bool same) {
        if (format.cannot_hold.count(f)) return;
        EXPECT_TRUE(same) << label << ": " << name_of(f) << " lost (wrote " << text(want) << ", read " << text(got)
                          << ")";
      };
      // A root and a tune hold the same pitch in more than one way.
      check(Field::Root, got.root * 100 - std::lround(got.cents) == want.root * 100 - std::lround(want.cents) ||
                             std::fabs((got.root - want.root) * 100.0 - (got.cents - want.cents)) <= 1.0);
      check(Field::Tune, std::fabs((want.root - got.root) * 100.0 + got.cents - want.cents) <= 1.0);
      check(Field::Loop, got.loop == want.loop);
      check(Field::Pan, std::fabs(got.pan - want.pan) <= format.pan_step);
      check(Field::Choke, got.choke == want.choke);
    }
  }
}

}  // namespace
}  // namespace qm::formats::roads
