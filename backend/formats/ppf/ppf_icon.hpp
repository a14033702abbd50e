#pragma once
// The pack icon: the PNG a pack carries in its EICQ chunk. The caller's
// icon, else the installed one, else the icon of the pack the instrument was
// imported from; and the installation of a user's PNG, checked and
// normalised to the chunks a keyboard shows with a 72-dpi pHYs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::formats::ppf {

// The most of a source pack read to find its icon.
inline constexpr std::size_t ICON_SOURCE_READ_LIMIT = 4000000;

// length, type, data, CRC-32 over type and data.
std::string _png_chunk(std::string_view tag, std::string_view data);
// The signature and the kept chunks (IHDR, PLTE, tRNS, IDAT, IEND) in order,
// the 72-dpi pHYs right after the first IHDR, nothing after IEND.
// PpfExportError "not a PNG" or "PNG carries no IDAT — that is not an image".
std::string normalize_pack_icon(std::string_view blob);
// branding/pack-icon.png in the installation folder, whether or not it exists.
std::filesystem::path pack_icon_path();
// Checks, normalises and installs a user's PNG (written atomically, so a
// failure leaves the installed icon as it was); answers the installed path.
std::filesystem::path install_pack_icon(const std::filesystem::path& source_path);
// The EICQ data among a pack's header chunks (before its first BLOB, within
// its first 4,000,000 bytes); none on any file error or a file that is not
// a regular one.
std::optional<std::string> _icon_from_source(const std::filesystem::path& source_path);
// The icon a written pack gets; an empty answer or none means no EICQ.
std::optional<std::string> _resolve_pack_icon(const std::optional<std::string>& explicit_icon,
                                              const std::optional<std::filesystem::path>& source_path,
                                              std::vector<std::string>& warnings);

// The same two with the installed icon's path given: the installation
// folder of a test program is shared by all its cases.
std::filesystem::path install_pack_icon_at(const std::filesystem::path& source_path,
                                           const std::filesystem::path& installed);
std::optional<std::string> resolve_pack_icon_at(const std::optional<std::string>& explicit_icon,
                                                const std::optional<std::filesystem::path>& source_path,
                                                const std::filesystem::path& installed);

}  // namespace qm::formats::ppf
