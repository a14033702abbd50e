#pragma once
// The SoundFont 2 route's answer once its bank is written and checked: the
// bank held open and sent from its descriptor, and the export's build folder
// removed while it goes out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/storage/workspace.hpp"
#include "http/http_core.hpp"

namespace qm::api {

// The verified bank, held open: the answer sends it from this descriptor
// after its build folder is gone. Reading hundreds of megabytes into one
// string first cost as much as staging all the samples, and held the whole
// bank in memory while it went out.
struct OpenBank {
  int fd = -1;
  std::uint64_t size = 0;
  OpenBank() = default;
  OpenBank(const OpenBank&) = delete;
  OpenBank& operator=(const OpenBank&) = delete;
  ~OpenBank();
};

// The bank at `path`, opened (never through a link); a file that is not a
// regular one is the export's 500.
std::shared_ptr<OpenBank> open_bank(const std::filesystem::path& path);

// Sends the bank's bytes as they are on disk, from the page cache to the
// connection where the server can. A bank that shrank, or that cannot be
// read, ends the answer short rather than pass for a whole bank.
void send_bank(const OpenBank& bank, http::StreamWriter& out);

// The build folder's removal, run on a thread of its own while the bank is
// sent from its open descriptor. The answer ends only once the folder is
// gone (finish()), and the folder goes however the sending ends: the
// removal is waited for when the last holder lets go. A run killed meanwhile
// leaves a folder the next start sweeps.
class BuildFolderRemoval {
 public:
  explicit BuildFolderRemoval(std::unique_ptr<app::ExportBuildFolder> build);
  BuildFolderRemoval(const BuildFolderRemoval&) = delete;
  BuildFolderRemoval& operator=(const BuildFolderRemoval&) = delete;
  ~BuildFolderRemoval() { wait(); }

  // Waits for the removal and says once how it went.
  void finish();

 private:
  void run() noexcept;
  void wait() noexcept {
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<app::ExportBuildFolder> build_;
  bool cleaned_ = false;
  bool reported_ = false;
  std::thread thread_;  // last: started once the rest is set up
};

}  // namespace qm::api
