/*
 * Turns one monolith into an import result: reads its table of contents, extracts the audio
 * payloads and builds one JSON hint per extracted sample, which the later steps fill in. Roots are
 * settled first, then each family of samples gets its key ranges, velocity bands, round robin
 * numbers and layer index, and last each hint becomes either a region or an unresolved region. The
 * order matters: the family octave correction moves roots, so it has to run before key ranges are
 * spread between them, and samples without a root are parked only after the spread so that they do
 * not narrow the real ranges.
 */
#include "formats/kontakt/nki_monolith.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/kontakt/kontakt_chunks.hpp"
#include "formats/kontakt/nki_monolith_extract.hpp"
#include "formats/kontakt/nki_monolith_toc.hpp"
#include "formats/kontakt/nki_name_hints.hpp"
#include "formats/kontakt/nki_octave.hpp"
#include "formats/kontakt/sample_resolver.hpp"
#include "model/decode_probe.hpp"
#include "model/import_report.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"

namespace qm::formats::kontakt {

namespace {

// Names a shift by the note that lands on MIDI 60 in the root formula semitone + (octave + 1 +
// shift) * 12. With shift 1, C3 gives 0 + (3 + 1 + 1) * 12 = 60; with shift 0 it takes C4 to get
// there.
std::string convention_name(int shift) {
  switch (shift) {
    case 1: return "kontakt_c3_60";
    case 0: return "scientific_c4_60";
    case 2: return "middle_c_c2_60";
    case -1: return "middle_c_c5_60";
    default: return "middle_c_octave_shift_" + std::to_string(shift);
  }
}

// Pads to at least four digits: 7 becomes "0007", while 12345 stays whole, so large indexes still
// give distinct ids.
std::string four_digits(std::int64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 4 ? std::string(4 - s.size(), '0') + s : s;
}

// Only the name is lowered, so the suffix has to be passed in lower case.
bool ends_with_lower(const std::string& name, std::string_view suffix) {
  const std::string lower = to_lower(name);
  return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// A sample that cannot be extracted or played does not stop the import. It is recorded as failed
// or unresolved, and a result is returned even when no region comes out of it.
std::optional<Json> read_monolith_nki(std::string_view data, const std::string& project_name,
                                      const std::string& nki_dir, const Json& extract_dir) {
  (void)nki_dir;
  (void)extract_dir;
  // A table that cannot be read comes back as JSON null, so this test has to precede the access to
  // "entries".
  const Json toc = read_monolith_toc(data);
  if (!toc.is_object() || toc.empty()) return std::nullopt;
  const Json& entries = toc["entries"];
  std::int64_t audio_entries = 0;
  // Adds 1 for an entry with a recognised audio header; the kind of other entries is null.
  for (const Json& e : entries) audio_entries += e["kind"].is_string();

  const auto dest = mono_extract_dir(data);
  if (!dest) {
    log_line("NKI IMPORTER", "No writable extraction folder for the monolith.");
    return std::nullopt;
  }
  // The sample list can include files that failed the check after writing, which is why existence
  // and playability are tested again when regions are built.
  const Json extraction = extract_monolith_samples(data, toc, *dest);
  const Json& samples = extraction["samples"];
  log_line("NKI IMPORTER", "Monolith: " + std::to_string(entries.size()) + " TOC entries, " +
                               std::to_string(audio_entries) + " audio, " +
                               std::to_string(extraction["written"].get<std::int64_t>()) + " written, " +
                               std::to_string(extraction["reused"].get<std::int64_t>()) + " reused, " +
                               std::to_string(extraction["verified"].get<std::int64_t>()) + " verified, " +
                               std::to_string(extraction["failed"].size()) + " failed -> " + *dest);
  // One shift for the whole file, used for all names at first. A single family may still be
  // corrected on top of it further down.
  const auto [octave_shift, octave_calibrated] = mono_calibrate_octave(samples);
  Json kind_counts = Json::object();
  for (const Json& s : samples)
    kind_counts[s["kind"].get<std::string>()] = kind_counts.value(s["kind"].get<std::string>(), 0) + 1;
  const std::int64_t ncw_count = kind_counts.value("ncw", 0);

  // The embedded patch only tells whether a zone list exists.
  std::string_view patch;
  for (const Json& e : entries) {
    const std::string name = e.value("name", std::string());
    // Takes the first non-audio entry with a patch extension and stops there, even if its payload
    // turns out to lie outside the data.
    if (e["kind"].is_null() && (ends_with_lower(name, ".nki") || ends_with_lower(name, ".nkm"))) {
      const auto offset = e["abs_offset"].get<std::uint64_t>();
      const auto size = e["size"].get<std::uint64_t>();
      // The offset may be past the end, where substr would throw, and the recorded size is cut to
      // the bytes that are left.
      if (offset < data.size())
        patch = data.substr(static_cast<std::size_t>(offset),
                            static_cast<std::size_t>(std::min<std::uint64_t>(size, data.size() - offset)));
      break;
    }
  }
  // Without a patch these defaults stand: the null zone list selects the fallback mapping label,
  // and the report shows no tags and no zone payload.
  Json zones = nullptr;
  Json chunk_tags = Json::object();
  Json zone_payload = nullptr;
  if (!patch.empty()) {
    zones = parse_kontakt_zones(patch);
    chunk_tags = kontakt_tree_tags(kontakt_tree_for_patch(patch));
    zone_payload = locate_zone_payload(patch);
  }
  const bool native = !zones.is_null();
  const std::string_view mapping_source = native ? model::MAPPING_NATIVE : model::MAPPING_FALLBACK;

  Json hints = Json::array();
  for (const Json& item : samples) {
    Json hint = mono_name_hints(item["file_name"].get<std::string>());
    hint["item"] = item;
    // The fields start as null so that later steps can test them directly, and a root that is
    // still null means that no source has supplied one yet.
    hint["root"] = nullptr;
    hint["loop_start"] = nullptr;
    hint["loop_end"] = nullptr;
    hint["loop_mode"] = "off";
    hint["sample_rate"] = nullptr;
    hint["sample_length"] = nullptr;
    hint["root_source"] = nullptr;
    // Only WAV files are asked for sampler metadata. Other kinds keep a null rate, length and
    // loop, and depend on their name for a root.
    if (item["kind"] == "wav") {
      const auto meta = model::read_wav_sampler_metadata(item["path"].get<std::string>());
      if (meta && meta->is_object() && !meta->empty()) {
        hint["sample_rate"] = meta->value("sample_rate", Json(nullptr));
        hint["sample_length"] = meta->value("num_frames", Json(nullptr));
        const Json centre = meta->value("pitch_keycenter", Json(nullptr));
        // A key centre of 0 is treated as not set, and one above 127 is no MIDI key; in both cases
        // the sample goes on to the file name.
        if (centre.is_number() && centre.get<double>() > 0 && centre.get<double>() <= 127) {
          hint["root"] = centre.get<std::int64_t>();
          hint["root_source"] = "wav_smpl";
        }
        const Json mode = meta->value("loop_mode", Json(nullptr));
        const Json ls = meta->value("loop_start", Json(nullptr));
        const Json le = meta->value("loop_end", Json(nullptr));
        // A loop is taken whole or not at all: the mode must be set and not "loop_off", and the
        // end must lie after the start. Whatever the mode in the file, the hint stores "loop".
        if (mode.is_string() && !mode.get<std::string>().empty() && mode != "loop_off" && ls.is_number() &&
            le.is_number() && le.get<double>() > ls.get<double>()) {
          hint["loop_start"] = ls.get<std::int64_t>();
          hint["loop_end"] = le.get<std::int64_t>();
          hint["loop_mode"] = "loop";
        }
      }
    }
    // The name is consulted only when the metadata gave no root. For A3, semitone 9 and octave 3,
    // shift 1 gives 9 + (3 + 1 + 1) * 12 = 69 and shift 0 gives 57. A result outside 0 to 127
    // leaves the root null, so a WAV can still have its pitch measured.
    if (hint["root"].is_null() && hint["semitone"].is_number()) {
      const std::int64_t semitone = hint["semitone"].get<std::int64_t>();
      const std::int64_t octave = hint["octave"].get<std::int64_t>();
      const std::int64_t candidate = semitone + (octave + 1 + octave_shift) * 12;
      if (candidate >= 0 && candidate <= 127) {
        hint["root"] = candidate;
        hint["root_source"] = "filename";
        // Both fields describe the note as the file name spells it, under the shift of the whole
        // file. A later family correction changes the root but leaves them alone.
        hint["source_note_name"] = format_source_note(semitone, octave);
        hint["source_note_convention"] = convention_name(octave_shift);
      }
    }
    hints.push_back(std::move(hint));
  }

  // Pitch is measured last, because it has to read the audio itself, and only for WAV files that
  // neither metadata nor name could place.
  std::int64_t rootless = 0, attempted = 0, detected = 0;
  for (Json& hint : hints) {
    if (!hint["root"].is_null() || hint["item"]["kind"] != "wav") continue;
    // The count goes on past the limit so that the report can tell how many were left out: with
    // 600 rootless samples, 512 are attempted and 88 skipped.
    if (++rootless > static_cast<std::int64_t>(PITCH_MAX_DETECTIONS)) continue;
    ++attempted;
    const auto [root, confidence] = detect_root_from_audio(hint["item"]["path"].get<std::string>());
    if (root) {
      hint["root"] = *root;
      hint["root_source"] = "pitch_detected";
      hint["root_confidence"] = round_to(confidence, 3);
      ++detected;
    }
  }
  const Json pitch_detection = {
      {"attempted", attempted},
      {"detected", detected},
      {"skipped", std::max<std::int64_t>(0, rootless - static_cast<std::int64_t>(PITCH_MAX_DETECTIONS))}};
  if (rootless > 0) {
    log_line("NKI IMPORTER", "Pitch detection: " + std::to_string(detected) + "/" + std::to_string(attempted) +
                                 " rootless sample(s) resolved from audio");
  }

  // The map iterates in alphabetical order, so this vector keeps the families in first-seen order;
  // a family's position in it becomes its layer index.
  std::vector<std::string> families;
  std::map<std::string, std::vector<std::size_t>> members_of;
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const std::string family = mono_group_name(hints[i]["item"]["file_name"]);
    hints[i]["family"] = family;
    if (members_of.find(family) == members_of.end()) families.push_back(family);
    // Members are held as indexes into hints, so each step below changes the one shared hint and
    // not a copy.
    members_of[family].push_back(i);
  }

  Json octave_calibration = Json::object();
  for (std::size_t f = 0; f < families.size(); ++f) {
    const std::string& family = families[f];
    const std::vector<std::size_t>& idx = members_of[family];
    Json members = Json::array();
    for (std::size_t i : idx) members.push_back(hints[i]);
    // The calibration works on copies of the members and only returns a shift in semitones; the
    // loop below applies it to the hints themselves. The report keeps the calibration without its
    // "deltas".
    const Json calibration = calibrate_family_octave(members);
    Json stored = calibration;
    stored.erase("deltas");
    octave_calibration[family] = stored;
    const std::int64_t shift = calibration["shift"].get<std::int64_t>();
    if (shift != 0) {
      for (std::size_t i : idx) {
        Json& h = hints[i];
        // Only roots read from names depend on an octave convention, so those from metadata or
        // measured pitch stay put. With a shift of 12, a name root of 48 becomes 60. One that
        // would leave 0 to 127 keeps its old root and its "filename" source.
        if (h["root_source"] != "filename" || h["root"].is_null()) continue;
        const std::int64_t corrected = h["root"].get<std::int64_t>() + shift;
        if (corrected < 0 || corrected > 127) continue;
        h["root"] = corrected;
        h["root_source"] = "filename+octave_calibrated";
        h["octave_correction"] = shift;
      }
      log_line("NKI IMPORTER", "Octave calibration: " + quoted(family) + " filename roots corrected by " +
                                   (shift > 0 ? "+" : "") + std::to_string(shift) + " semitones (" +
                                   std::to_string(calibration["agreed"].get<std::int64_t>()) + "/" +
                                   std::to_string(calibration["probes"].get<std::int64_t>()) + " probes agree)");
    }

    // Holds one root per rooted member, duplicates included, while by_root gathers the members
    // that share a root and root_order keeps the order in which roots first appear.
    std::vector<std::int64_t> roots;
    std::vector<std::int64_t> root_order;
    std::map<std::int64_t, std::vector<std::size_t>> by_root;
    for (std::size_t i : idx) {
      if (hints[i]["root"].is_null()) continue;
      const std::int64_t root = hints[i]["root"].get<std::int64_t>();
      roots.push_back(root);
      if (by_root.find(root) == by_root.end()) root_order.push_back(root);
      by_root[root].push_back(i);
    }
    const auto key_ranges = mono_spread_key_ranges(roots);
    for (std::int64_t root : root_order) {
      // Samples on one root share its key range and are told apart by velocity. The bands are
      // worked out on a small array in the same order as by_root, so element k of one belongs to
      // member k of the other.
      Json group = Json::array();
      for (std::size_t i : by_root[root]) group.push_back(Json{{"vel_high", hints[i]["vel_high"]}});
      mono_velocity_bands(group);
      for (std::size_t k = 0; k < by_root[root].size(); ++k) {
        Json& h = hints[by_root[root][k]];
        h["low_vel"] = group[k]["low_vel"];
        h["high_vel"] = group[k]["high_vel"];
        // The lookup throws for an absent root, so the spread has to return a range for each root
        // passed in.
        h["low_key"] = key_ranges.at(root).first;
        h["high_key"] = key_ranges.at(root).second;
      }
    }
    // Samples still without a root go on single keys from 0 upwards at full velocity, so they stay
    // reachable. The counter starts again for each family, and from the 128th such sample on they
    // all share key 127, where the next step makes them round robins.
    std::int64_t park = 0;
    for (std::size_t i : idx) {
      Json& h = hints[i];
      if (!h["root"].is_null()) continue;
      const std::int64_t key = std::min<std::int64_t>(127, park++);
      h["root"] = key;
      h["low_key"] = key;
      h["high_key"] = key;
      h["low_vel"] = 1;
      h["high_vel"] = 127;
      h["root_source"] = "unmapped";
    }
    // Round robins: members with identical boxes, in first-seen order.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> box_order;
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, std::vector<std::size_t>> boxes;
    for (std::size_t i : idx) {
      const Json& h = hints[i];
      // All four limits are set by now: rooted members got theirs from the spread and the velocity
      // bands, the others from parking.
      const auto box = std::make_tuple(h["low_key"].get<std::int64_t>(), h["high_key"].get<std::int64_t>(),
                                       h["low_vel"].get<std::int64_t>(), h["high_vel"].get<std::int64_t>());
      if (boxes.find(box) == boxes.end()) box_order.push_back(box);
      boxes[box].push_back(i);
    }
    for (const auto& box : box_order) {
      const auto& group = boxes[box];
      for (std::size_t k = 0; k < group.size(); ++k) {
        // Numbering starts at 0, so three samples in one box get 0, 1 and 2, while a sample alone
        // in its box gets null.
        hints[group[k]]["rr_index"] = group.size() >= 2 ? Json(k) : Json(nullptr);
      }
    }
    for (std::size_t i : idx) hints[i]["layer_index"] = f;
  }

  Json regions = Json::array();
  Json unresolved = Json::array();
  Json missing = Json::array();
  std::int64_t unsupported = 0;
  // Each hint ends as exactly one region or one unresolved region, judged by the file that is on
  // disk now.
  for (const Json& h : hints) {
    const Json& item = h["item"];
    const std::string toc_name = item.value("toc_name", std::string());
    // The name from the table is preferred, because the file name may have been cleaned or
    // numbered to make it unique.
    const std::string original_ref = toc_name.empty() ? item["file_name"].get<std::string>() : toc_name;
    const std::string path = item["path"].get<std::string>();
    const bool exists = is_regular_file_follow(path);
    const bool playable = exists && model::is_playable_sample(path);
    // The id follows the entry's place in the table, counted from 1, so index 0 gives
    // "nki_mono_0001". Entries without audio leave gaps in the numbering.
    const std::string id = "nki_mono_" + four_digits(item["index"].get<std::int64_t>() + 1);
    if (!playable) {
      // The two cases are reported apart: an absent file is listed by name, while one that is
      // present but not playable is only counted and keeps its path in the unresolved entry.
      if (!exists) missing.push_back(original_ref);
      else ++unsupported;
      const Json probe = exists ? model::probe_audio(path) : Json(nullptr);
      Json u = Json::object();
      u["id"] = id;
      u["name"] = original_ref;
      u["originalSampleReference"] = original_ref;
      u["resolvedAudioPath"] = exists ? Json(path) : Json(nullptr);
      u["sourceAudioPath"] = exists ? Json(path) : Json(nullptr);
      u["absolute_path"] = exists ? Json(path) : Json(nullptr);
      u["is_linked"] = true;
      u["mapping_source"] = mapping_source;
      u["resolution_status"] = exists ? model::RESOLUTION_UNSUPPORTED_CONTAINER : model::RESOLUTION_MISSING;
      u["decode_status"] = probe.is_object() ? probe.value("decode_status", Json(nullptr)) : Json(model::DECODE_FAILED);
      u["decode_error"] = probe.is_object() ? probe.value("decode_error", Json(nullptr))
                                            : Json("extracted file is not on disk");
      u["playable"] = false;
      u["detail"] = exists ? to_upper(item["kind"].get<std::string>()) + " payload was extracted but needs a decoder"
                           : std::string("extracted file is not on disk");
      unresolved.push_back(std::move(u));
      continue;
    }
    const Json rate = h["sample_rate"];
    Json r = Json::object();
    r["id"] = id;
    r["name"] = original_ref;
    r["sample_path"] = path;
    r["sample_id"] = id;
    r["low_key"] = h["low_key"];
    r["high_key"] = h["high_key"];
    r["root_key"] = h["root"];
    r["low_vel"] = h["low_vel"];
    r["high_vel"] = h["high_vel"];
    // Optional fields are read with a null default here and below, since the source note and the
    // confidence exist only on hints whose root came from a name or from measured pitch.
    r["round_robin"] = h.value("rr_index", Json(nullptr));
    r["layerIndex"] = h["layer_index"];
    r["layerName"] = h["family"];
    r["layer_group_name"] = h["family"];
    r["group_name"] = h["family"];
    // No envelope, gain or tuning is taken from the patch, so the envelope stays null and the rest
    // neutral.
    r["ampeg_attack"] = nullptr;
    r["ampeg_decay"] = nullptr;
    r["ampeg_sustain"] = nullptr;
    r["ampeg_release"] = nullptr;
    r["volume"] = 0.0;
    r["pan"] = 0.0;
    r["fine_tune"] = 0;
    r["coarse_tune"] = 0;
    // An absent or zero rate becomes 44100, which covers each sample that had no WAV metadata.
    r["sample_rate"] = rate.is_number() && rate.get<double>() != 0 ? rate : Json(44100);
    r["sample_length"] = h["sample_length"].is_null() ? Json(0) : h["sample_length"];
    r["sourceNoteName"] = h.value("source_note_name", Json(nullptr));
    r["sourceNoteConvention"] = h.value("source_note_convention", Json(nullptr));
    r["rootKeySource"] = h["root_source"];
    r["rootKeyConfidence"] = h.value("root_confidence", Json(nullptr));
    r["loop_start"] = h["loop_start"];
    r["loop_end"] = h["loop_end"];
    r["loop_mode"] = h["loop_mode"];
    // The list receives what the schema step returns, not r itself; the "pitch_keycenter" read
    // further down is not set here and comes from that step.
    regions.push_back(apply_app_region_schema(r, original_ref, path, mapping_source));
  }

  Json warnings = Json::array();
  if (ncw_count != 0) {
    warnings.push_back(std::to_string(ncw_count) +
                       " sample(s) are NCW (Kontakt compressed audio); they were extracted byte-exact but cannot be "
                       "played until an NCW decoder exists.");
  }
  if (!extraction["failed"].empty())
    warnings.push_back(std::to_string(extraction["failed"].size()) + " sample(s) failed to extract.");

  const auto region_count = static_cast<std::int64_t>(regions.size());
  Json report = model::build_import_report(region_count, audio_entries, region_count, unsupported, missing, warnings,
                                           Json::array());
  // Starting each source at 0 makes the report list all five even when unused. The count runs over
  // the hints, so samples that ended as unresolved are included.
  Json sources = {
      {"wav_smpl", 0}, {"filename", 0}, {"filename+octave_calibrated", 0}, {"pitch_detected", 0}, {"unmapped", 0}};
  for (const Json& h : hints) {
    if (h["root_source"].is_string() && sources.contains(h["root_source"].get<std::string>())) {
      sources[h["root_source"].get<std::string>()] = sources[h["root_source"].get<std::string>()].get<std::int64_t>() +
                                                     1;
    }
  }
  std::int64_t resolved_roots = 0;
  for (const Json& r : regions) resolved_roots += r.value("pitch_keycenter", Json(60)) != 60;
  Json layers = Json::array();
  for (const std::string& f : families) layers.push_back(f);
  report["sample_storage"] = "monolith";
  report["instruments_found"] = region_count > 0 ? 1 : 0;
  report["zones_seen"] = audio_entries;
  // Covers every way an audio entry can miss becoming a region, be it empty, failed or unplayable:
  // 10 entries and 7 regions give 3.
  report["zones_skipped"] = audio_entries - region_count;
  report["encrypted"] = false;
  report["monolith"] = true;
  report["toc_entries"] = entries.size();
  report["audio_entries"] = audio_entries;
  report["samples_written"] = extraction["written"];
  report["samples_reused"] = extraction["reused"];
  report["samples_verified"] = extraction["verified"];
  report["samples_failed"] = extraction["failed"];
  report["extracted_samples_dir"] = *dest;
  report["sample_kinds"] = kind_counts;
  report["ncw_samples"] = ncw_count;
  report["requires_ncw_decode"] = ncw_count > 0;
  report["patch_chunk_tags"] = chunk_tags;
  report["kontakt_zone_payload"] = zone_payload;
  report["zones_unmapped"] = sources["unmapped"];
  report["octave_shift"] = octave_shift;
  report["octave_calibrated"] = octave_calibrated;
  report["pitch_detection"] = pitch_detection;
  report["octave_calibration"] = octave_calibration;
  report["root_key_sources"] = sources;
  report["groups_found"] = layers.size();
  report["group_names"] = layers;
  report["group_source"] = "fallback:sample_name_articulation";
  report["root_keys_resolved"] = resolved_roots;
  model::add_mapping_report(report, regions, native ? "kontakt_zone_tree" : "fallback:wav_smpl+filename");
  model::add_audio_state_report(report, regions, unresolved);

  Json result = Json::object();
  result["project_name"] = project_name;
  result["layer_group_name"] = project_name;
  // The lists are moved out from here on, so everything in the report that reads them has to be
  // filled in above.
  result["regions"] = std::move(regions);
  result["layers"] = std::move(layers);
  result["unresolved_regions"] = std::move(unresolved);
  result["extracted_samples_dir"] = *dest;
  result["import_report"] = std::move(report);
  return result;
}

}  // namespace qm::formats::kontakt
