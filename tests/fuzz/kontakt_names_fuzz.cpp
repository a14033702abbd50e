// Sample-name readings over arbitrary UTF-8 names: note, hints, family name
// and the safe file name never fail, and what they answer stays in range.
#include "common/text.hpp"
#include "formats/kontakt/nki_monolith_toc.hpp"
#include "formats/kontakt/nki_name_hints.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kontakt = qm::formats::kontakt;
  const std::string name = qm::utf8_sanitize(qm::fuzz::as_text(data, size));
  if (const auto note = kontakt::mono_note_from_name(name)) {
    if (note->first < -1 || note->first > 12 || note->second < -9 || note->second > 9) std::abort();
  }
  const qm::Json hints = kontakt::mono_name_hints(name);
  if (hints["vel_high"].is_number() && (hints["vel_high"] < 1 || hints["vel_high"] > 127)) std::abort();
  if (kontakt::mono_group_name(name).empty()) std::abort();
  if (kontakt::mono_safe_name(name).empty()) std::abort();
  return 0;
}
