#pragma once
// Writes a parsed EXS24 document back as the bytes that were read; typed
// changes are never written, and a block marked changed is refused.
#include <filesystem>
#include <string>

#include "formats/exs24/exs24_model.hpp"

namespace qm::formats::exs24 {

// Throws qm::NotImplementedError when a block is marked dirty.
std::string serialize_preserving(const EXSDocument& document);
// Replaces `path` (taken literally) atomically; a refused document leaves it
// untouched. Returns `path` as given. File-system failures are qm::OSError.
std::filesystem::path save_preserving(const EXSDocument& document, const std::filesystem::path& path);

}  // namespace qm::formats::exs24
