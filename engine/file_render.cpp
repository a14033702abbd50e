#include "engine/file_render.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "engine/stereo_file.hpp"

namespace qm::rt {
namespace {

// 16 of the engine's 512-frame steps: small enough to stay in the cache
// between the three threads, large enough that handing blocks over costs
// nothing next to the work on them.
constexpr std::uint32_t BLOCK_FRAMES = 16 * MAX_PASS_FRAMES;
constexpr std::size_t BLOCK_COUNT = 8;

struct Block {
  std::vector<float> samples = std::vector<float>(static_cast<std::size_t>(BLOCK_FRAMES) * 2);
  std::uint32_t frames = 0;
  bool last = false;  // the end of what its producer had to give
};

// The blocks' way round: free -> decoded -> rendered -> free. Once failed,
// every wait answers null and the first failure's text is kept.
class BlockLine {
 public:
  BlockLine() {
    for (auto& block : blocks_) free_.push_back(&block);
  }

  Block* take_free() { return take(free_); }
  Block* take_decoded() { return take(decoded_); }
  Block* take_rendered() { return take(rendered_); }
  void put_free(Block* block) { put(free_, block); }
  void put_decoded(Block* block) { put(decoded_, block); }
  void put_rendered(Block* block) { put(rendered_, block); }

  void fail(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!failed_) error_ = text;
    failed_ = true;
    changed_.notify_all();
  }
  bool failed(std::string& text) {
    std::lock_guard lock(mutex_);
    if (failed_) text = error_;
    return failed_;
  }

 private:
  Block* take(std::deque<Block*>& queue) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || !queue.empty(); });
    if (failed_) return nullptr;
    Block* block = queue.front();
    queue.pop_front();
    return block;
  }
  void put(std::deque<Block*>& queue, Block* block) {
    std::lock_guard lock(mutex_);
    queue.push_back(block);
    changed_.notify_all();
  }

  std::array<Block, BLOCK_COUNT> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block*> free_, decoded_, rendered_;
  bool failed_ = false;
  std::string error_;
};

// Fills blocks from the decoder and hands each full one on; the last block
// (possibly empty) carries the end mark.
void decode_into(audio::StereoSource& source, BlockLine& line) {
  Block* current = line.take_free();
  if (!current) return;
  current->frames = 0;
  current->last = false;
  auto sink = [&](const float* data, std::size_t frames) {
    while (frames > 0) {
      const std::size_t n = std::min<std::size_t>(frames, BLOCK_FRAMES - current->frames);
      std::memcpy(current->samples.data() + 2 * static_cast<std::size_t>(current->frames), data, n * 2 * sizeof(float));
      current->frames += static_cast<std::uint32_t>(n);
      data += n * 2;
      frames -= n;
      if (current->frames == BLOCK_FRAMES) {
        line.put_decoded(current);
        current = line.take_free();
        if (!current) return false;
        current->frames = 0;
        current->last = false;
      }
    }
    return true;
  };
  std::string error;
  if (!source.stream(sink, error)) {
    line.fail(error);
    return;
  }
  current->last = true;
  line.put_decoded(current);
}

// Writes rendered blocks until the one with the end mark, then completes
// the file.
void write_from(audio::StereoWav24Writer& writer, BlockLine& line, bool& complete) {
  std::string error;
  for (;;) {
    Block* block = line.take_rendered();
    if (!block) return;
    if (!writer.write(block->samples.data(), block->frames, error)) {
      line.fail(error);
      return;
    }
    const bool last = block->last;
    line.put_free(block);
    if (last) break;
  }
  if (!writer.finish(error)) {
    line.fail(error);
    return;
  }
  complete = true;
}

// Runs on the calling thread: every decoded block through the slots in
// place, then the tail's silence, each block on to the writer. The chain
// delays its output by its reported latency: with the flush, the tail runs
// that many frames longer and the writer gets the output from that frame
// on, so the file lines up with its source and keeps the source's last
// frames (render_offline's rule; a held render keeps the delay).
void render_blocks(RealtimeEngine& engine, BlockLine& line, std::uint32_t tail_frames, bool flush,
                   std::uint64_t& frames) {
  Block* block = line.take_decoded();
  if (!block) return;  // nothing decoded: the engine was never touched
  std::string error;
  if (!engine.begin_offline_render(error, flush)) {
    line.fail(error);
    return;
  }
  std::uint64_t delayed = flush ? engine.offline_latency_frames() : 0;
  tail_frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(UINT32_MAX, tail_frames + delayed));
  // Drops what is still the chain's delay from the front of a rendered block.
  const auto drop_delay = [&](Block* rendered) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(delayed, rendered->frames));
    if (n == 0) return;
    float* samples = rendered->samples.data();
    std::copy(samples + 2 * static_cast<std::size_t>(n), samples + 2 * static_cast<std::size_t>(rendered->frames),
              samples);
    rendered->frames -= n;
    delayed -= n;
  };
  for (;;) {
    if (!engine.render_offline_block(block->samples.data(), block->samples.data(), block->frames, error)) {
      engine.end_offline_render(false);  // a refused block ends the render without the closing flush
      line.fail(error);
      return;
    }
    drop_delay(block);
    frames += block->frames;
    const bool input_ended = block->last;
    if (input_ended && tail_frames > 0) block->last = false;
    line.put_rendered(block);
    if (input_ended) break;
    block = line.take_decoded();
    if (!block) {
      engine.end_offline_render(flush);
      return;
    }
  }
  for (std::uint32_t left = tail_frames; left > 0;) {
    block = line.take_free();
    if (!block) {
      engine.end_offline_render(flush);
      return;
    }
    const std::uint32_t n = std::min(left, BLOCK_FRAMES);
    std::fill_n(block->samples.data(), 2 * static_cast<std::size_t>(n), 0.0f);
    if (!engine.render_offline_block(block->samples.data(), block->samples.data(), n, error)) {
      engine.end_offline_render(false);
      line.fail(error);
      return;
    }
    block->frames = n;
    left -= n;
    block->last = left == 0;
    drop_delay(block);
    frames += block->frames;
    line.put_rendered(block);
  }
  engine.end_offline_render(flush);
}

// A failure inside the temporary file's writer, carrying the user's sentence.
struct RenderFailure {
  std::string message;
};

}  // namespace

bool render_file(RealtimeEngine& engine, double rate, const std::string& input, const std::string& output,
                 std::uint32_t tail_frames, bool flush, FileRender& result, std::string& error) {
  result = FileRender{};
  audio::StereoSource source;
  double source_rate = rate;
  if (!source.open(input, rate, error, &source_rate)) return false;
  if (output.empty() || output.find('\0') != std::string::npos) {
    error = "Cannot create output URL.";
    return false;
  }
  std::uint64_t frames = 0;
  ClipMeter clip;
  bool filled = false;
  auto fill = [&](int fd) {
    audio::StereoWav24Writer writer;
    std::string failure;
    if (!writer.open(fd, source_rate, rate, failure)) throw RenderFailure{failure};
    BlockLine line;
    bool written = false;
    std::thread decoder;
    std::thread encoder;
    try {
      decoder = std::thread([&] { decode_into(source, line); });
      encoder = std::thread([&] { write_from(writer, line, written); });
    } catch (const std::exception&) {
      line.fail("Cannot start the render.");
    }
    try {
      render_blocks(engine, line, tail_frames, flush, frames);
    } catch (const std::exception&) {
      line.fail("The effect refused a block.");
    }
    if (decoder.joinable()) decoder.join();
    if (encoder.joinable()) encoder.join();
    if (line.failed(failure)) throw RenderFailure{failure};
    if (!written) throw RenderFailure{"WAV write failed."};
    clip = writer.clip();
    filled = true;
  };
  audio::sweep_abandoned_writes(output);
  try {
    atomic_write_fd(fs::path(output), fill);
  } catch (const RenderFailure& failure) {
    error = failure.message;
    return false;
  } catch (const std::exception&) {
    // Before the writer ran the folder refused the file; after it, the
    // finished file could not be put in place.
    error = filled ? "WAV write failed." : "Cannot create output WAV.";
    return false;
  }
  result.frames = frames;
  result.source_rate = source_rate;
  result.clip = clip;
  return true;
}

}  // namespace qm::rt
