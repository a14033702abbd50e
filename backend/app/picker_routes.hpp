#pragma once
// The four file-picker routes: folder, one file, several audio files, a save
// name. Every outcome is a picker result with status 200.
#include <string>
#include <string_view>

namespace qm::app {

// The folder a dialog opens in: "" counts as "~", "~"/"~user" expanded, and a
// missing path or a file gives the home folder.
std::string picker_initial_folder(std::string_view initial_dir);

// Binds browse_folder, browse_file, browse_audio_files and browse_save_file.
void bind_picker_handlers();

}  // namespace qm::app
