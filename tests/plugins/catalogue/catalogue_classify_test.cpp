// Manufacturer names and instrument/effect classification: the rule tables,
// metadata fixtures (moduleinfo.json, Info.plist in both encodings), byte
// fixtures for the binary token rules and the real test bundles.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "catalogue_support.hpp"
#include "plugins/catalogue/scanner/category_sources.hpp"
#include "plugins/catalogue/scanner/classify.hpp"
#include "plugins/catalogue/scanner/host_marks.hpp"
#include "plugins/catalogue/scanner/manufacturer.hpp"

namespace qm::plugins {
namespace {

using test::CatalogueSandbox;
using test::put_file;
namespace fs = std::filesystem;

// An Info.plist written by libplist: "AudioComponents" (a JSON-like
// description: array of {name, type} or a dictionary) and top-level texts.
void write_plist(const fs::path& bundle, const Json& top, bool binary) {
  plist_t root = plist_new_dict();
  // A std::function, captured by reference, lets the lambda call itself for nested values. What is
  // neither a text nor an array is taken as a dictionary, so the fixtures may hold only texts,
  // arrays and objects.
  std::function<plist_t(const Json&)> node = [&](const Json& v) -> plist_t {
    if (v.is_string()) return plist_new_string(v.get<std::string>().c_str());
    if (v.is_array()) {
      plist_t a = plist_new_array();
      // The array takes over the new node, as a dictionary does with its items, so freeing the
      // root at the end releases the whole tree.
      for (const auto& e : v) plist_array_append_item(a, node(e));
      return a;
    }
    plist_t d = plist_new_dict();
    for (const auto& [k, e] : v.items()) plist_dict_set_item(d, k.c_str(), node(e));
    return d;
  };
  for (const auto& [k, v] : top.items()) plist_dict_set_item(root, k.c_str(), node(v));
  // libplist allocates this buffer itself, and it has to be freed separately from the tree.
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &bytes, &length);
  } else {
    plist_to_xml(root, &bytes, &length);
  }
  // The length is passed because the binary encoding can contain zero bytes, at which a plain C
  // string would end.
  put_file(bundle / "Contents" / "Info.plist", std::string(bytes, length));
  std::free(bytes);
  plist_free(root);
}

// ---------------------------------------------------------------------------
// Manufacturer names

TEST(CatalogueManufacturer, NormalisationWalksTheTableInOrder) {
  // Each key must lead to its own display name. A new key placed behind one that already matches
  // its text, but has another display name, fails here.
  for (const auto& [key, display] : common_manufacturers()) {
    EXPECT_EQ(normalise_manufacturer(std::string(key)), display) << key;
  }
  // Matching works both ways: "Waves Audio Ltd" contains a key, while "Sonic" is itself contained
  // in one. Text that matches nothing is kept with its outer blanks removed, and blank text
  // becomes "Other / Unknown".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sonic", "Spectrasonics"},  // an earlier key holds the text
      {"Audio", "Audio Spillage"},
      {"Waves Audio Ltd", "Waves"},
      {"Steinberg Media Technologies GmbH", "Steinberg"},
      {"iZotope, Inc.", "iZotope"},
      {"  Acme Audio Works ", "Acme Audio Works"},
      {"Roland", "Roland Cloud"},
      {" \t ", "Other / Unknown"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(normalise_manufacturer(raw), expected) << raw;
}

TEST(CatalogueManufacturer, MakerFolderBelowAKeywordFolder) {
  // The answer is the folder right below the first keyword folder, so
  // "/a/VST3/Acme/VST3/Other/x.vst3" gives Acme, not Other. A plug-in lying directly in the
  // keyword folder has no maker. "Plug-Ins" below VST3 ends the search without an answer, whereas
  // "Components" lets it go on to Acme. The folder text is returned raw: blanks stay, and a
  // doubled slash gives an empty text, which is not the same as no answer.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/Library/VST3/FabFilter/Pro-Q 3.vst3", "FabFilter"},
      {"/Library/VST3/Pro-Q 3.vst3", std::nullopt},
      {"/Library/VST3/Plug-Ins/Acme/Pro.vst3", std::nullopt},
      {"/Library/VST3/Components/Acme/Pro.vst3", "Acme"},
      {"/a/VST3/Acme/VST3/Other/x.vst3", "Acme"},
      {"C:\\Program Files\\VSTPlugins\\Acme\\Synth.dll", "Acme"},
      // The standard Linux folders: ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3.
      {"/a/vst3/Acme/x.vst3", "Acme"},
      {"/home/u/.vst3/Acme/x.vst3", "Acme"},
      {"/usr/local/lib/vst3/Acme Audio/x.vst3", "Acme Audio"},
      {"/usr/lib/vst3/x.vst3", std::nullopt},
      {"/a/VstPlugins/ Spaced /x.so", " Spaced "},
      {"/a/VST3//x.vst3", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(mfg_from_directory_structure(path), expected) << path;
}

TEST(CatalogueManufacturer, SourcesInOrderWithTheFileNameLast) {
  CatalogueSandbox box;
  const fs::path vst3 = box.plugins() / "VST3";
  // Creates an empty Contents folder and no metadata, so only the folder and the file name are
  // left to name the maker.
  auto bundle = [&](const fs::path& p) {
    fs::create_directories(p / "Contents");
    return p.string();
  };
  EXPECT_EQ(get_plugin_manufacturer(bundle(vst3 / "FabFilter" / "Pro-Q 3.vst3")), "FabFilter");
  EXPECT_EQ(get_plugin_manufacturer(bundle(vst3 / "Pro-Q 3.vst3")), "Other / Unknown");
  // No maker folder lies between VST3 and the bundle, so the answer comes from the start of the
  // file name. "Pro-Q 3" above holds no known maker and stays unknown.
  EXPECT_EQ(get_plugin_manufacturer(bundle(vst3 / "ValhallaVintageVerb.vst3")), "Valhalla DSP");
  // The path ends in a slash, which leaves no file name to look at, although the folder's own name
  // would match a maker.
  EXPECT_EQ(get_plugin_manufacturer((box.plugins() / "Valhalla").string() + "/"), "Other / Unknown");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::string expected;
  };
  // The bundles lie in VST3/Maker, so an expected "Maker" means that the metadata gave nothing
  // usable and the folder decided. An empty vendor lets the next key of the same file speak, but a
  // vendor that is a number gives up the whole file: its "Waves" is ignored and the file in
  // Contents answers Acme.
  const std::vector<Case> cases = {
      {"vendor empty, manufacturer a company",
       {{"Contents/Resources/moduleinfo.json", R"({"vendor": "", "manufacturer": "Waves Audio Ltd"})"}},
       "Waves"},
      {"vendor a number: the next place",
       {{"Contents/Resources/moduleinfo.json", R"({"vendor": 5, "manufacturer": "Waves"})"},
        {"Contents/moduleinfo.json", R"({"Company": "Acme"})"}},
       "Acme"},
      {"a trailing comma (the JSON5 form) is read", {{"moduleinfo.json", R"({"vendor": "Acme",})"}}, "Acme"},
      {"the SDK's layout: comments, trailing commas, the factory's vendor",
       {{"Contents/Resources/moduleinfo.json",
         "// written by the SDK\n{\n  \"Name\": \"P\", /* the factory */\n  \"Factory Info\": {\"Vendor\": "
         "\"Acme Audio\", \"Flags\": {\"Unicode\": true,},},\n  \"Classes\": [],\n}\n"}},
       "Acme Audio"},
      {"comment marks inside a text are text",
       {{"moduleinfo.json", R"({"Factory Info": {"Vendor": "A//B /*C*/ \"D\","},})"}},
       "A//B /*C*/ \"D\","},
      {"a noise answer is skipped", {{"moduleinfo.json", R"({"vendor": "Components"})"}}, "Maker"},
      {"a byte-order mark", {{"moduleinfo.json", "\xEF\xBB\xBF{\"vendor\": \"Acme\"}"}}, "Maker"},
      {"bad bytes are replaced", {{"moduleinfo.json", "{\"vendor\": \"Ac\xFFme\"}"}}, "Ac\uFFFDme"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The number gives each row a new bundle, so no metadata from an earlier row is found.
    const fs::path b = vst3 / "Maker" / ("P" + std::to_string(n++) + ".vst3");
    fs::create_directories(b);
    for (const auto& [rel, content] : c.files) put_file(b / rel, content);
    EXPECT_EQ(get_plugin_manufacturer(b.string()), c.expected);
  }
}

TEST(CatalogueManufacturer, InfoPlistOnMacOnlyInBothEncodings) {
  CatalogueSandbox box;
  struct Case {
    const char* what;
    Json plist;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"component name before the identifier",
       {{"AudioComponents", {{{"name", "Apple: AUDelay"}, {"type", "aufx"}}}}, {"CFBundleIdentifier", "com.x.y"}},
       "Apple"},
      {"component name without a colon",
       {{"AudioComponents", {{{"name", "Delay"}}}}, {"CFBundleIdentifier", "org.acme.d"}},
       "acme"},
      {"reverse domain", {{"CFBundleIdentifier", "com.native-instruments.Kontakt"}}, "native-instruments"},
      {"two parts", {{"CFBundleIdentifier", "com.foo"}}, "com"},
      {"no reverse domain", {{"CFBundleIdentifier", "Foo.Bar.Baz"}}, "Foo"},
      {"copyright", {{"CFBundleGetInfoString", "Serum \u00a9 2020 Xfer Records"}}, "2020 Xfer Records"},
      {"human-readable copyright",
       {{"NSHumanReadableCopyright", "\u00a9 2000 A \u00a9 2019 Acme Audio "}},
       "2019 Acme Audio"},
      {"nothing", {{"CFBundleName", "X"}}, std::nullopt},
      {"first component not a dictionary",
       {{"AudioComponents", {"x"}}, {"CFBundleIdentifier", "com.a.b"}},
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Both encodings must give the same answer from the same content.
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (binary ? " (binary)" : " (XML)"));
      const fs::path b = box.plugins() / ("B" + std::to_string(n++) + ".component");
      write_plist(b, c.plist, binary);
      EXPECT_EQ(mfg_from_plist(b.string(), "darwin"), c.expected);
      // The platform is an argument, so one machine can test both sides: the same readable file
      // gives nothing under "linux".
      EXPECT_EQ(mfg_from_plist(b.string(), "linux"), std::nullopt);
    }
  }
  const fs::path kontakt = box.plugins() / "Kontakt.component";
  write_plist(kontakt, {{"CFBundleIdentifier", "com.native-instruments.Kontakt"}}, true);
  // The identifier alone yields "native-instruments", as in the table above. The full lookup also
  // sends it through the name table, hence the display name.
  EXPECT_EQ(get_plugin_manufacturer(kontakt.string(), "darwin"), "Native Instruments");
  // Cut off in the middle of a key: an unreadable list counts as no answer and must not throw.
  put_file(box.plugins() / "Broken.component" / "Contents" / "Info.plist", "<plist><dict><key>");
  EXPECT_EQ(mfg_from_plist((box.plugins() / "Broken.component").string(), "darwin"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Bundle metadata

TEST(CatalogueCategorySources, SubcategoryRoles) {
  // The leading part decides when it is one of the two words, so "Fx|Instrument" is an effect.
  // When another word leads, Instrument goes before Fx even if it stands later, as in
  // "Spatial|Fx|Instrument". Blanks around a part are ignored, but case counts, and a word inside
  // a longer part does not match.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"Instrument|Synth", "instrument"},
      {"Fx|Delay", "effect"},
      {"Fx", "effect"},
      {"Fx|Instrument", "effect"},
      {"Instrument|Fx", "instrument"},
      {"Spatial|Fx|Instrument", "instrument"},
      {" Instrument |Synth", "instrument"},
      {"Instrument|", "instrument"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"instrument|synth", std::nullopt},
      {"Fx-Delay", std::nullopt},
      {"Synth Instrument", std::nullopt},
      {"Spatial|FX", std::nullopt},
  };
  // The replacement text only labels a failure for the row without a value; the function itself
  // receives the empty optional.
  for (const auto& [text, role] : cases) EXPECT_EQ(subcategory_role(text), role) << text.value_or("<none>");
}

TEST(CatalogueCategorySources, ModuleInfoAtItsThreePlaces) {
  CatalogueSandbox box;
  // Contents/Resources is asked before the other two places. A file that yields no role passes the
  // question on to the next place.
  const std::string resources = "Contents/Resources/moduleinfo.json", contents = "Contents/moduleinfo.json",
                    top = "moduleinfo.json";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
  };
  // Within one file an instrument class outweighs an effect class, whatever their order. If no
  // part matches exactly, a search for the bare words follows, which is how "Fx-Delay" still
  // counts here although subcategory_role refuses it. A wrongly shaped class voids the whole file,
  // including an instrument already seen in it, and the next place is read. In the last row
  // moduleinfo.json is itself a folder, which counts as a place without an answer.
  const std::vector<Case> cases = {
      {"an effect class and an instrument class",
       {{resources,
         R"({"Classes": [{"Sub Categories": ["Fx", "Reverb"]}, {"Sub Categories": ["Instrument", "Synth"]}]})"}},
       "instrument"},
      {"one text", {{resources, R"({"Classes": [{"Sub Categories": "Fx|Reverb"}]})"}}, "effect"},
      {"substring fallback", {{resources, R"({"Classes": [{"Sub Categories": ["Synth Instrument"]}]})"}}, "instrument"},
      {"substring fallback for Fx", {{contents, R"({"Classes": [{"Sub Categories": ["Fx-Delay"]}]})"}}, "effect"},
      {"object keys", {{top, R"({"Classes": [{"Sub Categories": {"Fx": 1, "EQ": 2}}]})"}}, "effect"},
      {"nested values stay visible",
       {{top, R"({"Classes": [{"Sub Categories": [["Instrument"], 3]}]})"}},
       "instrument"},
      {"trailing commas repaired",
       {{resources, "{\"Classes\": [{\"Sub Categories\": [\"Fx\", \"EQ\",\n ],},\n],\n}"}},
       "effect"},
      {"no subcategories here, an effect one level up",
       {{resources, R"({"Classes": [{"Name": "X"}, {"Sub Categories": null}]})"},
        {contents, R"({"Classes": [{"Sub Categories": "Fx"}]})"}},
       "effect"},
      {"a class that is a text abandons the file",
       {{resources, R"({"Classes": [{"Sub Categories": "Instrument"}, "oops"]})"},
        {top, R"({"Classes": [{"Sub Categories": "Fx"}]})"}},
       "effect"},
      {"a class that is a text, nothing further",
       {{resources, R"({"Classes": [{"Sub Categories": "Instrument"}, "oops"]})"}},
       std::nullopt},
      {"Sub Categories true abandons the file",
       {{resources, R"({"Classes": [{"Sub Categories": true}]})"}},
       std::nullopt},
      {"Classes a text", {{resources, R"({"Classes": "Instrument"})"}}, std::nullopt},
      {"Classes empty text",
       {{resources, R"({"Classes": ""})"}, {top, R"({"Classes": [{"Sub Categories": "Fx"}]})"}},
       "effect"},
      {"byte-order mark", {{resources, "\xEF\xBB\xBF{\"Classes\": [{\"Sub Categories\": \"Fx\"}]}"}}, std::nullopt},
      // Real moduleinfo files are JSON5: their comments are read past.
      {"comments", {{resources, "// x\n{\"Classes\": [{\"Sub Categories\": \"Fx\"}]}"}}, "effect"},
      {"a folder in its place",
       {{resources + "/x", "{}"}, {top, R"({"Classes": [{"Sub Categories": "Fx"}]})"}},
       "effect"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path b = box.plugins() / ("M" + std::to_string(n++) + ".vst3");
    fs::create_directories(b);
    for (const auto& [rel, content] : c.files) put_file(b / rel, content);
    EXPECT_EQ(category_from_moduleinfo(b.string()), c.expected);
  }
  // A bundle that does not exist gives no answer and no error.
  EXPECT_EQ(category_from_moduleinfo((box.plugins() / "none.vst3").string()), std::nullopt);
}

TEST(CatalogueCategorySources, AudioUnitComponentTypes) {
  CatalogueSandbox box;
  // The first component decides: aufx followed by aumu is an effect. The type codes are compared
  // with their case, so "AUMU" gives nothing.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {{{"AudioComponents", {{{"type", "aufx"}}, {{"type", "aumu"}}}}}, "effect"},
      {{{"AudioComponents", {{{"type", "aumu"}}}}}, "instrument"},
      {{{"AudioComponents", {{{"type", "aumf"}}}}}, "effect"},
      {{{"AudioComponents", {{{"type", "AUMU"}}}}}, std::nullopt},
      {{{"AudioComponents", {{"type", "aumu"}}}}, std::nullopt},  // a dictionary
      {{{"CFBundleName", "x"}}, std::nullopt},
  };
  int n = 0;
  for (const auto& [plist, expected] : cases) {
    for (bool binary : {false, true}) {
      const fs::path b = box.plugins() / ("A" + std::to_string(n++) + ".component");
      // Each encoding gets a bundle of its own, so the second pass cannot read the first one's
      // file.
      write_plist(b, plist, binary);
      EXPECT_EQ(category_from_plist(b.string(), "darwin"), expected) << plist.dump();
      EXPECT_EQ(category_from_plist(b.string(), "linux"), std::nullopt);
    }
  }
  EXPECT_EQ(category_from_plist((box.plugins() / "none.component").string(), "darwin"), std::nullopt);
}

// ---------------------------------------------------------------------------
// VST3 binary

std::string bytes(std::initializer_list<std::string_view> parts) {
  // Each part is added with its explicit length, so a part that consists of a zero byte is kept.
  std::string out;
  for (auto p : parts) out.append(p.data(), p.size());
  return out;
}

TEST(CatalogueBinaryTokens, TokenRules) {
  using namespace std::string_view_literals;
  // Built with a length, because the plain literal "\0" would turn into an empty view and add
  // nothing.
  const std::string nul(1, '\0');
  // The names give the marker's distance from the zero byte, not the length of the padding. With
  // the zero byte at offset k, 19 filler bytes put the marker at k + 20, 60 put it at k + 61 and
  // 59 at k + 60.
  const std::string pad20(19, 'x'), pad61(60, 'x'), pad59(59, 'x');
  struct Case {
    std::string content;
    bool instrument;
    bool fx;
  };
  // A letter right before the token rules it out ("SFx|"), while a digit, an underscore or another
  // sign does not. After it, a "|" is enough for both tokens. Instrument also counts at the very
  // end of the content, or before a zero byte if a VST marker follows closely; a bare "Fx" does
  // not count in the rows that end with it or put a zero byte after it. A refused occurrence does
  // not stop the search, so a good one further on still counts.
  const std::vector<Case> cases = {
      {bytes({"\x01Instrument|Synth"}), true, false},
      {"Fx|Reverb", false, true},
      {bytes({"..Fx|Instrument", nul, "no marker here"}), false, true},
      {bytes({"..Fx|Instrument", nul, "VST 3"}), true, true},
      {bytes({"Instrument", nul, pad20, "VST "}), true, false},   // marker 20 bytes after the NUL
      {bytes({"Instrument", nul, pad61, "VST "}), false, false},  // 61: does not fit
      {bytes({"Instrument", nul, pad59, "VST "}), true, false},   // 60: the last place that fits
      {"abc Instrument", true, false},                            // the token ends the content
      {"abc|Instrument", true, false},
      {"Instruments|", false, false},
      {"Instrumental", false, false},
      {"Instrument |", false, false},
      {"MyInstrument|", false, false},
      {"SFx|", false, false},
      {"_Instrument|", true, false},
      {"1Fx|", false, true},
      {bytes({"Fx", nul}), false, false},
      {"Fx", false, false},
      {"MyInstrument|x Instrument|", true, false},  // a later occurrence is examined
      {"", false, false},
  };
  for (const auto& c : cases) {
    // Both tokens are checked on the same content because they are independent: one row expects
    // both to be found.
    EXPECT_EQ(has_vst3_subcategory(c.content, VST3_INSTRUMENT_TOKEN), c.instrument) << c.content;
    EXPECT_EQ(has_vst3_subcategory(c.content, VST3_FX_TOKEN), c.fx) << c.content;
  }
}

TEST(CatalogueBinaryTokens, CandidatesOfABundle) {
  CatalogueSandbox box;
  EXPECT_EQ(category_from_vst3_binary(QM_TEST_SYNTH_BUNDLE), "instrument");
  EXPECT_EQ(category_from_vst3_binary(QM_TEST_FX_BUNDLE), "effect");
  EXPECT_EQ(category_from_vst3_binary(QM_TEST_MULTI_BUNDLE), std::nullopt);
  const fs::path b = box.plugins();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
  };
  // The tokens of all candidates are taken together. An instrument token in the MacOS binary and
  // an effect token in the Linux one contradict each other, so there is no answer instead of the
  // first one found. The folder name must fit as well: "x86_64-win" is searched, "x86_64-windows"
  // is not.
  const std::vector<Case> cases = {
      {"mac binary", {{"Contents/MacOS/Plug", "Instrument|Synth"}}, "instrument"},
      {"a zero-length file is skipped", {{"Contents/MacOS/Empty", ""}, {"Contents/MacOS/Plug", "Fx|EQ"}}, "effect"},
      {"dot-named files are no candidates", {{"Contents/MacOS/.Plug", "Fx|EQ"}}, std::nullopt},
      {"windows binary", {{"Contents/x86_64-win/P.vst3", "Fx|EQ"}}, "effect"},
      {"windows folder of another name", {{"Contents/x86_64-windows/P.vst3", "Fx|EQ"}}, std::nullopt},
      {"linux binary", {{"Contents/aarch64-linux/P.so", "Instrument|x"}}, "instrument"},
      {"both tokens in two candidates",
       {{"Contents/MacOS/P", "Instrument|x"}, {"Contents/x-linux/P.so", "Fx|y"}},
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name carries characters that are special in file patterns. The binaries are found only
    // if the bundle's own path is taken literally.
    const fs::path bundle = b / ("[w*?] " + std::to_string(n++) + ".vst3");
    fs::create_directories(bundle / "Contents");
    for (const auto& [rel, content] : c.files) put_file(bundle / rel, content);
    EXPECT_EQ(category_from_vst3_binary(bundle.string()), c.expected);
  }
  // A .vst3 can also be a single file, which is then searched itself.
  put_file(b / "single.vst3", "Fx|Comp");
  EXPECT_EQ(category_from_vst3_binary((b / "single.vst3").string()), "effect");
  EXPECT_EQ(category_from_vst3_binary((b / "missing.vst3").string()), std::nullopt);
}

// ---------------------------------------------------------------------------
// Classification

TEST(CatalogueClassify, NameRulesAndBaseNames) {
  // FX counts as a word of its own between blanks, underscores or brackets, but not after a
  // hyphen, and "Effectrix" is no match either. The rows that expect nothing use the maker "Acme"
  // or none, so that no maker rule can answer in place of the name. Name and maker are compared
  // without their outer blanks.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> rules = {
      {"Spire", "", "instrument"},        {"  Spire ", "", "instrument"},
      {"Anything", "iZotope", "effect"},  {"Anything", " EastWest ", "instrument"},
      {"Serum FX", "", "effect"},         {"MFX Delay", "", "effect"},
      {"FX_Chain", "", "effect"},         {"Synth (FX)", "", "effect"},
      {"Synth-FX", "Acme", std::nullopt}, {"Effectrix", "Acme", std::nullopt},
      {"Phoenix", "Acme", std::nullopt},  {"SWAM Violin", "", "instrument"},
      {"swamviolin", "", std::nullopt},   {"WaveLab", "", "effect"},
  };
  for (const auto& [name, maker, expected] : rules) {
    EXPECT_EQ(category_from_name_rules(name, maker), expected) << name << " / " << maker;
  }
  // Endings for format, architecture and channel layout are removed again and again: "Pro-Q 3 x64
  // VST" loses "VST", then "x64". An ending such as "16out" goes as a whole, so the 7 in "Kontakt
  // 7 16out" stays. A name that is nothing but an ending is kept, since an empty base name would
  // join unrelated plug-ins. The result is in lower case.
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"Diva(x64)", "diva"},
      {"Serumvst", "serum"},
      {"Kontakt 7 16out", "kontakt 7"},
      {"Kontakt 7 8out", "kontakt 7"},
      {"Reverb (Stereo) (Mono)", "reverb"},
      {"Synth_x64", "synth"},
      {"Massive X", "massive x"},
      {"Pro-Q 3 x64 VST", "pro-q 3"},
      {"VST", "vst"},
      {"(Mono)", "(mono)"},
  };
  for (const auto& [name, base] : bases) EXPECT_EQ(base_name(name), base) << name;
}

// Fills in the four fields a record has in these tests. The default maker is the text for an
// unknown one, so a row is decided by its name, its files or its relatives unless it names a
// maker.
Json rec(const std::string& name, const std::string& type, const std::string& path,
         const std::string& maker = "Other / Unknown") {
  return Json{{"name", name}, {"path", path}, {"type", type}, {"manufacturer", maker}};
}

TEST(CatalogueClassify, SourcesByFormatAndPropagation) {
  CatalogueSandbox box;
  const fs::path b = box.plugins();
  // A VST3 whose binary says instrument: the name rule decides first.
  test::copy_bundle(QM_TEST_SYNTH_BUNDLE, b / "Reaktor 6 FX.vst3");
  // The records below may point to a bundle of another name: "Foo" reuses this one to get an
  // instrument binary, and "foo" the Pro-Q bundle to get an effect.
  test::copy_bundle(QM_TEST_SYNTH_BUNDLE, b / "Serum.vst3");
  test::copy_bundle(QM_TEST_FX_BUNDLE, b / "Pro-Q 3.vst3");
  // The same synth binary as in the Reaktor bundle, also under a name that ends in FX. Yet the
  // Kontakt record is expected to be an instrument and the Reaktor one an effect, so that ending
  // alone does not settle the category.
  test::copy_bundle(QM_TEST_SYNTH_BUNDLE, b / "Kontakt 7 FX.vst3");
  put_file(b / "Meta.vst3" / "moduleinfo.json", R"({"Classes": [{"Sub Categories": "Fx|EQ"}]})");
  // The VST2 "Foo" has no file to read and depends on the VST3 records with the same base name.
  // Base names ignore case, so both "Foo" and "foo" are its relatives; one is an instrument and
  // the other an effect, and it stays unknown. "Lonely" stays unknown because it has no relative
  // at all.
  PluginList plugins = {
      rec("Reaktor 6 FX", "VST3", (b / "Reaktor 6 FX.vst3").string()),
      rec("Serum", "AU", (b / "Serum.component").string()),
      rec("Serum", "VST3", (b / "Serum.vst3").string()),
      rec("Pro-Q 3 (Mono)", "VST2", (b / "ProQ.so").string()),
      rec("Pro-Q 3", "VST3", (b / "Pro-Q 3.vst3").string()),
      rec("Foo", "VST2", "/x/Foo.so"),
      rec("Foo", "VST3", (b / "Serum.vst3").string()),
      rec("foo", "VST3", (b / "Pro-Q 3.vst3").string()),
      rec("Kontakt 7 FX", "VST3", (b / "Kontakt 7 FX.vst3").string()),
      rec("My AUHook", "AU", "/x/h.component"),
      rec("WaveShell1-VST 14.12", "VST2", "/x/w.so"),
      rec("Meta", "VST3", (b / "Meta.vst3").string()),
      rec("Lonely", "VST2", "/x/Lonely.so"),
  };
  classify_plugins(plugins, box.settings());
  // In the order of the records above, five to a line: a record inserted there needs its answer at
  // the same place here.
  const std::vector<std::string> expected = {"effect",  "instrument", "instrument", "effect",     "effect",
                                             "unknown", "instrument", "effect",     "instrument", "effect",
                                             "effect",  "effect",     "unknown"};
  // An ASSERT and not an EXPECT, because the loop below indexes both lists and must not run if
  // their sizes differ.
  ASSERT_EQ(plugins.size(), expected.size());
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    EXPECT_EQ(plugins[i]["category"], expected[i]) << plugins[i]["name"];
    EXPECT_TRUE(plugins[i].contains("supported")) << "host marks close the step";
  }

  // The maker is empty but present, so the error comes from the missing name. A record without a
  // required field stops the step with a KeyError and does not quietly become "unknown".
  PluginList nameless = {Json{{"path", "/x"}, {"type", "VST3"}, {"manufacturer", ""}}};
  EXPECT_THROW(classify_plugins(nameless, box.settings()), KeyError);
  // The counterpart: the name is there and the manufacturer field is absent, which is an error
  // too, unlike an empty text.
  PluginList no_maker = {Json{{"name", "Plain"}, {"path", "/x"}, {"type", "VST2"}}};
  EXPECT_THROW(classify_plugins(no_maker, box.settings()), KeyError);
}

}  // namespace
}  // namespace qm::plugins
