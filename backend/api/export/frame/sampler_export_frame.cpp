#include "api/export/frame/sampler_export_frame.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "app/storage/workspace.hpp"
#include "app/storage/write_gate.hpp"
#include "common/key_hold.hpp"
#include "common/staged_set.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "model/key_tracking.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::api {

namespace {

constexpr const char* DEFAULT_NAME = "Quillmere_Export";
constexpr std::size_t LEFT_OUT_SHOWN = 6;

std::optional<std::string> text_as_sent(const Json& payload, std::string_view key) {
  const Json& value = model::entry(payload, key);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The instrument's base name: the project name, trimmed, or the default when
// that leaves nothing.
std::string instrument_base_name(const std::optional<std::string>& project_name) {
  std::string name = project_name ? qm::strip(*project_name) : std::string();
  return name.empty() ? std::string(DEFAULT_NAME) : name;
}

SamplerExportTarget target_of(const SamplerExportFormat& format, const SamplerExportRequest& request) {
  SamplerExportTarget target;
  target.output_dir = fs::path(request.output_dir);
  target.published_dir = target.output_dir;
  target.name = instrument_base_name(request.project_name);
  target.output_path = target.output_dir / app::safe_filename(target.name + format.extension);
  target.instrument_name = request.instrument_name && !request.instrument_name->empty() ? *request.instrument_name
                                                                                        : target.name;
  return target;
}

// The file a sent region names, looked up as every step of the frame looks
// it up.
std::optional<fs::path> sent_region_source(const Json& region) {
  return find_region_source(region, {"absolute_path", "filePath", "samplePath", "sample"}, std::nullopt, fs::path());
}

// Every file the export reads must pass the storage rule before anything is
// baked or written, and be sound the library can open: a source that is
// damaged or no audio at all is refused with the library's reason (400), as
// the writers that decode their sources refuse it, never left out of the
// instrument or copied into it as a sample. A missing one is left out
// later, not refused.
void check_sources(const SamplerExportFormat& format, const Json& regions) {
  // Each source once, in the order first named. The regions' own sources
  // are gathered so as they are found: a bank's regions name a few hundred
  // files tens of thousands of times, and a path of each held at once cost
  // more than the regions' records. Held as their texts: a path holds
  // each of its parts again beside its text.
  std::set<std::string> opened;
  std::vector<const std::string*> distinct;
  const auto add = [&](const fs::path& source) {
    const auto [at, fresh] = opened.insert(source.native());
    if (fresh) distinct.push_back(&*at);
  };
  if (format.source_files) {
    for (const fs::path& source : format.source_files(regions)) add(source);
  } else {
    for (const Json& region : regions) {
      if (const std::optional<fs::path> source = sent_region_source(region)) add(*source);
    }
  }
  // A whole bank's sources are opened a few at a time on the helper
  // threads; the first that fails, in the list's order, is the refusal.
  qm::ordered_parallel_chunked(
      distinct.size(), 16, qm::helper_threads(),
      [&](std::size_t i) {
        const fs::path source(*distinct[i]);
        if (format.open_source) {
          format.open_source(source);
          // What the format's own opener takes that is sound is checked
          // for samples that are no number as every other source is.
          std::optional<model::SoundFileInfo> info;
          try {
            info = model::sound_file_info(source);
          } catch (const std::exception&) {
          }
          if (info) refuse_nonfinite_samples(source, *info);
        } else {
          require_sound_source(source);
        }
        return true;
      },
      [](std::size_t, bool) {});
}

fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path).lexically_normal() : out;
}

// The names in the output folder and in each of its folders before the
// writer runs: a cancel accepted while it ran takes back only what is new.
class FolderSnapshot {
 public:
  explicit FolderSnapshot(const fs::path& root) : root_(comparable(root)) {
    entries_[root_] = names_in(root_);
    for (const std::string& name : entries_[root_]) {
      std::error_code ec;
      const fs::path sub = root_ / name;
      if (fs::is_directory(fs::symlink_status(sub, ec)) && !ec) entries_[sub] = names_in(sub);
    }
  }

  // Removes what the writer's outputs name that was not there before; a
  // folder that came with the export goes too when nothing else is left in
  // it. Nothing outside the output folder and its own folders is touched.
  void discard_new(const SamplerWriterOutputs& outputs) const {
    std::vector<fs::path> files;
    for (const fs::path& file : outputs.files) {
      const fs::path p = comparable(file);
      const fs::path parent = p.parent_path();
      if (parent != root_ && parent.parent_path() != root_) continue;
      const auto known = entries_.find(parent);
      if (known != entries_.end() && known->second.count(p.filename().string())) continue;
      files.push_back(p);
    }
    discard_partial_hardware_export(&files, std::nullopt, true);
    for (const fs::path& folder : outputs.folders) {
      const fs::path dir = comparable(folder);
      const auto known = entries_.find(dir);
      if (known == entries_.end() && dir.parent_path() != root_) continue;
      std::vector<fs::path> fresh;
      for (const std::string& name : names_in(dir)) {
        if (known == entries_.end() || !known->second.count(name)) fresh.push_back(dir / name);
      }
      discard_partial_hardware_export(&fresh, dir, known != entries_.end());
    }
  }

 private:
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    return names;
  }

  fs::path root_;
  std::map<fs::path, std::set<std::string>> entries_;
};

// The progress and the cancel check of the loop bake over regions that go
// to the writer as they are: one tick per region, the total at the end.
void count_regions(const Json& regions, const std::string& label) {
  const std::int64_t count = regions.is_array() ? static_cast<std::int64_t>(regions.size()) : 0;
  app::export_progress::tick(0, label);
  for (std::int64_t i = 0; i < count; ++i) {
    app::export_progress::raise_if_cancelled();
    app::export_progress::tick(i);
  }
  app::export_progress::tick(count, label);
}

struct WrittenExport {
  Json report;
  std::vector<std::string> left_out;
  Json fx_report;
};

// A path or text of the report naming the staged set by the names it has
// once published.
Json published_names(const Json& value, const std::string& staged, const std::string& folder) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (std::size_t at = text.find(staged); at != std::string::npos; at = text.find(staged, at + folder.size()))
      text.replace(at, staged.size(), folder);
    return text;
  }
  Json out = value;
  if (value.is_array() || value.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) *it = published_names(*it, staged, folder);
  }
  return out;
}

// The writer run on a hidden folder of the output folder, its set then
// published in one step: the sample folders and other files first, the
// instrument files (the format's extension) last, so a reader never finds
// an instrument whose samples are not all there.
// The writer call: on the records themselves when the bakes made them
// (`owned`) and the writer may take them, else on the regions as given.
Json call_writer(const SamplerExportFormat& format, const Json& regions, Json* owned,
                 const SamplerExportTarget& target) {
  if (owned != nullptr && format.write_own) return format.write_own(*owned, target);
  return format.write(regions, target);
}

Json write_format_set(const SamplerExportFormat& format, const SamplerExportTarget& target, const Json& regions,
                      Json* owned, bool replaces) {
  return write_staged_set(
      target.output_dir,
      [&](const fs::path& staged) {
        SamplerExportTarget staged_target = target;
        staged_target.output_dir = staged;
        staged_target.output_path = staged / target.output_path.filename();
        return call_writer(format, regions, owned, staged_target);
      },
      [&format](std::string_view name) { return app::split_extension(std::string(name)).second == format.extension; },
      replaces);
}

// The temporary folder, the bakes, the writer, and the folder
// gone again before any answer leaves.
WrittenExport bake_and_write(const SamplerExportFormat& format, SamplerExportTarget& target,
                             const SamplerExportRequest& request) {
  // The export's build folder, its own: gone when the writer returns, and
  // however the block that uses it ends.
  app::ExportBuildFolder temp;
  target.temp_dir = temp.path();
  WrittenExport out;
  Json export_regions;
  // The regions the writer is given: the request's own, unless a bake made
  // changed copies of them.
  const Json* regions = &request.region_list();
  if (format.bakes) {
    // A rack that renders nothing changes no region: the regions go on as
    // sent, without a copy of the whole list.
    FxBakeResult fx = bake_fx_when_applied(*regions, temp.path(), format.log_tag, format.lossless);
    out.fx_report = std::move(fx.report);
    const bool fx_baked = out.fx_report["applied"] == true;
    const Json& fx_regions = fx_baked ? fx.regions : *regions;
    if (format.bakes_loops) {
      BakedLoopExportOptions loops;
      loops.log_tag = format.log_tag;
      loops.lossless = format.lossless;
      loops.float_subtype = format.float_subtype;
      loops.names_sources = format.reads_source_paths;
      loops.names_baked_sources_only = format.reads_baked_source_paths_only;
      // Records the export owns (the FX bake's, or a list handed over) get
      // the baked files added where they lie; the sent ones are copied.
      if (fx_baked)
        export_regions = export_regions_with_baked_loops(std::move(fx.regions), temp.path(), loops, &out.left_out);
      else if (request.handed_regions != nullptr)
        export_regions =
            export_regions_with_baked_loops(std::move(*request.handed_regions), temp.path(), loops, &out.left_out);
      else export_regions = export_regions_with_baked_loops(fx_regions, temp.path(), loops, &out.left_out);
      if (format.folds_key_tracking) model::fold_key_tracking_all(export_regions);
      regions = &export_regions;
    } else if (fx_baked) {
      count_regions(fx.regions, format.log_tag);
      export_regions = std::move(fx.regions);
      regions = &export_regions;
    } else if (request.handed_regions != nullptr && format.write_own) {
      // Records nothing reads once the writer has them (the frame's own
      // prepared list, or a payload's handed over) are the writer's to take
      // apart as it goes.
      count_regions(*request.handed_regions, format.log_tag);
      export_regions = std::move(*request.handed_regions);
      regions = &export_regions;
    } else {
      count_regions(*regions, format.log_tag);
    }
    if (regions->empty()) {
      if (format.refuse_empty) format.refuse_empty();
      throw http::HttpError(422, "No region has a resolved audio file, so there is nothing to export.");
    }
  }
  // Writing a large instrument outlasts the per-region checks: a cancel
  // accepted meanwhile still stops the export, and takes back what it wrote.
  // Only an export that can take its outputs back lists the folder first.
  const bool cancel_stops = format.bakes && format.cancel_stops_writer;
  Json* owned = regions == &export_regions ? &export_regions : nullptr;
  if (format.stages_set && !target.output_dir.empty()) {
    out.report = write_format_set(format, target, *regions, owned, request.overwrite);
    temp.remove();
    return out;
  }
  std::optional<FolderSnapshot> before;
  if (cancel_stops && format.outputs) before.emplace(target.output_dir);
  out.report = call_writer(format, *regions, owned, target);
  if (cancel_stops && app::export_progress::cancelled()) {
    if (before) before->discard_new(format.outputs(out.report));
    app::export_progress::raise_if_cancelled();
  }
  temp.remove();
  return out;
}

// The checks after the member's model in their one order, each before
// anything is made: the folder is named and lies where a request may write; the member's own checks; the
// sources; no part of the folder is a file. Then the folder is made (a
// refusal from here on takes back the one this request made) and
// registered, and an existing output is refused: the folder, there already
// when the output is, stays a root.
void check_and_open(const SamplerExportFormat& format, const SamplerExportRequest& request,
                    std::optional<FreshOutputFolder>& made, SamplerExportTarget& target) {
  const bool has_folder = !request.output_dir.empty();
  if (has_folder || format.output_folder != OutputFolderUse::Optional) {
    if (!has_folder)
      throw http::HttpError(400, "No output folder chosen for the " + std::string(format.word) + " export.");
    app::refuse_relative_output_folder(request.output_dir);
    app::require_writable_folder(request.output_dir);
  }
  if (format.check_request) format.check_request();
  check_sources(format, request.region_list());
  if (!has_folder) return;
  app::refuse_folder_under_file(request.output_dir);
  if (format.output_folder == OutputFolderUse::Optional) return;
  if (format.output_folder == OutputFolderUse::Made) made.emplace(request.output_dir);
  app::keep_place(request.output_dir, app::PlaceOrigin::Made);
  if (format.name_output) format.name_output(target);
  if (format.refuse_existing_outputs) {
    if (!request.overwrite) format.refuse_existing_outputs(target);
    return;
  }
  if (!format.refuses_existing || (format.refusal_waived && format.refusal_waived(target))) return;
  if (format.name_output) {
    app::file_exists_conflict(target.output_path.string(), request.overwrite);
    return;
  }
  app::refuse_existing_instrument_file(request.output_dir, request.project_name, format.extension, request.overwrite);
  if (!request.overwrite && format.refuse_other_files) format.refuse_other_files(target);
}

Json sampler_format_steps(const SamplerExportFormat& format, SamplerExportTarget& target,
                          const SamplerExportRequest& prepared) {
  // Named from the regions as prepared, before the bakes may take them over.
  Json loop_warnings = Json::object();
  if (format.forward_only_loops)
    add_forward_only_loop_warnings(loop_warnings, prepared.region_list(), *format.forward_only_loops);
  WrittenExport written = bake_and_write(format, target, prepared);
  Json answer = format.answer(written.report, target);
  append_warnings(answer, loop_warnings);
  if (format.reports_left_out && !written.left_out.empty()) {
    answer_warnings(answer).push_back(left_out_warning(written.left_out));
    Json dropped = Json::array();
    for (const std::string& label : written.left_out) dropped.push_back(label);
    answer["dropped_regions"] = std::move(dropped);
  }
  // Returned as itself, not copied from the reference the warnings give
  // back: a large export's answer was held twice on its way out.
  attach_fx_export_warnings(answer, written.fx_report);
  return answer;
}

}  // namespace

namespace {

// The names in `folder` (its own entries, not what lies below them).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The names the staged folder `dir` publishes into `folder`, `prefix` before
// each: a folder of the set that `folder` lacks goes whole; one it holds is
// refused as any existing output is, unless its files may replace theirs
// (`merge`), when each file of it is a name of the set. A file of the set
// that an export made in `folder` meanwhile (not among `before`) is refused
// too, unless the set replaces what is there.
void list_staged(const fs::path& dir, const fs::path& folder, const std::string& prefix, bool merge,
                 const std::set<std::string>* before, const std::function<bool(std::string_view name)>& last,
                 std::vector<std::string>& first, std::vector<std::string>& later) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (prefix.empty() && name.rfind(".qm-", 0) == 0) continue;  // the set's own bookkeeping
    std::error_code kind;
    const fs::path there = folder / name;
    if (!merge && before != nullptr && before->count(name) == 0 && fs::exists(fs::symlink_status(there, kind)))
      app::file_exists_conflict(there.string(), false);
    if (fs::is_directory(it->symlink_status(kind)) && fs::exists(fs::symlink_status(there, kind))) {
      if (!merge || !fs::is_directory(fs::symlink_status(there, kind)))
        app::file_exists_conflict(there.string(), false);
      list_staged(it->path(), there, prefix + name + "/", merge, nullptr, last, first, later);
      continue;
    }
    (last && last(name) ? later : first).push_back(prefix + name);
  }
  if (ec) qm::throw_os_error(ec.value(), dir);
}

}  // namespace

Json write_staged_set(const fs::path& folder, const std::function<Json(const fs::path& staged)>& write,
                      const std::function<bool(std::string_view name)>& last, bool replaces) {
  const std::set<std::string> before = names_in(folder);
  qm::StagedSet set(folder);
  Json report = write(set.dir());
  app::export_progress::raise_if_cancelled();
  // Sets published into one folder take turns, each seeing what the one
  // before it published: two exports of one name at once get the answer
  // the second would get after the first.
  const qm::KeyHold turn("staged set", folder.lexically_normal().string());
  std::vector<std::string> first, later;
  list_staged(set.dir(), folder, "", replaces, &before, last, first, later);
  std::sort(first.begin(), first.end());
  std::sort(later.begin(), later.end());
  first.insert(first.end(), later.begin(), later.end());
  set.publish(std::move(first));
  return published_names(report, set.dir().string() + "/", folder.string() + "/");
}

SamplerExportRequest take_sampler_export_request(Json& payload) {
  SamplerExportRequest request = read_sampler_export_request(payload);
  if (request.sent_regions != nullptr) {
    // The very list the request refers to, now as one it may change.
    request.handed_regions = &payload.at("regions");
  }
  return request;
}

SamplerExportRequest read_sampler_export_request(const Json& payload) {
  SamplerExportRequest request;
  const Json& regions = model::entry(payload, "regions");
  if (regions.is_array()) request.sent_regions = &regions;
  request.project_name = text_as_sent(payload, "project_name");
  request.output_dir = qm::strip(text_or_empty(model::entry(payload, "output_dir")));
  request.instrument_name = text_as_sent(payload, "instrument_name");
  request.overwrite = model::entry(payload, "overwrite") == true;
  return request;
}

const Json& report_entry(const Json& report, std::string_view key) {
  const Json* value = qm::find_key(report, key);
  if (value == nullptr) throw qm::RuntimeError(qm::quoted(key));
  return *value;
}

std::optional<std::string> forward_only_loop_warning(const Json& region, std::size_t index,
                                                     const SamplerExportFormat::ForwardOnlyLoops& format) {
  if (!region.is_object()) return std::nullopt;
  const Json& mode = model::entry(region, "loop_mode");
  std::string kind;
  try {
    kind = model::canonical_loop_mode(mode, model::entry(region, "loop_start"), model::entry(region, "loop_end"));
  } catch (const std::exception&) {
    return std::nullopt;  // an infinite loop point is no loop
  }
  if (kind == "loop_off" || kind == "loop_forward") return std::nullopt;
  const Json* label = qm::first_truthy(region, {"waveName", "sample", "absolute_path"});
  const std::string name = label != nullptr ? qm::value_text(*label) : "region " + std::to_string(index + 1);
  const std::string head = name + ": " + format.zone_words + " loops forward only, so its '" + qm::value_text(mode) +
                           "' loop ";
  return head + (format.left_out ? "was not exported; it plays as a one-shot." : "plays forward.");
}

void add_forward_only_loop_warnings(Json& answer, const Json& regions,
                                    const SamplerExportFormat::ForwardOnlyLoops& format) {
  if (!regions.is_array() || !answer.is_object()) return;
  // One line a loop kind: a lone region's with its name, many counted with
  // the first few names (a library's hundred ping-pong loops in one line).
  struct Kind {
    std::string first_line;
    std::vector<std::string> names;
    std::int64_t count = 0;
  };
  constexpr std::size_t NAMES_SHOWN = 3;
  std::vector<std::string> order;
  std::map<std::string, Kind> kinds;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    auto line = forward_only_loop_warning(regions[i], i, format);
    if (!line) continue;
    const std::string mode = qm::value_text(model::entry(regions[i], "loop_mode"));
    auto [at, fresh] = kinds.try_emplace(mode);
    if (fresh) {
      order.push_back(mode);
      at->second.first_line = std::move(*line);
    }
    const Json* label = qm::first_truthy(regions[i], {"waveName", "sample", "absolute_path"});
    const std::string name = label != nullptr ? qm::value_text(*label) : "region " + std::to_string(i + 1);
    if (std::find(at->second.names.begin(), at->second.names.end(), name) == at->second.names.end())
      at->second.names.push_back(name);
    ++at->second.count;
  }
  std::vector<std::string> lines;
  for (const std::string& mode : order) {
    const Kind& k = kinds.at(mode);
    if (k.count == 1) {
      lines.push_back(k.first_line);
      continue;
    }
    std::string names;
    for (std::size_t n = 0; n < k.names.size() && n < NAMES_SHOWN; ++n) names += (n > 0 ? ", " : "") + k.names[n];
    if (k.names.size() > NAMES_SHOWN) names += " and " + std::to_string(k.names.size() - NAMES_SHOWN) + " more";
    lines.push_back(std::to_string(k.count) + " region(s) (" + names + "): " + format.zone_words +
                    " loops forward only, so their '" + mode + "' loops " +
                    (format.left_out ? "were not exported; they play as one-shots." : "play forward."));
  }
  if (lines.empty()) return;
  Json& warnings = answer_warnings(answer);
  for (std::string& line : lines) warnings.push_back(std::move(line));
}

Json& answer_warnings(Json& answer) {
  if (!answer.contains("warnings")) answer["warnings"] = Json::array();
  Json& warnings = answer["warnings"];
  if (!warnings.is_array()) throw qm::RuntimeError("the writer's warnings are not a list");
  return warnings;
}

void append_warnings(Json& answer, const Json& from) {
  const Json* lines = qm::find_key(from, "warnings");
  if (lines == nullptr || !answer.is_object()) return;
  Json& warnings = answer_warnings(answer);
  for (const Json& line : *lines) warnings.push_back(line);
}

std::string left_out_warning(const std::vector<std::string>& labels) {
  std::string text = std::to_string(labels.size()) + " region(s) had no readable audio file and were left out: ";
  for (std::size_t i = 0; i < labels.size() && i < LEFT_OUT_SHOWN; ++i) {
    if (i > 0) text += ", ";
    text += labels[i];
  }
  if (labels.size() > LEFT_OUT_SHOWN) text += "\u2026";
  return text;
}

FreshOutputFolder::FreshOutputFolder(const fs::path& folder) : folder_(folder) {
  std::error_code probe;
  armed_ = !fs::exists(fs::symlink_status(folder_, probe));
  fs::create_directories(folder_);
}

namespace {

// Removes the empty folders below `folder`, deepest first, then `folder`
// itself when it is empty; a folder holding a file stays.
void remove_empty_folders(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) remove_empty_folders(it->path());
  }
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

}  // namespace

FreshOutputFolder::~FreshOutputFolder() {
  if (armed_) remove_empty_folders(folder_);
}

std::optional<http::HttpError> request_fault_answer(const std::exception& error) {
  // A folder made below the output folder met a file: the same sentence as
  // at the door, not the library's.
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error);
      fs_error != nullptr && fs_error->code() == std::errc::not_a_directory && !fs_error->path1().empty()) {
    try {
      app::refuse_folder_under_file(fs_error->path1());
    } catch (const http::HttpError& answer) {
      return answer;
    }
  }
  http::HttpError answer = http::step_failure(error);
  if (answer.status() < 500) return answer;
  return std::nullopt;
}

namespace {

void add_region_sources(const Json& regions, ExportSourceList& sources) {
  for (const Json& region : regions) {
    if (std::optional<fs::path> source = sent_region_source(region)) sources.add(std::move(*source));
  }
}

}  // namespace

std::vector<fs::path> export_region_sources(const Json& regions) {
  ExportSourceList sources;
  add_region_sources(regions, sources);
  return sources.take();
}

std::vector<fs::path> export_layer_sources(const Json& layers) {
  ExportSourceList sources;
  if (!layers.is_array()) return sources.take();
  for (const Json& layer : layers) {
    const Json& regions = model::entry(layer, "regions");
    if (regions.is_array()) add_region_sources(regions, sources);
  }
  return sources.take();
}

void run_framed_steps(const SamplerExportFormat& format, const SamplerExportRequest& request,
                      const std::function<void(SamplerExportTarget&, const SamplerExportRequest&)>& steps,
                      bool model_only) {
  try {
    if (format.check_model) format.check_model();
    if (model_only) {
      SamplerExportTarget none;
      steps(none, request);
      return;
    }
    const SamplerExportRequest* prepared = &request;
    SamplerExportRequest changed;
    std::optional<FreshOutputFolder> made;
    SamplerExportTarget target = target_of(format, request);
    check_and_open(format, request, made, target);
    if (format.prepare_regions) {
      // The member changes a copy: the sent list stays as it came.
      changed = request;
      format.prepare_regions(changed.own_regions());
      // The frame's own copy: nothing reads it after the steps take it.
      changed.handed_regions = &changed.regions;
      prepared = &changed;
    }
    steps(target, *prepared);
    if (made) made->keep();
  } catch (...) {
    throw_export_failure(std::current_exception(), format.word, format.log_tag, format.is_refusal, format.failure_text);
  }
}

Json run_sampler_export(const SamplerExportFormat& format, const SamplerExportRequest& request) {
  return run_export_frame<Json>(format, request,
                                [&format](SamplerExportTarget& target, const SamplerExportRequest& prepared) {
                                  return sampler_format_steps(format, target, prepared);
                                });
}

void throw_export_failure(std::exception_ptr failure, std::string_view word, std::string_view log_tag,
                          const std::function<bool(const std::exception&)>& is_refusal,
                          const std::function<std::string(const std::exception&)>& failure_text) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::HttpError&) {
    throw;
  } catch (const app::ExportCancelled& cancel) {
    // Stopped because the user asked: answered as that, not as a failure.
    throw http::HttpError(409, cancel.what());
  } catch (const std::exception& error) {
    // A writer's refusal that a full disk caused is the disk's, not the
    // request's: it is answered below as a full disk.
    if (is_refusal && is_refusal(error) && !qm::disk_full(error)) throw http::HttpError(422, error.what());
    if (std::optional<http::HttpError> answer = request_fault_answer(error)) throw *answer;
    if (!log_tag.empty()) {
      qm::log_raw("[" + std::string(log_tag) + "] " + qm::error_type_name(error) + ": " + error.what(),
                  qm::LogStream::Err);
    }
    // A full disk is no fault of ours nor of the request: said as such, so a
    // user frees room and tries again.
    const int status = http::fault_status(error);
    if (failure_text) throw http::HttpError(status, failure_text(error));
    throw http::HttpError(status, std::string(word) + " export failed: " + error.what());
  }
}

namespace {

// A message within its limit, cut at a character and saying where it is whole.
std::string bounded_message(const std::string& message) {
  if (message.size() <= EXPORT_WARNING_MESSAGE_LIMIT) return message;
  const std::string tail = std::string(" ... (") + EXPORT_WARNINGS_IN_FULL + ")";
  std::string head = message.substr(0, EXPORT_WARNING_MESSAGE_LIMIT - tail.size());
  // Back to the start of a character: a cut one would not escape.
  while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.pop_back();
  if (!head.empty() && (static_cast<unsigned char>(head.back()) & 0x80) != 0) head.pop_back();
  return qm::utf8_sanitize(head) + tail;
}

}  // namespace

std::string export_warnings_header(const std::vector<ExportLoss>& losses) {
  if (losses.empty()) return {};
  // One entry per kind, in the order the kinds were first met.
  std::vector<ExportLoss> kinds;
  std::unordered_map<std::string, std::size_t> at;
  for (const ExportLoss& loss : losses) {
    const auto [it, added] = at.emplace(loss.kind, kinds.size());
    if (added) {
      kinds.push_back({loss.kind, loss.count, bounded_message(loss.message)});
    } else {
      kinds[it->second].count += loss.count;
    }
  }
  // ASCII escapes: a header value carries no other bytes. Room is kept
  // for the last entry that counts what did not fit.
  constexpr std::size_t MORE_ROOM = 160;
  const auto entry_text = [](const ExportLoss& loss) {
    return qm::to_json_text(Json{{"kind", loss.kind}, {"count", loss.count}, {"message", loss.message}},
                            qm::JsonStyle::Protocol);
  };
  std::string out = "[";
  std::size_t shown = 0;
  for (; shown < kinds.size(); ++shown) {
    const std::string entry = entry_text(kinds[shown]);
    const bool last = shown + 1 == kinds.size();
    if (out.size() + 2 + entry.size() + 1 + (last ? 0 : MORE_ROOM) > EXPORT_WARNINGS_HEADER_LIMIT) break;
    out += (shown ? ", " : "") + entry;
  }
  if (shown < kinds.size()) {
    std::int64_t hidden = 0;
    for (std::size_t i = shown; i < kinds.size(); ++i) hidden += kinds[i].count;
    const std::string more = std::to_string(kinds.size() - shown) + " more kinds of loss; " + EXPORT_WARNINGS_IN_FULL;
    out += (shown ? ", " : "") + entry_text({"more", hidden, more});
  }
  return out + "]";
}

void name_export_losses(http::Response& response, const std::vector<ExportLoss>& losses) {
  if (losses.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(losses.size());
  for (const ExportLoss& loss : losses) lines.push_back(loss.message);
  response.set_header(EXPORT_WARNINGS_HEADER, export_warnings_header(losses));
  app::export_progress::set_warnings(std::move(lines));
}

}  // namespace qm::api
