/*
 * Finds Kontakt frames by scanning the bytes for known tags and keeping those whose header and
 * size fit the data. parse_kontakt_chunks returns them as a flat JSON array, from which
 * kontakt_tree_tags counts tags and locate_zone_payload measures the largest DSIN payload.
 * parse_zones_from_chunks does not use that array: it scans raw bytes with its own tag list and
 * accepts a record by its key and velocity ranges.
 */
#include "formats/kontakt/kontakt_chunks.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "common/numeric.hpp"

namespace qm::formats::kontakt {

namespace {

// Has no bounds check of its own: the caller must make sure that four bytes exist at `at`.
std::uint32_t u32_at(std::string_view data, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  return v;
}

// Header length of the frame whose tag is at `at`, 0 for no frame tag.
std::size_t header_length(std::string_view tag) {
  // The tag is the last four bytes of its header, so a frame begins 12 bytes before a 16-byte
  // header's tag and 8 before DSIN.
  if (tag == "hsin" || tag == "4KIN") return 16;
  if (tag == "DSIN") return 12;
  return 0;
}

}  // namespace

Json parse_kontakt_chunks(std::string_view data, std::size_t start, std::optional<std::size_t> end_arg) {
  const std::size_t end = std::min(end_arg.value_or(data.size()), data.size());
  Json nodes = Json::array();
  for (std::size_t pos = start; pos <= end && end - pos >= 4 && nodes.size() < KONTAKT_MAX_NODES;) {
    const std::string_view tag = data.substr(pos, 4);
    const std::size_t header = header_length(tag);
    // Wraps to a huge value when there is no tag, so the test for header 0 has to stay first in
    // the condition below.
    const std::size_t back = header - 4;
    if (header == 0 || pos < start + back || pos - back + 8 > end) {
      ++pos;
      continue;
    }
    const std::size_t frame = pos - back;
    const std::uint32_t size = u32_at(data, frame);
    const std::uint32_t version = u32_at(data, frame + header - 8);
    // A 16-byte header's size counts from the frame start, a 12-byte header's from the payload.
    // With the frame at 100 and size 50, the payload is 116 to 150 in the first case and 112 to
    // 162 in the second.
    const std::size_t data_start = pos + 4;
    // 64-bit sums: a size near 2^32 must not wrap.
    const std::uint64_t data_end = header == 16 ? std::uint64_t{frame} + size : std::uint64_t{data_start} + size;
    if (size == 0 || data_end > end || data_end < data_start) {
      ++pos;
      continue;
    }
    Json node = Json::object();
    node["tag"] = std::string(tag);
    node["offset"] = frame;
    node["size"] = size;
    node["version"] = version;
    node["data_start"] = data_start;
    node["data_end"] = data_end;
    nodes.push_back(std::move(node));
    // Steps over the tag only, not the payload, so frames nested inside this one are found too and
    // follow it in the list.
    pos += 4;
  }
  return nodes;
}

Json kontakt_tree_for_patch(std::string_view patch) { return parse_kontakt_chunks(patch); }

Json kontakt_tree_tags(const Json& nodes, Json* out) {
  Json local = Json::object();
  // With `out` given, counts add to what it already holds, so several lists can be summed; the
  // return value is a copy of the totals.
  Json& counts = out != nullptr ? *out : local;
  for (const Json& node : nodes) {
    const std::string tag = node.value("tag", "");
    counts[tag] = counts.value(tag, 0) + 1;
  }
  return counts;
}

Json locate_zone_payload(std::string_view patch) {
  const Json tree = kontakt_tree_for_patch(patch);
  const Json* best = nullptr;
  for (const Json& node : tree) {
    if (node["tag"] != "DSIN") continue;
    // The strict comparison keeps the first of several payloads of equal size.
    if (best == nullptr || node["size"].get<std::uint64_t>() > (*best)["size"].get<std::uint64_t>()) best = &node;
  }
  if (best == nullptr) return nullptr;
  const auto from = (*best)["data_start"].get<std::size_t>();
  const auto to = (*best)["data_end"].get<std::size_t>();
  if (to <= from) return nullptr;
  const std::string_view payload = patch.substr(from, to - from);
  std::array<std::uint64_t, 256> counts{};
  for (char c : payload) ++counts[static_cast<unsigned char>(c)];
  const auto total = static_cast<double>(payload.size());
  double entropy = 0.0;
  for (std::uint64_t count : counts) {
    // The logarithm of 0 is infinite, so absent byte values are skipped. The sum runs from 0 for
    // one repeated byte to 8 for an even spread over all 256.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    entropy -= p * std::log2(p);
  }
  const double zero_share = static_cast<double>(counts[0]) / total;
  Json summary = Json::object();
  summary["offset"] = from;
  summary["size"] = (*best)["size"];
  summary["version"] = (*best)["version"];
  summary["entropy_bits"] = round_to(entropy, 2);
  summary["zero_byte_pct"] = round_to(100.0 * static_cast<double>(counts[0]) / total, 1);
  summary["looks_compressed"] = entropy > 7.5 && zero_share < 0.02;
  return summary;
}

Json parse_kontakt_zones(std::string_view patch) {
  // The zone table sits inside a compressed preset payload whose format is
  // not decoded, so a tree never yields zones.
  if (patch.size() < 64) return nullptr;
  return nullptr;
}

Json parse_zones_from_chunks(std::string_view data) {
  Json zones = Json::array();
  const std::size_t n = data.size();
  // The test for n > 16 comes first because n - 16 is unsigned and would wrap for shorter input.
  for (std::size_t pos = 0; n > 16 && pos < n - 16;) {
    const std::string_view tag = data.substr(pos, 4);
    if (tag == "zone" || tag == "ZONE" || tag == "samp" || tag == "DSIN") {
      const std::string_view record = data.substr(pos + 4, 32);
      if (record.size() >= 20) {
        const auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(record[i])); };
        const int lo = byte(0), hi = byte(1), root = byte(2), lv = byte(3), hv = byte(4);
        // The tag may occur by chance, so the ranges decide: 36, 48, 40, 1, 127 is accepted, while
        // a low key of 48 with a high key of 36, or a low velocity of 0, is not.
        if (lo <= hi && hi <= 127 && root <= 127 && lv >= 1 && lv <= hv && hv <= 127) {
          zones.push_back(
              Json{{"low_key", lo}, {"high_key", hi}, {"root_key", root}, {"low_vel", lv}, {"high_vel", hv}});
          pos += 32;
          continue;
        }
      }
    }
    ++pos;
  }
  return zones;
}

}  // namespace qm::formats::kontakt
