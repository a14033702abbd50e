// Kontakt v3 programs: locating and inflating a stream in arbitrary bytes,
// reading zones of arbitrary XML text beside an empty instrument folder, and
// the "file_ex2" decoder.
#include "common/text.hpp"
#include "formats/kontakt/kontakt_v3.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kontakt = qm::formats::kontakt;
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::RunFolder folder;
  const std::string nki = (folder.path() / "Fuzz.nki").string();
  if (auto xml = kontakt::find_kontakt_v3_xml(bytes)) {
    if (xml->size() > kontakt::V3_XML_MAX_BYTES) std::abort();
    qm::fuzz::accept_errors([&] { (void)kontakt::read_kontakt_v3(*xml, nki, "Fuzz"); });
  }
  const std::string text = qm::utf8_sanitize(bytes);
  qm::fuzz::accept_errors([&] { (void)kontakt::read_kontakt_v3(text, nki, "Fuzz"); });
  (void)kontakt::decode_kontakt_v3_file_ex2(kontakt::xml_unescape(text));
  (void)kontakt::kontakt_v3_zone_levels(text);
  return 0;
}
