// The rows of the writers' table: each writer's round trip and its cells.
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
#include "api/export/kits/txprog_export.hpp"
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
#include "model/amp_envelope.hpp"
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
#include "roads_writers.hpp"

namespace qm::formats::roads {

// The switch has no default label, so a compiler that checks enum switches can point out a
// Property added without words here. Count is the end marker and not a real column; it breaks out
// to the question mark, as does a value outside the enum.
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

// The pitch a region gives a key, in cents against its sample: the shift from key tracking plus
// the region's own tuning. joined_runs subtracts the values of neighbouring keys to find the
// tracking, so both parts have to be in the sum; with the tuning alone, drums tuned to follow the
// keyboard would seem to have no step between them.
double played_cents(const Json& r, std::int64_t key) { return model::key_shift_cents(r, key) + model::tune_cents(r); }

namespace {

// A value-initialized Cell stands for a property that survives the round trip, so the defaults of
// Cell decide what these entries claim. Changing those defaults changes every kept() cell of the
// table at once.
Cell kept() { return {}; }
// The words are a piece of the expected warning and not the whole line: grid_named looks for them
// as a substring, with upper and lower case kept apart. They have to follow the writer's message
// when that is reworded.
Cell named(std::string words) { return {Cell::Named, std::move(words)}; }
// For a property that comes back in a form the comparison cannot read as the same.
// expect_grid_kept_or_named skips a whole kind of difference when one of its properties has such a
// cell, so the reason should say where or how the property is kept instead.
Cell elsewhere(std::string reason) { return {Cell::Elsewhere, std::move(reason)}; }
[[maybe_unused]] Cell open(std::string loss) { return {Cell::Open, std::move(loss)}; }
// The writer refuses the instrument, its reason in these words.
Cell refused(std::string words) { return {Cell::Refused, std::move(words)}; }

// Appends to what is already there, so that a row can gather the writer's own list and the route's
// in one array. Anything but an array, null included, adds nothing.
void add_warnings(Json& to, const Json& list) {
  if (!list.is_array()) return;
  for (const Json& w : list) to.push_back(w);
}

// The loop kinds a writer's export route names beside the writer's own
// warnings (the table calls the writers themselves).
void add_route_loop_warnings(Json& to, const Json& regions, const char* zone_words, bool left_out) {
  // The route helper works on a reply object, so it is given a fresh one with an empty list, and
  // what it puts there is then moved over to the row's warnings. The regions passed in are the
  // ones sent, not those read back.
  Json answer{{"warnings", Json::array()}};
  api::add_forward_only_loop_warnings(answer, regions, {zone_words, left_out});
  add_warnings(to, answer["warnings"]);
}

// Runs a callable with standard output captured and the captured text dropped, then hands back its
// result. The result is held by value in `out`, so the callable has to return something, and a
// returned reference becomes a copy. Calls must not be nested, since googletest allows one stdout
// capture at a time.
template <class Run>
auto quiet(Run&& run) {
  testing::internal::CaptureStdout();
  try {
    auto out = run();
    testing::internal::GetCapturedStdout();
    return out;
  } catch (...) {
    // The capture has to end on the way out of an exception too. Left open, it would swallow the
    // output of later tests, and the next CaptureStdout would abort the run. The exception itself
    // goes on to the caller, which is how a writer's refusal gets through.
    testing::internal::GetCapturedStdout();
    throw;
  }
}

// The numbers are written without padding, so that a key taken from a file name and one taken from
// a reader's numeric fields come out alike: bank 0 and program 5 give "0:5" in both cases.
std::string preset_key(std::int64_t bank, std::int64_t program) {
  return std::to_string(bank) + ":" + std::to_string(program);
}

// The file-per-preset road of the one-instrument formats, as their export
// routes take it: each part's file read back, its regions given the preset
// its file is named after ("<bank>-<program> <name>").
Back per_preset_files(const Json& regions, const fs::path& dir, const std::string& extension,
                      const std::function<Json(const Json&, const fs::path&, Json&)>& write_one,
                      const std::function<Json(const fs::path&)>& read_one) {
  // The warnings of all the parts gather in this one object: the lambda below captures it by
  // reference and write_one appends to it for each part written. It therefore has to exist before
  // the parts are written, and the regions are added to it afterwards.
  Back back;
  api::SamplerExportTarget target;
  target.output_dir = dir;
  target.name = "Kit";
  target.output_path = dir / ("Kit" + extension);
  target.instrument_name = "Kit";
  const Json report = api::write_source_preset_parts(
      regions, target, extension, [&](const Json& part, Json*, const api::SamplerExportTarget& one) {
        // The part goes to the path in `one`, which the splitting step hands over for that part,
        // and not to target.output_path. The path is also put in the answer, because the loop
        // below finds the files again through it.
        return Json{{"path", one.output_path.string()}, {"report", write_one(part, one.output_path, back.warnings)}};
      });
  for (const Json& part : api::part_reports(report)) {
    const fs::path file = part["path"].get<std::string>();
    const std::string stem = file.stem().string();
    std::optional<std::string> key;
    // The length is tested first, so the index and both substr calls stay inside the name.
    // "000-005 Piano" gives bank 0 and program 5, hence "0:5"; the plain "Kit" is too short and
    // leaves the key empty. Both numbers have to be three digits wide for the dash to stand at
    // index 3.
    if (stem.size() >= 7 && stem[3] == '-')
      key = preset_key(std::stoll(stem.substr(0, 3)), std::stoll(stem.substr(4, 3)));
    // Each region is taken by value, because the preset key is written into it before it is moved
    // into the result. Without a key from the file name the region keeps whatever preset fields
    // its reader gave it.
    for (Json r : read_one(file)) {
      if (key) r["presetKey"] = *key;
      back.regions.push_back(std::move(r));
    }
  }
  return back;
}

// Shared by the SFZ project and SFZ kit rows, which therefore read their files back through the
// same parser as the project import. The folder that holds the file goes along with its path.
Json read_sfz(const fs::path& sfz) {
  const api::SfzProjectInputs inputs{sfz.string(), "", sfz.parent_path().string()};
  return api::parse_sfz_project(inputs, {})["regions"];
}

// The last part of the region's path, extension included. The region must hold absolute_path as a
// string, or get throws. The return leans on a path turning into std::string by itself, which
// works where native paths are made of char.
std::string file_name(const Json& region) { return fs::path(region["absolute_path"].get<std::string>()).filename(); }

// A kit plays a drum sent over a range of keys on each key of it, as a drum
// of its own tuned to play there. The runs of such one-key drums (the same
// sample, velocities, loop, pan, volume, choke, envelope and turn, on keys
// next to each other, each key the same cents above the last) read back as the
// region over the range they came from: its root the run's first key, its
// key tracking the cents from key to key.
Json joined_runs(const Json& back) {
  // Builds one text from the fields that drums of a run must share; equal texts mean the same
  // group. Null counts like an absent field. Root and tuning are left out on purpose, since they
  // are what differs from key to key within a run. Numbers compare by their printed form, so 1 and
  // 1.0 would part two drums.
  const auto signature = [](const Json& r) {
    Json sig = Json::object();
    for (const char* k : {"lovel", "hivel", "loop_mode", "loop_start", "loop_end", "pan", "volume", "chokeGroup",
                          "ampeg_attack", "ampeg_decay", "ampeg_sustain", "ampeg_release", "roundRobinIndex",
                          "seq_position", "presetKey", "absolute_path"})
      if (const Json* v = find_key(r, k); v != nullptr && !v->is_null()) sig[k] = *v;
    // Key switches go in by key number where one can be read, so a switch held as "c1" and one
    // held as 24 do not split a run.
    sig["keyswitch"] = keyswitch_keys(r);
    return sig.dump();
  };
  // The groups hold pointers into `back`, which stays unchanged for the whole call. The map is
  // ordered by signature, so the result lists the wider regions first, in their own order, and
  // then the runs group by group: callers must not count on the order they passed in.
  std::map<std::string, std::vector<const Json*>> groups;
  Json out = Json::array();
  for (const Json& r : back) {
    // The two fallbacks differ on purpose. A region with neither key gives -1 against -2 and so
    // counts as no one-key drum; with the same fallback on both sides it would land in a group and
    // be given a key range it never had.
    if (int_field(r, {"lokey"}, -1) != int_field(r, {"hikey"}, -2)) {
      out.push_back(r);
      continue;
    }
    groups[signature(r)].push_back(&r);
  }
  for (auto& [sig, list] : groups) {
    // The search for runs walks up the keyboard once and needs the keys in rising order. The sort
    // is stable, so drums stacked on one key stay in the order the reader gave them, and the
    // pairing below comes out the same each time.
    std::stable_sort(list.begin(), list.end(), [](const Json* a, const Json* b) {
      return int_field(*a, {"lokey"}, 0) < int_field(*b, {"lokey"}, 0);
    });
    std::vector<bool> used(list.size(), false);
    // Each drum not yet taken starts a run and gathers what follows it. Drums stacked on the same
    // keys thus come out as runs of their own: with two drums on 36 and two on 37, the first pass
    // takes one of each key and a later pass joins the other two.
    for (std::size_t first = 0; first < list.size(); ++first) {
      if (used[first]) continue;
      used[first] = true;
      const Json& head = *list[first];
      std::int64_t last = int_field(head, {"lokey"}, 0);
      double last_cents = played_cents(head, last);
      // Empty until a second drum joins. The first neighbour sets the step whatever it is, so a
      // run may track at 100 cents a key, at 50 or at none at all.
      std::optional<double> step;
      for (std::size_t i = first + 1; i < list.size(); ++i) {
        // Skips drums already in a run and those that are not exactly one key above the run's end.
        // Another drum on the current last key is passed over as well, and stays free to head or
        // join a later run. A gap in the keys ends the growth, as nothing beyond it can be next to
        // the last key.
        if (used[i] || int_field(*list[i], {"lokey"}, 0) != last + 1) continue;
        const double cents = played_cents(*list[i], last + 1);
        // Half a cent of play allows for tunings that the format rounds. Played cents of 0, 100
        // and 200 on keys 36 to 38 join with a step of 100; if key 38 played 250, its step of 150
        // would be 50 off, and it would head a run of its own.
        if (step && std::fabs(cents - last_cents - *step) > 0.5) continue;
        // The step is renewed with each drum, so the next one is measured against the latest step
        // and not the first. After 0, 100 and 200.4 the step is 100.4, and the last step reached
        // is the tracking the joined region gets.
        step = cents - last_cents;
        used[i] = true;
        ++last;
        last_cents = cents;
      }
      // The run starts as a copy of its lowest drum, so the fields that are not pitch or key range
      // come from that one. For fields outside the signature, this means the other drums' values
      // are not looked at.
      Json run = head;
      const std::int64_t low = int_field(head, {"lokey"}, 0);
      run["hikey"] = last;
      // A drum that found no neighbour keeps its own root, tuning and tracking. There is no step
      // to work a tracking out of, and the record already describes its one key.
      if (last > low) {
        const double at_low = played_cents(head, low);
        // The whole pitch of the first key goes into fine_tune with the root on that key, so the
        // older tuning fields have to go or they would compete with it. A head on key 36 that
        // plays 2400 cents below its sample becomes root 36 with fine_tune -2400. The value was
        // read from `head`, which the erasing does not touch.
        for (const char* k : {"tune", "coarse_tune", "transpose", "pitch_keytrack"}) run.erase(k);
        run["pitch_keycenter"] = low;
        run["fine_tune"] = at_low;
        // A run longer than one key has passed through the step assignment at least once, so the
        // step is set here. It is written in cents a key, the unit of pitch_keytrack.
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
  // All regions go in as a single layer named like the kit, so the route sees no layer split,
  // whatever layer fields the regions themselves carry.
  const Json body = {{"project_name", "Kit"},
                     {"kit_name", "Kit"},
                     {"output_dir", (dir / "out").string()},
                     {"layers", Json::array({{{"name", "Kit"}, {"regions", regions}}})}};
  fs::create_directories(dir / "out");
  // The sandbox and the export pass below both have to outlive the route call. Being locals, they
  // are torn down in reverse order after the result has been returned from quiet: first the pass,
  // then the sandbox. Registering the parent of `dir` takes in the output folder beneath it.
  test::StorageSandbox sandbox;
  sandbox.roots().register_root(dir.parent_path().string());
  // The body passes through the named request model first, so the route gets what a bound request
  // would give it rather than the raw body. The region count for the pass is taken from the bound
  // request too, and so has to come after this line.
  const Json request = app::bind_model(model, body);
  app::ExportPass pass(label, app::export_region_count(request));
  return quiet([&] { return route(request); });
}

}  // namespace

// Every writer, with its cells.
const std::vector<Writer>& writers() {
  // Shared by the rows whose format holds one instrument in a file, where a bank of several
  // presets must be reported as merged. The words are copied into the list when it is first built.
  const Cell one_instrument = named("were written as one instrument");
  // Built on the first call and kept until the program ends, so references and pointers into it
  // stay valid; writer_named hands such pointers out. Each row holds the name other tables look it
  // up by, a function that writes the regions and reads them back, and the cells saying what to
  // expect. A new name has to match its keys in row_of and column_cell.
  static const std::vector<Writer> list = {
      {"SoundFont 2",
       [](const Json& regions, const fs::path& dir) {
         // The writer reports failure by returning false and leaves its reason in a separate call.
         // The row turns that into an exception, the same form in which other writers' refusals
         // can reach the caller.
         Back back;
         sf2::Sf2WriteSummary summary;
         if (!quiet([&] { return sf2::write_sf2(dir / "Kit.sf2", regions, {}, summary); }))
           throw std::runtime_error(sf2::get_last_sf2_write_error());
         // The structured warnings are flattened to one line, count first, then kind, then
         // message. The table's words can therefore match the kind as well as the message, and the
         // line has the digit that grid_named asks for: three clipped samples would begin "3 (".
         for (const sf2::Sf2Warning& w : summary.warnings)
           back.warnings.push_back(std::to_string(w.count) + " (" + w.kind + ") " + w.message);
         // The export route names the loop kinds the bank plays forward.
         add_route_loop_warnings(back.warnings, regions, "a SoundFont 2 zone", false);
         // value() throws when the bank cannot be read back, so a failed read stops the row
         // instead of passing as a bank without regions.
         const Json read = quiet([&] { return sf2::read_sf2(dir / "Kit.sf2", dir / "back").value(); });
         // The bank and program fields are folded into the one presetKey the other multi-preset
         // rows use as well. A region without a preset bank is passed on without a key.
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
         // Maps an instrument's index in the file to its preset key. GIG keeps bank and program on
         // the instrument and not on the region, so the two lists have to be joined by
         // sourceInstrumentIndex. An instrument without a MIDI bank gets no entry, and its regions
         // get no preset key.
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
               // The writer gets one preset's part at a time, and its warnings join those of the
               // earlier parts. A loss that occurs in two presets can therefore appear as two
               // lines, each with its own count.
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
               // The export starts from a template instrument in the source tree's resources, so
               // this row needs QM_SOURCE_RESOURCES to point at a folder that holds it.
               const auto result =
                   kontakt::export_kontakt_v3(part, file.string(), nullptr, "patch_and_samples", {},
                                              fs::path(QM_SOURCE_RESOURCES) / "kontakt_v3_template.nki");
               add_warnings(warnings, Json(result.warnings));
               Json answer{{"warnings", Json::array()}};
               api::add_forward_only_loop_warnings(answer, part, {"a Kontakt v3 zone", false});
               add_warnings(warnings, answer["warnings"]);
               // A null report is enough here, because per_preset_files reads nothing but the path
               // of each part back. The warnings have already been taken from the result.
               return Json();
             },
             [](const fs::path& file) {
               // The instrument's XML has to be found inside the written file before it can be
               // parsed. Both value() calls throw when their step fails, so a file without
               // readable XML cannot pass as an instrument with no zones.
               const auto xml = kontakt::find_kontakt_v3_xml(slurp(file));
               return quiet([&] {
                 return kontakt::read_kontakt_v3(xml.value(), file.string(), file.stem().string()).value();
               })["regions"];
             });
       },
       {{Property::Presets, kept()},
        {Property::KeySwitches, named("Kontakt v3 as written here stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, kept()},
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
         // Each KMP file is read into a numbered folder of its own, back0, back1 and so on, so
         // that one file's extracted samples cannot replace those of another with the same name.
         int n = 0;
         for (const Json& file : report["kmp_files"]) {
           const Json read =
               korg::read_kmp(file["kmp_path"].get<std::string>(), (dir / ("back" + std::to_string(n++))).string());
           for (Json r : read["regions"]) {
             // The velocity range comes from the export report, which lists it for each file, and
             // replaces whatever the reader put in the record. Without it, regions from several
             // velocity layers could not be told apart once they stand in one list.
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
         // Declared before the request, so that the storage roots are in place while the export
         // runs and until the file has been read back.
         test::StorageSandbox sandbox;
         sandbox.roots().register_root(dir.parent_path().string());
         api::SfzProjectExport request({{"project_name", "Kit"},
                                        {"output_dir", dir.string()},
                                        {"format", "sfz"},
                                        {"bit_depth", "source"},
                                        {"keep_original_names", true}});
         // The export works on a copy of its own, as `regions` is const and is still needed
         // unchanged to compare with what comes back.
         Json copy = regions;
         const Json reply = quiet([&] { return request.run(copy); });
         // The reply may carry no warnings key at all, which counts as an empty list.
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
       // Through its route, which hands the writer the regions as it
       // prepares them.
       [](const Json& regions, const fs::path& dir) {
         Back back;
         // The regions are completed in a copy: one that has no "sample" gets the file name from
         // its path, while a name already present is kept. The loop warnings further down are
         // still worked out from the regions as they were sent.
         Json sent = regions;
         for (Json& r : sent)
           if (!r.contains("sample")) r["sample"] = file_name(r);
         const Json body = {{"project_name", "P"}, {"output_dir", (dir / "out").string()}, {"regions", sent}};
         fs::create_directories(dir / "out");
         test::StorageSandbox sandbox;
         sandbox.roots().register_root(dir.parent_path().string());
         const Json request = app::bind_model("ExportTxProgPayload", body);
         app::ExportPass pass("TXPROG", app::export_region_count(request));
         const Json reply = quiet([&] { return api::export_project_txprog(request); });
         add_warnings(back.warnings, reply.value("warnings", Json::array()));
         add_route_loop_warnings(back.warnings, regions, "a TX16Wx wave", true);
         back.regions =
             quiet([&] { return tx16wx::read_txprog(reply["txprog_path"].get<std::string>()).value(); })["regions"];
         return back;
       },
       {{Property::Presets, one_instrument},
        {Property::KeySwitches, named("stores no key switches")},
        {Property::KeyTracking, named("track the keyboard at other than 100 cents a key")},
        {Property::Envelope, kept()},
        {Property::ForwardLoop, kept()},
        {Property::PingPongLoop, named("loops forward only")},
        {Property::FloatOvers, named("lowered below full scale")},
        {Property::RoundRobins, named("round-robin take(s) were left out")},
        {Property::Choke, kept()},
        {Property::Pan, kept()},
        {Property::Cents, kept()},
        {Property::Stacked, kept()},
        {Property::OffsetZones, kept()},
        {Property::SixChannels, refused("is not plain RIFF/WAVE")}}},
      {"PPF voice",
       [](const Json& regions, const fs::path& dir) {
         Back back;
         // Gathers the regions by layer index, as the writer takes one group for each layer. The
         // map sorts by index, and a region without one goes to layer 0: layers 2, 0, 2 give a
         // first group with one region and a second with two. Gaps in the numbering leave no empty
         // groups.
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
         // The writer keeps a second list for what concerns note-on. Both belong in the row's
         // warnings, since the cells do not say which of the two their words come from.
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
         // The export fills an existing library instead of starting from nothing, so a template is
         // built and written to disk first. The change to the first part's elements has to come
         // before write_library, because export_x7l is given the path and not the object in
         // memory. The result goes to another file and the template stays as it was.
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
         // No loop warnings are added here on the route's behalf, so the words in the ping-pong
         // cell have to come from this writer's own report.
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
         // The regions are compared as read, without joined_runs, unlike the other three kit rows.
         // The kit's range and tracking cells thus rest on what the SFZ parser gives back
         // directly.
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
         // The kit holds one drum a key, so a region sent over several keys comes back in pieces.
         // They are put together again before the comparison; otherwise a kept range and its key
         // tracking would look like many unrelated zones.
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
         // This route nests the writer's report in its reply, so the warnings are taken from there
         // and not from the top level as in the other kit rows.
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
         // The name is replaced in every region here, unlike the TX16Wx program row, which leaves
         // an existing one alone. The files of the set are then named from the audio file that
         // each region really plays.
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
           // A file without sampler metadata still makes a region, from an empty object: it gets
           // its path, keys and velocities below but no root, tuning or loop. Such a loss shows up
           // as a difference in the comparison and not as an error while reading.
           Json r = model::read_wav_sampler_metadata(wav).value_or(Json::object());
           r["absolute_path"] = wav.string();
           // The fields taken from the manifest are set after the metadata has been read, so they
           // win over a key or velocity range the file itself may hold.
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
// The properties of the writers' table whose cells say how a writer holds
// each kind of difference the grid finds.
std::vector<Property> properties_of(grid::Kind kind) {
  using grid::Kind;
  // A kind may lean on several properties, and a warning fitting one of them is enough to name it.
  // Volume and Trigger have no column in the table, so for them the words have to come from the
  // writer's GridRow. Legato shares the key switch cell.
  switch (kind) {
    case Kind::Voices: return {Property::Stacked, Property::Presets, Property::OffsetZones};
    case Kind::RoundRobin: return {Property::RoundRobins};
    case Kind::KeySwitch: return {Property::KeySwitches};
    case Kind::Legato: return {Property::KeySwitches};
    case Kind::Sample: return {Property::FloatOvers, Property::SixChannels, Property::OffsetZones};
    case Kind::Pitch: return {Property::KeyTracking, Property::Cents};
    case Kind::Loop: return {Property::ForwardLoop, Property::PingPongLoop};
    case Kind::Envelope: return {Property::Envelope};
    case Kind::Pan: return {Property::Pan};
    case Kind::Volume: return {};
    case Kind::Choke: return {Property::Choke};
    case Kind::Trigger: return {};
    case Kind::Count: break;
  }
  return {};
}

// Looks up what goes beyond the cells for one writer: further warning words by kind, the steps in
// which it holds a level, and its known open losses. The keys have to be spelled exactly like the
// names in writers(), because a name not found here quietly gets the empty row.
const GridRow& row_of(const std::string& writer) {
  using grid::Kind;
  static const std::map<std::string, GridRow> rows = [] {
    std::map<std::string, GridRow> r;
    r["TX16Wx program"].words[Kind::Loop] = {"loop disabled"};
    r["TX16Wx kit"].words[Kind::Pitch] = {"a kit key shifts at most", "tuned apart from the first"};
    r["TX16Wx kit"].words[Kind::Envelope] = {"with an amp envelope apart from the first",
                                             "amp envelope stage longer than"};
    r["Kontakt v3"].words[Kind::Envelope] = {"longer than a Kontakt v3 Group holds"};
    r["Nord project"].words[Kind::Voices] = {"velocity layers play together"};
    r["MEDELI voice"].words[Kind::Sample] = {"end at their loop end"};
    // One assignment fills both MEDELI rows, the right-hand one first. The map keeps its nodes in
    // place while it grows, so creating the second entry does not disturb the first.
    r["MEDELI voice"].words[Kind::Envelope] =
        r["MEDELI kit"].words[Kind::Envelope] = {"the longest a MEDELI zone holds"};
    r["MEDELI kit"].words[Kind::Voices] = {"left out: the MEDELI range starts at"};
    r["MEDELI kit"].words[Kind::Sample] = {"end at their loop end"};
    r["MEDELI kit"].words[Kind::Choke] = {"a MEDELI kit key holds one Exclusive Group"};
    r["PPF voice"].words[Kind::Voices] = {"no voice element left for this group"};
    r["Nord project"].words[Kind::Volume] = {"Zone volume, pan and tune are not written"};
    // This list is assigned before the loop below appends the words about stereo halves to it. The
    // other way round, the assignment would throw the appended words away.
    r["PPF kit"].words[Kind::Voices] = {"has no element in the template"};
    // A stereo drum's halves a few cents apart are merged into one stereo
    // sample at the left half's tuning, and named.
    for (const char* kit : {"TX16Wx kit", "PPF kit"})
      r[kit].words[Kind::Voices].push_back("play at their left half's tuning");
    // One half of a stereo drum kept, the other left out and named.
    r["SFZ kit"].words[Kind::Pan] = r["SFZ kit"].words[Kind::Sample] =
        r["SFZ kit"].words[Kind::Envelope] = {"one kit key holds one drum"};
    // The same words are entered under two kinds, because a dropped stereo half can show itself
    // both in which sample sounds and in where it is panned. The grid asks for words kind by kind.
    r["TX16Wx kit"].words[Kind::Sample] = r["TX16Wx kit"].words[Kind::Pan] = {"is the right half of the stereo drum"};
    r["PPF kit"].words[Kind::Sample] = r["PPF kit"].words[Kind::Pan] = {"right half(s) of stereo drums were left out"};
    r["Korg KMP"].words[Kind::Sample] = r["Korg KMP"].words[Kind::Loop] = {"a KMP plays one zone a key"};
    // An X7L key bank's level is linear, 127 at 0 dB: its steps widen as
    // the level falls (0.07 dB at the top, 6 dB at its lowest, -42 dB);
    // above 0 dB and below its lowest level a volume is named.
    r["X7L"].resolution.volume_held = [](double db) {
      // Rounds the wanted gain to the nearest whole level and gives back the decibels that level
      // stands for. For -6 dB, 127 times 0.501 is about 63.7, held as 64, which plays at about
      // -5.95 dB.
      const double level = std::nearbyint(127.0 * std::pow(10.0, db / 20.0));
      // Out of range, the wanted value comes back unchanged, so the rounding excuses no difference
      // and the loss still has to be named. For -50 dB the level would be about 0.4, which rounds
      // to 0 and falls below 1. The test also keeps zero away from the logarithm.
      return level < 1.0 || level > 127.0 ? db : 20.0 * std::log10(level / 127.0);
    };
    r["X7L"].words[Kind::Volume] = {"were written at 0 dB", "were written silent"};
    // A MEDELI voice zone's level is linear too, 100 at 0 dB, 127 at its
    // top (+2.1 dB, named where it is passed).
    r["MEDELI voice"].resolution.volume_held = [](double db) {
      // The range test below comes after this rounding, so a value slightly outside can still be
      // held. For -45 dB the level is about 0.56, which rounds to 1 and plays at -40 dB. At +2 dB
      // it is 126, about 2.01 dB, while +3 dB would need 141 and is returned as asked.
      const double level = std::nearbyint(100.0 * std::pow(10.0, db / 20.0));
      return level < 1.0 || level > 127.0 ? db : 20.0 * std::log10(level / 100.0);
    };
    r["MEDELI voice"].words[Kind::Volume] = {"were written silent", "louder than the MEDELI level allows"};
    r["Korg KMP"].words[Kind::Volume] = {"KMP stores no zone volume"};
    r["WAV/AIFF set"].words[Kind::Volume] = {"stores no zone volume"};
    // A kit zone holds its level in the same byte.
    r["MEDELI kit"].resolution.volume_held = r["MEDELI voice"].resolution.volume_held;
    // Copied from the voice row, so that row's volume words have to be set before this line;
    // earlier, an empty list would be copied without any error.
    r["MEDELI kit"].words[Kind::Volume] = r["MEDELI voice"].words[Kind::Volume];
    // Losses the banks show that no warning names yet.
    // None is left; a loss found later is entered as
    //   r[writer].open[kind] = {"what is lost", {"TimGM6mb", "FluidR3_GM"}};
    // until its writer names or keeps it.
    return r;
  }();
  // A static object, so that the reference returned for a writer without an entry stays valid
  // after the call.
  static const GridRow plain;
  const auto at = rows.find(writer);
  return at == rows.end() ? plain : at->second;
}

// Whether the warnings name a difference of this kind: a line with the
// words of one of the writer's cells for it, or of its row, and a count.
bool grid_named(const Writer& writer, const GridRow& row, grid::Kind kind, const Json& warnings) {
  std::vector<std::string> words;
  for (Property p : properties_of(kind)) {
    const auto cell = writer.cells.find(p);
    // Only named cells lend their words; a refused or elsewhere cell holds a reason that is no
    // warning text. Empty words are left out because find matches an empty string in any line,
    // which would make every difference look named.
    if (cell != writer.cells.end() && cell->second.kind == Cell::Named && !cell->second.words.empty())
      words.push_back(cell->second.words);
  }
  if (const auto more = row.words.find(kind); more != row.words.end())
    words.insert(words.end(), more->second.begin(), more->second.end());
  for (const Json& w : warnings) {
    // A warning that is an object is searched in its printed JSON form, so the words can match
    // inside any of its fields.
    const std::string text = w.is_string() ? w.get<std::string>() : w.dump();
    // A digit anywhere in the line is taken as the count. The characters are compared directly
    // rather than through isdigit, which is undefined for the negative char values that non-ASCII
    // text can give.
    if (!std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    for (const std::string& word : words)
      if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

void expect_grid_kept_or_named(const Writer& writer, const GridRow& row, const Json& regions, const Back& back) {
  // The axes come from the regions sent and serve both grids, so probe for probe the two sides are
  // played with the same input. Axes taken from each side by itself would place the probes
  // differently as soon as a range changed.
  const grid::Axes axes = grid::axes_of(regions);
  // The writer's resolution goes into the comparison, so a level that moved merely to the nearest
  // step the format can hold need not be named as a loss.
  const grid::Differences found =
      grid::compare(grid::probe_grid(regions, axes), grid::probe_grid(back.regions, axes), row.resolution);
  for (const auto& [kind, count] : found.count) {
    const std::vector<Property> properties = properties_of(kind);
    // One elsewhere cell excuses the whole kind. For GIG, the key switch cell takes both KeySwitch
    // and Legato differences out of the check; for the SFZ project, the six-channel cell does so
    // for all Sample differences.
    const bool elsewhere = std::any_of(properties.begin(), properties.end(), [&](Property p) {
      const auto cell = writer.cells.find(p);
      return cell != writer.cells.end() && cell->second.kind == Cell::Elsewhere;
    });
    if (elsewhere || row.open.count(kind)) continue;
    // An EXPECT and not an ASSERT, so that one run reports every unnamed kind. The message gives
    // the number of probes and the first that differs, as a place to start from; first.at throws
    // if a counted kind has no first probe recorded.
    EXPECT_TRUE(grid_named(writer, row, kind, back.warnings))
        << count << " probe(s) differ by " << grid::name_of(kind) << ", unnamed; the first " << found.first.at(kind)
        << "\nwarnings " << back.warnings.dump();
  }
}

std::vector<std::string> region_fields() {
  std::vector<std::string> out;
  // The names come from the request model itself, so a field added to the saved region shows up
  // here without a second list to maintain. The model name is compared as text through
  // string_view. If no model has that name, the result is empty.
  for (const app::ModelDef& def : app::saved_region_models())
    if (std::string_view(def.name) == "SaveSFZRegion")
      for (const app::FieldDef& field : def.fields) out.emplace_back(field.name);
  return out;
}

const std::map<std::string, std::vector<std::string>>& column_groups() {
  static const std::map<std::string, std::vector<std::string>> groups = [] {
    // The groups left empty here are filled below from the lists in the model's schema, while the
    // others are written out by hand. A field added by hand should go into one group only, as
    // column_group stops at the first that holds it.
    std::map<std::string, std::vector<std::string>> g = {
        {"sample", {"sample", "absolute_path", "filePath", "samplePath", "export_source_path", "samplePoolItemId"}},
        {"keys and velocities", {"pitch_keycenter", "lokey", "hikey", "lovel", "hivel"}},
        {"span played",
         {"start", "end", "sampleStart", "sampleEnd", "trimStart", "trimEnd", "cutAfterLoopApplied", "cutFade",
          "sample_start", "offset"}},
        {"loop", {"loop_start", "loop_end", "loop_mode", "sf2LoopMode", "loopEnabled"}},
        {"loop crossfade",
         {"loop_crossfade", "loop_crossfade_ms", "loop_crossfade_samples", "loop_crossfade_type",
          "loop_crossfade_curve_amount", "loop_crossfade_filter_frequency", "loopCrossfadeCurveAmount",
          "loopCrossfadeFilterFrequency", "loopCrossfadeSamples"}},
        {"volume", {"volume"}},
        {"pan", {"pan"}},
        {"tuning", {"fine_tune", "coarse_tune", "tune"}},
        {"key tracking", {"pitch_keytrack", "fixed_pitch"}},
        {"effects", {"fx_group_id"}},
        {"round robin",
         {"seq_length", "seq_position", "roundRobinIndex", "roundRobin", "round_robin", "roundRobinChain"}},
        {"trigger", {"trigger", "articulation", "one_shot", "drum_one_shot"}},
        {"legato",
         {"type", "legatoDirection", "sourceNote", "targetNote", "sourceVelocity", "targetVelocity", "preTriggerTime",
          "overlapTime"}},
        {"choke", {"chokeGroup"}},
        {"amp envelope", {}},
        {"amp delay and hold", {}},
        {"pitch envelope", {}},
        {"filter", {}},
        {"sends", {}},
        {"second decay", {"drum_decay2", "drum_decay2_level"}},
        {"PPF envelope notes", {"ppf_eg_fields", "ppf_center_note"}},
        {"MEDELI notes", {"medeli"}},
        {"presets",
         {"sf2PresetIndex", "sf2PresetBank", "sf2PresetProgram", "sf2PresetName", "sf2PresetZoneIndex", "drum_kit"}},
    };
    // Creates the key switch group, which has no entry above, from the same list that
    // keyswitch_keys reads. Since these groups copy the model's lists, a field added to
    // FILTER_FIELDS, for example, joins the "filter" column without a change here.
    g["key switches"].assign(model::KEYSWITCH_FIELDS.begin(), model::KEYSWITCH_FIELDS.end());
    g["amp envelope"].assign(std::begin(model::AMP_ENVELOPE_FIELDS), std::end(model::AMP_ENVELOPE_FIELDS));
    g["amp delay and hold"].assign(std::begin(model::AMP_DELAY_HOLD_FIELDS), std::end(model::AMP_DELAY_HOLD_FIELDS));
    g["pitch envelope"].assign(std::begin(model::PITCH_ENVELOPE_FIELDS), std::end(model::PITCH_ENVELOPE_FIELDS));
    g["filter"].assign(std::begin(model::FILTER_FIELDS), std::end(model::FILTER_FIELDS));
    g["sends"].assign(std::begin(model::SEND_FIELDS), std::end(model::SEND_FIELDS));
    return g;
  }();
  return groups;
}

// Finds the column a field belongs to, or null when no group lists it. The pointer is to the key
// inside the static map and so stays valid; the loop binds by reference for that reason, as the
// address of a copy would dangle. Groups are searched in alphabetical order.
const std::string* column_group(const std::string& field) {
  for (const auto& [group, fields] : column_groups())
    if (std::find(fields.begin(), fields.end(), field) != fields.end()) return &group;
  return nullptr;
}

// Region fields that no column follows, each with the reason why its value need not survive a
// round trip. The reason is meant to be read by people. A field that a writer turns into sound
// belongs in column_groups instead.
const std::map<std::string, std::string>& unheard_fields() {
  static const std::map<std::string, std::string> fields = {
      {"roundRobinName", "a take's label in the editor"},
      {"regionName", "a label in the editor"},
      {"displayName", "a label in the editor"},
      {"waveName", "the name a written file is given"},
      {"layerIndex", "the editor's layer a region is shown in"},
      {"layerName", "the editor's layer a region is shown in"},
      {"exportInstrumentIndex", "which written instrument holds the region, read by the presets column's writers"},
      {"exportInstrumentName", "the name of the written instrument"},
      {"sf2StackIndex", "the order of stacked zones in the editor"},
      {"imported", "where the region came from"},
      {"groupName", "a label in the editor and the wave export's manifest"},
      {"loopBlockEnabled", "the loop finder's settings, read by no writer"},
      {"loopBlockStart", "the loop finder's settings, read by no writer"},
      {"loopBlockEnd", "the loop finder's settings, read by no writer"},
      {"loopBlockMinLengthSamples", "the loop finder's settings, read by no writer"},
      {"loopBlockMinLengthMs", "the loop finder's settings, read by no writer"},
      {"loopCreatedBy", "who set the loop"},
      {"kontaktGroupName", "a Kontakt instrument's group name, a label"},
      {"kontaktZoneName", "a Kontakt instrument's zone name, a label"},
      {"loopQualityScore", "the loop finder's verdict"},
      {"loopStatus", "the loop finder's verdict"},
      {"loopSeamScore", "the loop finder's verdict"},
      {"loopProcessedFile", "whether the file is a loop-processed copy: the sample column plays it"},
      {"peak_db", "a reading of the audio, not a setting"},
      {"rms_db", "a reading of the audio, not a setting"},
      {"clipping", "a reading of the audio, not a setting"},
      {"channels", "read from the audio, which every writer takes its channels from"},
      {"channel_count", "read from the audio, which every writer takes its channels from"},
      {"channels_str", "read from the audio, which every writer takes its channels from"},
      {"numberOfChannels", "read from the audio, which every writer takes its channels from"},
      {"sampleRate", "read from the audio, which every writer takes its rate from"},
      {"stereoDiff", "a reading of the audio, not a setting"},
      {"recordLength", "how long the take was recorded for"},
      {"tailLength", "how long the take's tail was recorded for"},
      {"captureVelocity", "the velocity the take was played at when recorded"},
      {"is_linked", "the editor's link of a stereo pair's halves"},
  };
  return fields;
}

namespace {

// A plain search by exact name, with null for a name the table does not have. The pointer leads
// into the static list of writers() and need not be freed.
const Writer* writer_named(const std::string& name) {
  for (const Writer& w : writers())
    if (name == w.name) return &w;
  return nullptr;
}

}  // namespace

// Says how one writer treats one column: kept, named in a warning, not a field of its format, or
// the same as a cell of the writers' table. An empty result means that the writer is unknown or
// that no rule covers the group, so a new group in column_groups needs a rule here too.
std::optional<ColumnCell> column_cell(const std::string& writer_name, const std::string& group) {
  const Writer* writer = writer_named(writer_name);
  if (writer == nullptr) return std::nullopt;
  // Points to the property and does not copy the writer's cell, so the writers' table stays the
  // one place where that expectation is written down.
  const auto as = [](Property p) { return ColumnCell{ColumnCell::AsProperty, {}, 0.0, p}; };
  const auto kept_by = [](std::string where, double resolution = 0.0) {
    return ColumnCell{ColumnCell::Kept, std::move(where), resolution};
  };
  const auto named_by = [](std::string words) { return ColumnCell{ColumnCell::Named, std::move(words)}; };
  const auto not_a_field = [](std::string reason) { return ColumnCell{ColumnCell::NotAField, std::move(reason)}; };
  // Columns that the writers' table already answers for. "loop" leads to the forward loop alone,
  // so the column does not say how a writer treats ping-pong loops. These columns are settled
  // before any of the rules by name below are reached.
  static const std::map<std::string, Property> by_property = {
      {"amp envelope", Property::Envelope},
      {"loop", Property::ForwardLoop},
      {"pan", Property::Pan},
      {"tuning", Property::Cents},
      {"key tracking", Property::KeyTracking},
      {"round robin", Property::RoundRobins},
      {"key switches", Property::KeySwitches},
      {"choke", Property::Choke},
      {"span played", Property::OffsetZones},
      {"presets", Property::Presets},
      // A drum's second decay is part of its amp envelope: held as that is.
      {"second decay", Property::Envelope},
  };
  if (const auto p = by_property.find(group); p != by_property.end()) return as(p->second);
  const std::string name = writer_name;
  // The parts of a sound past the four-stage envelope: SoundFont 2 and SFZ
  // hold each as a field of their own, within their steps (timecents,
  // absolute cents, centibels and tenths of a percent for SoundFont 2).
  const bool holds_voice = name == "SoundFont 2" || name == "SFZ project";
  // An SFZ kit's drums keep their amp envelope's delay and hold as opcodes.
  if (group == "amp delay and hold" && name == "SFZ kit") return kept_by("ampeg_delay and ampeg_hold", 0.001);
  // The warning words expected from a writer that cannot hold these parts of a sound. They start
  // at "stores" so that they can match whatever name the writer puts in front.
  static const std::map<std::string, std::string> voice_words = {
      {"amp delay and hold", "stores no amp envelope delay or hold"},
      {"pitch envelope", "stores no pitch envelope"},
      {"filter", "stores no filter"},
      {"sends", "stores no effect sends"},
  };
  // The SFZ kit's delay and hold have been answered just above; reaching this point they would
  // wrongly be expected as a named loss, since that writer is not among those that hold these
  // fields.
  if (const auto v = voice_words.find(group); v != voice_words.end()) {
    if (holds_voice) return kept_by("a field of the format", 0.01);
    // A writer that stores no amp envelope names its delay and hold with it.
    const auto envelope = writer->cells.find(Property::Envelope);
    // The longer words would not be found in a warning that speaks of the envelope alone, so the
    // shorter ones are used for such writers. Korg KMP's cell, "KMP stores no amp envelope", fits
    // this test. The MEDELI kit's "keeps no release stage" does not, so it has to name delay and
    // hold in words of their own.
    if (group == "amp delay and hold" && envelope != writer->cells.end() && envelope->second.kind == Cell::Named &&
        envelope->second.words.find("stores no amp envelope") != std::string::npos)
      return named_by("stores no amp envelope");
    return named_by(v->second);
  }
  // From here on the answers are the same for every writer, up to the two groups of notes that
  // belong to one family of formats. The text says where the field is accounted for, and the
  // resolution stays at 0.
  if (group == "sample") return kept_by("the audio itself, written as the file or the sample data");
  if (group == "keys and velocities") return kept_by("compared region by region by the round-trip table");
  if (group == "volume") return kept_by("heard by the probe grid within the writer's level steps");
  if (group == "loop crossfade") return kept_by("baked into the loop's audio by the export route before the writer");
  if (group == "effects") return kept_by("baked into the audio by the export route's effect rack before the writer");
  if (group == "trigger" || group == "legato")
    return kept_by("heard by the probe grid, or named where a writer leaves such regions out");
  // rfind with position 0 tests for a prefix, so both "PPF voice" and "PPF kit" match. For other
  // writers the column is no field of their format and they owe no warning for it. The MEDELI
  // notes below work the same way.
  if (group == "PPF envelope notes")
    return name.rfind("PPF", 0) == 0 ? kept_by("a PPF element's own envelope notes")
                                     : not_a_field("notes of a PPF voice's own envelope, kept for PPF writers");
  if (group == "MEDELI notes")
    return name.rfind("MEDELI", 0) == 0 ? kept_by("a MEDELI zone's own settings")
                                        : not_a_field("settings of a MEDELI zone, kept for MEDELI writers");
  return std::nullopt;
}

}  // namespace qm::formats::roads
