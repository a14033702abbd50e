// The engine bake host against stand-in engines (what the real engine does
// not show on demand), and the source preparation.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>

#include "native_bake_support.hpp"
#include "plugins/native_bake/native_bake_host.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "plugins/native_child.hpp"

namespace qm::test {
namespace {

using plugins::ChainSlot;
using plugins::NativeBakeHost;
namespace detail = plugins::bake_detail;

TEST(NativeBakeHost, CommandLineAndReadyRate) {
  BakeScratch dir;
  // A rate of 0 counts as no rate: the --rate option is left out, just as for nullopt.
  struct Case {
    std::optional<int> rate;
    const char* start;
  } lines[] = {{std::nullopt, "start --service"}, {0, "start --service"}, {48000, "start --service --rate 48000"}};
  for (const Case& c : lines) {
    FakeEngine engine(dir, "engine");
    // All passes use the same engine name, so the old log is removed; otherwise lines().at(0)
    // could be the start line of an earlier pass.
    fs::remove(engine.log);
    NativeBakeHost host(engine.path, dir.path("out"), c.rate);
    host.start();
    EXPECT_EQ(engine.lines().at(0), c.start);
    // The rate comes from the engine's ready line, so it is known even when none was asked for.
    EXPECT_EQ(host.render_rate(), 48000);
    host.stop();
  }
  // A fractional rate is cut to a whole number, 44100.7 to 44100. Zero, negative, boolean and
  // quoted values give no rate, yet start() still succeeds.
  struct Ready {
    const char* value;
    std::optional<int> rate;
  } readies[] = {{"44100.7", 44100},
                 {"0", std::nullopt},
                 {"-5", std::nullopt},
                 {"true", std::nullopt},
                 {"'\"48000\"'", std::nullopt}};
  for (const Ready& r : readies) {
    FakeEngine engine(dir, "ready", std::string("--ready-rate ") + r.value);
    NativeBakeHost host(engine.path, dir.path("out"));
    host.start();
    EXPECT_EQ(host.render_rate(), r.rate) << r.value;
  }
  // Diagnostics and blank lines before the ready line are skipped.
  FakeEngine noisy(dir, "noisy", "--mode noisy");
  NativeBakeHost host(noisy.path, dir.path("out"));
  EXPECT_NO_THROW(host.start());
  EXPECT_TRUE(host.alive());
}

TEST(NativeBakeHost, ConstructionMakesItsFolder) {
  BakeScratch dir;
  // The host is never started here: the constructor alone creates the folder and its missing
  // parents.
  NativeBakeHost nested("/bin/true", dir.path("a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir.root / "a" / "b" / "c"));
  NativeBakeHost own("/bin/true");
  const fs::path folder = own.out_dir();
  // The host reports a resolved path, so the temp folder is made canonical too; on macOS it is
  // reached through a symlink and a plain comparison would fail.
  EXPECT_EQ(folder.parent_path(), fs::canonical(fs::temp_directory_path()));
  EXPECT_EQ(folder.filename().string().rfind("qm-native-bake-", 0), 0u);
  // The mode must be exactly 0700, so that other users can't read the audio in a shared temp
  // folder.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove(folder);
  write_text(dir.root / "file", "x");
  // A regular file stands where a parent folder is needed. This surfaces as an OSError from the
  // constructor, not as a bake failure.
  EXPECT_THROW(NativeBakeHost("/bin/true", dir.path("file/sub")), OSError);
}

TEST(NativeBakeHost, StartRefusals) {
  BakeScratch dir;
  write_text(dir.root / "plain", "#!/bin/sh\n");
  // Three ways to have no usable program: no file, a file without execute permission, and a
  // folder. The folder matters because it usually has its execute bits set, so a permission check
  // alone would accept it.
  for (const std::string& binary : {dir.path("missing"), dir.path("plain"), dir.root.string()}) {
    NativeBakeHost host(binary, dir.path("out"));
    EXPECT_BAKE_FAILURE(host.start(), "native FX host is not available in this installation");
  }
  // An engine that never reports ready must not linger: after the failed start the host is not
  // alive, and a later send is refused.
  FakeEngine silent(dir, "silent", "--mode no-ready");
  NativeBakeHost host(silent.path, dir.path("out"));
  EXPECT_BAKE_FAILURE(host.start(), "native FX host did not report ready");
  EXPECT_FALSE(host.alive());
  EXPECT_BAKE_FAILURE(host.send("status"), "native FX host is not running");
}

TEST(NativeBakeHost, ChainAndRenderCommandsInOrder) {
  BakeScratch dir;
  FakeEngine engine(dir, "engine");
  write_text(dir.root / "Kick 01.aif", "audio");
  write_text(dir.root / "prepared.wav", "prepared");
  NativeBakeHost host(engine.path, dir.path("out"), 44100);
  host.start();
  // The slot numbers are out of order on purpose: commands must follow the order of the chain (2,
  // 0, 5), not the slot index. Neither a missing state nor an empty one sends set-state.
  const std::vector<ChainSlot> chain = {
      {2, "/Library/Audio/Plug-Ins/VST3/Verb.vst3", "QUJD", false},
      {0, "/Library/Audio/Plug-Ins/Components/My Comp.component", std::nullopt, true},
      {5, "/P/Delay.vst3", "", true},
  };
  host.load_chain(chain);
  const std::string first = host.render(dir.path("Kick 01.aif"), 2.0);
  // The third argument only names the output: the audio comes from prepared.wav, while the result
  // takes the stem "Kick 01" of the original source.
  const std::string second = host.render(dir.path("prepared.wav"), 0.00001, dir.path("Kick 01.aif"), 97.5);
  EXPECT_EQ(first, dir.path("out/Kick 01.5.wav"));
  EXPECT_EQ(second, dir.path("out/Kick 01.6.wav"));
  EXPECT_EQ(slurp(first), "audio");
  EXPECT_EQ(slurp(second), "prepared");
  // Only load-slot, set-state and render-file carry a request id, and these share one counter: two
  // loads and a state use 1 to 3, the last load 4, the renders 5 and 6. The id also ends the
  // output's name, which keeps two renders of one source apart. A tab separates the two paths
  // because they may contain spaces, and the tempo is 120 unless the caller gives one.
  const std::vector<std::string> expected = {
      "start --service --rate 44100",
      "load-slot 1 2 /Library/Audio/Plug-Ins/VST3/Verb.vst3",
      "set-state 2 2 QUJD",
      "load-slot 3 0 /Library/Audio/Plug-Ins/Components/My Comp.component",
      "bypass-slot 0 1",
      "load-slot 4 5 /P/Delay.vst3",
      "bypass-slot 5 1",
      "set-tempo 120",
      "render-file 5 2 " + first + "\t" + dir.path("Kick 01.aif"),
      "set-tempo 97.5",
      "render-file 6 1e-05 " + second + "\t" + dir.path("prepared.wav"),
  };
  EXPECT_EQ(engine.lines(), expected);
}

TEST(NativeBakeHost, RepliesWithAnotherIdAreSkipped) {
  BakeScratch dir;
  FakeEngine engine(dir, "engine", "--mode other-id");
  write_text(dir.root / "a.wav", "audio");
  NativeBakeHost host(engine.path, dir.path("out"));
  host.start();
  host.load_chain({{1, "/P/A.vst3", "QUJD", false}});
  // The load takes id 1, the state 2 and the render 3, hence a.3.wav. Accepting a reply with a
  // foreign id would end one of these waits early.
  EXPECT_EQ(host.render(dir.path("a.wav"), 0.0), dir.path("out/a.3.wav"));
}

TEST(NativeBakeHost, FailureMessages) {
  BakeScratch dir;
  write_text(dir.root / "a.wav", "audio");
  // The slot's label is everything after the last slash, so the class selector stays in the
  // message and tells apart the effects of one bundle.
  const std::string multi = "/P/Multi.vst3|class=0123456789ABCDEF0123456789ABCDEF";
  // Each mode makes the engine fail at one step, and the message must name that step and its slot.
  // Bytes that are not valid UTF-8 come out as U+FFFD (EF BF BD), so the message remains valid
  // text. In render-nofile the engine reports success, and the host must still check that the file
  // exists.
  struct Case {
    const char* mode;
    std::vector<ChainSlot> chain;
    const char* message;
  } cases[] = {
      {"no-detail",
       {{2, "/Library/Audio/Plug-Ins/VST3/Reverb.vst3", std::nullopt, false}},
       "could not load 'Reverb.vst3' into slot 2: no reply"},
      {"no-detail",
       {{4, multi, std::nullopt, false}},
       "could not load 'Multi.vst3|class=0123456789ABCDEF0123456789ABCDEF' into slot 4: no reply"},
      {"non-utf8",
       {{1, "/P/A.vst3", std::nullopt, false}},
       "could not load 'A.vst3' into slot 1: Ung\xEF\xBF\xBDltig \xEF\xBF\xBD state"},
      {"exit-on-load", {{3, "/P/A.vst3", std::nullopt, false}}, "could not load 'A.vst3' into slot 3: no reply"},
      {"state-error",
       {{0, "/P/A.vst3", std::nullopt, false}, {6, "/P/B.vst3", "QUJD", false}},
       "could not restore the state of slot 6: bad request"},
      {"render-error", {{0, "/P/A.vst3", std::nullopt, false}}, "render failed: disk full"},
      {"render-nofile", {{0, "/P/A.vst3", std::nullopt, false}}, "render reported done but produced no file"},
  };
  for (const Case& c : cases) {
    FakeEngine engine(dir, std::string("engine-") + c.mode, std::string("--mode ") + c.mode);
    NativeBakeHost host(engine.path, dir.path("out"));
    host.start();
    const auto begun = std::chrono::steady_clock::now();
    // Both calls share one block because the failing step differs by mode: when load_chain throws,
    // render is never reached.
    EXPECT_BAKE_FAILURE(
        {
          host.load_chain(c.chain);
          host.render(dir.path("a.wav"), 0.0);
        },
        c.message);
    // An engine that exits ends the wait at once.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << c.mode;
  }
}

TEST(NativeBakeHost, SendRefusesLineBreaksAndWritesNothing) {
  BakeScratch dir;
  FakeEngine engine(dir, "engine");
  NativeBakeHost host(engine.path, dir.path("out"));
  EXPECT_BAKE_FAILURE(host.send("status"), "native FX host is not running");
  host.start();
  // The NUL case needs the explicit length 3, since a string built from the bare literal would end
  // after "a".
  for (const std::string& command :
       {std::string("load-slot 1 0 /a\r.vst3"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_BAKE_FAILURE(host.send(command), "refusing a host command that spans lines");
  // No event has this name, so the call just waits 0.3 s and returns nothing. That gives the
  // engine time to log a command that slipped through before the log is checked.
  EXPECT_FALSE(host.read_until({"never"}, 0.3).has_value());
  EXPECT_EQ(engine.lines(), std::vector<std::string>{"start --service"});
}

TEST(NativeBakeHost, StopQuitsOrKills) {
  BakeScratch dir;
  // Stopping a host that was never started does nothing, however often it is repeated.
  NativeBakeHost never("/bin/true", dir.path("out"));
  never.stop();
  never.stop();

  FakeEngine polite(dir, "polite");
  NativeBakeHost host(polite.path, dir.path("out"));
  host.start();
  // The pid is taken before the stop, so that the process itself can be checked afterwards.
  const int pid = host.pid();
  host.stop();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(polite.lines().back(), "quit");
  host.stop();
  // A folder chosen by the caller outlives the host's stop, since finished renders may still be in
  // it.
  EXPECT_TRUE(fs::is_directory(dir.root / "out"));

  FakeEngine stubborn(dir, "stubborn", "--mode ignore-quit");
  NativeBakeHost deaf(stubborn.path, dir.path("out"));
  deaf.start();
  const int deaf_pid = deaf.pid();
  const auto begun = std::chrono::steady_clock::now();
  deaf.stop();
  const auto took = std::chrono::steady_clock::now() - begun;
  // The lower bound shows that the engine gets about two seconds to quit by itself before it is
  // killed; the upper one shows that stop() can't hang on an engine that ignores the request.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_TRUE(process_gone(deaf_pid));
}

// --- the source -------------------------------------------------------------

void write_audio(const std::string& path, int format, int rate, const std::vector<float>& interleaved, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(f);
}

TEST(BakeSource, SampleRateFromTheHeader) {
  BakeScratch dir;
  // The ends 8000 and 384000 are accepted themselves; a rate beyond them gives nullopt, just like
  // a file that can't be read.
  struct Case {
    int rate;
    std::optional<int> expected;
  } cases[] = {{4000, std::nullopt}, {8000, 8000}, {44100, 44100}, {384000, 384000}, {768000, std::nullopt}};
  for (const Case& c : cases) {
    const std::string path = dir.path("r" + std::to_string(c.rate) + ".wav");
    write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, {0.0f, 0.1f}, 1);
    EXPECT_EQ(detail::source_sample_rate(path), c.expected) << c.rate;
  }
  // The .wav extension alone counts for nothing: the header has to be readable.
  write_text(dir.root / "text.wav", "not audio at all");
  EXPECT_EQ(detail::source_sample_rate(dir.path("text.wav")), std::nullopt);
  EXPECT_EQ(detail::source_sample_rate(dir.path("missing.wav")), std::nullopt);
}

TEST(BakeSource, PreparedCopyIsAFloatWavWithTheGain) {
  BakeScratch dir;
  const std::vector<float> samples = {0.5f, -0.25f, 0.75f, 0.0f};
  const std::string aiff = dir.path("take.final.aif");
  write_audio(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 22050, samples, 1);
  // Factors follow 10^(dB / 20): -6.0206 dB gives 0.5 and 6.0206 dB gives 2.0. A gain as tiny as
  // 5e-7 dB leaves the samples unchanged within the tolerance.
  struct Case {
    double gain_db;
    double factor;
  } cases[] = {{0.0, 1.0}, {5e-7, 1.0}, {-6.0206, 0.5}, {6.0206, 2.0}};
  for (const Case& c : cases) {
    const std::string out = detail::normalise_for_host(aiff, dir.root.string(), c.gain_db);
    // Only the last extension is dropped, so "take.final.aif" keeps "take.final". The "source"
    // part keeps the copy from overwriting a take.final.wav in the same folder, and the process id
    // separates processes that share a folder.
    EXPECT_EQ(out, dir.path("take.final.source." + std::to_string(::getpid()) + ".wav"));
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 22050);
    std::vector<float> got(4);
    ASSERT_EQ(sf_readf_float(f, got.data(), 4), 4);
    sf_close(f);
    for (std::size_t i = 0; i < samples.size(); ++i)
      EXPECT_NEAR(got[i], samples[i] * c.factor, 1e-4) << c.gain_db << " at " << i;  // 1.5 stays above full scale
  }
  // A second source with the same stem replaces the first copy.
  write_audio(dir.path("take.final.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, {0.1f, 0.1f}, 2);
  const std::string again = detail::normalise_for_host(dir.path("take.final.wav"), dir.root.string());
  SF_INFO info{};
  SNDFILE* f = sf_open(again.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  // The first copy was mono, so two channels prove that the file at the shared path was rewritten.
  EXPECT_EQ(info.channels, 2);
  sf_close(f);

  write_text(dir.root / "bad.aif", "not audio");
  fs::remove(again);
  EXPECT_BAKE_FAILURE(detail::normalise_for_host(dir.path("bad.aif"), dir.root.string()),
                      "could not decode 'bad.aif' for rendering");
  // A source that can't be decoded must leave no partial copy behind for a later step to pick up.
  EXPECT_FALSE(fs::exists(dir.path("bad.source." + std::to_string(::getpid()) + ".wav")));
  // Here the source is good and the folder is missing, so the message blames the preparation and
  // not the file.
  EXPECT_BAKE_FAILURE(detail::normalise_for_host(aiff, dir.path("missing-folder")),
                      "could not prepare the source for rendering");
}

TEST(BakeSource, BakedOutputIsAFileDirectlyInABakeFolder) {
  // The check works on the path's text, as none of these files is created. Dots and doubled
  // slashes are resolved first, so "x/../take.wav" counts as directly inside while
  // "deeper/take.wav" does not. The folder's name must begin with the prefix, which rules out
  // "old-qm-native-bake-7f3k".
  struct Case {
    const char* path;
    bool baked;
  } cases[] = {
      {"/tmp/qm-native-bake-7f3k/take.wav", true},
      {"/tmp/qm-native-bake-7f3k//./take.wav", true},
      {"/tmp/qm-native-bake-7f3k/x/../take.wav", true},
      {"/tmp/qm-native-bake-7f3k", false},
      {"/tmp/qm-native-bake-7f3k/", false},
      {"/tmp/qm-native-bake-7f3k/deeper/take.wav", false},
      {"/tmp/old-qm-native-bake-7f3k/take.wav", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plugins::is_baked_output(c.path), c.baked) << c.path;
}

}  // namespace
}  // namespace qm::test
