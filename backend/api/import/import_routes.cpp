#include "api/import/import_routes.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include <string>

#include "api/import/import_result_guards.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/write_gate.hpp"
#include "app/app_routes.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/audio_store.hpp"
#include "http/http_core.hpp"
#include "http/upload_staging.hpp"
#include "common/regex.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/gig/gig_importer.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using qm::http::HttpError;

// What differs between the bank formats on the common import-by-path road.
struct BankRoute {
  std::string_view path_key;   // "sf2_path" / "gig_path"
  std::string_view tag;        // the private folder's format tag, and the log tag's head
  std::string_view not_found;  // 404 text before the path
  std::string_view format;     // the reply's "format" fallback; empty: no such key
  std::string_view unreadable;
  std::string_view empty_opening, empty_closing;
  std::vector<std::string_view> default_layers;
  // `digest`: the file's SHA-256 (hex) the folder is named by, so that a
  // reader that names its samples by it need not hash the file again.
  std::function<std::optional<Json>(const std::string& path, const std::string& folder, const std::string& digest)>
      read;
  // The reader's own reason for giving nothing or no region, when it has one.
  std::function<std::string()> refusal = {};
  // A reader that can start before its folder is named: the import by path
  // then hashes the file beside it instead of before it.
  std::function<std::optional<Json>(const std::string& path, const formats::gig::PendingOutput& output)> read_pending =
      {};
  // The reader's instruments list their layers' regions by position in the
  // result's "regions" instead of holding copies of them (and the reply
  // does so until it is written out).
  bool layers_by_position = false;
};

// The route's text, or, when the reader said why, its reason in its place.
std::string reason_or(const BankRoute& route, std::string_view opening, std::string_view fallback) {
  const std::string reason = route.refusal ? route.refusal() : std::string();
  return reason.empty() ? std::string(fallback) : std::string(opening) + reason + ".";
}

// The reader gave nothing for a regular file that exists: the file is the
// user's mistake (a WAV or a text file under the wrong name), 400 with the
// reader's reason or, without one, the route's own text.
[[noreturn]] void refuse_unread(const BankRoute& route, const std::string& opening, std::string_view fallback) {
  const std::string reason = route.refusal ? route.refusal() : std::string();
  if (reason.empty()) throw HttpError(400, std::string(fallback));
  throw http::reader_refusal(opening + reason + ".");
}

const Json EMPTY_LIST = Json::array();
const Json EMPTY_OBJECT = Json::object();

// The value under `key`, or `fallback` when it is absent (as value_default,
// without a copy).
const Json& entry_or(const Json& record, const char* key, const Json& fallback) {
  const Json* value = find_key(record, key);
  return value != nullptr ? *value : fallback;
}

std::string count_text(const Json& report, const char* key) {
  const Json* value = find_key(report, key);
  return value == nullptr ? std::string("0") : value_text(*value);
}

// The reply of both roads (path and upload) over the reader's result, which
// it takes apart: a whole bank's regions are tens of megabytes, and each copy
// of them cost as much as reading the bank. An upload names the instrument by
// `stem` and echoes no path.
Json bank_reply(const BankRoute& route, Json&& result, const std::string& path_echo,
                const std::optional<std::string>& stem, const std::string& folder) {
  auto take = [&result](const char* key, Json fallback) {
    if (!result.is_object()) return fallback;
    const auto it = result.find(key);
    return it != result.end() ? std::move(*it) : std::move(fallback);
  };
  Json regions = take("regions", Json::array());
  const Json report = take("import_report", Json::object());
  Json instruments = take("instruments", Json::array());
  if (!instruments.is_array() || instruments.empty()) instruments = Json::array();
  const Json project_name = stem ? Json(*stem) : result.at("project_name");
  const Json name = project_name.is_string() ? project_name : Json("");
  // The classification of all regions reads them beside that of each
  // instrument, which reads them too and changes only the instruments.
  std::future<Json> map_mode_of_all =
      std::async(std::launch::async, [&name, &regions] { return sampling::detect_regions_map_mode(name, regions); });
  Json classified = Json::object();
  if (route.layers_by_position) {
    sampling::with_instrument_map_modes_by_position(instruments, regions);
    classified["instruments"] = std::move(instruments);
  } else {
    classified["instruments"] = std::move(instruments);
    sampling::with_instrument_map_modes(classified);
  }
  Json map_mode = map_mode_of_all.get();

  const Json layers = value_default(result, "layers", Json::array());
  const Json* group = stem ? nullptr : find_key(result, "layer_group_name");
  const Json* active = find_key(result, "activeInstrumentId");
  Json defaults = Json::array();  // a fresh list for every reply
  for (std::string_view layer : route.default_layers) defaults.push_back(std::string(layer));
  const bool reader_names_format = !route.format.empty();
  // Room for every key first: a growing object copies its members, the
  // regions among them.
  Json reply = object_with_room(12);
  reply["success"] = true;
  if (reader_names_format) {
    const Json* format = find_key(result, "format");
    reply["format"] = format != nullptr && truthy(*format) ? *format : Json(std::string(route.format));
  }
  reply["project_name"] = project_name;
  reply["layer_group_name"] = group != nullptr ? *group : project_name;
  reply[std::string(route.path_key)] = path_echo;
  reply["regions"] = std::move(regions);
  reply["layers"] = layers.is_array() && !layers.empty() ? layers : defaults;
  reply["instruments"] = std::move(classified["instruments"]);
  reply["activeInstrumentId"] = active != nullptr ? *active : Json(nullptr);
  Json samples_dir = folder;
  if (reader_names_format) {
    const Json* reader_dir = find_key(result, "extracted_samples_dir");
    if (reader_dir != nullptr && truthy(*reader_dir)) samples_dir = *reader_dir;
  }
  reply["extracted_samples_dir"] = samples_dir;
  reply["import_report"] = report;
  reply["map_mode_detection"] = std::move(map_mode);
  return reply;
}

// The reader reads while the file's hash is computed on a thread beside
// it, writing its waves in the staging folder until the hash names the
// private folder: the file is read by the two side by side, and the import
// takes about as long as the longer of them instead of both in turn. A
// file that cannot be hashed, or a folder that cannot be made, answers as
// when the hash came first, also when the reader gave up on the file
// earlier.
std::optional<Json> read_hashing_beside(const BankRoute& route, const std::string& path, const std::string& log_tag,
                                        std::optional<app::PendingMaterialization>& pending) {
  std::future<std::string> hashing = std::async(std::launch::async, [path] { return app::source_digest(path); });
  std::exception_ptr naming_error;
  const auto name_folder = [&] {
    try {
      pending.emplace(app::PendingMaterialization::of_digest(hashing.get(), route.tag));
    } catch (...) {
      naming_error = std::current_exception();
      throw;
    }
    log_line(log_tag, "materializing to " + pending->path());
  };
  const formats::gig::PendingOutput output{app::materialization_staging_dir(route.tag), [&] {
                                             name_folder();
                                             return std::pair<fs::path, std::string>(pending->path(),
                                                                                     pending->digest());
                                           }};
  std::optional<Json> result = route.read_pending(path, output);
  if (naming_error) std::rethrow_exception(naming_error);
  if (!pending) name_folder();
  return result;
}

Json load_bank(const BankRoute& route, const Json& payload) {
  const std::string path = payload.at(std::string(route.path_key)).get<std::string>();
  const std::string log_tag = std::string(route.tag) + " LOAD";
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec) || ec) throw HttpError(404, std::string(route.not_found) + path);
  log_line(log_tag, "Selected: " + path);
  // Hashing a FIFO or a device would wait or read forever.
  app::require_openable_file(path);
  // A refused file takes its private folder with it.
  std::optional<app::PendingMaterialization> pending;
  std::optional<Json> result;
  if (route.read_pending) {
    result = read_hashing_beside(route, path, log_tag, pending);
  } else {
    pending.emplace(app::PendingMaterialization::of_file(path, route.tag));
    log_line(log_tag, "materializing to " + pending->path());
    result = route.read(path, pending->path(), pending->digest());
  }
  const std::string& folder = pending->path();
  if (!result) refuse_unread(route, "Failed to parse " + std::string(route.tag) + " file: ", route.unreadable);
  const Json& regions = entry_or(*result, "regions", EMPTY_LIST);
  const Json& report = entry_or(*result, "import_report", EMPTY_OBJECT);
  if (!regions.is_array() || regions.empty())
    throw HttpError(422, std::string(route.empty_opening) + count_text(report, "instruments_found") +
                             ", Zones seen: " + count_text(report, "zones_seen") + ", Zones skipped: " +
                             count_text(report, "zones_skipped") + reason_or(route, ". Reason: ", route.empty_closing));
  refuse_unplayable(*result, last_component(path));

  pending->keep();
  return bank_reply(route, std::move(*result), path, std::nullopt, folder);
}

const BankRoute& sf2_route() {
  static const BankRoute route{
      "sf2_path",
      "SF2",
      "SF2 file not found: ",
      "",
      "Failed to parse SF2 file: the file is no SoundFont 2 bank the reader can read.",
      "SF2 loaded but no playable regions were found. Instruments: ",
      ". Check the server log for details.",
      {"Sustain", "Legato Up", "Legato Down", "Note Off"},
      [](const std::string& path, const std::string& folder, const std::string&) {
        return formats::sf2::read_sf2(path, folder, formats::sf2::LayerRegions::Positions);
      },
      [] { return formats::sf2::last_sf2_read_refusal(); },
      [](const std::string& path, const formats::gig::PendingOutput& output) {
        const formats::sf2::PendingSamples samples{output.staging, [&output] { return output.folder().first; }};
        return formats::sf2::read_sf2(path, samples, formats::sf2::LayerRegions::Positions);
      },
      true};
  return route;
}

const BankRoute& gig_route() {
  static const BankRoute route{
      "gig_path",
      "GIG",
      "GIG file not found: ",
      "gig",
      "Failed to parse GIG file: the file is no GigaStudio bank the reader can read.",
      "GIG loaded but no playable regions were found. Instruments: ",
      ". This can happen if every sample in the file uses GigaStudio's proprietary compression, which isn't "
      "supported \xE2\x80\x94 re-save the file as uncompressed if your GIG editor supports that.",
      {"Sustain"},
      [](const std::string& path, const std::string& folder, const std::string& digest) {
        return formats::gig::read_gig(path, folder, digest);
      },
      [] { return formats::gig::last_gig_read_refusal(); },
      [](const std::string& path, const formats::gig::PendingOutput& output) {
        return formats::gig::read_gig(path, output);
      }};
  return route;
}

// What differs between the bank formats on the upload road.
struct UploadTexts {
  std::string_view suffix, default_name, default_stem;
  std::string_view crashed, no_data, empty_opening, empty_closing;
};

Json load_bank_upload(const BankRoute& route, const UploadTexts& up, http::Request& request) {
  const std::string log_tag = std::string(route.tag) + " UPLOAD";
  const app::StagedUpload staged = app::stream_upload_to_staging(request, up.suffix, route.tag);
  StagedFile guard{staged.path};
  const UploadName names = upload_name(request.header("X-Filename"), up.default_name, up.default_stem);
  const std::string& file = names.file;
  const std::string& stem = names.stem;
  app::PendingMaterialization pending = app::PendingMaterialization::of_digest(staged.digest, route.tag);
  const std::string& folder = pending.path();
  char size[32];
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(staged.size) / 1048576.0);
  log_line(log_tag, "Parsing: " + file + " (" + size + " MB) \xE2\x86\x92 " + folder);
  std::optional<Json> result;
  try {
    result = route.read(staged.path, folder, pending.digest());
  } catch (const std::exception& e) {
    log_line(log_tag, std::string("Exception during parse:\n") + e.what());
    throw http::reader_failure(up.crashed, e);
  }
  guard.remove();  // gone before anything else happens
  if (!result) refuse_unread(route, std::string(route.tag) + " parser returned no data: ", up.no_data);
  const Json& regions = entry_or(*result, "regions", EMPTY_LIST);
  const Json& report = entry_or(*result, "import_report", EMPTY_OBJECT);
  if (!regions.is_array() || regions.empty())
    throw HttpError(422, std::string(up.empty_opening) + count_text(report, "instruments_found") +
                             ", Zones seen: " + count_text(report, "zones_seen") + ", Zones skipped: " +
                             count_text(report, "zones_skipped") + reason_or(route, ". Reason: ", up.empty_closing));
  refuse_unplayable(*result, file);
  const Json* found = find_key(report, "instruments_found");
  log_line(log_tag, "OK \xE2\x80\x94 " + std::to_string(regions.size()) + " regions from " +
                        (found != nullptr ? value_text(*found) : std::string("?")) + " instrument(s)");
  pending.keep();
  return bank_reply(route, std::move(*result), "", stem, folder);
}

const UploadTexts& sf2_upload() {
  static const UploadTexts texts{
      ".sf2",
      "upload.sf2",
      "SF2Import",
      "SF2 parser crashed: ",
      "SF2 parser returned no data. The file may be corrupt or an unsupported SoundFont variant.",
      "SF2 parsed but no playable regions found. Instruments: ",
      ". The SoundFont may have no instrument assignments."};
  return texts;
}

const UploadTexts& gig_upload() {
  static const UploadTexts texts{
      ".gig",
      "upload.gig",
      "GigImport",
      "GIG parser crashed: ",
      "GIG parser returned no data. The file may be corrupt or an unsupported variant.",
      "GIG parsed but no playable regions found. Instruments: ",
      ". This can happen if every sample in the file uses GigaStudio's proprietary compression, which isn't "
      "supported."};
  return texts;
}

// The instruments' layers of a reply whose regions stand by position get
// copies of the records they name, as a reply record holds them.
Json with_layer_copies(Json reply) {
  Json* instruments = reply.is_object() && reply.contains("instruments") ? &reply["instruments"] : nullptr;
  const Json* regions = find_key(reply, "regions");
  if (instruments == nullptr || !instruments->is_array() || regions == nullptr || !regions->is_array()) return reply;
  for (Json& instrument : *instruments) {
    if (!instrument.is_object() || !instrument.contains("layers")) continue;
    for (Json& layer : instrument["layers"]) {
      if (!layer.is_object() || !layer.contains("regions")) continue;
      for (Json& entry : layer["regions"])
        if (entry.is_number_unsigned() && entry.get<std::size_t>() < regions->size())
          entry = (*regions)[entry.get<std::size_t>()];
    }
  }
  return reply;
}

// The text of `value` in the HTTP style, where an instrument layer's
// "regions" list of positions writes the texts of the records at those
// places of `written` (ranges of `out`).
class ReplyWriter {
  static constexpr std::size_t REGIONS_PER_TASK = 256;

 public:
  explicit ReplyWriter(std::string& out) : out_(out) {}

  void key(const std::string& name, bool first) {
    if (!first) out_ += format_.item_separator;
    out_ += to_json_text(Json(name), format_);
    out_ += format_.key_separator;
  }
  void value(const Json& v) { out_ += to_json_text(v, format_); }

  // The regions, each record's text kept where it was written; the texts
  // are made on a few threads and joined in order.
  void regions(const Json& regions) {
    written_.reserve(regions.size());
    out_ += '[';
    ordered_parallel_chunked(
        regions.size(), REGIONS_PER_TASK, helper_threads(4),
        [&](std::size_t i) { return to_json_text(regions[i], format_); },
        [&](std::size_t i, std::string text) {
          if (i > 0) out_ += format_.item_separator;
          written_.emplace_back(out_.size(), text.size());
          out_ += text;
        });
    out_ += ']';
  }

  void instruments(const Json& instruments) {
    // Every record stands about once more under the instruments.
    out_.reserve(out_.size() * 2 + (1 << 16));
    out_ += '[';
    bool first_instrument = true;
    for (const Json& instrument : instruments) {
      if (!first_instrument) out_ += format_.item_separator;
      first_instrument = false;
      if (!instrument.is_object()) {
        value(instrument);
        continue;
      }
      out_ += '{';
      bool first = true;
      for (auto it = instrument.begin(); it != instrument.end(); ++it) {
        key(it.key(), first);
        first = false;
        if (it.key() == "layers" && it->is_array()) layers(*it);
        else value(*it);
      }
      out_ += '}';
    }
    out_ += ']';
  }

 private:
  void layers(const Json& layers) {
    out_ += '[';
    bool first_layer = true;
    for (const Json& layer : layers) {
      if (!first_layer) out_ += format_.item_separator;
      first_layer = false;
      if (!layer.is_object()) {
        value(layer);
        continue;
      }
      out_ += '{';
      bool first = true;
      for (auto it = layer.begin(); it != layer.end(); ++it) {
        key(it.key(), first);
        first = false;
        if (it.key() == "regions" && it->is_array()) positions(*it);
        else value(*it);
      }
      out_ += '}';
    }
    out_ += ']';
  }
  void positions(const Json& entries) {
    out_ += '[';
    bool first = true;
    for (const Json& entry : entries) {
      if (!first) out_ += format_.item_separator;
      first = false;
      if (entry.is_number_unsigned() && entry.get<std::size_t>() < written_.size()) {
        const auto [at, size] = written_[entry.get<std::size_t>()];
        out_.append(out_, at, size);
      } else {
        value(entry);
      }
    }
    out_ += ']';
  }

  std::string& out_;
  const JsonFormat format_ = json_format(JsonStyle::Http);
  std::vector<std::pair<std::size_t, std::size_t>> written_;
};

// The HTTP answer of a reply whose layers list their regions by position:
// the text a reply record with copies gives, each record written once and
// its text repeated where the instruments hold it. The records go before
// the instruments are written.
http::Response reply_answer(Json&& reply) {
  std::string out;
  std::future<void> releasing;
  {
    ReplyWriter writer(out);
    out += '{';
    bool first = true;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
      writer.key(it.key(), first);
      first = false;
      if (it.key() == "regions" && it->is_array()) {
        writer.regions(*it);
        // The records go while the rest is written.
        releasing = std::async(std::launch::async, [records = std::move(*it)]() mutable { records = Json(); });
        *it = Json();
      } else if (it.key() == "instruments" && it->is_array()) {
        writer.instruments(*it);
        *it = Json();
      } else {
        writer.value(*it);
      }
    }
    out += '}';
  }
  reply = Json();
  if (releasing.valid()) releasing.get();
  return http::Response::bytes(std::move(out), "application/json");
}

}  // namespace

UploadName upload_name(const std::optional<std::string>& header, std::string_view default_name,
                       std::string_view default_stem) {
  UploadName name;
  name.decoded = http::percent_decode(header.value_or(std::string(default_name)));
  const std::size_t slash = name.decoded.rfind('/');
  name.file = name.decoded.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.file.empty()) name.file = std::string(default_name);
  std::string stem = name.file;
  const std::size_t dot = name.file.rfind('.');
  if (dot != std::string::npos && name.file.find_first_not_of('.') < dot) stem = name.file.substr(0, dot);
  if (stem.empty()) stem = std::string(default_stem);
  static const qm::Regex not_kept(R"([^\w\s.\-])");
  name.stem = strip(not_kept.sub("_", stem));
  if (name.stem.empty()) name.stem = std::string(default_stem);
  return name;
}

RequestRoots::RequestRoots(std::string_view source_path) {
  // A relative name would be taken inside the backend's working folder,
  // which the user never chose.
  app::refuse_nul_in_path(source_path);
  if (!source_path.empty() && source_path.front() != '/') {
    throw HttpError(400, "Refusing " + std::string(source_path) +
                             ": a file to import is named by its full path; a relative one would be looked for in "
                             "the backend's working folder.");
  }
}

std::optional<std::string> RequestRoots::registrable(const std::string& path) const {
  if (path.empty() || !is_directory_follow(path)) return std::nullopt;
  return abs_path(path);
}

void RequestRoots::folder(const std::string& path) const {
  if (std::optional<std::string> absolute = registrable(path)) app::keep_place(*absolute, app::PlaceOrigin::Picked);
}

void RequestRoots::session_folder(const std::string& path) const {
  if (std::optional<std::string> absolute = registrable(path)) app::keep_place(*absolute, app::PlaceOrigin::Met);
}

void RequestRoots::searched_folder(const std::string& path) const {
  if (std::optional<std::string> absolute = registrable(path)) app::keep_place(*absolute, app::PlaceOrigin::Searched);
}

void RequestRoots::source_folder(const std::string& source_path) const { folder(parent_folder(abs_path(source_path))); }

void StagedFile::remove() {
  std::error_code ec;
  if (!path.empty()) fs::remove(path, ec);
  path.clear();
}

Json load_sf2_endpoint(const Json& payload) { return with_layer_copies(load_bank(sf2_route(), payload)); }

http::Response load_sf2_answer(const Json& payload) { return reply_answer(load_bank(sf2_route(), payload)); }

Json load_gig_endpoint(const Json& payload) { return load_bank(gig_route(), payload); }

Json load_sf2_upload_endpoint(http::Request& request) {
  return with_layer_copies(load_bank_upload(sf2_route(), sf2_upload(), request));
}

Json load_gig_upload_endpoint(http::Request& request) { return load_bank_upload(gig_route(), gig_upload(), request); }

void install_import_routes() {
  // The bank's answer is written from the reply whose layers name their
  // regions by position: a whole bank's records are written once.
  app::bind_route_handler("load_sf2_endpoint",
                          [](const Json& payload, qm::http::Request&) { return load_sf2_answer(payload); });
  app::bind_json_route_handler("load_gig_endpoint",
                               [](const Json& payload, qm::http::Request&) { return load_gig_endpoint(payload); });
  app::bind_route_handler("load_sf2_upload_endpoint", [](const Json&, qm::http::Request& request) {
    return reply_answer(load_bank_upload(sf2_route(), sf2_upload(), request));
  });
  app::bind_json_route_handler("load_gig_upload_endpoint", [](const Json&, qm::http::Request& request) {
    return load_gig_upload_endpoint(request);
  });
}

}  // namespace qm::api
