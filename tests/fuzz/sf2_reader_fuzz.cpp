// The SoundFont 2 import on any file: regions and extracted WAVs.
#include "formats/sf2/sf2_reader.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::RunFolder folder;
  const auto file = folder.write("input.sf2", qm::fuzz::as_text(data, size));
  qm::fuzz::accept_errors([&] { (void)qm::formats::sf2::read_sf2(file, folder.path() / "out"); });
  return 0;
}
