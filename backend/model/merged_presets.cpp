/*
 * Tells whether regions come from two or more source presets and words the loss for a format that
 * holds one instrument. Both entry points hand their own way of reaching the i-th record to one
 * template, so a plain list and scattered records give the same text.
 */
#include "model/merged_presets.hpp"

#include <map>
#include <vector>

#include "common/text.hpp"
#include "model/sf2_region.hpp"

namespace qm::model {

namespace {

// `at(i)` is the i-th of `count` region records.
template <typename At>
std::optional<std::string> merged_presets_of(std::string_view format, std::size_t count, At at) {
  std::map<std::int64_t, std::string> presets;  // by source preset index
  std::vector<std::string> names;               // in the order first met
  for (std::size_t i = 0; i < count; ++i) {
    const auto preset = sf2_region_source_preset(at(i));
    // `emplace` succeeds only for an index not yet seen, so `names` gains one entry a preset. Two
    // presets of the same name but different index both count.
    if (preset && presets.emplace(preset->index, preset->name).second) names.push_back(preset->name);
  }
  if (presets.size() < 2) return std::nullopt;
  constexpr std::size_t SHOWN = 3;
  std::string shown;
  for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) shown += (i > 0 ? ", " : "") + quoted(names[i]);
  // Five presets show three names and " and 2 more", while the leading count stays 5.
  if (names.size() > SHOWN) shown += " and " + std::to_string(names.size() - SHOWN) + " more";
  return std::to_string(presets.size()) + " source preset(s) of a bank (" + shown +
         ") were written as one instrument: " + std::string(format) +
         " holds one, so their zones sound together. Export the bank to SoundFont 2 or GIG to keep its presets, "
         "or to EXS24 or Kontakt v3 for a file per preset.";
}

}  // namespace

std::optional<std::string> merged_presets_warning(std::string_view format, const Json& regions) {
  if (!regions.is_array()) return std::nullopt;
  // The return type is spelled out because a lambda without it would return a copy of each record.
  return merged_presets_of(format, regions.size(), [&](std::size_t i) -> const Json& { return regions[i]; });
}

std::optional<std::string> merged_presets_warning(std::string_view format, std::span<const Json* const> regions) {
  return merged_presets_of(format, regions.size(), [&](std::size_t i) -> const Json& { return *regions[i]; });
}

}  // namespace qm::model
