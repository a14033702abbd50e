#pragma once
// What the sample-processing routes share: numbered output names beside a
// source, and the writer that puts processed audio into a sample file
// without losing the file's sampler settings.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/full_scale_hold.hpp"

namespace qm::api {

// A new, empty file created exclusively (mode 0644) under the first free name
// of `stem + ext`, `stem__01 + ext` ... `stem__9999 + ext`; the caller fills
// it. HttpError 500 "No free filename left for '<stem><ext>'." when all are
// taken, "Could not create '<stem><ext>': <system error>" on any other failure.
std::string reserve_new_file(std::string_view directory, std::string_view stem, std::string_view ext = ".wav");

// Opens a name reserved as an empty file (as reserve_new_file leaves it) for
// writing and answers the descriptor, which the caller closes. It is not
// truncated on open: ext4 writes a file truncated to nothing back on its
// close, which for a folder of fresh files cost more than writing them; a
// file that is no longer empty is truncated here. Fails like throw_os_error,
// or with OSError "Error opening <path>: not a file that can be written".
int open_reserved_file(const std::filesystem::path& path);

// The lowest `stem__NN + ext` (never the bare name) at which nothing exists
// now; nothing is created, so two callers can be given the same name. An entry
// of any kind takes a name, a dangling symbolic link too.
std::string unique_asset_path(std::string_view directory, std::string_view stem, std::string_view ext = ".wav");

// unique_asset_path, but the name is claimed by creating it exclusively (an
// empty file the caller replaces), the next number when another request or
// program took it first. HttpError "Could not create '<stem><ext>': ..." when
// the folder refuses the file: 400 when its modes or disk keep it closed,
// 500 otherwise.
std::string claim_asset_path(std::string_view directory, std::string_view stem, std::string_view ext = ".wav");

// (folder, stem, extension) of a path: the extension from the last dot of the
// last component, with its dot and case ("" when there is none).
struct PathParts {
  std::string folder;
  std::string stem;
  std::string ext;
};
PathParts split_sample_path(std::string_view path);

// An output stem made safe for a file name: every run of characters other
// than letters, digits (any script), "_" and "-" becomes "_", "_" is stripped
// from both ends, and an empty result is `fallback`.
std::string clean_output_stem(std::string_view stem, std::string_view fallback);

// A scratch file of a route: created exclusively and owner-only in `folder`
// as `prefix` + 8 random letters + `ext`, and locked while this object lives,
// so the stale-temporary sweep of a later request never takes it from a
// running one. Removed on destruction unless it was moved into place.
class PendingTemp {
 public:
  PendingTemp(const std::string& folder, std::string_view prefix, std::string_view ext = ".wav");
  ~PendingTemp();
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;
  const std::string& path() const { return path_; }
  // Open for writing; the lock lives on this descriptor.
  int fd() const { return fd_; }
  // Renames the file over `target` (same folder) and syncs the folder.
  void move_to(const std::string& target);

 private:
  std::string path_;
  int fd_ = -1;
  bool moved_ = false;
};

// Removes the scratch files of `prefix` in `folder` that a killed request
// left behind (unchanged for a minute and no longer locked). Never fails.
void sweep_pending_temps(const std::string& folder, std::string_view prefix);

// The output names a request reserves (empty files it later renames its
// results over), listed in a journal `prefix` + 8 letters + ".names" that the
// request keeps locked and removes when it ends. A request killed in between
// leaves the journal unlocked: sweep_abandoned_reservations of a later
// request removes what it lists that is still the empty file reserved then.
class ReservationJournal {
 public:
  ReservationJournal(const std::string& folder, std::string_view prefix);
  // Lists `path` (in the journal's folder), which the caller has just created
  // empty. Throws OSError when the journal cannot be written.
  void add(const std::string& path);

 private:
  PendingTemp file_;
};

// Never fails; a journal still locked belongs to a running request.
void sweep_abandoned_reservations(const std::string& folder, std::string_view prefix);

// The sampler settings of a sample file (root key, fine tune, loop), or
// nullopt when it carries none.
std::optional<Json> read_sample_settings(const std::string& path);

// Writes `settings` (a read_sample_settings record) into the WAV or AIFF
// file at `path` in place; other containers hold none and are left as they
// are. RuntimeError "Could not keep the sampler settings of <shown>" when the
// file could not take them.
void embed_sample_settings(const std::string& path, std::string_view format, const Json& settings,
                           const std::string& shown);

// The settings of a file rewritten at `ratio` times its rate into `frames`
// frames: the loop start moved with the rate, its end the moved start plus
// the moved length; a loop that no longer lies inside the file is dropped
// (loop_off).
Json settings_at_rate(Json settings, double ratio, std::int64_t frames);

// The further loops of a settings record ("more_loops") of a file whose
// frames moved by -`offset` and then to `ratio` times the rate, in a file of
// `frames`: those that still lie inside, each moved as the first loop is.
Json moved_more_loops(const Json& more_loops, std::int64_t offset, double ratio, std::int64_t frames);

// The markers of a settings record ("markers", an AIFF's) of a file whose
// frames moved by -`offset` and then to `ratio` times the rate, in a file of
// `frames`: each position moved and rounded, those outside dropped.
Json moved_markers(const Json& markers, std::int64_t offset, double ratio, std::int64_t frames);

// Writes channel-first audio to `target` in `format` (libsndfile's container
// name) and `subtype`, then `settings` into the new file, through a temporary
// in the same folder renamed over the target: a failure leaves the target as
// it was. Integer subtypes clip. With `keep`, the chunks it names follow.
// Audio with a sample that is no number is refused (HttpError 422 naming
// the file) before anything is written. Throws on failure (the temporary
// is gone).
// What of a source WAV a rewrite keeps: its extensible header's channel
// mask and valid bits always (model::keep_wav_extension), and, unless
// `headers_only`, its text, broadcast, cue and instrument chunks (LIST,
// bext, iXML, cue, inst), the places they name moved with the audio: source frame f is frame
// (f - offset) * ratio of the new file, and what its smpl chunk holds
// beyond the sampler record (model::keep_smpl_details). Without `positions_kept` (silence
// cut from inside) no frame maps, and the cue points go with their labels.
struct KeptChunks {
  std::string source;
  bool positions_kept = true;
  bool headers_only = false;
  std::int64_t offset = 0;
  double ratio = 1.0;
};
void carry_kept_chunks(const std::string& path, std::string_view format, const KeptChunks& keep);

// Answers the samples the file holds at full scale as DC
// (held_full_scale), which the route names with held_full_scale_warning.
std::int64_t write_sample_file(const std::string& target, const AudioBuffer<double>& audio, int sample_rate,
                               std::string_view format, std::string_view subtype, const std::optional<Json>& settings,
                               const KeptChunks* keep = nullptr);
// The full-scale DC of `audio` as `subtype` stores it (held_full_scale).
using model::held_full_scale;

// The samples of `audio` that are no number (NaN or infinity): a rewrite
// holding any is refused (422) by write_sample_file, never stored.
std::int64_t nonfinite_samples(const AudioBuffer<double>& audio);
// The samples of `audio` beyond full scale, which `subtype` clips when it
// is integer storage (0 for a float subtype).
std::int64_t clipped_at(const AudioBuffer<double>& audio, std::string_view subtype);
// The warning of a rewrite whose storage clipped: "<name>: <n> sample(s)
// above full scale clipped at <subtype> (the peak would have been <peak>
// dBFS)", `peak` the largest magnitude before the clip.
std::string clipping_warning(std::string_view name, std::int64_t clipped, double peak, std::string_view subtype);

// The source's sampler record for a new file of its frames from `head` on,
// `new_len` long: root key and tuning always; its loops and markers moved
// by the head cut where they still lie inside and nothing was cut from
// inside (`inside_cut`), else dropped.
std::optional<Json> carried_settings(const std::string& source, std::int64_t head, std::int64_t new_len,
                                     bool inside_cut);
// What of the sampler record `before` the new file `name` lost in `after`,
// named: its loop, further loops and markers.
Json dropped_sampler_data(const std::string& name, const std::optional<Json>& before, const std::optional<Json>& after);
// The cue points of `keep`'s source that the new file `name` of `frames`
// frames holds no place for, named; nullopt when none was lost.
std::optional<std::string> dropped_cues_warning(const std::string& name, const KeptChunks& keep, std::int64_t frames);

// The file the revert route restores `sample` from: its path with ".bak".
std::string sample_backup_path(std::string_view sample);

// An edit that rewrites `sample` in place through `write`, keeping what the
// sample held before as its backup, one generation deep: the backup is
// staged beside the sample first and replaces the earlier one only once
// `write` succeeded, so a failed edit leaves both the sample and the
// earlier backup as they were. Throws what `write` throws.
void rewrite_keeping_backup(const std::string& sample, const std::function<void()>& write);

}  // namespace qm::api
