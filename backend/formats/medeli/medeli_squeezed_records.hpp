#pragma once
// A kit's region records held between the keys that play them, each packed
// (qm::packed_json) and then deflated against the first record held: a
// bank's records share their keys and most of their values, so each is held
// in a fraction of its packed size, and comes back value for value. Records
// are read back from several threads at once; holding and letting go are the
// building thread's alone, and never touch a record being read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::medeli {

class SqueezedRecords {
 public:
  // Room for `count` records, none held yet.
  explicit SqueezedRecords(std::size_t count = 0);
  ~SqueezedRecords();
  SqueezedRecords(SqueezedRecords&&) noexcept;
  SqueezedRecords& operator=(SqueezedRecords&&) noexcept;
  SqueezedRecords(const SqueezedRecords&) = delete;
  SqueezedRecords& operator=(const SqueezedRecords&) = delete;

  // `record` held as record `i`.
  void hold(std::size_t i, const qm::Json& record);
  // Nothing more is held: what squeezing needed is let go.
  void stop_holding();
  // Record `i` as it was held; a record let go or never held comes back
  // null.
  qm::Json record(std::size_t i) const;
  void let_go(std::size_t i);
  // Whether record `i` is held.
  bool holds(std::size_t i) const { return i < held_.size() && !held_[i].empty(); }
  std::size_t size() const { return held_.size(); }
  // The bytes the held records take, beside the one they are squeezed
  // against.
  std::size_t held_bytes() const;

 private:
  struct Squeezer;
  std::vector<std::string> held_;  // raw size (4 bytes, little-endian), then the deflated bytes
  std::string dictionary_;         // the first record held, packed
  std::unique_ptr<Squeezer> squeezer_;
};

}  // namespace qm::formats::medeli
