// The private audio store chosen by content, and upload staging.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <sys/resource.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "tests/common/tool_output.hpp"
#include "app/storage/audio_store.hpp"
#include "http/http_core.hpp"
#include "http/upload_staging.hpp"
#include "common/hash.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "storage_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Freed chunks would otherwise sit in the sanitizer's quarantine and hide
// whether staging itself keeps memory flat.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#endif

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::StorageSandbox;
using test::write_bytes;

template <class F>
std::pair<int, std::string> http_failure(F&& body) {
  try {
    body();
  } catch (const http::HttpError& e) {
    return {e.status(), e.detail().get<std::string>()};
  }
  return {0, ""};
}

// A body delivered in the chunks given, then (optionally) a vanished client.
class ScriptedBody : public http::BodySource {
 public:
  ScriptedBody(std::vector<std::string> chunks, bool disconnect = false)
      : chunks_(std::move(chunks)), disconnect_(disconnect) {}
  std::optional<std::string> next_chunk() override {
    if (pos_ < chunks_.size()) return chunks_[pos_++];
    if (disconnect_) throw http::ClientDisconnected();
    done_ = true;
    return std::nullopt;
  }
  bool complete() const override { return done_; }

 private:
  std::vector<std::string> chunks_;
  bool disconnect_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(StorageAudioStore, SameContentSameFolderFromAnyRoute) {
  StorageSandbox box;
  const std::string bytes = "RIFF fake sf2 content";
  write_bytes(box.work() / "a.sf2", bytes);
  write_bytes(box.work() / "copy" / "renamed.bin", bytes);
  const std::string digest = sha256_hex(bytes);
  const std::string expected = box.appdata().string() + "/materialized-audio/SF2/" + digest + "-m1";

  EXPECT_EQ(materialized_dir_for((box.work() / "a.sf2").string(), "SF2"), expected);
  EXPECT_EQ(materialized_dir_for((box.work() / "copy" / "renamed.bin").string(), " sf2 "), expected);
  EXPECT_EQ(materialized_dir_for_bytes(bytes, "Sf2"), expected);
  EXPECT_EQ(materialized_dir_for_digest("  " + std::string(qm::to_upper(digest)) + "\n", "SF2"), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(box.roots().persisted(), std::vector<std::string>{expected});

  // Choosing it again keeps what an earlier import extracted.
  write_bytes(fs::path(expected) / "sample.wav", "x");
  EXPECT_EQ(materialized_dir_for_bytes(bytes, "SF2"), expected);
  EXPECT_TRUE(fs::exists(fs::path(expected) / "sample.wav"));
}

TEST(StorageAudioStore, RefusedDigestsAndTags) {
  StorageSandbox box;
  const std::string good = sha256_hex("x");
  struct Case {
    std::string digest, fmt, detail;
  } cases[] = {
      {good.substr(0, 63), "SF2",
       "Cannot prepare private storage for the imported audio: not a sha-256 hex digest: '" + good.substr(0, 63) + "'"},
      {good.substr(0, 63) + "g", "SF2",
       "Cannot prepare private storage for the imported audio: not a sha-256 hex digest: '" + good.substr(0, 63) +
           "g'"},
      {good, "", "Cannot prepare private storage for the imported audio: unsafe materialization format tag: ''"},
      {good, ".SF2",
       "Cannot prepare private storage for the imported audio: unsafe materialization format tag: '.SF2'"},
      {good, "SF2/../x",
       "Cannot prepare private storage for the imported audio: unsafe materialization format tag: 'SF2/../x'"},
  };
  for (const auto& c : cases) {
    auto [status, detail] = http_failure([&] { materialized_dir_for_digest(c.digest, c.fmt); });
    EXPECT_EQ(status, 500) << c.fmt;
    EXPECT_EQ(detail, c.detail);
  }
  EXPECT_FALSE(fs::exists(box.appdata() / "materialized-audio"));
  EXPECT_TRUE(box.roots().snapshot().empty());
}

// A source that cannot be read is the request's (400 with the reason); a
// store that cannot be made is ours (500).
// An import that refuses its file takes back the folder it made and never
// adds its root; one that keeps it, and a folder an earlier import kept,
// stay.
TEST(StorageAudioStore, APendingFolderBecomesARootOnlyWhenKept) {
  StorageSandbox box;
  const std::string digest(64, 'a');
  std::string made;
  {
    PendingMaterialization refused = PendingMaterialization::of_digest(digest, "SF2");
    made = refused.path();
    EXPECT_TRUE(fs::is_directory(made));
    write_bytes(fs::path(made) / "half.wav", "x");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(box.roots().snapshot().empty());
  {
    PendingMaterialization kept = PendingMaterialization::of_digest(digest, "SF2");
    kept.keep();
  }
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(box.roots().persisted(), std::vector<std::string>{made});
  { PendingMaterialization again = PendingMaterialization::of_digest(digest, "SF2"); }
  EXPECT_TRUE(fs::is_directory(made)) << "a folder kept earlier is not this import's to remove";
}

// Two imports of the same bytes at once: the second waits for the first's
// turn and finds the folder as the first left it, refused (gone, and made
// afresh for the second) or kept (there, and not the second's to remove).
TEST(StorageAudioStore, ImportsOfOneDigestTakeTurnsOnItsFolder) {
  StorageSandbox box;
  const std::string digest(64, 'b');
  for (const bool first_keeps : {false, true}) {
    SCOPED_TRACE(first_keeps);
    std::optional<PendingMaterialization> first(PendingMaterialization::of_digest(digest, "GIG"));
    const std::string folder = first->path();
    write_bytes(fs::path(folder) / "w.wav", "first");
    std::promise<void> started;
    std::atomic<bool> entered{false};
    bool found_first_file = false;
    std::thread second([&] {
      started.set_value();
      PendingMaterialization twin = PendingMaterialization::of_digest(digest, "GIG");
      entered = true;
      found_first_file = fs::exists(fs::path(twin.path()) / "w.wav");
      write_bytes(fs::path(twin.path()) / "twin.wav", "second");
      // Refused: the twin takes back only a folder it made itself.
    });
    started.get_future().wait();
    // However long the first holds it, the twin stays out.
    for (int i = 0; i < 20 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(entered.load());
    EXPECT_TRUE(fs::exists(fs::path(folder) / "w.wav"));
    if (first_keeps) first->keep();
    first.reset();
    second.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(found_first_file, first_keeps);
    EXPECT_EQ(fs::exists(folder), first_keeps) << "a kept folder stays; a refused twin removes only its own";
    if (first_keeps) {
      EXPECT_EQ(read_bytes(fs::path(folder) / "w.wav"), "first");
    }
  }
}

TEST(StorageAudioStore, UnreadableSourceAnswers400AndABrokenStore500) {
  StorageSandbox box;
  fs::create_directories(box.work() / "folder.sf2");
  for (const std::string& path : {(box.work() / "folder.sf2").string(), (box.work() / "missing.sf2").string()}) {
    auto [status, detail] = http_failure([&] { materialized_dir_for(path, "SF2"); });
    EXPECT_EQ(status, 400);
    EXPECT_EQ(detail.rfind("Cannot read " + path + " to identify it: ", 0), 0u) << detail;
  }
  // A store folder that cannot be created (a file is in the way).
  write_bytes(box.appdata() / "materialized-audio", "file");
  auto [status, detail] = http_failure([&] { materialized_dir_for_bytes("abc", "SF2"); });
  EXPECT_EQ(status, 500);
  EXPECT_EQ(detail.rfind("Cannot prepare private storage for the imported audio: cannot create private "
                         "materialization directory ",
                         0),
            0u)
      << detail;
}

TEST(StorageStaging, StagesChunksAndSkipsEmptyOnes) {
  StorageSandbox box;
  ScriptedBody body({"", "abc", "", "defg", ""});
  StagedUpload staged = stream_body_to_staging(body, ".sf2", "SF2", 100);
  EXPECT_EQ(staged.size, 7);
  EXPECT_EQ(staged.digest, sha256_hex("abcdefg"));
  EXPECT_EQ(read_bytes(staged.path), "abcdefg");
  EXPECT_EQ(fs::path(staged.path).parent_path(), box.tmp());
  EXPECT_EQ(fs::path(staged.path).extension(), ".sf2");
  struct stat st {};
  ASSERT_EQ(::stat(staged.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(staged.path);
}

TEST(StorageStaging, LimitIsInclusive) {
  StorageSandbox box;
  ScriptedBody exact({std::string(60, 'a'), std::string(40, 'b')});
  StagedUpload staged = stream_body_to_staging(exact, ".gig", "GIG", 100);
  EXPECT_EQ(staged.size, 100);
  fs::remove(staged.path);

  ScriptedBody over({std::string(60, 'a'), std::string(41, 'b')});
  auto [status, detail] = http_failure([&] { stream_body_to_staging(over, ".gig", "GIG", 100); });
  EXPECT_EQ(status, 413);
  EXPECT_EQ(detail, "Upload exceeds the 0 MB limit. Raise QUILLMERE_UPLOAD_LIMIT if this file is genuinely that big.");
  EXPECT_EQ(files_in(box.tmp()), 0u);

  // The process-wide limit (set from QUILLMERE_UPLOAD_LIMIT at start) serves
  // when the caller names none; the text gives it in whole MB.
  set_upload_limit(3 * 1048576);
  ScriptedBody at_limit({std::string(1048576, 'a'), std::string(2 * 1048576, 'b')});
  StagedUpload full = stream_body_to_staging(at_limit, ".sf2", "SF2");
  EXPECT_EQ(full.size, 3 * 1048576);
  fs::remove(full.path);
  ScriptedBody past_limit({std::string(3 * 1048576, 'a'), "b"});
  auto [s3, d3] = http_failure([&] { stream_body_to_staging(past_limit, ".sf2", "SF2"); });
  EXPECT_EQ(s3, 413);
  EXPECT_EQ(d3, "Upload exceeds the 3 MB limit. Raise QUILLMERE_UPLOAD_LIMIT if this file is genuinely that big.");
  EXPECT_EQ(files_in(box.tmp()), 0u);
  set_upload_limit(DEFAULT_UPLOAD_LIMIT);
}

TEST(StorageStaging, EmptyBodyAndVanishedClientLeaveNothing) {
  StorageSandbox box;
  ScriptedBody empty({"", ""});
  auto [status, detail] = http_failure([&] { stream_body_to_staging(empty, ".sf2", "SF2", 100); });
  EXPECT_EQ(status, 400);
  EXPECT_EQ(detail, "No SF2 data received \xe2\x80\x94 the file was empty or the upload was interrupted.");
  EXPECT_EQ(files_in(box.tmp()), 0u);

  ScriptedBody gone({"abc", "def"}, true);
  EXPECT_THROW(stream_body_to_staging(gone, ".sf2", "SF2", 100), http::ClientDisconnected);
  EXPECT_EQ(files_in(box.tmp()), 0u);
}

// The stamp of a process that has ended (and been reaped). The child only
// exits: this test program has other threads, and a forked child that
// allocated could wait for ever on a lock one of them held. Its stamp is
// read while it waits, a zombie, for its reaping.
ProcessStamp ended_process_stamp() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) return {};
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  const ProcessStamp stamp = process_stamp(child);
  ::waitpid(child, nullptr, 0);
  return stamp;
}

// A staged body carries its owner; the start-up sweep takes those whose owner
// is gone and leaves a live owner's, other names and links alone.
TEST(StorageStaging, StagedBodiesCarryTheirOwnerAndDeadOwnersAreSwept) {
  StorageSandbox box;
  ScriptedBody body({"abc"});
  StagedUpload live = stream_body_to_staging(body, ".sf2", "SF2", 100);
  const std::string live_name = fs::path(live.path).filename().string();
  ASSERT_TRUE(upload_stage_owner(live_name)) << live_name;
  EXPECT_EQ(upload_stage_owner(live_name)->pid, ::getpid());

  const ProcessStamp dead = ended_process_stamp();
  ASSERT_NE(dead.pid, 0);
  const fs::path killed = box.tmp() / (std::string(UPLOAD_STAGE_PREFIX) + process_stamp_tag(dead) + "-AbCdEfGh.sf2");
  std::ofstream(killed) << std::string(1000, 'x');
  // The same owner but a folder, a link, a name of another form: all stay.
  const fs::path folder = box.tmp() / (std::string(UPLOAD_STAGE_PREFIX) + process_stamp_tag(dead) + "-folder00.gig");
  fs::create_directory(folder);
  const fs::path link = box.tmp() / (std::string(UPLOAD_STAGE_PREFIX) + process_stamp_tag(dead) + "-linklink.sf2");
  fs::create_symlink(live.path, link);
  const fs::path other = box.tmp() / "qm-upload-notastamp.sf2";
  std::ofstream(other) << "y";

  EXPECT_EQ(sweep_dead_upload_stages(box.tmp().string()), 1u);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(live.path));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(other));
  fs::remove(live.path);
}

TEST(StorageStaging, RequestBodyMatchesSha256sum) {
  StorageSandbox box;
  // 3 MiB of varied bytes through the request, checked by an outside tool.
  std::string data(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  http::Request request;
  request.body = std::make_shared<http::MemoryBody>(data, 65536);
  StagedUpload staged = stream_upload_to_staging(request, ".bin", "BIN", 1 << 30);
  EXPECT_EQ(staged.size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(qm::test::tool_output("sha256sum '" + staged.path + "'").substr(0, 64), staged.digest);
  EXPECT_EQ(staged.digest, sha256_hex(data));
  // The staged digest picks the same private folder as the file itself.
  EXPECT_EQ(materialized_dir_for_digest(staged.digest, "BIN"), materialized_dir_for(staged.path, "bin"));
  fs::remove(staged.path);
}

// A long body made on the fly, one 1 MiB chunk at a time.
class GeneratedBody : public http::BodySource {
 public:
  explicit GeneratedBody(std::int64_t chunks) : left_(chunks) {}
  std::optional<std::string> next_chunk() override {
    if (left_ == 0) return std::nullopt;
    --left_;
    std::string chunk(1048576, '\0');
    for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(left_ + i / 4096);
    expected_.update(chunk);
    return chunk;
  }
  bool complete() const override { return left_ == 0; }
  std::string digest() { return hex_lower(expected_.finish()); }

 private:
  std::int64_t left_;
  Sha256 expected_;
};

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(StorageStaging, HundredsOfMegabytesWithFlatMemory) {
  StorageSandbox box;
  GeneratedBody body(300);
  const long before = peak_rss_kib();
  StagedUpload staged = stream_body_to_staging(body, ".gig", "GIG", 1LL << 30);
  const long growth_mib = (peak_rss_kib() - before) / 1024;
  EXPECT_EQ(staged.size, 300LL * 1048576);
  EXPECT_EQ(staged.digest, body.digest());
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(staged.path)), staged.size);
  EXPECT_LT(growth_mib, 48) << "staging held the body in memory";
  fs::remove(staged.path);
}

}  // namespace
}  // namespace qm::app
