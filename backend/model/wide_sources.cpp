#include "model/wide_sources.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/audio_convert.hpp"
#include "model/record_fields.hpp"

namespace qm::model {

std::optional<std::string> wide_sources_warning(std::string_view format, std::span<const Json* const> regions) {
  // The paths are looked at where the records hold them: a bank whose
  // regions each have a file of their own held every path again here.
  std::unordered_set<std::string_view> seen;
  seen.reserve(regions.size());
  std::size_t wide = 0;
  for (const Json* region : regions) {
    const Json& path = entry(*region, "absolute_path");
    if (!path.is_string() || !seen.insert(path.get_ref<const std::string&>()).second) continue;
    try {
      if (sound_file_info(path.get_ref<const std::string&>()).channels > 2) ++wide;
    } catch (const std::exception&) {
      // Unreadable: the writer's own check names it.
    }
  }
  if (wide == 0) return std::nullopt;
  return std::to_string(wide) +
         " source(s) of more than two channels were written with all their channels: " + std::string(format) +
         " copies each sample as it is, where the import plays only their first two (the left and right pair); a "
         "player may sound them otherwise.";
}

std::optional<std::string> wide_sources_warning(std::string_view format, const Json& regions) {
  if (!regions.is_array()) return std::nullopt;
  std::vector<const Json*> records;
  records.reserve(regions.size());
  for (const Json& region : regions) records.push_back(&region);
  return wide_sources_warning(format, records);
}

}  // namespace qm::model
