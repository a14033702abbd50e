/*
 * Writes 16-bit WAV files through libsndfile and builds the records that describe them. Audio is
 * first prepared in memory, then the caller's hook runs, and only then is the file opened, so a
 * failure in either earlier step leaves the target path untouched. The frame count returned by the
 * write is the one to pass to the loop check, since loops have to fit the prepared audio and not
 * the source. The checked loop and the gathered warnings can then go into the sample record. No
 * state is kept between calls.
 */
#include "api/export/sample_sets/pa5x_wave.hpp"

#include <fcntl.h>
#include <sndfile.h>

#include <cerrno>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace fs = std::filesystem;

void write_pcm16_wav(const fs::path& path, std::span<const std::int16_t> interleaved, std::size_t channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // O_TRUNC empties a file already at this path, so a failure after this point does not bring its
  // old content back.
  const int fd = app::open_for_writing(path.string(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) qm::throw_os_error(errno, path.string());
  // SF_TRUE hands the descriptor to libsndfile: sf_close closes it too, so it must not be closed
  // again here.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) {
    throw qm::RuntimeError("Error opening " + qm::quoted(path.string()) + ": " + sf_strerror(nullptr));
  }
  // The division keeps whole frames only: 7 values in 2 channels give 3 frames and the last value
  // is not written. Zero channels count as no frames, which avoids dividing by zero.
  const sf_count_t frames = channels == 0 ? 0 : static_cast<sf_count_t>(interleaved.size() / channels);
  const sf_count_t written = frames == 0 ? 0 : sf_writef_short(file, interleaved.data(), frames);
  // The error text is copied before sf_close, because the handle cannot be asked once it is
  // closed.
  const std::string error = written == frames ? std::string() : sf_strerror(file);
  // The file is closed on both outcomes, and a write error takes precedence over a close error as
  // the likelier cause.
  if (sf_close(file) != 0 && error.empty()) throw qm::RuntimeError("Error closing " + qm::quoted(path.string()));
  if (!error.empty()) throw qm::RuntimeError("Error writing " + qm::quoted(path.string()) + ": " + error);
}

Pa5xWrittenWave write_pa5x_wave(const fs::path& path, const model::SampleArray<double>& frames, double sample_rate,
                                const Json& down, const Json& up, Json* reports,
                                const std::function<void()>& before_write) {
  formats::tx16wx::Pa5xAudio prepared =
      formats::tx16wx::sanitize_audio_for_pa5x(frames, sample_rate, down, up, reports);
  Pa5xWrittenWave written;
  written.out_sr = static_cast<int>(std::trunc(prepared.sample_rate));
  written.frame_count = static_cast<std::int64_t>(prepared.pcm16.frames());
  written.channels = static_cast<std::int64_t>(prepared.pcm16.channels());
  written.warnings = std::move(prepared.warnings);
  if (before_write) before_write();
  write_pcm16_wav(path, prepared.pcm16.data, prepared.pcm16.channels(), written.out_sr);
  return written;
}

formats::tx16wx::Pa5xLoop pa5x_checked_loop(const Json& loop_start, const Json& loop_end, std::int64_t frame_count,
                                            std::string_view what, const std::string& file_name,
                                            std::vector<std::string>& warnings) {
  formats::tx16wx::Pa5xLoop checked = formats::tx16wx::validate_and_clamp_loop(loop_start, loop_end, frame_count);
  // A missing or empty warning adds nothing to the list or the log.
  if (checked.warning && !checked.warning->empty()) {
    warnings.push_back(*checked.warning);
    // One line per sample: the debug level's (the answer lists every
    // warning, and the preflight's summary counts them).
    qm::log_detail("PA5X PREFLIGHT", std::string(what) + " for " + file_name + ": " + *checked.warning);
  }
  return checked;
}

Json pa5x_written_sample_entry(const Json& request_region, std::int64_t index, const std::string& file_name,
                               const std::string& src_path, const std::string& out_path, const Pa5xWaveFacts& wave,
                               const Json& loop_start, const Json& loop_end, const Json& sample_start,
                               std::vector<std::string> warnings, const Json& musical_region) {
  formats::tx16wx::Pa5xSampleFields f;
  // A key that is present but not truthy, such as a null, falls through to the next choice.
  if (const Json* pool = qm::find_key(request_region, "samplePoolItemId"); qm::truthy(pool)) {
    f.sample_id = *pool;
  } else if (const Json* sample = qm::find_key(request_region, "sample"); qm::truthy(sample)) {
    f.sample_id = *sample;
  } else {
    f.sample_id = "region_" + std::to_string(index);
  }
  // Only the last extension goes: "Kick.01.wav" becomes "Kick.01".
  f.sample_name = fs::path(file_name).stem().string();
  f.source_path = src_path;
  f.final_export_path = out_path;
  f.sample_rate = wave.sample_rate;
  f.bit_depth = wave.bit_depth;
  f.pcm_format = wave.pcm_format;
  f.channels = wave.channels;
  f.frame_count = wave.frame_count;
  // 22050 frames at 44100 Hz give 0.5 seconds; with a rate of zero the field keeps its default.
  if (wave.sample_rate != 0) {
    f.duration = static_cast<double>(wave.frame_count) / static_cast<double>(wave.sample_rate);
  }
  if (wave.file_size_bytes) {
    f.file_size_bytes = *wave.file_size_bytes;
  } else {
    // The non-throwing overload lets the error raised below name the path in its own message.
    std::error_code ec;
    const auto size = fs::file_size(out_path, ec);
    if (ec) throw std::system_error(ec, "Could not read the size of " + out_path);
    f.file_size_bytes = static_cast<std::int64_t>(size);
  }
  f.loop_start = loop_start;
  f.loop_end = loop_end;
  f.sample_start = sample_start;
  f.warnings = std::move(warnings);
  return formats::tx16wx::build_pa5x_sample_entry(f, musical_region);
}

}  // namespace qm::api
