// Opening libraries: header, catalogue, library name, entry blocks, and the
// refusals of files that are not whole libraries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "x7l_builder.hpp"

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
using qm::formats::scratch::ScratchDir;
using namespace std::string_literals;

namespace {

// Gives a library of nothing but its 64-byte header. The resize cuts off whatever the builder puts
// after it, or pads with zeros if there is less.
std::string header_only(const std::string& version = "V5.00") {
  x7ltest::Container c;
  c.version = version;
  c.info_size = 0;
  std::string bytes = x7ltest::build_container(c).bytes;
  bytes.resize(64, '\0');
  return bytes;
}

// Turns the outcome into text, so type and message are checked in one comparison. A call that
// doesn't throw gives "no error", which then shows in the failure output.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return qm::error_type_name(e) + ": " + e.what();
  }
  return "no error";
}

// Formats both offsets in lower-case hex without leading zeros: 0x1a2c, not 0x00001a2c.
std::string fmt_end(const std::string& tag, std::uint64_t cur, std::uint64_t expected) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "ValueError: Block %s ends at 0x%llx, expected 0x%llx", tag.c_str(),
                static_cast<unsigned long long>(cur), static_cast<unsigned long long>(expected));
  return buf;
}

class X7lFile : public ::testing::Test {
 protected:
  ScratchDir dir{"x7l-file"};
  std::string put(const std::string& name, const std::string& bytes) {
    const auto p = (dir / name).string();
    x7ltest::write_bytes(p, bytes);
    return p;
  }
  // Stores the bytes and tries to open them. With the default name each call replaces the previous
  // file, so a test that needs two files at once must name them.
  std::string open_error(const std::string& bytes, const std::string& name = "lib.X7L") {
    const auto p = put(name, bytes);
    return error_of([&] { x7l::X7LFile f(p); });
  }
};

}  // namespace

TEST_F(X7lFile, BareHeaderOpensEmpty) {
  const auto p = put("My Strings.X7L", header_only());
  x7l::X7LFile f(p);
  EXPECT_EQ(f.path, p);
  EXPECT_EQ(f.version, "V5.00");
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_TRUE(f.entries.empty());
  EXPECT_TRUE(f.waveforms.empty());
  EXPECT_TRUE(f.performances.empty());
  EXPECT_TRUE(f.waveform_by_id.empty());
  // With no name stored in the library, the file name without its extension is used.
  EXPECT_EQ(f.library_name, "My Strings");
}

TEST_F(X7lFile, PathIsAbsoluteAndNormalised) {
  put("a.X7L", header_only());
  fs::create_directories(dir / "sub");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  x7l::X7LFile f("sub/..//./a.X7L");
  // The working directory belongs to the whole process, so it is put back before the check. f.path
  // has to be absolute by then and must not depend on where the process stands.
  fs::current_path(cwd);
  EXPECT_EQ(f.path, (dir / "a.X7L").string());
}

TEST_F(X7lFile, VersionText) {
  EXPECT_EQ(x7l::X7LFile(put("a.x7l", header_only("V5.00"))).version, "V5.00");
  // Sixteen characters fill the version field completely, leaving no NUL to end the text.
  EXPECT_EQ(x7l::X7LFile(put("b.x7l", header_only("0123456789ABCDEF"))).version, "0123456789ABCDEF");
  // A lone B5 byte is not valid UTF-8 and is read as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(x7l::X7LFile(put("c.x7l", header_only("V\xB5"))).version, "V\xEF\xBF\xBD");
}

TEST_F(X7lFile, RefusesWhatIsNoLibrary) {
  // These ten bytes are the signature without its final C; the next case has the full length but
  // the wrong last letter, at index 10.
  EXPECT_EQ(open_error("YAMAHA-YSF"), "ValueError: Not a YAMAHA-YSFC file");
  std::string other = header_only();
  other[10] = 'X';
  EXPECT_EQ(open_error(other), "ValueError: Not a YAMAHA-YSFC file");
  EXPECT_EQ(open_error(""), "ValueError: cannot map an empty file");
  // The signature is intact here and the file ends inside the 64-byte header, which is a different
  // error. rfind with position 0 tests that the text starts with the given words.
  EXPECT_EQ(open_error(header_only().substr(0, 40)).rfind("ShortReadError: ", 0), 0u);
  const auto missing = (dir / "missing.X7L").string();
  EXPECT_EQ(error_of([&] { x7l::X7LFile f(missing); }),
            "FileNotFoundError: [Errno 2] No such file or directory: '" + missing + "'");
  const auto folder = dir / "folder.X7L";
  fs::create_directories(folder);
  EXPECT_EQ(error_of([&] { x7l::X7LFile f(folder.string()); }),
            "OSError: [Errno 21] Is a directory: '" + folder.string() + "'");
}

// Opening a pipe for reading normally waits until a writer comes, and here none ever does. The
// time limit shows that the refusal came without such a wait.
TEST_F(X7lFile, FifoFailsAtOnce) {
  const auto fifo = (dir / "pipe.X7L").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { x7l::X7LFile f(fifo); }), "OSError: Not a regular file: '" + fifo + "'");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(X7lFile, UnreadableFileKeepsThePermissionError) {
  const auto p = put("locked.X7L", header_only());
  fs::permissions(p, fs::perms::none);
  // A superuser can read the file whatever its mode, so the error could not occur and the test is
  // skipped.
  if (::access(p.c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights that ignore modes";
  EXPECT_EQ(error_of([&] { x7l::X7LFile f(p); }).rfind("PermissionError: [Errno 13]", 0), 0u);
}

TEST_F(X7lFile, CatalogueRows) {
  x7ltest::Container c;
  c.blocks = {{"EAAA", {}}, {"DBBB", {}}, {"ECCC", {}}};
  c.catalogue_size = 20;  // not a multiple of 8: still three whole rows
  const auto built = x7ltest::build_container(c);
  x7l::X7LFile f(put("a.X7L", built.bytes));
  ASSERT_EQ(f.blocks.size(), 3u);
  EXPECT_EQ(f.blocks[2], std::make_pair("ECCC"s, built.block_offsets[2]));
  // Tags starting with E get a list in entries, even an empty one. DBBB is counted among the
  // blocks but has no list.
  EXPECT_EQ(f.entries.dump(), R"({"EAAA":[],"ECCC":[]})");
}

TEST_F(X7lFile, TwiceNamedTagKeepsFirstPlaceAndLastOffset) {
  x7ltest::Container c;
  // Both EPFM rows stand for one tag. The list keeps its place before DXXX but takes the offset of
  // the second block, so the entry read is "New" and "Old" is not seen.
  c.blocks = {{"EPFM", {{"Entr", x7ltest::entry_payload(0, 12, 1, "Old")}}},
              {"DXXX", {}},
              {"EPFM", {{"Entr", x7ltest::entry_payload(0, 12, 2, "New")}}}};
  const auto built = x7ltest::build_container(c);
  x7l::X7LFile f(put("a.X7L", built.bytes));
  ASSERT_EQ(f.blocks.size(), 2u);
  EXPECT_EQ(f.blocks[0], std::make_pair("EPFM"s, built.block_offsets[2]));
  ASSERT_EQ(f.entries["EPFM"].size(), 1u);
  EXPECT_EQ(f.entries["EPFM"][0]["name"], "New");
}

TEST_F(X7lFile, BlockEndCheck) {
  x7ltest::Container c;
  x7ltest::Block b{"EWFM", {{"Entr", x7ltest::entry_payload(0, 12, 1, "W", true)}}};
  // The size of a block covers the 4-byte item count and, for its one item, an 8-byte item header
  // and the payload. The block's own 8-byte header is not included.
  const std::uint32_t exact = 4 + 8 + std::uint32_t(b.items[0].payload.size());
  b.size = exact - 4;
  c.blocks = {b, {"DPAD", {{"Data", std::string(16, 'x')}}}};
  const auto built = x7ltest::build_container(c);
  const auto off = built.block_offsets[0];
  // The items run to offset + 8 + exact, while the declared size ends the block 4 bytes earlier.
  EXPECT_EQ(open_error(built.bytes), fmt_end("EWFM", off + 8 + exact, off + 8 + exact - 4));
  // The worked example: items ending 4 bytes before the declared end.
  b.size = exact + 4;
  // Chooses the gap so that the items end at exactly 0x1a2c: header, two 8-byte rows and the
  // information area, then the gap, the block header and its contents. The size being 4 too large,
  // the declared end is 0x1a30.
  b.gap_before = 0x1a2c - (64 + 16 + 128 + 8 + exact);  // two rows, 128 bytes of information
  c.blocks = {b, {"DPAD", {{"Data", std::string(16, 'x')}}}};
  EXPECT_EQ(open_error(x7ltest::build_container(c).bytes), "ValueError: Block EWFM ends at 0x1a2c, expected 0x1a30");
  // A block without items and of size 4 is whole.
  c.blocks = {{"EWFM", {}}};
  // Size 4 is the item count alone, here zero, so the end check passes and the list is empty.
  x7l::X7LFile f(put("empty.X7L", x7ltest::build_container(c).bytes));
  EXPECT_EQ(f.entries["EWFM"].size(), 0u);
}

TEST_F(X7lFile, HeaderTagNamesTheBlockInTheEndCheck) {
  x7ltest::Block b{"EPFM", {{"Entr", x7ltest::entry_payload(0, 12, 3, "0003:Lead", false, "Title\0"s)}}};
  // The block's own tag now differs from its catalogue row. Entries are still filed under the
  // row's tag, EPFM, and the error message further down uses the block's.
  b.header_tag = "EXYZ";
  x7ltest::Container c;
  c.blocks = {b};
  x7l::X7LFile f(put("a.X7L", x7ltest::build_container(c).bytes));
  ASSERT_EQ(f.entries["EPFM"].size(), 1u);
  EXPECT_EQ(f.entries["EPFM"][0]["title"], "Title");
  b.size = 4;
  c.blocks = {b, {"DPAD", {{"Data", std::string(64, 'x')}}}};
  EXPECT_EQ(open_error(x7ltest::build_container(c).bytes, "b.X7L").rfind("ValueError: Block EXYZ ends at 0x", 0), 0u);
}

TEST_F(X7lFile, EntryRecords) {
  x7ltest::Container c;
  // In EWFM and ECRV these four bytes stand between the 22 fixed bytes of an entry and its name,
  // and are skipped there. In EPFM the same bytes are part of the name.
  const std::string marker = "\xFF\xFF\xFF\xFF";
  c.blocks = {
      {"EWFM",
       {{"Entr", x7ltest::entry_payload(100, 12, 298, "0012:Grand Piano ", true)},
        {"Entr", x7ltest::entry_payload(0, 0, 1, "Tail", false, "ignored")}}},
      {"EPFM",
       {{"Entr", x7ltest::entry_payload(7, 12, 2, "Lead", false, "Lead Title\0"s + std::string(8, '\x01'))},
        {"Entr", x7ltest::entry_payload(7, 12, 3, "Pad", false, "T\0"s + std::string(6, '\x01'))},
        {"Entr", std::string(22, '\0') + marker + "X"}}},
      {"ESPG", {{"Entr", x7ltest::entry_payload(0, 0, 4, "Song", false, "More\0"s + std::string(8, '\x01'))}}},
      {"ECRV", {{"Entr", std::string(22, '\0') + "\xFF\xFF\xFF\xFF" + "Curve"}}},
  };
  x7l::X7LFile f(put("a.X7L", x7ltest::build_container(c).bytes));
  // The trailing space goes from both names, and the leading number with its colon from name
  // alone. 298 is 0x12a.
  EXPECT_EQ(f.entries["EWFM"][0].dump(),
            R"({"data_item_size":100,"data_item_offset":12,"program_id":298,"program_id_hex":"0x0000012a",)"
            R"("name_raw":"0012:Grand Piano","name":"Grand Piano","title":"","dependency_ids":[],"index":0})");
  EXPECT_EQ(f.entries["EWFM"][1]["index"], 1);
  EXPECT_EQ(f.entries["EWFM"][1]["title"], "");
  EXPECT_EQ(f.entries["EPFM"][0]["title"], "Lead Title");
  // The eight bytes after the title's NUL make two 32-bit ids, each 0x01010101 = 16843009.
  EXPECT_EQ(f.entries["EPFM"][0]["dependency_ids"].dump(), "[16843009,16843009]");
  // Six bytes don't divide into 4-byte ids, and then none is taken, not even the one that would
  // fit.
  EXPECT_EQ(f.entries["EPFM"][1]["dependency_ids"].dump(), "[]");
  // The marker counts only in the blocks that carry it.
  EXPECT_EQ(f.entries["EPFM"][2]["name"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDX");
  // The ESPG entry has the same kind of text and bytes after its name as the first EPFM entry, yet
  // neither a title nor ids are taken from them.
  EXPECT_EQ(f.entries["ESPG"][0]["title"], "");
  EXPECT_EQ(f.entries["ESPG"][0]["dependency_ids"].dump(), "[]");
  EXPECT_EQ(f.entries["ECRV"][0]["name"], "Curve");
  EXPECT_EQ(f.entries["ECRV"][0]["program_id_hex"], "0x00000000");
}

TEST_F(X7lFile, ShortEntryPayload) {
  x7ltest::Container c;
  // One byte less than the 22 fixed bytes that come before the name.
  c.blocks = {{"EPFM", {{"Entr", std::string(21, 'a')}}}};
  EXPECT_EQ(open_error(x7ltest::build_container(c).bytes), "ValueError: Short entry payload in EPFM");
}

TEST_F(X7lFile, LibraryName) {
  const auto name_of = [&](const x7ltest::Container& c, const std::string& file) {
    return x7l::X7LFile(put(file, x7ltest::build_container(c).bytes)).library_name;
  };
  x7ltest::Container c;
  c.library_name = " Orchestra ";
  EXPECT_EQ(name_of(c, "a.X7L"), "Orchestra");
  // A name of blanks is empty once trimmed, so the file name takes over, as it does for a name
  // that is not ended by a NUL.
  c.library_name = "   ";
  EXPECT_EQ(name_of(c, "My Strings.X7L"), "My Strings");
  c.library_name = std::string(60, 'n');
  c.info_size = 100;  // no NUL before the area's end
  EXPECT_EQ(name_of(c, "Cut.X7L"), "Cut");
  c.library_name.reset();
  c.info_size = 128;
  // A leading dot doesn't start an extension, so the whole file name is kept. In a.b.X7L only the
  // last extension is removed.
  EXPECT_EQ(name_of(c, ".X7L"), ".X7L");
  EXPECT_EQ(name_of(c, "Library"), "Library");
  EXPECT_EQ(name_of(c, "a.b.X7L"), "a.b");
  // An area that lies past the end of the file.
  std::string bytes = header_only();
  bytes[51] = 100;
  EXPECT_EQ(x7l::X7LFile(put("Far.X7L", bytes)).library_name, "Far");
}

TEST_F(X7lFile, CloseTwiceAndRecordsOutliveTheFile) {
  const auto lib = x7ltest::sample_library();
  x7l::X7LFile f(put("a.X7L", x7ltest::library_bytes(lib)));
  // A copy of the record, used again after close to show that the record stays usable while its
  // PCM does not.
  const auto kb = f.waveforms[0]["keybanks"][0];
  EXPECT_EQ(f.keybank_pcm(kb), lib.waveforms[0].blobs[0]);
  f.close();
  // The second close must do nothing. The parsed waveforms remain in memory, but asking for PCM is
  // refused with an error.
  f.close();
  EXPECT_EQ(f.waveforms.size(), 2u);
  EXPECT_THROW(f.keybank_pcm(kb), qm::ValueError);
}

// A library whose end is gone before it is opened is refused, whichever
// block is the one cut.
TEST_F(X7lFile, CutShortLibraryIsRefused) {
  const auto lib = x7ltest::sample_library();
  auto c = x7ltest::container_of(lib);
  const auto cut_message = [](const std::string& tag, std::uint64_t end, std::uint64_t size) {
    return "ValueError: The library is cut short: block " + tag + " should end at byte " + std::to_string(end) +
           ", but the file has " + std::to_string(size) + " bytes";
  };
  // Gives a copy of the container whose file_order places the named block at the end, so that a
  // cut there hits this block. The tag has to be present exactly once, since one index is all that
  // last can keep.
  const auto last_is = [&](const std::string& tag) {
    auto moved = c;
    std::vector<std::size_t> order;
    std::size_t last = 0;
    for (std::size_t i = 0; i < moved.blocks.size(); ++i) {
      if (moved.blocks[i].tag == tag) last = i;
      else order.push_back(i);
    }
    order.push_back(last);
    moved.file_order = order;
    return moved;
  };
  for (const std::string tag : {"EPFM", "DWIM", "DPFM"}) {
    const auto built = x7ltest::build_container(last_is(tag));
    // Ten bytes less leave the last block incomplete. It should have ended at the full size, which
    // is the end the message names, next to the size the file has now.
    const std::string bytes = built.bytes.substr(0, built.bytes.size() - 10);
    EXPECT_EQ(open_error(bytes, tag + ".X7L"), cut_message(tag, built.bytes.size(), bytes.size())) << tag;
  }
}

TEST_F(X7lFile, OversizedRecordIsRefused) {
  const std::uint64_t size = x7l::MAX_RECORD_BYTES + 1;
  x7ltest::Container c;
  // The entry itself takes 26 bytes here, so the filler brings the item to exactly one byte over
  // the limit, 16777217.
  c.blocks = {{"EPFM", {{"Entr", x7ltest::entry_payload(0, 12, 1, "Big") + std::string(size - 26, '\0')}}}};
  EXPECT_EQ(open_error(x7ltest::build_container(c).bytes),
            "ValueError: Block EPFM item 0 is 16777217 bytes long; no record of an X7L library is longer than "
            "16777216 bytes");
}

// Another program cutting the library while it is open gives a short copy,
// never a signal.
TEST_F(X7lFile, TruncatedWhileOpenGivesShortReads) {
  const auto lib = x7ltest::sample_library();
  const auto p = put("a.X7L", x7ltest::library_bytes(lib));
  x7l::X7LFile f(p);
  const auto size = fs::file_size(p);
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size / 2)), 0);
  std::uint64_t total = 0;
  for (const auto& w : f.waveforms) {
    for (const auto& kb : w["keybanks"]) {
      const auto pcm = f.keybank_pcm(kb);
      // A bank before the cut is whole, one across it is short and one behind it is empty, so a
      // size above the declared one is the only thing excluded here.
      EXPECT_LE(pcm.size(), kb["pcm_bytes"].get<std::uint64_t>());
      total += pcm.size();
    }
  }
  const auto& last = f.waveforms[1]["keybanks"][1];
  // The last bank lies at the end of the file, well past the cut at half its size.
  EXPECT_TRUE(f.keybank_pcm(last).empty());
  // The four blobs hold 400, 300, 200 and 200 samples of two bytes, 2200 bytes in all. Less than
  // that must come back.
  EXPECT_LT(total, 2u * (400 + 300 + 200 + 200));
}

// Many small key banks, more of them than one read brings in: in whatever
// order they are asked for, each comes back as its own blob; after a cut each
// is at most a start of its blob and one past the cut is empty.
TEST_F(X7lFile, ManySmallKeyBanksInAnyOrder) {
  x7ltest::Library lib;
  x7ltest::Waveform w;
  w.name = "0001:Many";
  constexpr int kBanks = 48;
  for (int k = 0; k < kBanks; ++k) {
    x7ltest::KeyBank kb;
    kb.key_low = kb.key_high = std::uint8_t(k);
    w.keybanks.push_back(kb);
    // Each blob has its own length and seed, so a bank served from a wrong offset or with a
    // neighbour's size would differ. Together the 48 blobs hold 467472 bytes.
    w.blobs.push_back(x7ltest::pcm_ramp(4000 + std::size_t(k) * 37, k));
  }
  lib.waveforms = {w};
  const auto p = put("many.X7L", x7ltest::library_bytes(lib));
  std::vector<int> forward(kBanks), backward, interleaved;
  for (int k = 0; k < kBanks; ++k) forward[std::size_t(k)] = k;
  backward.assign(forward.rbegin(), forward.rend());
  // Jumps between both ends, 0, 47, 1, 46 and so on, so that consecutive requests lie far apart
  // until the middle is reached.
  for (int k = 0; k < kBanks / 2; ++k) interleaved.insert(interleaved.end(), {k, kBanks - 1 - k});
  for (const auto& order : {forward, backward, interleaved}) {
    // Opened anew for each order, so that no order profits from what the previous one had read.
    x7l::X7LFile f(p);
    const auto& banks = f.waveforms[0]["keybanks"];
    // One string serves for all banks. Going backward the blobs get shorter, so keybank_pcm_into
    // has to shrink the string too, or old bytes would remain at its end.
    std::string reused;
    for (const int k : order) {
      SCOPED_TRACE(k);
      EXPECT_EQ(f.keybank_pcm(banks[std::size_t(k)]), w.blobs[std::size_t(k)]);
      f.keybank_pcm_into(banks[std::size_t(k)], reused);
      EXPECT_EQ(reused, w.blobs[std::size_t(k)]);
    }
  }
  x7l::X7LFile f(p);
  const auto& banks = f.waveforms[0]["keybanks"];
  // Makes a read before the cut, so that the file object may already hold bytes of later banks
  // when the file shrinks.
  EXPECT_EQ(f.keybank_pcm(banks[0]), w.blobs[0]);
  const std::uint64_t cut = banks[30]["pcm_offset"].get<std::uint64_t>() + 1000;
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(cut)), 0);
  for (int k = 0; k < kBanks; ++k) {
    SCOPED_TRACE(k);
    const std::string pcm = f.keybank_pcm(banks[std::size_t(k)]);
    // Comparing with a start of the blob of the same length accepts a short or empty result but no
    // wrong byte. The exact length is left open because an earlier read may still hold some banks.
    EXPECT_EQ(pcm, w.blobs[std::size_t(k)].substr(0, pcm.size()));
  }
  EXPECT_TRUE(f.keybank_pcm(banks[kBanks - 1]).empty());
}

// The small key banks after a large one are held by one earlier read; once
// the read of the large one finds the file cut inside it, none of them is
// served from what that earlier read held.
TEST_F(X7lFile, CutFoundByOneReadHoldsForTheHeldStretch) {
  x7ltest::Library lib;
  x7ltest::Waveform w;
  w.name = "0001:Cut";
  for (int k = 0; k < 12; ++k) {
    x7ltest::KeyBank kb;
    kb.key_low = kb.key_high = std::uint8_t(k);
    w.keybanks.push_back(kb);
    // Bank 5 holds 60000 samples, or 120000 bytes, against 3000 bytes for each of the others.
    w.blobs.push_back(x7ltest::pcm_ramp(k == 5 ? 60000 : 1500, k));
  }
  lib.waveforms = {w};
  const auto p = put("cut.X7L", x7ltest::library_bytes(lib));
  x7l::X7LFile f(p);
  const auto& banks = f.waveforms[0]["keybanks"];
  // Brings the banks behind the large one into memory while the file is still whole.
  for (int k = 6; k < 12; ++k) EXPECT_EQ(f.keybank_pcm(banks[std::size_t(k)]), w.blobs[std::size_t(k)]);
  const std::uint64_t cut = banks[5]["pcm_offset"].get<std::uint64_t>() + 5000;
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(cut)), 0);
  // The cut lies 5000 bytes into this bank, so exactly these are left. This read is the one that
  // meets the new end, so it must come before the loop below.
  EXPECT_EQ(f.keybank_pcm(banks[5]), w.blobs[5].substr(0, 5000));
  for (int k = 6; k < 12; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(f.keybank_pcm(banks[std::size_t(k)]).empty());
  }
  // Before the cut everything is still served whole.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(f.keybank_pcm(banks[std::size_t(k)]), w.blobs[std::size_t(k)]);
}

// Offsets and sizes a damaged or forged record may carry never reach past
// the file: at its last byte, past it, or so large that a sum would wrap.
TEST_F(X7lFile, KeyBankPlacesOutsideTheFileGiveWhatTheFileHolds) {
  const auto lib = x7ltest::sample_library();
  const std::string bytes = x7ltest::library_bytes(lib);
  const auto p = put("edge.X7L", bytes);
  x7l::X7LFile f(p);
  const std::uint64_t size = bytes.size();
  struct Case {
    std::uint64_t offset, length;
    std::string expected;
  };
  // Ranges are clipped to the file: 100 bytes asked at size - 3 give 3. The largest values would
  // wrap in a plain sum: 10 + (UINT64_MAX - 4) comes to 5, and (UINT64_MAX - 4) + 100 to 95, which
  // both look like ends inside the file.
  const std::vector<Case> cases = {
      {size - 3, 2, bytes.substr(size - 3, 2)},
      {size - 3, 100, bytes.substr(size - 3)},
      {size - 3, 1 << 20, bytes.substr(size - 3)},
      {size, 10, ""},
      {size + 1000, 10, ""},
      {UINT64_MAX - 4, 100, ""},
      {10, UINT64_MAX - 4, bytes.substr(10)},
      {UINT64_MAX, UINT64_MAX, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    // The place and length are the two fields given, so keybank_pcm has to manage without the
    // others.
    qm::Json kb = {{"pcm_offset", c.offset}, {"pcm_bytes", c.length}};
    EXPECT_EQ(f.keybank_pcm(kb), c.expected);
    // And again once the window holds the end of the file.
    EXPECT_EQ(f.keybank_pcm(kb), c.expected);
  }
}

// Many catalogue rows naming one entry block would multiply its entries;
// a library whose entry items hold more bytes than the file is refused.
TEST_F(X7lFile, OverlappingEntryBlocksAreRefused) {
  x7ltest::Container c;
  x7ltest::Block shared{"EAAA", {}};
  for (int i = 0; i < 40; ++i) shared.items.push_back({"Entr", x7ltest::entry_payload(0, 12, i, "Entry")});
  c.blocks = {shared};
  const auto built = x7ltest::build_container(c);
  std::string bytes = built.bytes;
  x7ltest::Container many;
  // Gives the tags E000 to E099. They must differ, because rows with the same tag are merged into
  // one block and nothing would be multiplied.
  for (int i = 0; i < 100; ++i) many.blocks.push_back({"E" + std::to_string(1000 + i).substr(1), {}});
  auto laid = x7ltest::build_container(many);
  // Same header and rows, every row at one block appended after them.
  std::string image = laid.bytes.substr(0, 64 + 8 * 100 + 128);
  const std::uint64_t at = image.size();
  // A row is a 4-byte tag followed by a big-endian offset. Each offset is set to 992, where the
  // shared block of 40 entries is appended, so reading all rows would give 4000 entries.
  for (int i = 0; i < 100; ++i) image.replace(64 + 8 * i + 4, 4, x7ltest::be32(std::uint32_t(at)));
  image += bytes.substr(built.block_offsets[0]);
  EXPECT_EQ(open_error(image).rfind("ValueError: The entry blocks of the library overlap", 0), 0u);
}

// The builder lays libraries out back to back and gives every entry the
// size and offset of its data item in that layout, as a rewrite writes them.
TEST_F(X7lFile, BuilderEntriesDescribeTheirDataItems) {
  auto lib = x7ltest::sample_library("motif");
  lib.curves = true;
  // A second performance gives its blocks more than one item, so offsets beyond the first item are
  // checked too.
  lib.performances.push_back(lib.performances[0]);
  const auto built = x7ltest::build_container(x7ltest::container_of(lib));
  x7l::X7LFile f(put("a.X7L", built.bytes));
  // Where the first block must begin: after the header, one 8-byte row per block and the
  // information area.
  std::uint64_t end = 64 + 8 * f.blocks.size() + 128;
  for (const auto& [tag, offset] : f.blocks) {
    EXPECT_EQ(offset, end) << tag;  // no gap before any block
    // The size field stands 4 bytes into the block and doesn't count the block's 8-byte header, so
    // both are added to find where the next block must start.
    end = offset + 8 + x7l::be32(f.bytes().read(offset + 4, 4), 0);
    if (tag[0] != 'E') continue;
    // Each entry block is paired with the data block of the same tag under D, and entry i
    // describes item i there. The dereference needs that partner to exist.
    const auto items = x7l::iter_items(f.bytes(), *f.block_offset("D" + tag.substr(1)));
    const auto& entries = f.entries[tag];
    ASSERT_EQ(entries.size(), items.size()) << tag;
    const auto data_block = *f.block_offset("D" + tag.substr(1));
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(entries[i]["data_item_size"], items[i].payload_length) << tag;
      // The offset runs from the start of the data block to the item's header, hence the 8 taken
      // off. For the first item that is 8 + 4 = 12, past the block header and the item count.
      EXPECT_EQ(entries[i]["data_item_offset"], items[i].payload_offset - 8 - data_block) << tag;
    }
  }
  // The last block ends with the file, so nothing trails behind it.
  EXPECT_EQ(end, built.bytes.size());
}
