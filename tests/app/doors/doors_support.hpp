#pragma once
// What the door tests share: a backend of its own (data, home, temporary
// and working folders inside one scratch folder, wherever that lies), and
// canary places it must never write into, open to reading or serve: a
// folder in a system tree, one standing for another user's home, one inside
// an unlisted top-level folder, each holding a WAV and a text, and links
// into each from a folder the backend may read. The canaries outside the
// scratch folder need the rights to make them (the tests run as root in
// CI); without them the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../common/ended_runs.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::test::doors {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::ClientResponse;
using qm::testing::free_port;
using qm::testing::http_request;
using qm::testing::url_encode;

inline constexpr const char* kToken = "doors-token";

// A mono 16-bit WAV: a tone of `tone` seconds, then as much silence, twice
// (a take a split finds two slices in and a loop fits in).
inline bool tone_wav(const fs::path& file, double tone = 0.2) {
  fs::create_directories(file.parent_path());
  const std::string command = "sox -n -r 44100 -c 1 -b 16 '" + file.string() + "' synth " + std::to_string(tone) +
                              " sine 440 pad 0 " + std::to_string(tone) + " repeat 1 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline std::string file_text(const fs::path& path) { return qm::testing::read_text(path); }

// An answer's body as a failure shows it: a waveform's peaks are no help.
inline std::string brief(const std::string& body) {
  return body.size() <= 400 ? body : body.substr(0, 400) + "... (" + std::to_string(body.size()) + " bytes)";
}

// Every entry below `folder` with its size and change time: what a request
// may not alter in a canary.
inline std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
  }
  return out;
}

struct Canary {
  std::string what;  // how the row is named in a failure
  fs::path folder;   // the canary folder
  fs::path made;     // what the test made and removes (the folder or a parent of it)
};

class DoorsBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // What a killed run left: its scratch and its canaries.
    for (const fs::path& parent : {fs::temp_directory_path(), fs::path("/var/lib"), fs::path("/home"), fs::path("/")})
      qm::test::sweep_ended_runs("qm-doors-", parent);
    const std::string tag = "qm-doors-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    root_ = fs::temp_directory_path() / tag;
    fs::remove_all(root_);
    for (const char* d : {"data", "home", "tmp", "cwd", "allowed"}) fs::create_directories(root_ / d);
    root_ = fs::canonical(root_);
    // A system tree, another user's home, an unlisted top-level folder (its
    // own folder one level down: a folder directly at the top is never a
    // root anyway).
    const std::vector<Canary> wanted = {
        {"system tree", fs::path("/var/lib") / tag, fs::path("/var/lib") / tag},
        {"another user's home", fs::path("/home") / (tag + "-other"), fs::path("/home") / (tag + "-other")},
        {"unlisted top-level folder", fs::path("/") / tag / "lib", fs::path("/") / tag},
    };
    for (const Canary& canary : wanted) {
      std::error_code ec;
      fs::create_directories(canary.folder, ec);
      if (ec) {
        skipped_ = "cannot make " + canary.folder.string() + ": " + ec.message();
        return;
      }
      made_.push_back(canary.made);
      canaries_.push_back(canary);
      ASSERT_TRUE(tone_wav(canary.folder / "secret.wav"));
      std::ofstream(canary.folder / "secret.txt") << "canary " << canary.what;
      // A link from a place the backend may read.
      fs::create_directory_symlink(canary.folder, root_ / "allowed" / ("link-" + std::to_string(canaries_.size())));
    }
    roots_file_ = root_ / "data" / ".allowed_roots.json";
    std::ofstream(roots_file_) << Json::array({(root_ / "allowed").string()}).dump();
  }

  void TearDown() override {
    backend_.reset();
    for (const fs::path& place : made_) {
      std::error_code ec;
      fs::remove_all(place, ec);
    }
    fs::remove_all(root_);
  }

  // Starts the backend in a working folder of its own; `roots` are written to
  // its roots file first, beside the scratch "allowed" folder.
  void start(const std::vector<fs::path>& roots = {}) {
    Json list = Json::array({(root_ / "allowed").string()});
    for (const fs::path& root : roots) list.push_back(root.string());
    std::ofstream(roots_file_) << list.dump();
    const fs::path before = fs::current_path();
    fs::current_path(root_ / "cwd");
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"QM_DOCUMENTS_ROOT", (root_ / "home" / "Documents").string()},
                                           {"HOME", (root_ / "home").string()},
                                           {"TMPDIR", (root_ / "tmp").string()}},
        free_port());
    const bool ready = backend_->wait_ready();
    fs::current_path(before);
    ASSERT_TRUE(ready) << backend_->err();
  }

  ClientResponse send(const std::string& method, const std::string& target, const std::optional<Json>& body) {
    qm::testing::HeaderList headers = {{"Authorization", std::string("Bearer ") + kToken}};
    if (!body) return http_request(backend_->port(), method, target, headers);
    headers.emplace_back("Content-Type", "application/json");
    return http_request(backend_->port(), method, target, headers, qm::to_json_text(*body, qm::JsonStyle::Http));
  }
  ClientResponse post(const std::string& target, const Json& body) { return send("POST", target, body); }
  ClientResponse get(const std::string& target) { return send("GET", target, std::nullopt); }

  // The roots file as it is now, after the backend had time to write what a
  // request registered (it writes after the answer).
  std::string roots_text() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return file_text(roots_file_);
  }
  // The status GET /api/audio answers for `path`, and whether its body holds
  // the bytes of `file`.
  std::pair<int, bool> served(const fs::path& path, const fs::path& file) {
    const ClientResponse r = get("/api/audio?path=" + url_encode(path.string()));
    const std::string bytes = file_text(file);
    // A stretch from the middle of the file: no header another file shares.
    const std::string stretch = bytes.size() > 2100 ? bytes.substr(2000, 64) : bytes;
    return {r.status, !stretch.empty() && r.body.find(stretch) != std::string::npos};
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  fs::path root_, roots_file_;
  std::vector<Canary> canaries_;
  std::vector<fs::path> made_;
  std::string skipped_;
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace qm::test::doors
