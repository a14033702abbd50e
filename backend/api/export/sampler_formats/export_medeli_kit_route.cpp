// POST /api/project/export-medeli-kit: one Medeli drum kit from the drum-kit
// layers, on the sampler-format export frame. The layers are flattened into
// drum records here (no loop bake: drums play once), and the writer's
// report gains warnings in plain words.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "http/pieced_answer.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/packed_json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_kit_writer.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

// The member `key` of `record` where it lies, to be changed; null when the
// record is no record or has no such member.
Json* member(Json& record, std::string_view key) {
  return record.is_object() ? const_cast<Json*>(qm::find_key(record, key)) : nullptr;
}

// The drum record of a region whose sample was found: the region with the
// sample path, a drum name, and the choke group it plays in (none when
// neither it nor its layer names one, which the writer reads as a null
// group). The region is taken, with room made once for the members it
// lacks, so that the drums are the request's records and not a second copy
// of them at twice their size; a record that has them all stays where the
// request's reader laid it.
Json drum_record(Json&& region, const fs::path& sample, const Json& layer) {
  const Json& wave_name = model::entry(region, "waveName");
  std::string name = medeli_name_stem(qm::truthy(wave_name) ? qm::value_text(wave_name) : sample.string());
  const Json* own = qm::find_key(region, "chokeGroup");
  Json choke = own != nullptr ? *own : model::entry(layer, "chokeGroup");
  const bool named_choke = own != nullptr || !choke.is_null();
  Json drum = std::move(region);
  auto& members = static_cast<Json::object_t::Container&>(drum.get_ref<Json::object_t&>());
  const std::size_t adds = (qm::find_key(drum, "absolute_path") == nullptr ? 1 : 0) +
                           (qm::find_key(drum, "name") == nullptr ? 1 : 0) + (named_choke && own == nullptr ? 1 : 0);
  if (members.capacity() < members.size() + adds) members.reserve(members.size() + adds);
  drum["absolute_path"] = sample.string();
  drum["name"] = std::move(name);
  if (named_choke) drum["chokeGroup"] = std::move(choke);
  return drum;
}

// What the kit leaves out before the writer: regions without a readable
// sample file, and release takes (a kit key plays every zone at note-on).
struct KitLeftOut {
  std::vector<std::string> unreadable;
  std::vector<std::string> releases;
  // The report's conversions and dither waves, when the writer handed them
  // over packed rather than in the report.
  formats::medeli::KitReportLists lists;
  bool listed = false;
};

// Every region of every layer, in order, as a drum record; a region without
// a sample file is left out under its sample name ("?" without one), a
// release take under its label.
// The drums take the regions out of the layers: nothing reads a layer's
// regions once they are drums.
Json flatten_layers(Json& payload, KitLeftOut& left) {
  std::vector<std::string>& left_out = left.unreadable;
  Json drums = Json::array();
  Json* layers = member(payload, "layers");
  if (layers == nullptr || !qm::truthy(*layers)) return drums;
  if (!layers->is_array()) throw qm::TypeError("the kit's layers are not a list");
  for (Json& layer : *layers) {
    Json* regions = member(layer, "regions");
    if (regions == nullptr || !qm::truthy(*regions)) continue;
    if (!regions->is_array()) throw qm::TypeError("a layer's regions are not a list");
    for (Json& region : *regions) {
      if (!region.is_object()) throw qm::TypeError("a drum-kit region is no record: " + qm::value_repr(region));
      if (model::is_release_take(region)) {
        left.releases.push_back(model::kit_region_label(region));
        continue;
      }
      const std::optional<fs::path> sample =
          find_region_source(region, {"absolute_path", "filePath", "samplePath", "sample"}, std::nullopt, fs::path());
      if (!sample) {
        const Json& name = model::entry(region, "sample");
        left_out.push_back(qm::truthy(name) ? qm::value_text(name) : std::string("?"));
        continue;
      }
      drums.push_back(drum_record(std::move(region), *sample, layer));
    }
  }
  return drums;
}

// "1 -> 3, 9 -> 8": the renumbered groups by their old number.
std::string choke_pairs(const Json& remapped) {
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  for (const auto& [from, to] : remapped.items()) {
    pairs.emplace_back(qm::strict_int(Json(from)), from + " -> " + qm::value_text(to));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string text;
  for (const auto& [old_group, pair] : pairs) text += (text.empty() ? "" : ", ") + pair;
  return text;
}

std::string joined(const Json& list) {
  std::string text;
  for (const Json& entry : list) text += (text.empty() ? "" : ", ") + qm::value_text(entry);
  return text;
}

std::string conversion_parts(const Json& conversions, const KitLeftOut& left) {
  std::size_t resampled = 0, dithered = 0;
  const auto count = [&](const Json& record) {
    if (qm::truthy(model::entry(record, "resampled"))) ++resampled;
    if (qm::truthy(model::entry(record, "dithered"))) ++dithered;
  };
  for (const Json& record : conversions) count(record);
  if (left.listed) left.lists.conversions.each([&](Json&& record) { count(record); });
  std::string parts;
  if (resampled > 0) parts = std::to_string(resampled) + " to 44.1 kHz";
  if (dithered > 0) parts += (parts.empty() ? "" : ", ") + std::to_string(dithered) + " to 16-bit";
  return parts;
}

// The report's findings in plain words, then the left-out count (names are
// in `dropped_regions`).
std::vector<std::string> kit_warnings(const Json& report, const KitLeftOut& left) {
  const std::vector<std::string>& left_out = left.unreadable;
  // Read where they lie: a big kit's list of conversions is most of its
  // report, and a copy of it was held while these lines were made.
  static const Json none = Json::array();
  auto listed = [&](const char* key) -> const Json& {
    const Json& value = model::entry(report, key);
    return qm::truthy(value) ? value : none;
  };
  const Json& conversions = listed("conversions");
  const std::size_t converted = conversions.size() + (left.listed ? left.lists.conversions.size() : 0);
  const Json& round_robin = report_entry(report, "skipped_round_robin");
  const Json& clipped = listed("level_clipped");
  const Json& remapped = listed("choke_remapped");
  const Json& merged = listed("choke_merged");
  const Json& key0 = listed("skipped_key0");
  std::vector<std::string> out;
  if (converted > 0) {
    out.push_back(std::to_string(converted) + " sample(s) converted: " + conversion_parts(conversions, left) +
                  " - the MEDELI kit holds 16-bit waves at 44.1 or 48 kHz only.");
  }
  if (qm::truthy(round_robin)) {
    out.push_back(std::to_string(round_robin.size()) +
                  " round-robin take(s) left out: the MEDELI kit has velocity layers only.");
  }
  if (!clipped.empty()) {
    out.push_back(std::to_string(clipped.size()) +
                  " drum(s) are louder than the MEDELI level allows (+2.1 dB) and were written at +2.1 dB.");
  }
  if (!remapped.empty()) {
    out.push_back("The MEDELI kit has Exclusive Groups 1-8 only; choke group(s) " + choke_pairs(remapped) +
                  " were renumbered.");
  }
  if (!merged.empty()) {
    out.push_back("More than 8 choke groups: group(s) " + joined(merged) +
                  " share Exclusive Group 8 and choke each other on the keyboard.");
  }
  if (!key0.empty()) {
    out.push_back(std::to_string(key0.size()) +
                  " drum(s) on MIDI key 0 left out: the MEDELI range starts at C#-1 (key 1).");
  }
  if (!left.releases.empty()) {
    std::string names;
    for (const std::string& name : left.releases) names += (names.empty() ? "" : ", ") + qm::quoted(name);
    out.push_back(std::to_string(left.releases.size()) +
                  " release take(s) left out: the MEDELI kit plays every zone at note-on, so they would sound with "
                  "the hit: " +
                  names + ".");
  }
  if (!left_out.empty()) {
    out.push_back(std::to_string(left_out.size()) + " region(s) had no readable audio file and were left out.");
  }
  return out;
}

// What the answer says of the drums beyond the writer's report, read before
// the writer may let them go: the lines follow the writer's own, and what
// reading them threw is thrown once the writer has not refused first.
struct DrumNotes {
  std::vector<std::string> lines;
  std::size_t count = 0;
  std::exception_ptr error;
};

DrumNotes drum_notes(const Json& drums) {
  DrumNotes notes;
  notes.count = drums.size();
  try {
    // Read where the drums lie: the kit's one list of them.
    std::vector<const Json*> kit;
    kit.reserve(drums.size());
    for (const Json& drum : drums) kit.push_back(&drum);
    // Its zones loop and its waves hold the pair the import plays.
    notes.lines = model::kit_loss_warnings("A MEDELI kit", std::span<const Json* const>(kit), {true, false});
    // A kit zone's envelope has attack, decay and sustain only.
    std::size_t released = 0;
    for (const Json& drum : drums) {
      const Json& release = model::entry(drum, "ampeg_release");
      released += release.is_number() && std::isfinite(release.get<double>()) ? 1 : 0;
    }
    if (released > 0)
      notes.lines.push_back("A MEDELI kit keeps no release stage: " + std::to_string(released) +
                            " region(s) were written without their ampeg_release.");
    if (auto longer = formats::medeli::long_stages_warning(drums, false)) notes.lines.push_back(std::move(*longer));
  } catch (...) {
    notes.error = std::current_exception();
  }
  return notes;
}

Json with_drum_notes(Json report, DrumNotes&& notes) {
  if (notes.error) std::rethrow_exception(notes.error);
  if (!report.contains("warnings") || !report["warnings"].is_array()) report["warnings"] = Json::array();
  Json& warnings = report["warnings"];
  for (std::string& line : notes.lines) warnings.push_back(std::move(line));
  report["regions_exported"] = notes.count;
  return report;
}

SamplerExportFormat kit_format(Json& payload, const std::shared_ptr<KitLeftOut>& left_out) {
  SamplerExportFormat format;
  format.word = "MEDELI kit";
  format.log_tag = "MEDELI KIT";
  format.extension = ".kit";
  format.lossless = true;
  format.bakes_loops = false;
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"a MEDELI kit zone", false};
  format.reports_left_out = false;  // counted among the report's warnings instead
  // The kit's drums sit in its layers: their samples are checked before
  // the folder is, and the drums are made only once the kit is not refused.
  format.source_files = [&payload](const Json&) { return export_layer_sources(model::entry(payload, "layers")); };
  format.prepare_regions = [&payload, left_out](Json& regions) {
    regions = flatten_layers(payload, *left_out);
    if (regions.empty()) {
      // The shape of every other export: said so rather than "no drums".
      const Json& flat = model::entry(payload, "regions");
      if (flat.is_array() && !flat.empty() && !qm::truthy(model::entry(payload, "layers")))
        throw http::HttpError(422, "The MEDELI kit export takes the kit's drums in \"layers\", each layer with its "
                                   "\"regions\", not in a \"regions\" list: send the kit's layers.");
      throw http::HttpError(422, "This kit has no drums with audio to export.");
    }
    // The pass began without a count: the request's drums sit in its layers.
    app::export_progress::set_total(static_cast<std::int64_t>(regions.size()));
  };
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::medeli::VoiExportError*>(&e) != nullptr;
  };
  format.write = [](const Json& drums, const SamplerExportTarget& target) {
    DrumNotes notes = drum_notes(drums);
    return with_drum_notes(formats::medeli::export_kit(drums, target.output_path), std::move(notes));
  };
  // The frame's own drums: each goes once the writer has made its keys,
  // and the report's long lists come back packed, for the answer to write.
  format.write_own = [left_out](Json& drums, const SamplerExportTarget& target) {
    DrumNotes notes = drum_notes(drums);
    Json report = formats::medeli::export_kit_letting_go(drums, target.output_path, &left_out->lists);
    left_out->listed = true;
    return with_drum_notes(std::move(report), std::move(notes));
  };
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    out.files.emplace_back(text_or_empty(model::entry(report, "path")));
    return out;
  };
  format.answer = [left_out](Json& report, const SamplerExportTarget&) {
    qm::log_raw("[MEDELI KIT EXPORT] path=" + qm::value_text(report_entry(report, "path")) +
                " keys=" + qm::value_text(report_entry(report, "keys")) +
                " zones=" + qm::value_text(report_entry(report, "zones")) +
                " waves=" + qm::value_text(report_entry(report, "waves")));
    const std::vector<std::string> added = kit_warnings(report, *left_out);
    // The report becomes the answer: its list of conversions is a large
    // part of a big kit's, and a copy of it would be held beside it.
    Json answer = std::move(report);
    Json& warnings = answer_warnings(answer);
    for (const std::string& text : added) warnings.push_back(text);
    if (!left_out->unreadable.empty()) {
      Json dropped = Json::array();
      for (const std::string& label : left_out->unreadable) dropped.push_back(label);
      answer["dropped_regions"] = std::move(dropped);
    }
    return answer;
  };
  return format;
}

// The answer, and what the writer handed over of its lists.
struct KitAnswer {
  Json answer;
  std::shared_ptr<KitLeftOut> left;
};

// The kit's layers are read by the checks where they lie, then their
// regions are taken into the drums the writer is given.
KitAnswer run_kit_export(Json& payload) {
  auto left_out = std::make_shared<KitLeftOut>();
  Json answer = run_sampler_export(kit_format(payload, left_out), read_sampler_export_request(payload));
  return {std::move(answer), std::move(left_out)};
}

// The members of the answer that stand in for the lists handed over.
Json* listed_member(Json& answer, std::string_view key, std::string_view inner = {}) {
  Json* at = member(answer, key);
  if (at != nullptr && !inner.empty()) at = member(*at, inner);
  return at != nullptr && at->is_array() ? at : nullptr;
}

// The answer's text a piece at a time, as one text of the whole answer
// reads: compact, its members in order, the handed-over lists written from
// their packed entries, each let go once written.
void write_kit_answer(const Json& answer, formats::medeli::KitReportLists& lists, http::StreamWriter& out) {
  http::PiecedAnswer piece(out);
  const auto list = [&](formats::medeli::SpilledRecords& records) {
    piece += '[';
    bool first = true;
    records.each([&](Json&& record) {
      if (!first) piece += ',';
      first = false;
      piece += to_json_text(record, JsonStyle::Http);
      piece.flush_if_full();
    });
    records.clear();
    piece += ']';
  };
  piece.members(answer, [&](const std::string& key, const Json& value) {
    if (key == "conversions" && value.is_array()) {
      list(lists.conversions);
      return true;
    }
    const Json* waves = qm::find_key(value, "waves");
    if (key != "dither" || waves == nullptr || !waves->is_array()) return false;
    piece.members(value, [&](const std::string& inner, const Json&) {
      if (inner != "waves") return false;
      list(lists.dither_waves);
      return true;
    });
    return true;
  });
  piece.flush();
}

// The whole answer, the lists handed over back in their places.
Json whole_answer(KitAnswer&& done) {
  if (!done.left->listed) return std::move(done.answer);
  const auto unpack = [](formats::medeli::SpilledRecords& records, Json* into) {
    if (into == nullptr) return;
    into->get_ref<Json::array_t&>().reserve(records.size());
    records.each([&](Json&& record) { into->push_back(std::move(record)); });
    records.clear();
  };
  unpack(done.left->lists.conversions, listed_member(done.answer, "conversions"));
  unpack(done.left->lists.dither_waves, listed_member(done.answer, "dither", "waves"));
  return std::move(done.answer);
}

}  // namespace

Json export_project_medeli_kit(const Json& payload) {
  Json copy = payload;
  return export_project_medeli_kit(std::move(copy));
}

Json export_project_medeli_kit(Json&& payload) { return whole_answer(run_kit_export(payload)); }

http::Response export_project_medeli_kit_answer(Json&& payload) {
  KitAnswer done = run_kit_export(payload);
  if (!done.left->listed || listed_member(done.answer, "conversions") == nullptr)
    return http::Response::json(whole_answer(std::move(done)));
  // Every part is written once, and its text let go, before the answer
  // starts: once its head is sent, an answer can no longer become the
  // failure that a value without a text is.
  for (const formats::medeli::SpilledRecords* records : {&done.left->lists.conversions, &done.left->lists.dither_waves})
    records->each([](Json&& record) { (void)to_json_text(record, JsonStyle::Http); });
  (void)to_json_text(done.answer, JsonStyle::Http);
  auto held = std::make_shared<KitAnswer>(std::move(done));
  return http::Response::streamed("application/json", [held](http::StreamWriter& out) {
    write_kit_answer(held->answer, held->left->lists, out);
  });
}

}  // namespace qm::api
