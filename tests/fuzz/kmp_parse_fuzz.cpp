// KMP multisamples: the chunk walk and the parser on the bytes, then the
// import of the KMP against a fixed folder of KSFs into a fresh workspace.
#include "formats/korg/korg_import.hpp"
#include "formats/korg/korg_parse.hpp"
#include "korg_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace korg = qm::formats::korg;
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::accept_errors([&] { (void)korg::read_chunks(bytes); });
  const auto& fixed = qm::fuzz::korg::folder();
  const auto kmp = (fixed / "input.KMP").string();
  qm::fuzz::RunFolder scratch;
  scratch.write("input.KMP", bytes);
  std::filesystem::rename(scratch.path() / "input.KMP", kmp);
  qm::fuzz::accept_errors([&] { (void)korg::parse_kmp(kmp); });
  qm::fuzz::accept_errors([&] { (void)korg::read_kmp(kmp, (scratch.path() / "work").string()); });
  return 0;
}
