// KSF samples: the audio and rate, and the loop, read from the file.
#include "formats/korg/korg_import.hpp"
#include "formats/korg/korg_parse.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace korg = qm::formats::korg;
  qm::fuzz::RunFolder folder;
  const auto ksf = folder.write("input.KSF", qm::fuzz::as_text(data, size)).string();
  qm::fuzz::accept_errors([&] { (void)korg::read_ksf_pcm(ksf); });
  qm::fuzz::accept_errors([&] { (void)korg::read_ksf_loop(ksf); });
  return 0;
}
