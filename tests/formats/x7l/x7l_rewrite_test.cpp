// The template rewrite on builder-made libraries: layout, entry pointers,
// markers, produced payloads, refusals and what is left on disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "formats/x7l/x7l_rewrite.hpp"
#include "x7l_builder.hpp"

namespace qm::formats::x7l {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;
using scratch::slurp;

// Names are sorted because directory iteration has no fixed order. Dot files are listed too, so a
// leftover temporary would show up in the comparisons.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The payloads and markers of a block of a written library.
struct Read {
  std::vector<std::string> payloads, markers;
};
// The tag must be in the library's catalogue, since the offset is dereferenced without a check.
// The strings are copies and stay usable after the output is rewritten.
Read block_of(const X7LFile& x7l, const std::string& tag) {
  Read out;
  for (const Item& item : iter_items(x7l.bytes(), *x7l.block_offset(tag))) {
    out.payloads.push_back(x7l.bytes().read(item.payload_offset, item.payload_length));
    out.markers.push_back(item.marker);
  }
  return out;
}

x7ltest::Block block(const std::string& tag, std::vector<x7ltest::Item> items = {}) {
  x7ltest::Block b;
  b.tag = tag;
  b.items = std::move(items);
  return b;
}

// The template and the output share one scratch directory, which lets the tests see whatever a
// rewrite leaves beside its output.
class X7LRewrite : public ::testing::Test {
 protected:
  ScratchDir dir{"x7l-rewrite"};
  std::string tpl = (dir / "template.X7L").string();
  std::string out = (dir / "out.X7L").string();
  x7ltest::Library lib = x7ltest::sample_library();
  void SetUp() override { x7ltest::write_library(tpl, lib); }
};

TEST_F(X7LRewrite, BackToBackTemplateComesBackByteForByte) {
  const qm::Json result = rewrite_x7l(tpl, out, {});
  EXPECT_EQ(slurp(out), slurp(tpl));
  EXPECT_EQ(result.dump(), qm::Json({{"path", out},
                                     {"size_bytes", static_cast<std::int64_t>(fs::file_size(tpl))},
                                     {"ysfc_version", "V5.00"},
                                     {"blocks_replaced", qm::Json::array()}})
                               .dump());
}

// The rewrite does not copy the template's layout: blocks are written back to back in catalogue
// order. A 40-byte gap and a reversed file order therefore both end in the same bytes as the plain
// container.
TEST_F(X7LRewrite, GapsAndBlockOrderAreLaidOutAgain) {
  const x7ltest::Container plain = x7ltest::container_of(lib);
  const std::string expected = x7ltest::build_container(plain).bytes;
  x7ltest::Container gapped = plain;
  gapped.blocks[3].gap_before = 40;
  x7ltest::Container shuffled = plain;
  shuffled.file_order = {5, 4, 3, 2, 1, 0};
  for (const auto& c : {gapped, shuffled}) {
    x7ltest::write_bytes(tpl, x7ltest::build_container(c).bytes);
    // Makes sure the template really differs from the expected result; otherwise a plain copy
    // would pass.
    ASSERT_NE(slurp(tpl), expected);
    rewrite_x7l(tpl, out, {});
    EXPECT_EQ(slurp(out), expected);
  }
}

// Adds a third keybank with its sample to the first waveform. DWFM and DWIM are replaced together,
// because the keybanks in one describe the samples in the other.
TEST_F(X7LRewrite, GrownDataItemMovesOnlyLaterEntries) {
  x7ltest::Waveform grown = lib.waveforms[0];
  grown.keybanks.push_back(grown.keybanks[0]);
  grown.blobs.push_back(x7ltest::pcm_ramp(50, 9));
  const std::string dwfm0 = x7ltest::dwfm_payload(grown);
  const std::string dwim0 = x7ltest::dwim_payload(grown.blobs);
  X7LFile before(tpl);
  const Read dwfm = block_of(before, "DWFM");
  const Read dwim = block_of(before, "DWIM");
  const qm::Json result =
      rewrite_x7l(tpl, out, {{"DWIM", {dwim0, dwim.payloads[1]}}, {"DWFM", {dwfm0, dwfm.payloads[1]}}});
  // The replacements were passed with DWIM first, so the reported order is not the order of the
  // call.
  EXPECT_EQ(result["blocks_replaced"], qm::Json({"DWFM", "DWIM"}));
  X7LFile after(out);
  const qm::Json& old_entries = before.entries["EWFM"];
  const qm::Json& new_entries = after.entries["EWFM"];
  EXPECT_EQ(new_entries[0]["data_item_offset"], old_entries[0]["data_item_offset"]);
  // One more keybank makes the first data item 64 bytes longer. Its own offset stays, the second
  // item keeps its size and moves by the same 64 bytes, and the entries must follow.
  EXPECT_EQ(new_entries[0]["data_item_size"].get<std::int64_t>(),
            old_entries[0]["data_item_size"].get<std::int64_t>() + 64);
  EXPECT_EQ(new_entries[1]["data_item_size"], old_entries[1]["data_item_size"]);
  EXPECT_EQ(new_entries[1]["data_item_offset"].get<std::int64_t>(),
            old_entries[1]["data_item_offset"].get<std::int64_t>() + 64);
  EXPECT_EQ(after.waveforms[0]["keybank_count"], 3);
  // Reads the new sample through the rewritten pointers, which proves that they lead to the right
  // bytes and not merely that the numbers were changed.
  EXPECT_EQ(after.keybank_pcm(after.waveforms[0]["keybanks"][2]), grown.blobs[2]);
  EXPECT_EQ(block_of(after, "DPFM").payloads, block_of(before, "DPFM").payloads);
}

TEST_F(X7LRewrite, ProducedPayloadEqualsTheSameBytesHeld) {
  X7LFile before(tpl);
  const Read dwim = block_of(before, "DWIM");
  const std::string bytes = dwim.payloads[0] + std::string(1000, '\x11');
  rewrite_x7l(tpl, out, {{"DWIM", {bytes, dwim.payloads[1]}}});
  const std::string held = slurp(out);
  // A produced payload announces its size first and then hands over its bytes in pieces. Pieces of
  // 7 bytes show that the writer does not depend on how they are cut; substr shortens the last
  // one. The lambda refers to bytes, which must outlive the rewrite.
  const ItemPayload produced(bytes.size(), [&](const ItemPayload::Sink& sink) {
    for (std::size_t at = 0; at < bytes.size(); at += 7) sink(std::string_view(bytes).substr(at, 7));
  });
  const std::string out2 = (dir / "out2.X7L").string();
  rewrite_x7l(tpl, out2, {{"DWIM", {produced, dwim.payloads[1]}}});
  EXPECT_EQ(slurp(out2), held);
}

TEST_F(X7LRewrite, ProducedEntryPayloadIsPointedToo) {
  X7LFile before(tpl);
  const Read ewfm = block_of(before, "EWFM");
  const std::string entry = ewfm.payloads[1];
  // The offset and size of the data item are written into the entry as it passes through. With one
  // byte per call those fields arrive split over several pieces and must still be set correctly.
  // The entry comes from the template, so the right result is the template itself.
  const ItemPayload produced(entry.size(), [&](const ItemPayload::Sink& sink) {
    for (char c : entry) sink(std::string_view(&c, 1));
  });
  rewrite_x7l(tpl, out, {{"EWFM", {ewfm.payloads[0], produced}}});
  EXPECT_EQ(slurp(out), slurp(tpl));
}

TEST_F(X7LRewrite, AShortProductionLeavesNothingBehind) {
  x7ltest::write_bytes(out, "earlier export");
  X7LFile before(tpl);
  const std::string bytes = block_of(before, "DWIM").payloads[1];
  // The announced size is size - delta: -1 announces one byte more than is produced, 1 announces
  // one byte less. Both must fail, since offsets are worked out from the announced sizes.
  for (const std::int64_t delta : {-1, 1}) {
    const ItemPayload produced(bytes.size() - delta, [&](const ItemPayload::Sink& sink) { sink(bytes); });
    try {
      rewrite_x7l(tpl, out, {{"DWIM", {block_of(before, "DWIM").payloads[0], produced}}});
      ADD_FAILURE() << "no failure";
    } catch (const qm::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("DWIM item 1: {} bytes were produced, {} were announced",
                                                   bytes.size(), bytes.size() - delta));
    }
    // The mismatch comes to light only while data is being produced, yet the earlier output is
    // intact and no temporary remains beside it.
    EXPECT_EQ(slurp(out), "earlier export");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"out.X7L", "template.X7L"}));
  }
}

// A replacement list carries payloads without markers, so the markers come from the template block
// by position. Surplus items repeat its last marker, a shorter list drops the rest, and a block
// that had no items gives "Entr".
TEST_F(X7LRewrite, MarkersAreCutRepeatedOrMade) {
  x7ltest::Container c = x7ltest::container_of(lib);
  c.blocks.push_back(block("DXTR", {{"AAAA", "one"}, {"BBBB", "two"}}));
  c.blocks.push_back(block("DEMP"));
  x7ltest::write_bytes(tpl, x7ltest::build_container(c).bytes);
  struct Case {
    std::string tag;
    std::vector<ItemPayload> list;
    std::vector<std::string> markers;
  };
  const std::vector<Case> cases = {
      {"DXTR", {std::string("x"), std::string("y")}, {"AAAA", "BBBB"}},
      {"DXTR", {std::string("x"), std::string("y"), std::string("z")}, {"AAAA", "BBBB", "BBBB"}},
      {"DXTR", {std::string("x")}, {"AAAA"}},
      {"DEMP", {std::string("x"), std::string("y")}, {"Entr", "Entr"}},
      {"DXTR", {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.markers.size());
    rewrite_x7l(tpl, out, {{k.tag, k.list}});
    X7LFile written(out);
    const Read block = block_of(written, k.tag);
    EXPECT_EQ(block.markers, k.markers);
    EXPECT_EQ(block.payloads.size(), k.list.size());
  }
  const std::string bytes = slurp(out);
  // The tag also occurs in the catalogue, so the search starts behind the 64-byte header and the
  // rows of 8 bytes. An emptied block keeps its place, with length 4 for the item count alone and
  // a count of 0.
  const std::size_t at = bytes.find("DXTR", 64 + 8 * c.blocks.size());
  EXPECT_EQ(bytes.substr(at, 12), std::string("DXTR") + x7ltest::be32(4) + x7ltest::be32(0));
}

TEST_F(X7LRewrite, RefusalsWriteNothing) {
  x7ltest::write_bytes(out, "earlier export");
  X7LFile before(tpl);
  const std::string dwfm0 = block_of(before, "DWFM").payloads[0];
  struct Case {
    Replacements replacements;
    std::string message;
  };
  // Announces exactly 4 GiB and fails the test if it is ever asked for data, so the size limit has
  // to be checked from the announced sizes before anything is produced.
  const ItemPayload huge(0x100000000ULL, [](const ItemPayload::Sink&) { FAIL() << "produced"; });
  // Entry and data blocks are paired item by item, so replacing one side must keep the number of
  // items equal to the other. An entry must also be long enough to hold its pointer fields.
  const std::vector<Case> cases = {
      {{{"DXYZ", {std::string("x")}}}, "Template has no DXYZ block to replace"},
      {{{"DWFM", {dwfm0}}}, "EWFM has 2 entries but DWFM has 1 items"},
      {{{"DWIM", {}}}, "EWIM has 2 entries but DWIM has 0 items"},
      {{{"EWFM", {std::string("short"), std::string("x")}}},
       "EWFM entry 0 is only 5 bytes long; it cannot point at its data item"},
      {{{"DWIM", {huge, std::string("x")}}},
       "The new library would be larger than the 4 GiB an X7L file can address; export fewer or shorter samples."},
  };
  for (const Case& c : cases) {
    try {
      rewrite_x7l(tpl, out, c.replacements);
      ADD_FAILURE() << c.message;
    } catch (const X7LExportError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(slurp(out), "earlier export");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"out.X7L", "template.X7L"}));
  }
}

TEST_F(X7LRewrite, MalformedTemplatesAreRefused) {
  x7ltest::write_bytes(out, "earlier export");
  const x7ltest::Container plain = x7ltest::container_of(lib);
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases;
  {
    x7ltest::Container c = plain;
    // Six blocks need 48 bytes of catalogue; 52 leaves half a row over.
    c.catalogue_size = 8 * static_cast<std::uint32_t>(c.blocks.size()) + 4;
    cases.push_back({x7ltest::build_container(c).bytes,
                     "Template catalog size 52 is not a multiple of 8; it cannot be rewritten."});
  }
  {
    x7ltest::Container c = plain;
    // The byte E9 is not valid UTF-8 on its own, so the message shows the replacement character EF
    // BF BD in its place.
    c.blocks.push_back(block("D\xE9XY"));
    cases.push_back({x7ltest::build_container(c).bytes, "Template catalog tag 'D\xEF\xBF\xBDXY' is not ASCII"});
  }
  {
    // With no blocks the information follows the 64-byte header directly, so 300 bytes should end
    // at 364, but the file is cut at 200.
    x7ltest::Container c;
    c.info_size = 300;
    std::string bytes = x7ltest::build_container(c).bytes;
    bytes.resize(200);
    cases.push_back({bytes, "Template library information runs past the end of the file: it should end at byte 364, "
                            "but the file has 200 bytes"});
  }
  {
    x7ltest::Container c;
    // The big block takes 12 + 8 + 2000 = 2020 bytes, so naming it four times asks for 8080, far
    // more than the file holds. The three small blocks are there to provide catalogue rows that
    // can be overwritten.
    c.blocks = {block("DBIG", {{"Data", std::string(2000, 'b')}}), block("DXA"), block("DXB"), block("DXC")};
    std::string bytes = x7ltest::build_container(c).bytes;
    // Every catalogue row names the big block: it would be written four times.
    for (std::size_t r = 72; r < 96; r += 8) bytes.replace(r, 8, bytes.substr(64, 8));
    cases.push_back({bytes, fmt::format("The template's catalog names blocks that overlap: together they hold more "
                                        "than the file's {} bytes; it cannot be rewritten.",
                                        bytes.size())});
  }
  for (const Case& c : cases) {
    x7ltest::write_bytes(tpl, c.bytes);
    try {
      rewrite_x7l(tpl, out, {});
      ADD_FAILURE() << c.message;
    } catch (const X7LExportError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(slurp(out), "earlier export");
  }
}

TEST_F(X7LRewrite, AMalformedBlockFailsEvenWhenReplaced) {
  x7ltest::Container c = x7ltest::container_of(lib);
  c.blocks.push_back(block("DXTR", {{"Data", "abc"}}));
  // The one item needs 4 + 8 + 3 = 15 bytes, but the block claims 40. The DPAD block added next
  // supplies enough bytes behind it, so the claim stays inside the file and the error has to come
  // from reading the block's items.
  c.blocks.back().size = 40;
  c.blocks.push_back(block("DPAD", {{"Data", std::string(64, 'p')}}));
  x7ltest::write_bytes(tpl, x7ltest::build_container(c).bytes);
  // The block's old items are discarded here, but they are still read, so the damage is reported
  // and no output is created.
  EXPECT_THROW(rewrite_x7l(tpl, out, {{"DXTR", {std::string("x")}}}), qm::ValueError);
  EXPECT_FALSE(fs::exists(out));
}

// A template may be named like the output with ".part" added, so the rewrite must not use that
// name for its own work.
TEST_F(X7LRewrite, TheTemplateAndLiveFilesBesideTheOutputAreLeftAlone) {
  const std::string part = out + ".part";
  x7ltest::write_library(part, lib);
  const std::string stale = (dir / ".out.X7L.tmp-0123456789ab").string();
  const std::string young = (dir / ".other.tmp-00000000000a").string();
  x7ltest::write_bytes(stale, "left by a killed export");
  x7ltest::write_bytes(young, "being written");
  struct utimbuf old {};
  // Sets the file's times back by an hour so that it counts as abandoned; the other temporary
  // keeps its fresh time and belongs to a different output.
  old.actime = old.modtime = ::time(nullptr) - 3600;
  ASSERT_EQ(::utime(stale.c_str(), &old), 0);
  rewrite_x7l(part, out, {});
  EXPECT_EQ(slurp(part), slurp(tpl));
  EXPECT_EQ(slurp(out), slurp(tpl));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
}

// A retry right after a killed export: the killed one's temporary is young
// but its lock went with its writer, so the retry takes it away; one whose
// writer still holds its lock stays.
TEST_F(X7LRewrite, TheOutputsOwnTemporaryOfAKilledExportGoesHoweverYoung) {
  const std::string killed = (dir / ".out.X7L.tmp-00000000000b").string();
  const std::string writing = (dir / ".out.X7L.tmp-00000000000c").string();
  x7ltest::write_bytes(killed, "left by a killed export a moment ago");
  x7ltest::write_bytes(writing, "still being written");
  const int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description, so it also conflicts with a descriptor the
  // rewrite opens in this same process. The descriptor must stay open until the checks are done,
  // as closing it releases the lock.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  rewrite_x7l(tpl, out, {});
  EXPECT_EQ(slurp(out), slurp(tpl));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(writing));
  ::close(held);
}

TEST(X7LRenameEntry, NamesKeepTheirNumbering) {
  const std::string tail = std::string("\x01\x02", 2);
  // Builds the payload before and after renaming in the same way, so comparing the two also proves
  // that the fields before the name and the tail after it are unchanged. Without nul, the payload
  // ends at the last byte of the name.
  const auto entry = [&](const std::string& name, bool marker, bool nul = true) {
    std::string p = x7ltest::entry_payload(1, 12, 7, name, marker, tail);
    if (!nul) p = p.substr(0, p.size() - tail.size() - 1);
    return p;
  };
  struct Case {
    std::string old_name, new_name, stored;
    bool marker;
  };
  // Stored names hold at most 120 bytes, numbering included. "01:" and 116 letters make 119, and
  // the two-byte é would reach 121, so it is dropped whole and not split.
  const std::string long_name = std::string(116, 'a') + "\xC3\xA9" + "b";  // the cut falls inside the é
  // Digits followed by a colon are numbering and are kept; "7a:" and a bare ":" are not. Of the
  // new name only the last path part is used, a colon in it becomes "_", and a name with nothing
  // usable left becomes "sample".
  for (const Case& c : {
           Case{"007:Grand", "dir/Piano", "007:Piano", false},
           Case{"007:Grand", "Pia:no", "007:Pia_no", true},
           Case{"7a:Grand", "Piano", "Piano", false},
           Case{"Grand", "Piano", "Piano", true},
           Case{":Grand", "Piano", "Piano", false},
           Case{"001:Grand", " .. ", "001:sample", false},
           Case{"001:Grand", "", "001:sample", false},
           Case{"01:x", long_name, "01:" + std::string(116, 'a'), false},
       }) {
    SCOPED_TRACE(c.new_name);
    const std::string renamed = rename_entry(entry(c.old_name, c.marker), c.new_name);
    EXPECT_EQ(renamed, entry(c.stored, c.marker));
  }
  const std::string bare = entry("12:Old", false, false);
  // The name starts at byte 22. A payload that ended without a terminator gets one when it is
  // renamed.
  EXPECT_EQ(rename_entry(bare, "New"), bare.substr(0, 22) + "12:New" + '\0');
  const std::string cut = rename_entry(entry("Old", false), std::string(200, 'z'));
  EXPECT_EQ(cut, entry(std::string(120, 'z'), false));
}

TEST(X7LPackBlock, LayoutOfBlocksAndItems) {
  const std::vector<std::string> payloads = {"ab", "", "cdef"};
  // Offsets count from the start of the block and point at item headers, not payloads. The first
  // is 12, after tag, length and count; then 12 + 8 + 2 = 22, and the empty item still takes its 8
  // header bytes, giving 30.
  EXPECT_EQ(item_offsets(payloads), (std::vector<std::uint64_t>{12, 22, 30}));
  // The block length leaves out the tag and the length field itself: 4 for the count, then 8 plus
  // the payload for the items, 34 in all.
  EXPECT_EQ(pack_block("DXYZ", payloads, {"Data", "Entr", "Data"}),
            "DXYZ" + x7ltest::be32(4 + 10 + 8 + 12) + x7ltest::be32(3) + "Data" + x7ltest::be32(2) + "ab" + "Entr" +
                x7ltest::be32(0) + "Data" + x7ltest::be32(4) + "cdef");
  EXPECT_EQ(pack_block("DNUL", {}, {}), "DNUL" + x7ltest::be32(4) + x7ltest::be32(0));
}

}  // namespace
}  // namespace qm::formats::x7l
