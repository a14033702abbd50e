// Monolith tables of contents over arbitrary bytes (behind the two
// signatures, so that the table itself is what varies) and the file-name
// cleaner over the names found. Every payload must lie inside the data.
#include <string>

#include "formats/kontakt/nki_monolith_toc.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kontakt = qm::formats::kontakt;
  const auto bytes = qm::fuzz::as_text(data, size);
  (void)kontakt::read_monolith_toc(bytes);
  // The same bytes with the signatures in place and the input from 272 on.
  std::string framed(std::string(kontakt::MONO_MTD_SIG) + std::string(256, '\0'));
  framed += bytes.substr(0, std::min<std::size_t>(16, bytes.size()));
  framed.resize(288, '\0');
  framed += std::string(kontakt::MONO_TOC_SIG);
  if (bytes.size() > 16) framed += bytes.substr(16);
  const qm::Json toc = kontakt::read_monolith_toc(framed);
  if (toc.is_null()) return 0;
  for (const qm::Json& entry : toc["entries"]) {
    const auto size = entry["size"].get<std::uint64_t>();
    const auto offset = entry["abs_offset"].get<std::uint64_t>();
    if (size > 0 && (offset > framed.size() || size > framed.size() - offset)) std::abort();
    const std::string name = kontakt::mono_safe_name(entry["name"]);
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.' || name.back() == ' ') std::abort();
  }
  return 0;
}
