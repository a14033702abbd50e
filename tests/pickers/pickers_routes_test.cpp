// The picker routes on Linux, driven over HTTP against the real backend, and
// the folder every dialog opens in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../app/http_backend_process.hpp"
#include "../app/http_test_client.hpp"
#include "api/desktop/picker_routes.hpp"
#include "app/storage_paths.hpp"
#include "common/json_text.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::app::expand_user;
using qm::app::home_folder;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

TEST(PickerInitialFolder, ExpandsAndFallsBackToHome) {
  const std::string home = home_folder();
  ASSERT_FALSE(home.empty());
  const fs::path dir = fs::temp_directory_path() / ("qm_picker_init_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", home},
      {"~", home},
      {"~/qm-no-such-folder-here", home},
      {(dir / "sub").string(), (dir / "sub").string()},
      {(dir / "file.txt").string(), home},
      {(dir / "missing").string(), home},
      {"~qm-no-such-user-x/a", home},
  };
  for (const auto& c : cases) EXPECT_EQ(picker_initial_folder(c.in), c.want) << c.in;
  const char* user = std::getenv("USER");
  if (user && *user) {
    EXPECT_EQ(picker_initial_folder(std::string("~") + user), expand_user(std::string("~") + user));
  }
  fs::remove_all(dir);
}

TEST(PickerRoutesLinux, AnswerUnavailableAtOnceWithoutStartingADialog) {
  // Fakes that would leave a mark if any route started them.
  const fs::path fakes = fs::temp_directory_path() / ("qm_picker_fakes_" + std::to_string(::getpid()));
  fs::create_directories(fakes);
  for (const char* name : {"osascript", "powershell"}) {
    std::ofstream(fakes / name) << "#!/bin/sh\ntouch '" << (fakes / "started").string() << "'\necho /x\n";
    fs::permissions(fakes / name, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  BackendProcess be({{"QM_INTERNAL_TOKEN", "tok"}, {"PATH", fakes.string() + ":" + (path ? path : "")}}, free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const qm::testing::HeaderList auth = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};

  const std::string unavailable = R"("cancelled":false,"error":"File pickers are not available on this platform."})";
  struct Case {
    const char* route;
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"/api/browse-folder", R"({"initial_dir":"~"})", R"({"path":null,)" + unavailable},
      {"/api/browse-folder", "{}", R"({"path":null,)" + unavailable},
      {"/api/browse-file", R"({"extensions":["sfz"],"prompt":"Pick"})", R"({"path":null,)" + unavailable},
      {"/api/browse-audio-files", R"({"initial_dir":"","prompt":""})", R"({"paths":[],)" + unavailable},
      {"/api/browse-save-file", R"({"suggested_name":"kit.sfz"})", R"({"path":null,)" + unavailable},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = http_request(be.port(), "POST", c.route, auth, c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.route;
    EXPECT_EQ(r.status, 200) << c.route;
    EXPECT_EQ(to_json_text(parse_json(r.body), JsonStyle::Http), c.want) << c.route << " " << r.body;
  }
  // Bodies of the wrong shape are refused before any handler runs.
  for (const auto& [route, body] : std::vector<std::pair<const char*, const char*>>{
           {"/api/browse-folder", R"({"initial_dir":5})"},
           {"/api/browse-file", R"({"extensions":"sfz"})"},
           {"/api/browse-save-file", R"({"suggested_name":null})"}}) {
    auto r = http_request(be.port(), "POST", route, auth, body);
    EXPECT_EQ(r.status, 422) << route << " " << r.body;
    EXPECT_TRUE(parse_json(r.body).contains("detail")) << r.body;
  }
  EXPECT_FALSE(fs::exists(fakes / "started"));
  fs::remove_all(fakes);
}

}  // namespace
}  // namespace qm::api
