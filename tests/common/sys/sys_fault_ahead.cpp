// Fresh memory faulted in ahead of a writer that fills it in small steps:
// the helpers keep ahead of the writer, never much further than their
// reach, change no byte, and leave at once when the writer stops early.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/fault_ahead.hpp"

using namespace std::chrono_literals;

namespace {

struct Mapping {
  std::size_t size;
  char* base;
  explicit Mapping(std::size_t n)
      : size(n),
        base(static_cast<char*>(::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
  // Bytes of [from, to) resident, counted in pages.
  std::size_t resident(std::size_t from, std::size_t to) const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    from = from / page * page;
    std::vector<unsigned char> in((to - from + page - 1) / page);
    if (::mincore(base + from, to - from, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n * page;
  }
};

// Waits until `done` or about two seconds have passed.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

#ifdef MADV_POPULATE_WRITE
TEST(FaultAhead, KeepsAheadOfSmallWritesWithinItsReach) {
  constexpr std::size_t SIZE = std::size_t{64} << 20;
  Mapping m(SIZE);
  ASSERT_NE(m.base, MAP_FAILED);
  {
    Mapping probe(4096);
    if (::madvise(probe.base, 4096, MADV_POPULATE_WRITE) != 0) GTEST_SKIP() << "the kernel cannot fault pages in ahead";
  }
  constexpr std::size_t STEP = 96000;  // far less than a piece, as a kit's waves are
  constexpr std::size_t STOP = std::size_t{8} << 20;
  const std::size_t reach = qm::FaultAhead::AHEAD - qm::FaultAhead::PIECE;
  {
    qm::FaultAhead ahead(m.base, 0, SIZE);
    // Nothing written yet: the helpers go as far as their reach and wait.
    ASSERT_TRUE(eventually([&] { return m.resident(0, reach) == reach; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m.resident(qm::FaultAhead::AHEAD + qm::FaultAhead::PIECE, SIZE), 0u);
    std::size_t written = 0;
    while (written < STOP) {
      const std::size_t n = std::min(STEP, STOP - written);
      std::memset(m.base + written, 0x5a, n);
      written += n;
      ahead.written(written);
    }
    // Woken by steps smaller than a piece, the waiting helpers still come
    // to within a piece of their full reach beyond the writer...
    EXPECT_TRUE(eventually([&] { return m.resident(written, written + reach) == reach; }))
        << m.resident(written, written + reach) << " of " << reach;
    // ...and no further than their reach and the piece being faulted.
    const std::size_t beyond = written + qm::FaultAhead::AHEAD + 2 * qm::FaultAhead::PIECE;
    EXPECT_EQ(m.resident(beyond, SIZE), 0u);
  }
  // Gone at once although most of the memory was never written, and the
  // faulted pages read as fresh memory.
  for (std::size_t at = STOP; at < STOP + qm::FaultAhead::AHEAD; at += 4096) ASSERT_EQ(m.base[at], 0) << at;
  EXPECT_EQ(m.base[STOP - 1], 0x5a);
}
#endif

}  // namespace
