#pragma once
// The memory the request bodies in flight may take between them. A JSON
// body costs its text while it arrives, its document as it is read (the
// reader knows what each value it builds holds), and a few times that
// document while its route works on it: a handful of large bodies at once
// would take more memory than the machine has. Each body holds a share of
// one budget from its door to the end of its route; a body whose share
// does not fit beside the others is answered 503 with the reason, before
// it costs more.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qm::app {

// What a route's work on a document may take, in documents: the bound
// record, the copies and the text of what it writes, and the answer.
inline constexpr std::size_t ROUTE_WORK_DOCUMENTS = 4;

// A body this small is always let in: it costs too little to be worth a
// refusal, and many small requests (overlapping exports of a few regions)
// come while a large one holds the budget for its reading.
inline constexpr std::size_t ALWAYS_ADMITTED_BYTES = std::size_t{1} << 20;

class BodyAdmission {
 public:
  explicit BodyAdmission(std::size_t budget_bytes, std::size_t always_admitted = ALWAYS_ADMITTED_BYTES)
      : budget_(budget_bytes), always_admitted_(always_admitted) {}

  // The process's own: a part of the memory the backend may still take,
  // from its address-space limit and the machine's memory, as found when
  // it is first asked for.
  static BodyAdmission& process();

  class Ticket;
  // A share of `bytes` (a body's text, as declared): refused with 503 when
  // it does not fit beside the shares held; one share alone, and a share no
  // larger than the always-admitted size, always pass.
  std::unique_ptr<Ticket> admit(std::size_t bytes);

  std::size_t budget() const { return budget_; }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  friend class Ticket;
  std::size_t budget_;
  std::size_t always_admitted_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t tickets_ = 0;
};

class BodyAdmission::Ticket {
 public:
  Ticket(BodyAdmission& owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // Grows the share by up to `more` bytes: as much as the budget has room
  // for beside the other shares, but at least `at_least` (a small body's
  // few bytes are never worth a refusal), and all of it when this is the
  // only share. Returns what it grew by.
  std::size_t grow_up_to(std::size_t more, std::size_t at_least = 0);
  // Sets the share to `bytes` when that is no more than it holds.
  void shrink_to(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }
  // Whether no other share was held when this one last grew.
  bool was_alone() const { return alone_; }

 private:
  BodyAdmission& owner_;
  std::size_t bytes_;
  bool alone_ = false;
};

// The 503 of a body that found no room: its detail says why.
[[noreturn]] void refuse_as_busy();

}  // namespace qm::app
