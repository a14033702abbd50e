#pragma once
// The FX editor worker (`--qm-worker fx_editor <plug-in path>`): shows one
// effect's editor in a process of its own, so an editor that crashes takes
// down only this process. It loads the plug-in by the instantiation rules,
// restores the state sent on one JSON line ({"state": base64 or null}),
// warms the engine and keeps it processing silence while the editor is open,
// then hands the edited state back.
//
// Standard output carries only protocol lines, `type` first:
//   {"type": "ready", "pid": <pid>}        loaded, about to show the editor
//   {"type": "closed", "state": <b64|null>} editor closed, exit 0
//   {"type": "error", "error": <text>}      exit 1 (2: no plug-in path)
// Diagnostics go to standard error as "[FX EDITOR] ..." lines. When the
// backend that started the worker goes away, the worker exits 0 at once.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "platform/macos/gui_session.hpp"
#include "plugins/plugin_load_util.hpp"

namespace qm::plugins {

// What the worker uses of one plug-in instance.
class EditorPlugin {
 public:
  virtual ~EditorPlugin() = default;
  virtual std::string raw_state() = 0;
  virtual void set_raw_state(std::string_view bytes) = 0;
  // Effect processing without a reset; the result is not used.
  virtual void process(const AudioBuffer<float>& audio, double sample_rate) = 0;
  virtual bool has_editor() const = 0;
  // Blocks on the calling (main) thread until the editor window closes.
  virtual void show_editor() = 0;
};

// An instance of the hosting layer.
class HostedEditorPlugin : public EditorPlugin {
 public:
  explicit HostedEditorPlugin(PluginPtr plugin);
  std::string raw_state() override;
  void set_raw_state(std::string_view bytes) override;
  void process(const AudioBuffer<float>& audio, double sample_rate) override;
  bool has_editor() const override { return true; }
  void show_editor() override;
  plughost::Plugin& plugin() { return *plugin_; }

 private:
  PluginPtr plugin_;
};

struct FxEditorServices {
  // Loads the plug-in; `log` receives the instantiation rules' messages.
  std::function<std::unique_ptr<EditorPlugin>(const std::string& path, const PluginLog& log)> load;
  std::function<bool(pid_t initial_ppid)> parent_is_gone;
  // The hosting layer through instantiate_plugin, and the runtime's parent check.
  static FxEditorServices real();
};

inline constexpr double FX_EDITOR_SAMPLE_RATE = 48000.0;
inline constexpr int FX_EDITOR_BLOCK = 512;
// max(6, round-half-even(0.15 s of blocks at the rate above))
int fx_editor_warmup_blocks();

// The worker's entry: argv is the module name, then the plug-in path (further
// arguments are ignored). Returns the exit status.
int fx_editor_main(const std::vector<std::string>& argv);
int fx_editor_main(const std::vector<std::string>& argv, const FxEditorServices& services);

// The worker's steps, reachable on their own.
void fx_editor_emit(const Json& payload);
void fx_editor_log(std::string_view message);
// The `state` of the first line of `fd`, or nothing for a closed input, a
// blank or unparsable line, a value that is not an object, or an empty state.
std::optional<Json> read_initial_state(int fd = 0);
// Starts the thread that ends the process (status 0) once the parent is gone.
void start_parent_watchdog(std::function<bool(pid_t initial_ppid)> parent_is_gone);
std::unique_ptr<macos::HiddenRootWindow> init_macos_gui();
void init_windows_gui(const std::string& plugin_path = "");
void focus_this_process();

}  // namespace qm::plugins
