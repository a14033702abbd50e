// The backend program sweeps orphaned native sampling folders at start-up.
#include <optional>

#include "../../http/http_backend_process.hpp"
#include "native_support.hpp"

namespace qm::sampling::test {
namespace {

using NativeBackendStart = NativeRootTest;

TEST_F(NativeBackendStart, SweepsOrphansOnceAtStartUp) {
  const fs::path orphan = sessions() / std::string(32, '1');
  const fs::path live = sessions() / std::string(32, '2');
  for (const auto& p : {orphan, live}) fs::create_directories(p);
  write_text(orphan / ".owner", std::to_string(gone_pid()));
  write_text(live / ".owner", "1");
  qm::testing::BackendProcess backend(
      {{"QUILLMERE_USER_DATA", root_.string()}, {"QM_INTERNAL_TOKEN", "native-sweep-test"}}, qm::testing::free_port());
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const std::string line = "[NATIVE SAMPLING] removed 1 orphaned render dir(s)\n";
  // The sweep logs after the folder is gone: a stop in between loses the line.
  for (int i = 0; i < 500 && (fs::exists(orphan) || backend.out().find(line) == std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(live / ".owner"));
  backend.signal(SIGTERM);
  ASSERT_TRUE(backend.wait_exit().has_value());
  const std::string out = backend.out();
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::sampling::test
