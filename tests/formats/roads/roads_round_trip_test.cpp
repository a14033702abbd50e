// One instrument through every writer and back through our reader of the
// same format: what comes back is what went in, field by field, except where
// the table below names a field the format cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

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
#include "../../app/storage/storage_support.hpp"
#include "api/export/sample_sets/sfz_project_export.hpp"
#include "api/import/sfz_import.hpp"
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

// The amplitude envelope each zone plays with, as an independent reader of
// the file lists it (our readers give the format's defaults), keyed by the
// zone's keys and the top of its velocity range.
using ZoneKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

double number_after(const std::string& line, const std::string& label) {
  const std::size_t at = line.find(label);
  return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + label.size(), nullptr);
}

// gigdump: "KeyRange=a-b, VelocityRange=c-d" per region, then per dimension
// region its EG1 line and its velocity upper limit (0 without a split).
std::map<ZoneKey, Envelope> gigdump_envelopes(const fs::path& gig) {
  std::map<ZoneKey, Envelope> out;
  std::int64_t lokey = -1, hikey = -1, hivel = 127;
  Envelope eg1{};
  std::istringstream dump(sh("gigdump " + q(gig)));
  for (std::string line; std::getline(dump, line);) {
    if (const std::size_t k = line.find("KeyRange="); k != std::string::npos) {
      char* end = nullptr;
      lokey = std::strtoll(line.c_str() + k + 9, &end, 10);
      hikey = std::strtoll(end + 1, nullptr, 10);
      const std::size_t v = line.find("VelocityRange=");
      if (v != std::string::npos) hivel = std::strtoll(line.c_str() + line.find('-', v) + 1, nullptr, 10);
    } else if (line.find("EG1Attack=") != std::string::npos) {
      eg1 = {number_after(line, "EG1Attack="), number_after(line, "EG1Decay1="),
             number_after(line, "EG1Sustain=") / 10.0, number_after(line, "EG1Release=")};
    } else if (line.find("VelocityUpperLimit=") != std::string::npos) {
      const auto upper = static_cast<std::int64_t>(number_after(line, "VelocityUpperLimit="));
      out[{lokey, hikey, upper > 0 ? upper : hivel}] = eg1;
    }
  }
  return out;
}

// sf2dump: "Key range=a-b, Velocity range=c-d" (or "None") per instrument
// zone, then its volume envelope with the sustain as an attenuation in dB.
std::map<ZoneKey, Envelope> sf2dump_envelopes(const fs::path& bank) {
  std::map<ZoneKey, Envelope> out;
  ZoneKey zone{-1, -1, 127};
  std::istringstream dump(sh("sf2dump " + q(bank)));
  for (std::string line; std::getline(dump, line);) {
    if (const std::size_t k = line.find("Key range="); k != std::string::npos) {
      const char* at = line.c_str() + k + 10;
      char* end = nullptr;
      const std::int64_t lo = std::strtoll(at, &end, 10);
      const std::int64_t hi = std::strtoll(end + 1, nullptr, 10);
      const std::size_t v = line.find("Velocity range=");
      std::int64_t top = 127;
      if (v != std::string::npos && line.compare(v + 15, 4, "None") != 0) {
        const std::size_t dash = line.find('-', v);
        top = std::strtoll(line.c_str() + dash + 1, nullptr, 10);
      }
      zone = {lo, hi, top};
    } else if (line.find("EG1Attack=") != std::string::npos) {
      const double db = number_after(line, "EG1Sustain=");
      out[zone] = {number_after(line, "EG1Attack="), number_after(line, "EG1Decay="),
                   100.0 * std::pow(10.0, -db / 20.0), number_after(line, "EG1Release=")};
    }
  }
  return out;
}

// The regions read back, each given the envelope the independent reader
// lists for its zone.
Json with_envelopes(Json regions, const std::map<ZoneKey, Envelope>& envelopes) {
  for (Json& r : regions) {
    const auto it =
        envelopes.find({int_field(r, {"lokey"}, -1), int_field(r, {"hikey"}, -1), int_field(r, {"hivel"}, 127)});
    if (it == envelopes.end()) continue;
    r["ampeg_attack"] = it->second[0];
    r["ampeg_decay"] = it->second[1];
    r["ampeg_sustain"] = it->second[2];
    r["ampeg_release"] = it->second[3];
  }
  return regions;
}

// An SFZ document as our import opens it.
Json read_sfz(const fs::path& sfz) {
  const api::SfzProjectInputs inputs{sfz.string(), "", sfz.parent_path().string()};
  return api::parse_sfz_project(inputs, {})["regions"];
}

Json all_regions(const Json& result) { return result.value("regions", Json::array()); }

const std::vector<Format>& formats() {
  static const std::vector<Format> list = {
      {"SoundFont 2",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         sf2::Sf2WriteSummary summary;
         if (!sf2::write_sf2(dir / "Kit.sf2", regions, {}, summary))
           throw std::runtime_error(sf2::get_last_sf2_write_error());
         for (const sf2::Sf2Warning& w : summary.warnings) warnings.push_back(w.message);
         return with_envelopes(all_regions(sf2::read_sf2(dir / "Kit.sf2", dir / "back").value()),
                               sf2dump_envelopes(dir / "Kit.sf2"));
       },
       // A bank has no round robins: the writer spreads the takes over
       // velocity-offset layers that no reader can tell from layers.
       {{Field::RoundRobin, ""}, {Field::KeySwitch, "SoundFont 2 stores no key switches"}},
       0.2},
      {"EXS24",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         add_warnings(warnings, exs24::export_exs24(regions, (dir / "Kit.exs").string()));
         return all_regions(exs24::read_exs24((dir / "Kit.exs").string()));
       },
       {{Field::KeySwitch, "EXS24 as written here stores no key switches"},
        {Field::Envelope, "EXS24 as written here stores no amp envelope"}},
       1.0},
      {"GIG",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         add_warnings(warnings, gig::export_gig(regions, dir / "Kit.gig"));
         return with_envelopes(all_regions(gig::read_gig(dir / "Kit.gig", dir / "back").value()),
                               gigdump_envelopes(dir / "Kit.gig"));
       },
       // Written as note-on zones only: later takes are left out, and said so.
       // Key switches become a keyboard dimension, which our reader gives
       // back as a layer per articulation rather than as the SFZ fields (the
       // key-switch test reads both the file and those layers).
       {{Field::RoundRobin, "round-robin take(s) were left out"}, {Field::KeySwitch, ""}},
       1.6},
      {"Kontakt v3",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         for (const std::string& w : kontakt::export_kontakt_v3(regions, (dir / "Kit.nki").string()).warnings)
           warnings.push_back(w);
         const auto xml = kontakt::find_kontakt_v3_xml(slurp(dir / "Kit.nki"));
         return all_regions(kontakt::read_kontakt_v3(xml.value(), (dir / "Kit.nki").string(), "Kit").value());
       },
       // The envelope is written on the zone's Group (the Kontakt export
       // tests read it there); our reader gives none to compare.
       {{Field::KeySwitch, "Kontakt v3 as written here stores no key switches"}, {Field::Envelope, ""}},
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
        {Field::Choke, "KMP stores no choke groups"},
        {Field::KeySwitch, "KMP stores no key switches"},
        {Field::Envelope, "KMP stores no amp envelope"}},
       200.0},
      {"SFZ",
       [](const Json& regions, const fs::path& dir, Json& warnings) {
         test::StorageSandbox sandbox;
         sandbox.roots().register_root(dir.parent_path().string());
         api::SfzProjectExport request({{"project_name", "Kit"},
                                        {"output_dir", dir.string()},
                                        {"format", "sfz"},
                                        {"bit_depth", "source"},
                                        {"keep_original_names", true}});
         Json copy = regions;
         testing::internal::CaptureStdout();
         Json reply;
         try {
           reply = request.run(copy);
         } catch (...) {
           testing::internal::GetCapturedStdout();
           throw;
         }
         testing::internal::GetCapturedStdout();
         add_warnings(warnings, reply);
         return read_sfz(reply["sfz_path"].get<std::string>());
       },
       // The document holds every field of the table.
       {},
       1.0},
  };
  return list;
}

ScratchDir& scratch() {
  static ScratchDir dir("roundtrip");
  return dir;
}

std::string tone(const std::string& name, double hz, int channels = 1) {
  const fs::path p = scratch() / name;
  if (!fs::exists(p))
    sh("sox -n -r 44100 -b 16 -c " + std::to_string(channels) + " " + q(p) + " synth 8000s sine " + std::to_string(hz) +
       " vol 0.5");
  return p.string();
}

// Every format writes `in` and reads it back: each region is found by its
// keys, velocities and position and compared field by field, or the format
// names in its warnings each field it cannot hold.
void expect_every_format_keeps(const Json& in, const std::string& fixture) {
  for (const Format& format : formats()) {
    SCOPED_TRACE(std::string(format.name) + " / " + fixture);
    const fs::path out = scratch() / (std::string(format.name) + " " + fixture);
    fs::create_directories(out);
    Json back;
    Json warnings = Json::array();
    try {
      back = format.round_trip(in, out, warnings);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "round trip failed: " << e.what();
      continue;
    }
    std::set<Field> lost;
    const auto warned = [&](const std::string& words) {
      return std::any_of(warnings.begin(), warnings.end(),
                         [&](const Json& w) { return w.get<std::string>().find(words) != std::string::npos; });
    };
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
                                (in_cycle ? " rr " + std::to_string(want.rr) : std::string()) +
                                (want.keyswitch.empty() ? std::string() : " " + want.keyswitch);
      if (found.empty()) {
        ADD_FAILURE() << label << ": keys or velocity lost";
        continue;
      }
      // The take at the same cycle position, where the format holds one;
      // of an articulation, the region of the same key switches.
      auto at_position = std::find_if(found.begin(), found.end(), [&](const Seen& s) {
        return s.rr == want.rr && (want.keyswitch.empty() || s.keyswitch == want.keyswitch);
      });
      if (at_position == found.end())
        at_position = std::find_if(found.begin(), found.end(), [&](const Seen& s) { return s.rr == want.rr; });
      if (in_cycle && !format.cannot_hold.count(Field::RoundRobin)) {
        EXPECT_TRUE(at_position != found.end()) << label << ": round robin lost";
      }
      const Seen& got = at_position != found.end() ? *at_position : found.front();
      const auto text = [](const Seen& x) {
        std::string envelope = "none";
        if (x.envelope) {
          envelope.clear();
          for (double v : *x.envelope) envelope += (envelope.empty() ? "" : "/") + std::to_string(v);
        }
        return "root " + std::to_string(x.root) + " cents " + std::to_string(x.cents) + " pan " +
               std::to_string(x.pan) + " loop " +
               (x.loop ? std::to_string(x.loop->first) + "-" + std::to_string(x.loop->second) : "none") + " rr " +
               std::to_string(x.rr) + " choke " + std::to_string(x.choke) + " key switch '" + x.keyswitch +
               "' envelope " + envelope;
      };
      const auto check = [&](Field f, bool same) {
        if (same) return;
        lost.insert(f);
        if (format.cannot_hold.count(f)) return;
        ADD_FAILURE() << label << ": " << name_of(f) << " lost (wrote " << text(want) << ", read " << text(got) << ")";
      };
      // A root and a tune hold the same pitch in more than one way.
      check(Field::Root, got.root * 100 - std::lround(got.cents) == want.root * 100 - std::lround(want.cents) ||
                             std::fabs((got.root - want.root) * 100.0 - (got.cents - want.cents)) <= 1.0);
      check(Field::Tune, std::fabs((want.root - got.root) * 100.0 + got.cents - want.cents) <= 1.0);
      check(Field::Loop, got.loop == want.loop);
      check(Field::Pan, std::fabs(got.pan - want.pan) <= format.pan_step);
      check(Field::Choke, got.choke == want.choke);
      if (!want.keyswitch.empty()) check(Field::KeySwitch, got.keyswitch == want.keyswitch);
      if (want.envelope) check(Field::Envelope, got.envelope && same_envelope(*want.envelope, *got.envelope));
    }
    // Every field it cannot hold and lost is named in its warnings.
    for (Field f : lost) {
      const auto it = format.cannot_hold.find(f);
      if (it == format.cannot_hold.end() || it->second.empty()) continue;
      EXPECT_TRUE(warned(it->second)) << name_of(f) << " lost without a warning: " << warnings.dump();
    }
  }
}

TEST(RoadsRoundTrip, EveryWriterAndItsReaderKeepTheInstrument) {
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
  expect_every_format_keeps(in, "instrument");
}

// What a GIG export of key-switched regions holds, as gigtools read it: the
// keyboard dimension of each region ("Type=KEYBOARD, Bits=.., Zones=.."), and
// the instrument's key-switch range as the library behind gigtools parses it
// (gigdump does not print it; gigmerge writes it anew from what it read, in
// the same place of the instrument's "3ewg" chunk).
struct GigKeySwitches {
  std::vector<std::string> keyboard_dimensions;
  std::pair<int, int> range{-1, -1};
};

GigKeySwitches gigtools_key_switches(const fs::path& gig) {
  GigKeySwitches out;
  std::istringstream dump(sh("gigdump " + q(gig)));
  for (std::string line; std::getline(dump, line);)
    if (const std::size_t at = line.find("Type=KEYBOARD"); at != std::string::npos)
      out.keyboard_dimensions.push_back(line.substr(at, line.find(", SplitType") - at));
  const fs::path merged = gig.parent_path() / "merged.gig";
  fs::remove(merged);
  // A gigmerge that failed (on a loaded machine, say) is named as such, never
  // read as a key switch range the export lost.
  int rc = 0;
  const std::string said = sh("gigmerge " + q(gig) + " " + q(gig) + " " + q(merged), &rc);
  if (rc != 0 || !fs::is_regular_file(merged)) {
    ADD_FAILURE() << "gigmerge of " << gig << " failed (status " << rc << ") and printed:\n" << said;
    return out;
  }
  const std::string bytes = slurp(merged);
  const std::size_t at = bytes.find("3ewg");
  if (at == std::string::npos || at + 20 > bytes.size()) {
    ADD_FAILURE() << "gigmerge wrote " << merged << " (" << bytes.size()
                  << " bytes) with no instrument chunk; it printed:\n"
                  << said;
    return out;
  }
  out.range = {static_cast<unsigned char>(bytes[at + 8 + 10]) >> 1, static_cast<unsigned char>(bytes[at + 8 + 11])};
  return out;
}

// Our reader gives each articulation's zones back apart: their keyboard zone
// in `gigDimensionValues`, the lowest key switch's in the layer that plays,
// every other in a muted layer of its own.
void expect_read_back_apart(const fs::path& gig, std::size_t articulations) {
  const Json result = gig::read_gig(gig, gig.parent_path() / "apart").value();
  std::map<std::int64_t, std::set<std::string>> layers_of_zone;
  for (const Json& r : all_regions(result))
    if (r["gigDimensionValues"].contains("0x85"))
      layers_of_zone[r["gigDimensionValues"]["0x85"].get<std::int64_t>()].insert(r["layerName"]);
  ASSERT_EQ(layers_of_zone.size(), articulations);
  std::set<std::string> seen;
  for (const auto& [zone, names] : layers_of_zone) {
    ASSERT_EQ(names.size(), 1u) << "zone " << zone;
    EXPECT_TRUE(seen.insert(*names.begin()).second) << *names.begin() << " holds two articulations";
  }
  for (const Json& layer : result["instruments"][0]["layers"]) {
    const bool first = layer["name"] == layers_of_zone.at(0).begin()->c_str();
    EXPECT_EQ(layer["muted"], !first) << layer["name"];
  }
}

// An electric piano as a key-switched SFZ library gives it: two
// articulations on the same keys and velocities, chosen by the last key
// switch played in 24-25 (one of them, by a note name, the articulation at
// start), and a region with a slow amp envelope (a saxophone's, as an SF2
// import gives it: 4 s decay to 79.43 %, 0.1 s release). Then three
// articulations on one velocity layer, the one at start in the middle.
TEST(RoadsRoundTrip, KeySwitchedArticulationsAndAnAmpEnvelopeAreKeptOrNamed) {
  const auto articulation = [&](const std::string& name, double hz, Json sw, int lovel, int hivel) {
    Json fields = sw;
    fields.update(Json{{"lokey", 48}, {"hikey", 59}, {"pitch_keycenter", 54}, {"lovel", lovel}, {"hivel", hivel}});
    return region(tone(name, hz), fields);
  };
  const Json two = {{"sw_lokey", 24}, {"sw_hikey", 25}, {"sw_default", "c1"}};
  const auto with = [](Json sw, const char* key, Json value) {
    sw[key] = std::move(value);
    return sw;
  };
  const Json in = Json::array({
      articulation("tine_soft.wav", 300, with(two, "sw_last", 24), 1, 80),
      articulation("tine_hard.wav", 305, with(two, "sw_last", 24), 81, 127),
      articulation("bark_soft.wav", 310, with(two, "sw_last", 25), 1, 80),
      articulation("bark_hard.wav", 315, with(two, "sw_last", 25), 81, 127),
      region(tone("sax.wav", 320), {{"lokey", 60},
                                    {"hikey", 72},
                                    {"pitch_keycenter", 66},
                                    {"ampeg_attack", 0.02},
                                    {"ampeg_decay", 4.0},
                                    {"ampeg_sustain", 79.43},
                                    {"ampeg_release", 0.1}}),
  });
  expect_every_format_keeps(in, "articulated");
  const fs::path gig = scratch() / "GIG articulated" / "Kit.gig";
  GigKeySwitches held = gigtools_key_switches(gig);
  EXPECT_EQ(held.keyboard_dimensions, std::vector<std::string>{"Type=KEYBOARD, Bits=1, Zones=2"});
  EXPECT_EQ(held.range, std::make_pair(24, 25));
  expect_read_back_apart(gig, 2);

  const Json three = {{"sw_lokey", 36}, {"sw_hikey", 38}, {"sw_default", 37}};
  const Json in3 = Json::array({
      articulation("legato.wav", 330, with(three, "sw_last", 36), 1, 127),
      articulation("staccato.wav", 335, with(three, "sw_last", "c#2"), 1, 127),
      articulation("pizz.wav", 340, with(three, "sw_last", 38), 1, 127),
  });
  expect_every_format_keeps(in3, "three articulations");
  const fs::path gig3 = scratch() / "GIG three articulations" / "Kit.gig";
  held = gigtools_key_switches(gig3);
  EXPECT_EQ(held.keyboard_dimensions, std::vector<std::string>{"Type=KEYBOARD, Bits=2, Zones=3"});
  EXPECT_EQ(held.range, std::make_pair(36, 38));
  expect_read_back_apart(gig3, 3);
}

}  // namespace
}  // namespace qm::formats::roads
