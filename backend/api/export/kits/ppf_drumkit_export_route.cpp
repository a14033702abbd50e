// POST /api/project/export-ppf-drumkit: the drum layers as one PPF pack
// holding one DRUM_KIT voice, one drum per key its regions name, built on a
// template voice found in a fixed order: the imported voice kept in the
// cache, the imported pack, the pack the request names, the installed one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>
#include <optional>
#include <string>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/kit_stereo_drums.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/documents.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_drum_templates.hpp"
#include "formats/ppf/ppf_drumkit_writer.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;

constexpr const char* LOG_TAG = "PPF DRUMS";

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : qm::value_text(value); }

struct Template {
  std::optional<std::string> xml;
  std::string donor = "your donor pack";
};

// The imported voice (cached, else re-read from its pack), kept only when it
// is a drum kit.
void imported_voice(const Json& payload, const std::optional<fs::path>& donor_pack, Template& t) {
  const Json& key = model::entry(payload, "ppf_uvf_key");
  if (qm::truthy(key)) t.xml = ppf::uvf_cache::load(text_of(key));
  if (!t.xml && donor_pack) {
    const Json& index = model::entry(payload, "ppf_voice_index");
    try {
      ppf::DrumTemplate found = ppf::drum_template_from(
          *donor_pack, index.is_null() ? std::nullopt : std::optional<std::int64_t>(qm::strict_int(index)));
      t.xml = std::move(found.xml);
      t.donor = std::move(found.name);
    } catch (const ppf::PpfExportError&) {
      // A pack without a drum kit: the search goes on.
    }
  }
  if (!t.xml) return;
  try {
    const Json voice = ppf::parse_uvf_xml(*t.xml);
    if (model::entry(voice, "voiceType") != "DRUM_KIT") {
      t.xml.reset();
      return;
    }
    const std::string name = text_or_empty(model::entry(voice, "name"));
    if (!name.empty()) t.donor = name;
  } catch (const std::exception&) {
    t.xml.reset();
  }
}

// The imported pack when the request names one that exists. One outside the
// allowed roots counts as not named.
std::optional<fs::path> donor_pack_of(const Json& payload) {
  const std::string sent = text_or_empty(model::entry(payload, "ppf_source_path"));
  std::error_code ec;
  if (sent.empty() || !fs::exists(sent, ec)) return std::nullopt;
  if (pack_inside_allowed_roots(sent)) {
    // A named pipe would hold the export until a writer came.
    app::require_openable_file(sent);
    return fs::path(sent);
  }
  qm::log_line(LOG_TAG, "donor pack " + sent + " is outside the allowed folders \u2014 not used");
  return std::nullopt;
}

Template find_template(const Json& payload, const std::optional<fs::path>& donor_pack) {
  Template t;
  imported_voice(payload, donor_pack, t);
  if (t.xml) return t;
  const std::string explicit_path = text_or_empty(model::entry(payload, "template_path"));
  if (!explicit_path.empty()) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(explicit_path), ec);
    if (ec || !app::inside_allowed_root(resolved.string())) {
      throw app::outside_allowed_roots();
    }
    if (!fs::exists(resolved, ec)) throw http::HttpError(400, "Template not found: " + explicit_path);
    ppf::DrumTemplate found = ppf::drum_template_from(explicit_path);
    t.xml = std::move(found.xml);
    t.donor = std::move(found.name);
    return t;
  }
  ppf::DrumTemplate found = ppf::installed_drum_template(fs::path(app::user_drum_template_path()));
  t.xml = std::move(found.xml);
  t.donor = std::move(found.name);
  return t;
}

// Whether the kit has groups: the layers, else the loose regions, which
// make one "Kit" (take_groups).
bool has_groups(const Json& payload) {
  const Json& layers = model::entry(payload, "layers");
  const Json& regions = model::entry(payload, "regions");
  return (layers.is_array() && !layers.empty()) || (regions.is_array() && !regions.empty());
}

// The groups of the kit: the layers, else one "Kit" of the loose regions,
// taken out of a payload that is read no more for them: a bank's records
// are moved, not copied.
Json take_groups(Json& payload) {
  if (const auto layers = payload.find("layers"); layers != payload.end() && layers->is_array() && !layers->empty())
    return std::move(*layers);
  if (const auto regions = payload.find("regions");
      regions != payload.end() && regions->is_array() && !regions->empty()) {
    Json kit = Json::object();
    kit["name"] = "Kit";
    kit["regions"] = std::move(*regions);
    Json groups = Json::array();
    groups.push_back(std::move(kit));
    return groups;
  }
  throw http::HttpError(400, "This kit has no drums to export.");
}

// A region as the writer gets it: `absolute_path` set to the first existing
// sample file. Whatever file the writer would then open must be one the
// backend may read.
Json writer_region(Json region, const fs::path& bake_dir) {
  Json copy = region.is_object() ? std::move(region) : Json::object();
  if (auto source =
          find_region_source(copy, {"absolute_path", "filePath", "samplePath", "sample"}, std::nullopt, bake_dir)) {
    copy["absolute_path"] = source->string();
    return copy;
  }
  if (const Json* opened = qm::first_non_null(copy, {"absolute_path", "path", "sample"});
      opened != nullptr && opened->is_string()) {
    std::error_code ec;
    if (fs::is_regular_file(opened->get<std::string>(), ec))
      checked_export_source(opened->get<std::string>(), bake_dir);
  }
  return copy;
}

// One drum per key that the regions name, in the order the keys first come:
// a layer that holds a whole kit (a bank's drum kit imported as one layer)
// is many drums. A region without a key of its own gives a drum on no key,
// which the writer names and skips. A drum's choke group is its layer's
// where the layer names one, else its regions' own (a bank's exclusive
// class): a layer of a whole kit gives its class to no drum. A drum holds
// where its regions lie in the spread layers; they are made, as the writer
// gets them, when the writer asks for the drum, and each record goes once
// the last drum that holds it is made: the writer takes the drums one at a
// time, so a bank's kit is not held whole to its end.
class KitDrums {
 public:
  KitDrums(SpreadStereoDrums& spread, const fs::path& bake_dir) : spread_(spread), bake_dir_(bake_dir) {
    std::map<std::int64_t, std::size_t> by_key;
    const Json& groups = spread.layers();
    const std::size_t count = groups.is_array() ? groups.size() : 0;
    drums_of_record_.resize(count);
    for (std::size_t g = 0; g < count; ++g) {
      const Json& group = groups[g];
      if (!group.is_object() || spread.size(g) == 0) continue;
      const Json group_name = qm::truthy(model::entry(group, "name")) ? model::entry(group, "name") : Json("");
      const Json& layer_choke = model::entry(group, "chokeGroup");
      for (std::size_t i = 0; i < spread.size(g); ++i) {
        if (spread.dropped(g, i)) continue;
        const Json copy = writer_region(spread.item(g, i), bake_dir);
        const std::optional<std::int64_t> key = ppf::drum_key_of(Json::array({copy}));
        std::size_t at = drums_.size();
        if (key) {
          const auto [it, fresh] = by_key.try_emplace(*key, drums_.size());
          at = it->second;
          if (fresh) drums_.push_back({*key, group_name});
        } else {
          drums_.push_back({nullptr, group_name});
        }
        Drum& drum = drums_[at];
        const Json* own = qm::find_key(copy, "chokeGroup");
        const Json* choke = qm::truthy(layer_choke) ? &layer_choke : own;
        if (drum.choke.is_null() && choke != nullptr && qm::truthy(*choke)) drum.choke = *choke;
        drum.regions.emplace_back(static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(i));
        std::vector<std::uint32_t>& uses = drums_of_record_[g];
        const std::size_t record = spread.record_of(g, i);
        if (uses.size() <= record) uses.resize(record + 1, 0);
        ++uses[record];
      }
    }
    for (Drum& drum : drums_) drum.regions.shrink_to_fit();
  }

  bool any_key() const {
    for (const Drum& d : drums_)
      if (!d.key.is_null()) return true;
    return false;
  }

  // The next drum as the writer takes it: key, name, regions, chokeGroup.
  bool next(Json& out) {
    if (next_ == drums_.size()) return false;
    const Drum& d = drums_[next_++];
    Json regions = Json::array();
    for (const auto& [g, i] : d.regions) {
      regions.push_back(writer_region(spread_.item(g, i), bake_dir_));
      const bool last = --drums_of_record_[g][spread_.record_of(g, i)] == 0;
      spread_.let_go(g, i, last);
      if (last) returned_.count();
    }
    out = Json::object();
    out["key"] = d.key;
    out["name"] = d.name;
    out["regions"] = std::move(regions);
    out["chokeGroup"] = d.choke;
    return true;
  }

 private:
  struct Drum {
    Json key;
    Json name;
    // Layer and item, tens of thousands of them for a bank's kit spread on
    // its keys: held at their size.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions = {};
    Json choke = nullptr;
  };
  SpreadStereoDrums& spread_;
  const fs::path& bake_dir_;
  std::vector<Drum> drums_;
  std::size_t next_ = 0;
  // For each layer's record, the drums still to be made that hold it.
  std::vector<std::vector<std::uint32_t>> drums_of_record_;
  // The records lie in the arenas of the threads that read the request;
  // a kit's body is small beside a bank's regions, so they go back sooner.
  qm::ReturnFreedMemoryEvery returned_{512};
};

std::string donor_notice(const std::string& donor) {
  return "Built on the donor voice \"" + donor +
         "\" from your Yamaha pack: this kit carries that voice's parameter data as well as your samples. Fine to "
         "keep and use; do not pass it on unless you may redistribute the pack it came from.";
}

// The kit name: the first non-empty of `kit_name`, `project_name` and
// "Quillmere Kit", trimmed.
std::string kit_name_of(const Json& payload) {
  for (const Json* sent : {&model::entry(payload, "kit_name"), &model::entry(payload, "project_name")}) {
    if (qm::truthy(*sent)) return qm::strip(text_of(*sent));
  }
  return "Quillmere Kit";
}

// The pack title, which is also the file's stem: `project_name` as sent
// when it is not empty, else the kit name.
std::string pack_title_of(const Json& payload) {
  const Json& project = model::entry(payload, "project_name");
  const std::string project_text = qm::truthy(project) ? text_of(project) : std::string();
  return project_text.empty() ? kit_name_of(payload) : project_text;
}

// The template, where the search ends without one: the answer names where
// a user's template pack is kept.
Template kit_template_of(const Json& payload, const std::optional<fs::path>& donor_pack) {
  try {
    return find_template(payload, donor_pack);
  } catch (const ppf::DrumTemplateMissing& error) {
    Json detail = Json::object();
    detail["code"] = "drum_template_missing";
    detail["message"] = error.what();
    detail["install_path"] = app::user_drum_template_path();
    throw http::HttpError(422, std::move(detail));
  }
}

// The route's own steps once the frame's checks passed: the template, the
// FX bake, one drum per key, the writer, the cache and the notices. The
// kit's groups are taken out of the payload and handed from step to step.
Json write_drum_pack(Json& payload, const std::string& pack_path) {
  Json groups = take_groups(payload);
  const std::optional<fs::path> donor_pack = donor_pack_of(payload);
  Template kit_template = kit_template_of(payload, donor_pack);
  // Its drums play through once under the template's envelope; a source of
  // more than two channels is refused before this. Said of the groups as
  // sent, before the steps below take them apart.
  std::vector<std::string> loss_warnings = model::kit_loss_warnings("A PPF drum kit", groups, {false, false, false});

  const app::ExportBuildFolder bake;  // the export's own, gone when it returns
  const fs::path bake_dir = bake.path();
  DrumFxBakeResult fx = bake_fx_for_drum_export(std::move(groups), Json::array(), bake_dir, LOG_TAG, false);
  // A stereo drum read as two hard-panned halves becomes one stereo wave: a
  // kit key's velocity layers play one sample each.
  // Each drum is spread onto every key of its range.
  SpreadStereoDrums stereo(std::move(fx.layers), bake_dir);
  KitDrums drums(stereo, bake_dir);
  if (!drums.any_key()) throw http::HttpError(422, "No drum in this kit carries a key to place it on.");

  ppf::PpfDrumKitOptions options;
  options.kit_name = kit_name_of(payload);
  options.pack_title = pack_title_of(payload);
  if (donor_pack) options.source_path = *donor_pack;
  Json report =
      ppf::write_ppf_drumkit([&drums](Json& drum) { return drums.next(drum); }, pack_path, *kit_template.xml, options);
  const Json& uvf_key = model::entry(payload, "ppf_uvf_key");
  if (qm::truthy(uvf_key)) ppf::uvf_cache::discard(text_of(uvf_key));
  for (const std::string& warning : stereo.warnings) report["warnings"].push_back(warning);
  for (std::string& w : loss_warnings) report["warnings"].push_back(std::move(w));
  attach_fx_export_warnings(report, fx.report);
  if (kit_template.donor != ppf::BUILTIN_SKELETON_NAME) {
    if (!report["warnings"].is_array()) report["warnings"] = Json::array();
    report["warnings"].insert(report["warnings"].begin(), donor_notice(kit_template.donor));
  }
  qm::log_line(LOG_TAG, pack_path + " \u2014 " + qm::value_text(report["drums"]) + " drum(s), " +
                            qm::value_text(report["waves"]) + " wave(s), " + qm::value_text(report["regions"]) +
                            " region(s), " + qm::value_text(report["bytes"]) + " bytes");
  // The answer holds every warning; the log their count, each at the
  // debug level.
  const Json& said = report["warnings"];
  qm::log_each_in_detail(LOG_TAG, "warning", said.is_array() ? said.size() : 0,
                         [&said](std::size_t i) { return text_of(said[i]); });

  Json reply = Json::object();
  reply["success"] = true;
  reply["path"] = pack_path;
  reply["report"] = std::move(report);
  return reply;
}

SamplerExportFormat drum_pack_format(const Json& payload) {
  SamplerExportFormat format;
  format.word = "PPF";
  format.log_tag = LOG_TAG;
  format.check_request = [&payload] {
    if (!has_groups(payload)) throw http::HttpError(400, "This kit has no drums to export.");
  };
  // The drums sit in the layers, or in the loose regions without them.
  format.source_files = [&payload](const Json& regions) {
    const Json& layers = model::entry(payload, "layers");
    return layers.is_array() && !layers.empty() ? export_layer_sources(layers) : export_region_sources(regions);
  };
  format.name_output = [&payload](SamplerExportTarget& target) {
    target.output_path = target.output_dir / app::ppf_filename(pack_title_of(payload));
  };
  format.is_refusal = [](const std::exception& e) { return dynamic_cast<const ppf::PpfExportError*>(&e) != nullptr; };
  format.failure_text = [](const std::exception& e) { return std::string("PPF drum export failed: ") + e.what(); };
  return format;
}

}  // namespace

Json export_project_ppf_drumkit(const Json& payload) {
  Json copy = payload;
  return export_project_ppf_drumkit(std::move(copy));
}

Json export_project_ppf_drumkit(Json&& payload) {
  // The frame's checks read the payload's records where they lie; the
  // writer step, which comes after them, takes them.
  return run_export_frame<Json>(drum_pack_format(payload), read_sampler_export_request(payload),
                                [&payload](const SamplerExportTarget& target, const SamplerExportRequest&) {
                                  return write_drum_pack(payload, target.output_path.string());
                                });
}

}  // namespace qm::api
