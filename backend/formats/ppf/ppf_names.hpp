#pragma once
// Names of imported PPF voices and waves, and their wave files: display
// names, titles safe in file names and unique within one import, one file
// name per wave key and folder for the life of the process, and WAV files
// that appear whole or not at all, also when several threads write into one
// folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "formats/ppf/ppf_container.hpp"

namespace qm::formats::ppf {

inline constexpr std::string_view DEFAULT_VOICE_TITLE = "PPF Voice";
inline constexpr std::size_t MAX_WAVE_TITLE_CHARS = 100;
// The longest stem in bytes: with " <n>" (up to six digits), ".wav" and the
// temporary suffix of _write_wav_atomic a name stays within 255 bytes.
inline constexpr std::size_t MAX_STEM_BYTES = 222;

// The entry's title when it is not blank, else the XML's name; both trimmed.
std::string voice_display_name(const PpfEntry& voice_entry, const std::optional<std::string>& xml_name);
// `name`, else the pack's title, else "PPF Voice", with every run of
// characters other than letters, numbers, "_", "-" and the space turned into
// one "_", trimmed; never empty.
std::string _safe_voice_title(const std::optional<std::string>& name, const PpfPack& pack);
// `safe_title`, else "<title> 2", "<title> 3", ...: the first not yet in the
// set, which is added to it.
std::string _claim_title(const std::string& safe_title, std::set<std::string>& claimed_titles);
// Like _safe_voice_title but keeping "#" too, with no fallback, cut to 100
// characters.
std::string _safe_wave_title(const std::optional<std::string>& title);
// `stem` cut at a character boundary to at most `max_bytes` bytes.
std::string fit_stem(std::string stem, std::size_t max_bytes = MAX_STEM_BYTES);

// The wave file names of one output folder. Every assigner of one folder
// (by its path with links resolved) shares one names map for the life of the
// process.
class _WaveNames {
 public:
  // One folder's names: the file name of each key, and the file names taken.
  struct Folder {
    std::map<std::string, std::string> by_key;
    std::set<std::string> taken;
  };

  explicit _WaveNames(std::filesystem::path out_dir);
  // The path for `key` and whether the key already had its name here and an
  // entry exists there now (then the wave is not written again). A new key is
  // named after `title` when its safe form is not empty, else after
  // `fallback` (as given), with " 2", " 3", ... while the name is taken in the
  // map or on disk.
  std::pair<std::filesystem::path, bool> file_for(const std::string& key, const std::optional<std::string>& title,
                                                  const std::string& fallback);

 private:
  std::filesystem::path out_dir_;
  std::shared_ptr<Folder> names_;
};

// What _write_wav_atomic syncs. Without syncs the rename still publishes the
// file whole or not at all to every process; only a crash of the machine
// could then leave a final name without its data.
enum class WavSync {
  FileAndFolder,  // the file before its rename, the folder after it
  File,           // the file only: the caller syncs the folder once for a batch
  None,           // nothing: for a folder whose files never outlive a crash
};

// Writes `frames` (interleaved, `channels` per frame) as a 16-bit PCM WAV at
// `path` unless an entry already exists there: to an exclusively created
// temporary "<path>.<random>.part.wav", then renamed into place, synced as
// `sync` says. One lock per path serialises writers within the process; a
// failed write removes its temporary and passes the error on.
void _write_wav_atomic(const std::filesystem::path& path, std::span<const std::int16_t> frames, int channels,
                       std::int64_t rate, WavSync sync = WavSync::FileAndFolder);

}  // namespace qm::formats::ppf
