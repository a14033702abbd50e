// read_txprog: the document parse, the zone plan, the regions and, last,
// the summary line, the warnings, the import report and the result record.
#include "formats/tx16wx/tx_reader.hpp"

#include <cstdio>

#include "formats/tx16wx/tx_reader_internal.hpp"
#include "model/import_report.hpp"
#include "common/log.hpp"

namespace qm::formats::tx16wx {

namespace {

using detail::TxReadState;

// Reads the final counts, so it must run after the regions are built.
void summary_line(const std::string& path, const TxReadState& s) {
  qm::log_raw("[TXPROG IMPORTER] Successfully parsed " + path + ": " + std::to_string(s.regions.size()) +
              " playable regions, " + std::to_string(s.missing_refs.size()) + " missing, " +
              std::to_string(s.unsupported_count) + " unsupported");
}

Json warnings_of(const TxReadState& s) {
  Json w = Json::array();
  if (s.unsupported_count != 0)
    w.push_back(std::to_string(s.unsupported_count) + " referenced sample(s) are in a format that cannot be decoded.");
  for (const auto& text : s.prog.matrix_warnings) w.push_back(text);
  for (const auto& [id, matrix] : s.prog.matrices) {
    // A matrix that failed to load is empty here and is passed over; one found but unreadable
    // already has its text in matrix_warnings.
    if (!matrix || !matrix->y_source) continue;
    const std::string& source = *matrix->y_source;
    // These two sources are matched exactly, including case; rows switched by something else were
    // still turned into velocity layers, so the user is told.
    if (source == "Vel" || source == "--") continue;
    w.push_back("Wave matrix '" + matrix->name + "' switches rows by '" + source +
                "', not velocity; its rows were imported as velocity layers.");
  }
  if (s.unreachable_cells != 0)
    w.push_back(std::to_string(s.unreachable_cells) +
                " wave matrix cell(s) have an empty velocity range and can never sound; they were not imported.");
  if (s.zone_limit_reached)
    w.push_back("The program holds more than " + std::to_string(MAX_TXPROG_ZONES) +
                " zones and wave-matrix cells; the rest was not imported.");
  return w;
}

Json report_of(const TxReadState& s) {
  const auto region_count = static_cast<std::int64_t>(s.regions.size());
  Json report = model::build_import_report(region_count, s.zones_seen, region_count, s.unsupported_count,
                                           s.missing_refs, warnings_of(s), Json::array());
  const TxProgram& prog = s.prog;
  report["sample_storage"] = "external";
  // Counts the document's groups, with a program without groups reported as one instrument, while
  // groups_found counts the layers the regions ended up in. The two can differ.
  report["instruments_found"] = prog.groups.empty() ? std::int64_t{1} : static_cast<std::int64_t>(prog.groups.size());
  report["groups_found"] = static_cast<std::int64_t>(s.layer_names.size());
  report["group_names"] = s.layer_names;
  report["group_source"] = "txprog_xml_groups";
  report["zones_seen"] = s.zones_seen;
  report["zones_skipped"] = s.zones_skipped;
  model::add_mapping_report(report, s.regions, "txprog_xml_zones");
  model::add_audio_state_report(report, s.regions, s.unresolved_regions);
  // Counts the matrices the program names, including those that could not be loaded.
  if (!prog.matrix_paths.empty()) report["wave_matrices"] = static_cast<std::int64_t>(prog.matrix_paths.size());
  return report;
}

}  // namespace

std::optional<Json> read_txprog(const std::string& txprog_path, const std::optional<std::string>& extract_dir,
                                bool from_txperf) {
  const std::optional<TxProgram> prog = parse_txprog_document(txprog_path, extract_dir);
  if (!prog) return std::nullopt;
  TxReadState state(*prog, from_txperf);
  // Planning must come first: both steps work on the same state, and the summary and report below
  // read the totals they leave there.
  detail::plan_zones(state);
  detail::build_regions(state);
  summary_line(txprog_path, state);

  // Built before the result because it reads unresolved_regions, which is moved out of the state
  // further down.
  Json report = report_of(state);
  Json result = Json::object();
  result["project_name"] = prog->project_name;
  result["layer_group_name"] = prog->project_name;
  // Copied, not moved, because the drum kit payload below still reads the regions from the state.
  result["regions"] = state.regions;
  // A program that produced no layer names still gets one layer, "Sustain", so the list is not
  // empty.
  result["layers"] = state.layer_names.empty() ? Json::array({"Sustain"}) : Json(state.layer_names);
  result["unresolved_regions"] = std::move(state.unresolved_regions);
  result["extracted_samples_dir"] = prog->extract_dir;
  result["import_report"] = Json::object();
  if (state.drum_kit && !state.drum_kit->empty()) {
    // The kit takes the root element's name when it has text, otherwise the program's file name
    // without its extension.
    const std::string kit_name = (prog->root_name && !prog->root_name->empty()) ? *prog->root_name : prog->project_name;
    Json payload = detail::drum_kit_payload(kit_name, *state.drum_kit, state.regions, *prog);
    report["drum_kit"] = true;
    // The keys are counted while the payload still holds its instruments; they are moved into the
    // result just below.
    report["drum_keys"] = static_cast<std::int64_t>(payload["instruments"][0]["drumKeyAssignments"].size());
    // Replaces the source set by report_of, since a kit's layers come from its keys and not from
    // the group names.
    report["group_source"] = "txprog_wave_matrices";
    result["mode"] = std::move(payload["mode"]);
    result["instruments"] = std::move(payload["instruments"]);
    result["map_mode_detection"] = std::move(payload["map_mode_detection"]);
  }
  // Stored last so that the drum kit fields added above are part of it.
  result["import_report"] = std::move(report);
  return result;
}

}  // namespace qm::formats::tx16wx
