// The EXS24 record readers: the first byte picks the reader (low bits) and
// the byte order (bit 7), the rest is the block's payload.
#include <memory>

#include "formats/exs24/exs24_model.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exs = qm::formats::exs24;
  if (size == 0) return 0;
  exs::EXSBlock block;
  block.big_endian = (data[0] & 0x80) != 0;
  block.payload = exs::ByteView(std::string(qm::fuzz::as_text(data + 1, size - 1)));
  block.payload_size = static_cast<std::int64_t>(size - 1);
  qm::fuzz::accept_errors([&] {
    switch (data[0] % 6) {
      case 0: (void)exs::json_safe(exs::parse_instrument(block)); break;
      case 1: (void)exs::json_safe(exs::parse_zone(block)); break;
      case 2: (void)exs::json_safe(exs::parse_group(block)); break;
      case 3: (void)exs::json_safe(exs::parse_sample(block)); break;
      case 4: (void)exs::json_safe(exs::parse_plist(block)); break;
      default: {
        const exs::EXSParameters parameters = exs::parse_parameters(block);
        (void)exs::json_safe(parameters);
        for (const auto& modulation : exs::parse_modulations(&parameters)) (void)exs::json_safe(modulation);
      }
    }
  });
  return 0;
}
