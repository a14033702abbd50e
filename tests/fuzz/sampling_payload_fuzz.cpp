// The sampling worker's reading of its standard input: the JSON text (its
// long integer lists held packed, as the worker reads them), then the typed
// settings of a batch and of a shard.
#include "fuzz_frame.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/engine/worker_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::accept_errors([&] {
    const qm::Json payload = qm::sampling::parse_worker_input(qm::fuzz::as_text(data, size));
    qm::fuzz::accept_errors([&] { (void)qm::sampling::SamplingSettings::from_payload(payload); });
    qm::fuzz::accept_errors([&] { (void)qm::sampling::ShardSettings::from_payload(payload); });
  });
  return 0;
}
