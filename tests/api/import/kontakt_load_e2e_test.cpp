// Kontakt files imported over HTTP on the running backend: an encrypted
// file, a v3 instrument with its samples beside it, a monolith extracted
// into the content-named private folder and reused, a container with a
// sample folder, files the reader cannot read, and the project loader's
// Kontakt branch answering like the route.
#include <gmock/gmock.h>

#include <cmath>
#include <fstream>

#include "../../formats/kontakt/nki_fixture.hpp"
#include "common/files.hpp"
#include "common/value.hpp"
#include "project_backend_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace nki = qm::formats::kontakt::fixture;
using project_backend::write_file;
using qm::testing::http_request;
using qm::testing::url_encode;

constexpr const char* kToken = "kontakt-load-token";

// A mono 16-bit 44.1 kHz sine WAV.
std::string sine_wav(double hz, std::uint32_t frames = 44100) {
  // The RIFF size covers what follows it: 4 bytes of WAVE, 24 of the fmt chunk, 8 of the data
  // header, then the samples. For 44100 frames that is 36 + 88200 = 88236.
  std::string out = "RIFF" + nki::le32(36 + frames * 2) + "WAVEfmt " + nki::le32(16);
  // PCM, one channel, 44100 frames and 88200 bytes a second, 2 bytes a frame, 16 bits. The
  // explicit length 4 keeps the zero bytes, which would otherwise end the literal.
  out += std::string("\x01\x00\x01\x00", 4) + nki::le32(44100) + nki::le32(88200) + std::string("\x02\x00\x10\x00", 4);
  out += "data" + nki::le32(frames * 2);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * hz * f / 44100.0));
    // Low byte first, as WAV wants it; a sample of -2 goes out as FE FF.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}

// Adds the Kontakt route to the shared project backend. The base gets the same token that load()
// sends, so the two have to change together.
class KontaktLoad : public project_backend::ProjectBackend {
 protected:
  KontaktLoad() : ProjectBackend({"qm_kontakt_load_", kToken}) {}

  std::pair<int, Json> load(const fs::path& path) {
    auto r = http_request(backend_->port(), "POST", "/api/nki/load",
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          Json{{"nki_path", path.string()}}.dump());
    return {r.status, Json::parse(r.body)};
  }
  // The parent of the private folders that monoliths are extracted into; while it doesn't exist,
  // nothing was extracted.
  fs::path nki_store() const { return root_ / "data" / "materialized-audio" / "NKI"; }
};

TEST_F(KontaktLoad, RefusalsAndFailures) {
  std::string locked(1000, '\0');
  // Three bytes replace three, so the file stays 1000 bytes long with the mark at offset 100.
  locked.replace(100, 3, "RSA");
  write_file(work() / "Locked.nki", locked);
  const auto [status, reply] = load(work() / "Locked.nki");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(reply["detail"], "This Kontakt file is DRM encrypted and cannot be opened directly.");
  EXPECT_FALSE(fs::exists(nki_store())) << "nothing extracted";

  EXPECT_EQ(load(work() / "missing.nki").first, 404);
  EXPECT_EQ(load(work() / "missing.nki").second["detail"],
            "Kontakt file not found: " + (work() / "missing.nki").string());
  fs::create_directories(work() / "folder.nki");
  // A folder is refused before anything opens it.
  EXPECT_EQ(load(work() / "folder.nki"),
            std::make_pair(400,
                           Json{{"detail", (work() / "folder.nki").string() + " is a folder, not a regular file."}}));

  // A file past the reader's size bound: the answer gives that reason.
  { std::ofstream(work() / "Huge.nki") << ""; }
  // One byte past the bound: 8 << 30 is 8589934592. The shift is done in uintmax_t because it
  // would overflow an int, and the stream above is closed by its block before the file grows.
  fs::resize_file(work() / "Huge.nki", (std::uintmax_t{8} << 30) + 1);
  EXPECT_EQ(load(work() / "Huge.nki"),
            std::make_pair(400, Json{{"detail", "Failed to parse Kontakt file: Huge.nki cannot be read: file is larger "
                                                "than 8 GiB."}}));
  fs::remove(work() / "Huge.nki");

  // A chunk-tree container beside a sample folder: refused with the reader's reason.
  std::string container = nki::le32(0) + nki::le32(0) + nki::le32(1) + "hsin" + nki::dsin(1, std::string(60, 'q'));
  // The first field holds the total size, known once the rest is built. Four bytes replace four,
  // so nothing after them moves.
  container.replace(0, 4, nki::le32(static_cast<std::uint32_t>(container.size())));
  write_file(work() / "Kit" / "Kit.nki", container);
  write_file(work() / "Kit" / "Samples" / "Kick.wav", sine_wav(60.0, 4410));
  const auto [kit_status, kit] = load(work() / "Kit" / "Kit.nki");
  EXPECT_EQ(kit_status, 422);
  // The count in the message is Kick.wav, the one file put into Samples.
  EXPECT_THAT(kit["detail"].get<std::string>(), ::testing::HasSubstr("1 sample files were found in 'Samples'"));
}

TEST_F(KontaktLoad, FilesThatAreNotKontaktAreNamedSoAndLendNoFolderARoot) {
  std::string noise(3000, '\0');
  std::uint32_t state = 7;
  // A fixed seed and wrapping 32-bit arithmetic give the same noise on each run. The top byte of
  // the state is used: from 7 the first state is 3429651764, which gives 0xCC.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  struct Case {
    const char* what;
    fs::path file;
    std::string bytes;
  } cases[] = {
      {"random bytes", work() / "Noise" / "Noise.nki", noise},
      {"a WAV named .nki", work() / "Wave" / "Wave.nki", sine_wav(220.0, 2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(c.file, c.bytes);
    // A take beside it, served only from folders the user's files opened.
    const fs::path take = c.file.parent_path() / "Samples" / "take.wav";
    write_file(take, sine_wav(440.0, 2000));
    const auto [status, reply] = load(c.file);
    EXPECT_EQ(status, 400) << reply.dump();
    EXPECT_EQ(reply["detail"],
              "This file is not a Kontakt instrument: it holds no Kontakt program, monolith or patch data.");
    // Both the refused file and the take under Samples are asked for, since a root granted to the
    // folder would open them both.
    for (const fs::path& file : {c.file, take}) {
      auto served = http_request(backend_->port(), "GET", "/api/audio?path=" + url_encode(file.string()),
                                 {{"Authorization", std::string("Bearer ") + kToken}});
      EXPECT_EQ(served.status, 400) << file;
      EXPECT_EQ(Json::parse(served.body)["detail"], "Path is outside allowed directories.") << file;
    }
  }
}

TEST_F(KontaktLoad, V3InstrumentsAnswerTheirNativeRegionsAlsoThroughProjectLoad) {
  const std::string tone = sine_wav(261.63);
  write_file(work() / "Keys" / "Samples" / "Keys C3.wav", tone);
  nki::Zone z;
  z.low_key = 55;
  z.high_key = 65;
  // The zone names its sample by folder and file name, which have to match the WAV written above
  // for the region to resolve.
  z.file_ex2 = nki::file_ex2("Samples", "Keys C3.wav");
  write_file(work() / "Keys" / "Keys.nki", nki::v3_file(nki::zlib_stream(nki::program_xml("Keys", {z}))));
  const auto [status, reply] = load(work() / "Keys" / "Keys.nki");
  ASSERT_EQ(status, 200) << reply.dump();
  ASSERT_EQ(reply["regions"].size(), 1u);
  const Json& region = reply["regions"][0];
  EXPECT_EQ(region["mapping_source"], "native");
  // Compared byte for byte, so the region has to lead to the user's sample unchanged.
  EXPECT_EQ(qm::read_file(region["absolute_path"].get<std::string>()), tone);
  EXPECT_TRUE(reply.contains("map_mode_detection"));
  EXPECT_FALSE(reply.contains("success"));

  const auto [open_status, opened] = open(work() / "Keys" / "Keys.nki");
  ASSERT_EQ(open_status, 200);
  // The project loader has to give the same regions as the import route for the same file.
  EXPECT_EQ(opened["regions"], reply["regions"]);
}

TEST_F(KontaktLoad, MonolithsAreExtractedOnceAndReused) {
  const std::string c3 = sine_wav(261.63), e3 = sine_wav(329.63);
  // Two WAVs that can become regions and an .ncw entry that is extracted but can't be mapped, so
  // one file covers both outcomes.
  const std::string bytes =
      nki::monolith({{"Piano_C3.wav", c3, std::nullopt, std::nullopt},
                     {"Piano_E3.wav", e3, std::nullopt, std::nullopt},
                     {"Pad.ncw", std::string("\x01\xA8\x9E", 3) + std::string(40, 'n'), std::nullopt, std::nullopt}});
  write_file(work() / "Grand" / "Grand.nki", bytes);
  const auto [status, reply] = load(work() / "Grand" / "Grand.nki");
  ASSERT_EQ(status, 200) << reply.dump();
  ASSERT_EQ(reply["regions"].size(), 2u);
  // C3 counts as key 60 here, and E3 lies four semitones above it at 64; the tones' pitches agree
  // with the names.
  EXPECT_EQ(reply["regions"][0]["pitch_keycenter"], 60);
  EXPECT_EQ(reply["regions"][1]["pitch_keycenter"], 64);
  EXPECT_EQ(qm::read_file(reply["regions"][0]["absolute_path"].get<std::string>()), c3);
  EXPECT_EQ(fs::path(reply["extracted_samples_dir"].get<std::string>()).parent_path(), nki_store());
  ASSERT_EQ(reply["unresolved_regions"].size(), 1u);
  EXPECT_EQ(reply["unresolved_regions"][0]["resolution_status"], "unsupported_container");
  // Three, not two: the unresolved pad is written out as well as the waves of both regions.
  EXPECT_EQ(reply["import_report"]["samples_written"], 3);

  const auto [again_status, again] = load(work() / "Grand" / "Grand.nki");
  ASSERT_EQ(again_status, 200);
  // The same bytes again: the three files move from written to reused, so the total stays 3.
  EXPECT_EQ(again["import_report"]["samples_written"], 0);
  EXPECT_EQ(again["import_report"]["samples_reused"], 3);
}

}  // namespace
}  // namespace qm::api
