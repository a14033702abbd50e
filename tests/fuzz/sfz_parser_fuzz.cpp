// The SFZ text parser, and the writer over whatever it read.
#include "formats/sfz/sfz_document.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sfz = qm::formats::sfz;
  qm::fuzz::accept_errors([&] {
    const auto sections = sfz::parse_sfz(qm::fuzz::as_text(data, size));
    for (const auto& section : sections) (void)section.as_dict();
    const std::string text = sfz::serialize_sfz(sfz::SfzDocument({}, sections));
    (void)sfz::parse_sfz(text);
  });
  return 0;
}
