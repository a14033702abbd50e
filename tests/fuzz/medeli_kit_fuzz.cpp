// Medeli drum kits: the parser on the bytes, then every section's zones
// grouped and decoded as the reader does. A parse may only refuse with
// VoiError.
#include "formats/medeli/kit_parser.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_zones.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace medeli = qm::formats::medeli;
  medeli::ParsedKit kit;
  try {
    kit = medeli::parse_kit(qm::fuzz::as_text(data, size));
  } catch (const medeli::VoiError&) {
    return 0;
  }
  for (const auto& section : kit.sections) {
    for (const auto& sound : medeli::group_sounds(section.zones)) {
      (void)medeli::channels_of(sound);
      for (const auto* zone : sound) {
        (void)medeli::entry_key_range(zone->entry);
        (void)medeli::kit_adsr_from_block(zone->block);
        (void)medeli::adsr_from_block(zone->block);
      }
    }
  }
  // The whole reader on the file, into a store of its own: region
  // building and WAV writing see every hostile file the parse accepts.
  qm::fuzz::RunFolder folder;
  const auto file = folder.write("input.kit", qm::fuzz::as_text(data, size));
  qm::fuzz::accept_errors([&] { (void)medeli::read_kit(file, folder.path() / "store"); });
  return 0;
}
