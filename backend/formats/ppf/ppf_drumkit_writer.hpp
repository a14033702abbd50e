#pragma once
// The drum-kit pack writer: one drum kit as a Yamaha PPF pack holding one
// DRUM_KIT voice, patched from a template voice, and the waves of its drums.
// Drums without a key, missing samples, round-robin takes past the first,
// zones stacked on another drum of the key, release takes and unmerged right
// halves of stereo drums are warnings, not failures: each kind of loss one
// line with its count.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::ppf {

struct PpfDrumKitOptions {
  std::string kit_name = "Quillmere Kit";
  std::string pack_title = "Quillmere Pack";
  std::optional<std::string> pack_guid;
  std::optional<std::string> icon_png;
  std::string voice_icon = "T009";
  std::optional<std::filesystem::path> source_path;  // the imported pack, for its icon only
};

// `drums`: records with key, name, regions and chokeGroup. Answers path,
// bytes, voices (1), drums, waves, regions and warnings. PpfExportError "no
// drums to export", "none of this kit's samples could be found on disk"
// (with the first warnings that say why), a malformed pack GUID, and the
// template's and samples' refusals; file-system errors pass through. The
// pack is written atomically and only once it is whole.
qm::Json write_ppf_drumkit(const qm::Json& drums, const std::filesystem::path& out_path, std::string_view template_xml,
                           const PpfDrumKitOptions& options = {});
// The same with the drums handed one at a time, in order: `next_drum` sets
// its argument to the next drum and answers true, or answers false when
// there is none left. Each drum is let go once its usable regions are kept,
// so a caller that makes its drums as they are asked for never holds them
// all (a bank's drum spread onto each key is tens of thousands of records).
qm::Json write_ppf_drumkit(const std::function<bool(qm::Json&)>& next_drum, const std::filesystem::path& out_path,
                           std::string_view template_xml, const PpfDrumKitOptions& options = {});

}  // namespace qm::formats::ppf
