#include "api/export/sampler_formats/export_sf2_route.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <mutex>
#include <system_error>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "api/export/sampler_formats/sf2_bank_answer.hpp"
#include "api/export/sampler_formats/sf2_staging.hpp"
#include "api/processing/processing_common.hpp"
#include "api/export/sample_sets/sfz_project_export.hpp"
#include "api/export/kits/txprog_export.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "app/storage/write_gate.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/storage/export_progress.hpp"
#include "app/storage/file_names.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/paths.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/amp_envelope.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_NAME = "Quillmere_Export";
// The longest path a file system takes; the download header holds a name of
// this length in both of its forms.
constexpr std::size_t PROJECT_NAME_MAX_BYTES = 4096;
using sf2_staging::LOG_TAG;
// The label the route's export pass registers, shown while regions stage.
using sf2_staging::PROGRESS_LABEL;
using sf2_staging::hashed_identity;
using sf2_staging::HashedIdentity;
using sf2_staging::Stager;
using sf2_staging::staging_identity;

// The writer record's keys after `absolute_path`, in the writer's order: the
// region's core and what shapes its sound past the envelope (both from the
// region model), then its round robin, layer, articulation, key switches and
// source preset.
constexpr std::array<const char*, 35> KEYS_AFTER_VOICE = {"roundRobinIndex",
                                                          "roundRobin",
                                                          "round_robin",
                                                          "seq_position",
                                                          "seq_length",
                                                          "layerIndex",
                                                          "layerName",
                                                          "exportInstrumentIndex",
                                                          "exportInstrumentName",
                                                          "sf2StackIndex",
                                                          "trigger",
                                                          "articulation",
                                                          "type",
                                                          "legatoDirection",
                                                          "sourceNote",
                                                          "targetNote",
                                                          "captureVelocity",
                                                          "fixed_pitch",
                                                          "pitch_keytrack",
                                                          "chokeGroup",
                                                          "drum_kit",
                                                          "sw_lokey",
                                                          "sw_hikey",
                                                          "sw_last",
                                                          "sw_default",
                                                          "sw_up",
                                                          "sw_down",
                                                          "sw_previous",
                                                          "sw_lolast",
                                                          "sw_hilast",
                                                          "sf2PresetIndex",
                                                          "sf2PresetBank",
                                                          "sf2PresetProgram",
                                                          "sf2PresetName",
                                                          "sf2PresetZoneIndex"};
constexpr auto WRITER_KEYS = model::joined_keys(model::REGION_CORE_FIELDS, model::VOICE_FIELDS, KEYS_AFTER_VOICE);
static_assert(WRITER_KEYS.size() == 75);

std::string text_field(const Json& region, std::string_view key) {
  const Json& v = model::entry(region, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void log_out(const std::string& line) { qm::log_raw(line); }

const Json EMPTY_REGIONS = Json::array();

// The request, read once where it enters: the code below takes these values
// and never looks a setting up in the payload again.
struct Sf2Request {
  // The region records, as sent: the payload's own, not a copy (a whole
  // bank's records are tens of megabytes).
  const Json* regions = &EMPTY_REGIONS;
  // The same list when the export owns the payload: staging then takes each
  // region apart into its writer record, so the two are not held side by
  // side.
  Json* taken_regions = nullptr;
  std::optional<std::string> sent_name;  // "project_name" as sent, when a text
  std::string project_name;
  std::string output_dir;
  bool split_stereo_to_mono = false;
  bool hard_pan_split = true;
  bool drum_kit = false;
  // The distinct sample files, as the frame's source check resolved them,
  // and each region's among them: a whole bank's regions name a few hundred
  // files, and a path of its own per region (each of its parts a text) came
  // to megabytes.
  std::vector<fs::path> files;
  std::vector<const fs::path*> sources;
  // The sources' headers as the frame's check read them, for the plan, the
  // write and the check of the bank.
  std::shared_ptr<formats::sf2::Sf2SourceHeaders> headers = std::make_shared<formats::sf2::Sf2SourceHeaders>();
};

Sf2Request read_request(const Json& payload) {
  Sf2Request r;
  const Json& regions = model::entry(payload, "regions");
  if (regions.is_array()) r.regions = &regions;
  const Json& name = model::entry(payload, "project_name");
  if (name.is_string()) r.sent_name = name.get<std::string>();
  r.project_name = r.sent_name ? qm::strip(*r.sent_name) : std::string();
  if (r.project_name.empty()) r.project_name = DEFAULT_NAME;
  // The bank is sent under this name, whole, in the header of the answer:
  // a name far past any path a file system takes is the field's mistake,
  // said before anything is built (a header cannot hold it).
  if (r.project_name.size() > PROJECT_NAME_MAX_BYTES) {
    throw qm::FieldValueError("project_name", "project_name is " + std::to_string(r.project_name.size()) +
                                                  " bytes long; the bank's name holds at most " +
                                                  std::to_string(PROJECT_NAME_MAX_BYTES) + ".");
  }
  const Json& out = model::entry(payload, "output_dir");
  r.output_dir = out.is_string() ? qm::strip(out.get<std::string>()) : std::string();
  r.split_stereo_to_mono = qm::truthy(model::entry(payload, "split_stereo_to_mono"));
  // Left out: true; an explicit null: false.
  r.hard_pan_split = payload.contains("hard_pan_split") ? qm::truthy(payload["hard_pan_split"]) : true;
  r.drum_kit = qm::truthy(model::entry(payload, "drum_kit"));
  return r;
}

// The build folder goes below the output folder only when that folder is one
// the user gave us access to; anything else builds in the temporary folder.
std::optional<std::string> build_parent(const std::string& output_dir) {
  if (output_dir.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(output_dir, ec);
  if (ec || !fs::is_directory(real, ec)) return std::nullopt;
  if (!app::inside_allowed_root(real.string())) return std::nullopt;
  return output_dir;
}

std::mutex g_writer_mutex;
Sf2BankWriter g_writer;

bool write_bank(const fs::path& path, const Json& regions, const formats::sf2::Sf2WriteOptions& options,
                formats::sf2::Sf2WriteSummary& summary) {
  Sf2BankWriter writer;
  {
    std::lock_guard lock(g_writer_mutex);
    writer = g_writer;
  }
  if (!writer) return formats::sf2::write_sf2(path, regions, options, summary);
  // A writer in its place says nothing of the regions it chose: the check
  // takes them as the bank writer's own rule chooses them.
  summary = {};
  summary.bank_regions = formats::sf2::sf2_bank_region_refs(regions).regions;
  if (!options.on_regions_chosen) return writer(path, regions, options);
  options.on_regions_chosen(*summary.bank_regions);
  // Said once, of these regions: a writer in our place that writes other
  // records through the bank writer does not start another expectation, of
  // records it may let go before the check reads them.
  formats::sf2::Sf2WriteOptions own = options;
  own.on_regions_chosen = nullptr;
  return writer(path, regions, own);
}

// The writer's losses as the answer names them.
std::vector<ExportLoss> bank_losses(const formats::sf2::Sf2WriteSummary& summary) {
  std::vector<ExportLoss> losses;
  for (const formats::sf2::Sf2Warning& warning : summary.warnings)
    losses.push_back({warning.kind, warning.count, warning.message});
  return losses;
}

// The request region as the writer sees it: the trim reset when the FX bake
// put the trim into the file, with the loop points it moved along.
Json writer_fields_of(const Json& region, const Json& fx_region, bool fx_applied) {
  Json fields = region_as_dict(region);
  if (fx_applied && fx_trim_baked_in(fx_region)) {
    apply_fx_baked_trim(fields);
    fields["loop_start"] = model::entry(fx_region, "loop_start");
    fields["loop_end"] = model::entry(fx_region, "loop_end");
  }
  return fields;
}

// The writer's record: "absolute_path", then the region's writer keys in
// their order, those that hold null left out, the loop points too (the
// writer and the bank check read every field through model::entry, which
// takes a missing key for null; a zone takes a record without loop points
// or their other names as its own, as one that holds them null: held so,
// they were two members more than a region sent with a few fields had room
// for, and each such record was made anew), and "cutAfterLoopApplied" held only when
// it is set (every reader takes it as set or not; held false, it was a
// member and a key of its own in nearly every record). A whole bank's records held as 48 keys
// each, most of them null, came to 25 MB through the write and the check.
// `Fields`: const Json, whose values are copied, or Json, whose values are
// moved into the record (the caller's region is left with nulls in their
// place).
template <typename Fields>
Json writer_record_from(Fields& fields, const fs::path& staged) {
  // The fields are looked through once, not once per writer key: a bank's
  // tens of thousands of records are made twice (plan and staging).
  static const std::unordered_map<std::string_view, std::size_t> slot_of = [] {
    std::unordered_map<std::string_view, std::size_t> slots;
    for (std::size_t k = 0; k < WRITER_KEYS.size(); ++k) slots.emplace(WRITER_KEYS[k], k);
    return slots;
  }();
  std::array<Fields*, WRITER_KEYS.size()> found{};
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      const auto slot = slot_of.find(it.key());
      if (slot != slot_of.end() && found[slot->second] == nullptr) found[slot->second] = &it.value();
    }
  }
  static const std::size_t cut_slot = slot_of.at("cutAfterLoopApplied");
  // Room for the members it holds and no more: a record grown and then
  // shrunk was copied whole, its texts made again on the helper that shrank
  // it, while the region's own texts were freed in the request thread's
  // allocator arena.
  const bool cut = found[cut_slot] != nullptr && qm::truthy(*found[cut_slot]);
  std::size_t held = cut ? 2 : 1;  // "absolute_path" and "cutAfterLoopApplied" when set
  for (std::size_t k = 0; k < WRITER_KEYS.size(); ++k)
    if (k != cut_slot && found[k] != nullptr && !found[k]->is_null()) ++held;
  // The values taken (moved from a region handed over, copied from one
  // read), before the members are laid: a region handed over may lay them
  // in its own room.
  std::array<Json, WRITER_KEYS.size()> values;
  std::array<bool, WRITER_KEYS.size()> sent{};
  for (std::size_t k = 0; k < WRITER_KEYS.size(); ++k) {
    if (found[k] == nullptr) continue;
    values[k] = std::move(*found[k]);
    sent[k] = true;
  }
  Json record;
  Json::object_t::Container* members = nullptr;
  if constexpr (!std::is_const_v<Fields>) {
    // A region the record is taken from lends it its own members' room, in
    // the request thread's allocator arena where it was bound: a record
    // made apart lay in a helper's arena beside the region's room, freed
    // but kept there, a whole bank's records twice over.
    auto* own = fields.is_object()
                    ? &static_cast<Json::object_t::Container&>(fields.template get_ref<Json::object_t&>())
                    : nullptr;
    if (own != nullptr && own->capacity() >= held) {
      // The region's own path text holds the staged name in its room: the
      // two are about as long, and a text made for each record apart lay
      // in a helper's arena beside the room its region's path left.
      std::string path;
      for (auto& member : *own) {
        if (member.first != "absolute_path" || !member.second.is_string()) continue;
        path = std::move(member.second.template get_ref<std::string&>());
        break;
      }
      path.assign(staged.native());
      own->clear();
      own->emplace_back("absolute_path", std::move(path));
      members = own;
    }
  }
  if (members == nullptr) {
    record = Json::object();
    members = &static_cast<Json::object_t::Container&>(record.get_ref<Json::object_t&>());
    members->reserve(held);
    members->emplace_back("absolute_path", staged.string());
  }
  for (std::size_t k = 0; k < WRITER_KEYS.size(); ++k) {
    const char* key = WRITER_KEYS[k];
    if (k == cut_slot) {
      if (cut) members->emplace_back(key, true);
    } else if (sent[k] && !values[k].is_null()) {
      members->emplace_back(key, std::move(values[k]));
    }
  }
  if constexpr (!std::is_const_v<Fields>) {
    if (record.is_null()) record = std::move(fields);
  }
  return record;
}

Json writer_record(const Json& fields, const fs::path& staged) { return writer_record_from(fields, staged); }

std::string joined(const Json& names) {
  std::string out;
  for (const Json& n : names) {
    if (!out.empty()) out += ", ";
    out += qm::value_text(n);
  }
  return out;
}

// The regions whose loop the bank plays forward only: the first one's words
// and how many there are.
struct ForwardOnlyLoops {
  std::optional<std::string> first;
  std::int64_t count = 0;
};

ForwardOnlyLoops forward_only_loops_of(const Json& raw_regions) {
  const SamplerExportFormat::ForwardOnlyLoops bank_loops{"a SoundFont 2 zone", false};
  ForwardOnlyLoops loops;
  for (std::size_t i = 0; i < raw_regions.size(); ++i) {
    if (auto line = forward_only_loop_warning(raw_regions[i], i, bank_loops)) {
      if (!loops.first) loops.first = std::move(line);
      ++loops.count;
    }
  }
  return loops;
}

// What an export holds once its bank is written and checked, let go of once
// the bank is sent: freed beside the send, tens of thousands of records and
// the plan's tables gave memory back to the system while the bank went out,
// which flushed the sending thread's address translations again and again.
struct ExportLeftovers {
  std::shared_ptr<formats::sf2::Sf2RegionChoice> choice;
  Json records;
  Json check;
  formats::sf2::Sf2WriteOptions options;
  formats::sf2::Sf2WriteSummary summary;
};

}  // namespace

namespace {

// The hard check of the written bank against its records, on the regions
// the write chose, worked out whole once the bank is written: where no
// expectation was made beside the write, or where making it failed (then
// the bank's own fault is said before the region's).
Json checked_bank(const fs::path& sf2_path, const Sf2Request& req, const Json& raw_regions,
                  const formats::sf2::Sf2WriteSummary& summary, const formats::sf2::Sf2WriteOptions& options) {
  // The whole check reads the regions on the helper threads, whose
  // allocator arenas still hold what the write freed there (above their trim
  // thresholds, which grow with the largest block freed): given back first,
  // a whole bank's check does not raise the export's peak past the write's.
  // The plan's tables, let go in the background once the write is over,
  // are freed first: trimmed before them, their pages stayed held through
  // the check.
  qm::wait_for_background_releases();
  qm::return_freed_memory();
  return formats::sf2::verify_sf2_export_hard(sf2_path, req.project_name, raw_regions, req.split_stereo_to_mono,
                                              summary.bank_regions ? &*summary.bank_regions : nullptr,
                                              options.same_audio.get(), options.source_headers.get());
}

// The route's own steps once the frame's checks passed.
http::Response run_export(const Sf2Request& req) {
  const Json& regions = *req.regions;
  formats::sf2::Sf2WriteOptions options;
  options.project_name = req.project_name;
  options.split_stereo_to_mono = req.split_stereo_to_mono;
  options.hard_pan_split = req.hard_pan_split;
  options.drum_kit = req.drum_kit;
  options.durable = false;  // sent from the open file below; its folder goes first
  // The plans, the write and the check read the headers of the same files.
  options.source_headers = req.headers;
  // Progress counts the staging pass (one step a region), the write pass
  // (as many, scaled to the regions the bank holds) and the check of the
  // written bank (one step), so it reaches its total only once the file is in
  // place: writing a large bank takes longer than staging it.
  const auto staged_steps = static_cast<std::int64_t>(regions.size());
  app::export_progress::set_total(2 * staged_steps + 1);
  options.on_region_written = [staged_steps](std::size_t written, std::size_t total) {
    if (total == 0) return;
    const auto done = static_cast<std::int64_t>(written) * staged_steps / static_cast<std::int64_t>(total);
    app::export_progress::tick(staged_steps + done, PROGRESS_LABEL);
  };
  // The bank must fit the format's indexes: a bank past them used to fail
  // only once every sample was loaded, and now fails before staging (its
  // records baked) or while the write reads its first samples.
  // A region whose loop is crossfaded, or an FX bake, reads audio while
  // staging: the plan then reads the sources where the writer reads their
  // staged copies, which tell apart regions of one file with other roots or
  // loops: each planned record carries the copy it will have, so the plan
  // keeps and drops the very zones the writer will. The writer then plans
  // again, as its files may differ from their sources (baked). Otherwise
  // staging only names the copies, and the plan is made of the very records
  // the writer gets, once they are named.
  const Json no_fields = Json::object();
  std::atomic<bool> crossfades{false};
  qm::ordered_parallel_chunked(
      regions.size(), 1024, qm::helper_threads(),
      [&](std::size_t i) {
        if (!crossfades && loop_crossfade_bake_wanted(regions[i].is_object() ? regions[i] : no_fields))
          crossfades = true;
        return true;
      },
      [](std::size_t, bool) {});
  const bool bakes = crossfades;
  const bool plan_records = bakes || fx_bake_would_apply();
  // The plan's choice of the bank's regions, which the writer takes when its
  // records choose alike (no file of theirs baked).
  auto choice = std::make_shared<formats::sf2::Sf2RegionChoice>();
  if (plan_records) {
    Json planned = Json::array();
    planned.get_ref<Json::array_t&>().reserve(regions.size());
    // The records are made a few hundred at a time on the helper threads
    // (each reads its own region only) and kept in order; with no FX the
    // writer's fields are the region itself, read where it lies.
    qm::ordered_parallel_chunked(
        regions.size(), 256, qm::helper_threads(),
        [&](std::size_t i) {
          const Json& fields = regions[i].is_object() ? regions[i] : no_fields;
          Json record = writer_record(fields, *req.sources.at(i));
          if (!loop_crossfade_bake_wanted(fields)) record["stagedCopy"] = staging_identity(*req.sources.at(i), fields);
          return record;
        },
        [&](std::size_t, Json record) { planned.push_back(std::move(record)); });
    if (auto problem = formats::sf2::sf2_index_limit_problem(std::move(planned), options, choice.get()))
      throw http::HttpError(422, *problem);
  }

  // The export's own build folder: it goes with this call however it ends.
  auto build = std::make_unique<app::ExportBuildFolder>(build_parent(req.output_dir));
  const fs::path build_dir = build->path();
  std::string stem = app::safe_stem(req.project_name);
  if (stem.empty()) stem = DEFAULT_NAME;
  const fs::path sf2_path = build_dir / (stem + ".sf2");
  qm::log_raw_detail("[EXPORT SF2] selectedOutputPath=<client save dialog> tempBuildDir=" + build_dir.string());

  std::optional<fs::path> sample_dir;
  if (!req.output_dir.empty()) sample_dir = fs::path(req.output_dir);
  const FxBakeResult fx = bake_fx_when_applied(regions, build_dir, LOG_TAG, false, sample_dir);
  auto copies_of = std::make_shared<std::unordered_map<std::string, std::string>>();
  Json raw_regions =
      stage_sf2_regions(regions, fx, build_dir, req.output_dir, req.sources, copies_of.get(), req.taken_regions);
  // A copy holds its source's audio: regions of one source share their
  // points whatever copy (root key, loop) they were staged to, and a copy
  // only named is read there.
  options.same_audio = std::move(copies_of);
  const bool fx_applied = model::entry(fx.report, "applied") == true;
  // The plan's instrument tables are built beside the write, which reads the
  // samples meanwhile and stops at the plan's refusal (a 422 below).
  if (!plan_records && !fx_applied) formats::sf2::sf2_index_limits_beside(raw_regions, options, *choice);
  // The FX rack may have been turned on since it was asked: the writer then
  // plans its baked files itself.
  options.index_limits_checked = !bakes && !fx_applied;
  if (options.index_limits_checked) options.region_choice = std::move(choice);
  // A cancel accepted after the last region is staged still stops the
  // export: writing and checking a large bank take longer than staging.
  app::export_progress::raise_if_cancelled();

  // The loops the bank plays forward only are named from the records the
  // writer gets, beside the write: a whole bank's records took some 8 ms to
  // look through once it was written.
  std::future<ForwardOnlyLoops> forward_loops;
  try {
    forward_loops = std::async(std::launch::async, [&raw_regions] { return forward_only_loops_of(raw_regions); });
  } catch (const std::system_error&) {
    forward_loops = {};  // looked through after the write instead
  }
  formats::sf2::Sf2WriteSummary summary;
  // What the hard check expects of the bank reads the records and their
  // files alone: it is worked out beside the write, from the regions the
  // write chose, and once the bank is whole only its tables are read and
  // compared (worked out after the write, it kept a whole bank's answer
  // waiting some 60 ms). The bank is opened once it is whole, before it is
  // checked: the file answered is the file verified.
  std::future<formats::sf2::Sf2ExportExpectation> expecting;
  options.on_regions_chosen = [&](const std::vector<const Json*>& chosen) {
    try {
      expecting = std::async(std::launch::async, [&, chosen] {
        return formats::sf2::expect_sf2_export(req.project_name, raw_regions, req.split_stereo_to_mono, &chosen,
                                               options.same_audio.get(), options.source_headers.get());
      });
    } catch (const std::system_error&) {
      expecting = {};  // worked out with the check instead
    }
  };
  // The bank checked against what it was expected to hold; none when no
  // expectation was made or making it failed (a region that cannot be read:
  // the whole check runs again, so the bank's fault, if any, is said before
  // the region's, as ever). Once: the expectation is taken.
  const auto checked_against_expectation = [&expecting](const fs::path& path) -> std::optional<Json> {
    if (!expecting.valid()) return std::nullopt;
    std::optional<formats::sf2::Sf2ExportExpectation> expected;
    try {
      expected.emplace(expecting.get());
    } catch (...) {
      return std::nullopt;
    }
    return formats::sf2::verify_sf2_export_hard(path, *expected);
  };
  const auto check = [&](const fs::path& path) -> Json {
    if (std::optional<Json> checked = checked_against_expectation(path)) return std::move(*checked);
    return checked_bank(path, req, raw_regions, summary, options);
  };
  std::shared_ptr<OpenBank> bank;
  std::future<Json> checking;
  // The check on a thread of its own; throws when no thread is to be had.
  const auto start_check = [&](const fs::path& path) {
    checking = std::async(std::launch::async, [&check, path] { return check(path); });
  };
  // The check against what the bank is expected to hold starts once the
  // bank is whole, beside the writer's own check of its layers (one after
  // the other they kept a whole bank's answer waiting some 7 ms more). It
  // answers nothing when the expectation could not be made: the whole check
  // then runs once the write is over, as the write's summary is whole only
  // then.
  std::future<std::optional<Json>> early_check;
  options.on_bank_closed = [&](const fs::path& path) {
    try {
      bank = open_bank(path);
    } catch (const std::exception&) {
      bank = nullptr;  // opened once the write is over instead
    }
    if (!expecting.valid()) return;
    try {
      early_check = std::async(std::launch::async,
                               [&checked_against_expectation, path] { return checked_against_expectation(path); });
    } catch (const std::system_error&) {
      early_check = {};  // checked once the write is over
    }
  };
  if (!write_bank(sf2_path, raw_regions, options, summary)) {
    // A bank past a limit: as the plan made beside the write found it, or as
    // the writer found its staged files (an FX bake may have changed their
    // layout), before it decoded them.
    if (formats::sf2::last_sf2_write_hit_index_limit())
      throw http::HttpError(422, formats::sf2::get_last_sf2_write_error());
    // A source that is no audio, damaged or unreadable is the request's.
    const std::string reason = formats::sf2::get_last_sf2_write_error();
    throw http::HttpError(formats::sf2::last_sf2_write_file_fault() ? 400
                                                                    : http::fault_status(qm::RuntimeError(reason)),
                          "Failed to write SF2 SoundFont file: " + reason);
  }
  std::error_code ec;
  if (!fs::is_regular_file(sf2_path, ec) || fs::file_size(sf2_path, ec) == 0 || ec) {
    throw http::HttpError(500, "Failed to create SF2 file.");
  }
  qm::log_raw_detail(std::string("[SF2 EXPORT VERSION] ") + std::string(formats::sf2::SF2_EXPORT_VERSION));
  // A writer that did not say its bank was whole (one in the writer's place)
  // has it checked now.
  if (bank == nullptr) bank = open_bank(sf2_path);
  app::export_progress::raise_if_cancelled();
  // The check runs on a thread of its own while the answer's losses are
  // named here: the allocator arena of this thread still holds the write's
  // small frees; the check's own blocks come from another.
  std::optional<Json> early;
  if (early_check.valid()) early = early_check.get();
  if (!early) {
    try {
      start_check(sf2_path);
    } catch (const std::system_error&) {
      checking = {};  // checked here instead
    }
  }
  // The bank is the whole answer: what it could not hold is said beside it.
  // A bank loops forward or not at all, so a ping-pong or reverse loop plays
  // forward: named as one kind, with the first region's words.
  std::vector<ExportLoss> losses = bank_losses(summary);
  const ForwardOnlyLoops loops = forward_loops.valid() ? forward_loops.get() : forward_only_loops_of(raw_regions);
  if (loops.first) {
    const std::string more =
        loops.count > 1 ? " (and " + std::to_string(loops.count - 1) + " other loop(s) of that kind)" : "";
    losses.push_back({"loop_kinds_played_forward", loops.count, *loops.first + more});
  }
  Json hard = early ? std::move(*early) : checking.valid() ? checking.get() : check(sf2_path);
  if (hard["ok"] != true) {
    const std::string failed = joined(hard["failed"]);
    log_out("[SF2 VERIFY HARD] failed=" + failed);
    throw http::HttpError(500, "SF2 export verification failed: " + failed);
  }
  app::export_progress::tick(2 * staged_steps + 1, PROGRESS_LABEL);
  const auto removal = std::make_shared<BuildFolderRemoval>(std::move(build));
  log_out("[EXPORT SF2] finalWrittenPath=<streamed to client> size=" + std::to_string(bank->size) + " bytes");
  qm::log_raw_detail("[EXPORT SF2] duplicateRootWrite=false");
  // What the export made to write and check the bank (tens of thousands of
  // writer records, the plan's tables, the check's report) took some 30 ms
  // to free: it goes to the background releaser, in one parcel, once the
  // bank is sent (or the answer is dropped unsent).
  struct Leftovers {
    ExportLeftovers held;
    ~Leftovers() { release_in_background(std::move(held)); }
  };
  auto leftovers = std::make_shared<Leftovers>();
  leftovers->held = ExportLeftovers{std::move(choice), std::move(raw_regions), std::move(hard), std::move(options),
                                    std::move(summary)};
  http::Response response =
      http::Response::streamed("audio/soundfont", [bank, removal, leftovers](http::StreamWriter& out) mutable {
        send_bank(*bank, out);
        leftovers.reset();
        removal->finish();
      });
  response.set_header("content-disposition", app::content_disposition_attachment(req.project_name + ".sf2"));
  name_export_losses(response, losses);
  return response;
}

}  // namespace

Json stage_sf2_regions(const Json& regions, const FxBakeResult& fx, const fs::path& build_dir,
                       const std::string& output_dir, const std::vector<const fs::path*>& sources,
                       std::unordered_map<std::string, std::string>* copies_of, Json* taken) {
  if (taken != nullptr && (taken != &regions || !taken->is_array())) taken = nullptr;
  const bool fx_applied = fx.report["applied"] == true;
  // A fresh build folder that no FX bake wrote into holds the stager's
  // files alone.
  std::error_code listed;
  Stager stager(build_dir, output_dir, !fx_applied && fs::is_empty(build_dir, listed) && !listed, copies_of != nullptr);
  Json raw_regions = Json::array();
  raw_regions.get_ref<Json::array_t&>().reserve(regions.size());
  std::vector<std::size_t> baked;
  // What each region needs of the stager, worked out a few hundred regions
  // at a time on the helper threads (each reads its own region only): its
  // writer fields, its file and its staging identity. Names are
  // then taken in the regions' order on this thread.
  struct Resolved {
    std::optional<Json> own_fields;    // the fields when they are not the region as sent
    const fs::path* source = nullptr;  // the region's file when it is a known source, else `own_file`
    fs::path own_file;
    const fs::path& file() const { return source != nullptr ? *source : own_file; }
    bool bakes = false;
    bool taken = false;  // the region gave its fields to `record`, which now stands for them
    HashedIdentity identity;
    Json record;  // its writer record, "absolute_path" still to be named
  };
  static const Json no_fields = Json::object();
  const auto fx_region_of = [&](std::size_t i) -> const Json& {
    return i < fx.regions.size() ? fx.regions[i] : no_fields;
  };
  // A few batches ahead at most: what waits is held in the helpers'
  // allocator arenas until the bank is written.
  constexpr std::size_t kBatch = 256;
  struct Batch {
    std::vector<Resolved> regions;
    std::exception_ptr error;  // of the region after the last one resolved
  };
  const unsigned threads = qm::helper_threads();
  std::vector<std::vector<Resolved>> spent;
  spent.reserve((regions.size() + kBatch - 1) / kBatch);
  qm::ordered_parallel(
      (regions.size() + kBatch - 1) / kBatch, threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t b) {
        Batch batch;
        try {
          for (std::size_t i = b * kBatch; i < std::min(regions.size(), (b + 1) * kBatch); ++i) {
            Resolved& r = batch.regions.emplace_back();
            const Json& fx_region = fx_region_of(i);
            if (fx_applied && fx_trim_baked_in(fx_region)) r.own_fields = writer_fields_of(regions[i], fx_region, true);
            const Json& fields = r.own_fields ? *r.own_fields : regions[i].is_object() ? regions[i] : no_fields;
            const fs::path& file = stager.resolve(regions[i], fx_region, fx_applied,
                                                  i < sources.size() ? sources[i] : nullptr, r.own_file);
            if (&file != &r.own_file) r.source = &file;
            r.bakes = loop_crossfade_bake_wanted(fields);
            if (!r.bakes) r.identity = hashed_identity(staging_identity(file, fields));
            // A region the stager reads no further than its writer fields
            // (the root key and loop it tags) hands them over: the record
            // reads the same from here on.
            r.taken = taken != nullptr && !r.own_fields && !r.bakes && regions[i].is_object();
            if (r.taken) {
              Json& region = (*taken)[i];
              r.record = writer_record_from(region, fs::path());
              region = nullptr;
            } else {
              r.record = writer_record(fields, fs::path());
            }
            // Its name is given on the request thread, in the regions' order:
            // the room for it (the build folder and the file's name, with a
            // copy's number) is made here.
            const std::string& source = file.native();
            const std::size_t name_size = source.size() - std::min(source.size(), source.rfind('/') + 1);
            r.record.begin().value().get_ref<std::string&>().reserve(build_dir.native().size() + name_size + 8);
          }
        } catch (...) {
          batch.regions.pop_back();
          batch.error = std::current_exception();
        }
        return batch;
      },
      [&](std::size_t b, Batch batch) {
        for (std::size_t k = 0; k < batch.regions.size(); ++k) {
          const std::size_t i = b * kBatch + k;
          Resolved& r = batch.regions[k];
          app::export_progress::raise_if_cancelled();
          const Json& fields = r.taken                  ? r.record
                               : r.own_fields           ? *r.own_fields
                               : regions[i].is_object() ? regions[i]
                                                        : no_fields;
          const fs::path& staged = stager.stage(r.file(), fields, i, r.bakes, r.identity);
          if (staged.empty()) baked.push_back(i);
          r.record.begin().value().get_ref<std::string&>().assign(staged.native());
          raw_regions.push_back(std::move(r.record));
        }
        // What the helpers made for the batch is freed once staging is done,
        // off this thread: freed here, one batch after the other, their
        // texts waited on the helpers' allocator locks.
        spent.push_back(std::move(batch.regions));
        if (batch.error) {
          app::export_progress::raise_if_cancelled();
          std::rethrow_exception(batch.error);
        }
      });
  release_in_background(std::move(spent));
  stager.finish();
  if (copies_of != nullptr) stager.note_copies(*copies_of);
  for (const std::size_t i : baked) raw_regions[i]["absolute_path"] = stager.staged_path(i).string();
  app::export_progress::tick(static_cast<std::int64_t>(regions.size()), PROGRESS_LABEL);
  return raw_regions;
}

fs::path resolve_region_sample_path(const Json& region, const std::string& output_dir, const fs::path& build_dir) {
  const std::string absolute = text_field(region, "absolute_path");
  const std::string sample = text_field(region, "sample");
  std::vector<fs::path> candidates;
  auto add = [&](const fs::path& p) {
    if (p.is_absolute()) {
      candidates.push_back(p);
    } else if (!output_dir.empty()) {
      candidates.push_back(fs::path(output_dir) / p);
    }
  };
  if (!absolute.empty()) add(absolute);
  if (!sample.empty()) {
    const fs::path name = fs::path(sample).filename();
    if (fs::path(sample).is_absolute()) candidates.emplace_back(sample);
    add(sample);
    if (!output_dir.empty()) {
      candidates.push_back(fs::path(output_dir) / "Samples" / name);
      candidates.push_back(fs::path(output_dir) / name);
    }
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // A folder of that name is no sample file.
    if (fs::is_regular_file(candidate, ec) && !ec) return checked_export_source(candidate, build_dir);
  }
  std::string name = !sample.empty() ? fs::path(sample).filename().string()
                                     : (!absolute.empty() ? fs::path(absolute).filename().string() : "unknown");
  throw http::HttpError(400, "Sample file missing: " + name);
}

namespace {

// The regions' sample files, each where the storage rule lets the export
// read (a relative name looked up below the output folder); those named as
// audio are opened as sound by the frame, a name of another kind has its
// own refusal when it is staged.
std::vector<fs::path> bank_sources(Sf2Request& req) {
  req.sources.clear();
  req.files.clear();
  std::vector<fs::path> audio;
  // A whole bank's regions name a few thousand files among tens of
  // thousands of regions: each name is looked up once.
  // The distinct names are looked up a few at a time on the helper threads;
  // the first that fails, in the regions' order, is the refusal.
  // The two names are read where they lie in the records, not copied.
  using Names = std::pair<std::string_view, std::string_view>;
  struct NamesHash {
    std::size_t operator()(const Names& n) const {
      return std::hash<std::string_view>{}(n.first) * 31u ^ std::hash<std::string_view>{}(n.second);
    }
  };
  const auto text_view = [](const Json& region, std::string_view key) {
    const Json& v = model::entry(region, key);
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
  };
  // Each few hundred regions find their distinct names on a helper (a
  // whole bank's records, read one after the other here, took a while to
  // reach); the names are then numbered here in the regions' order.
  struct Chunk {
    std::vector<std::pair<Names, const Json*>> distinct;  // in order of first use
    std::vector<std::size_t> local;                       // per region, its place in `distinct`
  };
  const Json& regions = *req.regions;
  constexpr std::size_t kChunk = 512;
  std::unordered_map<Names, std::size_t, NamesHash> name_index;
  std::vector<const Json*> named;  // the first region of each distinct name
  std::vector<std::size_t> region_name;
  region_name.reserve(regions.size());
  qm::ordered_parallel((regions.size() + kChunk - 1) / kChunk, qm::helper_threads(), 2 * qm::helper_threads(),
                       [&](std::size_t c) {
                         Chunk chunk;
                         std::unordered_map<Names, std::size_t, NamesHash> seen;
                         const std::size_t end = std::min(regions.size(), (c + 1) * kChunk);
                         chunk.local.reserve(end - c * kChunk);
                         for (std::size_t i = c * kChunk; i < end; ++i) {
                           const Json& region = regions[i];
                           const Names names{text_view(region, "absolute_path"), text_view(region, "sample")};
                           const auto [at, added] = seen.emplace(names, chunk.distinct.size());
                           if (added) chunk.distinct.emplace_back(names, &region);
                           chunk.local.push_back(at->second);
                         }
                         return chunk;
                       },
                       [&](std::size_t, Chunk chunk) {
                         std::vector<std::size_t> global;
                         global.reserve(chunk.distinct.size());
                         for (const auto& [names, first] : chunk.distinct) {
                           const auto [at, added] = name_index.emplace(names, named.size());
                           if (added) named.push_back(first);
                           global.push_back(at->second);
                         }
                         for (const std::size_t k : chunk.local) region_name.push_back(global[k]);
                       });
  std::vector<fs::path>& resolved = req.files;
  resolved.reserve(named.size());
  qm::ordered_parallel_chunked(
      named.size(), 16, qm::helper_threads(),
      [&](std::size_t i) { return resolve_region_sample_path(*named[i], req.output_dir, fs::path()); },
      [&](std::size_t, fs::path path) { resolved.push_back(std::move(path)); });
  req.sources.reserve(region_name.size());
  for (const std::size_t k : region_name) req.sources.push_back(&resolved[k]);
  // The distinct files in the order their first region names them: each
  // name's first region comes in that order.
  std::unordered_set<std::string_view> listed;
  listed.reserve(resolved.size());
  audio.reserve(resolved.size());
  for (const fs::path& path : resolved)
    if (model::is_audio_sample_path(path.native()) && listed.insert(path.native()).second) audio.push_back(path);
  return audio;
}

// The bank is the answer: the output folder may be left out, and is neither
// made nor registered (the build folder goes below it when it exists).
// `owned`: the payload itself, when the export may take its regions apart.
SamplerExportFormat bank_format(const Json& payload, Sf2Request& req, Json* owned) {
  SamplerExportFormat format;
  format.word = "SF2";
  format.log_tag = LOG_TAG;
  format.output_folder = OutputFolderUse::Optional;
  format.check_model = [&payload, &req, owned] {
    req = read_request(payload);
    if (owned != nullptr && owned->is_object()) {
      const auto regions = owned->find("regions");
      if (regions != owned->end() && &*regions == req.regions) req.taken_regions = &*regions;
    }
    qm::log_raw_detail("[SF2 EXPORT API] entered");
    log_out("[SF2 EXPORT API] name=" + req.sent_name.value_or("None"));
    log_out("[SF2 EXPORT API] regions=" + std::to_string(req.regions->size()));
    qm::log_raw_detail("[SF2 EXPORT API] writer=sf2_helper.write_sf2");
    if (req.regions->empty()) throw http::HttpError(400, "No mapped samples to export.");
  };
  format.source_files = [&req](const Json&) { return bank_sources(req); };
  format.open_source = [&req](const fs::path& source) { (void)req.headers->info(source); };
  format.failure_text = [](const std::exception& e) { return std::string(e.what()); };
  return format;
}

}  // namespace

namespace {

http::Response export_bank(const Json& payload, Json* owned) {
  Sf2Request req;
  SamplerExportRequest common;
  // The regions stay where they are: a whole bank's records are tens of
  // megabytes.
  common.output_dir = qm::strip(text_or_empty(model::entry(payload, "output_dir")));
  http::Response response = run_export_frame<http::Response>(
      bank_format(payload, req, owned), common,
      [&req](const SamplerExportTarget&, const SamplerExportRequest&) { return run_export(req); });
  release_in_background(std::move(req.files));
  return response;
}

}  // namespace

http::Response export_project_sf2(const Json& payload) { return export_bank(payload, nullptr); }

http::Response export_project_sf2(Json&& payload) { return export_bank(payload, &payload); }

void set_sf2_bank_writer_for_testing(Sf2BankWriter writer) {
  std::lock_guard lock(g_writer_mutex);
  g_writer = std::move(writer);
}

void install_export_routes() {
  // A bank counts its staging, its write and its check (see run_export):
  // known from the start, so the percentage never falls back.
  app::export_progress::set_total_rule(PROGRESS_LABEL, [](std::int64_t regions) { return 2 * regions + 1; });
  app::bind_route_handler("export_project_sf2",
                          [](Json& payload, http::Request&) { return export_project_sf2(std::move(payload)); });
  app::bind_owning_json_route_handler("export_wave",
                                      [](Json&& payload, http::Request&) { return export_wave(std::move(payload)); });
  app::bind_owning_json_route_handler("export_project", [](Json&& payload, http::Request&) {
    return export_project(std::move(payload));
  });
  install_sampler_export_routes();
  install_txprog_export_route();
}

}  // namespace qm::api
