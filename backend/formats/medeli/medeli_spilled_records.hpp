#pragma once
// Records a kit's report lists, held packed in an unlinked temporary file
// until the answer is written: a bank's kit converts tens of thousands of
// samples, and their records, held in memory, grew all through the build
// beside the samples being made. The file lies beside the kit being written
// (on its disk, not in a temporary folder that may be memory), else in the
// system's temporary folder, and has no name from the start, so a run
// killed at any moment leaves nothing behind. Where no such file can be
// made or written, the records stay in memory, as they were held before.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/value.hpp"

namespace qm::formats::medeli {

class SpilledRecords {
 public:
  // In `folder`, or the temporary folder when it is empty or takes no
  // unnamed file.
  explicit SpilledRecords(std::filesystem::path folder = {}) : folder_(std::move(folder)) {}
  ~SpilledRecords();
  SpilledRecords(SpilledRecords&& other) noexcept;
  SpilledRecords& operator=(SpilledRecords&& other) noexcept;
  SpilledRecords(const SpilledRecords&) = delete;
  SpilledRecords& operator=(const SpilledRecords&) = delete;

  // `record` at the end, packed (qm::packed_json): it comes back value for
  // value.
  void push_back(const qm::Json& record);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Each record in its order, unpacked; may be called again.
  void each(const std::function<void(qm::Json&&)>& use) const;
  // Every record gone, and the file with them.
  void clear();

 private:
  void spill();

  std::filesystem::path folder_;
  int fd_ = -1;
  bool in_memory_ = false;     // no file could be made or written
  std::uint64_t spilled_ = 0;  // bytes in the file
  std::string pending_;        // bytes not yet in the file
  std::size_t count_ = 0;
};

}  // namespace qm::formats::medeli
