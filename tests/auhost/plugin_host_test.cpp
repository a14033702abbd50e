// The one-shot verbs of the Audio Unit tool, its command line and its unit
// lookup, through the release program and the test build.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auhost/tool.hpp"
#include "auhost_support.hpp"
#include "common/files.hpp"
#include "common/project_version.hpp"
#include "platform/au/au.hpp"

namespace qm::test {
namespace {

// The first character lands in the highest byte, so "aufx" gives 0x61, 0x75, 0x66, 0x78 in that
// order. Text longer than four characters is cut, as "abcdef" shows, and empty and missing text
// both give four blanks.
TEST(AuFourCharCode, ShortAndMissingCodesArePaddedWithSpaces) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t code;
  } cases[] = {
      {"aufx", 0x61756678u},       {"abc", 0x61626320u},    {"", 0x20202020u},
      {std::nullopt, 0x20202020u}, {"abcdef", 0x61626364u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(au::four_char_code(c.text), c.code) << c.text.value_or("<missing>");
    // The way back through text must keep the padding: 0x61626320 has to come out with its
    // trailing blank, or coding it again would give another number.
    EXPECT_EQ(au::four_char_code(au::four_char_text(c.code)), c.code);
  }
}

// Two kinds of failure are kept apart by exit status: 2 for a command line without a verb, 1 for a
// verb that was understood but could not be carried out. Both still answer with a JSON reply.
TEST(PluginHostCommandLine, ReleaseToolHasNoAudioUnits) {
  auto usage = run_tool(QM_PLUGIN_HOST_PROGRAM, {}, "");
  EXPECT_EQ(usage.status, 2);
  ASSERT_TRUE(usage.reply);
  EXPECT_EQ((*usage.reply)["ok"], false);
  EXPECT_EQ((*usage.reply)["error"],
            "usage: quillmere-plugin-host <list-params|render|edit|serve> (JSON config on stdin)");

  // The configuration is well formed and names a fixture bundle, so the expected error is about
  // the platform and not about the input.
  for (const char* verb : {"list-params", "serve", "edit"}) {
    Json config = {{"pluginPath", au_fixture("QmTestGain")}};
    auto run = run_tool(QM_PLUGIN_HOST_PROGRAM, {verb}, to_json_text(config, JsonStyle::Protocol));
    EXPECT_EQ(run.status, 1) << verb;
    ASSERT_TRUE(run.reply) << run.out;
    EXPECT_EQ((*run.reply)["error"], "Audio Unit plug-ins are not available on this platform") << verb;
    // The client looks for this exact form of a failed reply.
    EXPECT_NE(run.out.find("\"ok\" : false"), std::string::npos) << run.out;
  }
}

// A person asking for help or the version gets plain text, status 0, and no
// unit is looked up.
TEST(PluginHostCommandLine, HelpAndVersionAnswerInPlainText) {
  for (const char* flag : {"--help", "-h"}) {
    auto run = run_tool(QM_PLUGIN_HOST_PROGRAM, {flag}, "");
    EXPECT_EQ(run.status, 0) << flag;
    // The whole output is compared, so a JSON reply or a stray line printed beside the help would
    // fail here.
    EXPECT_EQ(run.out, std::string(auhost::USAGE) + "\n\n" + auhost::HELP_TEXT + "\n") << flag;
  }
  auto version = run_tool(QM_PLUGIN_HOST_PROGRAM, {"--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillmere-plugin-host " + std::string(project_version()) + "\n");
}

// A word that is no verb (a mistyped option or command), a word after the
// verb, or help or the version beside a verb or another word, is refused
// with the usage and status 2 at once, with its input still open (a verb
// reads its whole input first), and loads no unit. The word named is the
// first that is no question.
TEST(PluginHostCommandLine, AnUnknownWordIsRefusedAtOnceWithTheUsage) {
  // The wording depends on the form and place of the word: a leading dash makes it an option, a
  // bare word in first place a command, and a bare word after a verb an argument. Help and version
  // words are passed over when the culprit is named, except after a verb, where "--help" itself is
  // the unknown option.
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"--verison"}, "unknown option '--verison'"},
      {{"--version", "--bogus"}, "unknown option '--bogus'"},
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
      {{"--bogus", "-h"}, "unknown option '--bogus'"},
      {{"render", "--bogus", "--version"}, "unknown option '--bogus'"},
      {{"probe"}, "unknown command 'probe'"},
      {{"--help", "probe"}, "unknown command 'probe'"},
      {{"list-params", "extra"}, "unknown argument 'extra'"},
      {{"serve", "--help"}, "unknown option '--help'"},
  };
  for (const std::string program : {QM_PLUGIN_HOST_PROGRAM, QM_TEST_PLUGIN_HOST_PROGRAM}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + " " + ::testing::PrintToString(c.args));
      std::vector<std::string> argv = c.args;
      argv.insert(argv.begin(), program);
      // Nothing is written to the process and its input is not closed, so a program that read its
      // input before checking its arguments would hang, and wait() would come back without a
      // status.
      HostProcess p(argv);
      const auto status = p.wait();
      ASSERT_TRUE(status.has_value()) << "still waiting with its input open";
      EXPECT_EQ(*status, 2);
      const std::string out = p.rest_of_output();
      EXPECT_NE(out.find("\"ok\" : false"), std::string::npos) << out;
      EXPECT_NE(out.find(c.named + "; " + auhost::USAGE), std::string::npos) << out;
      // With "--version --bogus" the refusal must replace the version text, not follow it.
      EXPECT_EQ(out.find(std::string(project_version())), std::string::npos) << out;
      // The complaint goes out twice in different forms: inside the JSON reply on standard output,
      // joined to the usage by "; ", and as plain lines on standard error.
      EXPECT_EQ(p.stderr_text(), "quillmere-plugin-host: " + c.named + "\n" + auhost::USAGE + "\n");
    }
  }
}

// Each row is a separate run with its own arguments and raw input text, compared with the complete
// error message. The render row that names no unit still expects the input file's error, so the
// input has to be opened before a missing unit is reported. The edit row uses the delay because
// DelayUnit offers no view, while GainUnit does.
TEST(PluginHostCommandLine, FatalErrorsOfTheTestBuild) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } cases[] = {
      {{"list-params"},
       "{\"pluginPath\": \"" + au_fixture("NotAnAU") + "\"}",
       "no AudioComponents in " + au_fixture("NotAnAU") + " \u2014 not an Audio Unit"},
      {{"list-params"},
       R"({"pluginPath": "/nonexistent/Nothing.component"})",
       "no AudioComponents in /nonexistent/Nothing.component \u2014 not an Audio Unit"},
      // No configuration at all: the defaults find nothing, with an empty name.
      {{"list-params"},
       "not json",
       "Audio Unit not registered with the system (type/subtype/manufacturer from the bundle did not match any "
       "installed component): "},
      // A three-letter subtype is padded with a blank and so names no unit.
      {{"list-params"},
       R"({"type": "aufx", "subtype": "QmG", "manufacturer": "QmTs"})",
       "Audio Unit not registered with the system (type/subtype/manufacturer from the bundle did not match any "
       "installed component): "},
      {{"render"}, "{\"pluginPath\": \"" + au_fixture("QmTestGain") + "\"}", "inputPath and outputPath are required"},
      {{"render"},
       R"({"inputPath": "/nonexistent/in.wav", "outputPath": "/tmp/x.wav"})",
       "cannot open input: /nonexistent/in.wav"},
      {{"edit"}, "{\"pluginPath\": \"" + au_fixture("QmTestDelay") + "\"}", "this Audio Unit exposes no Cocoa editor"},
  };
  for (const auto& c : cases) {
    auto run = run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, c.args, c.input);
    // The command line is valid in these rows, so the status is 1 and not the 2 of a usage error.
    EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.input;
    ASSERT_TRUE(run.reply) << run.out;
    EXPECT_EQ((*run.reply)["ok"], false);
    EXPECT_EQ((*run.reply)["error"], c.error) << c.input;
  }
}

// The request gives only a bundle path, so the type, subtype and manufacturer that find the unit
// must come from the bundle's property list. One bundle holds it as XML and the other in binary
// form, and both have to lead to a registered unit.
TEST(PluginHostListParams, DescribesParametersAndChoicesFromBinaryAndXmlBundles) {
  auto gain =
      run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"list-params"}, "{\"pluginPath\": \"" + au_fixture("QmTestGain") + "\"}");
  // This has to be an ASSERT, because the next line dereferences the reply, which may be absent
  // after a failed run.
  ASSERT_EQ(gain.status, 0) << gain.out;
  const Json& r = *gain.reply;
  // The name is the one the component was registered with. The unit's own name, which it writes
  // into its class info, is "QmTestGain" without the prefix.
  EXPECT_EQ(r["plugin"]["name"], "Quillmere: QmTestGain");
  // Codes are reported as plain numbers, not as four-character text.
  EXPECT_EQ(r["plugin"]["type"], 0x61756678u);
  EXPECT_EQ(r["plugin"]["subtype"], au::four_char_code("QmGn"));
  EXPECT_EQ(r["plugin"]["manufacturer"], au::four_char_code("QmTs"));
  ASSERT_EQ(r["parameters"].size(), 2u);
  EXPECT_EQ(r["parameters"][0]["name"], "Gain");
  EXPECT_EQ(r["parameters"][0]["value"], 1.0);
  EXPECT_EQ(r["parameters"][0]["max"], 2.0);
  EXPECT_EQ(r["parameters"][0]["indexed"], false);
  // A parameter without value names gets an empty array, so a reader of the reply can rely on the
  // key being there.
  EXPECT_EQ(r["parameters"][0]["choices"], Json::array());
  EXPECT_EQ(r["parameters"][1]["id"], 1);
  EXPECT_EQ(r["parameters"][1]["indexed"], true);
  // The order matters: the position of a choice is its parameter value, so "Hard" stands for 2.
  EXPECT_EQ(r["parameters"][1]["choices"], Json::array({"Off", "Soft", "Hard"}));

  // The delay's Info.plist is a binary property list.
  auto delay =
      run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"list-params"}, "{\"pluginPath\": \"" + au_fixture("QmTestDelay") + "\"}");
  ASSERT_EQ(delay.status, 0) << delay.out;
  EXPECT_EQ((*delay.reply)["parameters"][0]["name"], "Latency");
}

// GoogleTest builds a new fixture object for each test, so tests do not share a ScratchDir object
// and may reuse names such as in.wav.
class PluginHostRender : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(PluginHostRender, RendersAFileInBlocksAndReportsParametersAndState) {
  const std::string in = dir.path("in.wav");
  const std::string out = dir.path("out.wav");
  const std::string saved = dir.path("saved.plist");
  // The "s" suffix makes sox count samples, so the file has exactly 1000 frames. In blocks of 512
  // that would leave a short last block of 488, and the frame count checked below would show a
  // tail that was padded or dropped.
  sox("-r 44100 -n -r 44100 -c 1 -b 16 " + in + " synth 1000s sine 440 vol 0.25");
  // The three parameters take different paths. Gain 2 is the top of its range and still accepted,
  // "Nope" is no parameter of the unit, and "Loud" is not among the choices of Mode. Mode
  // therefore stays at Off, which the sample comparison at the end needs.
  Json config = {{"pluginPath", au_fixture("QmTestGain")},
                 {"inputPath", in},
                 {"outputPath", out},
                 {"saveStatePath", saved},
                 {"parameters", {{"Gain", 2}, {"Nope", 1}, {"Mode", "Loud"}}}};
  auto run = run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"render"}, to_json_text(config, JsonStyle::Protocol));
  ASSERT_EQ(run.status, 0) << run.out;
  const Json& r = *run.reply;
  EXPECT_EQ(r["inputFrames"], 1000);
  EXPECT_EQ(r["channels"], 1);
  EXPECT_EQ(r["sampleRate"], 44100.0);
  EXPECT_EQ(r["outputPath"], out);
  // The request, the value set and the value read back are reported separately, so a unit that
  // altered the value would show up in the reply.
  EXPECT_EQ(r["appliedParameters"]["Gain"]["requested"], 2);
  EXPECT_EQ(r["appliedParameters"]["Gain"]["set"], 2.0);
  EXPECT_EQ(r["appliedParameters"]["Gain"]["readback"], 2.0);
  EXPECT_EQ(r["appliedParameters"]["Gain"]["status"], 0);
  // Sorted on a copy so that the check does not rest on the order in which the tool went through
  // the parameters.
  Json unknown = r["unknownParameters"];
  std::sort(unknown.begin(), unknown.end());
  EXPECT_EQ(unknown, Json::array({"Mode (bad value)", "Nope"}));
  // These eight bytes open a binary property list, so the state is saved in that form and not as
  // XML.
  EXPECT_EQ(read_file(saved).substr(0, 8), "bplist00");
  EXPECT_EQ(r["state"]["saved"], std::filesystem::file_size(saved));

  EXPECT_EQ(shell("soxi -V1 -s " + out), "1000\n");
  EXPECT_EQ(shell("soxi -V1 -r " + out), "44100\n");
  EXPECT_EQ(shell("soxi -V1 -c " + out), "1\n");
  // The input has 16-bit samples, yet the output is written as floating point, so the gain is not
  // rounded to 16 bits on the way out.
  EXPECT_NE(shell("sndfile-info " + out).find("WAVE_FORMAT_IEEE_FLOAT"), std::string::npos);
  auto input = read_wav(in);
  auto output = read_wav(out);
  ASSERT_EQ(output.size(), 1000u);
  // With Mode at Off the unit only multiplies by 2, so each sample can be checked against its
  // input. The small tolerance would not hide a block that was shifted or repeated.
  for (std::size_t i = 0; i < output.size(); ++i) ASSERT_NEAR(output[i], 2.0f * input[i], 1e-6f) << i;
}

TEST_F(PluginHostRender, ATailIsLostUnlessTheInputCarriesSilence) {
  const std::string in = dir.path("burst.wav");
  const std::string out = dir.path("out.wav");
  // 0.05 s of tone then silence: the 0.1 s echo lands in the silence.
  sox("-r 48000 -n -r 48000 -c 2 -b 24 " + in + " synth 0.05 sine 1000 vol 0.5 pad 0 0.1");
  // The input lasts 0.05 + 0.1 = 0.15 s, which is 7200 frames at 48000 Hz. The output has the same
  // length, so the second echo, due from frame 9600, is not written.
  Json config = {{"pluginPath", au_fixture("QmTestDelay")}, {"inputPath", in}, {"outputPath", out}};
  auto run = run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"render"}, to_json_text(config, JsonStyle::Protocol));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ((*run.reply)["channels"], 2);
  EXPECT_EQ(shell("soxi -V1 -r " + out), "48000\n");
  auto output = read_wav(out);
  ASSERT_EQ(output.size(), 2u * 7200u);
  float echo = 0.0f;
  // The echo starts 0.1 s after the tone, at frame 4800, and lasts 2400 frames up to the end.
  // Samples are interleaved, so index 2 * f reads the first channel. The expected peak is the
  // tone's 0.5 times the feedback of 0.5, which is 0.25.
  for (std::size_t f = 4800; f < 7200; ++f) echo = std::max(echo, std::fabs(output[2 * f]));
  EXPECT_NEAR(echo, 0.25f, 0.01f);
}

TEST_F(PluginHostRender, FailedWritesAreFatalAndLeaveNoOutput) {
  const std::string in = dir.path("in.wav");
  sox("-r 44100 -n -r 44100 -c 1 " + in + " synth 100s sine 440");
  struct Case {
    std::string output;
    std::string save;
    std::string error;
  } cases[] = {
      {"/nonexistent/out.wav", "", "cannot create output: /nonexistent/out.wav"},
      {dir.path("out.wav"), "/nonexistent/state.plist", "cannot write state: /nonexistent/state.plist"},
  };
  for (const auto& c : cases) {
    Json config = {{"pluginPath", au_fixture("QmTestGain")}, {"inputPath", in}, {"outputPath", c.output}};
    // The key is left out when no path is given, so the first row fails on its output alone and
    // the second on its state alone.
    if (!c.save.empty()) config["saveStatePath"] = c.save;
    auto run = run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"render"}, to_json_text(config, JsonStyle::Protocol));
    EXPECT_EQ(run.status, 1);
    ASSERT_TRUE(run.reply) << run.out;
    EXPECT_EQ((*run.reply)["error"], c.error);
  }
  // Nothing besides the files this test made.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.root)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(PluginHostRender, ListParamsShowsTheValuesOfARestoredState) {
  const std::string state = dir.path("state.plist");
  // A state written by the tool itself, as XML this time (any format is read).
  plist_t dict = plist_new_dict();
  // The three codes must be unsigned integers equal to the unit's own, because
  // TestUnit::set_class_info refuses the state otherwise.
  plist_dict_set_item(dict, "type", plist_new_uint(au::four_char_code("aufx")));
  plist_dict_set_item(dict, "subtype", plist_new_uint(au::four_char_code("QmGn")));
  plist_dict_set_item(dict, "manufacturer", plist_new_uint(au::four_char_code("QmTs")));
  plist_t data = plist_new_dict();
  // Parameter values have to be real nodes stored under the parameter's name; the unit passes over
  // a node of another type and keeps its current value.
  plist_dict_set_item(data, "Gain", plist_new_real(0.25));
  plist_dict_set_item(data, "Mode", plist_new_real(2.0));
  // The outer dictionary owns the inner one from here on, so the single plist_free below releases
  // both.
  plist_dict_set_item(dict, "data", data);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the tool is started.
  std::ofstream(state) << std::string(xml, length);
  plist_to_xml_free(xml);
  plist_free(dict);

  Json config = {{"pluginPath", au_fixture("QmTestGain")}, {"statePath", state}};
  auto run = run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"list-params"}, to_json_text(config, JsonStyle::Protocol));
  ASSERT_EQ(run.status, 0) << run.out;
  // Both values differ from the defaults of 1 and 0, so they can only come from the state file.
  // They are exact in binary, which allows comparing without a tolerance.
  EXPECT_EQ((*run.reply)["parameters"][0]["value"], 0.25);
  EXPECT_EQ((*run.reply)["parameters"][1]["value"], 2.0);
}

}  // namespace
}  // namespace qm::test
