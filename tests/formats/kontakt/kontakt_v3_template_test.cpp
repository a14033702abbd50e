/*
 * Checks how a Kontakt v3 instrument file is made from a bundled template, which is a header of
 * fixed-place fields followed by a zlib stream of XML. load_template splits the two; splice_names,
 * splice_zones and set_sample_totals then edit the text, and repack joins header and text into
 * file bytes again. The tests follow that path, comparing repack's stream with what zlib itself
 * makes. Refusals are compared by full message through message_of, or by exception type alone.
 * Files that a test writes go into a ScratchDir of its own, so no test depends on another having
 * run.
 */
#include "formats/kontakt/kontakt_v3_template.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

#include <string>

#include "formats/kontakt/kontakt_v3_zones.hpp"
#include "formats/kontakt/template/template_maker.hpp"
#include "kontakt_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using scratch::ScratchDir;
using scratch::slurp;
using scratch::spit;

// Changes the first match only and throws when there is none, so a fixture edit that no longer
// fits the template stops the test instead of letting it run on unchanged text.
std::string replace_once(std::string text, const std::string& what, const std::string& with) {
  const std::size_t at = text.find(what);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + what);
  return text.replace(at, what.size(), with);
}

std::string shipped_xml() { return load_template(shipped_template()).second; }

// Gives the text of the expected exception, or a placeholder that matches no expected message, so
// a call that succeeds shows up as a failed comparison. An exception of another type is not caught
// here and fails the test by itself.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const KontaktV3ExportError& e) {
    return e.what();
  }
  return "(no KontaktV3ExportError)";
}

TEST(KontaktV3Template, ShippedFileHoldsEverythingTheWriterNeeds) {
  const std::string bytes = slurp(shipped_template());
  // 78 9C is the zlib header for default compression. load_template splits at the same place, as
  // the header comparison further down confirms.
  const std::size_t split = bytes.find("\x78\x9C");
  ASSERT_NE(split, std::string::npos);
  const std::string header = bytes.substr(0, split);
  // 42 bytes is the least that holds the last header field, four bytes at offset 38. With at most
  // 4095 bytes of header the stream starts within the first 4096 bytes of the file.
  EXPECT_GE(header.size(), 42u);
  EXPECT_LE(header.size(), 4095u);
  // No marker a reader takes for an encrypted file.
  EXPECT_EQ(bytes.substr(0, 512).find("RSA"), std::string::npos);
  EXPECT_EQ(bytes.substr(0, 512).find("Protected"), std::string::npos);
  EXPECT_EQ(bytes.substr(0, 1024).find("ENCR"), std::string::npos);
  // Zero but for the stream length, so it cannot open with a monolith signature.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i < 4 || i >= 8) {
      EXPECT_EQ(header[i], '\0') << "header byte " << i;
    }
  }
  EXPECT_EQ(le_field(header, 4, 4), bytes.size() - header.size());

  const auto [loaded_header, xml] = load_template(shipped_template());
  EXPECT_EQ(loaded_header, header);
  // rfind with position 0 can match only at the very start, so a blank or a byte order mark ahead
  // of the declaration would fail here.
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  EXPECT_NE(xml.find("<K2_Container>"), std::string::npos);
  EXPECT_EQ(xmllint_errors(xml), "");
  // Every line ends with CR LF.
  EXPECT_EQ(count_of(xml, "\n"), count_of(xml, "\r\n"));
  EXPECT_NE(xml.find(PROGRAM_NAME_MARKER), std::string::npos);
  EXPECT_NE(xml.find(GROUP_NAME_MARKER), std::string::npos);
  EXPECT_LT(xml.find(ZONES_OPEN), xml.find(ZONES_CLOSE));
  EXPECT_NE(xml.find("<V name=\"numBytesSamplesTotal\" value=\"0\"/>"), std::string::npos);
  // Cuts out the first group, so that the settings below must be found there and not somewhere
  // later in the program.
  const std::size_t group = xml.find("<K2_Group ");
  const std::string first_group = xml.substr(group, xml.find("</K2_Group>", group) - group);
  for (const char* needed :
       {"<GroupStart/>", "<V name=\"voiceGroup\" value=\"-1\"/>", "<V name=\"name\" value=\"vol_env\"/>",
        "<Envelope type=\"ahdsr\"", "<V name=\"attack\" value=\"0\"/>", "<V name=\"decay\" value=\"0\"/>",
        "<V name=\"sustain\" value=\"1\"/>", "<V name=\"release\" value=\"45\"/>"}) {
    EXPECT_NE(first_group.find(needed), std::string::npos) << needed;
  }
  EXPECT_NE(xml.find("\r\n      </Polyphony>\r\n", xml.find("<K2_Program ")), std::string::npos);
}

// Compares the header and the inflated text but not the compressed bytes, which may differ between
// zlib builds for the same text.
TEST(KontaktV3Template, RegeneratingFromTheSourceGivesTheShippedHeaderAndXml) {
  const std::string source = slurp(template_xml_source());
  const std::string regenerated = template_maker::make_template(source);
  // The length is passed because a plain literal would end at its first zero byte and compare as
  // an empty string.
  EXPECT_EQ(regenerated.substr(2, 2), std::string("\x00\x00", 2));
  EXPECT_EQ(regenerated.substr(64, 2), "\x78\x9C");
  ScratchDir dir("kontakt-regen");
  spit(dir / "t.nki", regenerated);
  const auto [header, xml] = load_template(dir / "t.nki");
  const auto [shipped_header, shipped] = load_template(shipped_template());
  EXPECT_EQ(header, shipped_header);
  EXPECT_EQ(xml, shipped);
  EXPECT_EQ(xml, source);
}

TEST(KontaktV3Template, LoadRefusesMissingAndStreamlessTemplates) {
  ScratchDir dir("kontakt-load");
  const fs::path missing = dir / "nowhere.nki";
  EXPECT_EQ(message_of([&] { load_template(missing); }), "Missing bundled template: " + missing.string());
  // 'x' is 0x78, the first byte of the zlib pair, so the file is full of half matches; without a
  // 0x9C after one there is still no stream.
  spit(dir / "flat.nki", std::string(80, 'x'));
  EXPECT_EQ(message_of([&] { load_template(dir / "flat.nki"); }), "Template is missing its zlib block");
}

TEST(KontaktV3Template, StrayZlibPairInTheHeaderSplitsThereAndFailsToInflate) {
  std::string bytes = slurp(shipped_template());
  // Offset 10 lies before the real stream, so the split moves there. The zero header bytes that
  // follow read as a stored block whose length and its complement are both 0, which inflate
  // rejects.
  bytes[10] = '\x78';
  bytes[11] = '\x9C';
  ScratchDir dir("kontakt-stray");
  spit(dir / "t.nki", bytes);
  EXPECT_THROW(load_template(dir / "t.nki"), qm::RuntimeError);
}

TEST(KontaktV3Template, DamagedStreamAndBadUtf8AreFailures) {
  ScratchDir dir("kontakt-damaged");
  std::string bytes = slurp(shipped_template());
  // Twenty bytes take away the four checksum bytes and the end of the compressed data, so
  // inflation runs out of input.
  spit(dir / "cut.nki", bytes.substr(0, bytes.size() - 20));
  EXPECT_THROW(load_template(dir / "cut.nki"), qm::RuntimeError);
  spit(dir / "latin1.nki",
       template_maker::make_template("<?xml version=\"1.0\"?>\r\n<K2_Container>\xE9</K2_Container>"));
  EXPECT_THROW(load_template(dir / "latin1.nki"), qm::RuntimeError);
  // Bytes after the stream are ignored.
  spit(dir / "tail.nki", bytes + "TRAILING");
  EXPECT_EQ(load_template(dir / "tail.nki").second, shipped_xml());
}

TEST(KontaktV3Template, NamesAreEscapedIntoProgramAndFirstGroupOnly) {
  const std::string xml = shipped_xml();
  // The second group goes in just before the closing tag, after the first one, to show that its
  // name stays as it was.
  const std::string two_groups =
      replace_once(xml, "      </Groups>",
                   "        <K2_Group index=\"1\" name=\"Other\" version=\"0.90\"></K2_Group>\r\n      </Groups>");
  const std::string out = splice_names(two_groups, "A&B <\"x\"> it's");
  // The apostrophe stays plain, because the value is written between double quotes.
  const std::string escaped = "A&amp;B &lt;&quot;x&quot;&gt; it's";
  EXPECT_NE(out.find(std::string(PROGRAM_NAME_MARKER) + escaped + "\""), std::string::npos);
  EXPECT_NE(out.find(std::string(GROUP_NAME_MARKER) + escaped + "\""), std::string::npos);
  EXPECT_NE(out.find("<K2_Group index=\"1\" name=\"Other\""), std::string::npos);
  EXPECT_EQ(xmllint_errors(out), "");

  // An existing name may be empty: the new one must still land between the quotes.
  const std::string empty_name =
      replace_once(xml, "<K2_Program index=\"0\" name=\"Instrument\"", "<K2_Program index=\"0\" name=\"\"");
  EXPECT_NE(splice_names(empty_name, "Piano").find("<K2_Program index=\"0\" name=\"Piano\""), std::string::npos);

  for (const std::string_view marker : {PROGRAM_NAME_MARKER, GROUP_NAME_MARKER}) {
    const std::string broken = replace_once(xml, std::string(marker), "<Nothing ");
    EXPECT_EQ(message_of([&] { splice_names(broken, "x"); }),
              "Template marker not found: '" + std::string(marker) + "'");
  }
}

TEST(KontaktV3Template, ZoneListHoldsExactlyTheGivenZones) {
  const std::string xml = shipped_xml();
  // The first splice puts a zone in place so that the second shows old content being replaced, not
  // added to.
  const std::string with_old = splice_zones(xml, "        <Old/>\r\n");
  const std::string out = splice_zones(with_old, "        <New/>\r\n");
  EXPECT_EQ(out.find("<Old/>"), std::string::npos);
  EXPECT_NE(out.find(std::string(ZONES_OPEN) + "        <New/>\r\n" + std::string(ZONES_CLOSE)), std::string::npos);
  EXPECT_NE(splice_zones(xml, "").find(std::string(ZONES_OPEN) + std::string(ZONES_CLOSE)), std::string::npos);

  const std::string open(ZONES_OPEN), close(ZONES_CLOSE);
  // Swaps the two marker lines by way of a placeholder. Writing the closing line straight over the
  // opening one would leave two alike, and the next replacement would hit the wrong one. The table
  // below puts the closing line where the placeholder stands.
  const std::string reversed = replace_once(replace_once(xml, open, "@@OPEN@@"), close, open);
  const struct {
    const char* what;
    std::string xml;
  } broken[] = {
      {"closing line first", replace_once(reversed, "@@OPEN@@", close)},
      {"single empty element", replace_once(replace_once(xml, open, "      <Zones/>\r\n"), close, "")},
      {"other indentation", replace_once(xml, open, "    <Zones>\r\n")},
      {"bare line feed", replace_once(xml, close, "      </Zones>\n")},
  };
  for (const auto& c : broken) {
    EXPECT_EQ(message_of([&] { splice_zones(c.xml, ""); }), "Template is missing its <Zones> markers") << c.what;
  }
}

TEST(KontaktV3Template, SampleTotalChangesTheFirstDigitValueOnly) {
  const std::string xml = shipped_xml();
  const std::string total = "<V name=\"numBytesSamplesTotal\" value=\"";
  // A second total with the value 7 follows the zones, later in the text than the one to be
  // changed.
  const std::string twice = replace_once(xml, "</Zones>", "</Zones>\r\n" + total + "7\"/>");
  const std::string out = set_sample_totals(twice, 4294967295LL);
  EXPECT_NE(out.find(total + "4294967295\"/>"), std::string::npos);
  EXPECT_NE(out.find(total + "7\"/>"), std::string::npos);
  // The value must be digits and nothing else: an empty value, a trailing letter and a minus sign
  // all count as no total.
  for (const char* value : {"", "12a", "-1"}) {
    const std::string broken = replace_once(xml, total + "0\"", total + value + "\"");
    EXPECT_EQ(message_of([&] { set_sample_totals(broken, 1); }), "Template is missing numBytesSamplesTotal") << value;
  }
}

TEST(KontaktV3Template, PcmBytesCountSampleDataNotFileSize) {
  ScratchDir dir("kontakt-pcm");
  scratch::make_tone(dir / "s24.wav", 1000, "-b 24 -c 2");
  scratch::make_tone(dir / "f32.wav", 10, "-e floating-point -b 32 -c 1");
  scratch::make_tone(dir / "ulaw.wav", 100, "-e u-law -c 1");
  spit(dir / "junk.wav", "not audio");
  // 1000 frames of 2 channels at 3 bytes each make 6000, and 10 mono frames at 4 bytes make 40.
  // The u-law file, the junk and the missing file give 0 and do not throw.
  EXPECT_EQ(pcm_bytes((dir / "s24.wav").string()), 6000);
  EXPECT_EQ(pcm_bytes((dir / "f32.wav").string()), 40);
  EXPECT_EQ(pcm_bytes((dir / "ulaw.wav").string()), 0);
  EXPECT_EQ(pcm_bytes((dir / "junk.wav").string()), 0);
  EXPECT_EQ(pcm_bytes((dir / "missing.wav").string()), 0);
}

TEST(KontaktV3Template, RepackSetsTheHeaderFieldsAndStreamsAtLevelNine) {
  const auto [header, xml] = load_template(shipped_template());
  // Both counts are the largest their fields hold: two bytes at offset 32 and four bytes at offset
  // 38.
  const std::string bytes = repack(header, xml, 65535, 4294967295LL);
  // 78 DA is the zlib header that marks the highest compression levels.
  EXPECT_EQ(bytes.substr(header.size(), 2), "\x78\xDA");
  EXPECT_EQ(le_field(bytes, 4, 4), bytes.size() - header.size());
  EXPECT_EQ(le_field(bytes, 32, 2), 65535u);
  EXPECT_EQ(le_field(bytes, 38, 4), 4294967295u);
  EXPECT_EQ(inflate_all(bytes.substr(header.size())), xml);

  // Without counts only the stream length may differ from the template header.
  const std::string plain = repack(header, xml + "<!-- longer -->");
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i >= 4 && i < 8) continue;
    EXPECT_EQ(plain[i], header[i]) << "byte " << i;
  }
  EXPECT_EQ(le_field(plain, 4, 4), plain.size() - header.size());
}

// The stream is made a piece at a time, and takes its text a piece at a
// time: its bytes must be those zlib's one-call compression at level 9
// makes, for a text within one piece and for an instrument's text of many
// pieces, compressible or not.
TEST(KontaktV3Template, RepackStreamsTheBytesOfOneCallCompression) {
  const auto [header, xml] = load_template(shipped_template());
  // This form of splice_zones takes a function that appends the zones to the text being built, so
  // the list need not exist as a string first.
  std::string many_zones = splice_zones(xml, [](std::string& into) {
    for (int i = 0; i < 5000; ++i)
      into += zone_xml(i, qm::Json{{"lokey", i % 128}, {"hikey", i % 128}, {"pitch_keycenter", 60}}, "Big Samples",
                       "zone_" + std::to_string(i) + ".wav", i % 7);
  });
  std::string noise(1u << 20, '\0');
  std::uint32_t seed = 12345;
  for (char& c : noise) {
    // A fixed seed and unsigned wraparound give the same bytes on every run. The top byte is used
    // because the low bits of such a generator repeat after short periods; the lowest one merely
    // alternates.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the template alone", xml}, {"five thousand zones", many_zones}, {"a MiB that does not compress", noise}};
  for (const auto& c : cases) {
    // Goes in as the buffer's capacity and comes back as the size written, which is why the string
    // is cut to it afterwards.
    uLongf bound = compressBound(static_cast<uLong>(c.text.size()));
    std::string one_call(bound, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one_call.data()), &bound,
                        reinterpret_cast<const Bytef*>(c.text.data()), static_cast<uLong>(c.text.size()), 9),
              Z_OK);
    one_call.resize(bound);
    EXPECT_EQ(repack(header, c.text).substr(header.size()), one_call) << c.what;
    // The export writes its text a piece at a time: cut anywhere, into
    // tiny pieces or long ones, it is the same stream.
    for (const std::size_t cut : {std::size_t{7}, std::size_t{100} << 10}) {
      Level9Stream stream;
      // substr shortens the last piece to what is left: the MiB of noise in pieces of 102400 bytes
      // gives ten full ones and one of 24576.
      for (std::size_t at = 0; at < c.text.size(); at += cut) stream.add(std::string_view(c.text).substr(at, cut));
      EXPECT_EQ(stream.text_size(), c.text.size()) << c.what;
      EXPECT_EQ(stream.finish(), one_call) << c.what << ", in pieces of " << cut;
    }
  }
}

TEST(KontaktV3Template, RepackRefusesCountsOutsideTheHeaderFields) {
  const auto [header, xml] = load_template(shipped_template());
  const struct {
    // An empty optional leaves its header field alone, so each of the first four cases tests one
    // limit by itself. In the last both are out of range, and the zone count is the one reported.
    std::optional<std::int64_t> zones, bytes;
    std::string message;
  } cases[] = {
      {65536, std::nullopt, "65536 zones do not fit the Kontakt v3 header (at most 65535)"},
      {-1, std::nullopt, "-1 zones do not fit the Kontakt v3 header (at most 65535)"},
      {std::nullopt, 4294967296LL, "4294967296 bytes of samples do not fit the Kontakt v3 header (at most 4 GiB - 1)"},
      {std::nullopt, -5, "-5 bytes of samples do not fit the Kontakt v3 header (at most 4 GiB - 1)"},
      {70000, 4294967296LL, "70000 zones do not fit the Kontakt v3 header (at most 65535)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { repack(header, xml, c.zones, c.bytes); }), c.message);
  }
  // 41 bytes stop one short of the field at 38 to 41, and the header is refused although no counts
  // are given.
  EXPECT_THROW(repack(header.substr(0, 41), xml), qm::ValueError);
}

}  // namespace
}  // namespace qm::formats::kontakt
