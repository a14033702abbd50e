/*
 * Decides from a sound file's header how a region's sample reaches the samples folder, then
 * carries that out. The plan made first must be passed on with the same source and region, because
 * its offsets are frames of that source. An empty plan is therefore an answer, not a failure;
 * failures are thrown.
 */
#include "formats/kontakt/kontakt_v3_copy.hpp"

#include <algorithm>
#include <filesystem>

#include "common/files.hpp"
#include "common/text.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "formats/kontakt/kontakt_v3_zones.hpp"
#include "model/audio_convert.hpp"
#include "model/decode_probe.hpp"
#include "model/region_schema.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::kontakt {

namespace fs = std::filesystem;

std::optional<CopyPlan> copy_plan(const std::string& source, const qm::Json& region) {
  const model::SoundFileInfo info = model::sound_file_info(source);
  const bool looping = zone_loops(region);
  const std::int64_t frames = info.frames;
  const auto [start, end] = model::export_span(region, frames, looping);
  const std::string format = qm::to_upper(info.format);
  // Header and extension must both say WAV, so a WAV named .aif is cut even when its whole span
  // plays.
  const bool wav = (format == "WAV" || format == "WAVEX") && model::path_extension(source) == ".wav";
  // An encoding without a fixed sample size (u-law, ADPCM, ...) would count
  // 0 bytes in the header's total: such a file is rewritten as PCM.
  if (wav && start == 0 && end == frames && bytes_per_sample(info.subtype) > 0) return std::nullopt;
  const model::FadeLengths fades =
      model::span_fades(&region, static_cast<double>(info.sample_rate), start, end, frames, looping);
  // copy_samples keys file reuse on span, fades and subtype; a new field that changes the written
  // audio must join that key.
  return CopyPlan{info.subtype, start, end, looping, fades};
}

std::optional<qm::Json> copy_sample(const std::string& source, const std::string& dest, const qm::Json& region,
                                    const std::optional<CopyPlan>& plan, qm::AtomicBatch* batch) {
  if (!model::is_audio_sample_path(source)) {
    throw qm::ValueError("Refusing to copy a non-audio file as a sample: " + fs::path(source).filename().string());
  }
  if (!plan) {
    // A source already lying at dest is left untouched.
    if (!model::same_file(source, dest)) {
      const auto fill = [&](int fd) { qm::copy_file_to_fd(source, fd, dest); };
      if (batch != nullptr) {
        batch->write_fd(dest, fill);
      } else {
        qm::atomic_write_fd(dest, fill);
      }
    }
    return std::nullopt;
  }
  model::write_span(source, dest, plan->start, plan->end, "WAV", model::wav_subtype(plan->subtype), plan->fades, batch);
  if (!plan->looping || plan->start == 0) return std::nullopt;
  qm::Json moved = region;
  // With a start of 1000, a loop of 1500 to 4000 becomes 500 to 3000. copy_samples repeats this
  // shift for reused files, so the two must stay alike.
  moved["loop_start"] = std::max<std::int64_t>(0, qm::strict_int(region.at("loop_start")) - plan->start);
  moved["loop_end"] = std::max<std::int64_t>(0, qm::strict_int(region.at("loop_end")) - plan->start);
  return moved;
}

}  // namespace qm::formats::kontakt
