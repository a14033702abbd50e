#include <algorithm>
#include <mutex>

#include "engine/realtime_engine_internal.hpp"
#include "engine/stereo_rows.hpp"

namespace qm::rt {

// ---------------------------------------------------------------- offline effect rendering

namespace {

// The slots an offline render runs, in slot order: every loaded slot that is
// not bypassed (groups, the chain bypass and the low-latency limit are
// live-only). Read once per render or per call of the per-block entry, so a
// bypass switched meanwhile takes effect at the next one, whichever path the
// chain takes. `rows` when every one of them takes planar rows.
struct OfflineChain {
  vst3::Effect* effects[SLOT_COUNT];
  int count = 0;
  bool rows = false;
};

OfflineChain offline_chain(EngineState& s) {
  OfflineChain chain;
  bool rows = true;
  for (auto& slot : s.slots) {
    if (!slot.owner || slot.bypass.load()) continue;
    rows = rows && slot.owner->rows_capable();
    chain.effects[chain.count++] = slot.owner.get();
  }
  chain.rows = rows && chain.count > 0;
  return chain;
}

// The chain over one block read from `source` and written to `block` (the
// same block when processing in place); a chain that processes nothing
// copies.
bool process_chain_offline(const OfflineChain& chain, const float* source, float* block, std::uint32_t frames) {
  for (int k = 0; k < chain.count; ++k) {
    if (!chain.effects[k]->process_stereo_rt(source, block, static_cast<int>(frames))) return false;
    source = block;
  }
  if (source != block) std::copy_n(source, 2 * static_cast<std::size_t>(frames), block);
  return true;
}

// How many passes ahead of the one being processed an offline render asks
// for its memory.
constexpr std::size_t PREFETCH_PASSES = 2;

// How far a growing output grows at a time: a multiple of the passes, well
// within the second-level cache.
constexpr std::size_t GROWTH_FRAMES = 16 * MAX_PASS_FRAMES;

// Output from this size on is written with streaming stores: it does not fit
// the caches, so reading each line in before writing it (and evicting the
// working set for it) buys nothing; what the caller reads back comes from
// memory either way.
constexpr std::size_t STREAMING_OUTPUT_BYTES = std::size_t{4} << 20;
// A growing output's steps are written while the memory their growth just
// zeroed is cached: they stay below the streaming size.
static_assert(2 * GROWTH_FRAMES * sizeof(float) < STREAMING_OUTPUT_BYTES);

constexpr std::size_t LINE_BYTES = 64;
constexpr std::size_t PASS_BYTES = 2 * MAX_PASS_FRAMES * sizeof(float);

// Asks for the interleaved pass at `pass` (null: none) into the caches ahead
// of its turn, `write` when it is to be written, so that the plug-ins'
// processing of the passes in between hides the memory's latency, which the
// conversions to and from the rows would otherwise wait for at every pass.
// The pass's first and last bytes are read outright first: measured here,
// prefetches alone into pages not touched yet still left the conversions
// waiting, and with the pages touched they no longer do. Always inlined: on
// its own the compiler finds it without effects and drops its calls.
[[gnu::always_inline]] inline void fetch_pass_ahead(const float* pass, bool write) {
  if (!pass) return;
  const volatile char* ends = reinterpret_cast<const volatile char*>(pass);
  (void)ends[0];
  (void)ends[PASS_BYTES - 1];
  const char* bytes = reinterpret_cast<const char*>(pass);
  for (std::size_t b = 0; b < PASS_BYTES; b += LINE_BYTES) {
    if (write) {
      __builtin_prefetch(bytes + b, 1, 2);
    } else {
      __builtin_prefetch(bytes + b, 0, 2);
    }
  }
}

// The rows of one pass's input: the first `given` of `frames` frames read
// from interleaved `source`, silence after them.
void load_pass_rows(float* const* rows, const float* source, std::uint32_t given, std::uint32_t frames) {
  given = std::min(given, frames);
  if (given > 0) deinterleave_stereo(source, rows[0], rows[1], given);
  if (given < frames) {
    std::fill(rows[0] + given, rows[0] + frames, 0.0f);
    std::fill(rows[1] + given, rows[1] + frames, 0.0f);
  }
}

// The chain over `frames` frames into interleaved `out`, in 512-frame passes:
// the first `given` frames read from interleaved `source` (which may be
// `out`), silence after them. Through the rows when every running slot takes
// them (the plug-ins read and write them directly, so the signal stays in
// them from the first slot to the last: one conversion in and one out,
// however long the chain); else through the interleaved blocks, in place
// where input and silence meet.
//
// On the rows the next pass's input is converted before the current pass's
// result: right behind the plug-ins' last instructions, whose retirement the
// processor waits for anyway, the conversion's loads of the input fetched
// ahead complete in their shadow. The input rows are a pair of their own, so
// that the chain's result survives the next pass's conversion.
bool process_offline(EngineState& s, const OfflineChain& chain, const float* source, std::size_t given, float* out,
                     std::size_t frames) {
  const bool streaming = chain.rows && 2 * frames * sizeof(float) >= STREAMING_OUTPUT_BYTES;
  float* rows = s.offline_rows;
  float* const input_rows[2] = {rows, rows + ROW_STRIDE};
  float* const pair[2][2] = {{rows + 2 * ROW_STRIDE, rows + 3 * ROW_STRIDE},
                             {rows + 4 * ROW_STRIDE, rows + 5 * ROW_STRIDE}};
  const auto pass_frames = [&](std::size_t done) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(MAX_PASS_FRAMES, frames - done));
  };
  const auto pass_given = [&](std::size_t done, std::uint32_t n) {
    return static_cast<std::uint32_t>(done < given ? std::min<std::size_t>(given - done, n) : 0);
  };
  if (chain.rows && frames > 0) load_pass_rows(input_rows, source, pass_given(0, pass_frames(0)), pass_frames(0));
  bool ok = true;
  for (std::size_t done = 0; done < frames && ok; done += MAX_PASS_FRAMES) {
    const std::uint32_t n = pass_frames(done);
    const std::uint32_t left = pass_given(done, n);
    const float* from = left > 0 ? source + 2 * done : nullptr;
    float* to = out + 2 * done;
    const std::size_t ahead = done + PREFETCH_PASSES * MAX_PASS_FRAMES;
    const float* ahead_in = ahead + MAX_PASS_FRAMES <= given ? source + 2 * ahead : nullptr;
    const float* ahead_out = !streaming && ahead + MAX_PASS_FRAMES <= frames ? out + 2 * ahead : nullptr;
    // In place both are the same lines: asked for once, to be written.
    fetch_pass_ahead(ahead_in == ahead_out ? nullptr : ahead_in, false);
    fetch_pass_ahead(ahead_out, true);
    if (chain.rows) {
      const float* const* result = input_rows;
      for (int k = 0; k < chain.count && ok; ++k) {
        float* const* next = pair[k % 2];
        ok = chain.effects[k]->process_rows_rt(result[0], result[1], next[0], next[1], static_cast<int>(n));
        result = next;
      }
      if (!ok) break;
      const std::size_t following = done + MAX_PASS_FRAMES;
      if (following < frames) {
        const std::uint32_t next_n = pass_frames(following);
        const std::uint32_t next_left = pass_given(following, next_n);
        load_pass_rows(input_rows, next_left > 0 ? source + 2 * following : nullptr, next_left, next_n);
      }
      if (streaming) {
        interleave_stereo_streaming(result[0], result[1], to, n);
      } else {
        interleave_stereo(result[0], result[1], to, n);
      }
    } else if (left == n) {
      ok = process_chain_offline(chain, from, to, n);
    } else {
      if (left > 0 && from != to) std::copy_n(from, 2 * static_cast<std::size_t>(left), to);
      std::fill(to + 2 * static_cast<std::size_t>(left), to + 2 * static_cast<std::size_t>(n), 0.0f);
      ok = process_chain_offline(chain, to, to, n);
    }
  }
  if (streaming) streaming_stores_done();
  return ok;
}

// Clears the chain between renders: every plug-in is reset, so nothing of
// an earlier render (a feedback delay's echoes outlast any fixed stretch of
// silence) reaches the next one; before a render (`fresh`) each starts
// fresh instead (made again, reset and primed with silence, as the rack's
// export starts its own), so what the heap held or what runs from an
// activation plays alike in every render. A plug-in that cannot be reset so
// (an Audio Unit) gets about a second of silence instead. False at the
// first refused block.
bool flush_chain_offline(EngineState& s, const OfflineChain& chain, bool fresh) {
  OfflineChain unreset;
  for (int k = 0; k < chain.count; ++k)
    if (!(fresh ? chain.effects[k]->start_fresh() : chain.effects[k]->reset_processing()))
      unreset.effects[unreset.count++] = chain.effects[k];
  if (unreset.count == 0) return true;
  float scratch[MAX_PASS_FRAMES * 2];
  const auto blocks = static_cast<std::uint32_t>(s.rate / MAX_PASS_FRAMES) + 1;
  for (std::uint32_t b = 0; b < blocks; ++b)
    if (!process_offline(s, unreset, scratch, 0, scratch, MAX_PASS_FRAMES)) return false;
  return true;
}

// The frames by which the chain delays its output, as its plug-ins report.
std::uint32_t chain_latency(const OfflineChain& chain) {
  std::uint64_t sum = 0;
  for (int k = 0; k < chain.count; ++k)
    sum += static_cast<std::uint64_t>(std::max<std::int32_t>(0, chain.effects[k]->latency_frames()));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

}  // namespace

std::uint32_t RealtimeEngine::offline_latency_frames() const {
  if (!state_) return 0;
  return chain_latency(offline_chain(*state_));
}

bool RealtimeEngine::begin_offline_render(std::string& error, bool flush) {
  if (!state_) {
    error = "No effect is loaded.";
    return false;
  }
  EngineState& s = *state_;
  {
    std::lock_guard lock(s.slot_mutex);
    if (!any_effect(s)) {
      error = "No effect is loaded.";
      return false;
    }
  }
  {
    std::lock_guard lock(s.device_mutex);
    close_output(s);
  }
  s.offline_busy = true;
  s.wait_for_callback();
  if (flush && !flush_chain_offline(s, offline_chain(s), true)) {
    s.offline_busy = false;
    error = "The effect refused a block.";
    return false;
  }
  return true;
}

bool RealtimeEngine::render_offline_block(const float* in, float* out, std::uint32_t frames, std::string& error) {
  if (!process_offline(*state_, offline_chain(*state_), in, frames, out, frames)) {
    error = "The effect refused a block.";
    return false;
  }
  return true;
}

bool RealtimeEngine::prime_offline(std::string& error) {
  if (!state_) {
    error = "No effect is loaded.";
    return false;
  }
  EngineState& s = *state_;
  const OfflineChain chain = offline_chain(s);
  s.offline_busy = true;
  s.wait_for_callback();
  const bool ok = flush_chain_offline(s, chain, true);
  s.offline_busy = false;
  if (!ok) error = "The effect refused a block.";
  return ok;
}

void RealtimeEngine::end_offline_render(bool flush) {
  if (!state_) return;
  EngineState& s = *state_;
  // A refusal here only cuts the flush short; the render stands.
  if (flush) flush_chain_offline(s, offline_chain(s), false);
  s.offline_busy = false;
}

bool RealtimeEngine::render_offline(const float* input, std::uint32_t frames, std::uint32_t tail_frames,
                                    std::vector<float>& out, std::string& error, bool flush) {
  if (!state_) {
    error = "No effect is loaded.";
    return false;
  }
  {
    std::lock_guard lock(state_->slot_mutex);
    if (!any_effect(*state_)) {
      error = "No effect is loaded.";
      return false;
    }
  }
  if (!input && frames > 0) {
    error = "No input audio.";
    return false;
  }
  if (!begin_offline_render(error, false)) return false;
  EngineState& s = *state_;
  // Whatever ends the render, an output that cannot be allocated or an
  // exception out of a plug-in included, the live stream processes effects
  // again.
  struct LiveAgain {
    EngineState& s;
    ~LiveAgain() { s.offline_busy = false; }
  } live_again{s};
  // One reading of the chain for the flushes and every pass between them.
  const OfflineChain chain = offline_chain(s);
  if (flush && !flush_chain_offline(s, chain, true)) {
    error = "The effect refused a block.";
    return false;
  }
  // The chain delays its output by the latency its plug-ins report. A
  // flushed render is a whole performance of its own: that many frames more
  // are rendered and the first that many dropped, so the result lines up
  // with its input and its last frames are not lost. A held render goes on
  // from the one before it, so its output keeps the delay: frames rendered
  // on past it would hold the stream's next input back.
  const std::size_t latency = flush ? chain_latency(chain) : 0;
  const std::size_t total = static_cast<std::size_t>(frames) + tail_frames + latency;
  // Every sample of the result is written by the chain. A vector that
  // already holds as much is only cut to size. One that grows does so a
  // stretch at a time, each processed while the memory its growth just
  // zeroed is still in the caches: one pass over new memory, not two.
  bool ok = true;
  if (out.size() >= 2 * total) {
    out.resize(2 * total);
    ok = process_offline(s, chain, input, frames, out.data(), total);
  } else {
    out.clear();
    out.reserve(2 * total);
    for (std::size_t done = 0; done < total && ok;) {
      const std::size_t n = std::min<std::size_t>(GROWTH_FRAMES, total - done);
      out.resize(2 * (done + n));
      const std::size_t given = done < frames ? frames - done : 0;
      ok = process_offline(s, chain, given > 0 ? input + 2 * done : nullptr, given, out.data() + 2 * done, n);
      done += n;
    }
  }
  if (!ok) {
    // A refused block ends the render without the closing flush.
    error = "The effect refused a block.";
    return false;
  }
  if (latency > 0) {
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * latency));
  }
  // A refusal here only cuts the flush short; the render stands.
  if (flush) flush_chain_offline(s, chain, false);
  return true;
}

}  // namespace qm::rt
