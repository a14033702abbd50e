/*
 * Returns a callback that adapts the loop engine's crossfade to the model layer's array type: it
 * checks the layout, translates the settings, runs apply_loop_crossfade and copies the result into
 * a new array.
 */
#include "analysis/merge_crossfade.hpp"

#include "analysis/loop_crossfade.hpp"
#include "analysis/loop_layout.hpp"
#include "common/errors.hpp"

namespace qm::analysis {

model::LoopCrossfadeFn loop_engine_crossfade() {
  return [](const model::SampleArray<float>& frame_major, std::int64_t loop_start, std::int64_t loop_end,
            const model::LoopCrossfadeSettings& settings) {
    // The check has to come first, because shape[0] and shape[1] are read right after it as frames
    // and channels.
    if (frame_major.rank() != 2) throw ValueError("the loop crossfade needs frames x channels audio");
    const auto fc = FramesChannels::borrowed(frame_major.data.data(), frame_major.shape[0], frame_major.shape[1]);
    LoopCrossfadeOptions options;
    options.xfade_len = static_cast<double>(settings.xfade_len);
    options.style.sample_rate = settings.sample_rate;
    options.style.curve_type = settings.curve_type;
    options.style.smooth_envelope = settings.smooth_envelope;
    const FramesChannels faded =
        apply_loop_crossfade(fc, static_cast<double>(loop_start), static_cast<double>(loop_end), options);
    // Copied out because faded is local to this call and its samples end with it.
    model::SampleArray<float> out;
    out.shape = {faded.frames(), faded.channels()};
    out.data.assign(faded.data(), faded.data() + faded.size());
    return out;
  };
}

}  // namespace qm::analysis
