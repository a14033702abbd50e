#pragma once
// Sources of more than two channels (a surround take, a multi-microphone
// recording) sent to a writer that copies each sample file as it is: the
// import plays such a source as its first two channels, a left and right
// pair, and the file written holds every channel, which the writer names.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::model {

// "<n> source(s) of more than two channels were written with all their
// channels: <format> copies each sample as it is, where the import plays
// only their first two (the left and right pair); a player may sound them
// otherwise.", counting the distinct sample files ("absolute_path") of
// `regions` that hold more than two channels; nullopt for none. A file that
// cannot be read is not counted (its writer names it).
std::optional<std::string> wide_sources_warning(std::string_view format, const Json& regions);
// The same of records where they lie.
std::optional<std::string> wide_sources_warning(std::string_view format, std::span<const Json* const> regions);

}  // namespace qm::model
