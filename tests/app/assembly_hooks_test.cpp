// Shared request checks: upload names, legato direction, plan indexes,
// project-package members and the per-key locks.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_hooks.hpp"
#include "app/app_state.hpp"
#include "http/http_core.hpp"

namespace qm::app {
namespace {

using namespace qm::runtime;

// Calls the request checks directly, with no server in between, and compares what they return or
// refuse. A refusal arrives as an HttpError, which status_of turns into its status number; a
// normal return counts as 200, so accepted and refused inputs can be compared in one form. Other
// exceptions pass through and fail the test. The plug-in helpers keep state that outlives a call,
// so the steps of that test depend on their order and its end puts the start values back.
int status_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const http::HttpError& e) {
    return e.status();
  }
  return 200;
}

TEST(AssemblyHooks, UploadFilenameIsReducedToOneSafeComponent) {
  // Percent escapes are decoded first, then slashes, backslashes and brackets are dropped and the
  // ends trimmed. "x/../../etc/passwd" loses only its slashes and becomes "x....etcpasswd", a
  // single harmless component, while letters outside ASCII stay.
  const std::pair<const char*, const char*> kept[] = {
      {"bank.sf2", "bank.sf2"},
      {"My%20Bank%20(v2).sf2", "My Bank v2.sf2"},
      {"x/../../etc/passwd", "x....etcpasswd"},
      {"a/b\\c.gig", "abc.gig"},
      {"  Piano_1-final.exs ", "Piano_1-final.exs"},
      {"K\xC3\xB6rper.sf2", "K\xC3\xB6rper.sf2"},
  };
  for (const auto& [sent, expected] : kept) {
    std::string name;
    EXPECT_EQ(status_of([&] { name = upload_filename(std::string(sent), "upload.sf2"); }), 200) << sent;
    EXPECT_EQ(name, expected) << sent;
  }
  // The fallback name serves only when no name was sent at all; a name sent empty is refused
  // below.
  EXPECT_EQ(upload_filename(std::nullopt, "upload.gig"), "upload.gig");
  // A name that is empty or starts with a dot after the reduction is refused. "../../etc/passwd"
  // reduces to "....etcpasswd" and fails on its first dot, unlike the same path behind an "x"
  // above.
  for (const char* refused : {"", "   ", ".", "..", "%2E%2E", ".hidden", "///", "%2F..%2F", "../../etc/passwd"}) {
    EXPECT_EQ(status_of([&] { upload_filename(std::string(refused), "upload.sf2"); }), 400) << refused;
  }
}

TEST(AssemblyHooks, RolandLimit) {
  EXPECT_EQ(roland_upload_limit_bytes(EnvMap{}), 536870912);
  // Spaces around the number and underscores between its digits are accepted, so " 1_000 " reads
  // as 1000.
  EXPECT_EQ(roland_upload_limit_bytes(EnvMap{{"QUILLMERE_ROLAND_UPLOAD_LIMIT", " 1_000 "}}), 1000);
  // A bad setting is a ValueError and not an HttpError, since no request caused it.
  EXPECT_THROW(roland_upload_limit_bytes(EnvMap{{"QUILLMERE_ROLAND_UPLOAD_LIMIT", "1.5"}}), qm::ValueError);
}

TEST(AssemblyHooks, LegatoDirectionAndPlanIndex) {
  EXPECT_EQ(status_of([] { require_legato_direction("up"); }), 200);
  EXPECT_EQ(status_of([] { require_legato_direction("down"); }), 200);
  // The match is exact, including case.
  for (const char* bad : {"Up", "sideways", "../up", ""}) {
    EXPECT_EQ(status_of([&] { require_legato_direction(bad); }), 400) << bad;
  }
  EXPECT_EQ(require_plan_index(0, 3), 0u);
  EXPECT_EQ(require_plan_index(2, 3), 2u);
  // Valid indexes run from 0 to count - 1, so with 3 entries the index 3 is already refused.
  for (std::int64_t bad : {-1, 3, 100}) EXPECT_EQ(status_of([&] { require_plan_index(bad, 3); }), 400) << bad;
  // An empty plan has no valid index, not even 0.
  EXPECT_EQ(status_of([] { require_plan_index(0, 0); }), 400);
}

TEST(AssemblyHooks, PackageRefusals) {
  // 2^50 bytes free, far above the 64 GB limit, so the disk check cannot hide the refusal a case
  // is about.
  const std::int64_t plenty = 1LL << 50;
  struct Case {
    std::vector<PackageMember> members;
    std::int64_t free;
    const char* reason;  // nullptr: opens
  };
  std::vector<PackageMember> at_limit(50000, PackageMember{"a.wav", 1});
  std::vector<PackageMember> over_limit(50001, PackageMember{"a.wav", 1});
  // The size cases sit on their boundaries. Seventeen members of the largest permitted size pass
  // the per-file check and only their sum, 17 x 4 GB = 68 GB, is too much. The free space must
  // exceed headroom plus content: headroom + 100 is refused for 100 bytes and headroom + 101
  // opens. Two dots count only as a whole path component, so "a..b.wav" opens.
  const Case cases[] = {
      {{{"project.json", 10}, {"Samples/a.wav", 100}}, plenty, nullptr},
      {at_limit, plenty, nullptr},
      {over_limit, plenty, "it holds more than 50,000 files"},
      {{{"big.wav", QMP_MAX_MEMBER_BYTES + 1}}, plenty, "a file in it is larger than 4 GB"},
      {std::vector<PackageMember>(17, PackageMember{"x.wav", QMP_MAX_MEMBER_BYTES}), plenty,
       "it would unpack to more than 64 GB"},
      {{{"a.wav", 100}}, QMP_DISK_HEADROOM + 100, "there is not enough free disk space to open it"},
      {{{"a.wav", 100}}, QMP_DISK_HEADROOM + 101, nullptr},
      {{{"/etc/x", 1}}, plenty, "a file name in it is absolute"},
      {{{"C:x.wav", 1}}, plenty, "a file name in it names a drive"},
      {{{"a\\b.wav", 1}}, plenty, "a file name in it holds a backslash"},
      {{{"Samples/../../x", 1}}, plenty, "a file name in it leaves its folder"},
      {{{"..", 1}}, plenty, "a file name in it leaves its folder"},
      {{{"a..b.wav", 1}}, plenty, nullptr},
  };
  for (const auto& c : cases) {
    auto reason = package_refusal(c.members, c.free);
    if (c.reason == nullptr) {
      // The reason is dereferenced only when the expectation fails, which is when it holds a
      // value.
      EXPECT_FALSE(reason.has_value()) << *reason;
    } else {
      EXPECT_EQ(reason.value_or("<opens>"), c.reason);
    }
  }
  EXPECT_TRUE(extraction_path_inside("/x/extract", "Samples/a.wav"));
  EXPECT_FALSE(extraction_path_inside("/x/extract", "../a.wav"));
  // "/x/extract2" begins with the same text as "/x/extract", so a plain prefix comparison would
  // wrongly accept it.
  EXPECT_FALSE(extraction_path_inside("/x/extract", "/x/extract2/a.wav"));
  EXPECT_FALSE(extraction_path_inside("/x/extract", "."));
}

TEST(AssemblyHooks, KeyedLocksShareOneLockPerKeyAndForgetUnusedOnes) {
  KeyedLocks locks;
  auto a1 = locks.lock_for("a");
  auto a2 = locks.lock_for("a");
  auto b = locks.lock_for("b");
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_NE(a1.get(), b.get());
  // Both handles share one lock, so it is forgotten only once both are gone; b still holds the
  // other, which leaves a size of 1.
  a1.reset();
  a2.reset();
  EXPECT_EQ(locks.size(), 1u);
  // The path is normalised and its case ignored before it becomes a key, so two spellings of one
  // package share a lock. Both handles live until the comparison ends, so the addresses belong to
  // locks that exist together.
  EXPECT_EQ(package_save_lock("/tmp/q/../q/Pack.qmp").get(), package_save_lock("/tmp/q/pack.QMP").get());
  EXPECT_EQ(autosave_lock("s1").get(), autosave_lock("s1").get());
}

TEST(AssemblyHooks, PluginHostStateHelpers) {
  set_plugin_status("loading");
  EXPECT_EQ(plugin_load_status().get(), Json::parse(R"({"state": "loading", "path": "", "error": "", "warning": ""})"));
  set_plugin_meter();
  EXPECT_EQ(plugin_meter_status().get(), Json::parse(R"({"left": 0.0, "right": 0.0, "gain_db": 0.0})"));
  // The gain is held between -48 and 12 dB.
  set_plugin_meter(0.5, 0.25, 30.0);
  EXPECT_EQ(plugin_meter_status().get()["gain_db"], 12.0);
  set_plugin_meter(0, 0, -100.0);
  EXPECT_EQ(plugin_meter_status().get()["gain_db"], -48.0);
  set_plugin_engine(Json{{"underruns", 3}});
  Json engine = plugin_engine_status().get();
  EXPECT_EQ(engine["underruns"], 3);
  // A worker's report without a rate or block size reads the engine's own
  // defaults, not the start values.
  EXPECT_EQ(engine["sample_rate"], 44100);
  EXPECT_EQ(engine["blocksize"], 1024);
  EXPECT_EQ(engine["stream_alive"], true);
  EXPECT_EQ(engine.size(), 13u);
  // Each field is repaired by itself: a negative count becomes 0, a rate of 0 falls back to 44100,
  // the text "256" is read as a number, unreadable text gives 0, and an unknown key is dropped.
  set_plugin_engine(Json{{"underruns", -4},
                         {"sample_rate", 0},
                         {"blocksize", "256"},
                         {"queue_depth", "x"},
                         {"monitor_enabled", false},
                         {"extra", 1}});
  engine = plugin_engine_status().get();
  EXPECT_EQ(engine["underruns"], 0);
  EXPECT_EQ(engine["sample_rate"], 44100);
  EXPECT_EQ(engine["blocksize"], 256);
  EXPECT_EQ(engine["queue_depth"], 0);
  EXPECT_EQ(engine["monitor_enabled"], false);
  EXPECT_FALSE(engine.contains("extra"));
  set_plugin_meter(1.5, -0.2, 0.0);
  EXPECT_EQ(plugin_meter_status().get(), Json::parse(R"({"left": 1.0, "right": 0.0, "gain_db": 0.0})"));

  EXPECT_FALSE(hold_plugin_state_for_restore("", "QUJD"));
  // An empty state replaces an older one and is taken as none.
  EXPECT_TRUE(hold_plugin_state_for_restore("/q.vst3", "T0xE"));
  // One slot holds the pending state, so storing for /p.vst3 also drops what was held for /q.vst3.
  EXPECT_TRUE(hold_plugin_state_for_restore("/p.vst3", ""));
  EXPECT_TRUE(take_pending_state("/q.vst3").is_null());
  EXPECT_TRUE(take_pending_state("/p.vst3").is_null());
  EXPECT_FALSE(discard_pending_plugin_state()) << "the empty state was taken";
  EXPECT_TRUE(hold_plugin_state_for_restore("/p.vst3", "QUJD"));
  // Discarding or taking with another plug-in's path leaves the held state alone, so it can still
  // be taken below.
  EXPECT_FALSE(discard_pending_plugin_state(std::string("/other.vst3")));
  EXPECT_TRUE(take_pending_state("/other.vst3").is_null());
  EXPECT_EQ(take_pending_state("/p.vst3"), "QUJD");
  // Taking a state empties the slot.
  EXPECT_TRUE(take_pending_state("/p.vst3").is_null());
  EXPECT_TRUE(hold_plugin_state_for_restore("/p.vst3", "QUJD"));
  EXPECT_TRUE(discard_pending_plugin_state());
  EXPECT_FALSE(discard_pending_plugin_state());
  // Put the shared status, meter and engine values back for whatever runs next in this process.
  set_plugin_status("idle");
  set_plugin_meter();
  set_plugin_engine();
}

}  // namespace
}  // namespace qm::app
