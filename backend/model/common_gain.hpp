#pragma once
// One gain applied to a set of merged sample files, all rewritten or none
// half-done: every new content is on disk before the first file is replaced.
#include <filesystem>
#include <functional>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::model {

inline constexpr const char* COMMON_GAIN_TEMP_PREFIX = "qm_merge_gain_";

// Rewrites every file as a 32-bit float WAV scaled by `gain_db`, keeping its
// channel count, frame count, rate and its sampler metadata (the "smpl" root
// key, tuning and loop, and the text, broadcast and cue chunks, which a
// gain leaves true), and returns the number of files rewritten. On any
// failure the temporary files are removed and the first error is raised;
// files already replaced keep their new content.
// `inspect`, when given, sees each file's scaled audio before it is
// written, and may refuse it by throwing.
int apply_common_gain(
    const std::vector<std::filesystem::path>& paths, const Json& gain_db,
    const std::function<void(const std::filesystem::path&, const AudioBuffer<double>&)>& inspect = {});

}  // namespace qm::model
