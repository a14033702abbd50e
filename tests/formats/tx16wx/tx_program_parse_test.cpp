/*
 * Writes small TX16Wx documents and WAV files into scratch folders, or parses XML given inline,
 * and checks what the parser makes of them. The cases grow in scale from path and reference search
 * through one wave element and a wave matrix to a whole program, so the later ones lean on rules
 * pinned earlier. Expected values are exact, down to entry order and captured console text.
 * GoogleTest allows one stdout capture at a time, so a test has to end its capture before it or a
 * helper starts another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../scratch_support.hpp"
#include "common/paths.hpp"
#include "formats/tx16wx/tx_program_parse.hpp"
#include "tx_fixture.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using fixture::El;
using scratch::ScratchDir;

// The first element of a parsed snippet.
struct Snippet {
  std::optional<TxXmlDocument> doc;
  // Kept beside its document so that both live equally long. With snippet(xml).el as an argument,
  // the temporary lasts until the full expression ends.
  TxElement el;
};
// The fatal ASSERT macros need a void function, so bad XML is reported with EXPECT and the caller
// goes on with a default element.
Snippet snippet(const std::string& xml) {
  std::string error;
  bool forbidden = false;
  Snippet s;
  s.doc = TxXmlDocument::parse(xml, error, forbidden);
  EXPECT_TRUE(s.doc) << error;
  if (s.doc) s.el = s.doc->root();
  return s;
}

// Swallows what the parser prints. It opens its own capture, so it must not be called while a test
// has one open.
std::optional<TxProgram> parse_quiet(const fs::path& path, const std::optional<std::string>& extract = std::nullopt) {
  testing::internal::CaptureStdout();
  auto prog = parse_txprog_document(path.string(), extract);
  testing::internal::GetCapturedStdout();
  return prog;
}

TEST(TxReferences, AbsoluteFormIsLexical) {
  // These folders need not exist: the path is tidied as text, where "c/.." cancels out and empty
  // parts, "." and the last slash go.
  EXPECT_EQ(abs_path("//a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(abs_path("/../x"), "/x");
  EXPECT_EQ(abs_path("rel/x"), abs_path(fs::current_path().string()) + "/rel/x");
}

TEST(TxReferences, WaveCandidates) {
  using V = std::vector<std::string>;
  // The first entry is reserved for a file URL's path and is empty for other references. Then each
  // folder gives three tries in turn: the whole reference, Samples/leaf, leaf. For a bare file
  // name the first and third are equal, and the repeat is kept.
  EXPECT_EQ(wave_candidates("Kick.wav", {"A", "B"}), (V{"", "A/Kick.wav", "A/Samples/Kick.wav", "A/Kick.wav",
                                                        "B/Kick.wav", "B/Samples/Kick.wav", "B/Kick.wav"}));
  // The drive is cut off and backslashes become slashes, which lets a Windows path hang below a
  // search folder.
  EXPECT_EQ(wave_candidates("C:\\Kits\\Snare\\Snare 1.wav", {"A"}),
            (V{"", "A/Kits/Snare/Snare 1.wav", "A/Samples/Snare 1.wav", "A/Snare 1.wav"}));
  // %20 is decoded, and the path also fills the folder's first try: being absolute, it replaces A
  // instead of following it.
  EXPECT_EQ(wave_candidates("file:///Users/me/My%20Kick.wav", {"A"}),
            (V{"/Users/me/My Kick.wav", "/Users/me/My Kick.wav", "A/Samples/My Kick.wav", "A/My Kick.wav"}));
  EXPECT_EQ(wave_candidates("../Samples/Kick.wav", {"A"}),
            (V{"", "A/../Samples/Kick.wav", "A/Samples/Kick.wav", "A/Kick.wav"}));
  EXPECT_TRUE(wave_candidates("", {"A"}).empty());
  EXPECT_TRUE(wave_candidates("   ", {"A"}).empty());
}

TEST(TxReferences, ResolutionFindsRegularFilesOnly) {
  ScratchDir dir("txref");
  const std::string a = (dir / "A").string(), b = (dir / "B").string();
  fixture::write_wav(dir / "B" / "Kick.wav");
  // A folder and a FIFO named like the sample in the first folder are passed over.
  fs::create_directories(dir / "A" / "Kick.wav");
  fs::create_directories(dir / "A" / "Samples");
  // Opening a FIFO for reading waits for a writer, so a search that opened it could hang the test.
  // ASSERT, because without the FIFO the case would prove less than it claims.
  ASSERT_EQ(::mkfifo((dir / "A" / "Samples" / "Kick.wav").c_str(), 0600), 0);
  EXPECT_EQ(resolve_tx_file("D:\\old\\Kick.wav", {a, b}), (dir / "B" / "Kick.wav").string());
  const TxWave w = parse_wave_element(snippet("<wave id=\"0\" path=\"D:\\old\\Kick.wav\"/>").el, {a, b});
  EXPECT_EQ(w.resolved_path, (dir / "B" / "Kick.wav").string());
  // A file URL wins over a file of that name in a search folder.
  fixture::write_wav(dir / "url dir" / "Kick.wav");
  // The folder name holds a space, so the URL must be decoded to be found. B has its own Kick.wav,
  // which makes the order of the search visible.
  const std::string url = "file://" + (dir / "url%20dir" / "Kick.wav").string();
  EXPECT_EQ(parse_wave_element(snippet("<wave path=\"" + url + "\"/>").el, {b}).resolved_path,
            (dir / "url dir" / "Kick.wav").string());
  // ".." is kept and tidied away in the result.
  fixture::write_wav(dir / "Samples" / "Snare.wav");
  EXPECT_EQ(parse_wave_element(snippet("<wave path=\"../Samples/Snare.wav\"/>").el, {a}).resolved_path,
            (dir / "Samples" / "Snare.wav").string());
  // Nothing found: the reference as written.
  const TxWave missing = parse_wave_element(snippet("<wave path=\"C:\\x\\Gone.wav\"/>").el, {a, a});
  EXPECT_EQ(missing.resolved_path, "C:\\x\\Gone.wav");
  const TxWave blank = parse_wave_element(snippet("<wave path=\"  \"/>").el, {a});
  EXPECT_EQ(blank.path, "  ");
  EXPECT_EQ(blank.resolved_path, "  ");
  // TX16Wx files: Matrices/<leaf> in each folder, then the leaf.
  fixture::write_file(dir / "A" / "Matrices" / "Kick.txmatrix", "<wavematrix/>");
  EXPECT_EQ(resolve_tx_file("Matrices/Kick.txmatrix", {a}, {"Matrices"}),
            (dir / "A" / "Matrices" / "Kick.txmatrix").string());
  EXPECT_EQ(resolve_tx_file("E:\\kit\\Kick.txmatrix", {a}, {"Matrices"}),
            (dir / "A" / "Matrices" / "Kick.txmatrix").string());
  // Without "Matrices" from the caller the same file is out of reach. A miss is nullopt here,
  // while parse_wave_element hands back the reference.
  EXPECT_EQ(resolve_tx_file("Kick.txmatrix", {a}), std::nullopt);
  EXPECT_EQ(resolve_tx_file(" ", {a}), std::nullopt);
}

TEST(TxReferences, WaveElementFields) {
  const auto wave = [](const std::string& xml) { return parse_wave_element(snippet(xml).el, {}); };
  // An empty id gives way to the name. If that is empty too the result is "", which differs from
  // the nullopt of an element with neither attribute.
  EXPECT_EQ(wave("<w id=\"\" name=\"Pad\"/>").id, "Pad");
  EXPECT_EQ(wave("<w id=\"\" name=\"\"/>").id, "");
  EXPECT_EQ(wave("<w/>").id, std::nullopt);
  EXPECT_EQ(wave("<w path=\"\" file=\"a.wav\"/>").path, "a.wav");
  // An empty root gives way to key, and D4 is 62 because C4 is 60. A root that is present but
  // unreadable ends the lookup without trying key.
  EXPECT_EQ(wave("<w root=\"\" key=\"D4\"/>").root_key, 62);
  EXPECT_EQ(wave("<w root=\"x\" key=\"D4\"/>").root_key, std::nullopt);
  EXPECT_EQ(wave("<tx:w xmlns:tx=\"urn:t\" tx:root=\"Db4\"/>").root_key, 61);

  const auto loop = [&](const std::string& inner) { return wave("<w>" + inner + "</w>").loop; };
  EXPECT_EQ(loop("<loop start=\"100\" end=\"100\"/>"), std::nullopt);
  EXPECT_EQ(loop("<loop start=\"12.7\" end=\"30.2\"/>"), (TxLoop{12, 30}));
  // The ends are compared before their fractions are cut: 10.7 lies after 10.2, so the loop stands
  // although both become 10. Cutting first would reject it like 100 and 100 above.
  EXPECT_EQ(loop("<loop start=\"10.2\" end=\"10.7\"/>"), (TxLoop{10, 10}));
  EXPECT_EQ(loop("<loop start=\"-10\" end=\"50\"/>"), (TxLoop{-10, 50}));
  EXPECT_EQ(loop("<loop start=\"10\"/>"), std::nullopt);
  // The first loop child decides, even when it is unreadable; the good one after it is not tried.
  EXPECT_EQ(loop("<loop start=\"a\" end=\"b\"/><loop start=\"1\" end=\"5\"/>"), std::nullopt);
  EXPECT_EQ(loop("<x><loop start=\"1\" end=\"5\"/></x>"), std::nullopt);
  EXPECT_EQ(loop("<loop start=\"0\" end=\"99999999999999999999999\"/>"), std::nullopt);

  // A start must be above zero before its fraction is cut: 0 and -4 give none, while 0.5 passes
  // and becomes 0. Reading stops where a plain decimal number ends, so 1e40 is 1. Twenty nines
  // overflow 64 bits and give none.
  const std::pair<std::string, std::optional<std::int64_t>> starts[] = {{"0", {}},   {"-4", {}},
                                                                        {"abc", {}}, {"44.9", 44},
                                                                        {"0.5", 0},  {"12 frames", 12},
                                                                        {"1e40", 1}, {"99999999999999999999", {}}};
  for (const auto& [text, want] : starts) EXPECT_EQ(wave("<w start=\"" + text + "\"/>").start, want) << text;
  EXPECT_EQ(wave("<w/>").start, std::nullopt);
}

TEST(TxMatrices, RowsBecomeVelocityLayers) {
  ScratchDir dir("txmatrix");
  // Wraps the rows in a matrix, loads the file and flattens it into cells. A failed load returns
  // an empty list, so the caller's comparison fails instead of an empty optional being read.
  const auto write = [&](const std::string& name, const std::string& rows) {
    fixture::write_file(dir / name, "<wavematrix>" + rows + "</wavematrix>");
    testing::internal::CaptureStdout();
    auto m = load_txmatrix((dir / name).string(), {});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m) << name;
    return m ? matrix_cells(*m) : std::vector<TxMatrixCell>{};
  };
  struct Range {
    std::int64_t layer, low, high;
    bool operator==(const Range&) const = default;
  };
  const auto ranges = [](const std::vector<TxMatrixCell>& cells) {
    std::vector<Range> out;
    for (const auto& c : cells) out.push_back({c.layer, c.low_vel, c.high_vel});
    return out;
  };
  const std::string cell = "<cell wave=\"0\"/>";
  const auto row = [&](const std::string& v) { return "<row value=\"" + v + "\">" + cell + "</row>"; };
  // Rows are sorted by value first. A value is the velocity just below its layer: 63 starts at 64
  // and runs up to the next value, 95. The last row runs to 127.
  EXPECT_EQ(ranges(write("a.txmatrix", row("95") + row("0") + row("63"))),
            (std::vector<Range>{{0, 1, 63}, {1, 64, 95}, {2, 96, 127}}));
  EXPECT_EQ(ranges(write("b.txmatrix", row("0"))), (std::vector<Range>{{0, 1, 127}}));
  // Velocities 1 to 100 stay silent; a lone layer is not stretched down.
  EXPECT_EQ(ranges(write("c.txmatrix", row("100"))), (std::vector<Range>{{0, 101, 127}}));
  // Of two equal rows the earlier gets 64 to 63, an empty range that is still listed and still
  // takes a layer number.
  EXPECT_EQ(ranges(write("d.txmatrix", row("63") + row("63") + row("95"))),
            (std::vector<Range>{{0, 64, 63}, {1, 64, 95}, {2, 96, 127}}));
  EXPECT_EQ(ranges(write("e.txmatrix", row("-5") + row("0"))), (std::vector<Range>{{0, 1, 0}, {1, 1, 127}}));
  // 127 and 200 would start at 128 and 201. Both are held at 127, so three layers share that
  // velocity.
  EXPECT_EQ(ranges(write("f.txmatrix", row("126") + row("127") + row("200"))),
            (std::vector<Range>{{0, 127, 127}, {1, 127, 127}, {2, 127, 127}}));
  // 63.9 reads 63; -0.5, "+5", a word and no value read 0.
  EXPECT_EQ(ranges(write("g.txmatrix", row("63.9") + row("-0.5") + row("+5") + row("x") + "<row>" + cell + "</row>")),
            (std::vector<Range>{{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 63}, {4, 64, 127}}));
  // The <other/> element takes no round robin number, so the cell after it is 2 and the last is 3.
  // A cell without a wave does take one.
  const auto cells = write("h.txmatrix",
                           "<row value=\"0\"><cell wave=\"a\" pan=\"-25%\"/><other/><cell pan=\"+5\" "
                           "attenuation=\"-6 dB\"/><cell wave=\"c\" pan=\"-0\"/></row><x><row value=\"9\"/></x>");
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].rr, 1);
  EXPECT_EQ(cells[2].rr, 3);
  EXPECT_EQ(cells[1].row_size, 3);
  EXPECT_EQ(cells[0].wave_ref, "a");
  EXPECT_EQ(cells[1].wave_ref, std::nullopt);
  EXPECT_EQ(cells[0].pan, -25.0);
  EXPECT_EQ(cells[1].pan, 0.0);
  EXPECT_EQ(cells[1].attenuation, -6.0);
  // 0.0 and -0.0 compare equal, so a pan of "-0" needs a look at the sign bit.
  EXPECT_FALSE(std::signbit(cells[2].pan));
}

TEST(TxMatrices, RowOrderNameAxisAndWaves) {
  ScratchDir dir("txmatrix");
  fixture::write_wav(dir / "Kick_v1.wav");
  fixture::write_file(dir / "Kick.01.txmatrix",
                      "<m xmlns:tx=\"urn:t\"><tx:wave tx:id=\"0\" tx:path=\"Gone.wav\"/><wave id=\"0\" "
                      "path=\"C:\\x\\Kick_v1.wav\"/><yaxis source=\"Vel\"/><yaxis/><row value=\"95\"/><row "
                      "value=\"0\"/><row value=\"63\"/></m>");
  testing::internal::CaptureStdout();
  const auto m = load_txmatrix((dir / "Kick.01.txmatrix").string(), {"/nonexistent"});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Kick.01");
  // The last yaxis counts, and its missing source wipes out "Vel".
  EXPECT_EQ(m->y_source, std::nullopt);
  ASSERT_EQ(m->rows.size(), 3u);
  // Rows are held by ascending value, 0, 63, 95, while order remembers their place in the file: 1,
  // 2, 0.
  EXPECT_EQ(m->rows[0].order, 1);
  EXPECT_EQ(m->rows[1].order, 2);
  EXPECT_EQ(m->rows[2].order, 0);
  ASSERT_EQ(m->waves.size(), 1u);
  EXPECT_EQ(m->waves.find("0")->resolved_path, (dir / "Kick_v1.wav").string());  // beside the matrix first
  testing::internal::CaptureStdout();
  EXPECT_FALSE(load_txmatrix((dir / "none.txmatrix").string(), {}));
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[TXMATRIX IMPORTER] XML parse error in "));
}

El named(const std::string& name, std::vector<std::pair<std::string, std::string>> attrs, std::vector<El> kids = {}) {
  return {name, std::move(attrs), std::move(kids)};
}

TEST(TxProgramDocument, PassOverGroupsZonesAndShapes) {
  ScratchDir dir("txprog");
  using fixture::region;
  const El doc{
      "not-a-program",
      {{"name", "P"}},
      {fixture::wave("0", "a.wav"), fixture::wave("0", "b.wav"),
       named("soundshape", {{"volume", "word"}},
             {named("aeg", {{"attack", "10ms"}, {"release", "1 s"}}), named("aeg", {{"release", "200ms"}})}),
       named("soundshape", {{"id", "ss"}, {"pan", "-10%"}}, {named("envelope", {{"decay", ""}, {"decay1", "500ms"}})}),
       named("soundshape", {{"name", ""}}, {named("ampeg", {{"decay1", "250ms"}})}),
       fixture::group({{"name", "Pads"},
                       {"fine", "10"},
                       {"volume", "-3 dB"},
                       {"pan", "-20%"},
                       {"soundshape", "2"},
                       {"playmode", " RELEASE "},
                       {"choke-group", "2.5"}},
                      {region({{"fine", "2.5"},
                               {"attenuation", "-6 dB"},
                               {"pan", "10%"},
                               {"low-key", "C3"},
                               {"matrix", ""},
                               {"shift", "-2.5"}},
                              {fixture::bounds("C4", "D4"), named("bounds", {{"high-key", "E4"}})}),
                       named("bounds", {{"low-key", "A0"}})}),
       fixture::group({{"name", ""}, {"playmode", "Normal"}},
                      {region({{"fine", "3.5"}, {"soundshape", "ss"}, {"matrix", "m1"}})}),
       fixture::group({{"playmode", "prerelease"}}, {region({{"fine", "-2.5"}})}),
       named("wavematrix", {{"id", "m1"}, {"path", "first.txmatrix"}}),
       named("wavematrix", {{"path", "anon.txmatrix"}}),
       named("wavematrix", {{"id", "m1"}, {"path", "second.txmatrix"}}), named("wavematrix", {{"id", "m2"}}),
       named("other", {}, {fixture::group({{"name", "hidden"}}, {})})}};
  fixture::write_file(dir / "Kit.v2.txprog", fixture::document("program", doc));
  // This file lies where the Matrices lookup finds it, and first.txmatrix is not written at all,
  // so a loaded m1 proves that the later path was used.
  fixture::write_file(dir / "Matrices" / "second.txmatrix", "<wavematrix><row value=\"0\"/></wavematrix>");
  fixture::write_file(dir / "anon.txmatrix", "<broken");
  testing::internal::CaptureStdout();
  const auto prog = parse_txprog_document((dir / "Kit.v2.txprog").string());
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(prog) << log;
  EXPECT_EQ(prog->txprog_dir, dir.path().string());
  EXPECT_EQ(prog->project_name, "Kit.v2");
  EXPECT_EQ(prog->extract_dir, prog->txprog_dir);
  ASSERT_EQ(prog->waves.size(), 1u);
  EXPECT_EQ(prog->waves.find("0")->path, "b.wav");

  ASSERT_EQ(prog->soundshapes.size(), 3u);
  const auto& shapes = prog->soundshapes.entries();
  // A shape without a usable id is keyed by its position among all shapes, so the third is "2"
  // although "ss" stands between.
  EXPECT_EQ(shapes[0].first, "0");
  EXPECT_EQ(shapes[1].first, "ss");
  EXPECT_EQ(shapes[2].first, "2");
  EXPECT_EQ(shapes[0].second.volume, 0.0);
  EXPECT_EQ(shapes[0].second.pan, std::nullopt);
  // Two aeg children merge value by value: attack 10ms survives from the first, and 200ms from the
  // second replaces 1 s. aeg_attrs keeps the last child's attributes alone.
  EXPECT_EQ(shapes[0].second.ampeg_attack, 0.01);
  EXPECT_EQ(shapes[0].second.ampeg_release, 0.2);
  EXPECT_EQ(shapes[0].second.aeg_attrs, (Json{{"release", "200ms"}}));
  // A decay that is present but empty reads 0 and shuts out decay1. The third shape has no decay,
  // so its decay1 of 250ms counts.
  EXPECT_EQ(shapes[1].second.ampeg_decay, 0.0);
  EXPECT_EQ(shapes[1].second.pan, -10.0);
  EXPECT_EQ(shapes[2].second.ampeg_decay, 0.25);

  ASSERT_EQ(prog->groups.size(), 3u);
  const TxGroup& g = prog->groups[0];
  // Case and outer spaces are ignored, but the word must match whole: "prerelease" in the third
  // group is no release.
  EXPECT_TRUE(g.release);
  EXPECT_EQ(g.choke, 2);
  ASSERT_TRUE(g.group_bounds);
  EXPECT_EQ(g.group_bounds->low, 21);
  ASSERT_EQ(g.regions.size(), 1u);
  const TxZone& z = g.regions[0];
  // 10 and 2.5 add up to 12.5, and halves go to the even neighbour: 12 here, 3.5 to 4 and -2.5 to
  // -2 in the other groups.
  EXPECT_EQ(z.fine_tune, 12);
  // The group's volume of -3 and the region's attenuation of -6 add up. Pan is summed likewise,
  // -20 and 10, but both parts stay readable beside the sum.
  EXPECT_EQ(z.volume_offset, -9.0);
  EXPECT_EQ(z.pan_offset, -10.0);
  EXPECT_EQ(z.group_pan, -20.0);
  EXPECT_EQ(z.region_pan, 10.0);
  EXPECT_EQ(z.soundshape_ref, "2");
  EXPECT_EQ(z.matrix_ref, std::nullopt);
  EXPECT_EQ(z.shift, -2);
  EXPECT_EQ(z.bounds.high, 64);  // the second bounds child
  EXPECT_EQ(z.bounds.low, 48);   // missing there: the region's own low-key
  EXPECT_EQ(prog->groups[1].name, "Group_2");
  EXPECT_FALSE(prog->groups[1].release);
  EXPECT_EQ(prog->groups[1].regions[0].fine_tune, 4);
  EXPECT_EQ(prog->groups[1].regions[0].soundshape_ref, "ss");
  EXPECT_EQ(prog->groups[1].regions[0].matrix_ref, "m1");
  EXPECT_EQ(prog->groups[2].name, "Group_3");
  EXPECT_FALSE(prog->groups[2].release);
  EXPECT_EQ(prog->groups[2].regions[0].fine_tune, -2);
  EXPECT_EQ(prog->groups[2].regions[0].soundshape_ref, std::nullopt);
  EXPECT_EQ(prog->zone_jobs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 0}, {2, 0}}));

  // One load per id, with the last path at the first position.
  const auto& paths = prog->matrix_paths.entries();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], (std::pair<std::optional<std::string>, std::string>{"m1", "second.txmatrix"}));
  EXPECT_EQ(paths[1].first, std::nullopt);
  EXPECT_EQ(paths[2], (std::pair<std::optional<std::string>, std::string>{"m2", ""}));
  const auto& matrices = prog->matrices.entries();
  ASSERT_EQ(matrices.size(), 3u);
  EXPECT_TRUE(matrices[0].second.has_value());
  EXPECT_FALSE(matrices[1].second.has_value());
  EXPECT_FALSE(matrices[2].second.has_value());
  // The broken file earns a warning. m2 names no path at all and stays without a matrix silently.
  EXPECT_EQ(prog->matrix_warnings,
            std::vector<std::string>{"Wave matrix 'anon.txmatrix' could not be read and was skipped."});
}

TEST(TxProgramDocument, EntryChecks) {
  ScratchDir dir("txprog");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(parse_txprog_document((dir / "none.txprog").string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TXPROG IMPORTER] File not found: " + (dir / "none.txprog").string() + "\n");
  // A folder gets past the "File not found" check and fails in the XML parser, hence the other
  // message.
  fs::create_directories(dir / "folder.txprog");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(parse_txprog_document((dir / "folder.txprog").string()));
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[TXPROG IMPORTER] XML parse error in "));
  // Bare names, another namespace and an extraction folder.
  fixture::Style bare;
  bare.prefixed = false;
  bare.ns = fixture::Ns::Other;
  fixture::write_file(dir / "p" / "bare.txprog",
                      fixture::document("program", fixture::program("P", {fixture::wave("0", "x/Hit.wav")}), bare));
  fixture::write_wav(dir / "extract" / "Samples" / "Hit.wav");
  // There is no folder x here; the sample is found by its leaf below Samples in the extraction
  // folder.
  const auto prog = parse_quiet(dir / "p" / "bare.txprog", (dir / "extract").string());
  ASSERT_TRUE(prog);
  EXPECT_EQ(prog->extract_dir, (dir / "extract").string());
  EXPECT_EQ(prog->waves.find("0")->resolved_path, (dir / "extract" / "Samples" / "Hit.wav").string());
  const auto relative = parse_quiet("no-such-folder-for-tests/x.txprog");
  EXPECT_FALSE(relative);
}

}  // namespace
}  // namespace qm::formats::tx16wx
