// The Nord project text reader, then the whole project read from a file.
#include "formats/nord/nsmpproj_reader.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nord = qm::formats::nord;
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::accept_errors([&] { (void)nord::parse_text(bytes); });
  qm::fuzz::RunFolder folder;
  const auto file = folder.write("input.nsmpproj", bytes);
  qm::fuzz::accept_errors([&] { (void)nord::read_nsmpproj(file.string()); });
  return 0;
}
