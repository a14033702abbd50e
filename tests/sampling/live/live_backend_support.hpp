#pragma once
// The built backend with a private data folder and its own plug-in search
// folders, for end-to-end tests that load copies of the test synth into real
// live workers on the JACK server. Plug-ins are never loaded from the
// temporary folders, so the search folders live under the plug-in scratch
// base; the backend is stopped through its shutdown route so that its
// workers are stopped and reaped the way a user's quit does it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "../../host_control/host_control_support.hpp"
#include "../plugin_scratch.hpp"
#include "qm_test_plugins.hpp"
#include "tests/tools/jack_required.hpp"

namespace qm::sampling::testing {

class LiveBackendTest : public ::testing::Test {
 protected:
  // `stem` names the scratch folder and the backend's runtime id.
  explicit LiveBackendTest(std::string stem) : stem_(std::move(stem)), token_(stem_ + "-token") {}

  // Derived fixtures call this first and return when it skipped or failed.
  void SetUp() override {
    REQUIRE_JACK();
    root_ = qm::testing::plugin_scratch_base() / (stem_ + "_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(data_.path());
  }
  void TearDown() override {
    if (be_) {
      qm::testing::http_request(be_->port(), "POST", "/api/shutdown", auth());
      be_->wait_exit(15s);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool set_up_failed() const { return IsSkipped() || HasFatalFailure(); }

  // A copy of the test synth (or of `bundle`) in `folder`; returns the
  // bundle's path.
  static std::string copy_test_synth(const fs::path& folder, const fs::path& bundle = QM_TEST_SYNTH_BUNDLE) {
    const fs::path dest = folder / bundle.filename();
    fs::create_directories(folder);
    fs::copy(bundle, dest, fs::copy_options::recursive);
    return dest.string();
  }

  // Starts the backend with `search` as its plug-in search folders.
  void start_backend(const std::vector<fs::path>& search) {
    std::ofstream list(data_.path() / "plugin_search_paths.json");
    list << "[";
    for (std::size_t i = 0; i < search.size(); ++i) list << (i ? ", " : "") << "\"" << search[i].string() << "\"";
    list << "]";
    list.close();
    be_ = std::make_unique<qm::testing::BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", token_},
                                           {"QUILLMERE_USER_DATA", data_.path().string()},
                                           {"QM_RUNTIME_ID", stem_ + std::to_string(::getpid())}},
        qm::testing::free_port());
    ASSERT_TRUE(be_->wait_ready()) << be_->err();
  }

  qm::testing::HeaderList auth() const { return {{"Authorization", "Bearer " + token_}}; }
  qm::testing::ClientResponse post(const std::string& target, const Json& body) {
    return qm::testing::http_request(be_->port(), "POST", target,
                                     {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                                     to_json_text(body, JsonStyle::Protocol));
  }
  // The reply's JSON, expecting `expected` as its status.
  Json post_json(const std::string& target, const Json& body, int expected = 200) {
    const auto reply = post(target, body);
    EXPECT_EQ(reply.status, expected) << target << " " << reply.body;
    return parse_json(reply.body);
  }
  Json plugin_status() {
    return parse_json(qm::testing::http_request(be_->port(), "GET", "/api/plugins/status", auth()).body);
  }
  // Whether the live plug-in becomes `path`, ready, while the backend and
  // its host show progress (`limit` is how long they may show none).
  bool ready_with(const std::string& path, std::chrono::milliseconds limit = 30s) {
    return be_->wait_until(
        [&] {
          const Json s = plugin_status();
          return s["state"] == "ready" && s["path"] == path;
        },
        limit);
  }

  std::string stem_;
  std::string token_;
  ScratchDir data_;
  fs::path root_;
  std::unique_ptr<qm::testing::BackendProcess> be_;
};

}  // namespace qm::sampling::testing
