// The autosave routes against real backends: a session's whole life over
// HTTP with the snapshots read back by unzip and Python's zipfile, two
// backends sharing one autosave folder, and a backend killed while it
// writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "../command_support.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// The same token goes into each backend's environment in start() and into the Bearer header that
// call() sends, so both ends follow this one constant.
constexpr const char* kToken = "autosave-token";
const std::string kBearer = std::string("Bearer ") + kToken;
// Run under Python on a snapshot, this script prints JSON from which the session test reads the
// member list, the parsed project document and the document's raw text.
const std::string kReader = std::string(QM_TEST_FIXTURES) + "/../tools/zip_reference_reader.py";

using qm::testing::quote;
using qm::testing::run;

// Each test works in a temporary folder named after the process id. Backends made by start() share
// its data folder, so one of them meets the snapshots and lease files another left behind.
class AutosaveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_autosave_e2e_" + std::to_string(::getpid()));
    // Process ids come round again: a folder left by a run that died before TearDown could hold
    // snapshots, and a first claim would then answer recovery_required instead of generation 0.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    folder_ = root_ / "data" / "autosave";
  }
  void TearDown() override {
    // The backends go first, so that the data folder is not deleted under a process still using
    // it.
    backends_.clear();
    fs::remove_all(root_);
  }

  // Held by unique_ptr, a backend keeps its address when the vector grows, so a reference from an
  // earlier start() outlives a later one, as TwoBackendsNeverShareALease needs.
  BackendProcess& start() {
    backends_.push_back(std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port()));
    EXPECT_TRUE(backends_.back()->wait_ready()) << backends_.back()->err();
    return *backends_.back();
  }

  // A null body is sent as no body at all, not as the text "null". The answer is parsed whatever
  // its status, so a reply that is not JSON throws here; the writer thread of the kill test relies
  // on catching that.
  static std::pair<int, Json> call(BackendProcess& b, const std::string& method, const std::string& target,
                                   const Json& body = Json()) {
    auto r = http_request(b.port(), method, target, {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                          body.is_null() ? std::string() : to_json_text(body, JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }

  // The revision is kept apart from the generation: expected 0 sends revision 10, while the
  // answer's server_generation is 1, so an answer that mixed the two up would show.
  static Json write_body(const std::string& token, std::int64_t expected, Json project) {
    return Json{{"session_id", "tab one"},       {"project_name", "Song"}, {"revision", expected + 10},
                {"project", std::move(project)}, {"lease_token", token},   {"expected_generation", expected}};
  }

  fs::path root_, folder_;
  std::vector<std::unique_ptr<BackendProcess>> backends_;
};

TEST_F(AutosaveRoutes, SessionLifeOverHttp) {
  BackendProcess& b = start();
  auto [claim_status, claim] = call(b, "POST", "/api/autosave/claim", {{"session_id", "tab one"}});
  ASSERT_EQ(claim_status, 200) << claim.dump();
  const std::string token = claim["lease_token"];
  // The accented letter tests how the document is encoded on disk, and the two regions come back
  // as regions_count 2 from the latest route.
  const Json project = {{"instruments", Json::array({{{"name", "Pi\u00e9no"}}})}, {"regions", Json::array({1, 2})}};

  auto [w1_status, w1] = call(b, "POST", "/api/autosave/write", write_body(token, 0, project));
  ASSERT_EQ(w1_status, 200) << w1.dump();
  EXPECT_EQ(w1["server_generation"], 1);
  EXPECT_EQ(w1["package_path"], (folder_ / "tab_one.qmp").string());
  // The first write has no earlier snapshot to keep, so a backup appears only with the second.
  EXPECT_FALSE(fs::exists(folder_ / "tab_one.bak.qmp"));
  auto [w2_status, w2] = call(b, "POST", "/api/autosave/write", write_body(token, 1, project));
  ASSERT_EQ(w2_status, 200) << w2.dump();
  EXPECT_EQ(w2["server_generation"], 2);

  // After two writes the current file holds generation 2 and the backup generation 1, and both
  // must satisfy readers that share no code with the backend.
  for (const char* name : {"tab_one.qmp", "tab_one.bak.qmp"}) {
    const fs::path p = folder_ / name;
    auto [t_status, t_out] = run("unzip -t " + quote(p) + " 2>&1");
    EXPECT_EQ(t_status, 0) << t_out;
    auto [py_status, py_out] = run("/usr/bin/python3 " + quote(kReader) + " " + quote(p) + " 2>&1");
    ASSERT_EQ(py_status, 0) << py_out;
    const Json read = parse_json(py_out);
    EXPECT_EQ(read["members"].size(), 3u);
    EXPECT_EQ(read["document"]["__autosave"]["server_generation"], std::string(name) == "tab_one.qmp" ? 2 : 1);
    // The raw text is searched because parsing would hide the difference: the letter must stand in
    // the file as the six ASCII characters of its escape, not as UTF-8 bytes.
    EXPECT_NE(read["document_text"].get<std::string>().find("Pi\\u00e9no"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // The disk is at generation 2, so a write that still expects 1 is refused, and the answer gives
  // both numbers.
  auto [stale_status, stale] = call(b, "POST", "/api/autosave/write", write_body(token, 1, project));
  EXPECT_EQ(stale_status, 409);
  EXPECT_EQ(stale["detail"].dump(), Json({{"reason", "generation_conflict"},
                                          {"session_id", "tab_one"},
                                          {"server_generation", 2},
                                          {"expected_generation", 1}})
                                        .dump());

  // Expected generation 2 is the right one here, so the refusal can come only from the missing
  // instruments list.
  auto [bad_status, bad] = call(b, "POST", "/api/autosave/write", write_body(token, 2, {{"regions", Json::array()}}));
  EXPECT_EQ(bad_status, 422);
  EXPECT_EQ(bad["detail"],
            "Autosave snapshot refused: the project has no \"instruments\" list; previous autosave kept.");
  EXPECT_FALSE(fs::exists(folder_ / "tab_one.tmp.qmp"));

  auto [l1_status, l1] = call(b, "GET", "/api/autosave/latest?session_id=tab%20one");
  EXPECT_EQ(l1_status, 200);
  EXPECT_EQ(l1["found"], true);
  EXPECT_EQ(l1["server_generation"], 2);
  EXPECT_EQ(l1["regions_count"], 2);
  auto [l2_status, l2] = call(b, "GET", "/api/autosave/latest");
  EXPECT_EQ(l2["package_path"], (folder_ / "tab_one.qmp").string()) << l2.dump();

  // Generation 2 still matches, since neither refused write moved it.
  auto [d_status, d] = call(b, "POST", "/api/autosave/discard",
                            {{"session_id", "tab one"}, {"lease_token", token}, {"expected_generation", 2}});
  EXPECT_EQ(d_status, 200) << d.dump();
  EXPECT_EQ(d["removed"], Json({"tab_one.qmp", "tab_one.bak.qmp"}));
  // Discarding ended the lease as well, so the token that worked a moment ago now answers
  // lease_expired.
  auto [r_status, r] = call(b, "POST", "/api/autosave/renew", {{"session_id", "tab one"}, {"lease_token", token}});
  EXPECT_EQ(r_status, 409);
  EXPECT_EQ(r["detail"]["reason"], "lease_expired");
  EXPECT_EQ(call(b, "GET", "/api/autosave/latest?session_id=tab%20one").second, Json({{"found", false}}));
}

TEST_F(AutosaveRoutes, TwoBackendsNeverShareALease) {
  BackendProcess& first = start();
  BackendProcess& second = start();
  auto [c1_status, c1] = call(first, "POST", "/api/autosave/claim", {{"session_id", "s"}, {"client_instance_id", "a"}});
  ASSERT_EQ(c1_status, 200) << c1.dump();
  // This write puts generation 1 on disk. Without a snapshot the claim after the kill would simply
  // succeed and the recovery question would go untested.
  ASSERT_EQ(call(first, "POST", "/api/autosave/write",
                 {{"session_id", "s"},
                  {"project", {{"instruments", Json::array()}}},
                  {"lease_token", c1["lease_token"]},
                  {"expected_generation", 0}})
                .first,
            200);
  // Takeover answers the recovery question, not a live lease: with or without it the second
  // backend gets lease_conflict, although a snapshot is there too.
  for (bool takeover : {false, true}) {
    auto [status, reply] = call(second, "POST", "/api/autosave/claim",
                                {{"session_id", "s"}, {"client_instance_id", "b"}, {"takeover", takeover}});
    EXPECT_EQ(status, 409);
    EXPECT_EQ(reply["detail"]["reason"], "lease_conflict") << reply.dump();
  }
  // SIGKILL cannot be caught, so the first backend has no chance to release its lease. Its file
  // lock goes when the process ends, hence the wait before the next claim.
  first.signal(SIGKILL);
  first.wait_exit();
  auto [after_status, after] =
      call(second, "POST", "/api/autosave/claim", {{"session_id", "s"}, {"client_instance_id", "b"}});
  // The reason has changed from lease_conflict to recovery_required with no wait for the lease
  // time to run out.
  EXPECT_EQ(after_status, 409);
  EXPECT_EQ(after["detail"]["reason"], "recovery_required");
  EXPECT_EQ(after["detail"]["server_generation"], 1);
  auto [take_status, take] = call(second, "POST", "/api/autosave/claim",
                                  {{"session_id", "s"}, {"client_instance_id", "b"}, {"takeover", true}});
  EXPECT_EQ(take_status, 200) << take.dump();
  EXPECT_EQ(take["server_generation"], 1);
}

// A client writes snapshots of a 5 MB document while the backend is killed
// at random moments; every restart finds the last acknowledged generation
// or the next, and writing on from it works.
TEST_F(AutosaveRoutes, KilledWritesLoseOnlyTheWriteInFlight) {
  Json instruments = Json::array();
  for (int i = 0; i < 25000; ++i) {
    instruments.push_back({{"name", "layer " + std::to_string(i)}, {"gain", i * 0.5}, {"path", "/x/y/z.wav"}});
  }
  // A fixed seed repeats the same delays in each run, though where in a write a kill lands still
  // depends on timing.
  std::mt19937 rng(99);
  // A plain integer is enough: the writer thread changes it, and this thread touches it only
  // before the writer starts or after the join.
  std::int64_t acknowledged = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    BackendProcess& b = start();
    // From the first acknowledged write on, a snapshot awaits each new backend, so a claim without
    // takeover would stop at recovery_required.
    auto [claim_status, claim] = call(b, "POST", "/api/autosave/claim", {{"session_id", "big"}, {"takeover", true}});
    ASSERT_EQ(claim_status, 200) << claim.dump();
    const std::int64_t disk = claim["server_generation"];
    // If the last answer seen was 5, the disk may hold 5, or 6 when the kill fell after the files
    // were swapped but before the answer arrived. The writer sends one write at a time, so 7 is
    // impossible.
    EXPECT_TRUE(disk == acknowledged || disk == acknowledged + 1) << disk << " after " << acknowledged;
    acknowledged = disk;
    auto [latest_status, latest] = call(b, "GET", "/api/autosave/latest?session_id=big");
    if (disk > 0) {
      EXPECT_EQ(latest["server_generation"], disk);
      for (const char* name : {"big.qmp", "big.bak.qmp"}) {
        // Either name may be missing, for instance the backup after a single write, but a file
        // that exists must be a whole archive.
        if (fs::exists(folder_ / name)) {
          EXPECT_EQ(run("unzip -tq " + quote(folder_ / name) + " >/dev/null 2>&1").first, 0);
        }
      }
    }
    std::atomic<bool> stop{false};
    // The token is copied in the capture because claim is a structured binding, which a C++17
    // lambda cannot capture.
    std::thread writer([&, token = claim["lease_token"].get<std::string>()] {
      std::int64_t expected = disk;
      while (!stop.load()) {
        try {
          auto [status, reply] = call(b, "POST", "/api/autosave/write",
                                      {{"session_id", "big"},
                                       {"project", {{"instruments", instruments}}},
                                       {"lease_token", token},
                                       {"expected_generation", expected}});
          if (status != 200) return;
          expected = reply["server_generation"];
          // Counted only once a 200 answer has been read, so a write cut off by the kill stays
          // out.
          acknowledged = expected;
        } catch (...) {
          // The kill breaks the connection and the request or the parse throws; an exception
          // leaving a thread function would end the whole test program.
          return;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
    // The kill comes before stop is set, so it falls on a writer still at work. The join must
    // precede clear(), which destroys the backend the writer refers to.
    b.signal(SIGKILL);
    b.wait_exit();
    stop.store(true);
    writer.join();
    backends_.clear();
  }
  // The rounds did write: the kills fell on a session that was moving.
  EXPECT_GT(acknowledged, 0);
  BackendProcess& b = start();
  auto [claim_status, claim] = call(b, "POST", "/api/autosave/claim", {{"session_id", "big"}, {"takeover", true}});
  ASSERT_EQ(claim_status, 200);
  // The last kill may also have left one unacknowledged generation, so the final write goes on
  // from what the claim reports rather than from acknowledged.
  const std::int64_t disk = claim["server_generation"];
  auto [w_status, w] = call(b, "POST", "/api/autosave/write",
                            {{"session_id", "big"},
                             {"project", {{"instruments", Json::array()}}},
                             {"lease_token", claim["lease_token"]},
                             {"expected_generation", disk}});
  EXPECT_EQ(w_status, 200) << w.dump();
  EXPECT_EQ(w["server_generation"], disk + 1);
}

}  // namespace
}  // namespace qm::api
