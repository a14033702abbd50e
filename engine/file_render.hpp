#pragma once
// An audio file rendered through the engine's effect slots into a new file,
// as the service's "render-file" asks: decoded to stereo at the engine's rate
// (load_stereo's rules), run through the slots with `tail_frames` frames of
// silence after it (render_offline's rules, the flush and, with it, the
// chain's latency made up for included), and written as
// a 24-bit stereo WAV at the input's own rate (save_stereo_24's rules).
//
// Decoding and writing run on two helper threads beside the render, which
// stays on the calling thread; the audio passes between them in a few small
// blocks that are used again and again, so no whole-file buffer is ever
// allocated and the three steps overlap. The blocks are multiples of the
// engine's 512-frame step, so the plug-ins see exactly the blocks a render
// of the whole buffer would give them and the file is the same.
#include <cstdint>
#include <string>

#include "common/clip_meter.hpp"
#include "engine/realtime_engine.hpp"

namespace qm::rt {

struct FileRender {
  std::uint64_t frames = 0;  // written frames at the engine's rate, input plus tail
  double source_rate = 0.0;  // the input file's own rate
  ClipMeter clip;            // what the 24-bit file clipped
};

// False with one sentence in `error` on any failure; `output` then stays as
// it was (the WAV is written to a temporary beside it and renamed over it
// only when complete and synced). A decoding failure found after the
// render began ends it with the closing flush, as a finished render would.
bool render_file(RealtimeEngine& engine, double rate, const std::string& input, const std::string& output,
                 std::uint32_t tail_frames, bool flush, FileRender& result, std::string& error);

}  // namespace qm::rt
