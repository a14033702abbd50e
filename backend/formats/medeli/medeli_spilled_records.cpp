#include "formats/medeli/medeli_spilled_records.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/packed_json.hpp"

namespace qm::formats::medeli {

namespace {

// Bytes gathered before they go to the file together.
constexpr std::size_t SPILL_BYTES = std::size_t{64} << 10;

// An open file with no name in `folder`, else in the system's temporary
// folder, or -1 (the records then stay in memory). A named file unlinked at
// once is no fallback: a run killed between the two would leave it behind.
int unnamed_file(const std::filesystem::path& folder) {
  const int fd = qm::unnamed_file_in(folder);
  if (fd >= 0) return fd;
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  return error ? -1 : qm::unnamed_file_in(dir);
}

bool write_all(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

void read_all(int fd, char* into, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw qm::RuntimeError("the kit report's records could not be read back");
    into += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
}

// Each record of `bytes` (its length in four bytes, then its packed bytes)
// to `use`; what is left of a record cut at the end, in `rest`.
void each_whole(std::string_view bytes, std::string& rest, const std::function<void(qm::Json&&)>& use) {
  std::string_view at = bytes;
  if (!rest.empty()) {
    rest.append(bytes);
    at = rest;
  }
  std::string packed;
  while (at.size() >= 4) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(at[2])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(at[3])) << 24;
    if (at.size() < 4 + std::size_t{n}) break;
    packed.assign(at.substr(4, n));
    use(qm::unpacked_json(packed));
    at.remove_prefix(4 + std::size_t{n});
  }
  std::string left(at);
  rest = std::move(left);
}

}  // namespace

SpilledRecords::~SpilledRecords() { clear(); }

SpilledRecords::SpilledRecords(SpilledRecords&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      in_memory_(std::exchange(other.in_memory_, false)),
      spilled_(std::exchange(other.spilled_, 0)),
      pending_(std::move(other.pending_)),
      count_(std::exchange(other.count_, 0)) {
  other.pending_.clear();
}

SpilledRecords& SpilledRecords::operator=(SpilledRecords&& other) noexcept {
  if (this != &other) {
    clear();
    folder_ = std::move(other.folder_);
    fd_ = std::exchange(other.fd_, -1);
    in_memory_ = std::exchange(other.in_memory_, false);
    spilled_ = std::exchange(other.spilled_, 0);
    pending_ = std::move(other.pending_);
    other.pending_.clear();
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SpilledRecords::push_back(const qm::Json& record) {
  const std::string packed = qm::packed_json(record);
  if (packed.size() > 0xFFFFFFFFu) throw qm::ValueError("a report record too large to hold");
  const auto n = static_cast<std::uint32_t>(packed.size());
  const char length[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  pending_.append(length, 4);
  pending_.append(packed);
  ++count_;
  if (pending_.size() >= SPILL_BYTES) spill();
}

void SpilledRecords::spill() {
  if (in_memory_) return;
  if (fd_ < 0) fd_ = unnamed_file(folder_);
  if (fd_ < 0 || !write_all(fd_, pending_, spilled_)) {
    // Kept in memory from here on: the records the file holds stay there.
    in_memory_ = true;
    return;
  }
  spilled_ += pending_.size();
  pending_.clear();
}

void SpilledRecords::each(const std::function<void(qm::Json&&)>& use) const {
  std::string rest;
  if (spilled_ > 0) {
    std::vector<char> chunk(SPILL_BYTES);
    for (std::uint64_t at = 0; at < spilled_;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), spilled_ - at));
      read_all(fd_, chunk.data(), n, at);
      each_whole(std::string_view(chunk.data(), n), rest, use);
      at += n;
    }
  }
  each_whole(pending_, rest, use);
  if (!rest.empty()) throw qm::RuntimeError("the kit report's records were cut short");
}

void SpilledRecords::clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_memory_ = false;
  spilled_ = 0;
  std::string().swap(pending_);
  count_ = 0;
}

}  // namespace qm::formats::medeli
