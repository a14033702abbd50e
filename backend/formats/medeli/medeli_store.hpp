#pragma once
// The content-addressed store every Medeli import writes its sounds into:
// one WAV file per distinct audio, stable names ("Pad.wav", "Pad 2.wav"), a
// JSON index beside the folder that survives restarts, one store object per
// folder in the process. Files are moved into place without ever replacing
// one another backend has just claimed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::formats::medeli {

inline constexpr std::string_view STORE_TAG = "MEDELI-3";
inline constexpr std::string_view STORE_LEAF = "samples";
inline constexpr std::string_view STORE_INDEX = "samples-index.json";

// SHA-256 over "pcm16|<channels>|<rate>|<frames>|" and the samples as
// little-endian 16-bit values, frame-major; the rate cut toward zero.
std::string audio_key(std::span<const std::int16_t> frame_major, int channels, double sample_rate);
// The content key of an audio file read through libsndfile in blocks, or
// nullopt when it cannot be read as audio.
std::optional<std::string> file_audio_key(const std::filesystem::path& path);
// NFC, then full case folding: names with equal keys are one name.
std::string name_key(std::string_view file_name);

class SampleStore {
 public:
  // The one store of `wav_dir` (created with its parents when missing),
  // with the saved index merged in. The first open of a folder fixes its
  // index; none: nothing is read or written but the WAV files. Temporaries
  // a killed import left behind are removed.
  static std::shared_ptr<SampleStore> open(const std::filesystem::path& wav_dir,
                                           std::optional<std::filesystem::path> index_path = {});

  // The WAV file holding the audio of `key`, written through `write` (to a
  // temporary path in the folder) only when no file holds it yet. Errors of
  // `write` pass on; nothing is claimed then.
  std::filesystem::path path_for(const std::string& key, const std::string& title,
                                 const std::function<void(const std::filesystem::path&)>& write);

  // Writes the index when the store has one and has changed. A failure is
  // reported on stdout ("[MEDELI] sample index not saved: <reason>"), never
  // raised; the next save tries again.
  void save();

  const std::filesystem::path& wav_dir() const { return wav_dir_; }
  const std::optional<std::filesystem::path>& index_path() const { return index_path_; }
  std::map<std::string, std::string> audio() const;
  bool dirty() const;

  SampleStore(std::filesystem::path wav_dir, std::optional<std::filesystem::path> index_path);

 private:
  void merge_saved();
  void claim(const std::string& key, const std::string& name);
  // Writes a new file at `path` unless the name was taken meanwhile: true
  // when this call put it there.
  bool write_new(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& write);
  std::optional<std::filesystem::path> store_new(const std::string& key, const std::string& title,
                                                 const std::function<void(const std::filesystem::path&)>& write);

  std::filesystem::path wav_dir_;
  std::optional<std::filesystem::path> index_path_;
  std::map<std::string, std::string> audio_;  // content key -> file name
  std::map<std::string, std::string> names_;  // name key -> content key
  bool dirty_ = false;
};

// The store of all Medeli imports: "<materialised audio>/MEDELI-3/samples",
// its index "samples-index.json" in "MEDELI-3".
std::shared_ptr<SampleStore> default_store();

}  // namespace qm::formats::medeli
