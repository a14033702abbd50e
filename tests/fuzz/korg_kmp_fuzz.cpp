// The Korg multisample readers: the chunk walk over bytes, the KMP file and
// the KSC list.
#include "formats/korg/korg_parse.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace korg = qm::formats::korg;
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::accept_errors([&] { (void)korg::read_chunks(bytes); });
  qm::fuzz::RunFolder folder;
  const auto kmp = folder.write("input.kmp", bytes);
  qm::fuzz::accept_errors([&] { (void)korg::parse_kmp(kmp.string()); });
  const auto ksc = folder.write("input.ksc", bytes);
  qm::fuzz::accept_errors([&] { (void)korg::parse_ksc(ksc.string()); });
  return 0;
}
