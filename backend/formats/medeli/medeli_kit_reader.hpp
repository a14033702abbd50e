#pragma once
// Reading a Medeli drum kit (.kit): each drum key's sounds as regions that
// play exactly that key, tuned by the block's coarse and fine tune, with the
// key's choke group and the kit envelope rule, and what the kit writer needs
// to write the kit back.
#include <filesystem>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::formats::medeli {

// {name, format "medeli_kit", regions, sample_dir, key_count}; stores and
// failures as read_voi has them ("key <key>: zone <j>: sample rate ..." for
// a rate outside 1000-768000 Hz).
qm::Json read_kit(const std::filesystem::path& kit_path, std::optional<std::filesystem::path> extract_dir = {});

// The fingerprint of a copy of the region with no root key and no loop: a
// drum zone's fingerprint ignores both.
std::string kit_fingerprint(const qm::Json& region);

}  // namespace qm::formats::medeli
