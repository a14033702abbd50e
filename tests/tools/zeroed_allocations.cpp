// Linked into a test program whose cases compare what real plug-ins render
// in two hosts, two instances or two processes, sample for sample: every
// allocation of the program, and of the backend and engine it starts (they
// inherit its environment), comes zeroed.
//
// Plug-ins in the wild read members they never set: mda Overdrive reads its
// filter memory in its first process call before anything writes it, and
// others of mda's effects read their states alike. What such a plug-in renders
// first is then whatever a freed block held there: in a release build glibc
// hands the instance a block some earlier object freed (one process finds a
// NaN there and renders 16 frames of it, another a finite value that the
// first sample wipes), and the sanitizer's allocator fills new blocks with a
// fixed byte of its own. No host decides it, so a comparison of two hosts
// would otherwise judge the heap. With zeroed allocations every instance
// starts from what a fresh process's pages hold, in every build.
//
// The settings must be in force when the process starts, so the program
// sets them and runs itself again before main. glibc's per-thread cache
// hands blocks back without the fill, so it is off here.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tools/zeroed_allocations.hpp"

namespace qm::testing {
namespace {

constexpr const char* GLIBC_SETTINGS = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=255";
// Up to 16 MiB a block: the plug-ins' delay lines and buffers included.
constexpr const char* ASAN_SETTINGS = "malloc_fill_byte=0:max_malloc_fill_size=16777216";

bool holds(const char* variable, const char* settings) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strstr(value, settings) != nullptr;
}

void append(const char* variable, const char* settings) {
  const char* value = std::getenv(variable);
  std::string joined = value != nullptr ? value : "";
  if (!joined.empty()) joined += ':';
  joined += settings;
  ::setenv(variable, joined.c_str(), 1);
}

// glibc passes the program's arguments to the functions it runs before main.
__attribute__((constructor)) void run_with_zeroed_allocations(int, char** argv, char**) {
  if (holds("GLIBC_TUNABLES", GLIBC_SETTINGS)) return;
  append("GLIBC_TUNABLES", GLIBC_SETTINGS);
  append("ASAN_OPTIONS", ASAN_SETTINGS);
  ::execv("/proc/self/exe", argv);
  // Not run again: the cases see zeroed_allocations_missing() say so.
}

}  // namespace

std::string zeroed_allocations_missing() {
  if (holds("GLIBC_TUNABLES", GLIBC_SETTINGS)) return {};
  return "the program could not run itself again with zeroed allocations (GLIBC_TUNABLES=" +
         std::string(GLIBC_SETTINGS) + ")";
}

}  // namespace qm::testing
