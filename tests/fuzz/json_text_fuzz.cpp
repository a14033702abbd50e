// The JSON text reader behind request bodies, sidecars and project files:
// any text either fails with ValueError or reads as a value whose written
// form reads back to the same value. A text the library's own reader takes
// reads as the document it makes, kinds of number and key order included.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/json_text.hpp"
#include "fuzz_frame.hpp"

namespace {

bool same_document(const qm::Json& a, const qm::Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_document(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_document(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::accept_errors([&] {
    const qm::Json value = qm::parse_json(qm::fuzz::as_text(data, size));
    qm::Json library;
    bool library_read = true;
    try {
      library = qm::Json::parse(qm::fuzz::as_text(data, size));
    } catch (const qm::Json::exception&) {
      library_read = false;
    }
    if (library_read && !same_document(value, library)) {
      std::fprintf(stderr, "read otherwise than the library reads it\n");
      std::abort();
    }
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
