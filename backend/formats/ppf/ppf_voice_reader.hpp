#pragma once
// Reading one voice of a PPF pack into raw voice regions, with its waves
// written as 16-bit WAV files into an output folder and its voice XML kept in
// the voice-XML cache.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_names.hpp"

namespace qm::formats::ppf {

struct ReadPpfOptions {
  std::int64_t voice_index = 0;
  // An already parsed pack; then the file is not opened.
  const PpfPack* pack = nullptr;
  // The titles taken by other voices of the same import; this voice's is
  // added. Null: the titles of the voices before this one are claimed first,
  // so a voice read alone gets the title a whole-pack import gives it (an
  // empty set claims nothing before).
  std::set<std::string>* claimed_titles = nullptr;
};

// The voice read result: pack_title, voice_name, voice_type, mode,
// voice_count, regions (25 keys each), assets, diagnostics, uvf_key.
// PpfError for an index out of range, a pack, voice XML or wave that does not
// read, a keybank whose wave is missing and a voice without a usable keybank;
// file-system errors pass through. Files written before a failure stay.
qm::Json read_ppf(const std::filesystem::path& ppf_path, const std::filesystem::path& out_dir,
                  const ReadPpfOptions& options = {});

// One WAV file a read asks for: a mono wave, or a LEFT/RIGHT pair whose first
// channels are interleaved over `frames` frames. The samples are views into
// the pack's bytes.
struct _WavJob {
  std::filesystem::path path;
  std::string_view left_pcm, right_pcm;  // big-endian 16-bit; right empty for mono
  std::int64_t left_channels = 1, right_channels = 0, frames = 0, rate = 0;
  // With a pack image: the image the samples lie in, which need not hold
  // them; they are read from its file while the file is written.
  const qm::SparseFileImage* image = nullptr;
};
// Writes one job's file (as _write_wav_atomic does, `sync` too).
void _write_wav_job(const _WavJob& job, WavSync sync);

// While one lives on a thread, the WAV files that the thread's reads write,
// and that a _DeferredWavWrites there writes, are not synced, nor are their
// folders: for reads into a folder that is emptied before any later run could
// use it, so that no file there has to outlive a crash of the machine. Each
// file is still published whole by its rename.
class _UnsyncedWavWrites {
 public:
  _UnsyncedWavWrites();
  ~_UnsyncedWavWrites();
  _UnsyncedWavWrites(const _UnsyncedWavWrites&) = delete;
  _UnsyncedWavWrites& operator=(const _UnsyncedWavWrites&) = delete;

 private:
  bool outer_;
};

// While one lives on a thread, the reads there that succeed leave their WAV
// files to it instead of writing them (a read that fails still writes the
// files of the keybanks before its failure, and reports the first error).
// A whole-pack import writes all its voices' files side by side this way.
// The pack must outlive the jobs.
class _DeferredWavWrites {
 public:
  _DeferredWavWrites();
  ~_DeferredWavWrites();
  _DeferredWavWrites(const _DeferredWavWrites&) = delete;
  _DeferredWavWrites& operator=(const _DeferredWavWrites&) = delete;

  // The jobs of each read so far, one list per successful read, in order.
  std::vector<std::vector<_WavJob>> reads;
  // Writes every list's files side by side; the first error of each list in
  // its order, null for a list written whole.
  std::vector<std::exception_ptr> write_all();

 private:
  _DeferredWavWrites* outer_;
};

}  // namespace qm::formats::ppf
