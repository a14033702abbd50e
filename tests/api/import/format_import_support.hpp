#pragma once
// What the format import tests share: a backend of their own over scratch
// folders, requests to it, sine WAV sources, and looks at the allowed roots
// and the staging folder it leaves behind.
#include <gmock/gmock.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../common/ended_runs.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/value.hpp"

namespace qm::api::format_import {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
using qm::testing::url_encode;

inline constexpr const char* kToken = "format-import-token";

// A mono sine WAV of `frames` frames at 44.1 kHz (16-bit unless `format` says).
inline void sine_wav(const fs::path& path, double hz, int frames = 4410,
                     int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> samples(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * i / 44100.0));
  sf_writef_float(file, samples.data(), frames);
  sf_close(file);
}

// A file and the folders above it.
inline void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The frame count of a sound file libsndfile can open, -1 otherwise.
inline long long playable_frames(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return -1;
  sf_close(file);
  return info.frames;
}

inline std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

inline std::string real_text(const fs::path& path) { return fs::weakly_canonical(path).string(); }

// The roots file keeps a folder under a root only as that root, so a folder
// is allowed when a stored root is the folder itself or one of its parents.
inline bool root_covers(const std::string& root, const std::string& folder) {
  return folder == root || (folder.size() > root.size() && folder.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || folder[root.size()] == '/'));
}
MATCHER_P(CoversFolder, folder, "holds the folder or one of its parents") {
  const std::string wanted = real_text(folder);
  return std::any_of(arg.begin(), arg.end(), [&](const std::string& root) { return root_covers(root, wanted); });
}

class FormatImport : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::sweep_ended_runs("qm_format_import_");
    root_ = fs::temp_directory_path() /
            ("qm_format_import_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::remove_all(root_);
    for (const char* d : {"data", "tmp", "work", "home"}) fs::create_directories(root_ / d);
    root_ = fs::canonical(root_);
    // The backend works in a scratch folder of its own, so that files named
    // by relative paths can be put where it looks for them.
    fs::create_directories(backend_cwd());
    backend_ = start_backend(root_ / "data");
    ASSERT_TRUE(backend_ != nullptr) << "the backend did not start";
  }
  // A backend over the data folder `data`, ready, or null.
  std::unique_ptr<BackendProcess> start_backend(const fs::path& data) {
    fs::create_directories(data);
    const fs::path before = fs::current_path();
    fs::current_path(backend_cwd());
    auto backend = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", data.string()},
                                           {"QUILLMERE_SKIP_PREWARM", "1"},
                                           {"TMPDIR", (root_ / "tmp").string()},
                                           // A home of its own stops the search of an instrument's parent
                                           // folders inside this test's tree: above it lie the shared
                                           // temporary folder and other tests' samples of the same names.
                                           {"HOME", (root_ / "home").string()}},
        free_port());
    const bool ready = backend->wait_ready();
    fs::current_path(before);
    EXPECT_TRUE(ready) << backend->err();
    return ready ? std::move(backend) : nullptr;
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  std::pair<int, Json> post(const std::string& route, const Json& body) { return post_to(*backend_, route, body); }
  static std::pair<int, Json> post_to(BackendProcess& backend, const std::string& route, const Json& body) {
    auto r = http_request(backend.port(), "POST", route,
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          body.dump());
    return {r.status, Json::parse(r.body)};
  }
  // A raw upload; `filename` unset sends no X-Filename.
  std::pair<int, Json> upload(const std::string& route, const std::string& bytes,
                              const std::optional<std::string>& filename) {
    qm::testing::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken},
                                    {"Content-Type", "application/octet-stream"}};
    if (filename) headers.push_back({"X-Filename", *filename});
    auto r = http_request(backend_->port(), "POST", route, headers, bytes);
    return {r.status, Json::parse(r.body)};
  }
  // GET /api/project/load of `path`, with more query text when given.
  std::pair<int, Json> open(const std::string& path, const std::string& more_query = "") {
    auto r = http_request(backend_->port(), "GET", "/api/project/load?sfz_path=" + url_encode(path) + more_query,
                          {{"Authorization", std::string("Bearer ") + kToken}});
    return {r.status, Json::parse(r.body)};
  }
  // The status GET /api/audio answers for a file: 200 inside the allowed roots.
  int served(const std::string& path) {
    return http_request(backend_->port(), "GET", "/api/audio?path=" + url_encode(path),
                        {{"Authorization", std::string("Bearer ") + kToken}})
        .status;
  }
  // The persisted allowed roots, once `expected` is among them (they are
  // written after the answer), or as they are when it never shows.
  std::vector<std::string> persisted_roots(const std::optional<fs::path>& expected = std::nullopt) {
    const fs::path file = root_ / "data" / ".allowed_roots.json";
    std::vector<std::string> roots;
    for (int i = 0; i < (expected ? 250 : 10); ++i) {
      if (fs::exists(file)) {
        roots = Json::parse(qm::testing::read_text(file)).get<std::vector<std::string>>();
        if (expected && std::any_of(roots.begin(), roots.end(),
                                    [&](const std::string& root) { return root_covers(root, real_text(*expected)); }))
          return roots;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return roots;
  }
  // Files the staging step left in the backend's temporary folder.
  std::vector<std::string> staged_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) names.push_back(e.path().filename().string());
    return names;
  }
  // Every region a project holds at any depth, in document order.
  static std::vector<const Json*> all_regions(const Json& project) {
    std::vector<const Json*> out;
    std::function<void(const Json&)> walk = [&](const Json& value) {
      if (value.is_array()) {
        for (const Json& item : value) walk(item);
      } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (it.key() == "regions" && it.value().is_array()) {
            for (const Json& region : it.value()) {
              if (region.is_object()) out.push_back(&region);
              walk(region);
            }
          } else {
            walk(it.value());
          }
        }
      }
    };
    walk(project);
    return out;
  }

  // The opened project saved as a package with its samples into `folder`,
  // then opened by a backend on a fresh data folder after the first data
  // folder (where the import put its samples) is gone: every region at any
  // depth plays the bytes it played before, and nothing is missing.
  void expect_package_keeps_every_sample(const Json& opened, const fs::path& folder) {
    const std::vector<const Json*> regions = all_regions(opened);
    ASSERT_FALSE(regions.empty()) << opened.dump();
    std::vector<std::string> bytes;
    std::set<std::string> sources;
    for (const Json* region : regions) {
      const std::string path = region->value("absolute_path", std::string());
      ASSERT_TRUE(fs::is_regular_file(path)) << region->dump();
      bytes.push_back(qm::testing::read_text(path));
      sources.insert(path);
    }
    const fs::path package = folder / "Kept.qmp";
    const auto [status, saved] = post(
        "/api/project/save-package",
        {{"project_name", "Kept"}, {"package_path", package.string()}, {"embed_samples", true}, {"project", opened}});
    ASSERT_EQ(status, 200) << saved.dump();
    EXPECT_EQ(saved["embedded_samples"], sources.size()) << saved.dump();
    EXPECT_EQ(saved["left_out_samples"], Json::array());

    backend_.reset();
    fs::remove_all(root_ / "data");
    for (const std::string& source : sources) ASSERT_FALSE(fs::exists(source)) << source;
    backend_ = start_backend(root_ / "fresh-data");
    ASSERT_TRUE(backend_ != nullptr);
    const auto [open_status, reopened] = post("/api/project/load-package", {{"package_path", package.string()}});
    ASSERT_EQ(open_status, 200) << reopened.dump();
    EXPECT_EQ(reopened["missing_samples"], Json::array());
    const std::vector<const Json*> back = all_regions(reopened);
    ASSERT_EQ(back.size(), regions.size()) << reopened.dump();
    const std::string fresh = real_text(root_ / "fresh-data") + "/";
    for (std::size_t i = 0; i < back.size(); ++i) {
      const std::string path = back[i]->value("absolute_path", std::string());
      EXPECT_EQ(real_text(path).rfind(fresh, 0), 0u) << back[i]->dump();
      EXPECT_EQ(qm::testing::read_text(path), bytes[i]) << "region " << i << ": " << back[i]->dump();
    }
  }

  std::string log() const { return backend_->out(); }
  fs::path work() const { return root_ / "work"; }
  fs::path backend_cwd() const { return root_ / "cwd"; }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace qm::api::format_import
