#pragma once
// What the transport-reporting build of the test effect (qm-test-transport-fx)
// was handed in each process call, for tests of what a host passes on. The
// bundle's library exports TRANSPORT_LOG_SYMBOL, a function answering the
// log; a test finds it with dlsym once its host has loaded the library.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm::testplug {

struct TransportEntry {
  std::int32_t frames = 0;  // the call's block length
  bool has_context = false;
  // The context's fields (zero without one).
  std::uint32_t state = 0;
  double sample_rate = 0.0;
  double tempo = 0.0;
  double project_quarters = 0.0;
  double bar_position = 0.0;
  std::int64_t project_samples = 0;
  std::int64_t continuous_samples = 0;
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
};

inline constexpr std::size_t TRANSPORT_LOG_CAPACITY = std::size_t{1} << 14;

// Call k (counted from the last clear) is entries[k % capacity]: the most
// recent TRANSPORT_LOG_CAPACITY calls are kept. One log for every instance
// of the library.
struct TransportLog {
  std::atomic<std::uint64_t> count{0};
  TransportEntry entries[TRANSPORT_LOG_CAPACITY];
};

inline constexpr const char* TRANSPORT_LOG_SYMBOL = "qm_test_transport_log";
using TransportLogFunction = TransportLog* (*)();

}  // namespace qm::testplug
