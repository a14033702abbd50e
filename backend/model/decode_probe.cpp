/*
 * Decides whether a file can be decoded and which path a player should get. probe_audio checks the
 * extension, then the file's presence, then opens it through libsndfile, and stops with a filled
 * JSON record at the first failure. playable_audio_path relies on the extension and the file's
 * presence, and hands formats the browser cannot play to transcode_to_wav. Both share the
 * extension rules built on final_component and extension_dot.
 */
#include "model/decode_probe.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <sndfile.h>

#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/conversion_cache.hpp"

namespace qm::model {
namespace {

// Trailing slashes are dropped first, so "/a/b.wav/" gives "b.wav"; a lone "/" gives an empty
// name.
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Position of the dot that starts the extension, or npos.
std::size_t extension_dot(std::string_view name) {
  // "take.1.wav" splits at its last dot, while ".wav", "..wav" and "name." have no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::string_view::npos;
  // Dots that lead the component never start an extension.
  if (name.find_first_not_of('.') > dot) return std::string_view::npos;
  return dot;
}

// Every key is present from the start, so a record from an early return has the same shape as a
// complete one.
Json blank_record() {
  Json r = Json::object();
  r["decode_status"] = DECODE_NOT_TESTED;
  r["decode_error"] = nullptr;
  r["sample_rate"] = nullptr;
  r["channels"] = nullptr;
  r["frames"] = nullptr;
  r["format"] = nullptr;
  r["subtype"] = nullptr;
  return r;
}

// libsndfile words a failed open through one message kept for the whole
// process, which a failure on another thread may overwrite before it is
// read. Probes open side by side holding this lock shared; one whose open
// failed opens again holding it alone, so the reason it reads is its own.
std::shared_mutex& open_failure_lock() {
  static std::shared_mutex lock;
  return lock;
}

SoundFileInfo probed_info(const std::string& path) {
  {
    // The inner block releases the shared lock before the exclusive one is requested; a thread
    // holding both would block itself.
    std::shared_lock side_by_side(open_failure_lock());
    try {
      return sound_file_info(path);
    } catch (const std::exception&) {
    }
  }
  std::unique_lock alone(open_failure_lock());
  // If this second attempt succeeds, its result counts and the first failure is forgotten.
  return sound_file_info(path);
}

bool is_regular(std::string_view path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(std::string(path)), ec);
}

}  // namespace

std::string path_extension(std::string_view path) {
  const std::string_view name = final_component(path);
  const auto dot = extension_dot(name);
  return dot == std::string_view::npos ? std::string() : to_lower(name.substr(dot));
}

std::string path_stem(std::string_view path) {
  const std::string_view name = final_component(path);
  const auto dot = extension_dot(name);
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool is_unsupported_container(std::optional<std::string_view> path) {
  const std::string ext = path_extension(path.value_or(""));
  return std::find(UNSUPPORTED_CONTAINER_EXTS.begin(), UNSUPPORTED_CONTAINER_EXTS.end(), ext) !=
         UNSUPPORTED_CONTAINER_EXTS.end();
}

bool needs_transcode(std::optional<std::string_view> path) {
  const std::string ext = path_extension(path.value_or(""));
  // A name without an extension counts as playable as it stands.
  return !ext.empty() &&
         std::find(BROWSER_NATIVE_EXTS.begin(), BROWSER_NATIVE_EXTS.end(), ext) == BROWSER_NATIVE_EXTS.end();
}

Json probe_audio(std::optional<std::string_view> path) {
  Json record = blank_record();
  if (!path || path->empty()) return record;
  // Tested before the file's presence, so a missing file of this kind is still reported as an
  // unsupported codec.
  if (is_unsupported_container(path)) {
    const std::string ext = path_extension(*path);
    record["decode_status"] = DECODE_UNSUPPORTED_CODEC;
    record["decode_error"] = to_upper(ext.substr(1)) +
                             " is a compressed Native Instruments container; no decoder is implemented.";
    return record;
  }
  if (!is_regular(*path)) {
    record["decode_status"] = DECODE_FAILED;
    record["decode_error"] = "file not found";
    return record;
  }
  SoundFileInfo info;
  try {
    info = probed_info(std::string(*path));
  } catch (const std::exception& e) {
    const std::string text = e.what();
    const std::string lower = to_lower(text);
    // The status depends on the wording of the error, compared in lower case; any other text means
    // a failed decode.
    const bool unsupported = lower.find("format not recognised") != std::string::npos ||
                             lower.find("unknown format") != std::string::npos ||
                             lower.find("unsupported") != std::string::npos;
    record["decode_status"] = unsupported ? DECODE_UNSUPPORTED_CODEC : DECODE_FAILED;
    record["decode_error"] = text;
    return record;
  }
  record["sample_rate"] = info.sample_rate;
  record["channels"] = info.channels;
  record["frames"] = info.frames;
  record["format"] = info.format.empty() ? Json(nullptr) : Json(info.format);
  record["subtype"] = info.subtype.empty() ? Json(nullptr) : Json(info.subtype);
  // The properties filled in above stay in the record, although the status becomes a failure.
  if (info.frames == 0) {
    record["decode_status"] = DECODE_FAILED;
    record["decode_error"] = "file contains no audio frames";
    return record;
  }
  record["decode_status"] = DECODE_OK;
  return record;
}

// The flag is true only when the returned path is a converted copy. In all other cases, a failed
// conversion included, the given path comes back unchanged, and an absent one stays absent.
std::pair<std::optional<std::string>, bool> playable_audio_path(std::optional<std::string_view> path, bool convert) {
  std::optional<std::string> given;
  if (path) given = std::string(*path);
  if (!path || path->empty() || !is_regular(*path)) return {given, false};
  if (!needs_transcode(path)) return {given, false};
  if (is_unsupported_container(path) || !convert) return {given, false};
  if (auto copy = transcode_to_wav(*path)) return {*copy, true};
  return {given, false};
}

}  // namespace qm::model
