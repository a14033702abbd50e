/*
 * Opens Roland, NSMP3 and Corvane sources for the HTTP routes and the project loader, with some
 * formats behind switches that answer 404 when closed. Each upload handler stages the request
 * body, renames it into a temporary folder of its own and then calls the same load function as the
 * by-path handler. That function checks the file, calls the reader and maps its exceptions to HTTP
 * statuses. The result then passes through one shared finishing step, which refuses empty imports
 * and adds the map mode. The installer binds the handlers and registers the project loader's
 * branches.
 */
#include "api/import/dev_import_routes.hpp"

#include <stdlib.h>

#include <filesystem>
#include <type_traits>
#include <utility>

#include "api/import/import_result_guards.hpp"
#include "api/import/project_load.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/file_names.hpp"
#include "app/app_hooks.hpp"
#include "app/app_routes.hpp"
#include "app/storage/http_export.hpp"
#include "http/upload_staging.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/importer_facade.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using qm::http::HttpError;

// A reader name of the importer package: this build binds the
// development-only ones to a refusal that returns nothing; a build with the
// readers returns their record.
template <typename Reader, typename... Args>
Json call_reader(const Reader& reader, Args&&... args) {
  // The branch is picked at compile time from the reader's return type, so one call site compiles
  // against both kinds of reader. A void reader is expected to throw; the RuntimeError covers the
  // case where it comes back, because there is no record to return.
  if constexpr (std::is_void_v<std::invoke_result_t<const Reader&, Args...>>) {
    reader(std::forward<Args>(args)...);
    throw RuntimeError("the reader returned nothing");
  } else {
    return Json(reader(std::forward<Args>(args)...));
  }
}

bool exz_enabled() { return app::dev_format_switch("QUILLMERE_DEV_EXZ_IMPORT"); }
bool nsmp3_enabled() { return app::dev_format_switch("QUILLMERE_DEV_NSMP3_IMPORT"); }
bool corvane_enabled() { return app::dev_format_switch("QUILLMERE_DEV_CORVANE"); }

[[noreturn]] void not_found() { throw HttpError(404, "Not found"); }

[[noreturn]] void closed_dev_format(std::string_view format) {
  throw HttpError(422, std::string(format) + " files cannot be opened in this build: " +
                           std::string(model::DEV_FORMAT_UNAVAILABLE_MESSAGE));
}

// A missing key, a null and a value of another type all count as absent. An empty string is
// returned as it is, so callers that treat it as absent have to test for it.
std::optional<std::string> optional_text(const Json& payload, const char* key) {
  const Json* value = find_key(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string non_empty_or(const std::optional<std::string>& text, std::string fallback) {
  return text && !text->empty() ? *text : std::move(fallback);
}

// Made absolute first, so that a bare file name still yields the folder it lies in; "." is the
// last resort when no parent remains.
std::string folder_of_absolute(const std::string& path) {
  const std::string folder = parent_folder(abs_path(path));
  return folder.empty() ? "." : folder;
}

// The extension of the last component from its last dot, lower-cased; a
// component whose only dots lead it has none.
std::pair<std::string, std::string> stem_and_extension(const std::string& path) {
  // "Kit.01.EXZ" gives {"Kit.01", ".exz"}: the stem keeps its case and its earlier dots. ".exz"
  // gives {".exz", ""}, because its only dot leads the name, and "..." likewise has no extension.
  // A name ending in a dot gets "." as its extension.
  const std::string name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return {name, ""};
  return {name.substr(0, dot), to_lower(name.substr(dot))};
}

std::string report_value(const Json& report, const char* key, const char* missing) {
  const Json* value = find_key(report, key);
  if (value == nullptr) return missing;
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

// Regions present, map modes set: what every development reader's result
// goes through before it is answered.
Json finish_result(Json result, const std::string& name_fallback, const char* name_key, const std::string& empty_counts,
                   const std::function<std::string(const Json&)>& counts) {
  // Runs before the region check, so it sees the result even when the import is refused below.
  register_nki_result_roots(result);
  const Json report = value_default(result, "import_report", Json::object());
  const Json regions = value_default(result, "regions", Json::array());
  // A `regions` value that is not an array is refused like an empty one. `empty_counts` ends with
  // an open parenthesis that the message closes after the counts: "'Kit.bin' produced no playable
  // regions (4 wave(s) declared, 0 decoded)."
  if (!regions.is_array() || regions.empty()) {
    const Json* name = find_key(report, name_key);
    const std::string shown = truthy(name) && name->is_string() ? name->get<std::string>() : name_fallback;
    throw HttpError(422, "'" + shown + "' produced " + empty_counts + counts(report) + ").");
  }
  refuse_unplayable(result, name_fallback);
  const Json* project = find_key(result, "project_name");
  // Detection is given an empty name when the project name is missing or falsy. Only results that
  // passed both refusals above get this key.
  result["map_mode_detection"] = sampling::detect_regions_map_mode(truthy(project) ? *project : Json(""), regions);
  return result;
}

// ---------------------------------------------------------------------------
// Roland expansions

Json roland_load(const Json& payload, bool register_file_folder) {
  const std::string path = payload.at("roland_path").get<std::string>();
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "Roland file not found: " + path);
  log_line("ROLAND LOAD", "Selected: " + path);
  // Only a file opened by path has its folder kept. The upload handler passes false, because its
  // folder is deleted when the request ends.
  if (register_file_folder) app::keep_place(folder_of_absolute(path), app::PlaceOrigin::Picked);
  const std::optional<std::string> output_dir = optional_text(payload, "output_dir");
  std::optional<std::string> workspace;
  // A missing, null or empty output_dir leaves the workspace unset, and the reader is then handed
  // null instead of a path.
  if (output_dir && !output_dir->empty()) workspace = app::get_project_workspace_path(*output_dir, std::nullopt);
  const std::string extension = stem_and_extension(path).second;
  // The switch closes .exz alone; a file with any other extension goes to the RD expansion reader
  // below.
  if (extension == ".exz" && !exz_enabled()) not_found();

  const Json session = value_default(payload, "session_id", nullptr);
  const Json out = workspace ? Json(*workspace) : Json(nullptr);
  Json result;
  try {
    result = extension == ".exz"
                 ? call_reader(model::read_exz, path, session, out, value_default(payload, "tone_index", 0))
                 : call_reader(model::read_rd_exp, path, session, out);
  } catch (const model::RolandFormatError& error) {
    // The reader's own format error is the caller's bad file, hence 422 with its message. An
    // HttpError passes through with its status unchanged, and the general handler comes last so
    // that it takes only what the two before it did not.
    throw HttpError(422, std::string(error.what()));
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& error) {
    throw http::reader_failure("Failed to parse Roland expansion: ", error);
  }
  // The reader's result is moved away here, so everything after this reads the report and regions
  // from `answer`.
  Json answer = finish_result(std::move(result), last_component(path), "expansion_name", "no playable regions (",
                              [](const Json& report) {
                                return report_value(report, "wave_count", "0") + " wave(s) declared, " +
                                       report_value(report, "decoded_wave_count", "0") + " decoded";
                              });
  const Json report = value_default(answer, "import_report", Json::object());
  log_line("ROLAND LOAD", "OK \xE2\x80\x94 " + std::to_string(answer["regions"].size()) + " regions, " +
                              report_value(report, "wave_count", "None") + " wave(s), " +
                              report_value(report, "stereo_pair_count", "None") + " stereo pair(s), tone '" +
                              report_value(report, "imported_tone_name", "None") + "'");
  return answer;
}

// A header percent-decoded; absent when missing or empty after decoding.
std::optional<std::string> decoded_header(const http::Request& request, std::string_view name) {
  std::optional<std::string> raw = request.header(name);
  if (!raw) return std::nullopt;
  std::string decoded = http::percent_decode(*raw);
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

// Letters, digits, "_", white space, "-" and "." stay; everything else "_".
std::string clean_stem(const std::string& stem) {
  // Built once and reused by later calls. A replaced character becomes one underscore, so "Bass
  // #1" turns into "Bass _1", and a slash or backslash cannot survive into the file name.
  static const Regex unsafe(R"([^\w\s\-.])");
  return unsafe.sub("_", stem);
}

// A private folder in the temporary folder, removed with its content when
// the request ends; never an allowed root, since a later temporary folder
// could take over its name.
class UploadFolder {
 public:
  // mkdtemp overwrites the six X characters in place, so `pattern` holds the real folder name
  // afterwards. If it fails, the constructor throws and the destructor does not run, so nothing is
  // removed.
  explicit UploadFolder(std::string_view prefix) {
    std::string pattern = system_temp_dir() + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);
    path_ = pattern;
  }
  // The error_code overload reports a failed removal without throwing, which matters in a
  // destructor that may run while another exception is unwinding.
  ~UploadFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would own the same folder, and whichever object died first would delete it under the
  // other.
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;
  const std::string& path() const { return path_; }
  // `name` inside the folder once links are resolved, else 400.
  std::string file(const std::string& name) const {
    // Both sides are resolved, since the temporary folder may itself be reached through a link.
    // The added "/" makes the prefix end at a component: without it a folder ending in "ab" would
    // also accept a path in a sibling ending in "abc". The unresolved path is what callers get
    // back.
    const std::string target = path_join(path_, name);
    const std::string real = real_path(target);
    if (real.rfind(real_path(path_) + "/", 0) != 0) throw HttpError(400, "Invalid upload filename.");
    return target;
  }

 private:
  std::string path_;
};

// Removes a staged temporary file unless it was moved.
struct StagedGuard {
  // Empty means that there is nothing to remove, either because staging has not finished or
  // because move_into has handed the file on.
  std::string path;
  ~StagedGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The path is cleared only after the rename succeeds, so on failure the guard still deletes the
// staged file. A rename cannot cross file systems, so both paths must lie on the same one; an
// existing target is replaced.
void move_into(StagedGuard& staged, const std::string& target) {
  if (::rename(staged.path.c_str(), target.c_str()) != 0) throw_os_error(errno, staged.path);
  staged.path.clear();
}

// ---------------------------------------------------------------------------
// NSMP3

Json nsmp3_load(const Json& payload, bool register_file_folder) {
  // Tested before the payload is read, so a closed format answers 404 whether or not the file
  // exists.
  if (!nsmp3_enabled()) not_found();
  const std::string path = payload.at("nsmp3_path").get<std::string>();
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "NSMP3 file not found: " + path);
  log_line("NSMP3 LOAD", "Selected: " + path);
  if (register_file_folder) app::keep_place(folder_of_absolute(path), app::PlaceOrigin::Picked);
  const std::optional<std::string> session = optional_text(payload, "session_id");
  // Unlike the Roland load, this one always asks for a workspace: without an output_dir it passes
  // an empty string, and without a session the name "NSMP3 Imports".
  const std::string workspace = app::get_project_workspace_path(non_empty_or(optional_text(payload, "output_dir"), ""),
                                                                non_empty_or(session, "NSMP3 Imports"));
  Json result;
  try {
    result = call_reader(model::read_nsmp3, path, value_default(payload, "session_id", nullptr), workspace);
  } catch (const model::Nsmp3Error& error) {
    throw HttpError(422, std::string(error.what()));
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& error) {
    throw http::reader_failure("Failed to parse NSMP3 file: ", error);
  }
  // A null record means that the reader gave up without throwing. It is answered with 400 here,
  // before finish_result would report it as an import without regions.
  if (result.is_null())
    throw HttpError(400, "Failed to parse NSMP3 file: the file is no NSMP3 instrument the reader can read.");
  Json answer = finish_result(std::move(result), last_component(path), "instrumentName", "no playable regions (",
                              [](const Json& report) {
                                return report_value(report, "sampleCount", "0") + " embedded sample(s), " +
                                       report_value(report, "decodedRegions", "0") + " decoded";
                              });
  const Json report = value_default(answer, "import_report", Json::object());
  log_line("NSMP3 LOAD", "OK \xE2\x80\x94 " + std::to_string(answer["regions"].size()) + " regions, " +
                             report_value(report, "sampleCount", "None") + " sample(s), " +
                             report_value(report, "stereo_samples", "None") + " stereo, " +
                             report_value(report, "playableRegions", "None") + " playable");
  return answer;
}

}  // namespace

// Each path through this handler ends in an HttpError: 404 for a closed switch, 400 when neither
// path is given, 404 for a file that does not exist, and 501 otherwise. When both paths are given,
// only the .msamp one is checked and named.
Json load_corvane_endpoint(const Json& payload) {
  if (!corvane_enabled()) not_found();
  // The switch opens only where the development readers are present; this
  // build has none, so an open switch still has no reader to call.
  const std::string map = non_empty_or(optional_text(payload, "msamp_path"), "");
  const std::string pack = non_empty_or(optional_text(payload, "mspl_path"), "");
  if (map.empty() && pack.empty()) throw HttpError(400, "A Corvane load needs a .msamp or .mspl path.");
  const std::string shown = map.empty() ? pack : map;
  if (!exists_follow(shown)) throw HttpError(404, "Corvane file not found: " + shown);
  throw HttpError(501, "Failed to parse Corvane pair: " + std::string(model::DEV_FORMAT_UNAVAILABLE_MESSAGE));
}

Json roland_tones_endpoint(const Json& payload) {
  if (!exz_enabled()) not_found();
  const std::string path = payload.at("roland_path").get<std::string>();
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "Roland file not found: " + path);
  Json tones;
  try {
    // Lists the tones without importing any; a load then takes its choice as tone_index.
    tones = call_reader(model::list_exz_tones, path);
  } catch (const model::RolandFormatError& error) {
    throw HttpError(422, std::string(error.what()));
  }
  Json reply = Json::object();
  reply["roland_path"] = path;
  reply["tones"] = tones;
  reply["count"] = tones.is_array() ? tones.size() : 0;
  return reply;
}

Json load_roland_endpoint(const Json& payload) { return roland_load(payload, true); }

Json load_roland_upload_endpoint(http::Request& request) {
  const std::string filename = decoded_header(request, "X-Filename").value_or("expansion.exz");
  auto [stem, extension] = stem_and_extension(filename);
  // The extension decides which reader roland_load calls, so a missing or unknown one is settled
  // as .exz here, while "kit.bin" stays .bin.
  if (extension != ".exz" && extension != ".bin") extension = ".exz";
  std::string safe = clean_stem(stem);
  // Trims spaces and dots from both ends. A header of "..." has no other character, so its stem
  // becomes empty and the file is named "expansion.exz".
  const std::size_t first = safe.find_first_not_of(" .");
  safe = first == std::string::npos ? "" : safe.substr(first, safe.find_last_not_of(" .") - first + 1);
  if (safe.empty()) safe = "expansion";
  // Checked on the final name, with the extension that was settled above, and before the body is
  // staged, so an overlong name costs no upload.
  app::refuse_overlong_file_name(safe + extension, "X-Filename");
  const std::optional<std::string> session = decoded_header(request, "X-Session-Id");
  const std::string workspace =
      app::get_project_workspace_path(decoded_header(request, "X-Output-Dir").value_or(""), session.value_or(""));
  // A missing header and text that does not parse as an integer both select tone 0.
  const std::int64_t tone = parse_int(decoded_header(request, "X-Tone-Index").value_or("0")).value_or(0);

  // Lives until the handler returns, so the reader below is done with the file before the folder
  // is removed.
  UploadFolder folder("roland_upload_");
  const std::string target = folder.file(safe + extension);
  const std::int64_t limit = app::loaded_roland_upload_limit_bytes();
  StagedGuard staged;
  std::int64_t size = 0;
  try {
    const app::StagedUpload upload = app::stream_upload_to_staging(request, extension, "expansion", limit);
    // The guard takes over as soon as staging returns; any later throw before the move then
    // deletes the staged file.
    staged.path = upload.path;
    size = upload.size;
  } catch (const HttpError& error) {
    // Only the 413 is reworded, to name this route's limit. The division is by whole megabytes and
    // rounds down, so a limit of 1572864 bytes is shown as 1 MB.
    if (error.status() != 413) throw;
    throw HttpError(413, "Upload exceeds the " + std::to_string(limit / 1048576) + " MB limit for a Roland expansion.");
  }
  move_into(staged, target);
  log_line("ROLAND LOAD-UPLOAD", filename + " (" + std::to_string(size) + " bytes) -> " + target);
  // The payload has the shape of the by-path route's body, so both routes share one load. The
  // session stays null when its header is absent or empty.
  Json payload{{"roland_path", target},
               {"tone_index", tone},
               {"session_id", session ? Json(*session) : Json(nullptr)},
               {"output_dir", workspace}};
  return roland_load(payload, false);
}

Json load_nsmp3_endpoint(const Json& payload) { return nsmp3_load(payload, true); }

Json load_nsmp3_upload_endpoint(http::Request& request) {
  const std::optional<std::string> raw_name = request.header("X-Filename");
  const std::string filename = raw_name ? http::percent_decode(*raw_name) : "instrument.nsmp3";
  // The sent extension is dropped and .nsmp3 put in its place, so "Lead.wav" is stored as
  // "Lead.nsmp3". The fallback name is applied twice: once for an empty name, and again for one
  // that is empty after stripping.
  std::string stem = stem_and_extension(filename).first;
  if (stem.empty()) stem = "instrument";
  stem = strip(clean_stem(stem));
  if (stem.empty()) stem = "instrument";
  app::refuse_overlong_file_name(stem + ".nsmp3", "X-Filename");
  // Declared before the folder, so if creating the folder or moving the file fails, the staged
  // file is still deleted on the way out.
  StagedGuard staged;
  const app::StagedUpload upload = app::stream_upload_to_staging(request, ".nsmp3", "NSMP3");
  staged.path = upload.path;
  const std::optional<std::string> session = decoded_header(request, "X-Session-Id");
  const std::optional<std::string> output_dir = decoded_header(request, "X-Output-Dir");

  UploadFolder folder("nsmp3_upload_");
  const std::string target = folder.file(stem + ".nsmp3");
  move_into(staged, target);
  log_line("NSMP3 LOAD-UPLOAD", filename + " (" + std::to_string(upload.size) + " bytes)");
  // Absent headers become null, which nsmp3_load reads as not given and replaces with its own
  // defaults for the workspace.
  Json payload{{"nsmp3_path", target},
               {"session_id", session ? Json(*session) : Json(nullptr)},
               {"output_dir", output_dir ? Json(*output_dir) : Json(nullptr)}};
  return nsmp3_load(payload, false);
}

void install_dev_import_routes() {
  // Without the development readers these routes can only refuse; the API
  // description lists what they answer instead of a 200.
  if (!model::DEV_FORMATS_AVAILABLE) {
    const std::string closed = "Not found: a development-only route, closed in this build";
    app::mark_route_refusing("load_corvane_endpoint", {{404, closed}});
    app::mark_route_refusing("roland_tones_endpoint", {{404, closed}});
    app::mark_route_refusing("load_nsmp3_endpoint", {{404, closed}});
    app::mark_route_refusing("load_nsmp3_upload_endpoint",
                             {{400, "No data received"}, {404, closed}, {413, "The upload exceeds its limit"}});
    app::mark_route_refusing("load_roland_endpoint",
                             {{404, closed + " (an .exz file), or no file at roland_path"},
                              {501, "An RD expansion (.bin): its development-only reader is not part of this build"}});
    app::mark_route_refusing("load_roland_upload_endpoint",
                             {{400, "No expansion data received"},
                              {413, "The upload exceeds QUILLMERE_ROLAND_UPLOAD_LIMIT"},
                              {501, "The development-only expansion readers are not part of this build"}});
  }
  // The handlers are bound whether or not the readers are available, since the refusals listed
  // above come from the handlers themselves.
  app::bind_json_route_handler("load_corvane_endpoint",
                               [](const Json& payload, http::Request&) { return load_corvane_endpoint(payload); });
  app::bind_json_route_handler("roland_tones_endpoint",
                               [](const Json& payload, http::Request&) { return roland_tones_endpoint(payload); });
  app::bind_json_route_handler("load_roland_endpoint",
                               [](const Json& payload, http::Request&) { return load_roland_endpoint(payload); });
  // Upload handlers ignore the JSON argument and take the request itself, because they need its
  // headers and stream its body.
  app::bind_json_route_handler("load_roland_upload_endpoint", [](const Json&, http::Request& request) {
    return load_roland_upload_endpoint(request);
  });
  app::bind_json_route_handler("load_nsmp3_endpoint",
                               [](const Json& payload, http::Request&) { return load_nsmp3_endpoint(payload); });
  app::bind_json_route_handler("load_nsmp3_upload_endpoint",
                               [](const Json&, http::Request& request) { return load_nsmp3_upload_endpoint(request); });
  // The project loader opens these formats through the same handlers.
  // Opened by path, a closed development format is no missing file: the
  // dedicated routes' bare 404 would read as one, so the project loader names
  // the format and why it cannot open it.
  set_project_load_branch("Roland", [](const ProjectLoadRequest& r) {
    if (stem_and_extension(r.path).second == ".exz" && !exz_enabled()) closed_dev_format("Roland EXZ expansion");
    // The project loader always asks for tone 0. With a null output_dir, roland_load hands the
    // reader no workspace.
    return load_roland_endpoint(
        Json{{"roland_path", r.path}, {"tone_index", 0}, {"session_id", nullptr}, {"output_dir", nullptr}});
  });
  // Empty strings are turned into null because nsmp3_load passes session_id on to the reader as it
  // came, and null is how the routes express an absent session.
  set_project_load_branch("NSMP3", [](const ProjectLoadRequest& r) {
    if (!nsmp3_enabled()) closed_dev_format("NSMP3");
    return load_nsmp3_endpoint(
        Json{{"nsmp3_path", r.path},
             {"session_id", r.session_id.empty() ? Json(nullptr) : Json(r.session_id)},
             {"output_dir", r.project_workspace.empty() ? Json(nullptr) : Json(r.project_workspace)}});
  });
}

}  // namespace qm::api
