#include "api/export/frame/source_preset_parts.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "app/http_file_conflict.hpp"
#include "app/storage/file_names.hpp"
#include "common/background_release.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_region.hpp"

namespace qm::api {

namespace {

std::string numbered_stem(const model::Sf2SourcePreset& preset) {
  char number[32];
  std::snprintf(number, sizeof number, "%03lld-%03lld", static_cast<long long>(preset.bank),
                static_cast<long long>(preset.program));
  const std::string name = qm::strip(preset.name);
  return name.empty() ? std::string(number) : std::string(number) + " " + name;
}

}  // namespace

std::vector<SourcePresetPart> source_preset_parts(const Json& regions, const std::string& export_name,
                                                  const std::string& extension, bool copy_regions) {
  std::vector<SourcePresetPart> parts;
  if (!regions.is_array()) return parts;
  std::map<std::int64_t, std::size_t> part_of;  // by source preset index
  std::optional<std::size_t> own;               // regions of no source preset
  std::size_t sources = 0;
  std::set<std::string> names;
  const auto fresh_file = [&](const std::string& stem) {
    std::string file = app::safe_filename(stem + extension);
    // Two presets of one name in one bank and number cannot happen; two
    // names that clean to one file can.
    for (int n = 2; !names.insert(file).second; ++n)
      file = app::safe_filename(stem + " " + std::to_string(n) + extension);
    return file;
  };
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Json& region = regions[i];
    const auto preset = model::sf2_region_source_preset(region);
    std::size_t at = 0;
    if (!preset) {
      if (!own) {
        own = parts.size();
        parts.push_back({fresh_file(export_name), export_name, Json::array(), {}});
      }
      at = *own;
    } else {
      auto [it, fresh] = part_of.try_emplace(preset->index, parts.size());
      if (fresh) {
        ++sources;
        const std::string stem = numbered_stem(*preset);
        const std::string name = qm::strip(preset->name).empty() ? stem : qm::strip(preset->name);
        parts.push_back({fresh_file(stem), name, Json::array(), {}});
      }
      at = it->second;
    }
    parts[at].members.push_back(i);
    if (copy_regions) parts[at].regions.push_back(region);
  }
  if (sources < 2) parts.clear();
  return parts;
}

namespace {

constexpr std::size_t PART_RECORDS_BETWEEN_RETURNS = 512;

// Each part written in turn, its records taken from `regions` by `take`;
// `moves`: the records taken are the caller's own, gone with their part.
// `owned`: `regions` itself when the caller reads them no more.
Json write_parts(const Json& regions, Json* owned, const SamplerExportTarget& target, const std::string& extension,
                 const WriteOne& write_one, const std::function<Json(std::size_t)>& take) {
  std::vector<SourcePresetPart> parts = source_preset_parts(regions, target.name, extension, false);
  if (parts.empty()) return write_one(regions, owned, target);
  Json reports = Json::array();
  // A part's writer works beside every record not yet written: the parts
  // written give their records' pages back a few hundred records at a time,
  // before the work of the next parts piles up on them.
  qm::ReturnFreedMemoryEvery returns(PART_RECORDS_BETWEEN_RETURNS);
  for (SourcePresetPart& part : parts) {
    SamplerExportTarget one = target;
    one.output_path = target.output_dir / part.file_name;
    one.name = app::split_extension(part.file_name).first;
    one.instrument_name = part.name;
    {
      Json members = Json::array();
      members.get_ref<Json::array_t&>().reserve(part.members.size());
      for (const std::size_t i : part.members) members.push_back(take(i));
      // A part's records are its own, copies or taken over.
      reports.push_back(write_one(members, &members, one));
    }
    if (owned != nullptr) returns.count(part.members.size());
  }
  return Json{{"parts", std::move(reports)}};
}

}  // namespace

Json write_source_preset_parts(const Json& regions, const SamplerExportTarget& target, const std::string& extension,
                               const WriteOne& write_one) {
  // A part's regions are copied only while its file is written: a whole
  // bank is never held twice.
  return write_parts(regions, nullptr, target, extension, write_one, [&regions](std::size_t i) { return regions[i]; });
}

Json write_source_preset_parts_taking(Json& regions, const SamplerExportTarget& target, const std::string& extension,
                                      const WriteOne& write_one) {
  // Every record belongs to one part: moved out, it is gone with its part.
  return write_parts(regions, &regions, target, extension, write_one,
                     [&regions](std::size_t i) { return Json(std::move(regions[i])); });
}

std::vector<Json> part_reports(const Json& report) {
  const Json& parts = model::entry(report, "parts");
  if (!parts.is_array()) return {report};
  return std::vector<Json>(parts.begin(), parts.end());
}

void refuse_existing_parts(const Json& regions, const SamplerExportTarget& target, const std::string& extension) {
  for (const SourcePresetPart& part : source_preset_parts(regions, target.name, extension, false))
    app::file_exists_conflict((target.output_dir / part.file_name).string(), false);
}

Json merged_part_warnings(const std::vector<Json>& reports, const char* key) {
  // A line each part says with its own count ("9 region(s) were written
  // without ...") is said once for the whole bank, with the parts' counts
  // added up; any other line once as it is.
  Json out = Json::array();
  std::set<std::string> seen;
  std::map<std::string, std::pair<std::size_t, std::int64_t>> counted;  // rest -> (line in out, total)
  for (const Json& report : reports) {
    const Json& list = model::entry(report, key);
    if (!list.is_array()) continue;
    for (const Json& w : list) {
      const std::string text = w.is_string() ? w.get<std::string>() : w.dump();
      // The count: the number the line starts with, or else the one before
      // its first " region(s)" ("EXS24 ... stores no amp envelope: 9
      // region(s) were ...").
      std::size_t from = 0, digits = 0;
      while (digits < text.size() && digits < 12 && text[digits] >= '0' && text[digits] <= '9') ++digits;
      if (digits == 0 || digits >= text.size() || text[digits] != ' ') {
        digits = 0;
        const std::size_t noun = text.find(" region(s)");
        if (noun != std::string::npos) {
          from = noun;
          while (from > 0 && noun - from < 12 && text[from - 1] >= '0' && text[from - 1] <= '9') --from;
          if (from < noun && from > 0 && text[from - 1] == ' ') digits = noun - from;
        }
      }
      if (w.is_string() && digits > 0) {
        const std::string head = text.substr(0, from), rest = text.substr(from + digits);
        const std::int64_t n = std::stoll(text.substr(from, digits));
        const auto [at, fresh] = counted.try_emplace(head + '\0' + rest, out.size(), n);
        if (fresh) {
          out.push_back(w);
        } else {
          at->second.second += n;
          out[at->second.first] = head + std::to_string(at->second.second) + rest;
        }
        continue;
      }
      if (seen.insert(text).second) out.push_back(w);
    }
  }
  return out;
}

Json merged_part_report(const Json& report, const std::string& path_key) {
  if (!model::entry(report, "parts").is_array()) return report;
  const std::vector<Json> reports = part_reports(report);
  if (reports.empty()) return report;
  Json merged = reports.front();
  Json paths = Json::array();
  for (const Json& r : reports) paths.push_back(model::entry(r, path_key));
  for (auto it = merged.begin(); it != merged.end(); ++it) {
    if (!it.value().is_number_integer() || it.value().is_boolean()) continue;
    std::int64_t total = 0;
    for (const Json& r : reports) {
      const Json& v = model::entry(r, it.key());
      if (v.is_number_integer()) total += v.get<std::int64_t>();
    }
    it.value() = total;
  }
  if (merged.contains("warnings")) merged["warnings"] = merged_part_warnings(reports);
  merged["instrument_count"] = static_cast<std::int64_t>(reports.size());
  merged[path_key + "s"] = std::move(paths);
  return merged;
}

}  // namespace qm::api
