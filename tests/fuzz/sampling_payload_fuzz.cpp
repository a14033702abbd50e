// The sampling worker's reading of its standard input: the JSON text, then
// the typed settings of a batch and of a shard.
#include "common/json_text.hpp"
#include "fuzz_frame.hpp"
#include "sampling/engine/sampling_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::accept_errors([&] {
    const qm::Json payload = qm::parse_json(qm::fuzz::as_text(data, size));
    qm::fuzz::accept_errors([&] { (void)qm::sampling::SamplingSettings::from_payload(payload); });
    qm::fuzz::accept_errors([&] { (void)qm::sampling::ShardSettings::from_payload(payload); });
  });
  return 0;
}
