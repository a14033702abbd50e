#pragma once
// The backend's one effect rack: eight insert slots, chains per routing
// group, rendering with an effect tail (as long as asked for, or as the
// chain reports it sounds on, with the silence after its last sound
// trimmed), and parameter access.
//
// Locking: one re-entrant render lock serialises renders and every change
// of a slot; the rack's settings are atomics, and the slot fields that chain
// queries read without the render lock sit behind a short state mutex that
// is never held across a render. Plug-in instances are created on threads
// of their own before the render lock is taken, so a load that takes its
// time never holds it.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"
#include "common/value.hpp"
#include "plugins/fx_rack/fx_slot.hpp"

namespace qm::plugins {

inline constexpr int FX_ROUTING_SCHEMA_VERSION = 2;
// The key under which a caller that withheld a saved slot's plug-in from a
// restore hands the slot's whole saved record along (restore keeps it).
inline constexpr const char* WITHHELD_SLOT_KEY = "withheld_record";
inline constexpr double _SILENCE_AMP = 3.1622776601683795e-05;  // -90 dBFS

// "slot_index out of range: <n>".
class SlotIndexError : public qm::Error {
 public:
  using qm::Error::Error;
};

class FXRack {
 public:
  FXRack();
  // Waits for an editor callback that is running and shuts out later ones.
  ~FXRack();
  FXRack(const FXRack&) = delete;
  FXRack& operator=(const FXRack&) = delete;

  // --- chain selection (no render lock)
  std::vector<FXSlot*> live_slots();
  // The group's chain, then the slots routed to all sounds.
  std::vector<FXSlot*> active_slots(const std::optional<std::string>& group_id = std::nullopt);
  bool has_fx(const std::optional<std::string>& group_id = std::nullopt);
  bool has_any_fx();
  bool has_group_routing();

  // --- slots and routing
  Json set_routing(int slot_index, const Json& routing);
  void load_slot(int slot_index, const std::string& path);
  void remove_slot(int slot_index);
  // The slot's flags, written without the render lock: the next render reads them.
  void set_bypass(int slot_index, bool bypass);
  void set_enabled(int slot_index, bool enabled);
  // The slot's own report.
  Json slot_dict(int slot_index);
  void shutdown();
  std::vector<int> apply_routing_migration(const Json& updates, const std::optional<Json>& version = std::nullopt);
  std::vector<int> prune_routing(const Json& valid_group_ids);

  // --- processing
  AudioBuffer<float> process(AudioBuffer<float> audio, int sample_rate,
                             const std::optional<std::string>& group_id = std::nullopt);
  AudioBuffer<float> process_continuous(AudioBuffer<float> audio, int sample_rate,
                                        const std::optional<std::string>& group_id = std::nullopt);
  void warm_live_slots(int sample_rate, int block_frames);
  // One warning per slot of the chain whose plug-in renders only silence in
  // this process, naming it.
  std::vector<std::string> passthrough_warnings(const std::optional<std::string>& group_id = std::nullopt);
  AudioBuffer<float> process_with_tail(AudioBuffer<float> audio, int sample_rate,
                                       std::optional<int> tail_ms = std::nullopt,
                                       const std::optional<std::string>& group_id = std::nullopt);
  AudioBuffer<float> _process_with_tail_locked(AudioBuffer<float> audio, int sample_rate, std::optional<int> tail_ms,
                                               const std::optional<std::string>& group_id);
  // process_with_tail's render into `out`, whose memory is reused where it
  // is large enough: a caller rendering one region after another into the
  // same few buffers pages in no fresh result each time. Same samples.
  void process_with_tail_into(AudioBuffer<float> audio, int sample_rate, std::optional<int> tail_ms,
                              const std::optional<std::string>& group_id, AudioBuffer<float>& out);

  // --- parameters
  Json describe_parameters(int slot_index);
  Json verify_parameters(int slot_index, const std::optional<std::vector<std::string>>& names = std::nullopt);
  Json set_parameter(int slot_index, const std::string& name, const Json& value);

  // --- state and persistence
  // The rack report the front-end receives.
  Json to_dict();
  // The record projects and autosaves keep under "fx_rack".
  Json to_persist();
  // Brings a persisted rack back and answers the problems of single slots.
  // Throws TypeError for a record or slot entry that is no object and
  // ValueError/TypeError for a tail length that is no whole number; no slot
  // has been touched then.
  std::vector<std::string> restore(const Json& data);

  // --- editors
  // {"opened", "already_open", and "raised" or "host"}. Throws
  // SlotIndexError and RuntimeError with texts meant for the user.
  Json open_editor(int slot_index);
  // A worker editor ended: applies the state it handed back and raises
  // `editor_generation`.
  void _on_editor_closed(int slot_index, const std::optional<std::string>& state_b64);
  bool any_editor_open();

  // Moves a slot whose in-process plug-in renders silence to a native host
  // that renders audio; true when one was attached.
  bool host_natively_if_silent(int slot_index);

  // The silent-plug-in rescue that follows every load; nothing until the
  // rack's native hosting is bound.
  void set_after_load_hook(std::function<void(int slot_index)> hook);

  FXSlot& slot(int slot_index);

  std::array<std::unique_ptr<FXSlot>, MAX_SLOTS> slots;
  std::atomic<bool> enabled{true};
  std::atomic<bool> bypass_all{false};
  std::atomic<int> tail_ms{3000};
  std::atomic<bool> export_with_fx{true};
  std::atomic<double> output_gain_db{0.0};
  std::atomic<double> input_gain_db{0.0};
  std::atomic<int> fx_routing_version{FX_ROUTING_SCHEMA_VERSION};
  std::atomic<std::int64_t> editor_generation{0};
  std::recursive_mutex _lock;

 private:
  void check_index(int slot_index) const;
  struct SlotView {
    FXSlot* slot;
    bool loaded, enabled, bypass;
    Json routing;
  };
  std::vector<SlotView> snapshot();
  void run_after_load_hook(int slot_index);
  void tail_render_locked(AudioBuffer<float> audio, int sample_rate, std::optional<int> tail_ms,
                          const std::optional<std::string>& group_id, AudioBuffer<float>& out);
  void tail_render_chain(AudioBuffer<float>& audio, int sample_rate, int ms, std::size_t tail_samples,
                         const std::vector<FXSlot*>& active, AudioBuffer<float>& out);
  // Runs `work`, which calls the slots' plug-ins, on the rack's plug-in
  // thread: one hand-over for a whole render instead of one per call. At
  // once when that thread stopped answering (instances loaded since have
  // threads of their own). No rack lock may be taken inside `work`.
  // `work` is handed over where it lies, in the caller's frame beside what
  // it refers to, so the plug-in thread reaches it through as few of the
  // caller's cache lines as it can.
  template <class Work>
  void on_plugin_thread(Work&& work);
  // process_continuous on the plug-in thread: the chain renders `audio`.
  void render_block_chain(AudioBuffer<float>& audio, int sample_rate, const std::vector<FXSlot*>& active);
  // The chain's two passes; `reset`: the plug-ins start from a reset (false
  // after FXSlot::start_render). `audio` is left as it was, for a render made again.
  AudioBuffer<float> buffer_tail_render(const AudioBuffer<float>& audio, int sample_rate, std::size_t tail_samples,
                                        const std::vector<FXSlot*>& active, bool reset);
  void tail_render_into_rows(const AudioBuffer<float>& audio, int sample_rate, std::size_t tail_samples,
                             const std::vector<FXSlot*>& active, AudioBuffer<float>& result, bool reset);
  // Notes the first slot of a render whose output holds a sample that is no
  // number while the chain's input held none.
  void watch_output(const FXSlot& slot, const float* const* rows, std::size_t channels, std::size_t frames);
  Json open_native_editor(int slot_index, FXSlot& s);
  void _native_editor_closed(int slot_index, const std::optional<std::string>& failure);
  // Editor workers and native hosts report a closed editor from threads of
  // their own that may outlive the rack; they reach it only through this gate,
  // which the destructor closes.
  struct CallbackGate {
    std::mutex mutex;
    FXRack* rack = nullptr;
  };
  std::shared_ptr<CallbackGate> callback_gate_;
  // Guards the slot fields that chain queries read without the render lock.
  std::mutex state_mutex_;
  // The other half of the tail render's two buffers (under the render lock).
  std::vector<float> render_scratch_;
  std::vector<float> silence_;  // only ever zeros: the tail pass's input
  // Of the render under way (under the render lock): whether its input was
  // all numbers, and the first slot that gave a sample that is none.
  bool input_finite_ = true;
  std::optional<int> nonfinite_slot_;
  std::mutex hook_mutex_;
  std::function<void(int)> after_load_;
  // Owns the instances of every slot and runs the renders through them.
  std::shared_ptr<PluginThread> plugin_thread_;
};

// The process's one rack, created on the first call; its shutdown runs at exit.
FXRack& get_fx_rack();

}  // namespace qm::plugins
