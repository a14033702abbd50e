// What a bake request may name: the refusals in their order, the accepted
// forms, the plug-in reference grammar, the search roots and containment.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/paths.hpp"
#include "native_bake_support.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"

namespace qm::test {
namespace {

using plugins::BakeRequestError;
using plugins::validate_request;
namespace detail = plugins::bake_detail;

// Builds real files, bundles and links in a scratch folder and hands request payloads to
// validate_request, comparing the exact refusal text or the values that come out. The fixture
// supplies one payload that passes, and each refusal case spoils a fresh copy of it, so the
// message shows which check spoke first. The tests after the fixture's own call the reference
// grammar, the containment check and the reader of the search root list directly, because
// validate_request relies on the same rules.
const std::string kClass = "0123456789abcdefABCDEF0123456789";

// The test framework builds a new fixture object for each test, so links and folders that one test
// adds to the tree do not reach another.
class BakeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The upper-case extension is part of the test: payloads from valid() name this file, so the
    // accepted cases also show that the audio check ignores letter case.
    write_text(dir.root / "take.WAV", "RIFF");
    // To the filesystem library a name that is just .wav is a stem with no extension, so this
    // regular file has to fail the audio check.
    write_text(dir.root / ".wav", "RIFF");
    write_text(dir.root / "notes.txt", "text");
    // The target is a WAV that would pass, so a refusal of this path can come from nothing but its
    // being a link.
    fs::create_symlink(dir.root / "take.WAV", dir.root / "link.wav");
    // Bundles are folders, and empty ones are enough here, since the accepted cases pass without
    // any plug-in being loaded.
    fs::create_directories(dir.root / "roots" / "Fx.vst3" / "Contents");
    fs::create_directories(dir.root / "roots" / "X.VST3");
    fs::create_directories(dir.root / "roots" / "Comp.component");
    // This one exists and lies inside the root, which leaves its kind as the sole ground for
    // refusing it.
    fs::create_directories(dir.root / "roots" / "Plug.dll");
    fs::create_directories(dir.root / "outside" / "Other.vst3");
    // By its text this path is inside the roots, while its real path is under outside, so it tells
    // a comparison of real paths from one of strings.
    fs::create_directory_symlink(dir.root / "outside" / "Other.vst3", dir.root / "roots" / "Link.vst3");
    roots = {(dir.root / "roots").string()};
  }
  std::string source() const { return (dir.root / "take.WAV").string(); }
  std::string fx() const { return (dir.root / "roots" / "Fx.vst3").string(); }
  // The smallest payload that passes: one slot and no state, bypass, tail or tempo. It is returned
  // by value, so a case can edit its copy freely.
  Json valid() const {
    return {{"source_path", source()}, {"chain", Json::array({{{"slot", 0}, {"plugin_path", fx()}}})}};
  }
  BakeScratch dir;
  std::vector<std::string> roots;
};

// The edits put one fault into the payload, apart from a few cases that put in two to fix which
// check runs first. The texts are compared whole, so rewording a message means changing it here
// too.
TEST_F(BakeRequestTest, RefusalsNameTheFirstFailedCheck) {
  using Edit = std::function<void(Json&)>;
  // Returns a reference, so an assignment through it changes the payload itself and not a copy of
  // the entry.
  auto entry = [](Json& p) -> Json& { return p["chain"][0]; };
  const std::string s = dir.root.string();
  // The edits capture entry, s and the fixture by reference, which holds because the table is run
  // within this same function.
  struct Case {
    const char* what;
    Edit edit;
    const char* message;
  } cases[] = {
      {"array body", [](Json& p) { p = Json::array(); }, "request body must be an object"},
      {"relative source", [](Json& p) { p["source_path"] = "take.wav"; }, "source_path must be an absolute path"},
      {"numeric source", [](Json& p) { p["source_path"] = 5; }, "source_path must be an absolute path"},
      {"missing source", [](Json& p) { p.erase("source_path"); }, "source_path must be an absolute path"},
      {"control character", [&](Json& p) { p["source_path"] = s + "/a\x01.wav"; },
       "source_path contains a control character"},
      {"link to a WAV", [&](Json& p) { p["source_path"] = s + "/link.wav"; }, "source_path is not a regular file"},
      {"missing file", [&](Json& p) { p["source_path"] = s + "/none.wav"; }, "source_path is not a regular file"},
      {"folder", [&](Json& p) { p["source_path"] = s + "/roots"; }, "source_path is not a regular file"},
      {"name without extension", [&](Json& p) { p["source_path"] = s + "/.wav"; }, "source_path is not an audio file"},
      {"text file", [&](Json& p) { p["source_path"] = s + "/notes.txt"; }, "source_path is not an audio file"},
      // The source is checked before the tail.
      {"source before tail",
       [&](Json& p) {
         p["source_path"] = s + "/notes.txt";
         // Alone, 99 would be refused with the range message, since the limit is 30.
         p["tail_seconds"] = 99;
       },
       "source_path is not an audio file"},
      {"tail in a list", [](Json& p) { p["tail_seconds"] = Json::array({"2"}); }, "tail_seconds must be a number"},
      {"tail text", [](Json& p) { p["tail_seconds"] = "two"; }, "tail_seconds must be a number"},
      {"tail too long", [](Json& p) { p["tail_seconds"] = 30.0001; }, "tail_seconds must be between 0 and 30"},
      {"negative tail", [](Json& p) { p["tail_seconds"] = -0.5; }, "tail_seconds must be between 0 and 30"},
      {"tail text nan", [](Json& p) { p["tail_seconds"] = "nan"; }, "tail_seconds must be between 0 and 30"},
      {"tail text infinity", [](Json& p) { p["tail_seconds"] = " inf "; }, "tail_seconds must be between 0 and 30"},
      {"no chain", [](Json& p) { p.erase("chain"); }, "chain must list at least one loaded slot"},
      {"empty chain", [](Json& p) { p["chain"] = Json::array(); }, "chain must list at least one loaded slot"},
      {"chain object", [](Json& p) { p["chain"] = Json::object(); }, "chain must list at least one loaded slot"},
      // Nine entries are refused before any entry is looked at.
      {"nine entries", [](Json& p) { p["chain"] = Json(std::vector<int>(9, 1)); }, "chain may hold at most 8 slots"},
      {"entry not an object", [](Json& p) { p["chain"][0] = 3; }, "chain entries must be objects"},
      {"slot 8", [&](Json& p) { entry(p)["slot"] = 8; }, "slot must be an integer 0..7"},
      {"slot -1", [&](Json& p) { entry(p)["slot"] = -1; }, "slot must be an integer 0..7"},
      {"slot true", [&](Json& p) { entry(p)["slot"] = true; }, "slot must be an integer 0..7"},
      {"slot 3.0", [&](Json& p) { entry(p)["slot"] = 3.0; }, "slot must be an integer 0..7"},
      {"slot text", [&](Json& p) { entry(p)["slot"] = "1"; }, "slot must be an integer 0..7"},
      {"slot twice",
       [&](Json& p) {
         // Set before the copy is taken, so both entries carry slot 2 and the number in the
         // message can be told from the default 0.
         entry(p)["slot"] = 2;
         // The copy is identical, so both entries pass their own checks and the repeated slot is
         // all that is left to refuse.
         p["chain"].push_back(entry(p));
       },
       "slot 2 listed twice"},
      {"relative plug-in", [&](Json& p) { entry(p)["plugin_path"] = "Fx.vst3"; },
       "plugin_path must be an absolute path"},
      {"plug-in control", [&](Json& p) { entry(p)["plugin_path"] = fx() + "\x7f"; },
       "plugin_path contains a control character"},
      {"31 digits", [&](Json& p) { entry(p)["plugin_path"] = fx() + "|class=" + kClass.substr(1); },
       "plugin_path names a malformed plug-in class"},
      {"33 digits", [&](Json& p) { entry(p)["plugin_path"] = fx() + "|class=" + kClass + "0"; },
       "plugin_path names a malformed plug-in class"},
      {"letter g", [&](Json& p) { entry(p)["plugin_path"] = fx() + "|class=g" + kClass.substr(1); },
       "plugin_path names a malformed plug-in class"},
      {"marker twice", [&](Json& p) { entry(p)["plugin_path"] = fx() + "|class=" + kClass + "|class=" + kClass; },
       "plugin_path must be a .vst3 or .component bundle"},
      {"other kind", [&](Json& p) { entry(p)["plugin_path"] = s + "/roots/Plug.dll"; },
       "plugin_path must be a .vst3 or .component bundle"},
      {"not installed", [&](Json& p) { entry(p)["plugin_path"] = s + "/roots/None.vst3"; },
       "plugin_path is not an installed plug-in"},
      {"outside roots", [&](Json& p) { entry(p)["plugin_path"] = s + "/outside/Other.vst3"; },
       "plugin_path is outside the plug-in search paths"},
      {"link out of the roots", [&](Json& p) { entry(p)["plugin_path"] = s + "/roots/Link.vst3"; },
       "plugin_path is outside the plug-in search paths"},
      {"state after pad", [&](Json& p) { entry(p)["state_b64"] = "AB=C"; }, "state_b64 must be a base64 string"},
      {"three pads", [&](Json& p) { entry(p)["state_b64"] = "A==="; }, "state_b64 must be a base64 string"},
      {"state number", [&](Json& p) { entry(p)["state_b64"] = 5; }, "state_b64 must be a base64 string"},
      {"state newline", [&](Json& p) { entry(p)["state_b64"] = "QUJD\n"; }, "state_b64 must be a base64 string"},
      {"all bypassed", [&](Json& p) { entry(p)["bypass"] = true; }, "every slot is bypassed - nothing to bake"},
      // Every entry passes its own checks before the bypass verdict.
      {"bypass after entries",
       [&](Json& p) {
         entry(p)["bypass"] = true;
         p["chain"].push_back({{"slot", 1}, {"plugin_path", "x.vst3"}});
       },
       "plugin_path must be an absolute path"},
      {"tempo text", [](Json& p) { p["tempo"] = "120"; }, "tempo must be a number of beats per minute"},
      {"tempo true", [](Json& p) { p["tempo"] = true; }, "tempo must be a number of beats per minute"},
      {"tempo infinite", [](Json& p) { p["tempo"] = std::numeric_limits<double>::infinity(); },
       "tempo must be a number of beats per minute"},
  };
  for (const Case& c : cases) {
    // A fresh payload per case keeps one edit from adding its fault to the next.
    Json payload = valid();
    c.edit(payload);
    EXPECT_BAKE_FAILURE(validate_request(payload, roots), c.message);
  }
  // Without usable roots every plug-in lies outside them.
  EXPECT_BAKE_FAILURE(validate_request(valid(), std::vector<std::string>{}),
                      "plugin_path is outside the plug-in search paths");
  // The error is an invalid-value error the route tells apart.
  EXPECT_THROW(validate_request(Json::array(), roots), ValueError);
}

// Covers the loose forms a payload may use and what each becomes. Odd tails are converted, tempos
// are pulled into range, and paths come back as they were written.
TEST_F(BakeRequestTest, AcceptedFormsAndTheirValues) {
  // Null, empty text and false all mean no tail, text is trimmed and read as a number, and true
  // counts as 1. The value 30 is the inclusive upper end: 30.0001 is among the refusals.
  struct Tail {
    Json value;
    double expected;
  } tails[] = {{nullptr, 0.0}, {0, 0.0},       {"", 0.0},   {false, 0.0},
               {"2.5", 2.5},   {" 2.5 ", 2.5}, {true, 1.0}, {30, 30.0}};
  for (const Tail& t : tails) {
    Json payload = valid();
    payload["tail_seconds"] = t.value;
    EXPECT_EQ(validate_request(payload, roots).tail_seconds, t.expected) << t.value;
  }
  // Leaving the key out gives the same result as sending null.
  EXPECT_EQ(validate_request(valid(), roots).tail_seconds, 0.0);

  // Unlike the tail, a number outside the range is not refused but moved to the nearest end of 30
  // to 300: 20 becomes 30 and 500 becomes 300. Null leaves the tempo unset, which differs from any
  // number.
  struct Tempo {
    Json value;
    std::optional<double> expected;
  } tempos[] = {{20, 30.0}, {500, 300.0}, {120, 120.0}, {97.5, 97.5}, {nullptr, std::nullopt}};
  for (const Tempo& t : tempos) {
    Json payload = valid();
    payload["tempo"] = t.value;
    EXPECT_EQ(validate_request(payload, roots).tempo, t.expected) << t.value;
  }

  const std::string s = dir.root.string();
  Json payload = valid();
  // Unknown keys are passed over both here and inside an entry, as with "other" below.
  payload["extra"] = "ignored";
  // The slots are sent as 3, 0, 7, 5 to show that the chain keeps the order of the list and is not
  // sorted by slot number. One bypassed entry is fine as long as another is live.
  payload["chain"] = Json::array({
      {{"slot", 3}, {"plugin_path", s + "/roots/X.VST3"}, {"state_b64", ""}, {"bypass", 1}},
      {{"slot", 0}, {"plugin_path", fx() + "/"}, {"state_b64", nullptr}, {"other", 1}},
      {{"slot", 7}, {"plugin_path", fx() + "|class=" + kClass}, {"state_b64", "QUI="}},
      {{"slot", 5}, {"plugin_path", s + "/roots/Comp.component"}, {"state_b64", "QUJD"}, {"bypass", ""}},
  });
  const plugins::BakeRequest request = validate_request(payload, roots);
  EXPECT_EQ(request.source_path, source());
  // The payload sends no gain, and a validated request then has 0 dB.
  EXPECT_EQ(request.input_gain_db, 0.0);
  // Empty and null states both turn into no state, while "QUI=" stays as base64 text. Bypass goes
  // by truth value, so 1 is true and empty text is false. The trailing slash and the class suffix
  // survive, so code that needs the bundle folder must take it out of the reference first.
  const std::vector<plugins::ChainSlot> expected = {
      {3, s + "/roots/X.VST3", std::nullopt, true},
      {0, fx() + "/", std::nullopt, false},
      {7, fx() + "|class=" + kClass, "QUI=", false},
      {5, s + "/roots/Comp.component", "QUJD", false},
  };
  EXPECT_EQ(request.chain, expected);

  // The texts as sent, not resolved paths, even through a linked root.
  fs::create_directory_symlink(dir.root / "roots", dir.root / "linked-roots");
  // The real path of this plug-in lies under roots, so it passes containment although its text
  // names another folder.
  Json linked = valid();
  linked["chain"][0]["plugin_path"] = s + "/linked-roots/Fx.vst3";
  EXPECT_EQ(validate_request(linked, roots).chain[0].plugin_path, s + "/linked-roots/Fx.vst3");
}

// The function works on the text alone, as /P does not have to exist. It cuts at the last class
// marker and gives the part before it if exactly 32 hex digits follow, or nothing if they do not.
// With two markers just the last is cut, and what remains no longer ends in .vst3, which is why a
// request with a doubled marker is refused for its bundle kind and not for a malformed class.
TEST(BakePluginReference, BundlePathOfAReference) {
  // Has 32 digits, so substr(1) gives 31 and one more digit gives 33, the two lengths next to the
  // accepted one.
  const std::string id = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string ref;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/P/Multi.vst3", "/P/Multi.vst3"},
      {"/P/Multi.vst3|class=" + id, "/P/Multi.vst3"},
      {"/P/Multi.vst3|class=", std::nullopt},
      {"/P/Multi.vst3|class=" + id.substr(1), std::nullopt},
      {"/P/Multi.vst3|class=" + id + "0", std::nullopt},
      {"/P/Multi.vst3|class=" + id + "|class=" + id, "/P/Multi.vst3|class=" + id},
  };
  for (const Case& c : cases) EXPECT_EQ(plugins::plugin_bundle_path(c.ref), c.bundle) << c.ref;
}

// The links in the path are resolved before it is compared, while the root is taken as given. A
// root with a trailing slash or a relative one therefore matches nothing, so roots have to arrive
// absolute and normalized.
TEST(BakePluginRoots, ContainmentComparesWholeComponentsOfRealPaths) {
  BakeScratch dir;
  const std::string s = dir.root.string();
  fs::create_directories(dir.root / "a" / "b" / "x.vst3");
  // The name bc begins with b, so a plain prefix test on strings would wrongly put y.vst3 inside
  // /a/b.
  fs::create_directories(dir.root / "a" / "bc" / "y.vst3");
  // Reaching y.vst3 through this link gives the real path /a/bc/y.vst3, which is inside bc and
  // outside b.
  fs::create_directory_symlink(dir.root / "a" / "bc", dir.root / "a" / "b" / "via");
  struct Case {
    std::string path;
    std::string root;
    bool inside;
  } cases[] = {
      {s + "/a/b/x.vst3", s + "/a/b", true},      {s + "/a/b", s + "/a/b", true},
      {s + "/a/bc/y.vst3", s + "/a/b", false},    {s + "/a/b/x.vst3", s + "/a/b/", false},
      {s + "/a/b/via/y.vst3", s + "/a/b", false}, {s + "/a/b/via/y.vst3", s + "/a/bc", true},
      {s + "/a/b/x.vst3", "a/b", false},          {s + "/a/b/x.vst3", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::under(c.path, {c.root}), c.inside) << c.path << " in " << c.root;
  // One matching root is enough, wherever it stands in the list, and the plug-in may lie several
  // levels below it.
  EXPECT_TRUE(detail::under(s + "/a/b/x.vst3", {"a", s + "/zz", s + "/a"}));
}

// Order and repeats are kept: the link and its second mention both resolve to /real, and both stay
// in the result.
TEST(BakePluginRoots, ListFileEntriesAreTrimmedExpandedAndResolved) {
  BakeScratch dir;
  fs::create_directories(dir.root / "real");
  fs::create_directory_symlink(dir.root / "real", dir.root / "link");
  const std::string s = dir.root.string();
  const std::string file = dir.path("plugin_search_paths.json");
  // Eight entries go in and four come out. The empty and blank texts, the number and the null are
  // dropped one by one without spoiling the rest of the list, and /real/../gone is normalized
  // although no such folder exists.
  write_text(file, "[\"  " + s + "/link  \", \"\", \"   \", 5, null, \"~/Plug-Ins\", \"" + s + "/real/../gone\", \"" +
                       s + "/link\"]");
  // The home folder differs between machines, so the expected value is worked out with the helpers
  // instead of being written down.
  EXPECT_EQ(plugins::plugin_search_roots(file),
            (std::vector<std::string>{s + "/real", real_path(expand_user("~/Plug-Ins")), s + "/gone", s + "/real"}));
  // An object, broken JSON and a bare string all give an empty list and no exception.
  for (const char* text : {"{\"a\": 1}", "not json", "\"/x\""}) {
    write_text(file, text);
    EXPECT_TRUE(plugins::plugin_search_roots(file).empty()) << text;
  }
  EXPECT_TRUE(plugins::plugin_search_roots(dir.path("missing.json")).empty());
}

}  // namespace
}  // namespace qm::test
