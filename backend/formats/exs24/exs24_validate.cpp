// Document checks and the summary. Findings are issues, never raised; the
// codes, severities and texts are what the import shows the user.
#include "formats/exs24/exs24_parser.hpp"

namespace qm::formats::exs24 {

namespace {

// For findings about the document as a whole or about a keyed record, which carry no file offset.
void add(EXSDocument& doc, const char* severity, const char* code, std::string message) {
  doc.issues.push_back({severity, code, std::move(message), std::nullopt});
}

}  // namespace

void validate_midi_range(std::int64_t value, std::string_view label, std::vector<ValidationIssue>& issues,
                         std::optional<std::int64_t> offset) {
  // Both ends are allowed: 0 and 127 pass, -1 and 128 are reported.
  if (value >= 0 && value <= 127) return;
  issues.push_back(
      {"warning", "MIDI_RANGE", std::string(label) + " is outside 0..127: " + std::to_string(value), offset});
}

// Compares the parsed records with each other and appends what it finds to doc.issues, changing
// nothing else. It needs the final keys of zones, groups and samples, because references are
// looked up by key. Findings come in the order instrument, zones, samples.
void validate_document(EXSDocument& doc) {
  using std::to_string;
  if (!doc.instrument) {
    add(doc, "error", "NO_INSTRUMENT", "No EXS instrument block was found");
  } else {
    // Sets the counts the instrument block declares beside the number of records held under a key.
    // A block whose parsing failed has no record, so it shows up here as a mismatch too.
    const std::pair<const char*, std::pair<std::int64_t, std::size_t>> counts[] = {
        {"zone", {doc.instrument->zone_count, doc.zones.size()}},
        {"group", {doc.instrument->group_count, doc.groups.size()}},
        {"sample", {doc.instrument->sample_count, doc.samples.size()}},
    };
    for (const auto& [kind, pair] : counts) {
      const auto [declared, parsed] = pair;
      // The cast keeps the comparison signed, as the declared count may be any 64-bit value.
      if (declared != static_cast<std::int64_t>(parsed)) {
        add(doc, "warning", "COUNT_MISMATCH",
            "Instrument declares " + to_string(declared) + " " + kind + " blocks, parsed " + to_string(parsed));
      }
    }
  }
  for (const auto& [key, zone_ptr] : doc.zones) {
    const EXSZone& z = *zone_ptr;
    const std::string k = to_string(key);
    // The label is worded only for a value that needs it.
    const auto midi = [&](std::int64_t value, const char* what) {
      // These bounds repeat those of validate_midi_range and must change together with them, since
      // a value let through here does not reach that function.
      if (value < 0 || value > 127) validate_midi_range(value, "zone " + k + " " + what, doc.issues);
    };
    midi(z.root_key, "root key");
    midi(z.key_low, "key low");
    midi(z.key_high, "key high");
    midi(z.velocity_low, "velocity low");
    midi(z.velocity_high, "velocity high");
    // Equal ends are a range of one key and pass; 60 to 59 is reported.
    if (z.key_low > z.key_high) {
      add(doc, "error", "REVERSED_KEY_RANGE",
          "Zone " + k + " key range is " + to_string(z.key_low) + ">" + to_string(z.key_high));
    }
    // Reversed velocities matter only while the zone uses its velocity range. With the range off
    // the order is ignored, though values outside 0..127 have been reported above all the same.
    if (z.velocity_range_enabled && z.velocity_low > z.velocity_high) {
      add(doc, "error", "REVERSED_VELOCITY_RANGE",
          "Zone " + k + " velocity range is " + to_string(z.velocity_low) + ">" + to_string(z.velocity_high));
    }
    // The lookup goes by the keys the walk settled on, header indices or file order, so a
    // reference counts as missing only under that keying. The sample lookup below works alike.
    if (!doc.groups.contains(z.group_index)) {
      add(doc, "error", "MISSING_GROUP_REFERENCE",
          "Zone " + k + " references missing group " + to_string(z.group_index));
    }
    if (!doc.samples.contains(z.sample_index)) {
      add(doc, "error", "MISSING_SAMPLE_REFERENCE",
          "Zone " + k + " references missing sample " + to_string(z.sample_index));
    }
    // An end equal to the start is an empty loop and is reported as well: 100 to 100 fails, 100 to
    // 101 passes. Zones without an enabled loop may hold any values.
    if (z.loop_enabled && z.loop_end <= z.loop_start) {
      add(doc, "warning", "INVALID_LOOP",
          "Zone " + k + " loop end " + to_string(z.loop_end) + " is not after start " + to_string(z.loop_start));
    }
  }
  for (const auto& [key, sample_ptr] : doc.samples) {
    const EXSSample& s = *sample_ptr;
    const std::string k = to_string(key);
    if (s.compressed) {
      // The text shows the record's own name when the file name is empty.
      add(doc, "warning", "COMPRESSED_SAMPLE",
          "Sample " + k + " (" + (s.file_name.empty() ? s.name : s.file_name) +
              ") is marked compressed; external decoding may be required.");
    }
    if (s.channels <= 0 || s.sample_rate <= 0) {
      add(doc, "warning", "INVALID_SAMPLE_METADATA",
          "Sample " + k + " has rate=" + to_string(s.sample_rate) + ", channels=" + to_string(s.channels));
    }
  }
}

qm::Json document_summary(const EXSDocument& doc) {
  qm::Json out = qm::Json::object();
  out["source"] = doc.source_path ? qm::Json(*doc.source_path) : qm::Json(nullptr);
  out["instrument"] = doc.instrument ? qm::Json(doc.instrument->name) : qm::Json(nullptr);
  out["block_count"] = doc.blocks.size();
  out["zones"] = doc.zones.size();
  out["groups"] = doc.groups.size();
  out["samples"] = doc.samples.size();
  // An absent parameter block and one without entries both give 0.
  out["parameters"] = doc.parameters ? doc.parameters->entries.size() : 0;
  out["modulations"] = doc.modulations.size();
  out["plist_blocks"] = doc.plist_blocks.size();
  out["unknown_blocks"] = doc.unknown_blocks.size();
  out["trailing_bytes"] = doc.trailing_data.size();
  qm::Json issues = qm::Json::object();
  // The three severities are present even with a count of 0, so a reader need not test for the
  // key.
  for (const char* severity : {"error", "warning", "info"}) {
    std::int64_t count = 0;
    for (const auto& issue : doc.issues) count += issue.severity == severity ? 1 : 0;
    issues[severity] = count;
  }
  out["issues"] = std::move(issues);
  return out;
}

}  // namespace qm::formats::exs24
