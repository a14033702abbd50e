// The writers of hardware and other editors' programs and kits (TX16Wx
// program and drum kit, PPF voice and drum kit, MEDELI voice and kit, X7L,
// Nord project, SFZ and SFZ drum kit),
// each given small instruments built here and read back by our reader of the
// same format. What comes back is what went in, field by field, or the
// table below names the field the writer cannot hold and the words its
// warnings name the loss by; a loss the table does not name, or that the
// warnings keep quiet about, fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "../x7l/x7l_builder.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_kit_writer.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "formats/medeli/medeli_voi_writer.hpp"
#include "../../app/storage/storage_support.hpp"
#include "api/export/sample_sets/sfz_project_export.hpp"
#include "api/import/sfz_import.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "formats/nord/nsmpproj_reader.hpp"
#include "formats/ppf/ppf_drumkit_writer.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_standalone_template.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "formats/sfz/drum_bundle.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "formats/tx16wx/txperf_export.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "formats/x7l/x7l_export.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "roads_support.hpp"

namespace qm::formats::roads {
namespace {

using test::StorageSandbox;

// An instrument of the table.
struct Fixture {
  const char* name;
  Json regions;
  bool kit = false;                  // drums, one key each: what the kit writers take
  bool element_without_pan = false;  // a PPF voice's template element has no pan field
};

struct Writer {
  const char* name;
  bool kits_only;
  // Writes the fixture into `dir`, adds the export's warnings to `warnings`
  // and answers every region our reader finds.
  std::function<Json(const Fixture&, const fs::path& dir, Json& warnings)> round_trip;
  // The fields it cannot hold, each with the words its warnings name the
  // loss by.
  std::map<Field, std::string> cannot_hold;
  double pan_step;  // the stored pan's resolution, in the region's units
};

void add_warnings(Json& to, const Json& list) {
  if (!list.is_array()) return;
  for (const Json& w : list) to.push_back(w);
}

std::string file_name(const Json& region) { return fs::path(region["absolute_path"].get<std::string>()).filename(); }

// A voice of the universal skeleton whose elements have no pan block.
std::string template_without_pan() {
  std::string xml = ppf::universal_voice_template();
  for (std::size_t at = xml.find("<panBlock"); at != std::string::npos; at = xml.find("<panBlock", at)) {
    const std::size_t end = xml.find("</panBlock>", at);
    xml.erase(at, end + std::string("</panBlock>").size() - at);
  }
  return xml;
}

// The export reads the samples and its reader the folder it wrote only where
// the storage policy allows.
void allow_reading(StorageSandbox& sandbox, const Fixture& f, const fs::path& dir) {
  auto& roots = sandbox.roots();
  roots.register_root(dir.string());
  for (const Json& r : f.regions)
    roots.register_root(fs::path(r["absolute_path"].get<std::string>()).parent_path().string());
}

// An SFZ document as our import opens it.
Json read_sfz(const fs::path& sfz) {
  const api::SfzProjectInputs inputs{sfz.string(), "", sfz.parent_path().string()};
  return api::parse_sfz_project(inputs, {})["regions"];
}

Json quiet(const std::function<Json()>& run) {
  testing::internal::CaptureStdout();
  try {
    Json out = run();
    testing::internal::GetCapturedStdout();
    return out;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> list = {
      {"TX16Wx program",
       false,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         Json regions = f.regions;
         for (Json& r : regions) {
           fs::create_directories(dir / "Samples");
           fs::copy_file(r["absolute_path"].get<std::string>(), dir / "Samples" / file_name(r),
                         fs::copy_options::overwrite_existing);
           r["sample"] = file_name(r);
         }
         const auto written = quiet([&] {
           const auto w = tx16wx::write_txprog((dir / "P.txprog").string(), "Samples", regions, "P");
           if (!w) throw std::runtime_error(tx16wx::get_last_txprog_write_error().value_or("?"));
           return Json(w->warnings);
         });
         add_warnings(warnings, written);
         return quiet([&] { return tx16wx::read_txprog((dir / "P.txprog").string()).value(); })["regions"];
       },
       // A program sounds all its groups at once: later takes are left out.
       {{Field::RoundRobin, "round-robin take(s) were left out"}},
       1.0},
      {"PPF voice",
       false,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         std::map<std::int64_t, Json> layers;
         for (const Json& r : f.regions) {
           const std::int64_t layer = r.value("layerIndex", std::int64_t{0});
           layers.try_emplace(layer, Json::array()).first->second.push_back(r);
         }
         Json groups = Json::array();
         for (auto& [n, g] : layers) groups.push_back(g);
         Json voice = {{"name", "V"}, {"groups", groups}};
         if (f.element_without_pan) voice["uvf"] = template_without_pan();
         const Json result = ppf::write_ppf(Json::array({voice}), dir / "V.ppf");
         add_warnings(warnings, result["warnings"]);
         return ppf::read_ppf_instrument(dir / "V.ppf", dir / "back")["regions"];
       },
       {{Field::RoundRobin, "round-robin take(s) were left out"}, {Field::Choke, "a PPF melodic voice has none"}},
       1.0},
      {"MEDELI voice",
       false,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         const Json report = medeli::export_voi(f.regions, dir / "V.voi");
         add_warnings(warnings, report["warnings"]);
         add_warnings(warnings, report["note_on_warnings"]);
         return medeli::read_voi(dir / "V.voi", dir / "back")["regions"];
       },
       {{Field::RoundRobin, "round-robin take(s) were left out"}, {Field::Choke, "a MEDELI voice has none"}},
       1.0},
      {"X7L",
       false,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         const std::string tpl = (dir / "template.X7L").string();
         x7ltest::Library lib = x7ltest::sample_library();
         lib.performances[0].parts[0].elements.pop_back();  // only the waveform the samples replace
         x7ltest::write_library(tpl, lib);
         const Json report = x7l::export_x7l(tpl, f.regions, (dir / "out.X7L").string());
         add_warnings(warnings, report["warnings"]);
         return x7l::read_x7l((dir / "out.X7L").string(), (dir / "back").string()).value()["regions"];
       },
       {{Field::RoundRobin, "round-robin take(s) were left out"}, {Field::Choke, "an X7L waveform has none"}},
       1.0},
      {"Nord project",
       false,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         const Json report = nord::write_nsmpproj(f.regions, dir.string(), "N");
         add_warnings(warnings, report["warnings"]);
         return nord::read_nsmpproj(report["project_path"].get<std::string>())["regions"];
       },
       // A zone is a key range and a root: velocity layers sound together.
       {{Field::Velocity, "velocity layers play together"},
        {Field::Tune, "pan and tune are not written"},
        {Field::Pan, "pan and tune are not written"},
        {Field::RoundRobin, "round-robin take(s) were left out"},
        {Field::Choke, "A Nord project stores no choke groups"}},
       1.0},
      {"SFZ",
       false,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         StorageSandbox sandbox;
         allow_reading(sandbox, f, dir);
         Json regions = f.regions;
         api::SfzProjectExport request({{"project_name", "S"},
                                        {"output_dir", dir.string()},
                                        {"format", "sfz"},
                                        {"bit_depth", "source"},
                                        {"keep_original_names", true}});
         const Json reply = quiet([&] { return request.run(regions); });
         add_warnings(warnings, reply.value("warnings", Json::array()));
         return read_sfz(reply["sfz_path"].get<std::string>());
       },
       {},
       1.0},
      {"SFZ drum kit",
       true,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         const Json kit = sfz::build_sfz_drum_kit({{"kitName", "K"}, {"regions", f.regions}});
         const Json result = sfz::export_sfz_drum_kit(kit, dir.string());
         add_warnings(warnings, result["warnings"]);
         return read_sfz(result["sfz_path"].get<std::string>());
       },
       {},
       1.0},
      {"TX16Wx drum kit",
       true,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         const Json model = tx16wx::build_txperf_drum_model({{"kitName", "K"}, {"regions", f.regions}});
         const Json report =
             quiet([&] { return tx16wx::export_txperf_drum_kit(model, dir.string(), true, true, true, false); });
         add_warnings(warnings, report["warnings"]);
         return quiet([&] { return tx16wx::read_txperf((dir / "K" / "K.txperf").string()).value(); })["regions"];
       },
       // A key shifts its drum by a semitone octave each way at most.
       {{Field::Tune, "a kit key shifts at most 12 semitones"}},
       1.0},
      {"PPF drum kit",
       true,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         Json drums = Json::array();
         for (const Json& r : f.regions)
           drums.push_back({{"key", r["lokey"]},
                            {"name", file_name(r)},
                            {"regions", Json::array({r})},
                            {"chokeGroup", r.value("chokeGroup", Json(nullptr))}});
         const std::string tpl = slurp(fs::path(QM_SOURCE_RESOURCES) / "genos_drumkit_skeleton.uvf");
         const Json result = ppf::write_ppf_drumkit(drums, dir / "K.ppf", tpl);
         add_warnings(warnings, result["warnings"]);
         return ppf::read_ppf_instrument(dir / "K.ppf", dir / "back")["regions"];
       },
       {},
       1.0},
      {"MEDELI kit",
       true,
       [](const Fixture& f, const fs::path& dir, Json& warnings) {
         Json drums = f.regions;
         for (Json& r : drums) r["name"] = fs::path(file_name(r)).stem().string();
         const Json report = medeli::export_kit(drums, dir / "K.kit");
         add_warnings(warnings, report["warnings"]);
         return medeli::read_kit(dir / "K.kit", dir / "back")["regions"];
       },
       {},
       1.0},
  };
  return list;
}

TEST(RoadsWriters, EveryWriterAndItsReaderKeepEachInstrumentOrSayWhatTheyLeaveOut) {
  ScratchDir dir("writers");
  int n = 0;
  const auto tone = [&](double hz) {
    const fs::path p = dir / ("tone" + std::to_string(n++) + ".wav");
    sh("sox -n -r 44100 -b 16 -c 1 " + q(p) + " synth 8000s sine " + std::to_string(hz) + " vol 0.5");
    return p.string();
  };
  const auto region = [&](double hz, Json fields) {
    Json r = {{"absolute_path", tone(hz)}, {"cutFade", false}, {"lovel", 1}, {"hivel", 127}};
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  const auto drum = [&](double hz, int key, int root, Json fields = Json::object()) {
    fields["lokey"] = key;
    fields["hikey"] = key;
    fields["pitch_keycenter"] = root;
    fields["lovel"] = 0;  // a SoundFont 2 bank's default range
    return region(hz, fields);
  };
  const std::vector<Fixture> fixtures = {
      // Loops and tunings over three velocity layers, beside a stereo-free
      // region of its own.
      {"layered",
       Json::array({region(300, {{"lokey", 36},
                                 {"hikey", 47},
                                 {"pitch_keycenter", 40},
                                 {"hivel", 40},
                                 {"fine_tune", -47},
                                 {"loop_mode", "loop_forward"},
                                 {"loop_start", 200},
                                 {"loop_end", 3800}}),
                    region(310, {{"lokey", 36},
                                 {"hikey", 47},
                                 {"pitch_keycenter", 40},
                                 {"lovel", 41},
                                 {"fine_tune", 30},
                                 {"loop_mode", "loop_forward"},
                                 {"loop_start", 300},
                                 {"loop_end", 3700}}),
                    region(380, {{"lokey", 53}, {"hikey", 60}, {"pitch_keycenter", 57}, {"fine_tune", -20}})})},
      // A kit as a General MIDI bank gives it: layers from velocity 0, two
      // drums sharing a root, hi-hats in one exclusive class.
      {"kit",
       Json::array({drum(330, 35, 60), drum(340, 36, 60), drum(350, 38, 38, {{"fine_tune", 10}}),
                    drum(360, 42, 42, {{"chokeGroup", 1}}), drum(370, 46, 46, {{"chokeGroup", 1}})}),
       true},
      // Two round-robin takes and choke groups, as an SFZ sax's group/off_by
      // give them.
      {"round robins and chokes",
       Json::array({region(390, {{"lokey", 50},
                                 {"hikey", 60},
                                 {"pitch_keycenter", 55},
                                 {"roundRobinIndex", 1},
                                 {"seq_length", 2},
                                 {"chokeGroup", 2}}),
                    region(400, {{"lokey", 50},
                                 {"hikey", 60},
                                 {"pitch_keycenter", 55},
                                 {"roundRobinIndex", 2},
                                 {"seq_length", 2},
                                 {"chokeGroup", 2}}),
                    region(410, {{"lokey", 40}, {"hikey", 49}, {"pitch_keycenter", 45}, {"chokeGroup", 2}})})},
      // Fractional fine tunes (a PPF import's) and one pan for a whole voice
      // element that has no pan field.
      {"fine tunes and a pan",
       Json::array(
           {region(420, {{"lokey", 40}, {"hikey", 59}, {"pitch_keycenter", 48}, {"fine_tune", 37.5}, {"pan", -30}}),
            region(430, {{"lokey", 60}, {"hikey", 80}, {"pitch_keycenter", 70}, {"fine_tune", -12.5}, {"pan", -30}})}),
       false, true},
  };

  for (const Writer& writer : writers()) {
    for (const Fixture& fixture : fixtures) {
      if (writer.kits_only && !fixture.kit) continue;
      SCOPED_TRACE(std::string(writer.name) + " / " + fixture.name);
      const fs::path out = dir / (std::string(writer.name) + " " + fixture.name);
      fs::create_directories(out);
      Json back;
      Json warnings = Json::array();
      try {
        back = writer.round_trip(fixture, out, warnings);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round trip failed: " << e.what();
        continue;
      }
      const auto warned = [&](const std::string& words) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const Json& w) { return w.get<std::string>().find(words) != std::string::npos; });
      };
      std::set<Field> lost;
      // A choke group is told by the regions that share it, not by its
      // number: each group written reads back as one group of its own.
      std::map<std::int64_t, std::int64_t> choke_read_as, choke_written_as;
      const auto same_choke = [&](std::int64_t want, std::int64_t got) {
        if (want == 0 || got == 0) return want == got;
        const auto read = choke_read_as.find(want);
        const auto written = choke_written_as.find(got);
        return (read == choke_read_as.end() || read->second == got) &&
               (written == choke_written_as.end() || written->second == want);
      };
      for (const Json& want_region : fixture.regions) {
        const Seen want = seen(want_region);
        const bool in_cycle = want_region.contains("roundRobinIndex");
        // A writer that keeps no velocity ranges is matched on keys alone.
        const bool keeps_velocity = !writer.cannot_hold.count(Field::Velocity);
        std::vector<Seen> found;
        for (const Json& r : back) {
          const Seen s = seen(r);
          if (s.lokey == want.lokey && s.hikey == want.hikey &&
              (!keeps_velocity || (s.lovel == want.lovel && s.hivel == want.hivel)))
            found.push_back(s);
        }
        const std::string label = "keys " + std::to_string(want.lokey) + "-" + std::to_string(want.hikey) +
                                  " velocity " + std::to_string(want.lovel) + "-" + std::to_string(want.hivel) +
                                  (in_cycle ? " rr " + std::to_string(want.rr) : std::string());
        if (found.empty()) {
          ADD_FAILURE() << label << ": keys or velocity lost: " << back.dump();
          continue;
        }
        const auto at_position =
            std::find_if(found.begin(), found.end(), [&](const Seen& s) { return s.rr == want.rr; });
        if (in_cycle && at_position == found.end()) lost.insert(Field::RoundRobin);
        const auto same = [&](Field f, const Seen& got) {
          switch (f) {
            // A root and a tune hold the same pitch in more than one way.
            case Field::Tune: return std::fabs((want.root - got.root) * 100.0 + got.cents - want.cents) <= 1.0;
            case Field::Loop: return got.loop == want.loop;
            case Field::Pan: return std::fabs(got.pan - want.pan) <= writer.pan_step;
            case Field::Choke: return same_choke(want.choke, got.choke);
            case Field::Velocity: return got.lovel == want.lovel && got.hivel == want.hivel;
            default: return true;
          }
        };
        const std::vector<Field> compared = {Field::Velocity, Field::Tune, Field::Loop, Field::Pan, Field::Choke};
        // Of the regions on these keys (the take at the same position where
        // there is one), the one closest to the region written.
        const auto misses = [&](const Seen& s) {
          return std::count_if(compared.begin(), compared.end(), [&](Field f) { return !same(f, s); });
        };
        if (in_cycle && at_position != found.end())
          found.erase(std::remove_if(found.begin(), found.end(), [&](const Seen& s) { return s.rr != want.rr; }),
                      found.end());
        const Seen& got = *std::min_element(found.begin(), found.end(),
                                            [&](const Seen& a, const Seen& b) { return misses(a) < misses(b); });
        const auto text = [](const Seen& x) {
          return "root " + std::to_string(x.root) + " cents " + std::to_string(x.cents) + " pan " +
                 std::to_string(x.pan) + " loop " +
                 (x.loop ? std::to_string(x.loop->first) + "-" + std::to_string(x.loop->second) : "none") + " rr " +
                 std::to_string(x.rr) + " choke " + std::to_string(x.choke);
        };
        const auto check = [&](Field f, bool same) {
          if (same) return;
          lost.insert(f);
          if (!writer.cannot_hold.count(f))
            ADD_FAILURE() << label << ": " << name_of(f) << " lost (wrote " << text(want) << ", read " << text(got)
                          << ")";
        };
        for (Field f : compared) check(f, same(f, got));
        if (want.choke != 0 && got.choke != 0) {
          choke_read_as.try_emplace(want.choke, got.choke);
          choke_written_as.try_emplace(got.choke, want.choke);
        }
      }
      // Every loss the table allows is named in the warnings.
      for (Field f : lost) {
        const auto it = writer.cannot_hold.find(f);
        if (it == writer.cannot_hold.end()) continue;  // failed above
        EXPECT_TRUE(warned(it->second)) << name_of(f) << " lost without a warning: " << warnings.dump();
      }
    }
  }
}

}  // namespace
}  // namespace qm::formats::roads
