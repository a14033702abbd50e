#pragma once
// The four file-picker routes: folder, one file, several audio files, a save
// name. Every outcome is a picker result with status 200.
#include <string>
#include <string_view>

namespace qm::api {

// The folder a dialog opens in: "" counts as "~", "~"/"~user" expanded, and a
// missing path or a file gives the home folder.
std::string picker_initial_folder(std::string_view initial_dir);

// Binds browse_folder, browse_file, browse_audio_files and browse_save_file to
// their rows of the route table. Call once before the server starts.
void install_picker_routes();

}  // namespace qm::api
