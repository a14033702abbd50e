/*
 * Checks how XML documents are read from disk, and how the text of their attributes becomes
 * numbers, notes and ranges. The load tests write a file into a scratch directory, read it through
 * one helper that captures standard output, and compare both the outcome and the log line, with
 * xmllint as a second judge of well-formedness. The stream test runs two readers over the same
 * file and has each write its elements in one shared line format, so equal lists mean equal
 * elements. The remaining tests use no files: they parse from memory or feed small tables to the
 * value parsers, where bad, empty and out-of-range input matters most.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "../scratch_support.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_values.hpp"
#include "formats/tx16wx/tx_xml.hpp"
#include "tx_fixture.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// What read_tx_xml logged, and whether it loaded.
struct Load {
  bool loaded = false;
  // Everything printed to standard output during the load, final newline included. A clean load is
  // expected to leave it empty.
  std::string log;
};
// Capture has to begin before the read and be collected after it, since the log is compared as
// exact text. The document itself is dropped here, so callers learn whether it loaded but cannot
// look inside it.
Load load(const fs::path& path, std::string_view label = "TXPROG IMPORTER") {
  testing::internal::CaptureStdout();
  const auto doc = read_tx_xml(path.string(), label);
  Load out;
  out.log = testing::internal::GetCapturedStdout();
  out.loaded = doc.has_value();
  return out;
}

fixture::Style style(bool prefixed, fixture::Ns ns, bool utf16) {
  fixture::Style st;
  st.prefixed = prefixed;
  st.ns = ns;
  st.utf16 = utf16;
  return st;
}

// Asks an independent parser for its verdict, so that the tables of good and bad documents do not
// rest on this reader alone. --noout keeps the parsed tree from being printed and --nonet forbids
// fetching anything over the network.
bool xmllint_accepts(const fs::path& file) {
  OneShotSpec spec;
  spec.argv = {"/usr/bin/xmllint", "--noout", "--nonet", file.string()};
  // Namespace errors are reported without a failing status.
  const OneShotResult r = run_one_shot(spec);
  // Both conditions are needed: an unbound prefix such as q:wave can leave the status at 0 and
  // show up in the error text alone.
  return r.exit_status == 0 && r.err.empty();
}

TEST(TxXmlLoad, SizeCapIsMeasuredBeforeReading) {
  ScratchDir dir("txxml");
  const std::string head = "<r>", tail = "</r>";
  // The padding is the cap less the 3 bytes of the opening tag and the 4 of the closing one, so
  // the document stays well-formed and lands exactly on the limit, which must still load.
  std::string exact = head + std::string(MAX_TXPROG_XML_BYTES - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(exact.size(), 33554432u);
  scratch::spit(dir / "exact.txprog", exact);
  EXPECT_TRUE(load(dir / "exact.txprog").loaded);
  // One byte more, and all of it a declaration: the size line comes first,
  // so the content was never looked at.
  exact.insert(0, "<!DOCTYPE");
  // This shortens the string: the insert added 9 bytes, giving 33554441, and cutting back to
  // 33554433 leaves it a single byte over the cap. The closing tag is lost on the way, which does
  // not matter because size is judged first.
  exact.resize(33554433, ' ');
  scratch::spit(dir / "big.txprog", exact);
  const Load big = load(dir / "big.txprog");
  EXPECT_FALSE(big.loaded);
  EXPECT_EQ(big.log, "[TXPROG IMPORTER] XML file exceeds size limit: " + (dir / "big.txprog").string() + "\n");
}

TEST(TxXmlLoad, DeclarationScreenOnBytes) {
  // The rows fix the rule: "<!", optional ASCII white space, then DOCTYPE or ENTITY in either
  // case, ending at a word boundary. A letter, digit or underscore after the keyword therefore
  // clears it, while a hyphen or the end of input does not. The row with a zero byte passes its
  // length of 10, as the string would otherwise stop at that byte.
  const std::pair<std::string, bool> cases[] = {
      {"<!DOCTYPE r>", true},
      {"<!doctype r>", true},
      {"<!  \t\nDocType", true},
      {"<!ENTITY x 'y'>", true},
      {"<!-- <!DOCTYPE r> -->", true},
      {"<!DOCTYPE", true},
      {"<!DOCTYPEr>", false},
      {"<!ENTITY_x>", false},
      {"<!ENTITY1", false},
      {"<!ELEMENT r ANY>", false},
      {"<!ATTLIST r a CDATA>", false},
      {"< !DOCTYPE", false},
      {"<!-DOCTYPE", false},
      {"<!\xa0"
       "DOCTYPE",
       false},  // not ASCII white space
      {std::string("<!\0DOCTYPE", 10), false},
      {"x<!\vENTITY-y", true},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(has_forbidden_xml_declaration(bytes), want) << quoted(bytes);
}

TEST(TxXmlLoad, LogLinesOfEachRefusal) {
  ScratchDir dir("txxml");
  const auto p = [&](const char* name) { return (dir / name).string(); };
  // The declaration sits inside a comment, where it has no effect as XML, yet the file is refused
  // because the screen looks at bytes and not at structure.
  scratch::spit(dir / "doctype.txmatrix", "<?xml version=\"1.0\"?>\n<!-- <!DOCTYPE r> -->\n<r/>");
  EXPECT_EQ(load(p("doctype.txmatrix"), "TXMATRIX IMPORTER").log,
            "[TXMATRIX IMPORTER] Forbidden DOCTYPE/ENTITY declaration in " + p("doctype.txmatrix") + "\n");
  // A file that cannot be opened is reported under the same parse error heading, with the system's
  // error number, its text and the quoted path after it.
  EXPECT_EQ(load(p("missing.txprog")).log, "[TXPROG IMPORTER] XML parse error in " + p("missing.txprog") +
                                               ": [Errno 2] No such file or directory: '" + p("missing.txprog") +
                                               "'\n");
  scratch::spit(dir / "empty.txprog", "");
  const Load empty = load(p("empty.txprog"));
  EXPECT_FALSE(empty.loaded);
  // Just the start of the line is compared, leaving the wording of the parser's own message free
  // to change.
  EXPECT_TRUE(empty.log.starts_with("[TXPROG IMPORTER] XML parse error in " + p("empty.txprog") + ": ")) << empty.log;
  // A UTF-16 document cannot hide a declaration from the screen.
  fixture::Style utf16;
  // In UTF-16 each ASCII character takes two bytes, one of them zero, and the byte table above
  // shows that a zero byte breaks the match. The refusal expected here thus needs more than a
  // search of the raw file.
  utf16.utf16 = true;
  utf16.comment = " <!DOCTYPE r> ";
  scratch::spit(dir / "utf16.txprog", fixture::document("program", fixture::program("P", {}), utf16));
  EXPECT_EQ(load(p("utf16.txprog")).log,
            "[TXPROG IMPORTER] Forbidden DOCTYPE/ENTITY declaration in " + p("utf16.txprog") + "\n");
  // A FIFO named like a document is refused without blocking.
  ASSERT_EQ(::mkfifo(p("fifo.txprog").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a loader that
  // lost this check would hang the test instead of failing it.
  const Load fifo = load(p("fifo.txprog"));
  EXPECT_FALSE(fifo.loaded);
  EXPECT_TRUE(fifo.log.starts_with("[TXPROG IMPORTER] XML parse error in ")) << fifo.log;
}

TEST(TxXmlLoad, IllFormedDocumentsAreRefusedAsXmlRefusesThem) {
  ScratchDir dir("txxml");
  // Several rows are wrong through namespaces alone. In repeated-ns, p:a and q:a look different,
  // but both prefixes stand for urn:a, so the element carries the same expanded name twice.
  const std::pair<const char*, const char*> bad[] = {
      {"unbound", "<tx:program xmlns:tx=\"urn:a\"><q:wave/></tx:program>"},
      {"unbound-attr", "<r q:a=\"1\"/>"},
      {"repeated", "<r a=\"1\" a=\"2\"/>"},
      {"repeated-ns", "<r xmlns:p=\"urn:a\" xmlns:q=\"urn:a\" p:a=\"1\" q:a=\"2\"/>"},
      {"entity", "<r a=\"&nbsp;\"/>"},
      {"entity-text", "<r>&copy;</r>"},
      {"bare-amp", "<r a=\"x & y\"/>"},
      {"lt-in-attr", "<r a=\"x < y\"/>"},
      {"bad-charref", "<r a=\"&#1;\"/>"},
      {"two-roots", "<r/><s/>"},
      {"text-after", "<r/>junk"},
      {"mismatch", "<r><s></r>"},
      {"invalid-utf8", "<r a=\"\xff\"/>"},
      {"control", "<r a=\"\x01\"/>"},
      {"cut-short", "<r><s a=\"1\"/"},
  };
  for (const auto& [name, text] : bad) {
    const fs::path file = dir / (std::string(name) + ".xml");
    scratch::spit(file, text);
    const Load l = load(file);
    EXPECT_FALSE(l.loaded) << name;
    EXPECT_TRUE(l.log.starts_with("[TXPROG IMPORTER] XML parse error in ")) << name << ": " << l.log;
    // The second parser must refuse the file too, which guards against a row that is in fact
    // well-formed.
    EXPECT_FALSE(xmllint_accepts(file)) << name << " (xmllint)";
  }
  const std::pair<const char*, std::string> good[] = {
      {"refs", "<r a=\"&lt;&gt;&amp;&quot;&apos;&#65;&#x42;\">&#x1F600;<![CDATA[& <]]></r>"},
      {"xml-prefix", "<r xml:lang=\"en\"/>"},
      {"default-ns", "<program xmlns=\"urn:a\"><wave id=\"1\"/></program>"},
      {"prefixed", fixture::document("program", fixture::program("A & B", {fixture::wave("0", "S/a.wav")}))},
      {"bare", fixture::document("program", fixture::program("P", {}), style(false, fixture::Ns::Tx, false))},
      {"no-ns", fixture::document("program", fixture::program("P", {}), style(true, fixture::Ns::None, false))},
      {"utf16", fixture::document("program", fixture::program("Caf\xc3\xa9", {}), style(true, fixture::Ns::Tx, true))},
  };
  for (const auto& [name, text] : good) {
    const fs::path file = dir / (std::string(name) + ".xml");
    scratch::spit(file, text);
    const Load l = load(file);
    EXPECT_TRUE(l.loaded) << name << ": " << l.log;
    // Success has to be silent as well, so a warning printed for an acceptable document fails the
    // test.
    EXPECT_EQ(l.log, "") << name;
    EXPECT_TRUE(xmllint_accepts(file)) << name << " (xmllint)";
  }
}

// Each element and close as text, from the stream reader or a whole load.
struct Heard final : TxStreamHandler {
  void start(const TxStreamedElement& e) override {
    // For <r><s a="1"></s></r> the lines are "0 <r r", "1 <s s a=1", "1 >" and "0 >". The tag
    // carries its namespace in braces and the local name does not, so both are compared.
    std::string line = std::to_string(e.depth) + " <" + e.tag + " " + e.local;
    for (const auto& [name, value] : e.attributes) line += " " + name + "=" + value;
    lines.push_back(line);
  }
  void end(int depth) override { lines.push_back(std::to_string(depth) + " >"); }
  std::vector<std::string> lines;
};

// Walks the tree depth first: the element's own line, then its children one level deeper, then its
// close. The format must stay identical to the one Heard writes, or the comparison fails for equal
// documents.
void heard_in_tree(const TxElement& el, int depth, std::vector<std::string>& lines) {
  std::string line = std::to_string(depth) + " <" + el.tag() + " " + std::string(el.local_name());
  for (const auto& [name, value] : el.attributes()) line += " " + name + "=" + value;
  lines.push_back(line);
  for (const TxElement& child : el.children()) heard_in_tree(child, depth + 1, lines);
  lines.push_back(std::to_string(depth) + " >");
}

TEST(TxXmlStream, AStreamedReadTakesOnOnlyWhatTheWholeLoadReadsAsTheSameElements) {
  ScratchDir dir("txstream");
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string ns = "xmlns:tx=\"http://www.tx16wx.com/3.0/program\"";
  std::string many = "<tx:program " + ns + ">\n";
  // Makes about 218,000 bytes of input, with a reference to decode in each path, so a reader that
  // takes the file in pieces must carry its state from one to the next.
  for (int i = 0; i < 4000; ++i)
    many += "  <tx:wave tx:id=\"" + std::to_string(i) + "\" tx:path=\"S/a&amp;b " + std::to_string(i) + ".wav\"/>\n";
  many += "</tx:program>\n";
  // (name, text, taken on by the stream reader)
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"writer-like",
       decl + "<tx:program " + ns +
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"a b\" tx:name=\"P\">\n"
           "  <tx:wave tx:root=\"C4\" tx:id=\"0\" tx:path=\"S/x.wav\">\n     <tx:loop tx:start=\"0\" tx:end=\"9\"/>\n"
           "  </tx:wave>\n\t<tx:group tx:name=\"a &gt; b\"><tx:region tx:wave=\"0\"><tx:bounds/></tx:region>"
           "</tx:group>\n</tx:program>\n",
       true},
      {"refs-and-utf8", decl + "<r a=\"&lt;&amp;&quot;&apos;&#65;&#x42;\" b=\"Caf\xc3\xa9 > x\" c='q'/>", false},
      {"refs-and-utf8-double", decl + "<r a=\"&lt;&amp;&quot;&apos;&#65;&#x42;\" b=\"Caf\xc3\xa9 > x\"/>", true},
      {"default-ns", decl + "<program xmlns=\"urn:a\"><wave id=\"1\"/><x:w xmlns:x=\"urn:b\" x:a=\"1\"/></program>",
       true},
      {"declared-after-use", decl + "<p:r p:a=\"1\" xmlns:p=\"urn:p\"><p:s/></p:r>", true},
      {"redeclared", decl + "<p:r xmlns:p=\"urn:1\"><p:s xmlns:p=\"urn:2\" p:k=\"v\"/><p:t/></p:r>", true},
      {"default-undeclared", decl + "<r xmlns=\"urn:a\"><s xmlns=\"\"/></r>", true},
      {"no-namespace", decl + "<r><s a=\"1\"></s>\n</r>\n\n", true},
      {"empty-root", decl + "<r/>", true},
      {"many-blocks", decl + many, true},
      {"long-value", decl + "<r a=\"" + std::string(200000, 'x') + "\"/>", true},
      // Well-formed, left to the whole load.
      {"comment", decl + "<r><!-- c --></r>", false},
      {"instruction", decl + "<r><?pi x?></r>", false},
      {"cdata", decl + "<r><![CDATA[x]]></r>", false},
      {"text", decl + "<r>x</r>", false},
      {"no-declaration", "<r/>", false},
      {"bom", "\xef\xbb\xbf" + decl + "<r/>", false},
      {"crlf", decl + "<r>\r\n<s/></r>", false},
      {"tab-in-value", decl + "<r a=\"x\ty\"/>", false},
      {"spaced-equals", decl + "<r a = \"1\"/>", false},
      {"spaced-close", decl + "<r></r >", false},
      {"xml-prefix", decl + "<r xml:lang=\"en\"/>", false},
      {"non-ascii-name", decl + "<caf\xc3\xa9/>", false},
      {"utf16-declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>", false},
      // Ill-formed.
      {"unbound", decl + "<tx:program xmlns:tx=\"urn:a\"><q:wave/></tx:program>", false},
      {"unbound-attr", decl + "<r q:a=\"1\"/>", false},
      {"repeated", decl + "<r a=\"1\" a=\"2\"/>", false},
      {"repeated-ns", decl + "<r xmlns:p=\"urn:a\" xmlns:q=\"urn:a\" p:a=\"1\" q:a=\"2\"/>", false},
      {"repeated-declaration", decl + "<r xmlns:p=\"urn:a\" xmlns:p=\"urn:b\"/>", false},
      {"entity", decl + "<r a=\"&nbsp;\"/>", false},
      {"bare-amp", decl + "<r a=\"x & y\"/>", false},
      {"lt-in-attr", decl + "<r a=\"x < y\"/>", false},
      {"bad-charref", decl + "<r a=\"&#1;\"/>", false},
      {"two-roots", decl + "<r/><s/>", false},
      {"mismatch", decl + "<r><s></r>", false},
      {"unclosed", decl + "<r><s/>", false},
      {"invalid-utf8", decl + "<r a=\"\xff\"/>", false},
      {"nonchar", decl + "<r a=\"\xef\xbf\xbe\"/>", false},
      {"cut-short", decl + "<r><s a=\"1\"/", false},
      {"unquoted", decl + "<r a=1/>", false},
      {"no-space-between", decl + "<r a=\"1\"b=\"2\"/>", false},
      {"double-colon", decl + "<a:b:c xmlns:a=\"urn:a\"/>", false},
      {"doctype", decl + "<!DOCTYPE r [<!ENTITY e \"x\">]><r/>", false},
  };
  for (const auto& [name, text, taken] : cases) {
    const fs::path file = dir / (std::string(name) + ".xml");
    scratch::spit(file, text);
    Heard streamed;
    // A false result covers two kinds of row: well-formed documents outside what the stream reader
    // takes on, and broken ones. The lines heard before a refusal are not examined.
    EXPECT_EQ(stream_tx_xml(file.string(), streamed), taken) << name;
    TxXmlLoad whole = load_tx_xml(file.string());
    if (!taken) continue;
    // Stops here if the load failed, because the next step reads the root out of the document.
    ASSERT_EQ(whole.status, TxXmlLoad::Status::Loaded) << name << ": " << whole.message;
    std::vector<std::string> lines;
    heard_in_tree(whole.doc->root(), 0, lines);
    EXPECT_EQ(streamed.lines, lines) << name;
  }
  // What the whole load refuses for its size is never read.
  const fs::path large = dir / "large.xml";
  scratch::spit(large, decl + "<r/>");
  // Growing the file fills it with zero bytes up to one past the cap, without building a string of
  // that size in memory.
  fs::resize_file(large, static_cast<std::uintmax_t>(MAX_TXPROG_XML_BYTES) + 1);
  Heard nothing;
  EXPECT_FALSE(stream_tx_xml(large.string(), nothing));
  EXPECT_FALSE(stream_tx_xml((dir / "missing.xml").string(), nothing));
  // A directory is given as the path, and the answer must be a plain false, as for the missing
  // file before it.
  EXPECT_FALSE(stream_tx_xml(dir.path().string(), nothing));
}

TEST(TxXmlNames, ExpandedNamesAttributesAndLocalMaps) {
  std::string error;
  bool forbidden = false;
  const auto doc = TxXmlDocument::parse(
      "<tx:program xmlns:tx=\"http://www.tx16wx.com/3.0/program\" xmlns:o=\"urn:o\" o:name=\"ns\" name=\"plain\" "
      "tx:quality=\"Default\"><tx:wave tx:id=\"0\"/><wave xmlns=\"urn:d\" id=\"1\"/><bare/></tx:program>",
      error, forbidden);
  ASSERT_TRUE(doc) << error;
  const TxElement root = doc->root();
  EXPECT_EQ(root.tag(), "{http://www.tx16wx.com/3.0/program}program");
  EXPECT_EQ(root.local_name(), "program");
  // Attributes keep the order they have in the document, and the xmlns declarations are not among
  // them. An attribute without a prefix has no namespace in its name.
  const std::vector<std::pair<std::string, std::string>> attributes = {
      {"{urn:o}name", "ns"}, {"name", "plain"}, {"{http://www.tx16wx.com/3.0/program}quality", "Default"}};
  EXPECT_EQ(root.attributes(), attributes);
  // The later of two attributes with one local name wins.
  EXPECT_EQ(attrs(root), (Json{{"name", "plain"}, {"quality", "Default"}}));
  const auto children = root.children();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].tag(), "{http://www.tx16wx.com/3.0/program}wave");
  EXPECT_EQ(children[1].tag(), "{urn:d}wave");
  // The default namespace declared on the sibling before it ends with that sibling, so this
  // element has none.
  EXPECT_EQ(children[2].tag(), "bare");
  // The count of 4 is the root itself plus its three children.
  EXPECT_EQ(root.iter().size(), 4u);
  EXPECT_EQ(strip_ns("{urn:x}wave"), "wave");
  EXPECT_EQ(strip_ns("wave"), "wave");
  // The cut falls after the last closing brace, not the first.
  EXPECT_EQ(strip_ns("{a}{b}c"), "c");
}

TEST(TxXmlValues, LeadingNumbers) {
  EXPECT_EQ(num("  -12.5 dB"), -12.5);
  // A leading plus sign is not read as part of a number, so the fallback of 7 is returned and not
  // 3.
  EXPECT_EQ(num("+3", 7), 7.0);
  EXPECT_EQ(num(nullptr, 1), 1.0);
  // Exponents are not read: parsing stops at the "e" and gives 1.
  EXPECT_EQ(num("1e3"), 1.0);
  EXPECT_EQ(num("5."), 5.0);
  EXPECT_EQ(num(25), 25.0);
  // At least one digit must stand before the point.
  EXPECT_EQ(opt_num(".5"), std::nullopt);
  EXPECT_EQ(opt_num("word"), std::nullopt);
  EXPECT_EQ(opt_num("-"), std::nullopt);
  EXPECT_EQ(opt_num("\xe2\x80\x83"
                    "7"),
            7.0);                                // an em space is white space
  EXPECT_EQ(opt_num("\xd9\xa4"), std::nullopt);  // only ASCII digits
  // A number too large for a double becomes infinity and is not treated as missing.
  EXPECT_TRUE(std::isinf(*opt_num(std::string(400, '9'))));
}

TEST(TxXmlValues, SecondsAndSustain) {
  // The unit must be exactly "ms", in either case: "250 MS" is divided by 1000, while "10 msec"
  // counts as 10 seconds. An empty string gives 0, unlike null, which yields the fallback.
  const std::pair<Json, double> secs[] = {{"50.0ms", 0.05}, {"250 MS", 0.25},  {"1.5 s", 1.5},
                                          {"2", 2.0},       {"10 msec", 10.0}, {"", 0.0}};
  for (const auto& [v, want] : secs) EXPECT_DOUBLE_EQ(*seconds(v), want) << value_repr(v);
  EXPECT_EQ(seconds(nullptr, 0.2), 0.2);
  EXPECT_EQ(seconds(nullptr), std::nullopt);

  // Decibels turn into percent as 100 * 10^(dB / 20), so -20 dB gives 10 and -40 dB gives 1.
  // Results stop at 100, anything at or below -96 dB is 0, and text without a number counts as
  // full level.
  const std::pair<Json, double> sustain[] = {{"0 dB", 100.0}, {"+3 dB", 100.0}, {"-20 dB", 10.0}, {"-40 dB", 1.0},
                                             {"-96 dB", 0.0}, {"-120 dB", 0.0}, {"loud", 100.0},  {"-inf dB", 0.0},
                                             {" -INF", 0.0},  {"- inf db", 0.0}};
  for (const auto& [v, want] : sustain) EXPECT_NEAR(*sustain_percent(v), want, 1e-12) << value_repr(v);
  EXPECT_NEAR(*sustain_percent("-6 dB"), 50.1187, 1e-4);
  // Just above the floor the formula still applies, so the value is tiny but not 0.
  EXPECT_NEAR(*sustain_percent("-95.9 dB"), 0.0016032, 1e-6);
  EXPECT_EQ(sustain_percent(nullptr, 42.0), 42.0);
}

TEST(TxXmlValues, LenientNoteNames) {
  using reader::note_name_to_midi;
  // A note is (octave + 1) * 12 plus its semitone and accidental, then clamped to 0..127: C4 is 5
  // * 12 = 60, and G#9 is 120 + 8 = 128, held at 127. The letter may be in either case but a flat
  // is a small b, so "bb3" is 58 and "BB4" is refused. A fractional number is truncated, yet the
  // text "60.5" is refused. Digits too long for an integer clamp as well.
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {"C4", 60},
      {"c4", 60},
      {"C#4", 61},
      {"Db4", 61},
      {"bb3", 58},
      {"b3", 59},
      {"C-1", 0},
      {"Cb-1", 0},
      {"B-2", 0},
      {"G#9", 127},
      {"C10", 127},
      {" 64 ", 64},
      {"-5", 0},
      {"200", 127},
      {200, 127},
      {60.9, 60},
      {-3, 0},
      {"E#3", 53},
      {"Cb4", 59},
      {"B#3", 60},
      {"H4", {}},
      {"BB4", {}},
      {"C 4", {}},
      {"C#b4", {}},
      {"60.5", {}},
      {"+5", {}},
      {"-", {}},
      {"", {}},
      {nullptr, {}},
      {"99999999999999999999999", 127},
      {"C999999999999999999999", 127},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(note_name_to_midi(v), want) << value_repr(v);
}

TEST(TxXmlValues, Bounds) {
  // With nothing given, the key limits and the root stay unset, while velocity defaults to 1
  // through 127.
  EXPECT_EQ(bounds_from(Json::object()), (TxBounds{std::nullopt, std::nullopt, 1, 127, std::nullopt}));
  // attrs first, the fallback only when no name is present in attrs.
  EXPECT_EQ(bounds_from({{"low", "D4"}}, {{"low-key", "C4"}}).low, 62);
  // When both spellings are present, low-key wins over low: E4 is 64, D4 would be 62.
  EXPECT_EQ(bounds_from({{"low-key", "E4"}, {"low", "D4"}}).low, 64);
  // An empty value still counts as present, so it blocks the fallback and leaves the limit unset.
  EXPECT_EQ(bounds_from({{"low-key", ""}}, {{"low-key", "C4"}}).low, std::nullopt);
  EXPECT_EQ(bounds_from(Json::object(), {{"high", "G9"}, {"key", "A4"}}).high, 127);
  EXPECT_EQ(bounds_from(Json::object(), {{"key", "A4"}}).root, 69);
  const TxBounds v = bounds_from({{"low-vel", "0"}, {"high-vel", "200"}});
  // Velocities pass through unclamped, unlike notes, so callers can receive 0 or 200.
  EXPECT_EQ(v.low_vel, 0);
  EXPECT_EQ(v.high_vel, 200);
  EXPECT_EQ(bounds_from({{"low-vel", "64.9"}}).low_vel, 64);
  // The empty text is present but holds no number, so the default of 1 applies and not the 30 from
  // the fallback.
  EXPECT_EQ(bounds_from({{"low-vel", ""}}, {{"low-vel", "30"}}).low_vel, 1);
  EXPECT_EQ(bounds_from(Json::object(), {{"low-vel", "30"}}).low_vel, 30);
}

}  // namespace
}  // namespace qm::formats::tx16wx
