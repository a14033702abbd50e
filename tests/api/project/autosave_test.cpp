// Autosave in process: the folder and file names, the snapshot reader's
// rules on real snapshot files, the recovery candidate, the lease table on
// a fake clock (with the lease files that keep two backends apart), and the
// write, latest and discard routes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "../../app/storage/storage_support.hpp"
#include "api/project/autosave_leases.hpp"
#include "api/project/autosave_routes.hpp"
#include "api/project/autosave_store.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/project/package_save.hpp"
#include "api/project/project_package.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::write_bytes;

// A snapshot file holding `document` as its project.json.
void write_snapshot_file(const fs::path& path, const Json& document) {
  // Tests write the same path again, such as case.qmp for each reader case and b.qmp in the scan,
  // so the old file is removed before create_exclusive makes the new one.
  fs::remove(path);
  const int fd = create_exclusive(path, 0600);
  PackageWriter writer(fd);
  writer.add_bytes("project.json", to_json_text(document, JsonStyle::File), std::time(nullptr));
  // A zip ends with the directory of its members, so the writer is closed while the descriptor is
  // still open.
  writer.close();
  ::close(fd);
}

// Starts from a document the reader accepts and changes it, so that a case differs from a valid
// snapshot in just what it names. The value "<absent>" removes a key, which is not the same case
// as setting it to null or to an empty text. The first set of changes goes to the __autosave
// block, the second to the document around it.
Json snapshot_doc(const std::string& session, Json meta_changes = Json::object(), Json doc_changes = Json::object()) {
  Json meta = {{"schema_version", 1},    {"session_id", session},    {"timestamp", 100.5},        {"revision", 2},
               {"server_generation", 3}, {"workspace_mode", "edit"}, {"sampler_map_mode", "drum"}};
  for (auto& [k, v] : meta_changes.items()) {
    if (v.is_string() && v == "<absent>") {
      meta.erase(k);
    } else {
      meta[k] = v;
    }
  }
  Json doc = {{"project_name", "Song"},
              {"instruments", Json::array()},
              {"regions", Json::array({1, 2})},
              {"output_dir", "/out"},
              {"__autosave", meta}};
  // Applied after the __autosave block is in place, so a change of that key replaces the whole
  // block, as the case "meta not object" does.
  for (auto& [k, v] : doc_changes.items()) {
    if (v.is_string() && v == "<absent>") {
      doc.erase(k);
    } else {
      doc[k] = v;
    }
  }
  return doc;
}

// Turns a refused call into a word to compare: the reason of a 409, "?" when its detail has none,
// and "none" when the call went through. Another status fails the test here, and an exception of
// another type passes on to the caller. The detail argument is written only on a refusal, so after
// "none" it still holds what an earlier call put there.
std::string conflict_reason(const std::function<void()>& call, Json* detail = nullptr) {
  try {
    call();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    if (detail != nullptr) *detail = e.detail();
    return e.detail().value("reason", std::string("?"));
  }
  return "none";
}

// Gives each test a sandboxed user data folder and a lease table whose clock is the member now_,
// so that a lease runs out by adding to a number instead of waiting.
class Autosave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rack and the capture function are set for the whole process. They are cleared before and
    // after each test, so one that LeaseChecksAndCaptures installs cannot add to another test's
    // documents.
    set_fx_rack(nullptr);
    set_instrument_state_capture(nullptr);
    folder_ = sandbox_.appdata() / "autosave";
  }
  void TearDown() override {
    set_fx_rack(nullptr);
    set_instrument_state_capture(nullptr);
  }

  test::StorageSandbox sandbox_;
  fs::path folder_;
  // The fake time in seconds. It moves only when a test adds to it, so expiry can be checked at
  // the exact second.
  double now_ = 1000.0;
  // The clock reads now_ through this, so now_ is declared first. Members are destroyed in reverse
  // order, so the table also goes before the sandbox holding its lease files.
  AutosaveLeaseTable table_{[this] { return now_; }, true, false};
};

TEST_F(Autosave, FolderAndSessionPaths) {
  {
    // Blanks and tabs around the variable's value must not become part of the path. The block ends
    // the changed setting before the names below are compared with the sandbox's own folder.
    test::StorageEnv padded("QUILLMERE_USER_DATA", "  " + (sandbox_.work() / "data").string() + " \t");
    EXPECT_EQ(autosave_dir(), (sandbox_.work() / "data" / "autosave").string());
    // Asking for the folder also creates it.
    EXPECT_TRUE(fs::is_directory(sandbox_.work() / "data" / "autosave"));
  }
  const AutosavePaths paths = autosave_paths("abc");
  EXPECT_EQ(paths.current, (folder_ / "abc.qmp").string());
  EXPECT_EQ(paths.backup, (folder_ / "abc.bak.qmp").string());
  EXPECT_EQ(paths.temporary, (folder_ / "abc.tmp.qmp").string());
  EXPECT_EQ(paths.temporary_backup, (folder_ / "abc.bak.tmp.qmp").string());
  // A space and a slash each become "_", so "a b/c" is stored as a_b_c.qmp and cannot name a
  // subfolder. An id of blanks falls back to session_default.
  EXPECT_EQ(autosave_paths("a b/c").current, (folder_ / "a_b_c.qmp").string());
  EXPECT_EQ(autosave_paths(" ").current, (folder_ / "session_default.qmp").string());

  // A file where the folder belongs fails every operation that needs it.
  test::StorageEnv blocked("QUILLMERE_USER_DATA", (sandbox_.work() / "blocked").string());
  write_bytes(sandbox_.work() / "blocked" / "autosave", "file");
  EXPECT_THROW(autosave_dir(), std::exception);
  EXPECT_THROW(autosave_paths("abc"), std::exception);
  // An error, not 0: generation 0 is the answer for a session with no snapshot, and an unreadable
  // folder must not look like one.
  EXPECT_THROW(autosave_disk_generation("abc"), std::exception);
}

TEST_F(Autosave, SnapshotReaderRules) {
  fs::create_directories(folder_);
  struct Case {
    const char* what;
    Json document;
    Json expected;  // null: no summary
  };
  // The order of the keys counts, since each summary is compared as text.
  const Json base_summary = {{"session_id", "s"},        {"project_name", "Song"},
                             {"timestamp", 100.5},       {"revision", 2},
                             {"server_generation", 3},   {"schema_version", 1},
                             {"workspace_mode", "edit"}, {"sampler_map_mode", "drum"},
                             {"regions_count", 2},       {"output_dir", "/out"}};
  // Replaces values under keys that exist already, so their order stays that of the base summary.
  auto with = [&](Json changes) {
    Json s = base_summary;
    for (auto& [k, v] : changes.items()) s[k] = v;
    return s;
  };
  // Each case changes one thing. A number is taken for what it is worth: schema 1.0 equals 1 and
  // revision 3.9 is cut to 3. Text is read as a number for the time stamp, revision and
  // generation, but schema "1" is refused. A missing generation counts as 0, while one that is no
  // integer refuses the snapshot. Regions are counted by elements of a list, members of an object
  // or characters of a text: the accented word gives 3, though it takes 5 bytes in UTF-8.
  const std::vector<Case> cases = {
      {"valid", snapshot_doc("s"), base_summary},
      {"schema 1.0", snapshot_doc("s", {{"schema_version", 1.0}}), base_summary},
      {"schema 2", snapshot_doc("s", {{"schema_version", 2}}), nullptr},
      {"schema text", snapshot_doc("s", {{"schema_version", "1"}}), nullptr},
      {"schema absent", snapshot_doc("s", {{"schema_version", "<absent>"}}), nullptr},
      {"no instruments", snapshot_doc("s", {}, {{"instruments", "<absent>"}}), nullptr},
      {"instruments object", snapshot_doc("s", {}, {{"instruments", Json::object()}}), nullptr},
      {"timestamp text", snapshot_doc("s", {{"timestamp", " 12.25 "}}), with({{"timestamp", 12.25}})},
      {"timestamp not a number", snapshot_doc("s", {{"timestamp", "soon"}}), nullptr},
      {"timestamp zero", snapshot_doc("s", {{"timestamp", 0}}), nullptr},
      // A non-finite time stamp counts as none: no summary that would fail
      // the answers listing it.
      {"timestamp NaN", snapshot_doc("s", {{"timestamp", std::nan("")}}), nullptr},
      {"timestamp infinite", snapshot_doc("s", {{"timestamp", HUGE_VAL}}), nullptr},
      {"timestamp text inf", snapshot_doc("s", {{"timestamp", "-inf"}}), nullptr},
      {"timestamp text nan", snapshot_doc("s", {{"timestamp", "nan"}}), nullptr},
      {"no session", snapshot_doc("s", {{"session_id", ""}}), nullptr},
      {"revision float", snapshot_doc("s", {{"revision", 3.9}}), with({{"revision", 3}})},
      {"revision text", snapshot_doc("s", {{"revision", "7"}}), with({{"revision", 7}})},
      {"generation absent", snapshot_doc("s", {{"server_generation", "<absent>"}}), with({{"server_generation", 0}})},
      {"generation not integer", snapshot_doc("s", {{"server_generation", "x"}}), nullptr},
      {"modes empty", snapshot_doc("s", {{"workspace_mode", ""}, {"sampler_map_mode", nullptr}}),
       with({{"workspace_mode", "auto-sample"}, {"sampler_map_mode", "instrument"}})},
      {"regions absent", snapshot_doc("s", {}, {{"regions", "<absent>"}}), with({{"regions_count", 0}})},
      {"regions object", snapshot_doc("s", {}, {{"regions", {{"a", 1}, {"b", 2}, {"c", 3}}}}),
       with({{"regions_count", 3}})},
      {"regions text", snapshot_doc("s", {}, {{"regions", "\u00e9t\u00e9"}}), with({{"regions_count", 3}})},
      {"regions number", snapshot_doc("s", {}, {{"regions", 5}}), nullptr},
      {"names empty", snapshot_doc("s", {}, {{"project_name", nullptr}, {"output_dir", ""}}),
       with({{"project_name", ""}, {"output_dir", ""}})},
      {"meta not object", snapshot_doc("s", {}, {{"__autosave", Json::array({1})}}), nullptr},
      {"document array", Json::array({1}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = folder_ / "case.qmp";
    write_snapshot_file(p, c.document);
    const std::optional<Json> summary = autosave_read_meta(p.string());
    if (c.expected.is_null()) {
      // The streamed text is evaluated only when the expectation fails, that is when there is a
      // summary to print.
      EXPECT_FALSE(summary.has_value()) << summary->dump();
    } else {
      ASSERT_TRUE(summary.has_value());
      // Text comparison also tells 1 from 1.0, so the case "schema 1.0" shows that the summary
      // gives the version as an integer.
      EXPECT_EQ(summary->dump(), c.expected.dump());
    }
  }
  // The file begins with a zip member's signature, so a check of the first bytes alone would let
  // it pass.
  write_bytes(folder_ / "damaged.qmp", "PK\x03\x04 broken");
  EXPECT_FALSE(autosave_read_meta((folder_ / "damaged.qmp").string()));
  EXPECT_FALSE(autosave_read_meta((folder_ / "missing.qmp").string()));
  // A folder with a snapshot's name must give no summary, rather than an exception.
  fs::create_directories(folder_ / "dir.qmp");
  EXPECT_FALSE(autosave_read_meta((folder_ / "dir.qmp").string()));
}

// Checks the choice between the current file and the backup, which decides what a recovering
// client is offered and which generation its next write must expect.
TEST_F(Autosave, RecoveryCandidateOrder) {
  const AutosavePaths p = autosave_paths("s");
  struct Case {
    const char* what;
    // No value leaves the file out; a Json text instead of a document stands for a damaged file.
    std::optional<Json> current, backup;
    std::optional<std::string> winner;  // "current", "backup", nullopt
    std::int64_t generation;
  };
  // The generation decides first, then the time stamp, and a full tie goes to the current file.
  // Generation 6 stamped 1 beats generation 5 stamped 99, while between two of generation 4 the
  // stamp 11 beats 10. A file whose stored session id is not the one asked for is no candidate,
  // even under the right file name.
  const std::vector<Case> cases = {
      {"backup newer generation", snapshot_doc("s", {{"server_generation", 4}}),
       snapshot_doc("s", {{"server_generation", 5}}), "backup", 5},
      {"full tie keeps current", snapshot_doc("s", {{"server_generation", 4}}),
       snapshot_doc("s", {{"server_generation", 4}}), "current", 4},
      {"later time stamp between equals", snapshot_doc("s", {{"server_generation", 4}, {"timestamp", 10}}),
       snapshot_doc("s", {{"server_generation", 4}, {"timestamp", 11}}), "backup", 4},
      {"generation beats time", snapshot_doc("s", {{"server_generation", 6}, {"timestamp", 1}}),
       snapshot_doc("s", {{"server_generation", 5}, {"timestamp", 99}}), "current", 6},
      {"damaged current", Json("damaged"), snapshot_doc("s", {{"server_generation", 2}}), "backup", 2},
      {"foreign session skipped", snapshot_doc("other"), std::nullopt, std::nullopt, 0},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All four names are cleared, so that no file of the case before takes part in this one.
    for (const auto& path : {p.current, p.backup, p.temporary, p.temporary_backup}) fs::remove(path);
    if (c.current) {
      if (c.current->is_string()) {
        write_bytes(p.current, "not a zip");
      } else {
        write_snapshot_file(p.current, *c.current);
      }
    }
    if (c.backup) write_snapshot_file(p.backup, *c.backup);
    const std::optional<Json> candidate = autosave_newest_valid("s");
    if (!c.winner) {
      EXPECT_FALSE(candidate.has_value());
    } else {
      ASSERT_TRUE(candidate.has_value());
      EXPECT_EQ((*candidate)["package_path"], *c.winner == "current" ? p.current : p.backup);
      EXPECT_EQ(candidate->begin().key(), "package_path");
    }
    // With no candidate the generation is 0, the number a first write must expect.
    EXPECT_EQ(autosave_disk_generation("s"), c.generation);
  }
  // Only temporaries: never a candidate.
  for (const auto& path : {p.current, p.backup}) fs::remove(path);
  // Both temporaries hold valid documents here, so it is their names that keep them out.
  write_snapshot_file(p.temporary, snapshot_doc("s"));
  write_snapshot_file(p.temporary_backup, snapshot_doc("s"));
  EXPECT_FALSE(autosave_newest_valid("s"));
  // A folder named like the current file is skipped.
  fs::create_directories(p.current);
  EXPECT_EQ(autosave_disk_generation("s"), 0);
}

TEST_F(Autosave, LeaseLifeOnAFakeClock) {
  const Json first = autosave_claim(table_, {"sess", "tab-1", false});
  // The 32 characters come from the URL-safe base64 alphabet, so the token needs no escaping in
  // JSON or in an address.
  ASSERT_EQ(first["lease_token"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["lease_token"].get<std::string>().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(first.dump(), Json({{"status", "success"},
                                {"lease_token", first["lease_token"]},
                                {"server_generation", 0},
                                {"ttl_seconds", 90.0}})
                              .dump());
  const std::string token = first["lease_token"];

  Json detail;
  // Takeover does not override a live lease held by another client.
  EXPECT_EQ(conflict_reason([&] { autosave_claim(table_, {"sess", "tab-2", true}); }, &detail), "lease_conflict");
  EXPECT_EQ(detail.dump(),
            Json({{"reason", "lease_conflict"}, {"session_id", "sess"}, {"server_generation", 0}}).dump());
  // A claim without a client id is not taken for the holder's either.
  EXPECT_EQ(conflict_reason([&] { autosave_claim(table_, {"sess", "", false}); }), "lease_conflict");

  // The same client re-claims: same token, another 90 s from now.
  now_ += 80;
  // The first claim at 1000 runs to 1090. This one at 1080 moves the end to 1170, which is why the
  // renewal at 1160 still finds a live lease and moves the end on to 1250.
  EXPECT_EQ(autosave_claim(table_, {"sess", "tab-1", false})["lease_token"], token);
  now_ += 80;
  EXPECT_EQ(autosave_renew(table_, {"sess", token})["ttl_seconds"], 90.0);
  EXPECT_EQ(conflict_reason([&] { autosave_renew(table_, {"sess", ""}); }), "lease_conflict");
  // Another token: its first character changed (a token may itself begin with "x").
  const std::string wrong = std::string(token[0] == 'x' ? "y" : "x") + token.substr(1);
  // A wrong token of the right length and alphabet is refused just as an empty one is.
  EXPECT_EQ(conflict_reason([&] { autosave_renew(table_, {"sess", wrong}); }), "lease_conflict");
  // A renewal does not repeat the token; a client has it from the claim.
  EXPECT_FALSE(autosave_renew(table_, {"sess", token}).contains("lease_token"));

  // Expiry exactly at expires_at.
  now_ += 90;
  // The clock now stands at 1250, the very end set by the renewals at 1160, and the lease already
  // counts as over.
  EXPECT_EQ(conflict_reason([&] { autosave_renew(table_, {"sess", token}); }), "lease_expired");
  // Expiry is tested before the token: the empty token that met lease_conflict on the live lease
  // now gets lease_expired.
  EXPECT_EQ(conflict_reason([&] { autosave_renew(table_, {"sess", ""}); }), "lease_expired");
  // Release still takes the expired lease's token; a wrong one changes nothing.
  EXPECT_EQ(autosave_release(table_, {"sess", "wrong"})["released"], false);
  // Release answers with a flag instead of an error. The second call finds nothing left to
  // release, and a session that was not claimed gives the same false.
  EXPECT_EQ(autosave_release(table_, {"sess", token})["released"], true);
  EXPECT_EQ(autosave_release(table_, {"sess", token})["released"], false);
  EXPECT_EQ(autosave_release(table_, {"never", token})["released"], false);

  // Ids that clean alike share one lease.
  const Json other = autosave_claim(table_, {"my session", "a", false});
  // Both ids become my_session, the name the files use. Leases kept under the raw ids would let
  // two clients write the same snapshot.
  EXPECT_EQ(conflict_reason([&] { autosave_claim(table_, {"my/session", "b", false}); }, &detail), "lease_conflict");
  EXPECT_EQ(detail["session_id"], "my_session");
  EXPECT_EQ(autosave_renew(table_, {"my?session", other["lease_token"]})["status"], "success");

  // An expired lease whose file lock was not swept yet hands the lock on to
  // the next claim of this backend; another backend still cannot claim.
  now_ += 91;
  // Claimed and renewed at 1250, the lease ended at 1340, and the clock is at 1341. Another client
  // of the same table gets a fresh token, although no sweep has released the file lock.
  const Json next = autosave_claim(table_, {"my session", "c", false});
  EXPECT_NE(next["lease_token"], other["lease_token"]);
  // A second table on the same folder and clock plays another backend, and the lock handed on
  // above still shuts it out, takeover or not.
  AutosaveLeaseTable second([this] { return now_; }, true, false);
  EXPECT_EQ(conflict_reason([&] { autosave_claim(second, {"my session", "d", true}); }), "lease_conflict");
}

TEST_F(Autosave, RecoveryRequiredAndTakeover) {
  const AutosavePaths p = autosave_paths("sess");
  // The snapshot is put there without any claim, as if an earlier run had left it.
  write_snapshot_file(p.current, snapshot_doc("sess", {{"server_generation", 7}, {"timestamp", 55.5}},
                                              {{"project_name", ""}, {"regions", Json::array({1, 2, 3})}}));
  Json detail;
  EXPECT_EQ(conflict_reason([&] { autosave_claim(table_, {"sess", "tab", false}); }, &detail), "recovery_required");
  // The refusal carries the snapshot's own values, the empty project name included, so that a
  // client can ask its user before taking over.
  EXPECT_EQ(detail.dump(), Json({{"reason", "recovery_required"},
                                 {"session_id", "sess"},
                                 {"server_generation", 7},
                                 {"project_name", ""},
                                 {"regions_count", 3},
                                 {"timestamp", 55.5}})
                               .dump());
  const Json claimed = autosave_claim(table_, {"sess", "tab", true});
  // The claim hands back the generation on disk, which is what the client's first write has to
  // expect.
  EXPECT_EQ(claimed["server_generation"], 7);
  // While the lease lives the same client's re-claim skips the snapshot test.
  EXPECT_EQ(autosave_claim(table_, {"sess", "tab", false})["lease_token"], claimed["lease_token"]);
  // Once expired, even the former holder meets the recovery test.
  now_ += 91;
  EXPECT_EQ(conflict_reason([&] { autosave_claim(table_, {"sess", "tab", false}); }), "recovery_required");
}

TEST_F(Autosave, LeaseFilesKeepTwoBackendsApart) {
  // Two tables stand for two backends: their lease-file locks exclude each
  // other exactly as two processes' do.
  AutosaveLeaseTable other([this] { return now_; }, true, false);
  // Claimed before the snapshot is written: with the snapshot there first, this claim without
  // takeover would answer recovery_required.
  const Json held = autosave_claim(table_, {"shared", "a", false});
  // The other backend's live lease answers before any recovery question.
  write_snapshot_file(autosave_paths("shared").current, snapshot_doc("shared"));
  EXPECT_EQ(conflict_reason([&] { autosave_claim(other, {"shared", "b", false}); }), "lease_conflict");
  EXPECT_EQ(conflict_reason([&] { autosave_claim(other, {"shared", "b", true}); }), "lease_conflict");
  EXPECT_TRUE(fs::exists(folder_ / "shared.lease"));

  // Expired and swept: the other backend may claim.
  now_ += 90;
  // The sweep lets go of the expired lease's file lock. Time alone is not enough: until then the
  // other table would still get lease_conflict, as the end of LeaseLifeOnAFakeClock shows.
  table_.sweep_expired();
  // Takeover is needed because the snapshot written above is still there.
  const Json taken = autosave_claim(other, {"shared", "b", true});
  EXPECT_EQ(taken["status"], "success");
  // The first backend cannot grant again while the second holds it.
  EXPECT_EQ(conflict_reason([&] { autosave_claim(table_, {"shared", "a", true}); }), "lease_conflict");
  // A release frees the lock at once, so the first table can claim without the clock moving.
  EXPECT_EQ(autosave_release(other, {"shared", taken["lease_token"]})["released"], true);
  EXPECT_EQ(autosave_claim(table_, {"shared", "a", true})["status"], "success");
  // The lock file stays for good.
  EXPECT_TRUE(fs::exists(folder_ / "shared.lease"));
}

// Adds a lease on "my sess", claimed at 1000 on the fake clock, to the sandbox and table, so that
// a test can go straight to writing. The id holds a space so that the tests also see it cleaned to
// my_sess.
class AutosaveWrite : public Autosave {
 protected:
  void SetUp() override {
    // The base set-up runs first, so that the hooks are cleared before the claim.
    Autosave::SetUp();
    token_ = autosave_claim(table_, {"my sess", "tab", false})["lease_token"];
  }
  // A valid request for the held lease, with only the generation and project left to the test. The
  // time stamp 0.0 leaves the stamping to the write, which then takes the system time.
  AutosaveWriteRequest write_request(std::int64_t expected, Json project = {{"instruments", Json::array()}}) {
    AutosaveWriteRequest r;
    r.session_id = "my sess";
    r.project_name = "Request Name";
    r.revision = 4;
    r.timestamp = 0.0;
    r.project = std::move(project);
    r.lease_token = token_;
    r.expected_generation = expected;
    return r;
  }
  Json document_of(const std::string& path) {
    // Reads at most 1 << 26 bytes, which is 64 MiB. A missing member makes value() throw, which
    // fails the test.
    return parse_json(PackageReader(path).read_member("project.json", 1 << 26).value());
  }
  // The whole folder is listed, so a leftover temporary shows up in any comparison. Directory
  // order is not defined, hence the sort.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string token_;
};

TEST_F(AutosaveWrite, GenerationsBackupsAndTheDocument) {
  Json detail;
  // Nothing has been written, so the generation is 0 and -1 does not match it; a negative number
  // is no way to skip the check.
  EXPECT_EQ(conflict_reason([&] { autosave_write(table_, write_request(-1)); }, &detail), "generation_conflict");
  EXPECT_EQ(detail.dump(), Json({{"reason", "generation_conflict"},
                                 {"session_id", "my_sess"},
                                 {"server_generation", 0},
                                 {"expected_generation", -1}})
                               .dump());

  // Taken from the system clock, not from now_: the stored stamp must be at least this, which the
  // fake clock's 1000 would not be.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The project arrives with keys that the write also deals with: a null name, a rack, an old
  // __autosave value and a format.
  Json project = {{"project_name", nullptr},
                  {"fx_rack", "own"},
                  {"instruments", Json::array()},
                  {"__autosave", "old"},
                  {"format", "x"}};
  const Json first = autosave_write(table_, write_request(0, project));
  EXPECT_EQ(first.dump(), Json({{"status", "success"},
                                {"package_path", (folder_ / "my_sess.qmp").string()},
                                {"revision", 4},
                                {"server_generation", 1}})
                              .dump());
  EXPECT_EQ(files(), (std::vector<std::string>{"my_sess.lease", "my_sess.qmp"}));
  const Json doc = document_of(first["package_path"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // Keys sent by the client keep their places, and __autosave gets its new block where the old
  // text stood. Only keys the project lacked, format_version and app_version, are added at the
  // end.
  EXPECT_EQ(keys, (std::vector<std::string>{"project_name", "fx_rack", "instruments", "__autosave", "format",
                                            "format_version", "app_version"}));
  // A name that is present but null is kept. The request's name fills in only when the key is
  // missing, as the second write shows.
  EXPECT_TRUE(doc["project_name"].is_null());
  EXPECT_EQ(doc["fx_rack"], "own");
  std::vector<std::string> meta_keys;
  for (const auto& [k, v] : doc["__autosave"].items()) meta_keys.push_back(k);
  EXPECT_EQ(meta_keys, (std::vector<std::string>{"schema_version", "session_id", "timestamp", "revision",
                                                 "server_generation", "workspace_mode", "sampler_map_mode"}));
  // The cleaned id is stored, and the reader compares it with the session when it looks for a
  // candidate.
  EXPECT_EQ(doc["__autosave"]["session_id"], "my_sess");
  EXPECT_GE(doc["__autosave"]["timestamp"].get<double>(), before);
  EXPECT_EQ(doc["__autosave"]["server_generation"], 1);
  struct stat st {};
  ASSERT_EQ(::stat(first["package_path"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The second write keeps generation 1 as the backup; a stale one conflicts.
  AutosaveWriteRequest second = write_request(1, {{"instruments", Json::array()}});
  // A time stamp other than 0 is stored as sent.
  second.timestamp = 12.5;
  EXPECT_EQ(autosave_write(table_, second)["server_generation"], 2);
  EXPECT_EQ(document_of((folder_ / "my_sess.bak.qmp").string())["__autosave"]["server_generation"], 1);
  const Json second_doc = document_of((folder_ / "my_sess.qmp").string());
  EXPECT_EQ(second_doc["__autosave"]["timestamp"], 12.5);
  EXPECT_EQ(second_doc["project_name"], "Request Name");
  EXPECT_EQ(conflict_reason([&] { autosave_write(table_, write_request(1)); }, &detail), "generation_conflict");
  EXPECT_EQ(detail["server_generation"], 2);
  EXPECT_EQ(detail["expected_generation"], 1);

  // No instruments array: the caller's mistake, named by its rule, and
  // nothing left behind.
  for (const Json& bad : {Json::object(), Json{{"instruments", Json::object()}}}) {
    // Generation 2 is the right one, so these writes pass the generation check and are refused for
    // their content alone.
    try {
      autosave_write(table_, write_request(2, bad));
      ADD_FAILURE() << "an invalid snapshot was accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail(),
                "Autosave snapshot refused: the project has no \"instruments\" list; previous autosave kept.");
    }
  }
  // Neither refusal moved the generation or touched a file.
  EXPECT_EQ(autosave_disk_generation("my sess"), 2);
  EXPECT_EQ(files(), (std::vector<std::string>{"my_sess.bak.qmp", "my_sess.lease", "my_sess.qmp"}));

  // A damaged current snapshot is replaced but never becomes the backup;
  // a leftover temporary is overwritten.
  const std::string backup_before = test::read_bytes(folder_ / "my_sess.bak.qmp");
  // With the current file damaged, the newest valid snapshot is the backup of generation 1. The
  // write therefore has to expect 1 and makes 2 again.
  write_bytes(folder_ / "my_sess.qmp", "damaged");
  write_bytes(folder_ / "my_sess.tmp.qmp", "leftover");
  EXPECT_EQ(autosave_write(table_, write_request(1))["server_generation"], 2);
  // Had the damaged file been rotated in, the last good snapshot would have been lost.
  EXPECT_EQ(test::read_bytes(folder_ / "my_sess.bak.qmp"), backup_before);
  EXPECT_EQ(files(), (std::vector<std::string>{"my_sess.bak.qmp", "my_sess.lease", "my_sess.qmp"}));
}

TEST_F(AutosaveWrite, FailedRotationAnswersItsTextAndLeavesNoTemporaries) {
  ASSERT_EQ(autosave_write(table_, write_request(0))["server_generation"], 1);
  const std::string current_before = test::read_bytes(folder_ / "my_sess.qmp");
  // A folder that is not empty where the backup belongs: its rename fails.
  fs::create_directories(folder_ / "my_sess.bak.qmp" / "inside");
  try {
    autosave_write(table_, write_request(1));
    ADD_FAILURE() << "the write passed a failed rename";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    // The detail is a text here, not an object, and names the file that could not be replaced.
    EXPECT_NE(e.detail().get<std::string>().find("my_sess.bak.qmp"), std::string::npos) << e.detail().dump();
  }
  // The backup is put in place before the current file is replaced, so a failure at that step
  // leaves the last snapshot as it was.
  EXPECT_EQ(test::read_bytes(folder_ / "my_sess.qmp"), current_before);
  // The backup name in this list is the folder made above; what matters is that no temporary is
  // among the names.
  EXPECT_EQ(files(), (std::vector<std::string>{"my_sess.bak.qmp", "my_sess.lease", "my_sess.qmp"}));
  EXPECT_EQ(autosave_disk_generation("my sess"), 1);
}

TEST_F(AutosaveWrite, RotationLeftoversNeverReachTheSnapshots) {
  ASSERT_EQ(autosave_write(table_, write_request(0))["server_generation"], 1);
  const fs::path current = folder_ / "my_sess.qmp";
  const fs::path leftover = folder_ / "my_sess.bak.tmp.qmp";
  // What a run killed in the middle of the rotation leaves: the temporary
  // backup as a second name of the current snapshot, or a link planted there.
  for (const std::string kind : {"hard link", "symbolic link"}) {
    SCOPED_TRACE(kind);
    // Read anew for each kind, because the first pass moves it on: the writes make generation 2
    // and then 3.
    const std::int64_t generation = autosave_disk_generation("my sess");
    const std::string current_before = test::read_bytes(current);
    fs::remove(leftover);
    if (kind == "hard link") {
      // Both names lead to the same file, so opening the leftover for writing and emptying it
      // would empty the current snapshot before it could be copied. The symbolic link below leads
      // to the same loss.
      fs::create_hard_link(current, leftover);
    } else {
      fs::create_symlink(current, leftover);
    }
    ASSERT_EQ(autosave_write(table_, write_request(generation))["server_generation"], generation + 1);
    // The backup must equal, byte for byte, the snapshot that was current before the write.
    EXPECT_EQ(test::read_bytes(folder_ / "my_sess.bak.qmp"), current_before);
    EXPECT_EQ(document_of((folder_ / "my_sess.bak.qmp").string())["__autosave"]["server_generation"], generation);
    EXPECT_EQ(document_of(current.string())["__autosave"]["server_generation"], generation + 1);
    EXPECT_EQ(files(), (std::vector<std::string>{"my_sess.bak.qmp", "my_sess.lease", "my_sess.qmp"}));
  }
}

TEST_F(AutosaveWrite, LeaseChecksAndCaptures) {
  EXPECT_EQ(conflict_reason([&] {
              // The generation is right and the lease is alive, so the empty token alone causes
              // the refusal.
              AutosaveWriteRequest r = write_request(0);
              r.lease_token = "";
              autosave_write(table_, r);
            }),
            "lease_conflict");
  // Captures: the rack only when the document has none; a failing capture is logged.
  class Rack : public ExportFxRack {
   public:
    std::optional<Json> to_persist() const override { return Json{{"slots", Json::array()}}; }
  };
  set_fx_rack(std::make_shared<Rack>());
  // This capture throws on each call. The write must still succeed, since a snapshot without the
  // instrument's state is worth more than none.
  set_instrument_state_capture([]() -> std::optional<Json> { throw RuntimeError("worker busy"); });
  testing::internal::CaptureStdout();
  const Json reply =
      autosave_write(table_, write_request(0, {{"instruments", Json::array()}, {"instrument_plugin", 1}}));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[AUTOSAVE] instrument state not captured: worker busy\n"), std::string::npos) << log;
  const Json doc = document_of(reply["package_path"]);
  EXPECT_EQ(doc["fx_rack"], Json({{"slots", Json::array()}}));
  // With nothing captured, the value the client sent stays in the document.
  EXPECT_EQ(doc["instrument_plugin"], 1);

  // The clock has stood at 1000 since the claim in SetUp, so this is the exact end of the lease.
  // The generation is right, which leaves expiry as the reason.
  now_ += 90;
  EXPECT_EQ(conflict_reason([&] { autosave_write(table_, write_request(1)); }), "lease_expired");
}

TEST_F(AutosaveWrite, LatestAndDiscard) {
  // The folder holds just the lease file at this point, and the answer has no key but found.
  EXPECT_EQ(autosave_latest("").dump(), Json({{"found", false}}).dump());
  ASSERT_EQ(autosave_write(table_, write_request(0))["server_generation"], 1);
  const Json one = autosave_latest("my?sess");
  EXPECT_EQ(one["found"], true);
  EXPECT_EQ(one["package_path"], (folder_ / "my_sess.qmp").string());
  EXPECT_EQ(one["server_generation"], 1);
  // An id of blanks is not the empty id that scans all sessions. It is looked up as a session of
  // its own, and so finds nothing although my_sess has a snapshot.
  EXPECT_EQ(autosave_latest("   ").dump(), Json({{"found", false}}).dump());

  // The scan: time stamps decide across sessions, temporaries and foreign
  // names never count, the name sorting first wins a tie.
  write_snapshot_file(folder_ / "a.qmp", snapshot_doc("a", {{"timestamp", 10}}));
  // The stamp 2e12 lies far beyond the system time that my_sess was stamped with, so b wins the
  // scan whenever the test runs.
  write_snapshot_file(folder_ / "b.qmp", snapshot_doc("b", {{"timestamp", 2e12}}));
  write_snapshot_file(folder_ / "b.bak.qmp", snapshot_doc("b", {{"timestamp", 15}}));
  write_snapshot_file(folder_ / "c.tmp.qmp", snapshot_doc("c", {{"timestamp", 9e12}}));
  // The stored id zzz does not belong to the file name d, so this snapshot is passed over in spite
  // of its later stamp.
  write_snapshot_file(folder_ / "d.qmp", snapshot_doc("zzz", {{"timestamp", 9e12}}));
  // A snapshot stored with a NaN time stamp is no candidate; the scan and
  // its answer go on as if it were not there.
  write_snapshot_file(folder_ / "e.qmp", snapshot_doc("e", {{"timestamp", std::nan("")}}));
  // If infinity counted as a time, this file would win over all the others.
  write_snapshot_file(folder_ / "f.qmp", snapshot_doc("f", {{"timestamp", HUGE_VAL}}));
  Json best = autosave_latest("");
  EXPECT_EQ(best["package_path"], (folder_ / "b.qmp").string());
  EXPECT_NO_THROW(to_json_text(best, JsonStyle::Http));
  // Asking for the session by its id applies the same rule as the scan.
  EXPECT_EQ(autosave_latest("e").dump(), Json({{"found", false}}).dump());
  write_snapshot_file(folder_ / "b.qmp", snapshot_doc("b", {{"timestamp", 3e12}}));
  // Both files now tie at 3e12, and b.bak.qmp sorts before b.qmp. The scan thus picks the backup,
  // where the recovery candidate of a single session would be the current file.
  write_snapshot_file(folder_ / "b.bak.qmp", snapshot_doc("b", {{"timestamp", 3e12}}));
  best = autosave_latest("");
  EXPECT_EQ(best["package_path"], (folder_ / "b.bak.qmp").string());
  std::vector<std::string> keys;
  for (const auto& [k, v] : best.items()) keys.push_back(k);
  // The summary's keys follow found and package_path in the reader's own order.
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "package_path", "session_id", "project_name", "timestamp",
                                            "revision", "server_generation", "schema_version", "workspace_mode",
                                            "sampler_map_mode", "regions_count", "output_dir"}));

  // The token is right but the generation is not, so the discard is refused and the snapshot
  // stays.
  AutosaveDiscardRequest discard{"my sess", token_, -1};
  EXPECT_EQ(conflict_reason([&] { autosave_discard(table_, discard); }), "generation_conflict");
  EXPECT_TRUE(fs::exists(folder_ / "my_sess.qmp"));
  discard.expected_generation = 1;
  // A leftover temporary is removed and listed too. There is no backup in the list, because this
  // session was written only once.
  write_bytes(folder_ / "my_sess.tmp.qmp", "leftover");
  const Json removed = autosave_discard(table_, discard);
  EXPECT_EQ(removed.dump(),
            Json({{"status", "success"}, {"removed", {"my_sess.qmp", "my_sess.tmp.qmp"}}, {"lease_invalidated", true}})
                .dump());
  // Snapshots of other sessions are still in the folder, but they do not count for this one.
  EXPECT_EQ(autosave_disk_generation("my sess"), 0);
  // The discard ended the lease, so neither a renewal nor a second discard gets through, although
  // the fake clock has not moved.
  EXPECT_EQ(conflict_reason([&] { autosave_renew(table_, {"my sess", token_}); }), "lease_expired");
  EXPECT_EQ(conflict_reason([&] { autosave_discard(table_, discard); }), "lease_expired");
}

}  // namespace
}  // namespace qm::api
