#pragma once
// The user's documents tree: "Quillmere Pro" in the Documents folder with
// "Projects", "Output" and "DrumPresets", the stored drum template beside
// them, the product folder of older versions, and the application-data
// fallback when there is no usable Documents folder. Every answer is
// computed afresh; only ensure_documents_tree creates folders.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::app {

inline constexpr std::string_view DEFAULT_DOCUMENTS_FOLDER_NAME = "Quillmere Pro";
inline constexpr std::string_view LEGACY_DOCUMENTS_FOLDER_NAME = "Quillmere";
inline constexpr std::array<std::string_view, 3> DOCUMENTS_SUBFOLDERS{"Projects", "Output", "DrumPresets"};
inline constexpr std::string_view DRUM_TEMPLATE_FILE_NAME = "genos-drum-template.ppf";

// QM_DOCUMENTS_ROOT (trimmed, "~" expanded) when absolute, in development
// runs only (`frozen` defaults to this build's form); else "".
std::string documents_override(std::optional<bool> frozen = std::nullopt);
// The Windows Documents known folder; "" on every other system.
std::string windows_known_documents();
// The override, the known folder, else ~/Documents (not tested); "" when
// there is no home folder.
std::string documents_folder();
// documents folder / "Quillmere Pro" when the documents folder exists, else "".
std::string documents_projects_root();
// The "Quillmere" folder of older versions when it exists as a folder, else "".
std::string legacy_documents_root();
// One of DOCUMENTS_SUBFOLDERS below the documents root (or the
// application-data root). ValueError "unknown documents subfolder: <quoted>".
std::string documents_subfolder(std::string_view name);
std::string default_projects_root();
// <documents root>/Templates/genos-drum-template.ppf; the file need not exist.
std::string user_drum_template_path();
// Creates the three folders (with parents); a folder that cannot be made is
// logged "[PROJECT FILES] could not create <name> folder <path>: <error>".
// Answers {name: path} for all three, in order.
Json ensure_documents_tree();
// Start-up hook: ensure_documents_tree, result dropped.
void ensure_documents_tree_on_startup();

}  // namespace qm::app
