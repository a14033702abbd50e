/*
 * Picks output names, holds scratch files, and carries a sample's sampler settings from one file
 * to its rewrite. The three path functions share one numbering rule and differ in whether the name
 * is reserved and how failures are reported. PendingTemp owns a scratch file until move_to renames
 * it over the target; sweep_pending_temps recognises leftovers by the exact name shape its
 * constructor builds, so the two must change together. What read_sample_settings returns can be
 * handed to write_sample_file, which embeds it in the new file.
 */
#include "api/processing_common.hpp"

#include <cerrno>
#include <random>
#include <sys/file.h>
#include <unistd.h>

#include "app/file_names.hpp"
#include "app/http_core.hpp"
#include "app/storage_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {

namespace {

// The numbered names of every processing output: "__" and at least two digits.
NumberedNames asset_names() {
  NumberedNames rule;
  rule.sep = "__";
  rule.min_digits = 2;
  return rule;
}

// Being [[noreturn]], this lets the catch blocks that call it end without a return value.
[[noreturn]] void cannot_create(std::string_view stem, std::string_view ext, const OSError& error) {
  throw http::HttpError(500, "Could not create " + quoted(std::string(stem) + std::string(ext)) + ": " + error.what());
}

}  // namespace

std::string reserve_new_file(std::string_view directory, std::string_view stem, std::string_view ext) {
  NumberedNames rule = asset_names();
  // The bound makes the search finite, so running out of numbers surfaces as the EEXIST handled
  // below.
  rule.last_number = 9999;
  rule.reserve = true;
  try {
    return numbered_unique_path(fs::path(std::string(directory)), stem, ext, rule).string();
  } catch (const OSError& e) {
    // Only an exhausted range ends with EEXIST: a taken name moves on.
    if (e.code() == EEXIST)
      throw http::HttpError(500, "No free filename left for " + quoted(std::string(stem) + std::string(ext)) + ".");
    cannot_create(stem, ext, e);
  }
}

// Asks for no reservation, so the name is only a proposal; an OSError passes to the caller
// unchanged, whereas claim_asset_path turns it into a 500.
std::string unique_asset_path(std::string_view directory, std::string_view stem, std::string_view ext) {
  NumberedNames rule = asset_names();
  rule.bare_first = false;
  return numbered_unique_path(fs::path(std::string(directory)), stem, ext, rule).string();
}

std::string claim_asset_path(std::string_view directory, std::string_view stem, std::string_view ext) {
  NumberedNames rule = asset_names();
  rule.bare_first = false;
  rule.reserve = true;
  try {
    return numbered_unique_path(fs::path(std::string(directory)), stem, ext, rule).string();
  } catch (const OSError& e) {
    cannot_create(stem, ext, e);
  }
}

PathParts split_sample_path(std::string_view path) {
  PathParts parts;
  parts.folder = app::parent_folder(path);
  // Splitting only the last component keeps a dot in a folder name from being taken for the start
  // of an extension.
  auto [stem, ext] = app::split_extension(app::last_component(path));
  parts.stem = std::move(stem);
  parts.ext = std::move(ext);
  return parts;
}

// Each run of other characters becomes one "_", then underscores are trimmed at both ends: "__Kick
// (1)!" turns into "__Kick_1_" and then "Kick_1". Underscores already inside the stem are not
// collapsed. If nothing else is left, as with "***", the fallback is returned as given, without
// cleaning.
std::string clean_output_stem(std::string_view stem, std::string_view fallback) {
  // Letters and digits of any script; an explicit class, since \w under UCP
  // also takes combining marks.
  static const Regex unsafe_run("[^\\p{L}\\p{N}_-]+");
  std::string cleaned = unsafe_run.sub("_", stem);
  const auto first = cleaned.find_first_not_of('_');
  if (first == std::string::npos) return std::string(fallback);
  return cleaned.substr(first, cleaned.find_last_not_of('_') - first + 1);
}

PendingTemp::PendingTemp(const std::string& folder, std::string_view prefix, std::string_view ext) {
  // Letters only: other writers' scratch names with this prefix carry digits
  // or "_" after it ("qm_merge_gain_...", "qm_merge_rs_..."), so the sweep
  // below can never take theirs.
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    // sizeof counts the terminating NUL, so the subtraction leaves indexes 0 to 51, letters only.
    for (int i = 0; i < 8; ++i) name += letters[rd() % (sizeof(letters) - 1)];
    name += ext;
    const fs::path candidate = fs::path(folder) / name;
    try {
      fd_ = create_exclusive(candidate, 0600);
    } catch (const OSError& e) {
      // Only a name collision earns another attempt; any other error, such as a missing folder,
      // would just repeat.
      if (e.code() == EEXIST) continue;
      throw;
    }
    path_ = candidate.string();
    ::flock(fd_, LOCK_EX | LOCK_NB);
    return;
  }
  throw OSError("cannot create a temporary file in " + folder, EEXIST);
}

PendingTemp::~PendingTemp() {
  // After a successful move the old name is no longer ours, so only an unmoved file is removed.
  // The descriptor, and any lock on it, goes last.
  if (!moved_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void PendingTemp::move_to(const std::string& target) {
  // rename replaces an existing target in one step but cannot cross file systems, so the scratch
  // folder must share the target's.
  if (::rename(path_.c_str(), target.c_str()) != 0) throw_os_error(errno, fs::path(target));
  // Set before the folder sync: if that throws, the destructor must not unlink a name that has
  // already been given up.
  moved_ = true;
  fsync_dir(fs::path(target).parent_path());
}

void sweep_pending_temps(const std::string& folder, std::string_view prefix) {
  // Exactly the shape PendingTemp makes: other writers sharing the prefix
  // keep their files.
  sweep_stale_temporaries(fs::path(folder), [prefix](std::string_view name) {
    // Eight letters plus ".wav": with the prefix "qm_merge_" a match has 9 + 8 + 4 = 21
    // characters. Checking the length first also keeps the substr calls below in range.
    if (name.size() != prefix.size() + 8 + 4 || name.substr(0, prefix.size()) != prefix) return false;
    if (name.substr(name.size() - 4) != ".wav") return false;
    for (char ch : name.substr(prefix.size(), 8))
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
    return true;
  });
}

std::optional<Json> read_sample_settings(const std::string& path) {
  try {
    return model::read_sampler_metadata(path);
  } catch (const OSError&) {
    // A damaged chunk list reads as "no settings"; the audio still decides.
    return std::nullopt;
  }
}

void write_sample_file(const std::string& target, const AudioBuffer<double>& audio, int sample_rate,
                       std::string_view format, std::string_view subtype, const std::optional<Json>& settings) {
  // Audio and settings both go into the temporary path; nothing in this callback touches the
  // target itself.
  atomic_write_with(fs::path(target), [&](const fs::path& tmp) {
    model::write_audio_as(tmp, audio, sample_rate, format,
                          subtype.empty() ? std::nullopt : std::optional<std::string_view>(subtype));
    if (!settings) return;
    const Json& s = *settings;
    // The record's fine tune is what the writers take as tune: the stored
    // pitch comes back as it was.
    bool carried = true;
    if (format == "WAV" || format == "WAVEX") {
      model::WavSamplerOptions options;
      // A missing key is passed on as null instead of raising an error.
      options.loop_start = s.value("loop_start", Json());
      options.loop_end = s.value("loop_end", Json());
      options.loop_mode = s.value("loop_mode", Json());
      options.tune_cents = s.value("fine_tune", Json());
      carried = model::embed_wav_sampler_metadata(tmp, s.value("pitch_keycenter", Json()), options);
    } else if (format == "AIFF") {
      model::AiffSamplerOptions options;
      options.loop_start = s.value("loop_start", Json());
      options.loop_end = s.value("loop_end", Json());
      options.loop_mode = s.value("loop_mode", Json());
      options.tune_cents = s.value("fine_tune", Json());
      carried = model::embed_aiff_sampler_metadata(tmp, s.value("pitch_keycenter", Json()), options);
    }
    // Formats outside the two branches leave carried true, so they are written without settings
    // and without an error.
    if (!carried) throw RuntimeError("Could not keep the sampler settings of " + quoted(target));
  });
}

}  // namespace qm::api
