// UVF voice XML: the declaration refusal, the parse and the keybank records.
#include "formats/ppf/ppf_uvf.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::accept_errors([&] {
    const qm::Json voice = qm::formats::ppf::parse_uvf_xml(bytes);
    // Records go out as JSON: every text in them must be valid UTF-8.
    (void)voice.dump();
  });
  return 0;
}
