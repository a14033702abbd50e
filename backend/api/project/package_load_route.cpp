#include "api/project/package_load_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/project/package_members.hpp"
#include "api/project/package_save.hpp"
#include "api/import/project_load.hpp"
#include "api/project/project_package.hpp"
#include "api/export/frame/saved_rack.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_hooks.hpp"
#include "app/app_routes.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/app_state.hpp"
#include "app/storage/audio_store.hpp"
#include "model/channel_diag.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using http::HttpError;

constexpr std::string_view LOAD_LOG_TAG = "QUILLMERE PACKAGE";
// The document is parsed whole; anything larger than this is no project the
// save route could have written within reason.
constexpr std::int64_t MAX_DOCUMENT_BYTES = app::PROJECT_DOCUMENT_MAX_BYTES;

// Loads of one extraction folder run one at a time: a second load of the
// same content must not publish into a folder the first is still filling
// or removing.
app::KeyedLocks& extraction_locks() {
  static app::KeyedLocks locks;
  return locks;
}

// The file name without its folder and its last extension (a leading dot
// starts no extension).
std::string package_stem(const std::string& path) {
  std::string name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
  return name;
}

std::string read_document_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_DOCUMENT_BYTES) {
    ::close(fd);
    throw HttpError(400, "This project package cannot be opened: its project document is not a readable file of at "
                         "most 64 MB.");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// A project document that is no JSON object of the package's form: the
// file's fault, answered as such.
class DamagedDocument : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The list a document member holds; an empty value counts as none.
const Json* list_member(const Json& record, std::string_view key, std::string_view what) {
  const Json* value = find_key(record, key);
  if (!truthy(value)) return nullptr;
  if (!value->is_array()) throw DamagedDocument(std::string(what) + " is not a list.");
  return value;
}

Json& require_object(Json& value, std::string_view what) {
  if (!value.is_object()) throw DamagedDocument(std::string(what) + " is not an object.");
  return value;
}

// The members the reply answers under its own keys, or that only the
// package itself uses: every other member of the document is carried
// through the reply, and so into the next save.
bool is_reply_or_package_member(const std::string& key) {
  static const std::set<std::string> known{"project_name",
                                           "layers",
                                           "layers_meta",
                                           "layer_group_name",
                                           "regions",
                                           "ui_state",
                                           "instruments",
                                           "activeInstrumentId",
                                           "activeSessionId",
                                           "recordingSessions",
                                           "autoSamplerConfig",
                                           "customZones",
                                           "sample_pool",
                                           "output_dir",
                                           "fx_rack",
                                           "saved_fx_rack",
                                           "native_fx",
                                           "instrument_plugin",
                                           "native_instrument",
                                           "native_instrument_stack",
                                           "fx_errors",
                                           "missing_samples",
                                           "region_count",
                                           "warnings",
                                           "format",
                                           "format_version",
                                           "app_version",
                                           "__autosave",
                                           std::string(PACKAGE_SAMPLE_MEMBERS),
                                           std::string(PACKAGE_REVISION_KEY)};
  return known.count(key) != 0;
}

// A warning for a package written by a newer build, whose members this one
// may not read as they were meant.
std::optional<std::string> newer_format_warning(const Json& document) {
  const Json* version = find_key(document, "format_version");
  if (version == nullptr || !version->is_number() || !(version->get<double>() > PACKAGE_FORMAT_VERSION))
    return std::nullopt;
  std::string by;
  if (const Json* app = find_key(document, "app_version"); app != nullptr && app->is_string())
    by = " (Quillmere " + app->get<std::string>() + ")";
  return "This package has format version " + value_text(*version) + by + "; this build reads format version " +
         std::to_string(PACKAGE_FORMAT_VERSION) +
         ", so parts of the project may not open as they were saved. Saving it here writes format version " +
         std::to_string(PACKAGE_FORMAT_VERSION) + ".";
}

// The comparison form of a path where two paths share no common root (paths
// on different drives).
[[maybe_unused]] std::string norm(const std::string& p) {
  std::string out = abs_path(p);
  if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
  return out;
}

class PackageMembers {
 public:
  PackageMembers(std::string extract_dir, const ShortNameMap& shortened)
      : extract_dir_(std::move(extract_dir)), extract_real_(real_path(extract_dir_)), shortened_(shortened) {}

  // The file of member `rel` inside the extraction folder, answered as
  // built (links kept) after its real path is found inside the folder;
  // nullopt for a member that is no audio sample or names nothing.
  std::optional<std::string> resolve(std::string rel) const {
    if (rel.empty()) return std::nullopt;
    std::string key = rel;
    std::replace(key.begin(), key.end(), '\\', '/');
    if (auto it = shortened_.find(key); it != shortened_.end()) rel = it->second;
    const std::string candidate = abs_path(path_join(extract_dir_, rel));
    const std::string real = real_path(candidate);
    bool inside = false;
    if (!real.empty() && real.front() == '/') {
      inside = is_within(real, extract_real_);
    } else {
      // No common root: compare text prefixes of both forms of the folder.
      const auto base = [](std::string b) {
        while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.pop_back();
        return b + "/";
      };
      const std::string a = base(norm(extract_dir_)), b = base(norm(extract_real_));
      const auto starts = [&](const std::string& p) { return p.rfind(a, 0) == 0 || p.rfind(b, 0) == 0; };
      inside = starts(norm(candidate)) && starts(norm(real));
    }
    if (!inside) return std::nullopt;
    if (model::is_audio_sample_path(real) && exists_follow(candidate)) return candidate;
    return std::nullopt;
  }

 private:
  std::string extract_dir_;
  std::string extract_real_;
  const ShortNameMap& shortened_;
};

// A relative path that names an existing regular file from the working
// folder becomes that file's real path; anything else stays.
void canonicalize_existing_relative_path(Json& record, std::string_view key) {
  const Json* value = find_key(record, key);
  if (value == nullptr || !value->is_string()) return;
  const std::string path = value->get<std::string>();
  if (path.empty() || path.front() == '/' || !is_regular_file_follow(path)) return;
  record[std::string(key)] = real_path(abs_path(path));
}

// "samples/" + the region's member: its `package_sample`, else its `sample`.
std::optional<std::string> region_member(const Json& region) {
  if (const Json* member = find_key(region, "package_sample"); truthy(member)) return text_form(*member);
  if (const Json* sample = find_key(region, "sample"); truthy(sample))
    return std::string(PACKAGE_SAMPLES_PREFIX) + text_form(*sample);
  return std::nullopt;
}

std::string sample_fallback(const Json& region) {
  const Json* sample = find_key(region, "sample");
  return std::string(PACKAGE_SAMPLES_PREFIX) + last_component(truthy(sample) ? text_form(*sample) : std::string());
}

[[noreturn]] void refuse(const std::string& reason) {
  throw HttpError(400, "This project package cannot be opened: " + reason + ".");
}

Json load_package(const std::string& pkg) {
  const std::string stem = package_stem(pkg);
  // Hashing a FIFO never ends, and a folder is no package.
  app::require_openable_file(pkg);
  // The file as this open reads it: a change after this point, by this
  // backend's other window or anyone else, is one its next save must see.
  const std::string opened_revision = package_revision_on_disk(pkg);
  // An allowed root only once the package has opened: a wrong file adds none.
  app::PendingMaterialization pending = app::PendingMaterialization::of_file(pkg, "QMP");
  const std::string extract_dir = pending.path();

  ShortNameMap shortened;
  Json document;
  {
    const std::shared_ptr<std::mutex> folder_lock = extraction_locks().lock_for(extract_dir);
    std::lock_guard hold(*folder_lock);
    std::error_code ec;
    const bool fresh = !fs::is_directory(extract_dir, ec) || fs::is_empty(extract_dir, ec);
    const auto drop_fresh = [&] {
      if (!fresh) return;
      std::error_code ignored;
      fs::remove_all(extract_dir, ignored);
    };
    // A package that cannot be opened leaves no folder of its own behind:
    // the folder was made when its name was worked out.
    try {
      std::optional<PackageReader> opened;
      try {
        opened.emplace(pkg);
      } catch (const PackageError&) {
        // A WAV or a text file chosen by mistake: the user's file, not our fault.
        refuse("it is not a zip archive");
      }
      const PackageReader& archive = *opened;
      // Counted before the directory is walked: a listing of millions of
      // entries is refused on its count alone.
      if (std::optional<std::string> reason = qmp_member_count_refusal(zip_get_num_entries(archive.archive(), 0)))
        refuse(*reason);
      const std::vector<PackageMemberInfo> infos = archive.members();
      const bool has_document = std::any_of(infos.begin(), infos.end(), [](const PackageMemberInfo& m) {
        return m.name == PACKAGE_DOCUMENT_MEMBER;
      });
      if (!has_document) throw HttpError(400, "Not a valid project package (missing project.json).");
      if (std::optional<std::string> reason = qmp_package_refusal(infos, extract_dir)) refuse(*reason);
      if (std::optional<std::string> reason = qmp_duplicate_member_refusal(infos)) refuse(*reason);
      fs::create_directories(extract_dir);
      shortened = extract_qmp_members(archive, extract_dir);
      const std::string text = read_document_text(path_join(extract_dir, PACKAGE_DOCUMENT_MEMBER));
      std::optional<Json> parsed;
      static constexpr const char* kTooLarge =
          "This project package cannot be opened: its project document needs more memory than the backend can give "
          "it.";
      try {
        parsed = qm::parse_file_document(text);
      } catch (const qm::JsonTooLarge&) {
        throw HttpError(413, kTooLarge);
      } catch (const std::bad_alloc&) {
        throw HttpError(413, kTooLarge);
      } catch (const qm::ValueError&) {
        // Not JSON: the damaged document below.
      }
      if (!parsed) throw DamagedDocument("The project document of " + pkg + " is not valid JSON.");
      document = std::move(*parsed);
    } catch (...) {
      drop_fresh();
      throw;
    }
  }
  pending.keep();
  require_object(document, "The project document");

  Json regions = Json::array();
  if (const Json* listed = list_member(document, "regions", "The project's regions")) regions = *listed;
  const PackageMembers members(extract_dir, shortened);

  // A package that records which member each sample became resolves every
  // region to its own member only: no other sample of the same file name
  // ever stands in for one that was not embedded.
  const Json* recorded = find_key(document, PACKAGE_SAMPLE_MEMBERS);
  const bool own_members_only = recorded != nullptr && recorded->is_object();
  const auto own_member = [&](const Json& region) -> std::optional<std::string> {
    const Json* stored = find_key(region, "absolute_path");
    if (stored == nullptr || !stored->is_string()) return std::nullopt;
    const Json* member = find_key(*recorded, stored->get<std::string>());
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return members.resolve(member->get<std::string>());
  };

  // The stored path of each top-level region -> its file here, for nested
  // regions that play the same sample.
  std::map<std::string, std::string> extracted_by_original;
  for (Json& region : regions) {
    if (own_members_only) {
      require_object(region, "A region");
      continue;
    }
    require_object(region, "A region");
    const std::optional<std::string> rel = region_member(region);
    const Json* stored = find_key(region, "absolute_path");
    if (rel && !rel->empty() && truthy(stored)) {
      if (std::optional<std::string> candidate = members.resolve(*rel))
        extracted_by_original[text_form(*stored)] = *candidate;
    }
  }
  // Levels a package holds as NaN or infinities (written by another program,
  // or saved before they were refused) open as the import defaults.
  std::vector<std::string> level_warnings;
  for (Json& region : regions) {
    model::reset_non_finite_levels(region, &level_warnings);
    if (own_members_only) {
      if (std::optional<std::string> candidate = own_member(region)) region["absolute_path"] = *candidate;
    } else if (const std::optional<std::string> rel = region_member(region); rel && !rel->empty()) {
      if (std::optional<std::string> candidate = members.resolve(*rel)) region["absolute_path"] = *candidate;
    }
    const Json* path = find_key(region, "absolute_path");
    if (truthy(path) && !model::is_audio_sample_path(text_form(*path))) region["absolute_path"] = nullptr;
    path = find_key(region, "absolute_path");
    if (!own_members_only && truthy(path) && !exists_follow(text_form(*path))) {
      if (std::optional<std::string> fallback = members.resolve(sample_fallback(region)))
        region["absolute_path"] = *fallback;
    }
    canonicalize_existing_relative_path(region, "absolute_path");
    app::enrich_region_audio_metadata(region, extract_dir);
  }

  // The instruments' shape: a damaged one is the file's fault, said as such.
  if (Json* instruments = document.contains("instruments") ? &document["instruments"] : nullptr;
      instruments != nullptr && truthy(*instruments)) {
    if (!instruments->is_array()) throw DamagedDocument("The project's instruments is not a list.");
    for (Json& instrument : *instruments) {
      if (!truthy(instrument)) continue;
      require_object(instrument, "An instrument");
      if (!truthy(find_key(instrument, "layers"))) continue;
      Json& layers = instrument["layers"];
      if (!layers.is_array()) throw DamagedDocument("An instrument's layers is not a list.");
      for (Json& layer : layers) {
        if (!truthy(layer)) continue;
        require_object(layer, "A layer");
        if (!truthy(find_key(layer, "regions"))) continue;
        Json& nested = layer["regions"];
        if (!nested.is_array()) throw DamagedDocument("A layer's regions is not a list.");
        for (Json& region : nested) require_object(region, "A region");
      }
    }
  }
  // Every region held below the project's own list, at any depth: an
  // instrument layer's, or one an "all voices" import nests deeper.
  const auto for_each_nested_region = [&](const std::function<void(Json&)>& visit) {
    for (auto it = document.begin(); it != document.end(); ++it)
      if (it.key() != "regions") for_each_document_region(it.value(), visit);
  };
  for_each_nested_region([&](Json& region) {
    model::reset_non_finite_levels(region, &level_warnings);
    std::optional<std::string> target;
    if (own_members_only) {
      target = own_member(region);
    } else {
      if (const Json* stored = find_key(region, "absolute_path"); stored != nullptr && !stored->is_null()) {
        if (auto it = extracted_by_original.find(text_form(*stored)); it != extracted_by_original.end())
          target = it->second;
      }
      if (!target && truthy(find_key(region, "sample"))) target = members.resolve(sample_fallback(region));
    }
    if (target && !target->empty()) region["absolute_path"] = *target;
    canonicalize_existing_relative_path(region, "absolute_path");
  });

  if (truthy(find_key(document, "sample_pool"))) {
    Json& pool = document["sample_pool"];
    if (!pool.is_array()) throw DamagedDocument("The project's sample pool is not a list.");
    for (Json& entry : pool)
      canonicalize_existing_relative_path(require_object(entry, "A sample-pool entry"), "filePath");
  }

  // A package may come from anywhere: its rack may only bring back plug-ins
  // the user already has, never one shipped beside it or unpacked from it.
  const Json* saved_rack = find_key(document, "fx_rack");
  const std::string package_folder = parent_folder(abs_path(pkg));
  const SavedRackResult rack =
      restore_saved_rack(saved_rack, {package_folder, runtime::materialized_audio_root(), extract_dir});

  // Every sample a region plays that is not here, once each, nested
  // regions included: a region whose file is gone never opens as whole.
  Json missing = Json::array();
  std::set<std::string> counted;
  const auto count_missing = [&](Json& region) {
    const Json* sample = find_key(region, "sample");
    std::string path = region_source_path(region);
    if (path.empty()) {
      if (!truthy(sample) || truthy(find_key(region, "absolute_path"))) return;
      path = text_form(*sample);  // a member name nothing here resolved
    } else if (exists_follow(path)) {
      return;
    }
    if (!counted.insert(path).second) return;
    missing.push_back(truthy(sample) ? *sample : Json(path));
  };
  for (Json& region : regions) count_missing(region);
  for_each_nested_region(count_missing);
  // The regions the project plays: its own list, which holds the open
  // instrument's; a project that keeps them only in its instruments' layers
  // (an "all voices" import) counts those, where it answered none.
  std::size_t region_count = regions.size();
  if (region_count == 0) for_each_nested_region([&](Json&) { ++region_count; });

  app::keep_place(extract_dir, app::PlaceOrigin::Made);
  // Only now: a package that fails to open makes no folder readable.
  const std::string pkg_folder = parent_folder(pkg);
  if (!pkg_folder.empty()) app::keep_place(abs_path(pkg_folder), app::PlaceOrigin::Picked);

  Json reply = Json::object();
  reply["project_name"] = document.contains("project_name") ? document["project_name"] : Json(stem);
  reply["layers"] = model::entry(document, "layers");
  reply["layers_meta"] = model::entry(document, "layers_meta");
  reply["layer_group_name"] = model::entry(document, "layer_group_name");
  reply["regions"] = regions;
  reply["ui_state"] = model::entry(document, "ui_state");
  reply["instruments"] = model::entry(document, "instruments");
  reply["activeInstrumentId"] = model::entry(document, "activeInstrumentId");
  reply["activeSessionId"] = model::entry(document, "activeSessionId");
  reply["recordingSessions"] = model::entry(document, "recordingSessions");
  reply["autoSamplerConfig"] = model::entry(document, "autoSamplerConfig");
  reply["customZones"] = model::entry(document, "customZones");
  reply["sample_pool"] = model::entry(document, "sample_pool");
  reply["output_dir"] = package_output_dir(pkg, document);
  reply["fx_rack"] = rack.fx_rack;
  reply["saved_fx_rack"] = saved_rack != nullptr && saved_rack->is_object() ? *saved_rack : Json(nullptr);
  reply["native_fx"] = model::entry(document, "native_fx");
  reply["instrument_plugin"] = model::entry(document, "instrument_plugin");
  reply["native_instrument"] = model::entry(document, "native_instrument");
  reply["native_instrument_stack"] = model::entry(document, "native_instrument_stack");
  reply["fx_errors"] = rack.fx_errors;
  reply["missing_samples"] = std::move(missing);
  reply["region_count"] = region_count;
  for (const auto& [key, value] : document.items())
    if (!is_reply_or_package_member(key)) reply[key] = value;
  if (std::optional<std::string> newer = newer_format_warning(document))
    level_warnings.insert(level_warnings.begin(), *newer);
  if (!level_warnings.empty()) reply["warnings"] = level_warnings;

  {
    app::LiveWorkerState& live = app::live_worker();
    std::lock_guard lock(live.lock);
    live.tempo.reset();
  }
  // A later save replaces this package only while no other writer has,
  // this backend's other opens of it included.
  reply[std::string(PACKAGE_REVISION_KEY)] = opened_revision;
  remember_package_on_disk(pkg);
  return reply;
}

}  // namespace

Json load_project_package(const Json& payload) {
  evict_parked_workers("project loaded");
  const Json* given = find_key(payload, "package_path");
  const std::string pkg = given != nullptr && given->is_string() ? given->get<std::string>() : std::string();
  if (pkg.empty() || !exists_follow(pkg)) throw HttpError(404, "Package file not found.");
  try {
    return load_package(pkg);
  } catch (const HttpError&) {
    throw;
  } catch (const PackageError& e) {
    // A member that fails its CRC, a damaged entry, a name that leaves its
    // folder: the package's own fault, said as such.
    refuse(e.what());
  } catch (const DamagedDocument& e) {
    throw HttpError(422, std::string(e.what()));
  } catch (const std::exception& e) {
    log_line(LOAD_LOG_TAG, std::string("load failed: ") + e.what(), LogStream::Err);
    throw http::fault_answer(e.what(), e);
  }
}

void install_package_load_route() {
  app::bind_json_route_handler("load_project_package",
                               [](const Json& payload, http::Request&) { return load_project_package(payload); });
}

}  // namespace qm::api
