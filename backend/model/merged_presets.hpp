#pragma once
// A bank read back whole, sent to a writer whose file holds one instrument:
// its presets' zones sound together, which the writer names.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::model {

// "<n> source preset(s) of a bank (<the first names>) were written as one
// instrument: <format> holds one, so their zones sound together ...",
// counting the distinct source presets (sf2_region_source_preset) of
// `regions`; nullopt for fewer than two.
std::optional<std::string> merged_presets_warning(std::string_view format, const Json& regions);
// The same over records that lie where they are, in several lists.
std::optional<std::string> merged_presets_warning(std::string_view format, std::span<const Json* const> regions);

}  // namespace qm::model
