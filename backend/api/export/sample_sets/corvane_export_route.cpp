/*
 * Exports the regions of a JSON payload as pairs of a ".msamp" and a ".mspl" file, one pair for
 * each layer group. A request passes the gate, obtains a writer from the installed loader, and
 * goes to run_sampler_export with a set of callbacks that describe this format. The write callback
 * hands the working regions to write_pairs, which builds the sample and region lists and calls the
 * writer once per group. The loader and the gate are process-wide hooks behind one mutex, and they
 * are copied out before being called.
 */
#include "api/export/sample_sets/corvane_export_route.hpp"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/dev_formats.hpp"

#include "api/export/frame/sampler_export_frame.hpp"
#include "app/app_routes.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "app/storage/http_export.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "model/audio_io.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TAG = "CORVANE EXPORT";
constexpr const char* DEFAULT_PROJECT = "Quillmere_Export";

std::mutex g_hooks_mutex;
CorvaneWriterLoader g_loader;
std::function<bool()> g_gate;

// The loader is copied under the lock and called after it is released, so a slow loader does not
// block the setters and one that calls a setter does not deadlock. A missing loader and a loader
// that returns null end in the same error.
std::shared_ptr<CorvaneWriter> load_writer() {
  CorvaneWriterLoader loader;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    loader = g_loader;
  }
  if (!loader) throw std::runtime_error("the Corvane writer is not part of this build");
  auto writer = loader();
  if (!writer) throw std::runtime_error("the Corvane writer is not part of this build");
  return writer;
}

// An installed gate decides alone; the development switch is asked only when there is none. The
// answer is not stored, so a change takes effect at the next request.
bool gate_open() {
  std::function<bool()> gate;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    gate = g_gate;
  }
  return gate ? gate() : app::dev_format_switch("QUILLMERE_DEV_CORVANE");
}

// The test is on the pointer, not on the number, so a stored 0 is returned as 0 and does not turn
// into the fallback.
std::int64_t int_or(const Json& record, const char* key, std::int64_t fallback) {
  const Json* value = model::non_null_entry(record, key);
  return value ? strict_int(*value) : fallback;
}

std::string text_of(const Json* value) {
  if (!value) return "";
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

// Every run of backslashes, slashes and colons becomes one "_", then trimmed.
std::string safe_label(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    if (c == '\\' || c == '/' || c == ':') {
      if (!in_run) out.push_back('_');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return strip(out);
}

// A region loops when its mode is given, is not one of the off words, and both points exist with
// the end after the start. Points 100 and 100 give no loop, and neither do valid points without a
// mode.
bool region_loops(const Json& region) {
  const std::string mode = to_lower(strip(text_of(model::non_null_entry(region, "loop_mode"))));
  if (mode.empty() || mode == "loop_off" || mode == "no_loop" || mode == "none" || mode == "off") return false;
  const Json* start = model::non_null_entry(region, "loop_start");
  const Json* end = model::non_null_entry(region, "loop_end");
  return start && end && strict_int(*end) > strict_int(*start);
}

// The frame count from the file's header; no audio is read.
std::int64_t header_frames(const std::string& path) {
  // libsndfile expects the format field to be zero when opening a file for reading, which the
  // empty braces ensure.
  SF_INFO info{};
  SNDFILE* file = qm::model::open_sound_file(path, &info);
  if (!file)
    throw model::sound_file_error("cannot read the header of " + path + ": " + sf_strerror(nullptr), nullptr, true);
  sf_close(file);
  return static_cast<std::int64_t>(info.frames);
}

Json region_entry(const Json& region, std::int64_t sample_index, std::int64_t frames) {
  const bool loops = region_loops(region);
  Json entry = Json::object();
  entry["sample_index"] = sample_index;
  // Only an absent key falls back: a zone on MIDI note 0 stays on note 0.
  entry["root_key"] = int_or(region, "pitch_keycenter", 60);
  entry["key_low"] = int_or(region, "lokey", 0);
  entry["key_high"] = int_or(region, "hikey", 127);
  entry["velocity_low"] = std::max<std::int64_t>(0, int_or(region, "lovel", 0));
  // An upper velocity of 0 is read as the full range, 127, unlike the key fields, where 0 is kept.
  const std::int64_t hivel = int_or(region, "hivel", 127);
  entry["velocity_high"] = hivel == 0 ? 127 : hivel;
  entry["sample_start_frame"] = 0;
  entry["sample_end_frame"] = frames;
  entry["loop_mode"] = loops ? 2 : 0;
  // region is const, and indexing a const object by a missing key is undefined. region_loops has
  // already found both points when `loops` is true, so the lookup is reached only then.
  entry["loop_start_frame"] = loops ? strict_int(region["loop_start"]) : 0;
  entry["loop_end_frame"] = loops ? strict_int(region["loop_end"]) : 0;
  return entry;
}

// Index and name together identify a group: layer 0 "Soft" and layer 0 "Hard" are two groups.
struct Group {
  std::int64_t layer_index;
  std::string layer_name;
  std::vector<std::size_t> members;  // positions in the region entries
};

// Steps 8 to 13 on the working regions the frame's bakes left: the sample
// list, the region entries, the groups and one writer call per group.
Json write_pairs(const Json& payload, const Json& working, const fs::path& output_dir, CorvaneWriter& writer) {
  // `working` must hold at least one region, because the reply takes its main paths from the first
  // pair. The name as sent goes into the source paths, while file names use the cleaned form:
  // "Drums: A" gives "Drums: A Samples/kick.wav" but files named "Drums_ A".
  const Json* project = model::non_null_entry(payload, "project_name");
  const std::string project_as_sent = project ? text_of(project) : DEFAULT_PROJECT;

  Json samples = Json::array();
  std::map<std::string, std::size_t> sample_of_path;
  std::vector<std::int64_t> frames_of_sample;
  for (const Json& region : working) {
    const std::string path = text_of(model::non_null_entry(region, "absolute_path"));
    // Regions that share a path share one sample, so each file's header is opened once.
    // frames_of_sample grows in step with `samples` and uses the same index.
    if (sample_of_path.count(path)) continue;
    frames_of_sample.push_back(header_frames(path));
    sample_of_path.emplace(path, samples.size());
    Json entry = Json::object();
    entry["index"] = samples.size();
    entry["path"] = path;
    entry["source_path"] = project_as_sent + " Samples/" + fs::path(path).stem().string() + ".wav";
    samples.push_back(std::move(entry));
  }

  std::vector<Json> entries;
  std::vector<Group> groups;
  for (const Json& region : working) {
    const std::size_t sample = sample_of_path.at(text_of(model::non_null_entry(region, "absolute_path")));
    entries.push_back(region_entry(region, static_cast<std::int64_t>(sample), frames_of_sample[sample]));
    const std::int64_t layer_index = int_or(region, "layerIndex", 0);
    const std::string layer_name = strip(text_of(model::non_null_entry(region, "layerName")));
    // A linear search over a vector keeps the groups in the order their first region appears,
    // which is also the order of the pairs in the reply.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.layer_index == layer_index && g.layer_name == layer_name; });
    if (it == groups.end()) {
      groups.push_back(Group{layer_index, layer_name, {}});
      // push_back may have moved the vector's storage, so the iterator has to be taken again.
      it = std::prev(groups.end());
    }
    it->members.push_back(entries.size() - 1);
  }

  std::string base = safe_label(project && !text_of(project).empty() ? text_of(project) : DEFAULT_PROJECT);
  // A name made only of blanks passes the test above but is stripped to nothing, so it needs this
  // second fallback.
  if (base.empty()) base = DEFAULT_PROJECT;

  Json pairs = Json::array();
  std::int64_t regions_total = 0;
  std::int64_t samples_total = 0;
  std::vector<std::string> used_labels;  // case-folded
  for (const Group& group : groups) {
    const std::string display = group.layer_name.empty() ? "Group " + std::to_string(group.layer_index + 1)
                                                         : group.layer_name;
    std::string label = base;
    // A single group takes the bare project name even if its layer is named. Among several, an
    // unnamed layer with index 0 becomes "<base> - Group 1".
    if (groups.size() > 1) {
      const std::string part = safe_label(group.layer_name);
      label += " - " + (part.empty() ? "Group " + std::to_string(group.layer_index + 1) : part);
    }
    // Two groups may fold to one label ("A/B" and "A:B"): each gets its own
    // pair instead of overwriting the other's.
    const std::string stem = label;
    // The number is added to the stem, not to the last attempt, so three equal labels become "X",
    // "X_2" and "X_3". Comparing case-folded text also separates "Kick" from "kick", which would
    // be one file on a disk that ignores case.
    for (int n = 2; std::find(used_labels.begin(), used_labels.end(), casefold(label)) != used_labels.end(); ++n) {
      label = stem + "_" + std::to_string(n);
    }
    used_labels.push_back(casefold(label));

    Json group_samples = Json::array();
    Json group_regions = Json::array();
    // The writer sees only this group's samples, so the indexes are renumbered from 0 in order of
    // first use: regions on samples 3, 5 and 3 become 0, 1 and 0. Entries and samples are copied
    // first, which leaves the global lists intact for the next group.
    std::map<std::int64_t, std::int64_t> local_of;
    for (std::size_t member : group.members) {
      Json entry = entries[member];
      const std::int64_t global = entry["sample_index"].get<std::int64_t>();
      auto found = local_of.find(global);
      if (found == local_of.end()) {
        found = local_of.emplace(global, static_cast<std::int64_t>(group_samples.size())).first;
        Json sample = samples[static_cast<std::size_t>(global)];
        sample["index"] = found->second;
        group_samples.push_back(std::move(sample));
      }
      entry["sample_index"] = found->second;
      group_regions.push_back(std::move(entry));
    }

    const std::string map_path = (fs::path(output_dir) / (label + ".msamp")).string();
    const std::string pack_path = (fs::path(output_dir) / (label + ".mspl")).string();
    const CorvaneWriteResult result = writer.write(group_samples, group_regions, map_path, pack_path);
    // The totals add up what the writer reports for each call, so a sample used by two groups can
    // count in both.
    samples_total += result.sample_count;
    regions_total += result.region_count;
    Json summary = Json::object();
    summary["group"] = display;
    summary["path"] = map_path;
    summary["pack_path"] = pack_path;
    summary["regions_exported"] = result.region_count;
    summary["samples"] = result.sample_count;
    pairs.push_back(std::move(summary));
    log_line(LOG_TAG, "OK \u2014 group " + quoted(display) + ": " + std::to_string(result.region_count) + " regions, " +
                          std::to_string(result.sample_count) + " sample(s) -> " + map_path);
  }

  Json reply = Json::object();
  reply["status"] = "ok";
  // The first pair is read here, before `pairs` is moved into the reply below.
  reply["path"] = pairs[0]["path"];
  reply["pack_path"] = pairs[0]["pack_path"];
  reply["regions_exported"] = regions_total;
  reply["samples"] = samples_total;
  reply["pairs"] = std::move(pairs);
  reply["warnings"] = Json::array();
  return reply;
}

// The write callback captures `payload` and `writer` by reference, so both must outlive the
// returned format.
SamplerExportFormat corvane_format(const Json& payload, CorvaneWriter& writer) {
  SamplerExportFormat format;
  format.word = "Corvane";
  format.log_tag = LOG_TAG;
  // The writer decides what becomes of files at its two paths.
  format.refuses_existing = false;
  format.reports_left_out = false;
  // A cancel stops the loop step; the writer's calls, once begun, all run.
  format.cancel_stops_writer = false;
  format.refuse_empty = [] { throw http::HttpError(400, "No exportable regions with readable audio."); };
  // The pointer form of dynamic_cast gives null for other exception types, so the test itself does
  // not throw.
  format.is_refusal = [](const std::exception& e) { return dynamic_cast<const CorvaneExportError*>(&e) != nullptr; };
  format.write = [&payload, &writer](const Json& working, const SamplerExportTarget& target) {
    return write_pairs(payload, working, target.output_dir, writer);
  };
  // Both files of each pair are listed, taken from the reply, so the keys here must match those
  // write_pairs sets.
  format.outputs = [](const Json& reply) {
    SamplerWriterOutputs out;
    for (const Json& pair : model::entry(reply, "pairs")) {
      out.files.emplace_back(text_of(model::non_null_entry(pair, "path")));
      out.files.emplace_back(text_of(model::non_null_entry(pair, "pack_path")));
    }
    return out;
  };
  format.answer = [](const Json& reply, const SamplerExportTarget&) { return reply; };
  return format;
}

}  // namespace

// Affects later exports only; one already running holds its own shared pointer to the writer.
void set_corvane_writer_loader(CorvaneWriterLoader loader) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_loader = std::move(loader);
}

void set_corvane_gate(std::function<bool()> gate) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_gate = std::move(gate);
}

// The gate comes first, so a closed route answers 404 without running the loader or reading the
// request. The local shared pointer keeps the writer alive for the whole run, since the format
// holds just a reference.
Json export_project_corvane(const Json& payload) {
  if (!gate_open()) throw http::HttpError(404, "Not found");
  std::shared_ptr<CorvaneWriter> writer;
  try {
    writer = load_writer();
  } catch (const std::exception&) {
    // Must not return: the writer is still null here and is dereferenced below.
    throw_export_failure(std::current_exception(), "Corvane");
  }
  return run_sampler_export(corvane_format(payload, *writer), read_sampler_export_request(payload));
}

// The handler is bound in either case, and export_project_corvane checks the gate again on each
// call.
void install_corvane_export_route() {
  if (!qm::DEV_FORMATS_AVAILABLE)
    app::mark_route_refusing("export_project_corvane",
                             {{404, "Not found: a development-only route, closed in this build"}});
  app::bind_json_route_handler("export_project_corvane",
                               [](const Json& payload, http::Request&) { return export_project_corvane(payload); });
}

}  // namespace qm::api
