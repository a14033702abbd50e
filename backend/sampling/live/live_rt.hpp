#pragma once
// Pieces the live worker's audio callback shares with its other threads.
// None of them allocates or waits once built: the callback may only touch
// preallocated memory and atomics.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plughost/plughost.hpp"

namespace qm::sampling {

// A bounded multi-producer, multi-consumer queue of MIDI messages (a ring of
// sequenced cells). Any thread may push; the audio callback pops, and so do
// the panic and suspension steps when they drop what waits.
class MidiRing {
 public:
  explicit MidiRing(std::size_t capacity_pow2 = 8192) : mask_(capacity_pow2 - 1), cells_(capacity_pow2) {
    for (std::size_t i = 0; i < capacity_pow2; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  MidiRing(const MidiRing&) = delete;
  MidiRing& operator=(const MidiRing&) = delete;

  // False when the ring is full (the message is not queued).
  bool push(const plughost::MidiMessage& m) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.message = m;
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when nothing waits.
  bool pop(plughost::MidiMessage& out) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = c.message;
          c.seq.store(pos + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Drops what waits, stopping at the first pop that finds nothing.
  void drain() {
    plughost::MidiMessage m;
    while (pop(m)) {
    }
  }

  std::size_t capacity() const { return mask_ + 1; }
  // Whether nothing waits (a snapshot: producers and the consumer move on).
  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    plughost::MidiMessage message;
  };
  const std::size_t mask_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// A short text that one thread replaces while others read it, without a lock
// or an allocation on the writer's side (a sequence lock over atomic bytes).
// Longer texts are cut at CAPACITY bytes.
class RtText {
 public:
  static constexpr std::size_t CAPACITY = 480;

  void set(std::string_view text) {
    const std::size_t n = std::min(text.size(), CAPACITY);
    const std::uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < n; ++i) bytes_[i].store(text[i], std::memory_order_relaxed);
    size_.store(n, std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }

  std::string get() const {
    std::string out;
    for (;;) {
      const std::uint32_t before = seq_.load(std::memory_order_acquire);
      if (before & 1u) continue;
      const std::size_t n = size_.load(std::memory_order_relaxed);
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = bytes_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return out;
    }
  }

 private:
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::size_t> size_{0};
  std::atomic<char> bytes_[CAPACITY]{};
};

// Raises `target` to `value` when it is larger.
inline void atomic_raise(std::atomic<float>& target, float value) {
  float cur = target.load(std::memory_order_relaxed);
  while (value > cur && !target.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

// The MIDI clock of the live stream: 24 clocks per quarter note, the
// fractional remainder carried from block to block. Only the callback uses it.
class MidiClock {
 public:
  // The number of clock messages due in a block of `frames` frames; none
  // (and the remainder kept) when the tempo is not above 0.
  int advance(int frames, double sample_rate, double tempo) {
    if (!(tempo > 0.0)) return 0;
    const double samples_per_clock = (sample_rate * 60.0) / (tempo * 24.0);
    accumulator_ += frames;
    int due = 0;
    while (accumulator_ >= samples_per_clock) {
      accumulator_ -= samples_per_clock;
      ++due;
    }
    return due;
  }
  double accumulator() const { return accumulator_; }

 private:
  double accumulator_ = 0.0;
};

// The capture tap: the callback copies every rendered block (frames-first,
// before the output gain) into a ring that the capture thread sized before it
// switched the tap on, and the capture thread drains it. One producer (the
// callback), one consumer.
class CaptureTap {
 public:
  // Sized and cleared by the consumer while the tap is off.
  void prepare(std::size_t ring_frames, int channels, std::int64_t max_frames) {
    channels_ = channels;
    ring_.assign(ring_frames * static_cast<std::size_t>(channels), 0.0f);
    ring_frames_ = ring_frames;
    max_frames_ = max_frames;
    write_.store(0);
    read_.store(0);
    total_.store(0);
    overflow_.store(false);
    dropped_.store(0);
    expect_note_.store(false);
    note_frame_.store(-1);
    expect_note_off_.store(false);
    note_off_frame_.store(-1);
  }
  void set_active(bool on) { active_.store(on, std::memory_order_release); }
  bool active() const { return active_.load(std::memory_order_acquire); }
  bool overflow() const { return overflow_.load(std::memory_order_acquire); }
  void clear_overflow() { overflow_.store(false, std::memory_order_release); }
  std::int64_t frames_total() const { return total_.load(std::memory_order_acquire); }
  // Frames the consumer did not drain in time (lost to a full ring).
  std::int64_t frames_dropped() const { return dropped_.load(std::memory_order_acquire); }
  // Consumer side, before it queues a take's note: the next stored block
  // that starts a note marks where that note begins (messages play at a
  // block's first frame), so the take can begin there as an offline render's
  // does, whatever was recorded before it.
  void expect_note_on() {
    note_frame_.store(-1, std::memory_order_relaxed);
    expect_note_.store(true, std::memory_order_release);
  }
  // The frame (counted from prepare) where the expected note began; -1 while
  // no block has started it.
  std::int64_t note_on_frame() const { return note_frame_.load(std::memory_order_acquire); }
  // The same for the note-off that ends the take's note: the first stored
  // block, after this call, whose messages held a note-off marks where the
  // instrument heard it, whatever the wall clock of the queueing said.
  void expect_note_off() {
    note_off_frame_.store(-1, std::memory_order_relaxed);
    expect_note_off_.store(true, std::memory_order_release);
  }
  std::int64_t note_off_frame() const { return note_off_frame_.load(std::memory_order_acquire); }

  // Callback side: one block, channel-first rows; `starts_note` when the
  // block's messages held a note-on, `ends_note` a note-off. A block that
  // would pass the limit sets the overflow flag and is not stored; nothing
  // is stored while the flag stays set.
  void offer(const float* const* rows, int frames, bool starts_note = false, bool ends_note = false) {
    if (!active() || overflow() || ring_frames_ == 0) return;
    const std::int64_t total = total_.load(std::memory_order_relaxed);
    if (starts_note && expect_note_.load(std::memory_order_acquire)) {
      note_frame_.store(total, std::memory_order_release);
      expect_note_.store(false, std::memory_order_relaxed);
    }
    if (ends_note && expect_note_off_.load(std::memory_order_acquire)) {
      note_off_frame_.store(total, std::memory_order_release);
      expect_note_off_.store(false, std::memory_order_relaxed);
    }
    // The limit is the take's: what was recorded before its note is cut off.
    const std::int64_t note = note_frame_.load(std::memory_order_relaxed);
    if (total - std::max<std::int64_t>(note, 0) + frames > max_frames_) {
      overflow_.store(true, std::memory_order_release);
      return;
    }
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    if (w - r + static_cast<std::size_t>(frames) > ring_frames_) {
      dropped_.fetch_add(frames, std::memory_order_relaxed);
      return;
    }
    for (int f = 0; f < frames; ++f) {
      float* dst = &ring_[((w + static_cast<std::size_t>(f)) % ring_frames_) * static_cast<std::size_t>(channels_)];
      for (int c = 0; c < channels_; ++c) dst[c] = rows[c][f];
    }
    write_.store(w + static_cast<std::size_t>(frames), std::memory_order_release);
    total_.store(total + frames, std::memory_order_release);
  }

  // Consumer side: appends what waits (frames-first) to `out`; returns the
  // number of frames taken.
  std::size_t drain_into(std::vector<float>& out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    for (std::size_t i = r; i < w; ++i) {
      const float* src = &ring_[(i % ring_frames_) * static_cast<std::size_t>(channels_)];
      out.insert(out.end(), src, src + channels_);
    }
    read_.store(w, std::memory_order_release);
    return w - r;
  }

 private:
  std::vector<float> ring_;
  std::size_t ring_frames_ = 0;
  int channels_ = 2;
  std::int64_t max_frames_ = 0;
  std::atomic<bool> active_{false};
  std::atomic<bool> overflow_{false};
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<bool> expect_note_{false};
  std::atomic<std::int64_t> note_frame_{-1};
  std::atomic<bool> expect_note_off_{false};
  std::atomic<std::int64_t> note_off_frame_{-1};
};

}  // namespace qm::sampling
