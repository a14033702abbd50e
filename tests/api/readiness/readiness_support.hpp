#pragma once
// Shared by the readiness route tests: a scratch folder, the stand-in
// one-shot worker, and the process-wide allowed roots kept in the scratch
// folder so that no test writes the user's state file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/storage/allowed_roots.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::api::testing {

namespace fs = std::filesystem;

using Scratch = qm::test::TempDir;

inline std::string fake_worker() { return std::string(QM_TEST_BUILD_DIR) + "/tests/tools/qm-fake-worker"; }

// The stand-in worker's command line with `args`.
inline std::vector<std::string> fake_command(std::vector<std::string> args) {
  args.insert(args.begin(), fake_worker());
  return args;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Allowed roots whose state file lives in the scratch folder.
inline void use_scratch_roots(const Scratch& scratch) {
  app::install_allowed_roots(std::make_shared<app::AllowedRoots>((scratch.path() / "roots.json").string(),
                                                                 (scratch.path() / "legacy_roots.json").string()));
}

// A hardware sampling request for the synth on port "Poly" writing into
// `output_dir`: three notes of one velocity; `fields` replace its values.
inline Json hardware_request(const fs::path& output_dir, const Json& fields = Json::object()) {
  Json raw{{"output_dir", output_dir.string()},
           {"project_name", "Poly Six"},
           {"sustain_time", 1.0},
           {"release_time", 0.5},
           {"sample_rate", 0},
           {"trim_silence", false},
           {"trim_threshold", -60.0},
           {"start_note", 48},
           {"end_note", 72},
           {"step_size", 12},
           {"velocities", {100}},
           {"hardware", {{"midi_port_name", "Poly"}}}};
  for (auto& [k, v] : fields.items()) raw[k] = v;
  return app::bind_model("HardwareSamplePayload", raw);
}

}  // namespace qm::api::testing
