// Which groups of a source preset's zones write an instrument of their own
// and which point at the instrument an earlier group with the very same
// zones wrote, as the source bank shared them; and the per-record values
// the tables make of a whole bank's zones side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ordered_parallel.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_writer_state.hpp"

namespace qm::formats::sf2::detail {

// A text as the canonical form writes it: the ill-formed bytes of one that
// is no UTF-8 are replaced there (into `repaired`, which the answer then
// views), so two such texts can be written alike.
std::string_view written_text(const std::string& text, std::string& repaired);

// What `make` gives for each distinct zone record (the two zones of a
// stereo region share theirs), made a batch of zones at a time on the
// helper threads.
// `count` records, `record_at(i)` giving the i-th (a record met twice in a
// row is made once).
template <typename T, typename At, typename Make>
std::unordered_map<const Json*, T> distinct_values_of(std::size_t count, At record_at, Make make) {
  constexpr std::size_t kBatch = 64;
  std::unordered_map<const Json*, T> values;
  values.reserve(count);
  using Made = std::vector<std::pair<const Json*, T>>;
  qm::ordered_parallel((count + kBatch - 1) / kBatch, qm::helper_threads(), 2 * qm::helper_threads(),
                       [&](std::size_t b) {
                         Made made;
                         for (std::size_t z = b * kBatch; z < std::min(count, (b + 1) * kBatch); ++z) {
                           const Json* record = record_at(z);
                           if (z > 0 && record_at(z - 1) == record) continue;
                           made.emplace_back(record, make(*record));
                         }
                         return made;
                       },
                       [&](std::size_t, Made made) {
                         for (auto& [record, value] : made) values.emplace(record, std::move(value));
                       });
  return values;
}
template <typename T, typename Make>
std::unordered_map<const Json*, T> distinct_record_values(const std::vector<Zone>& zones, Make make) {
  return distinct_values_of<T>(
      zones.size(), [&zones](std::size_t z) { return &zones[z].region(); }, make);
}
// The same of the records listed.
template <typename T, typename Make>
std::unordered_map<const Json*, T> distinct_record_values(const std::vector<const Json*>& records, Make make) {
  return distinct_values_of<T>(
      records.size(), [&records](std::size_t i) { return records[i]; }, make);
}

// The instrument an earlier group of a source preset made with the very same
// zones, or nullopt.
class SharedInstruments {
 public:
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;  // each group's first and end zone

  // Per group (of the ordered zones), the instrument of the first earlier
  // group of a source preset it shares, or nullopt for a group that writes
  // its own. The groups' keys are hashed and compared a few at a time on
  // the helpers: a group shares the first earlier group of equal key, which
  // writes its own, and the instruments are numbered in the groups' order.
  std::vector<std::optional<std::int64_t>> decide(const WriteState& s, const Runs& runs);

  SharedInstruments() = default;
  SharedInstruments(const SharedInstruments&) = delete;
  SharedInstruments& operator=(const SharedInstruments&) = delete;
  ~SharedInstruments();

 private:
  // A zone record's part of the key: its text, or, where every member the
  // text holds is a scalar, nothing but a hash its text decides (two parts
  // are then told apart by their members: the texts of a whole bank's
  // records took most of its tables' time).
  struct Part {
    std::string text;
    std::size_t hash = 0;
  };
  struct Parts {
    bool texts = false;  // the parts hold their texts
    std::unordered_map<const Json*, Part> parts;
  };

  static Part text_part(const Json& record);
  static std::optional<std::size_t> member_hash(const Json& record);
  static Parts zone_parts(const std::vector<Zone>& zones);
  std::size_t key_hash(const WriteState& s, std::size_t first, std::size_t last, bool drum) const;
  bool same_part(const Json& x, const Json& y) const;
  bool same_key(const WriteState& s, std::pair<std::size_t, std::size_t> earlier,
                std::pair<std::size_t, std::size_t> group) const;

  std::optional<Parts> parts_;
};

}  // namespace qm::formats::sf2::detail
