#pragma once
// How both Medeli writers put a finished image on disk: through a unique
// temporary in the target's folder, synced and renamed over the target in
// one step, the temporary removed when anything fails. The old target stays
// as it was until the rename.
#include <filesystem>
#include <functional>
#include <string_view>

namespace qm::formats::medeli {

// `after_write` runs once every byte is in the temporary and before it is
// synced and renamed; whatever it throws leaves the target untouched and no
// temporary behind (the tests inject their failures there).
void write_export_image(const std::filesystem::path& out_path, std::string_view image,
                        const std::function<void()>& after_write = {});

}  // namespace qm::formats::medeli
