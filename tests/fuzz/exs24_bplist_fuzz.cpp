// The binary property-list decoder on any bytes, then the JSON form of what
// it decoded.
#include "formats/exs24/exs24_model.hpp"
#include "formats/exs24/exs24_plist.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exs = qm::formats::exs24;
  qm::fuzz::accept_errors([&] {
    const exs::PlistValue value = exs::decode_bplist(qm::fuzz::as_text(data, size));
    (void)exs::json_safe(value);
  });
  return 0;
}
