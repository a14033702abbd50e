#pragma once
// POST /api/project/open-folder: shows an exported file or folder inside the
// allowed roots in the desktop's file manager.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::api {

// The desktop's file-manager commands, one per way a platform shows an item.
// Each runs its command to the end and throws (500 detail as the message)
// when it cannot be started or fails.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // The enclosing folder opens with the item selected ("open -R").
  virtual void reveal(const std::string& path) = 0;
  // A file selected in its folder ("explorer /select,").
  virtual void select_file(const std::string& path) = 0;
  // The shell's default action on the path.
  virtual void start_file(const std::string& path) = 0;
  // The folder in the desktop's default opener ("xdg-open").
  virtual void open_folder(const std::string& path) = 0;
};

// A file-manager command whose program is not installed: the route answers
// 503 with the message, since installing the program is the remedy.
class FileManagerMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file manager of this build: `xdg-open` (found through PATH, run as
// argv without a shell, with the worker environment so the bearer token never
// reaches it) for open_folder; the other three are not available here. A run
// past `limit` has its process group killed and fails.
std::shared_ptr<FileManager> make_xdg_file_manager(std::chrono::milliseconds limit = std::chrono::seconds(30));

// The file manager the route uses (nullptr: make_xdg_file_manager()).
void set_file_manager(std::shared_ptr<FileManager> manager);

// The operating system's name, lower-cased ("linux" here).
std::string host_platform_name();

// The handler on the validated OpenFolderPayload record, with the manager
// and platform name given. Fails with HttpError 400/404/500, 503 for a
// missing opener.
Json open_project_folder(const Json& payload, FileManager& manager, std::string_view platform);
// The same with the installed manager and the host platform.
Json open_project_folder(const Json& payload);

void install_open_folder_route();

}  // namespace qm::api
