#include "api/processing/processing_common.hpp"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/full_scale_hold.hpp"
#include "model/sample_metadata.hpp"
#include "model/span_writer.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace {

// The numbered names of every processing output: "__" and at least two digits.
NumberedNames asset_names() {
  NumberedNames rule;
  rule.sep = "__";
  rule.min_digits = 2;
  return rule;
}

// A folder the user's rights or disk keep closed is the request's trouble
// (400), as the in-place writes answer it; anything else is ours.
[[noreturn]] void cannot_create(std::string_view stem, std::string_view ext, const OSError& error) {
  const int code = error.code();
  const bool refused = code == EACCES || code == EPERM || code == EROFS || code == ENOTDIR;
  throw http::HttpError(refused ? 400 : http::fault_status(error),
                        "Could not create " + quoted(std::string(stem) + std::string(ext)) + ": " + error.what());
}

}  // namespace

int open_reserved_file(const std::filesystem::path& path) {
  const int fd = app::open_for_writing(path.string(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) qm::throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    throw qm::OSError("Error opening " + qm::quoted(path.string()) + ": not a file that can be written");
  }
  return fd;
}

std::string reserve_new_file(std::string_view directory, std::string_view stem, std::string_view ext) {
  NumberedNames rule = asset_names();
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
  auto [stem, ext] = app::split_extension(app::last_component(path));
  parts.stem = std::move(stem);
  parts.ext = std::move(ext);
  return parts;
}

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
    for (int i = 0; i < 8; ++i) name += letters[rd() % (sizeof(letters) - 1)];
    name += ext;
    const fs::path candidate = fs::path(folder) / name;
    try {
      fd_ = create_exclusive(candidate, 0600);
    } catch (const OSError& e) {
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
  if (!moved_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void PendingTemp::move_to(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw_os_error(errno, fs::path(target));
  moved_ = true;
  fsync_dir(fs::path(target).parent_path());
}

void sweep_pending_temps(const std::string& folder, std::string_view prefix) {
  // Exactly the shape PendingTemp makes: other writers sharing the prefix
  // keep their files.
  sweep_stale_temporaries(fs::path(folder), [prefix](std::string_view name) {
    if (name.size() != prefix.size() + 8 + 4 || name.substr(0, prefix.size()) != prefix) return false;
    if (name.substr(name.size() - 4) != ".wav") return false;
    for (char ch : name.substr(prefix.size(), 8))
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
    return true;
  });
}

ReservationJournal::ReservationJournal(const std::string& folder, std::string_view prefix)
    : file_(folder, prefix, ".names") {}

void ReservationJournal::add(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno, fs::path(path));
  const std::string line = std::to_string(st.st_ino) + " " + fs::path(path).filename().string() + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(file_.fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, fs::path(file_.path()));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

bool is_journal_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view ext = ".names";
  if (name.size() != prefix.size() + 8 + ext.size() || name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - ext.size()) != ext) return false;
  for (char ch : name.substr(prefix.size(), 8))
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
  return true;
}

// Removes the still-empty reservations one abandoned journal lists.
void release_listed(int dir_fd, std::string_view listing) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    ino_t inode = 0;
    bool digits = true;
    for (char ch : line.substr(0, space)) {
      if (ch < '0' || ch > '9') digits = false;
      inode = inode * 10 + static_cast<ino_t>(ch - '0');
    }
    const std::string name(line.substr(space + 1));
    if (!digits || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    struct stat st {};
    // Only the very file reserved then, still empty: a name since taken by a
    // result, a user or another request keeps its file.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size != 0 || st.st_ino != inode) continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace

void sweep_abandoned_reservations(const std::string& folder, std::string_view prefix) {
  // A journal lists one short line per output; far more than any request.
  constexpr off_t MAX_JOURNAL_BYTES = 64 << 20;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_journal_name(entry->d_name, prefix)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A journal is locked right after its creation; an empty one may be in
    // that instant, and lists nothing anyway.
    const bool abandoned =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size > 0 || now - std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) >=
                               std::chrono::minutes(1)) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned) {
      std::string listing(static_cast<std::size_t>(std::min(st.st_size, MAX_JOURNAL_BYTES)), '\0');
      std::size_t got = 0;
      while (got < listing.size()) {
        const ssize_t n = ::read(fd, listing.data() + got, listing.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      listing.resize(got);
      release_listed(dir_fd, listing);
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

std::optional<Json> read_sample_settings(const std::string& path) {
  try {
    return model::read_sampler_record(path);
  } catch (const OSError&) {
    // A damaged chunk list reads as "no settings"; the audio still decides.
    return std::nullopt;
  }
}

void embed_sample_settings(const std::string& path, std::string_view format, const Json& settings,
                           const std::string& shown) {
  if (format != "WAV" && format != "WAVEX" && format != "AIFF") return;
  if (!model::write_sampler_record(path, format, settings))
    throw RuntimeError("Could not keep the sampler settings of " + quoted(shown));
}

namespace {

// A loop [start, end) at `ratio` times the rate in a file of `frames`: the
// start rounded, the end the rounded start plus the rounded length; nullopt
// when it no longer lies inside.
std::optional<std::pair<std::int64_t, std::int64_t>> loop_at_rate(std::int64_t start, std::int64_t end, double ratio,
                                                                  std::int64_t frames) {
  const std::int64_t new_start = round_to_int(static_cast<double>(start) * ratio);
  std::int64_t new_end = new_start + round_to_int(static_cast<double>(end - start) * ratio);
  // Resampling may lose the last frame or so: a loop that ended at the end
  // of the file still ends there.
  if (new_end > frames && new_end - frames <= 2) new_end = frames;
  if (new_start < 0 || new_end > frames || new_end <= new_start) return std::nullopt;
  return std::pair{new_start, new_end};
}

}  // namespace

Json moved_more_loops(const Json& more_loops, std::int64_t offset, double ratio, std::int64_t frames) {
  Json kept = Json::array();
  if (!more_loops.is_array()) return kept;
  for (const Json& loop : more_loops) {
    const Json& ls = loop.value("loop_start", Json());
    const Json& le = loop.value("loop_end", Json());
    if (!ls.is_number_integer() || !le.is_number_integer()) continue;
    if (auto moved = loop_at_rate(ls.get<std::int64_t>() - offset, le.get<std::int64_t>() - offset, ratio, frames)) {
      Json copy = loop;
      copy["loop_start"] = moved->first;
      copy["loop_end"] = moved->second;
      kept.push_back(std::move(copy));
    }
  }
  return kept;
}

Json moved_markers(const Json& markers, std::int64_t offset, double ratio, std::int64_t frames) {
  Json kept = Json::array();
  if (!markers.is_array()) return kept;
  for (const Json& marker : markers) {
    const Json& position = marker.value("position", Json());
    if (!position.is_number_integer()) continue;
    const std::int64_t moved = round_to_int(static_cast<double>(position.get<std::int64_t>() - offset) * ratio);
    if (moved < 0 || moved > frames) continue;
    Json copy = marker;
    copy["position"] = moved;
    kept.push_back(std::move(copy));
  }
  return kept;
}

Json settings_at_rate(Json settings, double ratio, std::int64_t frames) {
  if (settings.contains("more_loops"))
    settings["more_loops"] = moved_more_loops(settings["more_loops"], 0, ratio, frames);
  if (settings.contains("markers")) settings["markers"] = moved_markers(settings["markers"], 0, ratio, frames);
  const Json& ls = settings.value("loop_start", Json());
  const Json& le = settings.value("loop_end", Json());
  if (!ls.is_number_integer() || !le.is_number_integer()) return settings;
  // The start rounded, the end the rounded start plus the rounded length:
  // the loop keeps its length in time, whatever the start's rounding did.
  const auto moved = loop_at_rate(ls.get<std::int64_t>(), le.get<std::int64_t>(), ratio, frames);
  if (!moved) {
    settings["loop_start"] = nullptr;
    settings["loop_end"] = nullptr;
    settings["loop_mode"] = "loop_off";
    return settings;
  }
  settings["loop_start"] = moved->first;
  settings["loop_end"] = moved->second;
  return settings;
}

void carry_kept_chunks(const std::string& path, std::string_view format, const KeptChunks& keep) {
  if (format != "WAV" && format != "WAVEX") return;
  model::keep_wav_extension(keep.source, path);
  if (keep.headers_only) return;
  model::keep_smpl_details(keep.source, path);
  // A cut inside leaves no cue point a frame to stand on (a new length of
  // -1 holds none), yet the first frame still moved by the head cut: the
  // time reference follows it.
  const std::int64_t frames = keep.positions_kept ? model::sound_file_info(path).frames : -1;
  model::carry_moved_wav_chunks(keep.source, path, {"LIST", "bext", "iXML", "cue ", "inst"},
                                model::FrameMove{keep.offset, keep.ratio, frames});
}

namespace {

bool stored_in_wav(std::string_view format) {
  const std::string name = qm::to_upper(format);
  return name == "WAV" || name == "WAVEX";
}

}  // namespace

std::int64_t write_sample_file(const std::string& target, const AudioBuffer<double>& audio, int sample_rate,
                               std::string_view format, std::string_view subtype, const std::optional<Json>& settings,
                               const KeptChunks* keep) {
  // A sample that is no number would be stored as one of our making
  // (silence, or full scale): the rewrite is refused and the file kept.
  const std::int64_t nonfinite = nonfinite_samples(audio);
  if (nonfinite > 0) throw http::HttpError(422, nonfinite_refusal(fs::path(target).filename().string(), nonfinite));
  // A WAV made from another container's file (split slices, a shifted copy)
  // stores what WAV can hold of the source's sample format, never narrower:
  // an AIFF's signed bytes, FLAC, Ogg or ALAC were refused by libsndfile.
  const std::string stored = qm::to_upper(format) == "WAV" && !subtype.empty() ? model::wav_storable_subtype(subtype)
                                                                               : std::string(subtype);
  atomic_write_with(fs::path(target), [&](const fs::path& tmp) {
    model::write_audio_as(tmp, audio, sample_rate, format,
                          stored.empty() ? std::nullopt : std::optional<std::string_view>(stored));
    if (settings) {
      embed_sample_settings(tmp.string(), format, *settings, target);
      // An AIFF's ranges, gain and named markers, which no smpl field holds,
      // go into a WAV's own instrument and cue chunks.
      if (stored_in_wav(format)) model::add_wav_instrument_and_markers(tmp, *settings);
    }
    if (keep != nullptr) carry_kept_chunks(tmp.string(), format, *keep);
  });
  return held_full_scale(audio, stored);
}

std::int64_t nonfinite_samples(const AudioBuffer<double>& audio) {
  const double* d = audio.data();
  std::int64_t bad = 0;
  for (std::size_t i = 0; i < audio.channels() * audio.frames(); ++i) bad += std::isfinite(d[i]) ? 0 : 1;
  return bad;
}

std::int64_t clipped_at(const AudioBuffer<double>& audio, std::string_view subtype) {
  if (model::is_float_subtype(subtype)) return 0;
  const double* d = audio.data();
  std::int64_t overs = 0;
  for (std::size_t i = 0; i < audio.channels() * audio.frames(); ++i) overs += std::fabs(d[i]) > 1.0 ? 1 : 0;
  return overs;
}

std::string clipping_warning(std::string_view name, std::int64_t clipped, double peak, std::string_view subtype) {
  return std::string(name) + ": " + std::to_string(clipped) + " sample(s) above full scale clipped at " +
         std::string(subtype) + " (the peak would have been " + fixed_trimmed(20.0 * std::log10(peak), 2) + " dBFS)";
}

// The source's root key and tuning always; its loop only where it still
// means the same audio: nothing removed inside, and the loop, moved by the
// head cut, inside the new length.
std::optional<Json> carried_settings(const std::string& source, std::int64_t head, std::int64_t new_len,
                                     bool inside_cut) {
  std::optional<Json> settings = read_sample_settings(source);
  if (!settings) return settings;
  Json& s = *settings;
  // Further loops go as the first one does: moved by the head cut, kept
  // while they lie inside and nothing was removed inside.
  if (s.contains("more_loops"))
    s["more_loops"] = inside_cut ? Json::array() : moved_more_loops(s["more_loops"], head, 1.0, new_len);
  // Markers name places in the audio: moved with the head cut, gone with
  // the frames they named or when silence went from inside.
  if (s.contains("markers"))
    s["markers"] = inside_cut ? Json::array() : moved_markers(s["markers"], head, 1.0, new_len);
  const Json ls = s.value("loop_start", Json()), le = s.value("loop_end", Json());
  if (!ls.is_number_integer() || !le.is_number_integer()) return settings;
  const std::int64_t start = ls.get<std::int64_t>() - head, end = le.get<std::int64_t>() - head;
  if (!inside_cut && start >= 0 && start < end && end <= new_len) {
    s["loop_start"] = start;
    s["loop_end"] = end;
    return settings;
  }
  log_line("PROCESS", "loop of " + source + " dropped: " +
                          (inside_cut ? std::string("silence was removed inside the sample")
                                      : std::string("the loop no longer lies inside the kept audio")));
  s["loop_start"] = nullptr;
  s["loop_end"] = nullptr;
  s["loop_mode"] = nullptr;
  return settings;
}

// What of the source's sampler data the trim could not keep, named: its
// loop and further loops, and its markers, gone with the audio they lay in.
Json dropped_sampler_data(const std::string& name, const std::optional<Json>& before,
                          const std::optional<Json>& after) {
  Json warnings = Json::array();
  if (!before || !before->is_object()) return warnings;
  const auto has_loop = [](const std::optional<Json>& s) {
    return s && s->is_object() && s->value("loop_start", Json()).is_number_integer() &&
           s->value("loop_end", Json()).is_number_integer();
  };
  const auto count = [](const std::optional<Json>& s, const char* key) -> std::size_t {
    if (!s || !s->is_object()) return 0;
    const Json v = s->value(key, Json());
    return v.is_array() ? v.size() : 0;
  };
  if (has_loop(before) && !has_loop(after))
    warnings.push_back(name + ": its loop lay outside the kept audio and was dropped");
  for (const auto& [key, what] : {std::pair{"more_loops", "further loop(s)"}, std::pair{"markers", "marker(s)"}}) {
    const std::size_t lost = count(before, key) - std::min(count(before, key), count(after, key));
    if (lost > 0)
      warnings.push_back(name + ": " + std::to_string(lost) + " " + what +
                         " lay outside the kept audio and were dropped");
  }
  return warnings;
}

std::optional<std::string> dropped_cues_warning(const std::string& name, const KeptChunks& keep, std::int64_t frames) {
  if (keep.headers_only) return std::nullopt;
  const std::optional<model::FrameMove> move =
      keep.positions_kept ? std::optional<model::FrameMove>(model::FrameMove{keep.offset, keep.ratio, frames})
                          : std::nullopt;
  const std::size_t lost = model::dropped_cue_points(keep.source, move);
  if (lost == 0) return std::nullopt;
  return name + ": " + std::to_string(lost) + " cue point(s) and their labels " +
         (keep.positions_kept ? std::string("lay outside the kept audio and were dropped")
                              : std::string("named places in audio cut from inside and were dropped"));
}

std::string sample_backup_path(std::string_view sample) { return std::string(sample) + ".bak"; }

void rewrite_keeping_backup(const std::string& sample, const std::function<void()>& write) {
  const fs::path path(sample);
  const fs::path backup = sample_backup_path(sample);
  // Hidden and fixed: a run killed halfway leaves one file that the next
  // edit of this sample replaces.
  const fs::path staged = path.parent_path() / ("." + path.filename().string() + ".bak.pending");
  atomic_copy_file(path, staged);
  try {
    write();
  } catch (...) {
    std::error_code ec;
    fs::remove(staged, ec);
    throw;
  }
  // The edit is done whatever happens now: a backup that cannot take its
  // name is dropped and said, never reported as a failed edit.
  std::error_code ec;
  fs::rename(staged, backup, ec);
  if (ec) {
    log_line("PROCESS", "No backup kept for " + sample + ": " + ec.message(), LogStream::Err);
    fs::remove(staged, ec);
  }
}

}  // namespace qm::api
