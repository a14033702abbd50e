// The EXS24 text fields and block headers over any bytes: decoded names are
// valid NFC UTF-8, encoding them back never exceeds the field, and the header
// test and reader hold at every offset of the input.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/text.hpp"
#include "formats/exs24/exs24_binary.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "fuzz_frame.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "exs24_header_text: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exs = qm::formats::exs24;
  const auto input = qm::fuzz::as_text(data, size);

  const std::string text = exs::decode_fixed_text(input);
  if (!qm::is_valid_utf8(text)) fail("decoded text is not UTF-8");
  if (qm::nfc(text) != text) fail("decoded text is not NFC");
  const std::int64_t field = static_cast<std::int64_t>(size % 97);
  for (const char* encoding : {"mac_roman", "utf-8"}) {
    if (exs::encode_fixed_text(text, field, encoding).size() != static_cast<std::size_t>(field)) {
      fail("encoded text does not fill its field exactly");
    }
  }

  // Headers are looked for at every offset, as the walk's recovery does.
  const auto shared = std::make_shared<const std::string>(input);
  const std::int64_t limit = static_cast<std::int64_t>(size) + 2;
  int refusals_left = 64;  // a refused header throws, which is slow: sample them
  for (std::int64_t offset = -1; offset < limit; ++offset) {
    const bool looks = exs::looks_like_header(*shared, offset);
    if (offset < 0 || offset >= static_cast<std::int64_t>(size)) continue;
    if (!looks && (data[offset] > 1 || refusals_left-- <= 0)) continue;
    qm::fuzz::accept_errors([&] {
      const auto [block, next] = exs::parse_header(shared, offset);
      (void)block;
      if (next <= offset) fail("a header does not move the walk forward");
    });
    if (looks) {
      // A complete header with its payload must be readable without error.
      const auto [block, next] = exs::parse_header(shared, offset);
      (void)block;
      if (next > static_cast<std::int64_t>(size)) fail("a complete block ends past the input");
    }
  }
  return 0;
}
