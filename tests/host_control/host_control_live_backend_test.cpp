// The built backend itself: its start-up prewarm fills the standby pool of
// its own launch command, and the shutdown route leaves no worker behind.
#include <gtest/gtest.h>

#include "../http/http_backend_process.hpp"
#include "../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "host_control_support.hpp"

namespace qm::sampling {
namespace {

using namespace std::chrono_literals;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

const std::string kToken = "host-control-token";

// Searches the whole process list by command line and not by parent, so a worker that outlives its
// backend is still found.
std::vector<ProcessRow> with_flag(const std::string& flag) {
  std::vector<ProcessRow> out;
  for (const auto& row : list_processes_for_sweep()) {
    if (runtime::carries_runtime_flag(row.line, flag)) out.push_back(row);
  }
  return out;
}

TEST(HostControlBackend, PrewarmFillsThePoolAndShutdownLeavesNoWorker) {
  REQUIRE_JACK();
  // The process id keeps the flag distinct from that of another run at the same time: process 4321
  // looks for "--qm-runtime=hostctl4321".
  const std::string runtime = "hostctl" + std::to_string(::getpid());
  const std::string flag = "--qm-runtime=" + runtime;
  BackendProcess be({{"QM_INTERNAL_TOKEN", kToken}, {"QUILLMERE_SKIP_PREWARM", "0"}, {"QM_RUNTIME_ID", runtime}},
                    free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  // The standby count below is taken once and not polled, so the pool needs this time to fill; an
  // exact match then also catches surplus workers.
  std::this_thread::sleep_for(3s);
  std::size_t standby = 0;
  for (const auto& row : with_flag(flag)) {
    if (row.ppid == be.pid() && row.line.find("--qm-worker plugin_host --standby") != std::string::npos) ++standby;
  }
  EXPECT_EQ(standby, 4u) << be.out();

  auto reply = http_request(be.port(), "POST", "/api/shutdown", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(parse_json(reply.body), Json::parse(R"({"status": "stopping"})"));
  auto status = be.wait_exit(15s);
  // Stops here on a timeout, since the next line dereferences the status.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Polled because workers may take a moment to end after the backend has exited.
  EXPECT_TRUE(testing::eventually([&] { return with_flag(flag).empty(); }, 3s))
      << "left behind: " << (with_flag(flag).empty() ? "" : with_flag(flag).front().line);
}

}  // namespace
}  // namespace qm::sampling
