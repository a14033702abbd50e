/*
 * Answers RMS and correlation queries on one buffer, computing a window only when it isn't stored.
 * Each query goes through lookup, which counts a hit or miss and moves a hit to the newest end; on
 * a miss the value is computed and handed to remember, which evicts from the oldest end. The list,
 * the index into it and the byte count must change together. Nothing locks, and even a hit
 * reorders the list, so concurrent callers need their own lock.
 */
#include "analysis/loop_cache.hpp"

#include <algorithm>

namespace qm::analysis {

LoopCorrelationCache::LoopCorrelationCache(FramesChannels fc, std::int64_t max_bytes, std::int64_t max_entries)
    : fc_(std::move(fc)),
      max_bytes_(std::max<std::int64_t>(0, max_bytes)),
      max_entries_(std::max<std::int64_t>(0, max_entries)) {}

// Each step depends on the hash so far, so swapping start and length normally gives another value.
// Equality still settles collisions.
std::size_t LoopCorrelationCache::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(k.kind) * 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::int64_t v) { h ^= static_cast<std::uint64_t>(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
  mix(k.start);
  mix(k.length);
  mix(k.third);
  return static_cast<std::size_t>(h);
}

std::vector<LoopCorrelationCache::Key> LoopCorrelationCache::keys_oldest_first() const {
  std::vector<Key> out;
  out.reserve(order_.size());
  for (const auto& e : order_) out.push_back(e.key);
  return out;
}

const LoopCorrelationCache::Value* LoopCorrelationCache::lookup(const Key& key) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  // Most recently used moves to the newest end; the size stays counted.
  order_.splice(order_.end(), order_, it->second);
  return &it->second->value;
}

const LoopCorrelationCache::Value& LoopCorrelationCache::remember(const Key& key, Value value, std::int64_t size) {
  if (size <= max_bytes_ && max_entries_ > 0) {
    // Terminates because size fits max_bytes_ on its own: once the list is empty, bytes_used_ is
    // back to 0. The index entry goes before the list node, since its key is read from that node.
    while (!order_.empty() &&
           (bytes_used_ + size > max_bytes_ || static_cast<std::int64_t>(order_.size()) >= max_entries_)) {
      bytes_used_ -= order_.front().size;
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{key, std::move(value), size});
    bytes_used_ += size;
    auto last = std::prev(order_.end());
    index_.emplace(key, last);
    return last->value;
  }
  // The returned reference lasts only until the next value that isn't stored, so callers copy out
  // of it at once.
  scratch_ = std::move(value);
  return scratch_;
}

LoopCorrelationCache::WindowValue LoopCorrelationCache::window(std::int64_t start, std::int64_t length,
                                                               std::int64_t channel) {
  const Key key{Kind::Corr, start, length, channel};
  if (const Value* found = lookup(key)) return std::get<WindowValue>(*found);
  if (start < 0 || length < 0 || channel < 0) throw ValueError("correlation window outside the buffer");
  auto value = std::make_shared<const CenteredWindow>(centered_window(
      fc_, static_cast<std::size_t>(start), static_cast<std::size_t>(length), static_cast<std::size_t>(channel)));
  // Eight bytes per 64-bit sample plus eight for the norm: 1000 frames count as 8008 bytes, so the
  // default budget holds 2095 such windows.
  const std::int64_t size = 8 * static_cast<std::int64_t>(value->centered.size()) + 8;
  return std::get<WindowValue>(remember(key, value, size));
}

std::vector<float> LoopCorrelationCache::rms(std::int64_t start, std::int64_t length, bool channelwise) {
  const Key key{Kind::Rms, start, length, channelwise ? 1 : 0};
  if (const Value* found = lookup(key)) return *std::get<RmsValue>(*found);
  // Checked after the lookup, which is harmless: a negative start is never stored, so it can't
  // hit.
  if (start < 0) throw ValueError("RMS window outside the buffer");
  const std::size_t len = length > 0 ? static_cast<std::size_t>(length) : 0;
  auto value = std::make_shared<const std::vector<float>>(
      window_rms_f32(fc_, static_cast<std::size_t>(start), len, channelwise));
  const std::int64_t size = 4 * static_cast<std::int64_t>(value->size());
  return *std::get<RmsValue>(remember(key, value, size));
}

double LoopCorrelationCache::correlate(std::int64_t start_a, std::int64_t start_b, std::int64_t length,
                                       std::int64_t channel) {
  if (length <= 0) return 0.0;
  // Holding both windows keeps them alive even if storing b evicts a.
  const WindowValue a = window(start_a, length, channel);
  const WindowValue b = window(start_b, length, channel);
  return correlation_of(*a, *b);
}

}  // namespace qm::analysis
