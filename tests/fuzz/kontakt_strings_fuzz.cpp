// Sample names read from the raw bytes of an instrument: every answer is a
// non-empty file name without "/", each name once regardless of case.
#include <set>

#include "common/text.hpp"
#include "formats/kontakt/sample_search.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto names = qm::formats::kontakt::extract_sample_strings(qm::fuzz::as_text(data, size));
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (name.empty() || name.find('/') != std::string::npos || name.size() > size) std::abort();
    if (!seen.insert(qm::to_lower(name)).second) std::abort();
  }
  return 0;
}
