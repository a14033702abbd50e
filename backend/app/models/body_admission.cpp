#include "app/models/body_admission.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "http/http_core.hpp"

namespace qm::app {

namespace {

// A "<field>: <n> kB" line of a /proc file, in bytes; 0 when absent.
std::size_t proc_kib(const char* file, const char* field) {
  std::ifstream in(file);
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(want, 0) != 0) continue;
    try {
      return static_cast<std::size_t>(std::stoull(line.substr(want.size()))) * 1024;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// Half of what the backend may still take: of its address space under a
// limit (its mappings so far taken off), and of the machine's memory not in
// use. The other half is for what no body pays for: thread stacks, the
// arenas of the allocator, plug-in hosts, audio.
std::size_t process_budget() {
  std::size_t room = proc_kib("/proc/meminfo", "MemAvailable");
  if (room == 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) room = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t mapped = proc_kib("/proc/self/status", "VmSize");
    const auto space = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t left = space > mapped ? space - mapped : 0;
    room = room == 0 ? left : std::min(room, left);
  }
  // Without a figure, as if a small machine's.
  if (room == 0) room = std::size_t{2} << 30;
  return room / 2;
}

}  // namespace

BodyAdmission& BodyAdmission::process() {
  static BodyAdmission admission(process_budget());
  return admission;
}

std::unique_ptr<BodyAdmission::Ticket> BodyAdmission::admit(std::size_t bytes) {
  auto ticket = std::make_unique<Ticket>(*this, 0);
  {
    std::lock_guard lock(mutex_);
    ++tickets_;
  }
  if (bytes > 0 && ticket->grow_up_to(bytes, std::min(bytes, always_admitted_)) < bytes && !ticket->was_alone())
    refuse_as_busy();
  return ticket;
}

BodyAdmission::Ticket::~Ticket() {
  std::lock_guard lock(owner_.mutex_);
  owner_.held_ -= bytes_;
  --owner_.tickets_;
}

std::size_t BodyAdmission::Ticket::grow_up_to(std::size_t more, std::size_t at_least) {
  std::lock_guard lock(owner_.mutex_);
  alone_ = owner_.tickets_ == 1;
  const std::size_t free = owner_.budget_ > owner_.held_ ? owner_.budget_ - owner_.held_ : 0;
  // A body alone is let in whatever its size: its size limit was checked at
  // the door, and its document is bounded by a budget of its own.
  const std::size_t grown = alone_ ? more : std::min(more, std::max(free, at_least));
  owner_.held_ += grown;
  bytes_ += grown;
  return grown;
}

void BodyAdmission::Ticket::shrink_to(std::size_t bytes) {
  std::lock_guard lock(owner_.mutex_);
  if (bytes >= bytes_) return;
  owner_.held_ -= bytes_ - bytes;
  bytes_ = bytes;
}

void refuse_as_busy() {
  throw http::HttpError(503, "The backend is busy with other large requests; send this one again in a moment.",
                        {{"Retry-After", "1"}});
}

}  // namespace qm::app
