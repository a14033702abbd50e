#pragma once
// Samples pulled out of instrument banks (SoundFont 2, GIG, TX16Wx) land as
// WAV files in one shared folder. A final name only ever shows a complete
// file, and a file already there is never changed: an identical one is
// reused, a different one makes the new sample take the next free name.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::model {

// A file name for `base_name` that is safe on every file system we serve:
// characters other than letters, digits, "_", ".", " " and "-" become "_",
// at most 48 characters before ".wav", and unique case-insensitively within
// `used_names` (which keeps lower-case forms and gains the chosen one);
// repeats get "_1", "_2", ... before the extension.
std::string safe_wav_name(std::string_view base_name, std::set<std::string>& used_names);

struct ExtractedWav {
  std::string filename;
  std::filesystem::path path;
};

// Integer PCM frames, interleaved, written losslessly as 16-bit (bits 16) or
// 24-bit (bits 24) WAV. The file is made in memory first: a byte-identical
// file already under the chosen name is reused without writing anything;
// otherwise the data goes to "<dir>/.sf2-<16 hex>.part" and is renamed onto
// the free name. Throws OSError/RuntimeError on failure; the temporary file
// is gone on every way out.
ExtractedWav write_extracted_wav(const std::filesystem::path& samples_dir, std::string_view base_name,
                                 std::set<std::string>& used_names, const std::vector<std::int32_t>& interleaved,
                                 int channels, std::int64_t rate, int bits);

// A file write_extracted_wav made in another folder on the same file system
// (a staging folder, while the folder the samples belong in is not named
// yet), moved into `samples_dir` under the name write_extracted_wav would
// have given it there: `used_names` and the folder's own files decide it
// alike, a byte-identical file already there is reused (the staged one
// goes) and nothing there is ever replaced. Throws OSError on failure; the
// staged file stays where it was then.
ExtractedWav settle_extracted_wav(const std::filesystem::path& staged, const std::filesystem::path& samples_dir,
                                  std::string_view base_name, std::set<std::string>& used_names);

}  // namespace qm::model
