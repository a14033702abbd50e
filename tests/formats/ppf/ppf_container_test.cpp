// The PPF container as the reader walks it, over packs built byte for byte
// by the test helper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "ppf_test_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
using qm::formats::scratch::ScratchDir;

namespace {

// The container reader passes entry content through without parsing it, so tests may also use
// content that is no XML, or none at all.
const std::string kXml = "<voice><keybank/></voice>";

// Returns the message of a refusal, or a marker that equals no expected message if the data
// parses. Only PpfError is caught, so another exception type fails the test by itself.
std::string refusal(const std::string& data) {
  try {
    (void)ppf::parse_ppf(data);
  } catch (const ppf::PpfError& e) {
    return e.what();
  }
  return "(parsed)";
}

}  // namespace

TEST(PpfContainer, RefusesWhatIsNoPackOrHoldsNoVoice) {
  struct Case {
    std::string data;
    std::string message;
  };
  // A chunk is a four-byte tag, a four-byte size and the payload. The third argument of raw_chunk
  // declares a size that its payload does not have, which is how the overruns are made without
  // large data. Offsets start at 8 because the empty XPFH header takes the first eight bytes. The
  // explicit string lengths keep NUL bytes that a bare literal would lose.
  const std::vector<Case> cases = {
      {"", "not a PPF: missing XPFH header"},
      {"XPF", "not a PPF: missing XPFH header"},
      {"RIFF\0\0\0\0", "not a PPF: missing XPFH header"},
      {"XPFH", "PPF contains no voice (uvf) entry"},
      {std::string("XPFH\0\0\0", 7), "PPF contains no voice (uvf) entry"},
      {std::string("XPFH\0\0\0\0", 8), "PPF contains no voice (uvf) entry"},
      // A header declaring more than the file holds.
      {t::raw_chunk("XPFH", "", 100), "chunk b'XPFH' at 0 overruns the file"},
      // Exactly the limit passes the size check and then overruns.
      {t::pack({t::raw_chunk("FBIN", "", 1073741824)}), "chunk b'FBIN' at 8 overruns the file"},
      {t::pack({t::raw_chunk("FBIN", "", 1073741825)}),
       "chunk b'FBIN' declares 1073741825 bytes \u2014 over the sanity limit"},
      // Tags are shown as byte literals.
      {t::pack({t::raw_chunk("a'b\\", "", 99)}), "chunk b\"a'b\\\\\" at 8 overruns the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 12));
    EXPECT_EQ(refusal(c.data), c.message);
  }
  // identify_ppf looks only for the four-byte tag, in upper case. A bare XPFH is therefore
  // identified as a pack although parse_ppf refuses it for holding no voice.
  EXPECT_FALSE(ppf::identify_ppf(""));
  EXPECT_FALSE(ppf::identify_ppf("XPF"));
  EXPECT_FALSE(ppf::identify_ppf("xpfh"));
  EXPECT_TRUE(ppf::identify_ppf("XPFH"));
}

TEST(PpfContainer, InnerOverrunCountsFromTheBlobPayload) {
  // The EEXT chunk takes 8 + 3 = 11 bytes and is padded to 12, so FBIN is reported at 12. Counted
  // from the start of the file it would be at 8 + 8 + 12 = 28.
  const std::string inner = t::seq4({t::raw_chunk("EEXT", "uvf"), t::raw_chunk("FBIN", "abc", 50)});
  EXPECT_EQ(refusal(t::pack({t::raw_chunk("BLOB", inner)})), "chunk b'FBIN' at 12 overruns the file");
}

TEST(PpfContainer, AlignmentBadTagsAndTrailingBytes) {
  // A header of 5 bytes puts the next chunk at 16 (padding bytes are free).
  std::string data = t::raw_chunk("XPFH", "12345") + "xyz" + t::voice_blob(kXml, "One");
  while (data.size() % 4) data += '\0';
  auto pack = ppf::parse_ppf(data);
  // Stops the test before voices[0] is touched if the aligned voice was not found.
  ASSERT_EQ(pack.voices.size(), 1u);
  EXPECT_EQ(*pack.voices[0].title, "One");
  EXPECT_EQ(*pack.voices[0].fbin, kXml);

  // A tag with a control byte ends the walk quietly; so do 7 trailing bytes.
  for (char bad : {'\0', '\x7f'}) {
    std::string tag = "BL B";
    tag[2] = bad;
    // The chunk with the bad tag also declares 9999 bytes it does not have, yet no overrun is
    // reported: the tag is judged before the size. The voice placed after it is never reached, so
    // just the one before it is kept.
    const std::string cut = t::pack({t::voice_blob(kXml, "Kept"), t::raw_chunk(tag, "", 9999), t::voice_blob(kXml)});
    pack = ppf::parse_ppf(cut);
    ASSERT_EQ(pack.voices.size(), 1u);
    EXPECT_EQ(*pack.voices[0].title, "Kept");
  }
  // Seven bytes are one short of a chunk header, so they cannot be read as another chunk.
  pack = ppf::parse_ppf(t::pack({t::voice_blob(kXml)}) + "1234567");
  EXPECT_EQ(pack.voices.size(), 1u);
}

TEST(PpfContainer, PackIdentityFirstChunkCounts) {
  // At pack level the first title and the first id count, unlike the fields inside an entry, where
  // the last one does. The title is cut at its first NUL and then trimmed, so the 14 bytes here
  // give "Strings".
  auto pack =
      ppf::parse_ppf(t::pack({t::raw_chunk("ETIT", std::string("  Strings\0junk", 14)), t::raw_chunk("ETIT", "Second"),
                              t::raw_chunk("EUID", "{abc}"), t::raw_chunk("EUID", "{def}"), t::voice_blob(kXml)}));
  EXPECT_EQ(pack.title, "Strings");
  EXPECT_EQ(pack.euid, "{abc}");
  // An empty first title still counts as the title and keeps the second one out. It differs from a
  // pack without any title chunk, which gives nullopt.
  pack = ppf::parse_ppf(t::pack({t::raw_chunk("ETIT", ""), t::raw_chunk("ETIT", "Second"), t::voice_blob(kXml)}));
  EXPECT_EQ(pack.title, "");
  EXPECT_EQ(pack.euid, std::nullopt);
  pack = ppf::parse_ppf(t::pack({t::voice_blob(kXml)}));
  EXPECT_EQ(pack.title, std::nullopt);
  // Bad UTF-8 and non-ASCII extension bytes become U+FFFD.
  pack = ppf::parse_ppf(t::pack({t::raw_chunk("ETIT", "Pi\xffno"),
                                 t::blob({std::nullopt, "\xc3", "v\xe9", std::nullopt, "x"}), t::voice_blob(kXml)}));
  EXPECT_EQ(pack.title, "Pi\uFFFDno");
  ASSERT_EQ(pack.other_entries.size(), 1u);
  // Entries that are neither voice nor wave are tallied under their decoded extension, so the
  // replacement character becomes part of the name.
  EXPECT_EQ(pack.other_entries[0].first, "v\uFFFD");
}

// An entry with the exact extension uvf is a voice, whatever its id. Otherwise an id of 40 hex
// digits makes it a wave, whatever its extension. What remains is counted by extension, and an
// entry without content is dropped.
TEST(PpfContainer, KindsOfEntries) {
  const std::string wave = "FORM-wave-bytes";
  const std::string sha = qm::sha1_hex(wave);
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other_wave = "other";
  // The fields of a blob are id, title, extension, icon and content, and nullopt leaves that chunk
  // out. The nine entries come to two voices, three waves under two ids, three others and one
  // dropped.
  const auto pack = ppf::parse_ppf(t::pack({
      t::blob({sha, "Voice by hex id", "uvf", "T009xxxxxx", kXml}),                  // a voice whatever its id
      t::blob({upper + " ", "Wave A", "APCp", std::nullopt, wave}),                  // matches, trimmed, lower-cased
      t::blob({qm::sha1_hex("x"), std::nullopt, "APCp", std::nullopt, other_wave}),  // mismatch
      t::blob({upper, "Upper ext", "UVF", std::nullopt, wave}),                      // not a voice: a wave again
      t::blob({"not-hex", std::nullopt, "UVF", std::nullopt, "a"}),                  // other, under "UVF"
      t::blob({"no-fbin", "Dropped", "uvf", std::nullopt, std::nullopt}),            // counted nowhere
      t::blob({std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}),         // other under "?"
      t::blob({std::nullopt, std::nullopt, "", "ab", ""}),                           // other under "?"
      t::blob({std::nullopt, "Empty", "uvf", std::nullopt, ""}),                     // a voice with empty content
  }));
  ASSERT_EQ(pack.voices.size(), 2u);
  EXPECT_EQ(*pack.voices[0].icon, "T009");
  EXPECT_EQ(*pack.voices[0].euid, sha);
  EXPECT_EQ(*pack.voices[1].fbin, "");
  EXPECT_EQ(pack.voices[1].icon, std::nullopt);
  ASSERT_EQ(pack.waves.size(), 2u);
  EXPECT_EQ(pack.waves.at(sha), wave);
  // The later entry of one id wins, title included.
  EXPECT_EQ(pack.wave_titles.at(sha), "Upper ext");
  // A wave without a title still has a record in wave_titles, holding nullopt; at() would throw if
  // it were missing.
  EXPECT_EQ(pack.wave_titles.at(qm::sha1_hex("x")), std::nullopt);
  // A wave whose content does not hash to its id is reported here but also stays in waves under
  // that id, which is why two waves were counted above.
  ASSERT_EQ(pack.sha1_mismatches.size(), 1u);
  EXPECT_EQ(pack.sha1_mismatches[0].euid, qm::sha1_hex("x"));
  EXPECT_EQ(pack.sha1_mismatches[0].sha1, qm::sha1_hex(other_wave));
  EXPECT_EQ(pack.sha1_mismatches[0].title, std::nullopt);
  // The tallies keep the order in which extensions were first met; sorting by name would put "?"
  // ahead of "UVF".
  const std::vector<std::pair<std::string, std::int64_t>> others = {{"UVF", 1}, {"?", 2}};
  EXPECT_EQ(pack.other_entries, others);
  // The views point into the record's own bytes.
  EXPECT_GE(pack.waves.at(sha).data(), pack.bytes->data());
  // The data given to parse_ppf was a temporary, so the views hold good only because the pack
  // keeps bytes of its own. They must not be used after those bytes are gone.
  EXPECT_LE(pack.waves.at(sha).data() + wave.size(), pack.bytes->data() + pack.bytes->size());
}

TEST(PpfContainer, MismatchKeepsTheIdentifierAsDecoded) {
  // The id is 40 letters A with spaces around it, and the content "w" does not hash to it. The
  // mismatch record keeps the spaces and the case, while the waves map uses the trimmed,
  // lower-case form as its key.
  const auto pack = ppf::parse_ppf(
      t::pack({t::voice_blob(kXml), t::blob({" " + std::string(40, 'A') + " ", "T", "APCp", std::nullopt, "w"})}));
  ASSERT_EQ(pack.sha1_mismatches.size(), 1u);
  EXPECT_EQ(pack.sha1_mismatches[0].euid, " " + std::string(40, 'A') + " ");
  EXPECT_EQ(pack.sha1_mismatches[0].title, "T");
  EXPECT_EQ(pack.waves.count(std::string(40, 'a')), 1u);
}

TEST(PpfContainer, EntryFieldsLaterChunkWinsAndIconIsCut) {
  // Repeated title and content chunks inside one entry replace the earlier ones. The title is
  // trimmed and the icon cut to its first four characters; a shorter icon, as below, stays as it
  // is.
  const std::string inner =
      t::seq4({t::raw_chunk("ETIT", "First"), t::raw_chunk("ETIT", " Second "), t::raw_chunk("EEXT", "uvf"),
               t::raw_chunk("EICO", "0123456789"), t::raw_chunk("FBIN", "one"), t::raw_chunk("FBIN", "two")});
  auto pack = ppf::parse_ppf(t::pack({t::raw_chunk("BLOB", inner)}));
  EXPECT_EQ(*pack.voices[0].title, "Second");
  EXPECT_EQ(*pack.voices[0].icon, "0123");
  EXPECT_EQ(*pack.voices[0].fbin, "two");
  pack = ppf::parse_ppf(t::pack({t::blob({std::nullopt, std::nullopt, "uvf", "ab", "x"})}));
  EXPECT_EQ(*pack.voices[0].icon, "ab");
}

TEST(PpfContainer, SanityLimitsOnEntriesAndErrorsInWalkOrder) {
  const std::string empty_blob = t::raw_chunk("BLOB", "");
  // The limit is 20,000 BLOBs, that number included: 19,999 empty ones and one voice still parse.
  // Empty blobs yield no entry but count towards the limit.
  std::vector<std::string> top(19999, empty_blob);
  top.push_back(t::voice_blob(kXml));
  EXPECT_EQ(ppf::parse_ppf(t::pack(top)).voices.size(), 1u);
  top.push_back(empty_blob);
  EXPECT_EQ(refusal(t::pack(top)), "more BLOBs than the sanity limit allows");
  // The 20,001st BLOB fails before a later overrun; an earlier overrun first.
  auto later = top;
  later.push_back(t::raw_chunk("FBIN", "", 500));
  EXPECT_EQ(refusal(t::pack(later)), "more BLOBs than the sanity limit allows");
  auto earlier = top;
  // The declared size of 2^30 is exactly the size limit, so this chunk fails as an overrun and not
  // for its size. As it comes first, the walk never gets to count the BLOBs.
  earlier.insert(earlier.begin(), t::raw_chunk("ABCD", "", 1u << 30));
  EXPECT_EQ(refusal(t::pack(earlier)), "chunk b'ABCD' at 8 overruns the file");

  // Voices have their own, lower limit of 4,096, that number included. The entries are identical,
  // and all are kept: equal voices are not merged.
  std::vector<std::string> voices(4096, t::voice_blob(kXml));
  EXPECT_EQ(ppf::parse_ppf(t::pack(voices)).voices.size(), 4096u);
  voices.push_back(t::voice_blob(kXml));
  EXPECT_EQ(refusal(t::pack(voices)), "more voices than the sanity limit allows");
}

TEST(PpfReadPackFile, ReadsRegularFilesOnly) {
  ScratchDir dir("ppf-read");
  const auto file = dir / "a.ppf";
  const std::string bytes = t::pack({t::voice_blob(kXml)});
  qm::formats::scratch::spit(file, bytes);
  EXPECT_EQ(ppf::read_pack_file(file), bytes);
  // A link is followed, so it is the target that has to be a regular file.
  std::filesystem::create_symlink(file, dir / "link.ppf");
  EXPECT_EQ(ppf::read_pack_file(dir / "link.ppf"), bytes);

  // A plain blocking open of a FIFO for reading waits until a writer appears, and there is none
  // here. The reader has to refuse it without waiting, hence the time bound below.
  const auto fifo = dir / "fifo.ppf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  try {
    (void)ppf::read_pack_file(fifo);
    ADD_FAILURE() << "a FIFO was read";
  } catch (const qm::OSError& e) {
    EXPECT_EQ(std::string(e.what()), fifo.string() + ": not a regular file");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A directory is refused as an OSError, while a missing path has an error type of its own.
  EXPECT_THROW((void)ppf::read_pack_file(dir.path()), qm::OSError);
  EXPECT_THROW((void)ppf::read_pack_file(dir / "missing.ppf"), qm::FileNotFoundError);
}

// A read of several pieces answers the file's bytes as they are when it ends:
// a file that grows or shrinks after the first piece (changed here by the
// follower as that piece arrives) reads whole or up to its new end, and the
// follower sees the pieces arrive in order in the one buffer the read answers.
TEST(PpfReadPackFile, PiecesOfAFileThatChangesWhileItIsRead) {
  struct Change final : ppf::PackReadFollower {
    std::filesystem::path file;
    std::string tail;            // appended on the first piece
    std::ptrdiff_t cut_to = -1;  // or the size it is cut to
    std::vector<std::size_t> uptos;
    const char* buffer = nullptr;
    bool settled = false;
    // The ASSERT macros return from the function on failure, which they can do here because it
    // returns void. If the change to the file fails, nothing is recorded for that piece.
    void arrived(const char* data, std::size_t upto) override {
      // The file is changed once, on the first piece, while the reader still has more to fetch.
      if (uptos.empty()) {
        if (!tail.empty()) {
          const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
          ::close(fd);
        }
        if (cut_to >= 0) {
          ASSERT_EQ(::truncate(file.c_str(), cut_to), 0);
        }
        buffer = data;
      }
      // The value upto counts bytes from the start of the buffer, not the size of the piece, so it
      // has to grow with each call while the address stays the same.
      EXPECT_EQ(data, buffer);
      EXPECT_TRUE(uptos.empty() || upto > uptos.back());
      uptos.push_back(upto);
    }
    void settle() override { settled = true; }
  };
  ScratchDir dir("ppf-read-pieces");
  const auto file = dir / "big.ppf";
  // At 20 MiB the file is large enough to arrive in more than one piece.
  std::string bytes(20u << 20, '\0');
  // Fills the file with bytes that vary with their position, so a piece stored at the wrong offset
  // is noticed; byte 1, for example, is 2654435761 >> 24 = 158. Uniform content would hide such a
  // slip.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  const std::string tail = "grown at the end";
  struct Case {
    const char* name;
    std::string tail;
    std::ptrdiff_t cut_to;
    std::string expected;
    bool settles;
  };
  const std::vector<Case> cases = {
      {"unchanged", "", -1, bytes, false},
      {"grows", tail, -1, bytes + tail, true},
      {"shrinks", "", 10u << 20, bytes.substr(0, 10u << 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The follower alters the file on disk, so each case writes it afresh.
    qm::formats::scratch::spit(file, bytes);
    Change follower;
    follower.file = file;
    follower.tail = c.tail;
    follower.cut_to = c.cut_to;
    const std::string read = ppf::read_pack_file(file, &follower);
    // Compared as a boolean so that a failure prints two sizes instead of megabytes of data.
    EXPECT_TRUE(read == c.expected) << read.size() << " bytes read, " << c.expected.size() << " expected";
    // With a single piece the change would come after everything was read, and the case would
    // prove nothing about a file changing midway.
    EXPECT_GE(follower.uptos.size(), 2u);
    EXPECT_EQ(follower.settled, c.settles);
    // If settle was not called, the buffer the follower saw is the very one returned, and its last
    // upto is the full length: 10 MiB in the shrinking case. In the growing case settle is called,
    // and the test does not expect the address to last.
    if (!c.settles) {
      EXPECT_EQ(follower.buffer, read.data());
      EXPECT_EQ(follower.uptos.back(), read.size());
    }
    qm::formats::scratch::spit(file, bytes);
    // The follower is optional; reading without one gives the same bytes.
    EXPECT_TRUE(ppf::read_pack_file(file) == bytes);
  }
}
