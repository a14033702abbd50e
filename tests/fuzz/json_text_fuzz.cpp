// The JSON text reader behind request bodies, sidecars and project files:
// any text either fails with ValueError or reads as a value whose written
// form reads back to the same value.
#include <cstdio>
#include <cstdlib>

#include "common/json_text.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::accept_errors([&] {
    const qm::Json value = qm::parse_json(qm::fuzz::as_text(data, size));
    // Non-finite numbers have no Http form; the file form keeps them.
    const std::string text = qm::to_json_text(value, qm::JsonStyle::FileUnicode);
    const qm::Json again = qm::parse_json(text);
    if (qm::to_json_text(again, qm::JsonStyle::FileUnicode) != text) {
      std::fprintf(stderr, "written form does not read back: %s\n", text.c_str());
      std::abort();
    }
    (void)qm::try_parse_json(qm::fuzz::as_text(data, size));
  });
  return 0;
}
