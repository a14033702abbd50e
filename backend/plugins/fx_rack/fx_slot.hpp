#pragma once
// One insert of the FX rack: holds at most one effect plug-in, loaded
// in-process on a thread of its own (plugin_thread.hpp), and runs audio,
// state and parameter work through it. The slot has no lock of its own: the rack serialises every
// call on a slot with its rack lock.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "plugins/fx_rack/fx_services.hpp"
#include "plugins/fx_rack/fx_hosting_library.hpp"

namespace qm::plugins {

class NativeHostClient;
class PluginThread;

// The verification probe: a short voice-like tone (a raised-sine pulse train
// through three formant resonators), pinned sample for sample.
std::vector<float> _verification_signal(int sample_rate, double seconds = 0.6, double f0 = 269.0);
// The low and high values a parameter is probed at, or nullopt when it has
// none usable.
std::optional<std::pair<Json, Json>> _parameter_extremes(const HostedParameter& param);

class FXSlot {
 public:
  explicit FXSlot(int index);
  ~FXSlot();
  FXSlot(const FXSlot&) = delete;
  FXSlot& operator=(const FXSlot&) = delete;

  // --- loading and removal
  // The routing's group id when it routes to one group, else nullopt.
  std::optional<std::string> group_id() const;
  const Json& set_routing(const Json& routing);
  // Loads an effect in-process. Throws RuntimeError (library missing or the
  // plug-in's thread did not finish the load in time), FileNotFoundError (nothing at
  // the path), ValueError (an instrument) or the library's own failure; the
  // slot is unchanged after any of them.
  void load(const std::string& path);
  // The two halves of load: creating the instance (on its own thread, with
  // every refusal) touches no field, so a caller can run it before it takes
  // the locks that guard the slot; the commit tears the old content down and
  // stores the new instance.
  std::unique_ptr<HostedPlugin> prepare_load(const std::string& path) const;
  void commit_load(const std::string& path, std::unique_ptr<HostedPlugin> instance);
  void remove();
  void _clear_plugin_verdicts();
  void _discard_native_state_file();

  // --- state, snapshots, processing
  std::optional<std::string> get_state_b64();
  void set_state_b64(const std::optional<std::string>& state_b64);
  // Parameter name -> JSON-safe value; nullopt for an empty or natively
  // hosted slot.
  std::optional<Json> parameter_snapshot();
  // How many parameters refused their value.
  int apply_parameter_snapshot(const Json& snapshot);
  // Whether the slot's in-process plug-in rendered only silence at its last
  // verdict (the probe and its reported tail after it) and no native host
  // renders it instead. Its renders are still its own: silence, never the
  // input in its place.
  bool renders_only_silence() const;
  // The frames by which the slot delays what it renders: its in-process
  // plug-in's reported latency; 0 for an empty or natively hosted slot, and
  // for a plug-in that fails to answer.
  int latency_frames();
  // The tail the plug-in reports at this rate, in frames: nullopt for an
  // empty or natively hosted slot, one that reports none or an endless one.
  std::optional<int> tail_frames(int sample_rate);
  // Probes the plug-in again (renders_silence) where it is hosted in-process;
  // a parameter change, a restored state or a later render can make an
  // effect that was quiet sound.
  void retake_silence_verdict(int sample_rate = 48000);
  // Before a render of its own (an export, a bake): a slot that rendered
  // only silence is probed again, so its verdict is that of the render.
  void prepare_render(int sample_rate);
  // One block of a continuous stream: never pads; failures reach the
  // caller. With `reset` the plug-in starts from cleared tails and delay
  // lines (the first block of a render of its own), unless it refuses a
  // reset off the main thread.
  AudioBuffer<float> render_continuous(AudioBuffer<float> audio, int sample_rate, bool reset = false);
  // Whether render_continuous_into can take `channels` rows at this rate and
  // write as many (no native host, and a plug-in that renders into rows).
  bool renders_into(std::size_t channels, int sample_rate);
  // render_continuous from `in` into `out`, rows the caller owns; false when
  // the slot passes its input through and `out` was left alone.
  bool render_continuous_into(const float* const* in, float* const* out, std::size_t channels, std::size_t frames,
                              int sample_rate, bool reset = false);
  // Before every render of the chain: the in-process plug-in becomes a new,
  // reset instance primed with silence, as the engine starts its own, and
  // the render that follows must not reset it. False when the slot cannot
  // (natively hosted, empty, or a library that cannot).
  bool start_fresh(int sample_rate);
  // What every render of the rack does first for each active slot:
  // start_fresh, or where that cannot be, a reset; a failure is logged and
  // left to the render to meet.
  void start_render(int sample_rate, std::size_t channels);
  // One self-contained render (reset first unless the plug-in refused it).
  AudioBuffer<float> _render(const AudioBuffer<float>& audio, int sample_rate);
  // The one-shot path: never fails; the input comes back unchanged when the
  // slot does not process or the plug-in fails.
  AudioBuffer<float> process(AudioBuffer<float> audio, int sample_rate);
  Json to_dict() const;

  // --- parameter description
  Json describe_parameters();
  Json _describe_native_parameters();

  // --- parameter setting and verification
  // {"name", "value"}: the value in effect. Throws RuntimeError (no plug-in),
  // KeyError (no such parameter) or ValueError (the value was refused).
  Json set_parameter(const std::string& name, const Json& value);
  // Parameter name -> "verified", "no_effect", "inconclusive" or "unsettable".
  Json verify_parameters(const std::optional<std::vector<std::string>>& names = std::nullopt, int sample_rate = 48000);
  bool renders_silence(int sample_rate = 48000);
  bool host_renders_audio(NativeHostClient& host, int sample_rate = 48000);

  // --- native hosting and editor (completed with the native host clients)
  // The Audio Unit build of the loaded plug-in that can host its editor.
  // The Audio Unit build of the loaded plug-in that can host its editor.
  std::optional<std::string> native_audio_unit() const;
  // Starts a native host for the loaded plug-in: the real-time engine for a
  // VST3 when it is available, else the Audio Unit tool with the plug-in's
  // Audio Unit build. Answers (bundle path, host); no host when one is
  // already attached. The state path defaults to slot<index>.bin.
  std::pair<std::string, std::shared_ptr<NativeHostClient>> prepare_native_host(
      const std::optional<std::string>& state_path = std::nullopt);
  std::string enable_native_host(const std::optional<std::string>& state_path = std::nullopt);
  // Attaches a host that was prepared for this slot and answers `au_path`;
  // an absent host changes nothing.
  std::string commit_native_host(const std::string& au_path, std::shared_ptr<NativeHostClient> host);
  // Stops and forgets the native host; its state file stays.
  void disable_native_host();
  bool has_native_host() const { return static_cast<bool>(native_host); }
  const std::shared_ptr<NativeHostClient>& native_host_client() const { return native_host; }
  void set_editor_host(std::shared_ptr<NativeHostClient> host) { editor_host = std::move(host); }

  // The native host's state file as base64 text; nullopt when there is none.
  std::optional<std::string> get_native_state_b64();
  // Writes the state to slot<index>.bin in the FX state folder and answers
  // its path; nullopt (logged) when it cannot be written.
  std::optional<std::string> set_native_state_b64(const std::optional<std::string>& state_b64);
  // slot<index>.bin in the FX state folder, which it creates.
  std::string native_editor_state_path();

  // --- editor process
  // Starts the editor worker with the plug-in's state; `on_closed` gets the
  // worker's final state once it has ended. With a `wait`, returns the
  // failure of a worker that ended within it (or soon after announcing its
  // window): the editor did not open. nullopt: it opened, or is opening.
  // Throws RuntimeError.
  std::optional<std::string> spawn_editor(const std::optional<std::string>& state_b64,
                                          std::function<void(const std::optional<std::string>&)> on_closed,
                                          std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  bool raise_editor();
  bool close_editor();

  // Editor fields, shared with the monitor thread of a running editor worker.
  bool editor_open() const;
  void set_editor_open(bool open);
  std::optional<std::string> editor_error() const;
  void set_editor_error(std::optional<std::string> error);
  std::optional<int> editor_window_pid() const;
  bool has_editor_process() const;

  // The slot record; the rack reads and writes these fields directly.
  int index;
  // The thread new instances are created on; none: each its own.
  std::shared_ptr<PluginThread> plugin_thread;
  std::unique_ptr<HostedPlugin> plugin;
  std::optional<std::string> plugin_path;
  std::optional<std::string> plugin_name;
  bool bypass = false;
  bool enabled = true;
  Json routing;
  std::map<std::string, std::string> parameter_dsp_status;
  std::map<std::string, std::string> parameter_verify_failures;
  bool _reset_refused = false;
  bool silent_in_process = false;
  bool _passthrough_reported = false;
  std::optional<std::string> native_state_path;
  // The saved record of a slot whose plug-in did not come back with its
  // project (refused, missing, failed to load): written back in its place
  // by every save until the user loads or removes the slot, so a project
  // opened while a plug-in is away keeps it.
  std::optional<Json> held_record;

  struct EditorState;

 private:
  void log(const std::string& message) const;
  // Logs once per verdict that the plug-in renders only silence.
  void note_silence();
  // Clears what a probe left in the plug-in's tails and delay lines, so
  // the next stream or render does not open with its echoes.
  void clear_after_probe(int sample_rate);
  // While the real-time engine renders the slot, it follows the in-process
  // instance: the instance's state goes to the state file and into the engine.
  void _sync_bridge_state();
  // Attached only through the native hosting switch.
  std::shared_ptr<NativeHostClient> native_host;
  std::shared_ptr<NativeHostClient> editor_host;
  std::shared_ptr<EditorState> editor_;
};

// The FX state folder, created level by level with mode 0700 where missing;
// RuntimeError naming the path for a level that is a symbolic link, not a
// folder, or owned by another user (the folder lies in the shared
// temporary folder).
std::string ensure_fx_state_dir();

}  // namespace qm::plugins
