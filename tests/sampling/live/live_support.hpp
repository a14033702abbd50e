#pragma once
// What the live worker's capture tests share: a scratch output folder and a
// plan job.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/value.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::sampling::testing {

// An output folder the capture makes itself: a name not taken yet, inside a
// fresh temporary folder.
struct OutputFolder {
  qm::test::TempDir scratch{"qm-live-capture"};
  std::filesystem::path path = scratch.path() / "out";
};

inline Json capture_job(int note, int velocity, int lo_vel, int hi_vel) {
  return Json{{"note", note},
              {"velocity", velocity},
              {"lo_key", note - 1},
              {"hi_key", note + 1},
              {"lo_vel", lo_vel},
              {"hi_vel", hi_vel},
              {"output_filename", "Cap_" + std::to_string(note) + "_" + std::to_string(velocity) + ".wav"}};
}

}  // namespace qm::sampling::testing
