#pragma once
// What the live worker's capture tests share: a scratch output folder and a
// plan job.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/value.hpp"

namespace qm::sampling::testing {

struct TempDir {
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("qm-live-capture-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter++));
    std::filesystem::remove_all(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  static inline int counter = 0;
};

inline Json capture_job(int note, int velocity, int lo_vel, int hi_vel) {
  return Json{{"note", note},     {"velocity", velocity}, {"lo_key", note - 1}, {"hi_key", note + 1},
              {"lo_vel", lo_vel}, {"hi_vel", hi_vel},     {"output_filename", "Cap_" + std::to_string(note) + "_" +
                                                                                 std::to_string(velocity) + ".wav"}};
}

}  // namespace qm::sampling::testing
