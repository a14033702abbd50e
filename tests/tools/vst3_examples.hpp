#pragma once
// The VST3 SDK's example plug-ins, built from their public sources: real
// plug-ins with the traits of plug-ins in the wild, beside the project's own
// fixtures. They lie read-only in shared/vst3-examples beside the checkout
// (QM_VST3_EXAMPLES_DIR); a test copies the bundles it loads to a folder the
// product loads plug-ins from. A test skips, saying why, only where the
// folder is truly absent.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/tools/test_paths.hpp"

namespace qm::testing {

// One class of an example bundle: the bundle's folder name, the class's
// name and id as the factory lists them.
struct Vst3ExampleClass {
  const char* bundle;
  const char* name;
  const char* id;
  // The class path the product takes for it: "<bundle>|class=<id>".
  std::string path_in(const std::filesystem::path& folder) const { return (folder / bundle).string() + "|class=" + id; }
};

namespace vst3_examples {
inline constexpr const char* MDA = "mda-vst3.vst3";
inline constexpr const char* ADELAY = "adelay.vst3";
inline constexpr const char* AGAIN = "again.vst3";
inline constexpr const char* AGAIN_SAMPLE_ACCURATE = "again-sample-accurate.vst3";
inline constexpr const char* HOST_CHECKER = "host-checker.vst3";
inline constexpr const char* NOTE_EXPRESSION = "note-expression-synth.vst3";

// The instruments.
inline const Vst3ExampleClass DX10{MDA, "mda DX10", "5653544D4441786D6461206478313000"};
inline const Vst3ExampleClass JX10{MDA, "mda JX10", "5653544D44416A6D6461206A78313000"};
inline const Vst3ExampleClass PIANO{MDA, "mda Piano", "5653544D4441706D6461207069616E6F"};
inline const Vst3ExampleClass EPIANO{MDA, "mda EPiano", "5653544D4441656D646120657069616E"};
inline const Vst3ExampleClass NOTE_EXPRESSION_SYNTH{NOTE_EXPRESSION, "Note Expression Synth",
                                                    "6EE65CD1B83A4AF480AA7929AEA6B8A0"};
// "Fx|Instrument", checking the thread of every call.
inline const Vst3ExampleClass HOST_CHECKER_CLASS{HOST_CHECKER, "VST3 Host Checker", "23FC190E02DD4499A8D2230E50617DA3"};
// Effects.
inline const Vst3ExampleClass OVERDRIVE{MDA, "mda Overdrive", "5653546D64614F6D6461206F76657264"};
inline const Vst3ExampleClass DELAY{MDA, "mda Delay", "5653546D6461796D64612064656C6179"};
inline const Vst3ExampleClass AMBIENCE{MDA, "mda Ambience", "AF799E3AC94B444AB5B24FD5D3E3F9E4"};
inline const Vst3ExampleClass DYNAMICS{MDA, "mda Dynamics", "5653546D64614E6D64612064796E616D"};
inline const Vst3ExampleClass RINGMOD{MDA, "mda RingMod", "5653546D6461526D64612072696E676D"};
inline const Vst3ExampleClass SUB_BASS{MDA, "mda Sub-Bass Synthesizer", "5653546D6461426D6461207375626261"};
inline const Vst3ExampleClass ADELAY_CLASS{ADELAY, "ADelay", "0CDBB66985D548A9BFD8371909D24BB3"};
inline const Vst3ExampleClass AGAIN_CLASS{AGAIN, "AGain VST3", "84E8DE5F92554F5396FAE4133C935A18"};
inline const Vst3ExampleClass AGAIN_SAMPLE_ACCURATE_CLASS{AGAIN_SAMPLE_ACCURATE, "AGain Sample Accurate",
                                                          "C18D3C1E719E4E29924D3ECAA5E4DA18"};
// Its second class: a processor that refuses the state it gives.
inline const Vst3ExampleClass ADVANCED_TUTORIAL{AGAIN_SAMPLE_ACCURATE, "Advanced Tutorial",
                                                "CC48BF25529043DA80223510FFE8BD02"};
}  // namespace vst3_examples

// Why the examples cannot be used here (their folder is absent), or empty:
// a test skips with this text only then.
inline std::string vst3_examples_missing() {
  const std::filesystem::path dir(::qm::test_paths::vst3_examples());
  std::error_code ec;
  if (std::filesystem::is_directory(dir / vst3_examples::MDA, ec)) return {};
  return "the VST3 SDK example bundles are absent: no " + (dir / vst3_examples::MDA).string() +
         " (set QM_VST3_EXAMPLES_DIR to the folder that holds them)";
}

// The examples' folder; throws when it is missing.
inline std::filesystem::path vst3_examples_dir() {
  if (const std::string why = vst3_examples_missing(); !why.empty()) throw std::runtime_error(why);
  return ::qm::test_paths::vst3_examples();
}

// Copies example bundle `bundle` into `folder` (made when missing) and
// answers the copy's path.
inline std::filesystem::path copy_vst3_example(const std::string& bundle, const std::filesystem::path& folder) {
  const std::filesystem::path dest = folder / bundle;
  std::filesystem::create_directories(folder);
  if (!std::filesystem::exists(dest))
    std::filesystem::copy(vst3_examples_dir() / bundle, dest, std::filesystem::copy_options::recursive);
  return dest;
}

// Keeps the library of the copy of `bundle` in `folder` mapped to the end of
// this process. What the VSTGUI bundles allocate once and free never (their
// GUI libraries' caches) is then still reachable at the leak check; unloaded,
// it would be reported as this process's leak.
inline void keep_vst3_example_mapped(const std::string& bundle, const std::filesystem::path& folder) {
  const std::string stem = bundle.substr(0, bundle.size() - std::string_view(".vst3").size());
  ::dlopen((folder / bundle / "Contents" / "x86_64-linux" / (stem + ".so")).c_str(), RTLD_LAZY | RTLD_NODELETE);
}

}  // namespace qm::testing
