#pragma once
// Reading a Medeli voice (.voi): one region per sound with its audio in the
// shared sample store, and the header's differences from the writer's
// template so that an export can give the voice its header back.
#include <filesystem>
#include <optional>

#include "common/value.hpp"

namespace qm::formats::medeli {

// {name, format "medeli_voi", regions, sample_dir, medeli_header,
// zone_count}. The audio goes to the default store, or to a store without
// index on `extract_dir` when that is given and not empty. VoiError for a
// malformed voice (a zone rate outside 1000-768000 Hz included), before
// anything is written; the file system's error for a file that cannot be
// read, what is no regular file included.
qm::Json read_voi(const std::filesystem::path& voi_path, std::optional<std::filesystem::path> extract_dir = {});

}  // namespace qm::formats::medeli
