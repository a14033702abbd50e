// KSC lists: the parser, then the import of every KMP the list names from a
// fixed folder of KMPs and KSFs into a fresh workspace, where hostile names
// must stay inside the folders.
#include "formats/korg/korg_import.hpp"
#include "formats/korg/korg_parse.hpp"
#include "korg_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace korg = qm::formats::korg;
  const auto& fixed = qm::fuzz::korg::folder();
  const auto ksc = (fixed / "input.KSC").string();
  qm::fuzz::RunFolder scratch;
  scratch.write("input.KSC", qm::fuzz::as_text(data, size));
  std::filesystem::rename(scratch.path() / "input.KSC", ksc);
  qm::fuzz::accept_errors([&] { (void)korg::parse_ksc(ksc); });
  qm::fuzz::accept_errors([&] { (void)korg::read_ksc(ksc, (scratch.path() / "work").string()); });
  return 0;
}
