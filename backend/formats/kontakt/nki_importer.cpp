/*
 * Reads an instrument file into one JSON result of playable regions, unresolved samples and an
 * import report, by trying one reader after another until one accepts the bytes. read_nki sets the
 * order: encryption check, v3 XML, monolith, container, and last a generic scan that pairs sample
 * names found in the bytes with parsed zones by position. A file that cannot be read or holds too
 * many zones yields no result and leaves its reason in a per-thread text, while encrypted and
 * foreign files still yield a full result with the error in its report.
 */
#include "formats/kontakt/nki_importer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "formats/kontakt/kontakt_chunks.hpp"
#include "formats/kontakt/kontakt_container.hpp"
#include "formats/kontakt/kontakt_v3.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "formats/kontakt/nki_monolith.hpp"
#include "formats/kontakt/nki_monolith_toc.hpp"
#include "formats/kontakt/sample_resolver.hpp"
#include "formats/kontakt/sample_search.hpp"
#include "model/decode_probe.hpp"
#include "model/import_report.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"

namespace qm::formats::kontakt {

namespace {

constexpr std::string_view TAG = "NKI IMPORTER";

// The whole file, read once. A file that shrinks meanwhile is read up to its
// new end; one that grows is read up to the size it had when opened.
std::optional<std::string> read_whole(const std::string& path, std::string& error) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // Opening a directory read-only succeeds, so it has to be turned away here to get a clear error
  // before its size is used.
  if (S_ISDIR(st.st_mode)) {
    error = std::strerror(EISDIR);
    return std::nullopt;
  }
  // Checked before the buffer is made, because the reported size is what gets allocated.
  if (static_cast<std::uint64_t>(st.st_size) > NKI_MAX_FILE_BYTES) {
    error = "file is larger than 8 GiB";
    return std::nullopt;
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop runs until the buffer is full or
  // the file ends; a read interrupted by a signal is simply tried again.
  while (got < data.size()) {
    const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that remain when the file ended early.
  data.resize(got);
  return data;
}

// The whole needle must lie inside the window: one that starts before the limit and ends past it
// is not found. A file shorter than the window is searched to its end.
bool found_within(std::string_view data, std::string_view needle, std::size_t window) {
  return data.substr(0, std::min(window, data.size())).find(needle) != std::string_view::npos;
}

// The result shape shared by refusal and generic_reader, so a refused file has the same keys as an
// imported one. The arrays and the report come by value, which lets callers move large ones in.
Json base_result(const std::string& project_name, Json regions, Json unresolved, const Json& extract_dir, Json report) {
  Json result = Json::object();
  result["project_name"] = project_name;
  result["layer_group_name"] = project_name;
  result["regions"] = std::move(regions);
  result["layers"] = Json::array({"Sustain"});
  result["unresolved_regions"] = std::move(unresolved);
  result["extracted_samples_dir"] = extract_dir;
  result["import_report"] = std::move(report);
  return result;
}

// An import with nothing in it: the counts are zero and both region lists empty. The error goes in
// twice, in the list given to the report builder and under "error".
Json refusal(const std::string& project_name, const Json& extract_dir) {
  Json report = model::build_import_report(0, 0, 0, 0, Json::array(), Json::array(), Json::array({NKI_DRM_ERROR}));
  report["zone_mapping_mode"] = "fallback";
  report["zone_mapping_native_regions"] = 0;
  report["zone_mapping_fallback_regions"] = 0;
  report["sample_storage"] = "encrypted";
  report["instruments_found"] = 0;
  report["zones_seen"] = 0;
  report["zones_skipped"] = 0;
  report["encrypted"] = true;
  report["error"] = NKI_DRM_ERROR;
  return base_result(project_name, Json::array(), Json::array(), extract_dir, std::move(report));
}

// The container reader's shape (so the routes read it alike), saying what
// the file is not; no sample folder beside it is looked at.
Json foreign_file(std::string_view data, const std::string& nki_path, const std::string& project_name) {
  Json result = read_kontakt_container(data, nki_path, project_name);
  // A reference into the result, so the fields overwritten below land in what is returned.
  Json& report = result["import_report"];
  report["kontakt_patch"] = false;
  report["linked_samples_dir"] = nullptr;
  report["linked_samples_found"] = 0;
  report["error"] = std::string(NOT_KONTAKT_ERROR);
  report["errors"] = Json::array({std::string(NOT_KONTAKT_ERROR)});
  report["warnings"] = Json::array();
  report["sample_storage"] = std::string(NOT_KONTAKT_STORAGE);
  return result;
}

// When loop is true the loop points are taken from meta without a test, so the caller must make
// sure meta holds them; generic_reader gets the flag from smpl_loop_on. loop_word is used only in
// that case, otherwise the mode is "off".
Json region_input(const std::string& id, const std::string& name, const std::string& path, std::int64_t low_key,
                  std::int64_t high_key, std::int64_t root, std::int64_t low_vel, std::int64_t high_vel,
                  const std::string& project_name, const Json& meta, bool loop, std::string_view loop_word) {
  Json r = Json::object();
  r["id"] = id;
  r["name"] = name;
  r["sample_path"] = path;
  r["sample_id"] = name;
  r["low_key"] = low_key;
  r["high_key"] = high_key;
  r["root_key"] = root;
  r["low_vel"] = low_vel;
  r["high_vel"] = high_vel;
  r["layer_group_name"] = project_name;
  r["group_name"] = "Main";
  r["ampeg_attack"] = nullptr;
  r["ampeg_decay"] = nullptr;
  r["ampeg_sustain"] = nullptr;
  r["ampeg_release"] = nullptr;
  r["volume"] = 0.0;
  r["pan"] = 0.0;
  r["fine_tune"] = 0;
  r["coarse_tune"] = 0;
  // Indexing a constant JSON object needs the key to exist, hence the contains test. Without
  // metadata the region gets 44100 and, below, a length of 0.
  r["sample_rate"] = meta.is_object() && meta.contains("sample_rate") ? meta["sample_rate"] : Json(44100);
  r["sample_length"] = meta.is_object() && meta.contains("num_frames") ? meta["num_frames"] : Json(0);
  r["loop_start"] = loop ? meta["loop_start"] : Json(nullptr);
  r["loop_end"] = loop ? meta["loop_end"] : Json(nullptr);
  r["loop_mode"] = loop ? std::string(loop_word) : std::string("off");
  return r;
}

// Works in one of two ways. If the bytes name samples, each name becomes either a region or an
// unresolved entry; if they name none, every candidate file found becomes a region placed by its
// own root key or by its position in the sorted list.
Json generic_reader(std::string_view data, const std::string& nki_path, const std::string& nki_dir,
                    const std::string& project_name, const Json& extract_dir, const Json& zones_parsed) {
  const std::optional<std::string> extra = extract_dir.is_string() ? std::optional(extract_dir.get<std::string>())
                                                                   : std::nullopt;
  const std::vector<std::string> sample_refs = extract_sample_strings(data);
  const Json candidate_wavs = find_candidate_wavs(nki_dir, extra);
  SampleResolver resolver(nki_path, extra);
  Json regions = Json::array();
  Json unresolved = Json::array();
  Json missing = Json::array();
  std::int64_t unsupported = 0;
  std::int64_t zones_seen = static_cast<std::int64_t>(std::max(sample_refs.size(), zones_parsed.size()));
  std::int64_t zones_skipped = 0;
  const std::string id_prefix = "nki_rgn_";

  if (!sample_refs.empty()) {
    for (std::size_t idx = 0; idx < sample_refs.size(); ++idx) {
      const std::string& ref = sample_refs[idx];
      // Numbered by the name's position and not by the regions kept, so unresolved entries use up
      // numbers too: if the second of three is missing, the regions are nki_rgn_1 and nki_rgn_3.
      const std::string id = id_prefix + std::to_string(idx + 1);
      const Json resolution = resolver.resolve(ref);
      std::string wav_path = resolution["resolved"].is_string() ? resolution["resolved"].get<std::string>() : "";
      // The candidate files are keyed by lower-case name and are asked only when the resolver gave
      // no path. A path still empty after this means the sample was not found.
      if (wav_path.empty()) wav_path = candidate_wavs.value(to_lower(ref), std::string());
      if (!model::is_playable_sample(wav_path)) {
        ++zones_skipped;
        // Tells the two failures apart: a file that exists but cannot be played counts as
        // unsupported, a name without a file goes on the missing list. Both are kept as unresolved
        // entries.
        const bool found = !wav_path.empty();
        if (found) ++unsupported;
        else missing.push_back(ref);
        // Only a found file is probed; the null probe of a missing one leads to the failed status
        // and "no file resolved" below.
        const Json probe = found ? model::probe_audio(wav_path) : Json(nullptr);
        Json u = Json::object();
        u["id"] = id;
        u["name"] = ref;
        u["originalSampleReference"] = ref;
        u["normalizedSampleReference"] = resolution["normalized"];
        u["resolvedAudioPath"] = found ? Json(wav_path) : Json(nullptr);
        u["sourceAudioPath"] = found ? Json(wav_path) : Json(nullptr);
        u["absolute_path"] = found ? Json(wav_path) : Json(nullptr);
        u["is_linked"] = true;
        u["mapping_source"] = model::MAPPING_FALLBACK;
        u["resolution_status"] = found ? model::RESOLUTION_UNSUPPORTED_CONTAINER : model::RESOLUTION_MISSING;
        u["decode_status"] = probe.is_object() ? probe.value("decode_status", Json(nullptr))
                                               : Json(model::DECODE_FAILED);
        u["decode_error"] = probe.is_object() ? probe.value("decode_error", Json(nullptr)) : Json("no file resolved");
        u["playable"] = false;
        unresolved.push_back(std::move(u));
        continue;
      }
      // Used when neither a zone nor the sample file says more: the full keyboard with root 60.
      std::int64_t low_key = 0, high_key = 127, root = 60, low_vel = 1, high_vel = 127;
      // Names and zones are matched by position alone. With five names and three zones, the last
      // two names keep the defaults or take the root key stored in their file.
      const bool zoned = idx < zones_parsed.size();
      if (zoned) {
        const Json& z = zones_parsed[idx];
        low_key = z["low_key"].get<std::int64_t>();
        high_key = z["high_key"].get<std::int64_t>();
        root = z["root_key"].get<std::int64_t>();
        low_vel = z["low_vel"].get<std::int64_t>();
        high_vel = z["high_vel"].get<std::int64_t>();
      }
      Json meta = nullptr;
      bool loop = false;
      if (exists_follow(wav_path)) {
        const auto read = model::read_wav_sampler_metadata(wav_path);
        // meta stays null unless something was read, and region_input then fills in its own
        // defaults.
        if (read && read->is_object() && !read->empty()) {
          meta = *read;
          const Json centre = meta.value("pitch_keycenter", Json(nullptr));
          // Without a zone, the root key stored in the file narrows the region to that one key: a
          // stored 64 sets low, high and root to 64. A zone's own range is left as it is.
          if (!centre.is_null() && !zoned && centre.is_number()) root = low_key = high_key = centre.get<std::int64_t>();
          loop = smpl_loop_on(meta);
        }
      }
      const Json input =
          region_input(id, ref, wav_path, low_key, high_key, root, low_vel, high_vel, project_name, meta, loop, "loop");
      regions.push_back(apply_app_region_schema(input, ref, wav_path, model::MAPPING_FALLBACK));
    }
  } else if (!candidate_wavs.empty()) {
    std::vector<std::string> wav_files;
    for (const auto& item : candidate_wavs.items()) wav_files.push_back(item.value().get<std::string>());
    // Sorted because the position decides both the id and the fallback key; the same files then
    // get the same ones on each import.
    std::sort(wav_files.begin(), wav_files.end());
    // Spreads the files over 128 keys: 10 files are 12 keys apart. Past 128 files the division
    // gives 0, and the outer max keeps the step at 1.
    const std::int64_t step =
        std::max<std::int64_t>(1, 128 / std::max<std::int64_t>(1, static_cast<std::int64_t>(wav_files.size())));
    for (std::size_t idx = 0; idx < wav_files.size(); ++idx) {
      const std::string& path = wav_files[idx];
      ++zones_seen;
      const auto read = model::read_wav_sampler_metadata(path);
      const Json meta = read && read->is_object() ? *read : Json::object();
      const Json centre = meta.value("pitch_keycenter", Json(nullptr));
      // The stored root key wins, else position times step: with 10 files the fourth gets key 36.
      // The cap matters with many files: of 200, those from the 128th on all fall on key 127.
      const std::int64_t root = centre.is_number() ? centre.get<std::int64_t>()
                                                   : std::min<std::int64_t>(127, static_cast<std::int64_t>(idx) * step);
      const std::string name = last_component(path).empty() ? path : last_component(path);
      const bool loop = smpl_loop_on(meta);
      const Json input = region_input(id_prefix + std::to_string(idx + 1), name, path, root, root, root, 1, 127,
                                      project_name, meta, loop, "loop_forward");
      regions.push_back(apply_app_region_schema(input, name, path, model::MAPPING_FALLBACK));
    }
  }

  log_line(TAG, "Parsed " + nki_path + ": " + std::to_string(regions.size()) + " playable regions, " +
                    std::to_string(missing.size()) + " missing, " + std::to_string(unsupported) + " unsupported");
  Json warnings = Json::array();
  if (unsupported != 0) {
    warnings.push_back(std::to_string(unsupported) +
                       " referenced sample(s) are in a format that cannot be decoded yet (NCW).");
  }
  if (resolver.index_truncated()) {
    warnings.push_back(
        "The sample search was capped \u2014 some references may be reported missing even though the files exist deeper "
        "in the library folder.");
  }
  const auto count = static_cast<std::int64_t>(regions.size());
  // Files taken by name alone have no references in the bytes, so the larger number is passed and
  // the total is not below the regions built.
  Json report = model::build_import_report(count,
                                           std::max<std::int64_t>(static_cast<std::int64_t>(sample_refs.size()), count),
                                           count, unsupported, missing, warnings, Json::array());
  report["sample_storage"] = "external";
  report["search_roots"] = resolver.roots();
  report["kontakt_zone_payload"] = locate_zone_payload(data);
  report["instruments_found"] = count > 0 ? 1 : 0;
  report["zones_seen"] = zones_seen;
  report["zones_skipped"] = zones_skipped;
  report["encrypted"] = false;
  // Both report calls read the region arrays, so they must run before base_result, which moves
  // those arrays away.
  model::add_mapping_report(report, regions, "fallback:chunk_scan+filename");
  model::add_audio_state_report(report, regions, unresolved);
  return base_result(project_name, std::move(regions), std::move(unresolved), extract_dir, std::move(report));
}

}  // namespace

bool is_nki_encrypted(std::string_view data) {
  // A text search of the opening bytes, not a parse; one marker found is enough.
  return found_within(data, "RSA", 512) || found_within(data, "Protected", 512) || found_within(data, "ENCR", 1024);
}

bool is_nki_monolith(std::string_view data) {
  // Taking a substring that starts past the end throws, so a file too short for the second
  // signature is answered here.
  if (data.size() < MONO_TOC_SIG_OFFSET + 16) return false;
  return data.substr(0, 16) == MONO_MTD_SIG && data.substr(MONO_TOC_SIG_OFFSET, 16) == MONO_TOC_SIG;
}

namespace {
// One text per thread, so imports running side by side do not overwrite each other's reason. It
// has to be read on the thread that called read_nki, before the next call there.
thread_local std::string last_refusal;
}  // namespace

// Empty after a read that gave a result: read_nki clears the text on entry and sets it on each
// path that returns nothing.
std::string last_nki_read_refusal() { return last_refusal; }

std::optional<Json> read_nki(const std::string& nki_path, const Json& extract_dir) {
  last_refusal.clear();
  if (!exists_follow(nki_path)) {
    log_line(TAG, "File not found: " + nki_path);
    last_refusal = last_component(nki_path) + " does not exist";
    return std::nullopt;
  }
  std::string nki_dir = parent_folder(nki_path);
  // A bare file name has no parent folder, so the current one is searched for samples.
  if (nki_dir.empty()) nki_dir.push_back('.');
  const std::size_t slash = nki_path.rfind('/');
  std::string project_name = model::path_stem(slash == std::string::npos ? nki_path : nki_path.substr(slash + 1));
  if (project_name.empty()) project_name = "NKI_Import";

  std::string error;
  const std::optional<std::string> bytes = read_whole(nki_path, error);
  if (!bytes) {
    log_line(TAG, "Error reading " + nki_path + ": " + error);
    last_refusal = last_component(nki_path) + " cannot be read: " + error;
    return std::nullopt;
  }
  const std::string_view data = *bytes;
  // Comes before the other readers, so a file with one of these markers is refused without being
  // parsed any further.
  if (is_nki_encrypted(data)) {
    log_line(TAG, "File " + nki_path + " is DRM encrypted. Non-encrypted NKI files only.");
    return refusal(project_name, extract_dir);
  }
  const auto xml = find_kontakt_v3_xml(data);
  const bool xml_found = xml.has_value();
  // A program inflates to up to 64 MiB from a file a thousandth of that, and
  // every zone becomes a region record many times its text: zones past what
  // the format's header can count are refused before any is built.
  if (const std::size_t zones = xml ? kontakt_v3_zone_count(*xml) : 0; zones > static_cast<std::size_t>(MAX_ZONES)) {
    const std::string reason = last_component(nki_path) + " holds " + std::to_string(zones) + " zones, more than the " +
                               std::to_string(MAX_ZONES) + " a Kontakt v3 instrument may hold";
    log_line(TAG, reason);
    last_refusal = reason;
    return std::nullopt;
  }
  if (xml) {
    // No result here does not end the import: the bytes go on to the monolith, container and chunk
    // tests.
    if (auto result = read_kontakt_v3(*xml, nki_path, project_name, extract_dir)) return result;
  }
  // Kept because the answer is needed again below: a file with the monolith signature is not
  // called foreign even when its table could not be read.
  const bool monolith = is_nki_monolith(data);
  if (monolith) {
    if (auto result = read_monolith_nki(data, project_name, nki_dir, extract_dir)) return result;
    log_line(TAG, "Monolith signature found but the TOC is unreadable; falling back to the generic scan.");
  }
  if (is_kontakt_container(data)) return read_kontakt_container(data, nki_path, project_name);
  // Reached when no earlier reader returned a result and the bytes are not a container.
  const Json zones = parse_zones_from_chunks(data);
  if (zones.empty()) {
    // No program, no monolith, no container and not one Kontakt frame: a WAV
    // or anything else under a Kontakt name. Telling the user its zone map is
    // compressed would send them looking for a decoder.
    if (!xml_found && !monolith && kontakt_tree_for_patch(data).empty())
      return foreign_file(data, nki_path, project_name);
    // Something of Kontakt was recognised but no zones came out, so the container reader gives the
    // answer and its report.
    return read_kontakt_container(data, nki_path, project_name);
  }
  // At least one zone was parsed, so the scan has key ranges to pair with the names it finds.
  return generic_reader(data, nki_path, nki_dir, project_name, extract_dir, zones);
}

}  // namespace qm::formats::kontakt
