#pragma once
// The voices of a waveform written out as 16-bit WAV files (with a forward
// sampler loop when the key bank loops) into an extraction folder, each
// stored atomically and left alone when the folder already holds exactly its
// bytes. The default folder is private and keyed by the library's content.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l {

// The whole WAV image: RIFF, "fmt ", "data" and, with a loop, "smpl". The
// channels' 16-bit samples are interleaved as stored, never byte-swapped;
// every channel is cut to the shortest one.
std::string wav_bytes(const std::vector<std::string>& channel_blobs, std::int64_t sample_rate,
                      std::optional<std::pair<std::int64_t, std::int64_t>> loop = std::nullopt,
                      const qm::Json& root_key = 60);

// "<safe name>[_<program id %08x>]_<voice %04d>_<root note>_k<lo>-<hi>_v<lo>-<hi>.wav",
// with "__02", "__03", ... for stems already in `used` (letter case ignored).
std::string voice_file_name(std::string_view waveform_name, const qm::Json& voice,
                            std::map<std::string, std::int64_t>& used,
                            std::optional<std::int64_t> program_id = std::nullopt);

// One record per voice of the waveform: the voice's keys, then
// waveform_program_id, waveform_name, file_name, path, status ("written",
// "reused" or "failed"), error, bytes and pcm_bytes. A voice that cannot be
// stored fails alone; the folder is created only when there is a voice.
qm::Json extract_waveform_samples(const X7LFile& x7l, const qm::Json& waveform, const std::string& dest_dir);

// extract_waveform_samples for each of `waveforms` (its records at the same
// place), their files made durable in shared groups: a library's extraction
// then waits for the disk a few times, not twice for every waveform.
std::vector<qm::Json> extract_waveforms_samples(const X7LFile& x7l, const std::vector<const qm::Json*>& waveforms,
                                                const std::string& dest_dir);

// The library's private extraction folder (not created here): materialised
// audio "X7L" / "<sha-256 of the file>-m1".
std::string extract_dir(const std::string& source_path);

}  // namespace qm::formats::x7l
