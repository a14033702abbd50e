// Native sampling sessions: names, opening, resolving and closing, the layer
// slot and tail rules, owner files and the orphan sweep on real folders.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "native_support.hpp"

namespace qm::sampling::test {
namespace {

using ::testing::HasSubstr;

TEST(NativeSessionNames, SessionIdsAndRenderNamesAreWholeTextMatches) {
  // A valid id from which the broken ones are built: one character short, one too long, a letter
  // outside a-f, and a trailing newline. The form with 31 characters plus a newline has the right
  // length, so a length check alone would let it through.
  const std::string id(32, 'a');
  struct Case {
    std::string text;
    bool session_id;
  };
  for (const Case& c : std::vector<Case>{{"0123456789abcdef0123456789abcdef", true},
                                         {"0123456789ABCDEF0123456789abcdef", false},
                                         {id.substr(0, 31), false},
                                         {id + "a", false},
                                         {id.substr(0, 31) + "g", false},
                                         {id + "\n", false},
                                         {id.substr(0, 31) + "\n", false},
                                         {"", false}}) {
    EXPECT_EQ(is_session_id(c.text), c.session_id) << c.text;
  }
  struct NameCase {
    std::string text;
    bool safe;
  };
  // Names may have up to 180 characters. Of the names made of dots, "." and ".." are refused
  // because they mean folders, while "..." is an ordinary name. Spaces, slashes, non-ASCII bytes
  // and a trailing newline are refused.
  for (const NameCase& c : std::vector<NameCase>{{"take_01.wav", true},
                                                 {std::string(180, 'x'), true},
                                                 {std::string(181, 'x'), false},
                                                 {"", false},
                                                 {".", false},
                                                 {"..", false},
                                                 {"...", true},
                                                 {".hidden", true},
                                                 {"a b.wav", false},
                                                 {"a/b.wav", false},
                                                 {"caf\xC3\xA9.wav", false},
                                                 {"take.wav\n", false}}) {
    EXPECT_EQ(is_safe_render_name(c.text), c.safe) << c.text;
  }
}

TEST(NativeSessionRecord, DefaultsAreFreshPerRecord) {
  SamplingSession a("id", "/x", 48000, 2);
  SamplingSession b("id2", "/y", 44100, 1);
  EXPECT_EQ(a.ambience_bus, 0);
  EXPECT_TRUE(a.slots.empty() && a.item_files.empty() && a.item_keys.empty() && a.mixed.empty());
  EXPECT_EQ(a.mix_peak, 0.0);
  EXPECT_FALSE(a.mix_report.has_value());
  EXPECT_FALSE(a.preview);
  // Both records exist before the first is changed, so containers shared between records would
  // show up in the second.
  a.mixed.insert(3);
  a.item_files[0] = "r00000.wav";
  EXPECT_TRUE(b.mixed.empty() && b.item_files.empty());
}

// ---------------------------------------------------------------------------
// Lifecycle

using NativeLifecycle = NativeRootTest;

TEST_F(NativeLifecycle, OpenCreatesTheRootsAFolderAndAnExactOwnerFile) {
  // The root does not exist yet, so open_session has to create the whole path down to the session
  // folder.
  ASSERT_FALSE(fs::exists(root_));
  auto a = open_session(48000, 2);
  // The third argument is the ambience bus.
  auto b = open_session(44100, 1, 3);
  EXPECT_NE(a->session_id, b->session_id);
  for (const auto& s : {a, b}) {
    EXPECT_TRUE(is_session_id(s->session_id));
    EXPECT_EQ(fs::path(s->render_dir), sessions() / s->session_id);
    EXPECT_TRUE(fs::is_directory(s->render_dir));
    // The file holds the bare decimal process id, with no newline. The sweep later reads it to
    // decide whether the owner still runs.
    EXPECT_EQ(read_whole(fs::path(s->render_dir) / ".owner"), std::to_string(::getpid()));
    // Nothing else is left beside the owner file (no temporary).
    EXPECT_EQ(std::distance(fs::directory_iterator(s->render_dir), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(a->sample_rate, 48000);
  EXPECT_EQ(b->channels, 1);
  EXPECT_EQ(b->ambience_bus, 3);
  // A negative bus becomes 0 here, whereas the HTTP open route answers -1 with an error.
  EXPECT_EQ(open_session(48000, 2, -3)->ambience_bus, 0);
}

TEST_F(NativeLifecycle, OpenFailsWhenTheFolderCannotBeCreated) {
  fs::create_directories(root_);
  // A plain file in place of the folder makes creation fail for root too, which permission bits
  // would not.
  write_text(sessions(), "a file where the session root belongs");
  EXPECT_THROW(open_session(48000, 2), OSError);
}

TEST_F(NativeLifecycle, ResolveRefusesBadFormsAndUnknownIds) {
  auto s = open_session(48000, 2);
  std::string upper = s->session_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Starts from a real open id, so that a lenient match (ignoring case, or accepting a part of the
  // text) would find a session and fail the test. Null, a number and an array must give the same
  // refusal as malformed text, not a JSON type error.
  const std::vector<Json> malformed{nullptr,
                                    Json(upper),
                                    Json(s->session_id.substr(1)),
                                    Json(s->session_id + "0"),
                                    Json(s->session_id + "\n"),
                                    Json(std::string(31, 'a') + "z"),
                                    Json(5),
                                    Json::array({s->session_id})};
  for (const Json& id : malformed) {
    try {
      resolve_session(id);
      // Reached when nothing was thrown. The catch is written out because the message is checked
      // as well as the type.
      ADD_FAILURE() << id.dump();
    } catch (const SamplingSessionError& e) {
      EXPECT_STREQ(e.what(), "Invalid sampling session id.") << id.dump();
    }
  }
  // An id can be unknown in two ways: it was never opened, or it has been closed. Both must read
  // the same to the caller.
  for (const Json& id : {Json(std::string(32, '0')), Json(s->session_id)}) {
    // The real session is closed just before it is resolved.
    if (id == Json(s->session_id)) close_session(id);
    try {
      resolve_session(id);
      ADD_FAILURE() << id.dump();
    } catch (const SamplingSessionError& e) {
      EXPECT_STREQ(e.what(), "Unknown sampling session.");
    }
  }
}

TEST_F(NativeLifecycle, ResolveSharesTheRecordAndKeepsTheFolderFresh) {
  auto s = open_session(48000, 2);
  // 30 hours is past the 24 at which the sweep removes a folder that is not open in its own
  // process. Resolving must bring the age back to under a minute.
  set_age(s->render_dir, 30 * 3600);
  auto first = resolve_session(s->session_id);
  auto second = resolve_session(s->session_id);
  // Changes made through one pointer must be visible through the other: resolving hands out the
  // shared record, not a copy.
  first->preview = true;
  first->item_files[7] = "r00007_x.wav";
  EXPECT_TRUE(second->preview);
  EXPECT_EQ(second->item_files.at(7), "r00007_x.wav");
  EXPECT_EQ(first.get(), s.get());
  // A backend sharing the root must not take a session in use for abandoned.
  EXPECT_LT(age_of(s->render_dir), 60.0);
}

TEST_F(NativeLifecycle, CloseRemovesTheFolderOnceAndIgnoresEverythingElse) {
  auto s = open_session(48000, 2);
  // A file in a subfolder means that closing has to delete recursively.
  fs::create_directories(fs::path(s->render_dir) / "sub");
  write_text(fs::path(s->render_dir) / "sub" / "take.wav", "x");
  // A link inside the folder is removed, never followed.
  fs::create_directories(root_ / "outside");
  write_text(root_ / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(root_ / "outside", fs::path(s->render_dir) / "link");

  // An unknown id, a malformed one and null are ignored here, although resolve_session throws for
  // such values.
  close_session(Json(std::string(32, 'f')));
  close_session(Json("not an id"));
  close_session(nullptr);
  EXPECT_TRUE(fs::exists(s->render_dir));

  close_session(s->session_id);
  EXPECT_FALSE(fs::exists(s->render_dir));
  // The link is gone together with the session folder, but what it pointed to must remain.
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
  EXPECT_THROW(resolve_session(s->session_id), SamplingSessionError);
  close_session(s->session_id);  // a second close changes nothing
  // The caller's record stays valid.
  EXPECT_EQ(s->sample_rate, 48000);
}

// Root may delete anything; an immutable file is what cannot be deleted here.
bool make_immutable(const fs::path& p, bool on) {
  // Read access is enough, since the flags are changed through ioctl and the file's contents are
  // not touched.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that setting or clearing one bit leaves the others as they
  // were. A file system without such flags fails here; the function then returns false and the
  // test is skipped.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(NativeLifecycle, AFileThatCannotBeDeletedKeepsTheFolderButTheSessionCloses) {
  auto s = open_session(48000, 2);
  const fs::path stuck = fs::path(s->render_dir) / "stuck.wav";
  const fs::path other = fs::path(s->render_dir) / "other.wav";
  write_text(stuck, "x");
  write_text(other, "y");
  bool immutable = false;
  // Permission bits do not stop root, so root sets the immutable flag on one file. For other users
  // the folder loses its write permission, which blocks the deletion of everything in it.
  if (::geteuid() == 0) {
    immutable = make_immutable(stuck, true);
  } else {
    immutable = ::chmod(s->render_dir.c_str(), 0555) == 0;
  }
  if (!immutable) GTEST_SKIP() << "no way to make a file undeletable here";
  close_session(s->session_id);
  EXPECT_TRUE(fs::exists(stuck));
  // The session is forgotten even though its folder is still there, so a stuck file cannot keep an
  // id alive.
  EXPECT_THROW(resolve_session(s->session_id), SamplingSessionError);
  if (::geteuid() == 0) {
    // Checked for root alone: the immutable flag protects a single file, while a read-only folder
    // keeps this one too.
    EXPECT_FALSE(fs::exists(other));  // the rest went
    // The protection is lifted again so that the test's folder can be cleaned up.
    make_immutable(stuck, false);
  } else {
    ::chmod(s->render_dir.c_str(), 0755);
  }
}

TEST_F(NativeLifecycle, CloseAllClosesEveryOpenSession) {
  auto a = open_session(48000, 2);
  auto b = open_session(48000, 2);
  close_all_sessions();
  EXPECT_FALSE(fs::exists(a->render_dir));
  EXPECT_FALSE(fs::exists(b->render_dir));
  // The record must be gone as well as the folder.
  EXPECT_FALSE(session_is_open(a->session_id));
}

// ---------------------------------------------------------------------------
// Layer slots, tails, blockers, tickets

std::string refusal_of(const Json& raw) {
  // Returns the refusal's text, or an empty string when the slots are accepted. An exception of
  // another type is not caught and fails the test.
  try {
    normalize_slots(raw);
  } catch (const SamplingSessionError& e) {
    return e.what();
  }
  return "";
}

TEST(NativeSlots, NoLayeringForSingleOrEmptyStacks) {
  // Null means that no layering is needed. Besides the empty values, that holds for a stack whose
  // one active slot is slot 1, and even its offset and gain make no difference.
  for (const Json& raw : {Json(nullptr), Json::array(), Json::object(), Json(""), Json(false),
                          Json::parse(R"([{"slot": 1, "offset_ms": 500, "gain_db": -12}])"),
                          Json::parse(R"([{"slot": 1}, {"slot": 2, "enabled": false}])")}) {
    EXPECT_TRUE(normalize_slots(raw).is_null()) << raw.dump();
  }
}

TEST(NativeSlots, LayersComeBackInSlotOrderWithRealValues) {
  // A single slot still counts as layered when it is not slot 1.
  EXPECT_EQ(normalize_slots(Json::parse(R"([{"slot": 2}])")).dump(), R"({"2":{"offset_ms":0.0,"gain_db":0.0}})");
  // Slot numbers are converted: the text "3" becomes 3, and 1.7 is cut to 1. Slot 2 is switched
  // off, so its unreadable offset is never parsed and causes no refusal. Unknown keys such as
  // "extra" are dropped.
  const Json out = normalize_slots(Json::parse(
      R"([{"slot": "3", "offset_ms": "1000", "gain_db": 24, "extra": 1}, {"slot": 1.7, "offset_ms": 0, "gain_db": -60},
          {"slot": 2, "enabled": 0, "offset_ms": "abc"}])"));
  // The result is ordered by slot, not by input, and whole numbers come back as reals. The values
  // 1000, 24 and -60 are the limits themselves and are accepted.
  EXPECT_EQ(out.dump(), R"({"1":{"offset_ms":0.0,"gain_db":-60.0},"3":{"offset_ms":1000.0,"gain_db":24.0}})");
  // An empty value takes the default.
  EXPECT_EQ(normalize_slots(Json::parse(R"([{"slot": 4, "offset_ms": null, "gain_db": ""}])")).dump(),
            R"({"4":{"offset_ms":0.0,"gain_db":0.0}})");
}

TEST(NativeSlots, RefusalsInCheckOrder) {
  struct Case {
    const char* raw;
    const char* message;
  };
  // Entries are checked one after another. A switched-off slot still counts when looking for
  // duplicates, and a null "enabled" means off. The texts "nan" and "inf" do parse as numbers, so
  // it is the range check that has to refuse them.
  for (const Case& c : std::vector<Case>{
           {R"({"slot": 2})", "Malformed plug-in slot list."},
           {R"("slots")", "Malformed plug-in slot list."},
           {R"([3])", "Malformed plug-in slot."},
           {R"([{"slot": 0}])", "Slot 0 is out of range (1-8)."},
           {R"([{"slot": 9}])", "Slot 9 is out of range (1-8)."},
           {R"([{"slot": 2, "enabled": false}, {"slot": 2}])", "Slot 2 is listed twice."},
           {R"([{"slot": 2, "offset_ms": 1000.5}])", "Slot 2: offset must be 0 to 1000 ms."},
           {R"([{"slot": 2, "offset_ms": -0.001}])", "Slot 2: offset must be 0 to 1000 ms."},
           {R"([{"slot": 2, "offset_ms": "nan"}])", "Slot 2: offset must be 0 to 1000 ms."},
           {R"([{"slot": 2, "offset_ms": "inf"}])", "Slot 2: offset must be 0 to 1000 ms."},
           {R"([{"slot": 5, "gain_db": 24.01}])", "Slot 5: gain must be -60 to 24 dB."},
           {R"([{"slot": 5, "gain_db": -60.5}])", "Slot 5: gain must be -60 to 24 dB."},
           {R"([{"slot": 2, "offset_ms": "abc"}])", "Slot 2: malformed offset or gain."},
           {R"([{"slot": 2, "gain_db": [1]}])", "Slot 2: malformed offset or gain."},
           {R"([{"slot": 1, "enabled": false}, {"slot": 2, "enabled": null}])", "No active plug-in slot."},
           // The first failing entry decides.
           {R"([{"slot": 3, "gain_db": 99}, {"slot": 12}])", "Slot 3: gain must be -60 to 24 dB."},
       }) {
    EXPECT_EQ(refusal_of(Json::parse(c.raw)), c.message) << c.raw;
  }
  // The rest of these messages varies with the input, so only their beginning is compared. The
  // text "2.0" is refused although the number 1.7 is accepted above, and 1e300 does not fit an
  // integer.
  for (const char* raw : {R"([{"offset_ms": 1}])", R"([{"slot": "2.0"}])", R"([{"slot": "x"}])", R"([{"slot": null}])",
                          R"([{"slot": 1e300}])"}) {
    EXPECT_THAT(refusal_of(Json::parse(raw)), ::testing::StartsWith("Malformed plug-in slot: ")) << raw;
  }
}

TEST(NativeSlots, StackBlockersInOrder) {
  struct Case {
    const char* payload;
    std::vector<std::string> reasons;
  };
  // The reasons come in a fixed order, whatever the order of the keys: the last long case names
  // the bus first and gets it last. Both legato directions share one reason. A loop capture object
  // counts as on unless "enabled" is false, while a bare true is ignored, and an empty list of
  // hold notes blocks nothing.
  for (const Case& c : std::vector<Case>{
           {"{}", {}},
           {"null", {}},
           {R"({"capture_legato_down": true, "ambience_bus": 1})", {"legato capture", "ambience output"}},
           {R"({"capture_legato_up": 1, "capture_legato_down": 1})", {"legato capture"}},
           {R"({"kontakt_loop_capture": {}})", {"Kontakt loop capture"}},
           {R"({"kontakt_loop_capture": {"enabled": false}})", {}},
           {R"({"kontakt_loop_capture": true})", {}},
           {R"({"keyswitch_hold_notes": []})", {}},
           {R"({"ambience_bus": 4, "keyswitch_hold_notes": [24], "kontakt_loop_capture": {"enabled": 1},
                "capture_legato_up": true})",
            {"legato capture", "keyswitch hold notes", "Kontakt loop capture", "ambience output"}},
           {R"({"ambience_bus": 0})", {}},
       }) {
    EXPECT_EQ(stack_blockers(Json::parse(c.payload)), Json(c.reasons)) << c.payload;
  }
}

TEST(NativeSlots, TailCap) {
  struct Case {
    const char* payload;
    std::int64_t bus;
    double cap;
  };
  // Without release the cap is 0, unless an ambience bus is in use. A positive max_tail_seconds is
  // taken as it is, up to 60. Otherwise the cap is release_time plus 0.5, held between 10 and 60:
  // 12 gives 12.5, 0.5 gives 1.0 and is raised to 10, 80 gives 80.5 and is lowered to 60.
  // Negative, unreadable and "nan" values count as not given.
  for (const Case& c : std::vector<Case>{
           {R"({"add_release": false})", 0, 0.0},
           {R"({"add_release": false, "max_tail_seconds": 5})", 0, 0.0},
           {R"({"add_release": false})", 2, 10.0},
           {R"({"add_release": null})", 0, 0.0},
           {R"({"max_tail_seconds": 5})", 0, 5.0},
           {R"({"max_tail_seconds": 90})", 0, 60.0},
           {R"({"release_time": 0.5})", 0, 10.0},
           {R"({"release_time": 12})", 0, 12.5},
           {R"({"release_time": 80})", 0, 60.0},
           {R"({"max_tail_seconds": -3, "release_time": 12})", 0, 12.5},
           {R"({"max_tail_seconds": "abc", "release_time": "12"})", 0, 12.5},
           {R"({"max_tail_seconds": "nan", "release_time": "nan"})", 0, 10.0},
           {R"({"max_tail_seconds": "inf"})", 0, 60.0},
           {"{}", 0, 10.0},
       }) {
    // Exact comparison is fine here, because values such as 12.5 have an exact binary form.
    EXPECT_EQ(effective_max_tail(Json::parse(c.payload), c.bus), c.cap) << c.payload << " bus " << c.bus;
  }
}

TEST(NativeSlots, TicketNames) {
  EXPECT_EQ(ambience_ticket("take.wav"), "take_a.wav");
  // Slot 1 keeps the plain name. The other suffixes go before the extension.
  EXPECT_EQ(slot_ticket("take.wav", 1), "take.wav");
  EXPECT_EQ(slot_ticket("take.wav", 2), "take_s2.wav");
  // The slot may also be given as text, which is how normalize_slots writes its keys.
  EXPECT_EQ(slot_ticket("take.wav", "8"), "take_s8.wav");
}

// ---------------------------------------------------------------------------
// Owner files and liveness

TEST(NativeOwner, ProcessLivenessByNullSignal) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(gone_pid()));
  // For kill(), 0 and negative numbers address process groups, so a null signal to them could
  // succeed without any such process. They have to be ruled out beforehand.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-5));
  // 2^40 does not fit a 32-bit process id. Cut down to 32 bits it would become 0, so it is refused
  // instead of being converted.
  EXPECT_THROW(process_alive(std::int64_t{1} << 40), ValueError);
  // A backend that exited but was not yet reaped writes no more renders.
  const pid_t zombie = zombie_pid();
  // A null signal still succeeds on a zombie, so the signal alone is not enough to call a process
  // alive.
  EXPECT_FALSE(process_alive(zombie));
  reap_zombie(zombie);
}

TEST(NativeOwner, WindowsProbeAsATable) {
  struct Case {
    bool handle;
    std::uint32_t open_error;
    bool exit_code_ok;
    std::uint32_t exit_code;
    bool alive;
  };
  // Rows where the process cannot be opened are decided by the error: 87 means gone, 5 means
  // alive. When it can be opened, an unreadable exit code counts as alive, as does 259, and other
  // codes mean it has ended. In doubt the answer is alive, which keeps a folder from being deleted
  // too early.
  for (const Case& c : std::vector<Case>{{false, 87, false, 0, false},
                                         {false, 5, false, 0, true},
                                         {true, 0, false, 0, true},
                                         {true, 0, true, 259, true},
                                         {true, 0, true, 0, false},
                                         {true, 0, true, 1, false}}) {
    int opens = 0, closes = 0;
    std::uint32_t access = 0, asked_pid = 0;
    bool inherit = true;
    // The address of this variable stands in for a process handle, so the callbacks can check that
    // they get back the one that was handed out.
    int token = 0;
    // The system calls are passed in as functions, so the decision can be tested on a platform
    // that does not have them.
    WindowsProcessApi api;
    api.open_process = [&](std::uint32_t a, bool i, std::uint32_t pid, std::uint32_t& err) -> void* {
      ++opens;
      access = a;
      inherit = i;
      asked_pid = pid;
      err = c.open_error;
      return c.handle ? &token : nullptr;
    };
    api.get_exit_code_process = [&](void* h, std::uint32_t& code) {
      EXPECT_EQ(h, &token);
      code = c.exit_code;
      return c.exit_code_ok;
    };
    api.close_handle = [&](void* h) {
      EXPECT_EQ(h, &token);
      ++closes;
      return true;
    };
    EXPECT_EQ(windows_process_alive(4711, api), c.alive);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(access, 0x1000u);
    EXPECT_FALSE(inherit);
    EXPECT_EQ(asked_pid, 4711u);
    // An opened handle is closed exactly once; when opening failed there is nothing to close.
    EXPECT_EQ(closes, c.handle ? 1 : 0);
  }
  // A failing step in between still closes the handle.
  int token = 0, closes = 0;
  WindowsProcessApi api;
  api.open_process = [&](std::uint32_t, bool, std::uint32_t, std::uint32_t&) -> void* { return &token; };
  api.get_exit_code_process = [&](void*, std::uint32_t&) -> bool { throw RuntimeError("boom"); };
  api.close_handle = [&](void*) { return ++closes, true; };
  EXPECT_THROW(windows_process_alive(1, api), RuntimeError);
  EXPECT_EQ(closes, 1);
}

using NativeOwnerFile = NativeRootTest;

TEST_F(NativeOwnerFile, ReadsADecimalIdAndNothingElse) {
  struct Case {
    std::string content;
    std::optional<std::int64_t> owner;
  };
  fs::create_directories(root_);
  // Blanks around the number are allowed; other characters, a second number, non-ASCII text and
  // values too large for 64 bits are not. 0 and -5 are read as they stand: deciding that no
  // process has such an id is left to process_alive.
  for (const Case& c : std::vector<Case>{{"4711", 4711},
                                         {" 4711\n", 4711},
                                         {"-5", -5},
                                         {"0", 0},
                                         {"", std::nullopt},
                                         {"47a1", std::nullopt},
                                         {"4711 4712", std::nullopt},
                                         {"\xD9\xA4", std::nullopt},
                                         {"99999999999999999999999", std::nullopt},
                                         {std::string(100, '1'), std::nullopt}}) {
    write_text(root_ / ".owner", c.content);
    EXPECT_EQ(owner_of(root_.string()), c.owner) << c.content;
  }
  fs::remove(root_ / ".owner");
  EXPECT_EQ(owner_of(root_.string()), std::nullopt);
  // Opening a pipe for reading normally waits for a writer, and there is none here. A blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((root_ / ".owner").c_str(), 0600), 0);
  EXPECT_EQ(owner_of(root_.string()), std::nullopt);  // and it did not block
}

// ---------------------------------------------------------------------------
// The orphan sweep

class NativeSweep : public NativeRootTest {
 protected:
  // A render folder with an owner file (when `owner` is given) `age_h` hours old.
  fs::path folder(const std::string& name, std::optional<std::string> owner, double age_h) {
    const fs::path p = sessions() / name;
    fs::create_directories(p);
    write_text(p / "r00000_abc.wav", "render");
    if (owner) write_text(p / ".owner", *owner);
    // The age is set last, because creating files in the folder renews its modification time.
    set_age(p, age_h * 3600.0);
    return p;
  }
  // Repeating a lower-case hex digit 32 times gives a valid session id; with 'A' it would not.
  static std::string id(char c) { return std::string(32, c); }
};

TEST_F(NativeSweep, NoRootIsAnEmptyQuietPass) {
  EXPECT_TRUE(sweep_orphaned_sessions().empty());
  ::testing::internal::CaptureStdout();
  sweep_quietly();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(NativeSweep, DecidesEachFolderByOwnerAndAge) {
  const std::string me = std::to_string(::getpid());
  const std::string gone = std::to_string(gone_pid());
  struct Case {
    std::string name;
    std::optional<std::string> owner;
    double age_h;
    bool removed;
  };
  // A folder whose owner is gone goes at any age, even after one minute (1/60 h). With a living
  // owner, or none that can be read, it stays until it is 24 hours old: 23.0 stays and 24.01 goes.
  // Owners 0 and -5 count as gone. The last three names are not session ids (capitals, 31 and 33
  // characters), so they stay despite a dead owner and 48 hours.
  const std::vector<Case> cases{
      {id('1'), gone, 1.0 / 60, true},
      {id('2'), me, 1.0, false},
      {id('3'), me, 25.0, true},
      {id('4'), std::nullopt, 23.0, false},
      {id('5'), std::nullopt, 24.01, true},
      {id('6'), std::string("owner"), 23.0, false},
      {id('7'), std::string("owner"), 24.01, true},
      {id('8'), std::string("0"), 0.1, true},
      {id('9'), std::string("-5"), 0.1, true},
      {id('a'), std::string(" " + me + "\n"), 1.0, false},
      {id('b'), std::string(" " + gone + "\n"), 1.0, true},
      // No process can have this id: it waits for its day, and the pass goes on.
      {id('c'), std::string("99999999999"), 1.0, false},
      {id('d'), std::string("99999999999"), 24.5, true},
      {id('e'), std::string("1"), 2.0, false},  // a running process
      {std::string(32, 'A'), gone, 48.0, false},
      {id('0').substr(0, 31), gone, 48.0, false},
      {id('0') + "0", gone, 48.0, false},
  };
  for (const auto& c : cases) folder(c.name, c.owner, c.age_h);
  // A plain file and a link under valid names, and the link's target.
  write_text(sessions() / id('f'), "plain");
  set_age(sessions() / id('f'), 48 * 3600.0);
  // The target has a dead owner and is two days old, so a sweep that followed the link would take
  // it for an orphan.
  const fs::path target = root_ / "elsewhere" / "target";
  fs::create_directories(target);
  write_text(target / ".owner", gone);
  set_age(target, 48 * 3600.0);
  fs::create_directory_symlink(target, sessions() / "0123456789abcdef0123456789abcdef");
  set_age(sessions() / "0123456789abcdef0123456789abcdef", 48 * 3600.0, false);

  auto removed = sweep_orphaned_sessions();
  // Folders are listed in no particular order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(sessions() / c.name), !c.removed) << c.name;
    if (c.removed) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(sessions() / id('f')));
  EXPECT_TRUE(fs::is_symlink(sessions() / "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(fs::exists(target / ".owner"));
}

TEST_F(NativeSweep, AnOpenSessionStaysHoweverOld) {
  auto s = open_session(48000, 2);
  // Opening a session starts a sweep in the background. It has to finish before the folder is
  // aged, so that the explicit call below is the one that judges it.
  wait_for_sweep();
  // In the table above a folder of this same process is removed at 25 hours. What saves this one
  // at 100 hours is that its session is open.
  set_age(s->render_dir, 100 * 3600.0);
  EXPECT_TRUE(sweep_orphaned_sessions().empty());
  EXPECT_TRUE(fs::exists(s->render_dir));
}

TEST_F(NativeSweep, QuietPassReportsRemovalsOnce) {
  const std::string gone = std::to_string(gone_pid());
  folder(id('1'), gone, 0.1);
  folder(id('2'), gone, 0.1);
  // No owner and 30 hours old, so it goes for its age. With the two of the dead owner that makes
  // three; the fourth folder belongs to this running process and stays.
  folder(id('3'), std::nullopt, 30);
  folder(id('4'), std::to_string(::getpid()), 0.1);
  ::testing::internal::CaptureStdout();
  sweep_quietly();
  // The second pass finds nothing to remove and must print nothing, so the captured output is a
  // single line.
  sweep_quietly();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[NATIVE SAMPLING] removed 3 orphaned render dir(s)\n");
}

TEST_F(NativeSweep, StartRunsAPassInTheBackgroundAndAgainAfterItEnded) {
  const std::string gone = std::to_string(gone_pid());
  folder(id('1'), gone, 0.1);
  start_orphan_sweep();
  start_orphan_sweep();  // while one runs: nothing more
  // The sweep runs in the background, so the folder can be checked only after waiting for it.
  wait_for_sweep();
  EXPECT_FALSE(fs::exists(sessions() / id('1')));
  folder(id('2'), gone, 0.1);
  // Once a pass has ended, a new start must run again and not be taken for a repeat of the first.
  start_orphan_sweep();
  wait_for_sweep();
  EXPECT_FALSE(fs::exists(sessions() / id('2')));
}

TEST_F(NativeSweep, OpeningASessionSweepsOrphans) {
  // The orphan is in place before the session opens, because the sweep is started by the opening.
  folder(id('1'), std::to_string(gone_pid()), 0.1);
  auto s = open_session(48000, 2);
  wait_for_sweep();
  EXPECT_FALSE(fs::exists(sessions() / id('1')));
  // The sweep may run while the new session's folder is already there, and must leave it alone.
  EXPECT_TRUE(fs::exists(s->render_dir));
}

}  // namespace
}  // namespace qm::sampling::test
