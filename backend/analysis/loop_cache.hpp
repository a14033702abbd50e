#pragma once
// Correlation window cache: the mean-removed windows (with their norms) and
// the RMS windows that the seam scores of one search share, kept for one
// frames-by-channels buffer within a byte budget and an entry budget, the
// least recently used entries dropped first.
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "analysis/loop_layout.hpp"

namespace qm::analysis {

inline constexpr std::int64_t LOOP_CACHE_MAX_BYTES = 16777216;
inline constexpr std::int64_t LOOP_CACHE_MAX_ENTRIES = 8192;

class LoopCorrelationCache {
 public:
  enum class Kind : std::uint8_t { Corr, Rms };
  struct Key {
    Kind kind;
    std::int64_t start;
    std::int64_t length;
    std::int64_t third;  // channel index ("corr") or the channelwise flag ("rms")
    bool operator==(const Key&) const = default;
  };
  using WindowValue = std::shared_ptr<const CenteredWindow>;
  using RmsValue = std::shared_ptr<const std::vector<float>>;
  using Value = std::variant<WindowValue, RmsValue>;

  // The buffer is held by reference (its handle shares the samples); it must
  // not change while the cache lives. Negative budgets count as 0, which turns
  // storing off.
  explicit LoopCorrelationCache(FramesChannels fc, std::int64_t max_bytes = LOOP_CACHE_MAX_BYTES,
                                std::int64_t max_entries = LOOP_CACHE_MAX_ENTRIES);

  const FramesChannels& fc() const { return fc_; }
  std::int64_t max_bytes() const { return max_bytes_; }
  std::int64_t max_entries() const { return max_entries_; }
  std::int64_t bytes_used() const { return bytes_used_; }
  std::size_t entry_count() const { return order_.size(); }
  bool contains(const Key& key) const { return index_.count(key) != 0; }
  // Keys from the least to the most recently used.
  std::vector<Key> keys_oldest_first() const;

  // RMS of frames [start, start + length): one value per channel with
  // `channelwise`, else one value over all samples (32-bit precision). A
  // window of no frames is NaN.
  std::vector<float> rms(std::int64_t start, std::int64_t length, bool channelwise = false);
  // Pearson correlation of two windows of one channel; 0.0 for a length of 0
  // or less and for flat windows.
  double correlate(std::int64_t start_a, std::int64_t start_b, std::int64_t length, std::int64_t channel);

  // Lookup counters, for measuring how much a search reuses.
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    Value value;
    std::int64_t size;
  };

  const Value* lookup(const Key& key);
  const Value& remember(const Key& key, Value value, std::int64_t size);
  WindowValue window(std::int64_t start, std::int64_t length, std::int64_t channel);

  FramesChannels fc_;
  std::int64_t max_bytes_;
  std::int64_t max_entries_;
  std::int64_t bytes_used_ = 0;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  Value scratch_;  // holds a value that was too large to store
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

}  // namespace qm::analysis
