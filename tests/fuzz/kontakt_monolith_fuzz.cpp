// Monolith tables of contents over arbitrary bytes: once as they come, and
// once behind the two signatures with a small entry count taken from the
// first byte, so that the table and payloads themselves are what varies.
// Every payload must lie inside the data and every cleaned name be safe.
#include <string>

#include "formats/kontakt/nki_monolith_toc.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kontakt = qm::formats::kontakt;
  const auto bytes = qm::fuzz::as_text(data, size);
  (void)kontakt::read_monolith_toc(bytes);
  if (size < 9) return 0;
  std::string framed(kontakt::MONO_TOC_BASE, '\0');
  framed.replace(0, 16, kontakt::MONO_MTD_SIG);
  framed[kontakt::MONO_MTD_COUNT_OFFSET] = static_cast<char>(data[0] % 8 + 1);
  framed.replace(kontakt::MONO_MTD_PAYLOAD_OFFSET, 8, bytes.substr(1, 8));
  framed.replace(kontakt::MONO_TOC_SIG_OFFSET, 16, kontakt::MONO_TOC_SIG);
  framed += bytes.substr(9);
  const qm::Json toc = kontakt::read_monolith_toc(framed);
  if (toc.is_null()) return 0;
  for (const qm::Json& entry : toc["entries"]) {
    const auto entry_size = entry["size"].get<std::uint64_t>();
    const auto offset = entry["abs_offset"].get<std::uint64_t>();
    if (entry_size > 0 && (offset > framed.size() || entry_size > framed.size() - offset)) std::abort();
    const std::string name = kontakt::mono_safe_name(entry["name"]);
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.' || name.back() == ' ') std::abort();
  }
  return 0;
}
