#pragma once
// How every render of an effect starts, whichever host runs it (the rack's
// export in the backend, the engine's file render and the bake through it):
// the instance is made again with its state when audio went through it,
// reset (deactivated and activated again), then primed with PRIME_SECONDS
// of silence in blocks of PRIME_BLOCK frames, its output dropped.
//
// Real plug-ins leave memory unset (mda Overdrive's filter state), so a new
// instance starts from whatever its allocation held, which differs from one
// render to the next and from one process to another; and many smooth a
// value set on them, or run an LFO, from their activation. In the priming
// what the memory held dies away and what runs from the activation runs
// the same length on every road, so one rack renders the same file every
// time and each road renders what the others do.
#include <cmath>
#include <cstdint>

namespace qm::vst3 {

inline constexpr double PRIME_SECONDS = 0.1;
inline constexpr int PRIME_BLOCK = 512;

// The frames of silence a fresh start gives at `sample_rate`: PRIME_SECONDS
// rounded up to whole blocks.
inline std::int64_t prime_frames(double sample_rate) {
  if (!(sample_rate > 0.0)) return 0;
  const auto blocks = static_cast<std::int64_t>(std::ceil(sample_rate * PRIME_SECONDS / PRIME_BLOCK));
  return blocks * PRIME_BLOCK;
}

// `restart()` makes the instance again with its state where the host does
// so, and resets it; false when the plug-in does not come back.
// `silent_block(frames)` runs one block of that many frames of silence
// through it, its output unheard; false when the plug-in refuses it.
// False at the first refusal (the instance is then to be reset again before
// any render).
template <class Restart, class SilentBlock>
bool start_fresh(double sample_rate, Restart&& restart, SilentBlock&& silent_block) {
  if (!restart()) return false;
  const std::int64_t frames = prime_frames(sample_rate);
  for (std::int64_t done = 0; done < frames; done += PRIME_BLOCK)
    if (!silent_block(PRIME_BLOCK)) return false;
  return true;
}

}  // namespace qm::vst3
