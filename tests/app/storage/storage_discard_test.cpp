// The unsaved-session discard: which folders it may find, what it refuses,
// what it measures and removes, and the route's answers.
#include <gtest/gtest.h>

#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage_setup.hpp"
#include "app/storage/session_discard.hpp"
#include "storage_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::StorageSandbox;
using test::write_bytes;

SessionWipePayload payload(std::string id, std::optional<std::string> expected = std::nullopt,
                           std::optional<std::string> output_dir = std::nullopt) {
  return {std::move(id), std::move(expected), std::move(output_dir)};
}

std::pair<int, std::string> failure(const SessionWipePayload& p) {
  try {
    discard_unsaved_session_endpoint(p);
  } catch (const http::HttpError& e) {
    return {e.status(), e.detail().get<std::string>()};
  }
  return {0, ""};
}

fs::path sessions(const StorageSandbox& box) { return box.base() / "Projects" / "Sessions"; }

TEST(StorageDiscard, ValidationAndRefusalsComeFirst) {
  StorageSandbox box;
  EXPECT_EQ(failure(payload("   ")), (std::pair<int, std::string>{400, "session_id is required."}));
  // The expected name is compared exactly, before anything else.
  write_bytes(sessions(box) / "My_Session_1" / "a.bin", "x");
  EXPECT_EQ(
      failure(payload(" My_Session_1 ", "my_session_1")),
      (std::pair<int, std::string>{
          409, "Refusing: caller expected 'my_session_1' but session 'My_Session_1' resolves to 'My_Session_1'."}));
  // A discard that names its folder only once is incomplete, not a no-op.
  for (const auto& once : {payload("My Session.1"), payload("My Session.1", "")}) {
    EXPECT_EQ(failure(once), (std::pair<int, std::string>{422, "expected_folder_name is required."}));
  }
  EXPECT_TRUE(fs::exists(sessions(box) / "My_Session_1" / "a.bin"));
}

TEST(StorageDiscard, NothingDeletedReplies) {
  StorageSandbox box;
  write_bytes(sessions(box) / "My_Session_1" / "a.bin", "x");
  write_bytes(sessions(box) / "session_default" / "a.bin", "x");
  struct Case {
    SessionWipePayload p;
    std::string reason, folder;
  } cases[] = {
      {payload("SESSION_DEFAULT", "SESSION_DEFAULT"), "the shared default session folder is never discarded",
       "SESSION_DEFAULT"},
      {payload("session_default"), "the shared default session folder is never discarded", "session_default"},
      {payload("Other", "Other"), "no such session folder", "Other"},
  };
  for (const auto& c : cases) {
    Json reply = discard_unsaved_session_endpoint(c.p);
    EXPECT_EQ(
        reply.dump(),
        Json({{"deleted", false}, {"reason", c.reason}, {"folder", c.folder}, {"files", 0}, {"bytes", 0}}).dump());
  }
  EXPECT_TRUE(fs::exists(sessions(box) / "My_Session_1" / "a.bin"));
  EXPECT_TRUE(fs::exists(sessions(box) / "session_default"));
}

TEST(StorageDiscard, MeasuresRemovesAndLogs) {
  StorageSandbox box;
  const fs::path folder = sessions(box) / "S1";
  for (const char* name : {"a.wav", "b.wav", "sub/c.wav"}) write_bytes(folder / name, std::string(1048576, 'x'));
  // A linked folder is not entered; a link to a file counts with its target's
  // size; a dangling link is skipped.
  write_bytes(box.work() / "outside" / "big.bin", std::string(5000, 'y'));
  write_bytes(box.work() / "small.bin", std::string(10, 'z'));
  fs::create_directory_symlink(box.work() / "outside", folder / "linked-dir");
  fs::create_symlink(box.work() / "small.bin", folder / "linked-file");
  fs::create_symlink(box.work() / "nowhere", folder / "dangling");
  testing::internal::CaptureStdout();
  Json reply = discard_unsaved_session_endpoint(payload("S1", "S1"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.dump(), Json({{"deleted", true}, {"folder", "S1"}, {"files", 4}, {"bytes", 3145738}}).dump());
  EXPECT_EQ(out, "[SESSION DISCARD] removed S1 \xe2\x80\x94 4 files, 3.0 MB\n");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(box.work() / "outside" / "big.bin"));
  EXPECT_TRUE(fs::exists(box.work() / "small.bin"));

  fs::create_directories(sessions(box) / "Empty");
  testing::internal::CaptureStdout();
  reply = discard_unsaved_session_endpoint(payload("Empty", "Empty"));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply["files"], 0);
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(out, "[SESSION DISCARD] removed Empty \xe2\x80\x94 0 files, 0.0 MB\n");
}

TEST(StorageDiscard, BothDefaultRootsAreSearched) {
  StorageSandbox box;
  fs::create_directories(box.home() / "Documents");
  const fs::path docs_sessions = box.home() / "Documents" / "Quillmere Pro" / "Projects" / "Sessions";
  write_bytes(sessions(box) / "S2" / "a", "12");
  write_bytes(docs_sessions / "S2" / "b", "345");
  Json reply = discard_unsaved_session_endpoint(payload("S2", "S2"));
  EXPECT_EQ(reply["files"], 2);
  EXPECT_EQ(reply["bytes"], 5);
  EXPECT_FALSE(fs::exists(sessions(box) / "S2"));
  EXPECT_FALSE(fs::exists(docs_sessions / "S2"));
}

TEST(StorageDiscard, OneFolderThroughTwoRootsCountsOnce) {
  StorageSandbox box;
  // The documents "Sessions" folder is a link to the program folder's.
  write_bytes(sessions(box) / "S3" / "a", "12");
  fs::create_directories(box.home() / "Documents" / "Quillmere Pro" / "Projects");
  fs::create_directory_symlink(sessions(box), box.home() / "Documents" / "Quillmere Pro" / "Projects" / "Sessions");
  Json reply = discard_unsaved_session_endpoint(payload("S3", "S3"));
  EXPECT_EQ(reply["files"], 1);
  EXPECT_EQ(reply["bytes"], 2);
}

TEST(StorageDiscard, OutputFolderOnlyWhenTrusted) {
  StorageSandbox box;
  const fs::path out = box.work() / "out";
  write_bytes(out / "Sessions" / "S4" / "a", "x");
  // Neither the folder nor its session folder is allowed: not searched.
  EXPECT_EQ(discard_unsaved_session_endpoint(payload("S4", "S4", out.string()))["reason"], "no such session folder");
  // A relative output folder is ignored.
  box.roots().register_root(out.string());
  EXPECT_EQ(discard_unsaved_session_endpoint(payload("S4", "S4", "work/out"))["reason"], "no such session folder");
  Json reply = discard_unsaved_session_endpoint(payload("S4", "S4", " " + out.string() + " "));
  EXPECT_EQ(reply["deleted"], true);
  EXPECT_FALSE(fs::exists(out / "Sessions" / "S4"));
  // The allowed root stays allowed after the folder is gone.
  EXPECT_TRUE(box.roots().inside(out.string()));

  // Trusted through its session folder being an allowed root.
  const fs::path out2 = box.work() / "out2";
  write_bytes(out2 / "Sessions" / "S5" / "a", "x");
  box.roots().register_root((out2 / "Sessions" / "S5").string());
  box.reset_roots();
  box.roots().register_session_root((out2 / "Sessions" / "S5").string());
  EXPECT_EQ(discard_unsaved_session_endpoint(payload("S5", "S5", out2.string()))["deleted"], true);
}

TEST(StorageDiscard, AllowedRootNamingTheSessionAddsItsParent) {
  StorageSandbox box;
  const fs::path elsewhere = box.work() / "lib" / "Sessions" / "S6";
  write_bytes(elsewhere / "a", "x");
  box.roots().register_root(elsewhere.string());
  Json reply = discard_unsaved_session_endpoint(payload("S6", "S6"));
  EXPECT_EQ(reply["deleted"], true);
  EXPECT_FALSE(fs::exists(elsewhere));
  // A root named after the session in a folder not called "Sessions" is no lead.
  const fs::path other = box.work() / "lib" / "Other" / "S7";
  write_bytes(other / "a", "x");
  box.roots().register_root(other.string());
  EXPECT_EQ(discard_unsaved_session_endpoint(payload("S7", "S7"))["deleted"], false);
  EXPECT_TRUE(fs::exists(other));
}

TEST(StorageDiscard, LinksAreRefusedAndNothingIsRemoved) {
  StorageSandbox box;
  // A real folder under the program folder's Sessions, a link under the
  // documents tree's: refused as a whole.
  write_bytes(sessions(box) / "S8" / "a", "x");
  fs::create_directories(box.home() / "Documents" / "Quillmere Pro" / "Projects" / "Sessions");
  write_bytes(box.home() / "precious" / "keep", "x");
  fs::create_directory_symlink(box.home() / "precious",
                               box.home() / "Documents" / "Quillmere Pro" / "Projects" / "Sessions" / "S8");
  EXPECT_EQ(failure(payload("S8", "S8")),
            (std::pair<int, std::string>{400, "Refusing to delete a symlinked session folder."}));
  EXPECT_TRUE(fs::exists(sessions(box) / "S8" / "a"));
  EXPECT_TRUE(fs::exists(box.home() / "precious" / "keep"));

  // A dangling link is a link too.
  fs::create_directories(sessions(box));
  fs::create_directory_symlink(box.work() / "nowhere", sessions(box) / "S9");
  EXPECT_EQ(failure(payload("S9", "S9")).first, 400);
}

TEST(StorageDiscard, LinkedSessionsRootNeverReachesProtectedFolders) {
  StorageSandbox box;
  // "Projects/Sessions" is a link to the folder above the home folder, so
  // session "home" names the home folder itself.
  write_bytes(box.home() / "keep.txt", "x");
  fs::create_directories(box.base() / "Projects");
  fs::create_directory_symlink(box.root(), sessions(box));
  for (const char* id : {"home", "appdata", "work"}) {
    auto [status, detail] = failure(payload(id, id));
    EXPECT_EQ(status, 400) << id;
    EXPECT_EQ(detail, "Refusing: the Sessions folder is a symbolic link.") << id;
  }
  EXPECT_TRUE(fs::exists(box.home() / "keep.txt"));
  EXPECT_TRUE(fs::exists(box.appdata()));
  // A name the link does not lead to is simply not found.
  EXPECT_EQ(discard_unsaved_session_endpoint(payload("S1", "S1"))["reason"], "no such session folder");
}

TEST(StorageDiscard, ProtectedFoldersAreNeverTargets) {
  // A plain Sessions folder that happens to hold the home folder, one of its
  // ancestors, the application-data folder or a folder above an allowed root.
  const std::string protected_detail = "Refusing: the session folder is a protected folder or one of its parents.";
  struct Case {
    const char* env;
    const char* below;  // where the environment folder sits inside the session folder
    std::string detail;
  } cases[] = {
      {"HOME", "", protected_detail},
      {"HOME", "users/me", protected_detail},
      {"QUILLMERE_USER_DATA", "", protected_detail},
      {nullptr, "lib/inner", "Refusing: the session folder holds an allowed folder."},
  };
  for (const auto& c : cases) {
    StorageSandbox box;
    const fs::path target = sessions(box) / "alice";
    const fs::path inner = *c.below ? target / c.below : target;
    write_bytes(inner / "keep.txt", "x");
    std::optional<test::StorageEnv> env;
    if (c.env != nullptr) {
      env.emplace(c.env, inner.string());
    } else {
      box.roots().register_root(inner.string());
    }
    auto [status, detail] = failure(payload("alice", "alice"));
    EXPECT_EQ(status, 400) << c.below;
    EXPECT_EQ(detail, c.detail) << c.below;
    EXPECT_TRUE(fs::exists(inner / "keep.txt")) << c.below;
  }
}

TEST(StorageDiscard, FoldersThatResolveElsewhereAreRefused) {
  StorageSandbox box;
  // An allowed root whose path passes through a link: its parent "Sessions"
  // is taken as the snapshot holds it, and the real folder differs.
  write_bytes(box.work() / "real" / "Sessions" / "S10" / "a", "x");
  fs::create_directory_symlink(box.work() / "real", box.work() / "alias");
  box.roots().register_session_root((box.work() / "alias" / "Sessions" / "S10").string());
  // Registration resolved the link, so plant the unresolved form directly.
  box.reset_roots();
  write_bytes(box.roots_file(), "[\"" + (box.work() / "alias" / "Sessions" / "S10").string() + "\"]");
  box.roots().load();
  EXPECT_EQ(failure(payload("S10", "S10")),
            (std::pair<int, std::string>{400, "Refusing: resolved path escapes the Sessions root."}));
  EXPECT_TRUE(fs::exists(box.work() / "real" / "Sessions" / "S10" / "a"));
}

TEST(StorageDiscard, RouteValidatesTheBody) {
  StorageSandbox box;
  write_bytes(sessions(box) / "R1" / "a", "abc");
  // Through the application's route table, as the backend serves it.
  install_storage_services();
  http::App app;
  register_route_table(app);
  auto post = [&app](std::string body) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/api/session/discard-unsaved";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::make_shared<http::MemoryBody>(std::move(body));
    return app.handle(request);
  };
  http::Response ok = post(R"({"session_id": "R1", "expected_folder_name": "R1", "output_dir": null})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body).dump(),
            Json({{"deleted", true}, {"folder", "R1"}, {"files", 1}, {"bytes", 3}}).dump());
  EXPECT_EQ(post("{}").status, 422);
  EXPECT_EQ(post(R"({"session_id": 5})").status, 422);
  EXPECT_EQ(post(R"({"session_id": "x", "output_dir": []})").status, 422);
  EXPECT_EQ(post("not json").status, 422);
  http::Response blank = post(R"({"session_id": "  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Json::parse(blank.body)["detail"], "session_id is required.");
}

}  // namespace
}  // namespace qm::app
