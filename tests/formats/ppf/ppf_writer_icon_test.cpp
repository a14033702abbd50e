// The pack icon: normalisation of PNGs made chunk by chunk (checked by
// pngcheck), its installation, the icon of a source pack and the choice
// between the three; and the shipped icon, which our generator reproduces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_icon.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "ppf_png_maker.hpp"
#include "ppf_resource_maker.hpp"
#include "ppf_test_support.hpp"

namespace ppf = qm::formats::ppf;
namespace png = qm::formats::ppf::png;
namespace sc = qm::formats::scratch;
namespace t = qm::formats::ppf::test;
namespace fs = std::filesystem;

namespace {

// The length has to be passed because the chunk begins with NUL bytes, at which the plain string
// constructor would stop. The 21 bytes are 4 of length, 4 of type, 9 of data and 4 of checksum.
// The checksum is written out, so the expected chunk does not depend on any chunk code.
const std::string kPhys72 = std::string("\x00\x00\x00\x09pHYs\x00\x00\x0b\x13\x00\x00\x0b\x13\x01\x00\x9a\x9c\x18", 21);

// One density for both axes, followed by the unit byte 1, which in PNG means pixels per metre.
std::string phys(std::uint32_t ppm) {
  std::string d;
  png::put_be32(d, ppm);
  png::put_be32(d, ppm);
  d += '\x01';
  return png::chunk("pHYs", d);
}

// A 4 x 4 grey image's data.
std::string grey_idat() {
  // Eight-bit grey takes one byte per pixel, so each of the four rows is a string of four bytes.
  return png::chunk("IDAT", png::deflate(png::scanlines(std::vector<std::string>(4, std::string(4, '\x80')))));
}

// Gives the export error's message, or a fixed text when the icon was accepted, so both outcomes
// can be compared as strings.
std::string refusal(const std::string& blob) {
  try {
    (void)ppf::normalize_pack_icon(blob);
  } catch (const ppf::PpfExportError& e) {
    return e.what();
  }
  return "(normalised)";
}

// Needs the pngcheck program to be installed. The file name is the same at each call, so a later
// image replaces the earlier one in the directory.
std::string pngcheck(const sc::ScratchDir& dir, const std::string& bytes, int* rc) {
  sc::spit(dir / "icon.png", bytes);
  return sc::sh("pngcheck -v " + sc::q(dir / "icon.png"), rc);
}

}  // namespace

TEST(PpfIcon, PhysChunkIsTheSeventyTwoDpiBytes) { EXPECT_EQ(ppf::_png_chunk("pHYs", ppf::_PHYS), kPhys72); }

TEST(PpfIcon, NormalisationKeepsTheImageChunksAndInsertsPhys) {
  sc::ScratchDir dir("ppf-icon-norm");
  const std::string ihdr = png::ihdr(4, 4, 8, 0);
  // Two IDAT chunks holding one zlib stream between them.
  const std::string z = png::deflate(png::scanlines(std::vector<std::string>(4, std::string(4, '\x40'))));
  // A zlib stream may be split anywhere between IDAT chunks. Both parts must come out unmerged,
  // next to each other and in order, or the stream would no longer decode.
  const std::string idat1 = png::chunk("IDAT", z.substr(0, 5)), idat2 = png::chunk("IDAT", z.substr(5));
  const std::string iend = png::chunk("IEND", "");
  const std::string gama = png::chunk("gAMA", std::string("\x00\x00\xb1\x8f", 4));
  const std::string text = png::chunk("tEXt", std::string("Comment\0made by hand", 20));
  // The image's own pHYs gives 11811 pixels per metre, about 300 dpi, and must give way to the 72
  // dpi one instead of standing beside it. The gamma, the text and the bytes after IEND must go as
  // well.
  const std::string full = png::kSignature + ihdr + gama + text + phys(11811) + idat1 + idat2 + iend + "trailing";
  const std::string want = png::kSignature + ihdr + kPhys72 + idat1 + idat2 + iend;
  EXPECT_EQ(ppf::normalize_pack_icon(full), want);

  // A palette image keeps PLTE and tRNS where they stand.
  const std::string plte = png::chunk("PLTE", std::string("\x00\x00\x00\xff\xff\xff", 6));
  const std::string trns = png::chunk("tRNS", std::string("\x00", 1));
  const std::string idatp =
      png::chunk("IDAT", png::deflate(png::scanlines(std::vector<std::string>(4, std::string(4, '\x01')))));
  const std::string palette = png::kSignature + png::ihdr(4, 4, 8, 3) + plte + text + trns + idatp + iend;
  // The new pHYs goes directly behind IHDR, not in front of the first IDAT, so here it comes
  // before the palette.
  const std::string palette_want = png::kSignature + png::ihdr(4, 4, 8, 3) + kPhys72 + plte + trns + idatp + iend;
  EXPECT_EQ(ppf::normalize_pack_icon(palette), palette_want);

  // pngcheck accepts both and lists exactly the kept chunks.
  for (const auto& bytes : {want, palette_want}) {
    // Starts at -1 so that the check below cannot pass on a status that was never set.
    int rc = -1;
    const std::string out = pngcheck(dir, bytes, &rc);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while ((at = out.find("chunk ", at)) != std::string::npos) {
      // The word "chunk" and its blank take 6 characters and the type 4, so the search moves on by
      // 10 after each hit.
      chunks.push_back(out.substr(at + 6, 4));
      at += 10;
    }
    const std::vector<std::string> expected =
        bytes == want ? std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IDAT", "IEND"}
                      : std::vector<std::string>{"IHDR", "pHYs", "PLTE", "tRNS", "IDAT", "IEND"};
    EXPECT_EQ(chunks, expected) << out;
    EXPECT_NE(out.find("72 dpi"), std::string::npos) << out;
  }
}

TEST(PpfIcon, TruncatedAndIncompleteInputs) {
  const std::string ihdr = png::ihdr(4, 4, 8, 0), idat = grey_idat(), iend = png::chunk("IEND", "");
  // No IEND: a tail shorter than a chunk is dropped.
  EXPECT_EQ(ppf::normalize_pack_icon(png::kSignature + ihdr + idat + "short"), png::kSignature + ihdr + kPhys72 + idat);
  // A last IDAT that declares more than remains is copied to the end.
  std::string cut = idat;
  // This is the lowest byte of the chunk's length, which now claims 127 bytes of data, more than
  // the file still holds. The chunk is expected back with the changed length still in it.
  cut[3] = '\x7f';
  EXPECT_EQ(ppf::normalize_pack_icon(png::kSignature + ihdr + cut), png::kSignature + ihdr + kPhys72 + cut);
  // Without IHDR no pHYs is added.
  EXPECT_EQ(ppf::normalize_pack_icon(png::kSignature + idat + iend), png::kSignature + idat + iend);
  EXPECT_EQ(refusal(png::kSignature), "PNG carries no IDAT \u2014 that is not an image");
  EXPECT_EQ(refusal(png::kSignature + ihdr + iend), "PNG carries no IDAT \u2014 that is not an image");
  // Reading ends at IEND, so an IDAT behind it does not count as image data.
  EXPECT_EQ(refusal(png::kSignature + ihdr + iend + idat), "PNG carries no IDAT \u2014 that is not an image");
  EXPECT_EQ(refusal(""), "not a PNG");
  EXPECT_EQ(refusal("\xff\xd8\xff\xe0\x00\x10JFIF"), "not a PNG");
}

TEST(PpfIcon, InstallingChecksNormalisesAndNeverLeavesAHalfIcon) {
  sc::ScratchDir dir("ppf-icon-install");
  const fs::path installed = dir / "branding" / "pack-icon.png";
  const std::string image = png::kSignature + png::ihdr(4, 4, 8, 0) + png::chunk("tEXt", std::string("a\0b", 3)) +
                            grey_idat() + png::chunk("IEND", "");
  sc::spit(dir / "mine.png", image);
  // The branding directory does not exist yet, so the installation has to create it.
  EXPECT_EQ(ppf::install_pack_icon_at(dir / "mine.png", installed), installed);
  const std::string first = sc::slurp(installed);
  EXPECT_EQ(first, ppf::normalize_pack_icon(image));

  // Writes the bytes under the given name and tries to install them over the icon already in
  // place, so each refusal also puts that icon at risk.
  auto refused = [&](const std::string& name, const std::string& bytes) {
    sc::spit(dir / name, bytes);
    try {
      (void)ppf::install_pack_icon_at(dir / name, installed);
    } catch (const ppf::PpfExportError& e) {
      return std::string(e.what());
    }
    return std::string("(installed)");
  };
  EXPECT_EQ(refused("photo.jpg", "\xff\xd8\xff\xe0\x00\x10JFIF"),
            "photo.jpg is not a PNG \u2014 the pack icon has to be one");
  // This file has a proper PNG signature and fails only during normalisation, which therefore has
  // to finish before the installed icon is touched.
  EXPECT_EQ(refused("blank.png", png::kSignature + png::ihdr(4, 4, 8, 0) + png::chunk("IEND", "")),
            "PNG carries no IDAT \u2014 that is not an image");
  // A file that cannot be read is reported as a system error, not as an export error about its
  // content.
  EXPECT_THROW(ppf::install_pack_icon_at(dir / "absent.png", installed), qm::OSError);
  EXPECT_EQ(sc::slurp(installed), first);
  // Counting the files shows that the refused installations left no temporary file beside the
  // icon.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(installed.parent_path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1U);
}

TEST(PpfIcon, SourcePackIconComesOnlyFromItsHeader) {
  sc::ScratchDir dir("ppf-icon-source");
  const std::string icon = "PNGDATA";
  const std::string head = t::raw_chunk("EUID", "{x}");
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> want;
  };
  const std::string blob = t::raw_chunk("BLOB", "....");
  // As long as the whole read limit, so the chunk that follows lies entirely beyond the bytes that
  // are read.
  const std::string big(ppf::ICON_SOURCE_READ_LIMIT, 'x');
  const std::vector<Case> cases = {
      {"before the first BLOB", t::pack({head, t::raw_chunk("ETIT", "T"), t::raw_chunk("EICQ", icon), blob}), icon},
      {"after a BLOB", t::pack({head, blob, t::raw_chunk("EICQ", icon)}), std::nullopt},
      {"no icon", t::pack({head}), std::nullopt},
      {"beyond the read limit", t::pack({t::raw_chunk("JUNK", big), t::raw_chunk("EICQ", icon)}), std::nullopt},
      {"cut at the read limit",
       t::pack({t::raw_chunk("JUNK", std::string(ppf::ICON_SOURCE_READ_LIMIT - 32, 'x')),
                t::raw_chunk("EICQ", "0123456789ABCDEF")}),
       "01234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc::spit(dir / "p.ppf", c.bytes);
    EXPECT_EQ(ppf::_icon_from_source(dir / "p.ppf"), c.want);
  }
  EXPECT_EQ(ppf::_icon_from_source(dir / "missing.ppf"), std::nullopt);
  EXPECT_EQ(ppf::_icon_from_source(dir.path()), std::nullopt);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The function
  // has to give up without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.ppf").c_str(), 0600), 0);
  EXPECT_EQ(ppf::_icon_from_source(dir / "fifo.ppf"), std::nullopt);
}

TEST(PpfIcon, ResolutionOrder) {
  sc::ScratchDir dir("ppf-icon-resolve");
  const fs::path installed = dir / "pack-icon.png";
  const fs::path source = dir / "source.ppf";
  // The icon stands before the BLOB, where the source reader looks for it.
  sc::spit(source, t::pack({t::raw_chunk("EICQ", "SOURCE"), t::raw_chunk("BLOB", "")}));
  sc::spit(dir / "plain.ppf", t::pack({t::raw_chunk("BLOB", "")}));
  using O = std::optional<std::string>;
  // No installed icon: the source pack's, else none.
  EXPECT_EQ(ppf::resolve_pack_icon_at(O("MINE"), source, installed), O("MINE"));
  // An empty requested icon counts as not given, and the search goes on to the source pack.
  EXPECT_EQ(ppf::resolve_pack_icon_at(O(""), source, installed), O("SOURCE"));
  EXPECT_EQ(ppf::resolve_pack_icon_at(std::nullopt, dir / "plain.ppf", installed), std::nullopt);
  EXPECT_EQ(ppf::resolve_pack_icon_at(std::nullopt, std::nullopt, installed), std::nullopt);
  // A source pack that does not exist gives no icon and raises no error.
  EXPECT_EQ(ppf::resolve_pack_icon_at(std::nullopt, dir / "gone.ppf", installed), std::nullopt);
  // An installed icon wins over the source, even an empty one.
  sc::spit(installed, "INSTALLED");
  EXPECT_EQ(ppf::resolve_pack_icon_at(std::nullopt, source, installed), O("INSTALLED"));
  sc::spit(installed, "");
  // The installed file counts because it exists, whatever its content: an empty one gives an empty
  // icon, not the source's and not none.
  EXPECT_EQ(ppf::resolve_pack_icon_at(std::nullopt, source, installed), O(""));
  EXPECT_EQ(ppf::resolve_pack_icon_at(O("MINE"), source, installed), O("MINE"));
}

TEST(PpfIcon, ShippedIconIsOursNormalisedAndInstalledBesideTheProgram) {
  const std::string committed = sc::slurp(fs::path(QM_SOURCE_RESOURCES) / "branding" / "pack-icon.png");
  // The comparison is byte for byte, so a change to the generator, even in how it compresses,
  // requires the committed file to be generated again.
  EXPECT_EQ(committed, qm::formats::ppf::resources::pack_icon());
  // Normalising the shipped icon must change nothing, which means it already has the one pHYs
  // chunk and no others that would be dropped.
  EXPECT_EQ(ppf::normalize_pack_icon(committed), committed);
  // The build has to place a copy where the program looks for its icon, and that copy must match
  // the one in the source tree.
  EXPECT_EQ(sc::slurp(ppf::pack_icon_path()), committed);
  std::vector<std::string> warnings;
  // With neither a requested icon nor a source pack, the choice falls to the installed icon and
  // gives no warning.
  EXPECT_EQ(ppf::_resolve_pack_icon(std::nullopt, std::nullopt, warnings), committed);
  EXPECT_TRUE(warnings.empty());
  sc::ScratchDir dir("ppf-icon-shipped");
  int rc = -1;
  const std::string out = pngcheck(dir, committed, &rc);
  EXPECT_EQ(rc, 0) << out;
}
