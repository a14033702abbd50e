// One table over the instrument writers: every writer is a row, every
// property of an instrument a column. A fixture instrument built here
// carries each property; each writer writes it and our reader of the same
// format reads it back. A cell says "kept" (what comes back plays as what
// went in) or "named" (the export's warnings name the loss, with its count).
// A writer or a property without its cell fails the table, and so does a
// loss a cell does not allow, a named loss the warnings keep quiet about, or
// a cell that says "named" where the writer now keeps the property.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "../../app/storage/storage_support.hpp"
#include "../x7l/x7l_builder.hpp"
#include "api/export/frame/source_preset_parts.hpp"
#include "api/export/kits/export_sfz_drumkit_route.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "api/export/kits/txperf_drumkit_route.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "api/import/sample_import_routes.hpp"
#include "api/export/sample_sets/sfz_project_export.hpp"
#include "api/import/sfz_import.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/gig/gig_importer.hpp"
#include "formats/kontakt/kontakt_v3.hpp"
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/korg/korg_import.hpp"
#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/http_export.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "formats/medeli/medeli_voi_writer.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "formats/nord/nsmpproj_reader.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "formats/x7l/x7l_export.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "model/kit_drums.hpp"
#include "model/sample_metadata.hpp"
#include "model/region_schema.hpp"
#include "roads_support.hpp"

namespace qm::formats::roads {
namespace {

enum class Property {
  Presets,       // two source presets with their bank and program, and a kit in bank 128
  KeySwitches,   // two articulations chosen by key switch
  KeyTracking,   // 50 cents a key, on a drum key and over an octave
  Envelope,      // an amplitude envelope
  ForwardLoop,   // a forward loop
  PingPongLoop,  // a loop played back and forth
  FloatOvers,    // a float source above full scale
  RoundRobins,   // two takes in turn
  Choke,         // a choke group
  Pan,           // a pan
  Cents,         // a detune in cents either way
  Stacked,       // one zone stacked twice, to play louder
  OffsetZones,   // zones starting at offsets into one shared sample
  SixChannels,   // a source of six channels
  Count
};

const char* name_of(Property p) {
  switch (p) {
    case Property::Presets: return "presets";
    case Property::KeySwitches: return "key switches";
    case Property::KeyTracking: return "key tracking";
    case Property::Envelope: return "envelope";
    case Property::ForwardLoop: return "forward loop";
    case Property::PingPongLoop: return "ping-pong loop";
    case Property::FloatOvers: return "float overs";
    case Property::RoundRobins: return "round robins";
    case Property::Choke: return "choke";
    case Property::Pan: return "pan";
    case Property::Cents: return "cents";
    case Property::Stacked: return "stacked zone";
    case Property::OffsetZones: return "offset zones";
    case Property::SixChannels: return "six channels";
    case Property::Count: break;
  }
  return "?";
}

// What a cell allows: the property read back as it went in; its loss named
// in the warnings by these words, on a line that counts it; read back by
// another test than this table (the reason says which), where our reader of
// the format does not give the property back as a region field; or a loss
// not yet mended, still unsaid (the words say what is lost): the table fails
// once the writer keeps or names it, so that the cell is brought up to date.
struct Cell {
  enum Kind { Kept, Named, Elsewhere, Open, Refused } kind = Kept;
  std::string words;
};
Cell kept() { return {}; }
Cell named(std::string words) { return {Cell::Named, std::move(words)}; }
Cell elsewhere(std::string reason) { return {Cell::Elsewhere, std::move(reason)}; }
[[maybe_unused]] Cell open(std::string loss) { return {Cell::Open, std::move(loss)}; }
// The writer refuses the instrument, its reason in these words.
Cell refused(std::string words) { return {Cell::Refused, std::move(words)}; }

// What a writer's round trip gives back: the regions our reader finds, each
// with "presetKey" ("<bank>:<program>") where the reader tells the preset it
// plays in, and the export's warnings.
struct Back {
  Json regions = Json::array();
  Json warnings = Json::array();
};

struct Writer {
  const char* name;
  std::function<Back(const Json& regions, const fs::path& dir)> round_trip;
  std::map<Property, Cell> cells;
};

void add_warnings(Json& to, const Json& list) {
  if (!list.is_array()) return;
  for (const Json& w : list) to.push_back(w);
}

// The loop kinds a writer's export route names beside the writer's own
// warnings (the table calls the writers themselves).
void add_route_loop_warnings(Json& to, const Json& regions, const char* zone_words, bool left_out) {
  Json answer{{"warnings", Json::array()}};
  api::add_forward_only_loop_warnings(answer, regions, {zone_words, left_out});
  add_warnings(to, answer["warnings"]);
}

template <class Run>
auto quiet(Run&& run) {
  testing::internal::CaptureStdout();
  try {
    auto out = run();
    testing::internal::GetCapturedStdout();
    return out;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
}

std::string preset_key(std::int64_t bank, std::int64_t program) {
  return std::to_string(bank) + ":" + std::to_string(program);
}

// The file-per-preset road of the one-instrument formats, as their export
// routes take it: each part's file read back, its regions given the preset
// its file is named after ("<bank>-<program> <name>").
Back per_preset_files(const Json& regions, const fs::path& dir, const std::string& extension,
                      const std::function<Json(const Json&, const fs::path&, Json&)>& write_one,
                      const std::function<Json(const fs::path&)>& read_one) {
  Back back;
  api::SamplerExportTarget target;
  target.output_dir = dir;
  target.name = "Kit";
  target.output_path = dir / ("Kit" + extension);
  target.instrument_name = "Kit";
  const Json report = api::write_source_preset_parts(
      regions, target, extension, [&](const Json& part, Json*, const api::SamplerExportTarget& one) {
        return Json{{"path", one.output_path.string()}, {"report", write_one(part, one.output_path, back.warnings)}};
      });
  for (const Json& part : api::part_reports(report)) {
    const fs::path file = part["path"].get<std::string>();
    const std::string stem = file.stem().string();
    std::optional<std::string> key;
    if (stem.size() >= 7 && stem[3] == '-')
      key = preset_key(std::stoll(stem.substr(0, 3)), std::stoll(stem.substr(4, 3)));
    for (Json r : read_one(file)) {
      if (key) r["presetKey"] = *key;
      back.regions.push_back(std::move(r));
    }
  }
  return back;
}

Json read_sfz(const fs::path& sfz) {
  const api::SfzProjectInputs inputs{sfz.string(), "", sfz.parent_path().string()};
  return api::parse_sfz_project(inputs, {})["regions"];
}

std::string file_name(const Json& region) { return fs::path(region["absolute_path"].get<std::string>()).filename(); }

// A kit plays a drum sent over a range of keys on each key of it, as a drum
// of its own tuned to play there. The runs of such one-key drums (the same
// sample, velocities, loop, pan, choke, envelope and turn, on keys next to
// each other, each key the same cents above the last) read back as the
// region over the range they came from: its root the run's first key, its
// key tracking the cents from key to key.
double played_cents(const Json& r, std::int64_t key);
Json joined_runs(const Json& back) {
  const auto signature = [](const Json& r) {
    Json sig = Json::object();
    for (const char* k :
         {"lovel", "hivel", "loop_mode", "loop_start", "loop_end", "pan", "chokeGroup", "ampeg_attack", "ampeg_decay",
          "ampeg_sustain", "ampeg_release", "roundRobinIndex", "seq_position", "presetKey", "absolute_path"})
      if (const Json* v = find_key(r, k); v != nullptr && !v->is_null()) sig[k] = *v;
    sig["keyswitch"] = keyswitch_keys(r);
    return sig.dump();
  };
  std::map<std::string, std::vector<const Json*>> groups;
  Json out = Json::array();
  for (const Json& r : back) {
    if (int_field(r, {"lokey"}, -1) != int_field(r, {"hikey"}, -2)) {
      out.push_back(r);
      continue;
    }
    groups[signature(r)].push_back(&r);
  }
  for (auto& [sig, list] : groups) {
    std::stable_sort(list.begin(), list.end(), [](const Json* a, const Json* b) {
      return int_field(*a, {"lokey"}, 0) < int_field(*b, {"lokey"}, 0);
    });
    std::vector<bool> used(list.size(), false);
    for (std::size_t first = 0; first < list.size(); ++first) {
      if (used[first]) continue;
      used[first] = true;
      const Json& head = *list[first];
      std::int64_t last = int_field(head, {"lokey"}, 0);
      double last_cents = played_cents(head, last);
      std::optional<double> step;
      for (std::size_t i = first + 1; i < list.size(); ++i) {
        if (used[i] || int_field(*list[i], {"lokey"}, 0) != last + 1) continue;
        const double cents = played_cents(*list[i], last + 1);
        if (step && std::fabs(cents - last_cents - *step) > 0.5) continue;
        step = cents - last_cents;
        used[i] = true;
        ++last;
        last_cents = cents;
      }
      Json run = head;
      const std::int64_t low = int_field(head, {"lokey"}, 0);
      run["hikey"] = last;
      if (last > low) {
        const double at_low = played_cents(head, low);
        for (const char* k : {"tune", "coarse_tune", "transpose", "pitch_keytrack"}) run.erase(k);
        run["pitch_keycenter"] = low;
        run["fine_tune"] = at_low;
        run["pitch_keytrack"] = step.value_or(100.0);
      }
      out.push_back(std::move(run));
    }
  }
  return out;
}

// A kit route's answer to the regions sent as one layer, as the route binds
// its request and runs inside its export pass.
Json kit_route(const char* model, const char* label, Json (*route)(const Json&), const Json& regions,
               const fs::path& dir) {
  const Json body = {{"project_name", "Kit"},
                     {"kit_name", "Kit"},
                     {"output_dir", (dir / "out").string()},
                     {"layers", Json::array({{{"name", "Kit"}, {"regions", regions}}})}};
  fs::create_directories(dir / "out");
  test::StorageSandbox sandbox;
  sandbox.roots().register_root(dir.parent_path().string());
  const Json request = app::bind_model(model, body);
  app::ExportPass pass(label, app::export_region_count(request));
  return quiet([&] { return route(request); });
}

// Every writer, with its cells.
const std::vector<Writer>& writers() {
  const Cell one_instrument = named("were written as one instrument");
  static const std::vector<Writer> list = {
      {"SoundFont 2",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         sf2::Sf2WriteSummary summary;
         if (!quiet([&] { return sf2::write_sf2(dir / "Kit.sf2", regions, {}, summary); }))
           throw std::runtime_error(sf2::get_last_sf2_write_error());
         for (const sf2::Sf2Warning& w : summary.warnings)
           back.warnings.push_back(std::to_string(w.count) + " (" + w.kind + ") " + w.message);
         // The export route names the loop kinds the bank plays forward.
         add_route_loop_warnings(back.warnings, regions, "a SoundFont 2 zone", false);
         const Json read = quiet([&] { return sf2::read_sf2(dir / "Kit.sf2", dir / "back").value(); });
         for (Json r : read["regions"]) {
           if (r.contains("sf2PresetBank"))
             r["presetKey"] =
                 preset_key(r["sf2PresetBank"].get<std::int64_t>(), r["sf2PresetProgram"].get<std::int64_t>());
           back.regions.push_back(std::move(r));
         }
         return back;
       },
       {{Property::Presets, kept()},
        {Property::KeySwitches, named("SoundFont 2 stores no key switches")},
        {Property::KeyTracking, kept()},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, named("float_overs_clipped")},
        {Property::RoundRobins, named("round-robin take(s) dropped")},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, kept()}}},
      {"GIG",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         add_warnings(back.warnings, gig::export_gig(regions, dir / "Kit.gig")["warnings"]);
         const Json read = quiet([&] { return gig::read_gig(dir / "Kit.gig", dir / "back").value(); });
         std::map<std::int64_t, std::string> keys;
         for (const Json& inst : read["instruments"])
           if (inst.contains("midiBank"))
             keys[inst["sourceInstrumentIndex"].get<std::int64_t>()] =
                 preset_key(inst["midiBank"].get<std::int64_t>(), inst["midiProgram"].get<std::int64_t>());
         for (Json r : read["regions"]) {
           const auto at = keys.find(r["sourceInstrumentIndex"].get<std::int64_t>());
           if (at != keys.end()) r["presetKey"] = at->second;
           back.regions.push_back(std::move(r));
         }
         return back;
       },
       {{Property::Presets, kept()},
        {Property::KeySwitches, elsewhere("a keyboard dimension, read back as a layer per articulation")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, kept()},
        {Property::FloatOvers, named("above full scale clipped")},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, kept()}}},
      {"EXS24",
       [](const Json& regions, const fs::path& dir) {
         return per_preset_files(
             regions, dir, ".exs",
             [](const Json& part, const fs::path& file, Json& warnings) {
               const Json report = exs24::export_exs24(part, file.string());
               add_warnings(warnings, report["warnings"]);
               // The loop kinds the export route names beside the writer.
               Json answer{{"warnings", Json::array()}};
               api::add_forward_only_loop_warnings(answer, part, {"an EXS24 zone", false});
               add_warnings(warnings, answer["warnings"]);
               return report;
             },
             [](const fs::path& file) { return quiet([&] { return exs24::read_exs24(file.string()); })["regions"]; });
       },
       {{Property::Presets, kept()},
        {Property::KeySwitches, named("EXS24 as written here stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, named("EXS24 as written here stores no amp envelope")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, kept()},
        {Property::RoundRobins, kept()},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, named("source(s) of more than two channels")}}},
      {"Kontakt v3",
       [](const Json& regions, const fs::path& dir) {
         return per_preset_files(
             regions, dir, ".nki",
             [](const Json& part, const fs::path& file, Json& warnings) {
               const auto result =
                   kontakt::export_kontakt_v3(part, file.string(), nullptr, "patch_and_samples", {},
                                              fs::path(QM_SOURCE_RESOURCES) / "kontakt_v3_template.nki");
               add_warnings(warnings, Json(result.warnings));
               Json answer{{"warnings", Json::array()}};
               api::add_forward_only_loop_warnings(answer, part, {"a Kontakt v3 zone", false});
               add_warnings(warnings, answer["warnings"]);
               return Json();
             },
             [](const fs::path& file) {
               const auto xml = kontakt::find_kontakt_v3_xml(slurp(file));
               return quiet([&] {
                 return kontakt::read_kontakt_v3(xml.value(), file.string(), file.stem().string()).value();
               })["regions"];
             });
       },
       {{Property::Presets, kept()},
        {Property::KeySwitches, named("Kontakt v3 as written here stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, elsewhere("written on the zone's Group, read there by the Kontakt export tests")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, kept()},
        {Property::RoundRobins, kept()},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, named("source(s) of more than two channels")}}},
      {"Korg KMP",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const Json report = korg::export_kmp(regions, (dir / "Kit.KMP").string());
         add_warnings(back.warnings, report["warnings"]);
         add_route_loop_warnings(back.warnings, regions, "a KMP multisample", false);
         int n = 0;
         for (const Json& file : report["kmp_files"]) {
           const Json read =
               korg::read_kmp(file["kmp_path"].get<std::string>(), (dir / ("back" + std::to_string(n++))).string());
           for (Json r : read["regions"]) {
             r["lovel"] = file["velocity"][0];
             r["hivel"] = file["velocity"][1];
             back.regions.push_back(r);
           }
         }
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("KMP stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, named("KMP stores no amp envelope")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, named("above full scale were clipped at 16 bits")},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, named("KMP stores no choke groups")},
        {Property::Pan, named("KMP stores no pan")},
        {Property::Cents, kept()},
        {Property::Stacked, named("a KMP plays one zone a key")},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, kept()}}},
      {"SFZ project",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         test::StorageSandbox sandbox;
         sandbox.roots().register_root(dir.parent_path().string());
         api::SfzProjectExport request({{"project_name", "Kit"},
                                        {"output_dir", dir.string()},
                                        {"format", "sfz"},
                                        {"bit_depth", "source"},
                                        {"keep_original_names", true}});
         Json copy = regions;
         const Json reply = quiet([&] { return request.run(copy); });
         add_warnings(back.warnings, reply.value("warnings", Json::array()));
         back.regions = read_sfz(reply["sfz_path"].get<std::string>());
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, kept()},
        {Property::KeyTracking, kept()},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, kept()},
        {Property::FloatOvers, kept()},
        {Property::RoundRobins, kept()},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels,
         elsewhere("the file keeps every channel and its speakers at the source's depth, as the SFZ project "
                   "route's tests read it")}}},
      {"TX16Wx program",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         Json copy = regions;
         fs::create_directories(dir / "Samples");
         for (Json& r : copy) {
           fs::copy_file(r["absolute_path"].get<std::string>(), dir / "Samples" / file_name(r),
                         fs::copy_options::overwrite_existing);
           r["sample"] = file_name(r);
         }
         const auto written =
             quiet([&] { return tx16wx::write_txprog((dir / "P.txprog").string(), "Samples", copy, "P"); });
         if (!written) throw std::runtime_error(tx16wx::get_last_txprog_write_error().value_or("?"));
         add_warnings(back.warnings, Json(written->warnings));
         add_route_loop_warnings(back.warnings, regions, "a TX16Wx wave", true);
         back.regions = quiet([&] { return tx16wx::read_txprog((dir / "P.txprog").string()).value(); })["regions"];
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, kept()},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, named("source(s) of more than two channels")}}},
      {"PPF voice",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         std::map<std::int64_t, Json> layers;
         for (const Json& r : regions)
           layers.try_emplace(r.value("layerIndex", std::int64_t{0}), Json::array()).first->second.push_back(r);
         Json groups = Json::array();
         for (auto& [n, g] : layers) groups.push_back(g);
         const Json result = ppf::write_ppf(Json::array({Json{{"name", "V"}, {"groups", groups}}}), dir / "V.ppf");
         add_warnings(back.warnings, result["warnings"]);
         add_route_loop_warnings(back.warnings, regions, "a PPF wave", false);
         back.regions = ppf::read_ppf_instrument(dir / "V.ppf", dir / "back")["regions"];
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("a PPF voice stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, named("stores no amp envelope")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, named("sample(s) clipped")},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, named("a PPF melodic voice has none")},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, refused("a Genos keybank holds mono or a LEFT/RIGHT pair")}}},
      {"MEDELI voice",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const Json report = medeli::export_voi(regions, dir / "V.voi");
         add_warnings(back.warnings, report["warnings"]);
         add_warnings(back.warnings, report["note_on_warnings"]);
         add_route_loop_warnings(back.warnings, regions, "a Medeli voice zone", false);
         back.regions = medeli::read_voi(dir / "V.voi", dir / "back")["regions"];
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("A MEDELI voice stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, named("above full scale were lowered to it")},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, named("a MEDELI voice has none")},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, kept()}}},
      {"X7L",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const std::string tpl = (dir / "template.X7L").string();
         x7ltest::Library lib = x7ltest::sample_library();
         lib.performances[0].parts[0].elements.pop_back();
         x7ltest::write_library(tpl, lib);
         const Json report = x7l::export_x7l(tpl, regions, (dir / "out.X7L").string());
         add_warnings(back.warnings, report["warnings"]);
         add_route_loop_warnings(back.warnings, regions, "an X7L keybank", false);
         back.regions = x7l::read_x7l((dir / "out.X7L").string(), (dir / "back").string()).value()["regions"];
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, named("stores no amp envelope")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, named("lowered by")},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, named("an X7L waveform has none")},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, named("source(s) of more than two channels")}}},
      {"Nord project",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const Json report = nord::write_nsmpproj(regions, dir.string(), "N");
         add_warnings(back.warnings, report["warnings"]);
         back.regions = nord::read_nsmpproj(report["project_path"].get<std::string>())["regions"];
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("A Nord project stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, named("stores no amp envelope")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, kept()},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, named("A Nord project stores no choke groups")},
        {Property::Pan, named("pan and tune are not written")},
        {Property::Cents, named("pan and tune are not written")},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, named("source(s) of more than two channels")}}},
      {"SFZ kit",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const Json reply =
             kit_route("ExportSfzDrumKitPayload", "SFZ DRUM KIT", api::export_project_sfz_drumkit, regions, dir);
         add_warnings(back.warnings, reply.value("warnings", Json::array()));
         back.regions = read_sfz(reply["sfz_path"].get<std::string>());
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, kept()},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, named("plays each drum through once")},
        {Property::PingPongLoop, named("plays each drum through once")},
        {Property::FloatOvers, kept()},
        {Property::RoundRobins, kept()},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, named("one kit key holds one drum")},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, named("source(s) of more than two channels")}}},
      {"TX16Wx kit",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const Json reply = kit_route("ExportTxperfDrumKitPayload", "TXPERF DRUM KIT",
                                      api::export_project_txperf_drumkit, regions, dir);
         add_warnings(back.warnings, reply.value("warnings", Json::array()));
         back.regions = joined_runs(quiet([&] {
           return tx16wx::read_txperf(reply["txperf_path"].get<std::string>(), (dir / "back").string()).value();
         })["regions"]);
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, kept()},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, named("plays each drum through once")},
        {Property::PingPongLoop, named("plays each drum through once")},
        {Property::FloatOvers, named("clipped at full scale")},
        {Property::RoundRobins, kept()},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, named("one kit key holds one drum")},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, refused("not TX16Wx-safe")}}},
      {"MEDELI kit",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const Json reply =
             kit_route("ExportMedeliKitPayload", "MEDELI KIT", api::export_project_medeli_kit, regions, dir);
         add_warnings(back.warnings, reply.value("warnings", Json::array()));
         back.regions = joined_runs(medeli::read_kit(reply["path"].get<std::string>(), dir / "back")["regions"]);
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, kept()},
        {Property::Envelope, named("keeps no release stage")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, named("above full scale were lowered to it")},
        {Property::RoundRobins, named("round-robin take(s) left out")},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, kept()}}},
      {"PPF kit",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         const Json reply =
             kit_route("ExportPpfDrumKitPayload", "PPF DRUM KIT", api::export_project_ppf_drumkit, regions, dir);
         add_warnings(back.warnings, reply["report"].value("warnings", Json::array()));
         back.regions =
             joined_runs(ppf::read_ppf_instrument(reply["path"].get<std::string>(), dir / "back")["regions"]);
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, kept()},
        {Property::Envelope, named("stores no amp envelope")},
        {Property::ForwardLoop, named("plays each drum through once")},
        {Property::PingPongLoop, named("plays each drum through once")},
        {Property::FloatOvers, named("sample(s) clipped")},
        {Property::RoundRobins, named("round-robin take(s) dropped")},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, named("a Genos drum key holds one drum")},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, refused("a Genos keybank holds mono or a LEFT/RIGHT pair")}}},
      {"WAV/AIFF set",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         Json sent = regions;
         for (Json& r : sent) r["sample"] = file_name(r);
         const Json body = {{"project_name", "Set"},   {"output_dir", (dir / "out").string()}, {"regions", sent},
                            {"add_layer_name", false}, {"add_root_key_name", false},           {"add_velocity", false}};
         test::StorageSandbox sandbox;
         sandbox.roots().register_root(dir.parent_path().string());
         // The route runs its own progress record, outside an export pass.
         const Json request = app::bind_model("ExportWavePayload", body);
         const Json reply = quiet([&] { return api::export_wave(request); });
         add_warnings(back.warnings, reply.value("warnings", Json::array()));
         // Each file as a sampler reads it (root, fine tune and loop from its
         // smpl chunk), on the keys, velocities and turn the manifest gives it.
         const Json manifest = Json::parse(slurp(reply["manifest_path"].get<std::string>()));
         for (const Json& file : manifest["files"]) {
           const fs::path wav = dir / "out" / file["file"].get<std::string>();
           Json r = model::read_wav_sampler_metadata(wav).value_or(Json::object());
           r["absolute_path"] = wav.string();
           r["lokey"] = file["keyRangeStart"];
           r["hikey"] = file["keyRangeEnd"];
           r["lovel"] = file["velocityStart"];
           r["hivel"] = file["velocityEnd"];
           r["roundRobinIndex"] = file["rrIndex"];
           back.regions.push_back(std::move(r));
         }
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, named("stores no key tracking")},
        {Property::Envelope, named("stores no amp envelope")},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, kept()},
        {Property::FloatOvers, kept()},
        {Property::RoundRobins, kept()},
        {Property::Choke, named("stores no choke groups")},
        {Property::Pan, named("stores no pan")},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, named("source(s) of more than two channels")}}},
  };
  return list;
}

// ---- Fixtures and what each property reads back as -------------------------

// The samples of the fixtures, made once per run.
class Sources {
 public:
  explicit Sources(const fs::path& dir) : dir_(dir) {}
  // A 16-bit mono tone of `frames` frames.
  std::string tone(double hz, int frames = 8000, int channels = 1) {
    const fs::path p = dir_ / ("tone" + std::to_string(n_++) + ".wav");
    sh("sox -n -r 44100 -b 16 -c " + std::to_string(channels) + " " + q(p) + " synth " + std::to_string(frames) +
       "s sine " + std::to_string(hz) + " vol 0.5");
    return p.string();
  }
  // A 32-bit float tone peaking at +6 dBFS (sox would clip it).
  std::string over(double hz) {
    const fs::path p = dir_ / ("over" + std::to_string(n_++) + ".wav");
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    std::vector<float> pcm(8000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<float>(2.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 44100.0));
    sf_writef_float(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(f);
    return p.string();
  }

 private:
  fs::path dir_;
  int n_ = 0;
};

Json region(const std::string& path, Json fields) {
  Json r = {{"absolute_path", path}, {"cutFade", false}, {"lovel", 1}, {"hivel", 127}};
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r;
}

Json preset(Json r, int index, int bank, int program, const char* name) {
  r["sf2PresetIndex"] = index;
  r["sf2PresetBank"] = bank;
  r["sf2PresetProgram"] = program;
  r["sf2PresetName"] = name;
  return r;
}

std::vector<const Json*> on_keys(const Json& back, std::int64_t lokey, std::int64_t hikey) {
  std::vector<const Json*> out;
  for (const Json& r : back)
    if (int_field(r, {"lokey"}, -1) == lokey && int_field(r, {"hikey"}, -1) == hikey) out.push_back(&r);
  return out;
}

// The cents a region plays away from its sample's pitch on `key`.
double played_cents(const Json& r, std::int64_t key) { return model::key_shift_cents(r, key) + model::tune_cents(r); }

// The source's frames a region plays, its sample read where it lies.
std::int64_t played_frames(const Json& r) {
  const Json* path = find_key(r, "absolute_path");
  if (path == nullptr || !path->is_string()) return -1;
  SF_INFO info{};
  SNDFILE* f = sf_open(path->get<std::string>().c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  sf_close(f);
  const auto [start, end] = model::region_trim(r, info.frames);
  return end - start;
}

struct SampleLook {
  int channels = 0;
  double peak = 0.0;
};
SampleLook look_at(const Json& r) {
  SampleLook look;
  const Json* path = find_key(r, "absolute_path");
  if (path == nullptr || !path->is_string()) return look;
  SF_INFO info{};
  SNDFILE* f = sf_open(path->get<std::string>().c_str(), SFM_READ, &info);
  if (f == nullptr) return look;
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  std::vector<double> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, all.data(), info.frames);
  sf_close(f);
  look.channels = info.channels;
  for (double v : all) look.peak = std::max(look.peak, std::fabs(v));
  return look;
}

struct Column {
  Json regions;
  // Whether the regions read back hold the property.
  std::function<bool(const Json& back)> kept;
};

std::map<Property, Column> columns(Sources& s) {
  std::map<Property, Column> c;
  const std::string shared = s.tone(300, 20000);
  c[Property::Presets] = {
      Json::array(
          {preset(region(s.tone(310), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}}), 0, 0, 65, "Alto Sax"),
           preset(region(s.tone(320), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}}), 1, 8, 4, "Detuned EP"),
           preset(region(s.tone(330), {{"lokey", 36}, {"hikey", 36}, {"pitch_keycenter", 36}}), 2, 128, 0,
                  "Standard")}),
      [](const Json& back) {
        std::set<std::string> got;
        for (const Json& r : back)
          if (r.contains("presetKey")) got.insert(r["presetKey"].get<std::string>());
        return got == std::set<std::string>{"0:65", "8:4", "128:0"};
      }};
  c[Property::KeySwitches] = {Json::array({region(s.tone(340), {{"lokey", 48},
                                                                {"hikey", 60},
                                                                {"pitch_keycenter", 54},
                                                                {"sw_lokey", 36},
                                                                {"sw_hikey", 37},
                                                                {"sw_last", 36}}),
                                           region(s.tone(350), {{"lokey", 48},
                                                                {"hikey", 60},
                                                                {"pitch_keycenter", 54},
                                                                {"sw_lokey", 36},
                                                                {"sw_hikey", 37},
                                                                {"sw_last", 37}})}),
                              [](const Json& back) {
                                std::set<std::string> labels;
                                for (const Json* r : on_keys(back, 48, 60)) labels.insert(model::keyswitch_label(*r));
                                return labels.size() == 2 && !labels.count("");
                              }};
  c[Property::KeyTracking] = {
      Json::array(
          {region(s.tone(360),
                  {{"lokey", 55}, {"hikey", 55}, {"pitch_keycenter", 59}, {"pitch_keytrack", 50}, {"fine_tune", 10}}),
           region(s.tone(370), {{"lokey", 60}, {"hikey", 72}, {"pitch_keycenter", 60}, {"pitch_keytrack", 50}})}),
      [](const Json& back) {
        const auto drum = on_keys(back, 55, 55);
        const auto wide = on_keys(back, 60, 72);
        return drum.size() == 1 && wide.size() == 1 && std::fabs(played_cents(*drum[0], 55) + 190.0) <= 1.0 &&
               std::fabs(played_cents(*wide[0], 72) - played_cents(*wide[0], 60) - 600.0) <= 1.0;
      }};
  c[Property::Envelope] = {Json::array({region(s.tone(380), {{"lokey", 48},
                                                             {"hikey", 72},
                                                             {"pitch_keycenter", 60},
                                                             {"ampeg_attack", 0.02},
                                                             {"ampeg_decay", 4.0},
                                                             {"ampeg_sustain", 79.0},
                                                             {"ampeg_release", 0.3}})}),
                           [](const Json& back) {
                             const auto found = on_keys(back, 48, 72);
                             if (found.size() != 1) return false;
                             const auto e = envelope_of(*found[0]);
                             return e && same_envelope({0.02, 4.0, 79.0, 0.3}, *e);
                           }};
  const auto loop_column = [&](const char* mode) {
    return Column{Json::array({region(s.tone(390), {{"lokey", 40},
                                                    {"hikey", 60},
                                                    {"pitch_keycenter", 50},
                                                    {"loop_mode", mode},
                                                    {"loop_start", 200},
                                                    {"loop_end", 3800}})}),
                  [mode = std::string(mode)](const Json& back) {
                    const auto found = on_keys(back, 40, 60);
                    if (found.size() != 1) return false;
                    const Json& r = *found[0];
                    return model::canonical_loop_mode(r.value("loop_mode", Json("")), r.value("loop_start", Json()),
                                                      r.value("loop_end", Json())) == mode &&
                           int_field(r, {"loop_start"}, -1) == 200 && int_field(r, {"loop_end"}, -1) == 3800;
                  }};
  };
  c[Property::ForwardLoop] = loop_column("loop_forward");
  c[Property::PingPongLoop] = loop_column("loop_bidi");
  c[Property::FloatOvers] = {
      Json::array({region(s.over(400), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}})}),
      [](const Json& back) {
        const auto found = on_keys(back, 40, 60);
        return found.size() == 1 && look_at(*found[0]).peak > 1.5;
      }};
  c[Property::RoundRobins] = {
      Json::array(
          {region(s.tone(410),
                  {{"lokey", 50}, {"hikey", 60}, {"pitch_keycenter", 55}, {"roundRobinIndex", 1}, {"seq_length", 2}}),
           region(s.tone(420),
                  {{"lokey", 50}, {"hikey", 60}, {"pitch_keycenter", 55}, {"roundRobinIndex", 2}, {"seq_length", 2}})}),
      [](const Json& back) {
        std::set<std::int64_t> places;
        for (const Json* r : on_keys(back, 50, 60))
          places.insert(int_field(*r, {"roundRobinIndex", "seq_position"}, 1));
        return places == std::set<std::int64_t>{1, 2};
      }};
  c[Property::Choke] = {
      Json::array({region(s.tone(430), {{"lokey", 42}, {"hikey", 42}, {"pitch_keycenter", 42}, {"chokeGroup", 2}}),
                   region(s.tone(440), {{"lokey", 46}, {"hikey", 46}, {"pitch_keycenter", 46}, {"chokeGroup", 2}})}),
      [](const Json& back) {
        const auto a = on_keys(back, 42, 42), b = on_keys(back, 46, 46);
        if (a.size() != 1 || b.size() != 1) return false;
        const std::int64_t x = int_field(*a[0], {"chokeGroup"}, 0), y = int_field(*b[0], {"chokeGroup"}, 0);
        return x != 0 && x == y;
      }};
  c[Property::Pan] = {
      Json::array({region(s.tone(450), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}, {"pan", -30}})}),
      [](const Json& back) {
        const auto found = on_keys(back, 40, 60);
        return found.size() == 1 && std::fabs(real_field(*found[0], "pan") + 30.0) <= 2.0;
      }};
  c[Property::Cents] = {
      Json::array({region(s.tone(460), {{"lokey", 40}, {"hikey", 50}, {"pitch_keycenter", 45}, {"fine_tune", -47}}),
                   region(s.tone(470), {{"lokey", 51}, {"hikey", 60}, {"pitch_keycenter", 55}, {"fine_tune", 30}})}),
      [](const Json& back) {
        const auto a = on_keys(back, 40, 50), b = on_keys(back, 51, 60);
        return a.size() == 1 && b.size() == 1 && std::fabs(played_cents(*a[0], 45) + 47.0) <= 1.0 &&
               std::fabs(played_cents(*b[0], 55) - 30.0) <= 1.0;
      }};
  {
    const Json bass =
        preset(region(s.tone(480), {{"lokey", 28}, {"hikey", 52}, {"pitch_keycenter", 40}}), 0, 0, 39, "Synth Bass 2");
    c[Property::Stacked] = {Json::array({bass, bass}),
                            [](const Json& back) { return on_keys(back, 28, 52).size() == 2; }};
  }
  c[Property::OffsetZones] = {
      Json::array(
          {region(shared,
                  {{"lokey", 40}, {"hikey", 50}, {"pitch_keycenter", 45}, {"sampleStart", 0}, {"sampleEnd", 6000}}),
           region(
               shared,
               {{"lokey", 51}, {"hikey", 60}, {"pitch_keycenter", 55}, {"sampleStart", 8000}, {"sampleEnd", 15000}})}),
      [](const Json& back) {
        const auto a = on_keys(back, 40, 50), b = on_keys(back, 51, 60);
        return a.size() == 1 && b.size() == 1 && played_frames(*a[0]) == 6000 && played_frames(*b[0]) == 7000;
      }};
  c[Property::SixChannels] = {
      Json::array({region(s.tone(490, 8000, 6), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}})}),
      [](const Json& back) {
        // The stereo pair the import linked (its first two channels), as
        // every reader plays it.
        const auto found = on_keys(back, 40, 60);
        if (found.empty()) return false;
        const int channels = look_at(*found[0]).channels;
        return channels == 2 || (channels == 1 && found.size() == 2);
      }};
  return c;
}

TEST(RoadsProperties, EveryWriterKeepsOrNamesEveryProperty) {
  ScratchDir dir("properties");
  Sources sources(dir / "src");
  fs::create_directories(dir / "src");
  test::StorageSandbox sandbox;
  sandbox.roots().register_root(fs::path(dir / "").parent_path().string());
  const std::map<Property, Column> table = columns(sources);
  ASSERT_EQ(table.size(), static_cast<std::size_t>(Property::Count)) << "a property without its fixture";
  for (const Writer& writer : writers()) {
    for (int p = 0; p < static_cast<int>(Property::Count); ++p) {
      const auto property = static_cast<Property>(p);
      SCOPED_TRACE(std::string(writer.name) + " / " + name_of(property));
      const auto cell = writer.cells.find(property);
      if (cell == writer.cells.end()) {
        ADD_FAILURE() << "no cell: say whether the writer keeps the property or names its loss";
        continue;
      }
      if (cell->second.kind == Cell::Elsewhere) continue;
      std::string folder = std::string(writer.name) + " " + name_of(property);
      std::replace(folder.begin(), folder.end(), '/', '+');
      const fs::path out = dir / folder;
      fs::create_directories(out);
      Back back;
      try {
        back = writer.round_trip(table.at(property).regions, out);
      } catch (const std::exception& e) {
        if (cell->second.kind != Cell::Refused || std::string(e.what()).find(cell->second.words) == std::string::npos)
          ADD_FAILURE() << "round trip failed: " << e.what();
        continue;
      }
      EXPECT_NE(cell->second.kind, Cell::Refused) << "written now: say what the writer does";
      const bool is_kept = table.at(property).kept(back.regions);
      const auto naming = std::find_if(back.warnings.begin(), back.warnings.end(), [&](const Json& w) {
        const std::string text = w.is_string() ? w.get<std::string>() : w.dump();
        return !cell->second.words.empty() && text.find(cell->second.words) != std::string::npos &&
               std::any_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      });
      if (cell->second.kind == Cell::Kept) {
        EXPECT_TRUE(is_kept) << "lost: read back " << back.regions.dump() << "\nwarnings " << back.warnings.dump();
      } else if (cell->second.kind == Cell::Open) {
        EXPECT_FALSE(is_kept) << "kept now (" << cell->second.words << "): mark the cell kept";
      } else if (is_kept) {
        ADD_FAILURE() << "kept now: mark the cell kept";
      } else {
        EXPECT_NE(naming, back.warnings.end())
            << "lost without a counted warning naming it (" << cell->second.words << "): " << back.warnings.dump();
      }
    }
  }
}

// Every export route of the API that writes an instrument or a sample set is
// a row of the table: a writer added later fails here until it has its row.
TEST(RoadsProperties, EveryWriterRouteIsARowOfTheTable) {
  const std::map<std::string, std::string> row_of = {
      {"/api/project/export-sf2", "SoundFont 2"},
      {"/api/project/export-gig", "GIG"},
      {"/api/project/export-exs24", "EXS24"},
      {"/api/project/export-kontakt-v3", "Kontakt v3"},
      {"/api/project/export-kmp", "Korg KMP"},
      {"/api/project/export", "SFZ project"},
      {"/api/project/export-txprog", "TX16Wx program"},
      {"/api/project/export-ppf", "PPF voice"},
      {"/api/project/export-medeli-voi", "MEDELI voice"},
      {"/api/project/export-x7l", "X7L"},
      {"/api/project/export-nsmpproj", "Nord project"},
      {"/api/project/export-sfz-drumkit", "SFZ kit"},
      {"/api/project/export-txperf-drumkit", "TX16Wx kit"},
      {"/api/project/export-medeli-kit", "MEDELI kit"},
      {"/api/project/export-ppf-drumkit", "PPF kit"},
      {"/api/project/export-wave", "WAV/AIFF set"},
  };
  // Export routes that write no instrument of their own.
  const std::map<std::string, std::string> not_writers = {
      {"/api/export/progress", "the progress of the running export"},
      {"/api/export/cancel", "stops the running export"},
      {"/api/fx/export-processed", "audio files through the effect rack, no instrument"},
      {"/api/export/ppf-drum-template", "installs a drum template for the PPF kit"},
      {"/api/project/export-corvane", "a development format, closed unless the development formats are on"},
  };
  std::set<std::string> rows;
  for (const Writer& w : writers()) rows.insert(w.name);
  for (const app::RouteRow& route : app::route_table()) {
    const std::string path = route.path;
    if (path.find("export") == std::string::npos || not_writers.count(path)) continue;
    SCOPED_TRACE(path);
    const auto row = row_of.find(path);
    if (row == row_of.end()) {
      ADD_FAILURE() << "an export route without its row in the table";
      continue;
    }
    EXPECT_TRUE(rows.count(row->second)) << "no row named " << row->second;
  }
}

}  // namespace
}  // namespace qm::formats::roads
