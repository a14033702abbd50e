// The whole GIG import over any file image, into a fresh folder each time:
// the importer promises an answer (a result or none) and never throws.
#include "formats/gig/gig_importer.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::fuzz::RunFolder folder;
  const auto file = folder.write("input.gig", qm::fuzz::as_text(data, size));
  const auto out = folder.path() / "out";
  (void)qm::formats::gig::read_gig(file, out);
  return 0;
}
