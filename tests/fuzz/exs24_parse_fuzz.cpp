// The whole EXS24 walk over any bytes, lenient and strict: blocks, records,
// validation and summary. Whatever is accepted must write back as the very
// bytes that were read, since the preserving writer promises exactly that.
#include <cstdio>
#include <cstdlib>

#include "formats/exs24/exs24_model.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "formats/exs24/exs24_serializer.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exs = qm::formats::exs24;
  const std::string input(qm::fuzz::as_text(data, size));
  for (const bool strict : {false, true}) {
    qm::fuzz::accept_errors([&] {
      exs::ParseOptions options;
      options.strict = strict;
      exs::EXSDocument doc = exs::parse_exs24_bytes(input, options);
      if (exs::serialize_preserving(doc) != input) {
        std::fprintf(stderr, "exs24_parse: an accepted document does not write back byte for byte\n");
        std::abort();
      }
      (void)exs::json_safe(doc);
      (void)exs::document_summary(doc);
    });
  }
  return 0;
}
