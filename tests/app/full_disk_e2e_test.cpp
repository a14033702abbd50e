// Routes that write, outside the export frame and the package save, on a
// file system that is full: each answers 507 Insufficient Storage with the
// system's reason, never a 500 (a fault of ours) nor a 400 (a fault of the
// file the request named), and once there is room again none of them fails.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "../http/http_backend_process.hpp"
#include "../http/http_test_client.hpp"
#include "tests/common/ended_runs.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "full-disk-token";
constexpr const char* kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class FullDiskRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::sweep_ended_runs("qm_full_disk_");
    base_ = fs::temp_directory_path() / ("qm_full_disk_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    if (::mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=24m") != 0)
      GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    mounted_ = true;
    base_ = fs::canonical(base_);
    lib_ = base_ / "lib";
    for (const fs::path& dir : {lib_ / "out", base_ / "data", base_ / "home"}) fs::create_directories(dir);
    const std::string sox = "sox -n -r 44100 -b 16 -c 2 '" + (lib_ / "s.wav").string() + "' synth 1 sine 440";
    ASSERT_EQ(std::system(sox.c_str()), 0) << sox;
    std::ofstream(base_ / "data" / ".allowed_roots.json") << "[\"" << lib_.string() << "\"]";
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (base_ / "data").string()},
                                           {"HOME", (base_ / "home").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    if (mounted_) ::umount2(base_.c_str(), MNT_DETACH);
    fs::remove_all(base_);
  }

  // Fills the file system to its last byte.
  void fill() {
    std::ofstream filler(base_ / "filler", std::ios::binary);
    const std::string block(64 * 1024, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

  qm::testing::ClientResponse post(const std::string& route, const Json& body) {
    return http_request(backend_->port(), "POST", route,
                        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                        to_json_text(body, JsonStyle::Http));
  }

  fs::path base_, lib_;
  bool mounted_ = false;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(FullDiskRoutes, EveryWriteAnswers507WithTheSystemsReason) {
  const std::string wav = (lib_ / "s.wav").string();
  const std::string out = (lib_ / "out").string();
  struct Case {
    std::string route;
    Json body;
  };
  std::vector<Case> cases = {
      // Settings files in the application-data folder.
      {"/api/settings/plugin-paths", {{"paths", Json::array({lib_.string()})}}},
      {"/api/plugins/blacklist", {{"path", (lib_ / "x.vst3").string()}, {"name", "x"}}},
      {"/api/plugins/category", {{"path", (lib_ / "x.vst3").string()}, {"category", "effect"}}},
      // Sample processing writing WAVs beside their source or into a folder.
      {"/api/process/normalize", {{"sample_path", wav}}},
      {"/api/process/trim", {{"sample_path", wav}}},
      {"/api/process/split-wave", {{"sample_path", wav}}},
      {"/api/process/convert-format",
       {{"output_dir", out}, {"items", Json::array({{{"sample_path", wav}}})}, {"target_sample_rate", 22050}}},
      {"/api/process/swap-stereo-sides", {{"output_dir", out}, {"paths", Json::array({wav})}}},
      {"/api/process/merge-waves",
       {{"output_dir", out}, {"target", {{"sample_path", wav}}}, {"source", {{"sample_path", wav}}}}},
  };
  // An import unpacks its audio into the application-data folder.
  if (fs::exists(kBank)) cases.push_back({"/api/sf2/load", {{"sf2_path", kBank}}});
  fill();
  for (const Case& c : cases) {
    const auto answer = post(c.route, c.body);
    EXPECT_EQ(answer.status, 507) << c.route << " " << answer.body;
    EXPECT_NE(answer.body.find("No space left on device"), std::string::npos) << c.route << " " << answer.body;
  }
  // Room again: the same requests no longer fail for want of it.
  fs::remove(base_ / "filler");
  for (const Case& c : cases) {
    const auto answer = post(c.route, c.body);
    EXPECT_LT(answer.status, 500) << c.route << " " << answer.body;
  }
}

}  // namespace
}  // namespace qm::app
