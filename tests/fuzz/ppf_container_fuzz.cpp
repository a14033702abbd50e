// PPF packs: the container walk, its limits and the SHA-1 check of waves.
#include "formats/ppf/ppf_container.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ppf = qm::formats::ppf;
  const auto bytes = qm::fuzz::as_text(data, size);
  (void)ppf::identify_ppf(bytes);
  qm::fuzz::accept_errors([&] {
    const auto pack = ppf::parse_ppf(std::string(bytes));
    // Every view must lie inside the record's own bytes.
    const char* lo = pack.bytes->data();
    const char* hi = lo + pack.bytes->size();
    for (const auto& voice : pack.voices)
      if (voice.fbin && (voice.fbin->data() < lo || voice.fbin->data() + voice.fbin->size() > hi)) __builtin_trap();
    for (const auto& [id, fbin] : pack.waves)
      if (fbin.data() < lo || fbin.data() + fbin.size() > hi || id.size() != 40) __builtin_trap();
  });
  return 0;
}
