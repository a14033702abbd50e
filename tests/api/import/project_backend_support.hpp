#pragma once
// What the end-to-end tests of opening projects and instruments share: a
// backend of their own over a scratch folder "<temp>/<prefix><pid>" (with
// "data", "tmp" and "work" folders inside), GET /api/project/load on it, and
// files written where a test names them.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/value.hpp"

namespace qm::api::project_backend {

namespace fs = std::filesystem;

// A file and the folders above it.
inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What a suite's backend differs in: the scratch folder's prefix, the
// internal token, and the folders and environment it needs beside the
// common ones.
struct BackendSetup {
  std::string prefix;
  std::string token;
  std::vector<std::string> extra_folders = {};
  std::map<std::string, std::string> extra_env = {};
};

class ProjectBackend : public ::testing::Test {
 protected:
  explicit ProjectBackend(BackendSetup setup) : setup_(std::move(setup)) {}

  void SetUp() override {
    root_ = fs::temp_directory_path() / (setup_.prefix + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"data", "tmp", "work"}) fs::create_directories(root_ / d);
    for (const std::string& d : setup_.extra_folders) fs::create_directories(root_ / d);
    std::map<std::string, std::string> env = setup_.extra_env;
    env["QM_INTERNAL_TOKEN"] = setup_.token;
    env["QUILLMERE_USER_DATA"] = (root_ / "data").string();
    env["TMPDIR"] = (root_ / "tmp").string();
    backend_ = std::make_unique<qm::testing::BackendProcess>(env, qm::testing::free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  std::string bearer() const { return "Bearer " + setup_.token; }

  // GET /api/project/load of `path`, with `search` as the sample search folder when given.
  std::pair<int, Json> open(const fs::path& path, const std::string& search = "") {
    std::string target = "/api/project/load?sfz_path=" + qm::testing::url_encode(path.string());
    if (!search.empty()) target += "&sample_search_dir=" + qm::testing::url_encode(search);
    auto r = qm::testing::http_request(backend_->port(), "GET", target, {{"Authorization", bearer()}});
    return {r.status, Json::parse(r.body)};
  }
  fs::path work() const { return root_ / "work"; }

  BackendSetup setup_;
  fs::path root_;
  std::unique_ptr<qm::testing::BackendProcess> backend_;
};

}  // namespace qm::api::project_backend
