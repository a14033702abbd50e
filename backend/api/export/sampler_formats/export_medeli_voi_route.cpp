// POST /api/project/export-medeli-voi: one Medeli voice, on the
// sampler-format export frame. The envelopes and wave names sent beside the
// regions travel with them to the writer; the writer's report gains
// warnings in plain words.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/file_names.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/packed_json.hpp"
#include "common/text.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_voi_writer.hpp"
#include "http/pieced_answer.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

constexpr std::size_t CLIPPED_SHOWN = 6;

// The envelopes apply only when there is one per region; then a value that
// reads as no number fails the export rather than play a wrong envelope.
void apply_voice_envelopes(Json& regions, const Json& payload) {
  const Json& list = model::entry(payload, "envelopes");
  if (!list.is_array() || list.empty() || !regions.is_array() || list.size() != regions.size()) return;
  apply_envelopes(regions, read_envelopes(payload, true));
}

// A wave name with something other than white space replaces the region's,
// exactly as sent; again only with one name per region.
void apply_wave_names(Json& regions, const Json& payload) {
  const Json& names = model::entry(payload, "wave_names");
  if (!names.is_array() || names.empty() || !regions.is_array() || names.size() != regions.size()) return;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Json& name = names[i];
    if (name.is_string() && !qm::strip(name.get<std::string>()).empty() && regions[i].is_object()) {
      regions[i]["waveName"] = name;
    }
  }
}

// What the writer needs of a region beyond the frame: a drum-kit zone is
// built from its audio (the voice has no kit key to copy it under), and a
// zone without a name takes one from its files. Made in the records
// themselves: the frame's baked ones have room for the name.
void make_voice_regions(Json& regions) {
  if (!regions.is_array()) {
    regions = Json::array();
    return;
  }
  for (Json& region : regions) {
    const Json& meta = model::entry(region, "medeli");
    if (meta.is_object() && !model::entry(meta, "kit_key").is_null()) region["medeli"] = nullptr;
    if (qm::truthy(model::entry(region, "name"))) continue;
    const Json* source = qm::first_truthy(region, {"waveName", "sample", "export_source_path", "absolute_path"});
    const std::string stem = medeli_name_stem(source != nullptr ? qm::value_text(*source) : std::string());
    region["name"] = stem.empty() ? Json(nullptr) : Json(stem);
  }
}

// The voice's conversion records, handed over packed by the writer, for
// the answer to write one at a time: a bank's are most of its answer, and
// as a tree beside their text they were its peak.
struct VoiceConversions {
  std::vector<std::string> packed;
  bool listed = false;
};

// The records are the writer's to take apart (the frame's own, or a copy
// made for the writer).
Json write_voice(Json& regions, const SamplerExportTarget& target, VoiceConversions* conversions) {
  make_voice_regions(regions);
  const std::size_t count = regions.size();
  Json report = conversions == nullptr
                    ? formats::medeli::export_voi(std::move(regions), target.output_path)
                    : formats::medeli::export_voi_handing_conversions(std::move(regions), target.output_path,
                                                                      conversions->packed);
  if (conversions != nullptr) conversions->listed = true;
  report["regions_exported"] = count;
  return report;
}

// The count of the report's conversions, wherever their records are.
std::size_t conversion_count(const Json& report, const VoiceConversions* conversions) {
  if (conversions != nullptr && conversions->listed) return conversions->packed.size();
  const Json& list = model::entry(report, "conversions");
  return list.is_array() ? list.size() : 0;
}

std::string joined(const Json& list, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < list.size() && i < shown; ++i) {
    if (i > 0) text += ", ";
    text += qm::value_text(list[i]);
  }
  return text;
}

// Read before the first warning goes in: adding the list may move the
// report's entries.
void add_report_warnings(Json& report, std::size_t conversions) {
  // Of the conversions only their count: a bank's list of them is most of
  // its report.
  const Json clipped = model::entry(report, "level_clipped");
  const Json notes = model::entry(report, "note_on_warnings");
  if (conversions > 0) {
    answer_warnings(report).push_back(std::to_string(conversions) +
                                      " sample(s) converted to 44.1 kHz / 16-bit, the only format the reference "
                                      "MEDELI voices use.");
  }
  if (clipped.is_array() && !clipped.empty()) {
    answer_warnings(report).push_back(std::to_string(clipped.size()) +
                                      " region(s) are louder than the MEDELI level allows (+2.1 dB) and were written "
                                      "at +2.1 dB: " +
                                      joined(clipped, CLIPPED_SHOWN));
  }
  if (notes.is_array()) {
    for (const Json& note : notes) answer_warnings(report).push_back(note);
  }
}

SamplerExportFormat voi_format(const Json& payload, const std::shared_ptr<VoiceConversions>& handed = nullptr) {
  SamplerExportFormat format;
  format.word = "MEDELI";
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"a Medeli voice zone", false};
  format.log_tag = "MEDELI EXPORT";
  // The writer names a zone after its source, which is its
  // `absolute_path` unless its loop was baked: a bank's regions are
  // spared a path each.
  format.reads_baked_source_paths_only = true;
  format.folds_key_tracking = true;
  format.extension = ".voi";
  format.lossless = true;
  // Only lists with one entry per region change the regions: without them
  // the regions go on as sent, never copied.
  const Json& regions = model::entry(payload, "regions");
  const auto one_per_region = [&](const char* key) {
    const Json& list = model::entry(payload, key);
    return list.is_array() && !list.empty() && regions.is_array() && list.size() == regions.size();
  };
  if (one_per_region("envelopes") || one_per_region("wave_names")) {
    format.prepare_regions = [&payload](Json& regions) {
      apply_voice_envelopes(regions, payload);
      apply_wave_names(regions, payload);
    };
  }
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::medeli::VoiExportError*>(&e) != nullptr;
  };
  format.write = [handed](const Json& export_regions, const SamplerExportTarget& target) {
    Json regions = Json::array();
    if (export_regions.is_array()) {
      regions.get_ref<Json::array_t&>().reserve(export_regions.size());
      for (const Json& sent : export_regions)
        regions.push_back(sent.is_object() ? region_copy_with_room(sent, 1) : sent);
    }
    return write_voice(regions, target, handed.get());
  };
  format.write_own = [handed](Json& regions, const SamplerExportTarget& target) {
    return write_voice(regions, target, handed.get());
  };
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    out.files.emplace_back(text_or_empty(model::entry(report, "path")));
    return out;
  };
  format.answer = [handed](Json& report, const SamplerExportTarget&) {
    const std::size_t conversions = conversion_count(report, handed.get());
    qm::log_raw("[MEDELI EXPORT] path=" + qm::value_text(report_entry(report, "path")) +
                " zones=" + qm::value_text(report_entry(report, "zones")) + " waves=" +
                qm::value_text(report_entry(report, "waves")) + " converted=" + std::to_string(conversions));
    // The report becomes the answer: a copy of its list of conversions
    // would be held beside it.
    Json answer = std::move(report);
    add_report_warnings(answer, conversions);
    return answer;
  };
  return format;
}

}  // namespace

std::string medeli_name_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return app::split_extension(last).first;
}

Json export_project_medeli_voi(const Json& payload) {
  // The writer takes no instrument name.
  return run_sampler_export(voi_format(payload), read_sampler_export_request(payload));
}

// The voice's own fields beside the regions are read when the format is
// made and while the regions are prepared, never once they are taken.
Json export_project_medeli_voi(Json&& payload) {
  return run_sampler_export(voi_format(payload), take_sampler_export_request(payload));
}

http::Response export_project_medeli_voi_answer(Json&& payload) {
  auto handed = std::make_shared<VoiceConversions>();
  Json answer = run_sampler_export(voi_format(payload, handed), take_sampler_export_request(payload));
  const Json* in_answer = qm::find_key(answer, "conversions");
  if (!handed->listed || in_answer == nullptr || !in_answer->is_array() || !in_answer->empty()) {
    // Put back where the writer left their place.
    if (in_answer != nullptr && in_answer->is_array() && in_answer->empty()) {
      Json& list = answer["conversions"];
      for (std::string& packed : handed->packed) list.push_back(qm::unpacked_json(packed));
    }
    return http::Response::json(answer);
  }
  // Every part is written once, its text let go, before the answer starts:
  // once its head is sent, an answer can no longer become the failure that
  // a value without a text is.
  for (const std::string& packed : handed->packed) {
    std::string copy = packed;
    (void)to_json_text(qm::unpacked_json(copy), JsonStyle::Http);
  }
  (void)to_json_text(answer, JsonStyle::Http);
  http::ListedAnswer listed;
  listed.head = std::move(answer);
  http::ListedAnswer::List conversions("conversions");
  conversions.made = handed->packed.size();
  conversions.make = [handed](std::size_t i) {
    return to_json_text(qm::unpacked_json(handed->packed[i]), JsonStyle::Http);
  };
  listed.lists.push_back(std::move(conversions));
  return http::listed_answer_response(std::move(listed));
}

}  // namespace qm::api
