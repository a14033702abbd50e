#pragma once
// The samples of a monolith copied out byte for byte into the private
// folder named by the file's content, under safe unique names, and reused
// by size when an earlier import of the same file wrote them.
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::kontakt {

// materialized-audio/NKI/<sha256 of data>-m1, created; nullopt when it
// cannot be named or created.
std::optional<std::string> mono_extract_dir(std::string_view data);

// {samples, written, reused, verified, failed}. Each payload is written
// through a unique temporary and renamed into place, so two imports of one
// file at once never leave a half-written sample under its name.
Json extract_monolith_samples(std::string_view data, const Json& toc, const std::string& dest_dir);

}  // namespace qm::formats::kontakt
