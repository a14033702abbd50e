#pragma once
// The Audio Unit tool: one unit, one job chosen by the verb; JSON on standard
// output, diagnostics on standard error.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "platform/au/au.hpp"

namespace qm::auhost {

inline constexpr const char* USAGE =
    "usage: quillmere-plugin-host <list-params|render|edit|serve> (JSON config on stdin)";
// The rest of the --help text.
inline constexpr const char* HELP_TEXT =
    "Runs one Audio Unit job for the backend: the verb picks it, its JSON configuration comes\n"
    "on standard input and the reply goes to standard output as JSON. --help and --version\n"
    "answer in plain text. It reads no environment variables.";

// A failure that ends the tool with {"ok": false, "error": ...} and status 1.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The program: verb in argv[1], units from `registry`, editor views from `views`.
int run_plugin_host(int argc, char** argv, const au::Registry& registry, const au::ViewFactories& views);

// --- shared pieces ----------------------------------------------------------

// Replies go to a private duplicate of descriptor 1; descriptor 1 then points
// at standard error so that unit code cannot print into the protocol.
void init_reply_channel();
// Pretty-printed over several lines ("key" : value); non-finite numbers as null.
void write_reply(const Json& reply);
// One compact line (streamRender).
void write_compact_reply(const Json& reply);
Json fatal_reply(const std::string& message);

// One line of standard input without its line end; nullopt at end of input.
std::optional<std::string> read_input_line();
std::string read_all_input();
// A JSON object, or an empty object for anything else.
Json config_from_text(const std::string& text);
std::string config_string(const Json& config, const char* key);

struct LoadedUnit {
  std::unique_ptr<au::Unit> unit;
  Json plugin;  // the plug-in record
};
// Finds the component from the bundle's Info.plist (or the configuration's
// codes) and creates an instance; Fatal on failure.
LoadedUnit load_unit(const Json& config, const au::Registry& registry);

struct ParamEntry {
  std::uint32_t id;
  au::ParameterInfo info;
  std::vector<std::string> choices;
};
std::vector<ParamEntry> read_parameters(const au::Unit& unit);
Json parameter_entries(const au::Unit& unit);
float read_parameter(const au::Unit& unit, std::uint32_t id);
const ParamEntry* match_parameter(const std::vector<ParamEntry>& params, const std::string& name);
// A number as itself, a value name as min + its index; nullopt for a bad value.
std::optional<float> convert_value(const ParamEntry& param, const Json& value);

// nullopt: no file or not a property list; else whether the unit took it.
std::optional<bool> restore_state(au::Unit& unit, const std::string& path);
// Serialised byte count, or nullopt when the unit gave no class info.
// Throws qm::OSError when the file cannot be written.
std::optional<std::size_t> save_state(const au::Unit& unit, const std::string& path);

// --- audio -----------------------------------------------------------------

struct InputAudio {
  std::vector<float> samples;  // interleaved
  std::uint32_t channels = 0;
  double sample_rate = 0.0;
  std::int64_t frames = 0;
};
InputAudio read_input_file(const std::string& path);
void write_output_file(const std::string& path, const std::vector<float>& interleaved, std::uint32_t channels,
                       double sample_rate);

// The process-wide stream of serve mode.
struct StreamState {
  std::uint32_t channels = 0;
  double sample_rate = 0.0;
  std::uint64_t sample_time = 0;
};
bool prepare_stream(au::Unit& unit, StreamState& stream, std::uint32_t channels, double sample_rate);
// Installs `audio` as the unit's pulled input from frame 0.
void install_feed(au::Unit& unit, std::shared_ptr<const InputAudio> audio);
// Renders all frames in blocks of 512; the status of a refused block, or the output.
struct BlockRender {
  au::OSStatus status = au::NO_ERR;
  std::vector<float> interleaved;
};
BlockRender render_blocks(au::Unit& unit, std::uint32_t channels, std::int64_t frames);

int verb_list_params(const Json& config, const au::Registry& registry);
int verb_render(const Json& config, const au::Registry& registry);
int verb_serve(const au::Registry& registry);
int verb_edit(const au::Registry& registry, const au::ViewFactories& views);

Json serve_render(au::Unit& unit, StreamState& stream, const Json& command);
Json serve_prepare_stream(au::Unit& unit, StreamState& stream, const Json& command);
Json serve_stream_render(au::Unit& unit, StreamState& stream, const Json& command);

}  // namespace qm::auhost
