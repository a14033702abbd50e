// The backend started over a voice-XML cache left by an earlier run removes
// it before it serves and says how many entries it held.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/http/http_backend_process.hpp"

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;

TEST(PpfBackendStart, ClearsTheStaleVoiceXmlCache) {
  const fs::path data = fs::temp_directory_path() / ("qm_ppf_e2e_" + std::to_string(::getpid()));
  fs::remove_all(data);
  const fs::path cache = data / "ppf-uvf";
  fs::create_directories(cache);
  for (const char* name : {"aa.uvf", "bb.uvf", "cc.uvf.1a2b.part", "readme.txt"}) std::ofstream(cache / name) << "x";
  BackendProcess be({{"QM_INTERNAL_TOKEN", "ppf-e2e-token"}, {"QUILLMERE_USER_DATA", data.string()}}, free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  EXPECT_NE(be.out().find("[PPF] cleared 3 stale voice-XML cache entrie(s)\n"), std::string::npos) << be.out();
  EXPECT_FALSE(fs::exists(cache));
  be.signal(SIGTERM);
  EXPECT_EQ(be.wait_exit().value_or(-1), 0);
  fs::remove_all(data);
}
