// The whole EXS24 walk over any bytes: blocks, records, validation, summary.
#include "formats/exs24/exs24_model.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exs = qm::formats::exs24;
  qm::fuzz::accept_errors([&] {
    exs::EXSDocument doc = exs::parse_exs24_bytes(std::string(qm::fuzz::as_text(data, size)));
    (void)exs::json_safe(doc);
    (void)exs::document_summary(doc);
  });
  return 0;
}
