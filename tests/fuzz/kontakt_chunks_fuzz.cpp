// Kontakt chunk frames over arbitrary bytes: the tree (whole and in a window
// taken from the input), its tag counts, the zone payload, the generic
// zone-record scan and the container test. Every node must lie in the data.
#include "formats/kontakt/kontakt_chunks.hpp"
#include "formats/kontakt/kontakt_container.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kontakt = qm::formats::kontakt;
  const auto bytes = qm::fuzz::as_text(data, size);
  const qm::Json tree = kontakt::parse_kontakt_chunks(bytes);
  for (const qm::Json& node : tree) {
    const auto start = node["data_start"].get<std::size_t>();
    const auto end = node["data_end"].get<std::size_t>();
    if (start > end || end > size || node["offset"].get<std::size_t>() > start) std::abort();
  }
  if (tree.size() > kontakt::KONTAKT_MAX_NODES) std::abort();
  (void)kontakt::kontakt_tree_tags(tree);
  if (size >= 2) {
    const std::size_t from = data[0] % (size + 1);
    const std::size_t to = from + data[1] * 7;
    (void)kontakt::parse_kontakt_chunks(bytes, from, to);
  }
  (void)kontakt::locate_zone_payload(bytes);
  (void)kontakt::parse_kontakt_zones(bytes);
  for (const qm::Json& zone : kontakt::parse_zones_from_chunks(bytes)) {
    if (zone["low_vel"].get<int>() < 1 || zone["high_key"].get<int>() > 127) std::abort();
  }
  (void)kontakt::is_kontakt_container(bytes);
  return 0;
}
