// WAV images, file names and the store step of the extraction, read back by
// libsndfile and sndfile-info.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "../scratch_support.hpp"
#include "common/paths.hpp"
#include "formats/x7l/x7l_bytes.hpp"
#include "formats/x7l/x7l_extract.hpp"
#include "formats/x7l/x7l_voices.hpp"
#include "x7l_builder.hpp"

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
using qm::Json;
using qm::formats::scratch::ScratchDir;
using qm::formats::scratch::sh;
using qm::formats::scratch::slurp;

namespace {

std::uint32_t u32_at(const std::string& b, std::size_t off) { return x7l::le32(b, off); }
std::uint16_t u16_at(const std::string& b, std::size_t off) { return x7l::le16(b, off); }

// Returns the interleaved samples of all channels as 16-bit values. When the file can't be opened
// the result is empty and neither channels nor rate is written, so callers should set both
// beforehand.
std::vector<short> frames_of(const std::string& path, int* channels, int* rate) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) return {};
  // libsndfile counts a frame as one sample per channel, so the buffer needs frames times
  // channels: 400 stereo frames take 800 shorts. sf_read_short counts single samples too, which is
  // why it is given pcm.size().
  std::vector<short> pcm(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(sf);
  *channels = info.channels;
  *rate = info.samplerate;
  return pcm;
}

// Reads the blob as signed little-endian 16-bit samples. Testing i + 1 rather than i drops an odd
// last byte and keeps an empty blob from being read at all.
std::vector<short> samples(const std::string& blob) {
  std::vector<short> out;
  for (std::size_t i = 0; i + 1 < blob.size(); i += 2) out.push_back(static_cast<short>(u16_at(blob, i)));
  return out;
}

// The zeroed struct means that a failed stat gives time 0 instead of stack contents.
timespec mtime_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

}  // namespace

// A file without a loop is 44 header bytes plus the PCM; a loop adds a 68-byte chunk after the
// data, so 1000 bytes of PCM make 1044 or 1112 bytes.
TEST(X7lWav, Sizes) {
  struct Case {
    std::vector<std::size_t> blobs;
    bool loop;
    std::size_t file, data;
  };
  // PCM is cut to whole frames that exist in each channel. 1001 mono bytes give 500 frames, or
  // 1000 bytes; blobs of 4000 and 3998 bytes hold 2000 and 1999 samples, so 1999 frames of 4 bytes
  // make 7996.
  const Case cases[] = {{{1000}, false, 1044, 1000}, {{1000}, true, 1112, 1000},
                        {{1001}, false, 1044, 1000}, {{4000, 3998}, false, 44 + 7996, 7996},
                        {{0}, false, 44, 0},         {{0}, true, 112, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> blobs;
    for (auto n : c.blobs) blobs.push_back(std::string(n, '\x01'));
    // The loop end 5000 lies past the 500 frames of a 1000-byte blob and is still expected
    // unchanged in the file: wav_bytes writes loop points as given, even for empty PCM.
    const auto loop = c.loop ? std::optional<std::pair<std::int64_t, std::int64_t>>({100, 5000}) : std::nullopt;
    const auto wav = x7l::wav_bytes(blobs, 44100, loop);
    ASSERT_EQ(wav.size(), c.file);
    // A RIFF size leaves out the 8 bytes of its own tag and size field, so a 1044-byte file states
    // 1036.
    EXPECT_EQ(u32_at(wav, 4), c.file - 8);
    EXPECT_EQ(u32_at(wav, 40), c.data);
    if (c.loop) {
      EXPECT_EQ(wav.substr(44 + c.data, 4), "smpl");
      // The loop chunk begins at 44 + data. Its 8-byte header, 36 bytes of fixed fields and the
      // loop's id and type come first, so the start is at 44 + 8 + 36 + 8 = 96 past the data size
      // and the end 4 bytes later.
      EXPECT_EQ(u32_at(wav, 96 + c.data), 100u);
      EXPECT_EQ(u32_at(wav, 100 + c.data), 5000u);
    }
  }
}

TEST(X7lWav, HeaderFieldsAndInterleaving) {
  // Three channels of unequal length: a holds two samples, b two and a stray byte, c three. The
  // shortest sets the frame count, so two frames come out and both the stray byte and the sample 7
  // are dropped.
  const std::string a = x7ltest::le16(1) + x7ltest::le16(2), b = x7ltest::le16(3) + x7ltest::le16(4) + "\x09",
                    c = x7ltest::le16(5) + x7ltest::le16(6) + x7ltest::le16(7);
  const auto wav = x7l::wav_bytes({a, b, c}, 48000);
  EXPECT_EQ(u16_at(wav, 22), 3);
  // One frame is 3 channels of 2 bytes, so the block size is 6 and the byte rate is 6 * 48000 =
  // 288000.
  EXPECT_EQ(u32_at(wav, 28), 6u * 48000);
  EXPECT_EQ(u16_at(wav, 32), 6);
  EXPECT_EQ(samples(wav.substr(44)), (std::vector<short>{1, 3, 5, 2, 4, 6}));
  // The sample period is in whole nanoseconds, rounded to nearest: 1e9 / 44100 = 22675.7 gives
  // 22676, while 1e9 / 48000 = 20833.3 gives 20833.
  const std::pair<int, std::uint32_t> periods[] = {{44100, 22676}, {48000, 20833}, {96000, 10417}};
  for (const auto& [rate, period] : periods) {
    // The blob a is 4 bytes, so the chunk starts at 44 + 4 = 48 and the period is 16 bytes into
    // it, at 64. The unity note follows at 68.
    EXPECT_EQ(u32_at(x7l::wav_bytes({a}, rate, std::make_pair(0, 1)), 44 + 4 + 16), period) << rate;
  }
  // A root above the MIDI range is held to 127, and a root that is no number falls back to 60.
  EXPECT_EQ(u32_at(x7l::wav_bytes({a}, 44100, std::make_pair(0, 1), 200), 64 + 4), 127u);
  EXPECT_EQ(u32_at(x7l::wav_bytes({a}, 44100, std::make_pair(0, 1), "x"), 64 + 4), 60u);
}

TEST(X7lWav, FileNames) {
  const auto voice = [](int index, int root) {
    return Json{
        {"voice_index", index},
        {"keybanks",
         Json::array({Json{
             {"root_key", root}, {"key_low", 48}, {"key_high", 72}, {"velocity_low", 1}, {"velocity_high", 127}}})}};
  };
  // The map outlives the single calls, so the order of the expectations below matters: each call
  // sees the names taken by the earlier ones.
  std::map<std::string, std::int64_t> used;
  // The id is written as eight hex digits (4779 is 0x12ab) and the voice index as at least four
  // decimal ones. Key 60 is named C3, which makes key 0 C-2 and key 61 C#3.
  EXPECT_EQ(x7l::voice_file_name("Grand Piano", voice(3, 60), used, 4779),
            "Grand Piano_000012ab_0003_C3_k48-72_v1-127.wav");
  EXPECT_EQ(x7l::voice_file_name("Grand Piano", voice(3, 60), used), "Grand Piano_0003_C3_k48-72_v1-127.wav");
  // Names are compared without regard to case, since on some file systems both spellings would be
  // one file. This one therefore gets __02, and the next call, back in the first spelling, gets
  // __03.
  EXPECT_EQ(x7l::voice_file_name("GRAND piano", voice(3, 60), used), "GRAND piano_0003_C3_k48-72_v1-127__02.wav");
  EXPECT_EQ(x7l::voice_file_name("Grand Piano", voice(3, 60), used), "Grand Piano_0003_C3_k48-72_v1-127__03.wav");
  // The text up to the slash is dropped and the colon becomes an underscore. An id of -1 shows as
  // its low 32 bits, and an index of five digits is not cut to four.
  EXPECT_EQ(x7l::voice_file_name("a/b:c", voice(12345, 0), used, -1), "b_c_ffffffff_12345_C-2_k48-72_v1-127.wav");
  EXPECT_EQ(x7l::voice_file_name("", voice(7, 61), used, 255), "sample_000000ff_0007_C#3_k48-72_v1-127.wav");
}

// Gives each test its own folder with a freshly written library. A test that changes lib has to
// write it again before opening it, because SetUp has already stored the old contents.
class X7lExtract : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration. It is also destroyed after them.
  ScratchDir dir{"x7l-extract"};
  std::string lib_path = (dir / "lib.X7L").string();
  // Only the path is made here, not the folder, so a test can check whether the extraction created
  // it.
  std::string out = (dir / "out").string();
  x7ltest::Library lib = x7ltest::sample_library();
  void SetUp() override { x7ltest::write_library(lib_path, lib); }
};

TEST_F(X7lExtract, WavsReadBackAsTheBlobs) {
  x7l::X7LFile f(lib_path);
  // The first waveform gives two mono voices. The second has two key banks that join into one
  // stereo voice, hence a single record.
  const auto mono = x7l::extract_waveform_samples(f, f.waveforms[0], out);
  const auto stereo = x7l::extract_waveform_samples(f, f.waveforms[1], out);
  ASSERT_EQ(mono.size(), 2u);
  ASSERT_EQ(stereo.size(), 1u);
  EXPECT_EQ(mono[0]["file_name"], "Grand Piano_00010001_0001_C2_k0-59_v1-127.wav");
  EXPECT_EQ(mono[0]["status"], "written");
  EXPECT_EQ(mono[0]["error"], nullptr);
  EXPECT_EQ(mono[0]["pcm_bytes"], 800);
  // 800 PCM bytes are 400 mono frames; with the 44-byte header and the 68-byte loop chunk the file
  // has 912 bytes.
  EXPECT_EQ(mono[0]["bytes"], 44 + 800 + 68);
  std::vector<std::string> keys;
  // Collects the keys in the order the record holds them, so the comparison pins the order of the
  // fields as well as their names.
  for (const auto& [k, v] : stereo[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"voice_index", "channels", "keybanks", "keybank_indices", "irregular_group",
                                      "mismatch_fields", "declared_channels", "waveform_program_id", "waveform_name",
                                      "file_name", "path", "status", "error", "bytes", "pcm_bytes"}));
  int channels = 0, rate = 0;
  const auto left = frames_of(mono[1]["path"], &channels, &rate);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(left, samples(lib.waveforms[0].blobs[1]));
  const auto both = frames_of(stereo[0]["path"], &channels, &rate);
  EXPECT_EQ(channels, 2);
  std::vector<short> expected;
  const auto l = samples(lib.waveforms[1].blobs[0]), r = samples(lib.waveforms[1].blobs[1]);
  // Each frame is the left sample followed by the right one. Indexing r by the length of l relies
  // on both blobs being of equal size.
  for (std::size_t i = 0; i < l.size(); ++i) expected.insert(expected.end(), {l[i], r[i]});
  EXPECT_EQ(both, expected);
  // An independent reader sees the loop and the unity note.
  const auto info = sh("sndfile-info " + qm::formats::scratch::q(mono[0]["path"].get<std::string>()));
  EXPECT_NE(info.find("Sample Rate : 44100"), std::string::npos) << info;
  EXPECT_NE(info.find("Frames      : 400"), std::string::npos) << info;
  EXPECT_NE(info.find("Period       : 22676 nsec"), std::string::npos) << info;
  EXPECT_NE(info.find("Midi Note    : 48"), std::string::npos) << info;
  // 400 frames are numbered 0 to 399, so this loop runs up to the last frame.
  EXPECT_NE(info.find("Type :  0  Start :   100  End :   399"), std::string::npos) << info;
  // The stereo voice has no loop, and without one no smpl chunk may be written.
  EXPECT_EQ(sh("sndfile-info " + qm::formats::scratch::q(stereo[0]["path"].get<std::string>())).find("smpl"),
            std::string::npos);
}

TEST_F(X7lExtract, AVoiceWhoseRateNoFileMayCarryFailsAloneWithItsRate) {
  // A damaged key bank's rate used to be written into the WAV as it stood
  // (4294967295 Hz), and every conversion of that WAV asked for gigabytes.
  // 0 still stands for the library's default rate.
  for (const std::uint32_t rate : {999u, 768001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(rate);
    x7ltest::Library damaged = x7ltest::sample_library();
    // Only the first key bank is changed. The second voice keeps its own rate, which is what shows
    // that the failure stays with one voice.
    damaged.waveforms[0].keybanks[0].sample_rate = rate;
    const std::string path = (dir / ("rate" + std::to_string(rate) + ".X7L")).string();
    x7ltest::write_library(path, damaged);
    x7l::X7LFile f(path);
    // A folder per rate keeps the second voice's status at "written"; in a shared folder, later
    // turns of the loop would find its file and report "reused".
    const auto records = x7l::extract_waveform_samples(f, f.waveforms[0], out + std::to_string(rate));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_EQ(records[0]["error"], "sample rate " + std::to_string(rate) + " Hz is outside 1000-768000 Hz");
    // The record names the path the voice would have had even though nothing was stored there.
    EXPECT_FALSE(fs::exists(records[0]["path"].get<std::string>()));
    EXPECT_EQ(records[1]["status"], "written");
  }
}

TEST_F(X7lExtract, StoreStep) {
  x7l::X7LFile f(lib_path);
  const auto first = x7l::extract_waveform_samples(f, f.waveforms[0], out);
  const std::string a = first[0]["path"], b = first[1]["path"];
  const auto ta = mtime_of(a);
  // Puts time between the two stores, so that a needless rewrite would show as a new modification
  // time rather than falling within the same clock step.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One middle byte changed: the whole file is compared, so it is rewritten.
  std::string changed = slurp(b);
  // Flipping one bit keeps the size, so a comparison of sizes alone would wrongly reuse the file.
  changed[changed.size() / 2] ^= 1;
  qm::formats::scratch::spit(b, changed);
  const auto again = x7l::extract_waveform_samples(f, f.waveforms[0], out);
  EXPECT_EQ(again[0]["status"], "reused");
  EXPECT_EQ(mtime_of(a).tv_nsec, ta.tv_nsec);
  EXPECT_EQ(again[1]["status"], "written");
  EXPECT_NE(slurp(b), changed);
  // A folder in one file's place fails that voice alone.
  fs::remove(a);
  fs::create_directories(a);
  // With its file gone, the second voice must be stored anew, and "written" then proves that it
  // was handled after the first one failed.
  fs::remove(b);
  const auto third = x7l::extract_waveform_samples(f, f.waveforms[0], out);
  EXPECT_EQ(third[0]["status"], "failed");
  EXPECT_TRUE(third[0]["error"].is_string());
  EXPECT_EQ(third[0]["path"], a);
  // The sizes describe the image built for the voice, 44 + 800 + 68 bytes, whether or not it could
  // be stored.
  EXPECT_EQ(third[0]["bytes"], 912);
  EXPECT_EQ(third[0]["pcm_bytes"], 800);
  EXPECT_EQ(third[1]["status"], "written");
  EXPECT_TRUE(fs::is_regular_file(b));
}

TEST_F(X7lExtract, AWaveformOfManyLargeVoicesIsStoredInVoiceOrder) {
  // Enough PCM that the voices are built and written side by side: each
  // record still describes its own voice, each file holds its own frames.
  x7ltest::Waveform wide;
  wide.program_id = 0x10003;
  wide.name = "0003:Wide Strings";
  constexpr int kVoices = 9;
  for (int v = 0; v < kVoices; ++v) {
    x7ltest::KeyBank left;
    left.channels = 2;
    // Each voice covers twelve keys of its own. The last, v = 8, spans 96 to 107 with root 102,
    // still inside the MIDI range.
    left.key_low = std::uint8_t(v * 12);
    left.key_high = std::uint8_t(v * 12 + 11);
    left.root_key = std::uint8_t(v * 12 + 6);
    // Mode 0 plays the loop and mode 1 has none, so even voices carry a loop chunk and odd ones
    // don't.
    left.loop_mode = v % 2 == 0 ? 0 : 1;
    left.loop_start = 10;
    left.loop_end = 1000;
    // Two neighbouring key banks with equal fields and two declared channels form one stereo
    // voice, so nine voices need eighteen key banks and blobs.
    x7ltest::KeyBank right = left;
    wide.keybanks.insert(wide.keybanks.end(), {left, right});
    // Length and seed both depend on v, so a record or file swapped between voices can't pass
    // unnoticed. The seeds differing by 5 do the same for the two channels.
    wide.blobs.push_back(x7ltest::pcm_ramp(160000 + std::size_t(v), 10 * v));
    wide.blobs.push_back(x7ltest::pcm_ramp(160000 + std::size_t(v), 10 * v + 5));
  }
  lib.waveforms = {wide};
  x7ltest::write_library(lib_path, lib);
  x7l::X7LFile f(lib_path);
  const auto expected_image = [&](int v) {
    const auto loop = v % 2 == 0 ? std::optional<std::pair<std::int64_t, std::int64_t>>({10, 1000}) : std::nullopt;
    return x7l::wav_bytes({wide.blobs[2 * std::size_t(v)], wide.blobs[2 * std::size_t(v) + 1]}, 44100, loop,
                          v * 12 + 6);
  };
  // One voice's name taken by a folder fails that voice alone.
  {
    // Repeats the naming of the first five voices in order, with a fresh map, because a name can
    // depend on those given before it. After the loop, name holds that of voice 4.
    std::map<std::string, std::int64_t> used;
    const Json voices = x7l::group_voices(f.waveforms[0]["keybanks"]);
    std::string name;
    for (int v = 0; v <= 4; ++v) {
      name = x7l::voice_file_name(f.waveforms[0]["name"].get<std::string>(), voices[std::size_t(v)], used, 0x10003);
    }
    fs::create_directories(fs::path(out) / name);
  }
  // The first pass stores eight voices and fails on voice 4; the second must reuse those eight and
  // fail on the same one again.
  const auto first = x7l::extract_waveform_samples(f, f.waveforms[0], out);
  const auto again = x7l::extract_waveform_samples(f, f.waveforms[0], out);
  ASSERT_EQ(first.size(), std::size_t(kVoices));
  ASSERT_EQ(again.size(), std::size_t(kVoices));
  for (int v = 0; v < kVoices; ++v) {
    SCOPED_TRACE(v);
    const auto& rec = first[std::size_t(v)];
    const std::string image = expected_image(v);
    EXPECT_EQ(rec["voice_index"], v + 1);
    EXPECT_EQ(rec["bytes"], image.size());
    // Two channels of two bytes make 4 bytes a frame, so voice 8 has 4 * 160008 = 640032 bytes.
    EXPECT_EQ(rec["pcm_bytes"], 4 * (160000 + v));
    if (v == 4) {
      EXPECT_EQ(rec["status"], "failed");
      EXPECT_TRUE(rec["error"].is_string());
      EXPECT_EQ(again[std::size_t(v)]["status"], "failed");
      continue;
    }
    EXPECT_EQ(rec["status"], "written");
    EXPECT_EQ(rec["error"], nullptr);
    EXPECT_EQ(slurp(rec["path"].get<std::string>()), image);
    EXPECT_EQ(again[std::size_t(v)]["status"], "reused");
  }
  // Temporary files begin with a dot, so none may remain, not even from the voice that failed.
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

TEST_F(X7lExtract, ConcurrentExtractionsLeaveWholeFiles) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread opens the library for itself; what the threads share is the output folder, where
    // they store the same names at the same time.
    threads.emplace_back([&] {
      x7l::X7LFile f(lib_path);
      for (const auto& w : f.waveforms) x7l::extract_waveform_samples(f, w, out);
    });
  }
  for (auto& t : threads) t.join();
  x7l::X7LFile f(lib_path);
  const auto recs = x7l::extract_waveform_samples(f, f.waveforms[1], out);
  // "reused" means the stored bytes equal a freshly built image, so the racing writers left a
  // whole file behind.
  EXPECT_EQ(recs[0]["status"], "reused");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    ++files;
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
  // Two mono voices and one stereo voice.
  EXPECT_EQ(files, 3u);
}

TEST_F(X7lExtract, StaleTemporaryIsSwept) {
  fs::create_directories(out);
  const auto stale = fs::path(out) / ".gone.wav.tmp-0123456789ab";
  qm::formats::scratch::spit(stale, "half");
  // utimensat takes the access time first and the modification time second. 1000 seconds after the
  // epoch makes the file decades old.
  const timespec old[2] = {{0, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  x7l::X7LFile f(lib_path);
  x7l::extract_waveform_samples(f, f.waveforms[0], out);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(X7lExtract, LibraryCutWhileOpen) {
  // The library is opened before the cut, since opening one that is already cut short is refused.
  x7l::X7LFile f(lib_path);
  // The stereo pad's right blob is the last bytes of the file.
  ASSERT_EQ(::truncate(lib_path.c_str(), static_cast<off_t>(fs::file_size(lib_path) - 100)), 0);
  const auto piano = x7l::extract_waveform_samples(f, f.waveforms[0], out);
  EXPECT_EQ(piano[0]["status"], "written");
  const auto pad = x7l::extract_waveform_samples(f, f.waveforms[1], out);
  EXPECT_EQ(pad[0]["status"], "failed");
  // Key banks are counted from 1 in the message. The right blob has 400 bytes, of which the cut
  // took the last 100.
  EXPECT_EQ(pad[0]["error"], "The library changed while it was read: key bank 2 holds 300 of its 400 PCM bytes");
  EXPECT_FALSE(fs::exists(pad[0]["path"].get<std::string>()));
  // The bytes actually read are counted: 400 from the left blob and 300 from the right.
  EXPECT_EQ(pad[0]["pcm_bytes"], 700);
}

TEST_F(X7lExtract, EmptyWaveformCreatesNoFolder) {
  x7l::X7LFile f(lib_path);
  // A copy is edited, so the records of the open library stay as they were read.
  Json empty = f.waveforms[0];
  empty["keybanks"] = Json::array();
  EXPECT_TRUE(x7l::extract_waveform_samples(f, empty, out).empty());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(X7lExtract, DefaultFolderIsKeyedByContent) {
  const char* saved = std::getenv("QUILLMERE_USER_DATA");
  // The text is copied at once because setenv may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  ::setenv("QUILLMERE_USER_DATA", (dir / "appdata").c_str(), 1);
  const auto copy = (dir / "copy.X7L").string();
  fs::copy_file(lib_path, copy);
  const auto folder = x7l::extract_dir(lib_path);
  EXPECT_EQ(x7l::extract_dir(copy), folder);
  // sha256sum prints the digest first, so its first 64 characters are the hash without the file
  // name. The copy shares the folder because the path plays no part in the hash.
  EXPECT_EQ(folder, (dir / "appdata" / "materialized-audio" / "X7L").string() + "/" +
                        sh("sha256sum " + qm::formats::scratch::q(lib_path)).substr(0, 64) + "-m1");
  // extract_dir merely works out the path; the folder appears with the first extraction into it.
  EXPECT_FALSE(fs::exists(folder));
  auto other = lib;
  other.library_name = "Other";
  x7ltest::write_library(copy, other);
  EXPECT_NE(x7l::extract_dir(copy), folder);
  x7l::X7LFile f(lib_path);
  x7l::extract_waveform_samples(f, f.waveforms[0], folder);
  EXPECT_TRUE(fs::is_directory(folder));
  // The variable belongs to the whole process, so later tests would see the scratch folder without
  // this. The checks above are EXPECTs, which let the test run on to here after a failed one.
  if (saved) ::setenv("QUILLMERE_USER_DATA", keep.c_str(), 1);
  else ::unsetenv("QUILLMERE_USER_DATA");
}

namespace {

// A waveform of `voices` mono voices over adjacent key ranges, each blob a
// ramp of `frames` frames seeded by `seed` and the voice.
x7ltest::Waveform mono_waveform(std::uint32_t program_id, const std::string& name, int voices, std::size_t frames,
                                int seed) {
  x7ltest::Waveform w;
  w.program_id = program_id;
  w.name = name;
  for (int v = 0; v < voices; ++v) {
    x7ltest::KeyBank kb;
    // Twelve keys a voice keep up to ten voices inside the MIDI range: the tenth spans 108 to 119.
    kb.key_low = std::uint8_t(v * 12);
    kb.key_high = std::uint8_t(v * 12 + 11);
    kb.root_key = std::uint8_t(v * 12 + 6);
    kb.loop_mode = 0;
    kb.loop_start = 10;
    kb.loop_end = 50;
    w.keybanks.push_back(kb);
    w.blobs.push_back(x7ltest::pcm_ramp(frames, seed + 7 * v));
  }
  return w;
}

// The pointers refer to the records inside f, so f must outlive the result.
std::vector<const Json*> all_waveforms(const x7l::X7LFile& f) {
  std::vector<const Json*> out;
  for (const auto& w : f.waveforms) out.push_back(&w);
  return out;
}

}  // namespace

TEST_F(X7lExtract, ManyWaveformsInOneCallGiveWhatSeparateCallsGive) {
  // More voices than one group of shared syncs holds: the records of the
  // groups go back to their own waveforms, in voice order.
  lib.waveforms.clear();
  for (int w = 0; w < 30; ++w) {
    // Id, name, length and seed all change with w. Seeds lie 100 apart between waveforms and at
    // most 63 apart within one, so no two of the 300 voices share a seed.
    lib.waveforms.push_back(mono_waveform(0x10000 + std::uint32_t(w), fmt::format("{:04d}:Wave {}", w + 1, w), 10,
                                          60 + std::size_t(w), 100 * w));
  }
  x7ltest::write_library(lib_path, lib);
  x7l::X7LFile f(lib_path);
  // A separate folder lets the single calls report "written" as well, so the records can be
  // compared whole.
  const std::string apart = (dir / "apart").string();
  const auto together = x7l::extract_waveforms_samples(f, all_waveforms(f), out);
  ASSERT_EQ(together.size(), f.waveforms.size());
  for (std::size_t w = 0; w < f.waveforms.size(); ++w) {
    SCOPED_TRACE(w);
    const Json alone = x7l::extract_waveform_samples(f, f.waveforms[w], apart);
    ASSERT_EQ(together[w].size(), alone.size());
    for (std::size_t v = 0; v < alone.size(); ++v) {
      Json rec = together[w][v];
      EXPECT_EQ(rec["status"], "written");
      EXPECT_EQ(rec["path"], qm::path_join(out, rec["file_name"].get<std::string>()));
      EXPECT_EQ(slurp(rec["path"].get<std::string>()), slurp(alone[v]["path"].get<std::string>()));
      // The folder is the one difference allowed; with the path made equal, the remaining fields
      // must match exactly.
      rec["path"] = alone[v]["path"];
      EXPECT_EQ(rec, alone[v]);
    }
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    ++files;
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
  EXPECT_EQ(files, 300u);
  for (const auto& records : x7l::extract_waveforms_samples(f, all_waveforms(f), out)) {
    for (const auto& rec : records) EXPECT_EQ(rec["status"], "reused") << rec["file_name"];
  }
}

TEST_F(X7lExtract, TwoWaveformsNamingOneFileLeaveTheLaterOnesBytes) {
  // A damaged library can hold two waveforms of one name and id. Stored in
  // one call, the later one's voices replace the earlier one's files, as
  // when each waveform is extracted after the other; voices large enough to
  // be written side by side, so that the two writes of a name could race.
  constexpr std::size_t kFrames = 600000;
  // The twins differ in their seeds alone, so the bytes left in a file tell which waveform wrote
  // it last.
  lib.waveforms = {mono_waveform(0x10007, "0007:Twin", 2, kFrames, 1),
                   mono_waveform(0x10007, "0007:Twin", 2, kFrames, 5000)};
  x7ltest::write_library(lib_path, lib);
  x7l::X7LFile f(lib_path);
  const auto records = x7l::extract_waveforms_samples(f, all_waveforms(f), out);
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    // Names are made unique within a waveform, not across the call, so the twin gets the same path
    // and no __02.
    EXPECT_EQ(records[0][v]["path"], records[1][v]["path"]);
    EXPECT_EQ(records[0][v]["status"], "written");
    EXPECT_EQ(records[1][v]["status"], "written");
    const auto loop = std::make_optional(std::make_pair<std::int64_t, std::int64_t>(10, 50));
    // The second waveform's blob, with the loop, root and default rate that mono_waveform gives
    // it, is what must be on disk.
    EXPECT_EQ(slurp(records[1][v]["path"].get<std::string>()),
              x7l::wav_bytes({lib.waveforms[1].blobs[v]}, 44100, loop, int(v) * 12 + 6));
  }
}
