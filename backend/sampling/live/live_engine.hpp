#pragma once
// The live plug-in worker's engine: one plug-in instance played through one
// output stream. It holds the state that the worker's threads share (MIDI
// queue, host settings, flags, counters, peaks, the capture tap), the audio
// callback, the stream operations, the meter loop and the command loop.
//
// Threads: the main thread (start-up, editor requests, and every call of the
// instance but its audio processing: the plug-in thread, which also runs the
// captures and offline renders, one at a time), the stream opener, the audio
// callback, the meter thread and the command thread. VST3 wants an instance
// called on the thread that made it (plug-ins that check end the process),
// so the other threads hand that work to the plug-in thread. The callback
// never waits and never allocates: it meets the others only through
// atomics, the MIDI ring, the capture tap and a non-blocking try of the
// instance.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/value.hpp"
#include "platform/plughost/plughost.hpp"
#include "sampling/live/live_devices.hpp"
#include "sampling/live/live_rt.hpp"

typedef void PaStream;

namespace qm::sampling {

// A set/clear flag that threads can wait on.
class LiveFlag {
 public:
  void set();
  void clear();
  bool is_set() const { return on_.load(std::memory_order_acquire); }
  // True when the flag is set within `timeout`.
  bool wait_for(std::chrono::duration<double> timeout);

 private:
  std::atomic<bool> on_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

// Lines from standard input, then one end marker.
class LineQueue {
 public:
  enum class Result { Line, End, Timeout };
  void push(std::string line);
  void push_end();
  Result pop_for(std::chrono::duration<double> timeout, std::string& line);
  // Waits as long as it takes: Line or End.
  Result pop(std::string& line);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> items_;
};

struct LiveSettings {
  int sample_rate = 48000;
  int blocksize = 128;
  Json latency = "low";  // "low", "high", a number of seconds, or text that reads as one
  std::string output_device_name;
};

// A run started by start_render_thread (a capture or an offline render).
using LiveRun = std::function<void(const Json& plan)>;

class LiveEngine {
 public:
  static constexpr int CHANNELS = 2;
  static constexpr std::size_t EDITOR_QUEUE_MAX = 4;

  using EmitSink = std::function<void(const Json&)>;
  LiveEngine(plughost::Plugin& plugin, const LiveSettings& settings, EmitSink emit,
             DeviceCatalog catalog = DeviceCatalog::portaudio());
  ~LiveEngine();
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  // ---- identity (set once by the start-up, before other threads run) ----
  std::string plugin_path;
  std::string plugin_display_name;
  std::string plugin_instance_id;
  bool is_instrument = false;

  // ---- events ----
  void emit(const Json& event);
  // Where a record already in its protocol text (one line, no newline,
  // given as its head and the rest, which are not joined) goes, beside
  // emit()'s records; empty: every record goes through emit(). Set once by
  // the start-up, before other threads run.
  std::function<void(std::string_view head, std::string_view rest)> emit_text;
  static Json event(const char* type);

  // ---- settings of the next stream start ----
  int sample_rate() const { return sample_rate_.load(); }
  int blocksize() const { return blocksize_.load(); }
  Json latency() const;
  std::string output_device_name() const;
  std::optional<int> selected_output_index() const;
  void set_selected_output_index(std::optional<int> index);
  void set_sample_rate(int rate) { sample_rate_.store(rate); }
  void set_blocksize(int frames) { blocksize_.store(frames); }
  void set_latency(const Json& lat);
  void set_output_device_name(const std::string& name);
  std::optional<int> resolve_output_device(const std::string& name, bool prefer_wasapi = true);

  // ---- the audio callback (PortAudio's thread; tests drive it directly) ----
  // `out` is interleaved, `frames` x CHANNELS; `status` holds PortAudio's
  // callback flags.
  void audio_callback(float* out, int frames, unsigned long status);

  // ---- stream ----
  // Opens and starts a stream on selected_output_index; true on success.
  bool do_start_stream(int rate, int bsize, const Json& lat, bool emit_error = true);
  // Stops and closes the stream (failures ignored); the caller holds stream_lock.
  void stop_stream_locked();
  // Stops the stream at once, dropping the audio still queued, and closes it
  // (a failed abort skips the close); the stream is gone either way. The
  // failure's text, if any; the caller holds stream_lock.
  std::optional<std::string> abort_stream_locked();
  void resume_stream_if_suspended();
  // The start-up open: one retry after 0.2 s; returns whether a stream runs.
  bool open_stream_early();
  bool stream_exists() const { return stream_exists_.load(); }
  // Whether the stream stopped calling back without being told to: its
  // audio server went away (JACK shut down under it). False while another
  // thread holds stream_lock (it is opening, stopping or closing the stream).
  bool stream_lost();
  // Milliseconds of the instance's output, up to its last block on the
  // stream, that were silent (every sample below SILENT_PEAK) with no
  // message but the clock played and no state written meanwhile; 0 when the
  // last block was not. Blocks the instance skipped (busy) end the run.
  double silent_output_ms() const;
  // Below half a 24-bit step: a take would write such output as zero.
  static constexpr float SILENT_PEAK = 1.0f / (1 << 24);
  // Told by whoever writes the instance's state, so that silence heard
  // before it is not taken as the new state's.
  void note_state_written() { state_writes_.fetch_add(1, std::memory_order_release); }
  std::uint64_t state_writes() const { return state_writes_.load(std::memory_order_acquire); }
  // Device name for the readiness report.
  std::string host_output_device_name();

  // ---- meters and health ----
  void meter_loop();
  Json engine_stats_record() const;  // the nine statistics
  Json engine_record() const;        // with the six meter entries
  void lifecycle_snapshot(const std::string& label, const Json& extra = Json());
  double measure_test_note_peak(int note = 60, int velocity = 45, double hold_s = 0.18, double settle_s = 0.05);

  // ---- the plug-in thread ----
  using PluginTask = std::function<void()>;
  // The calling thread becomes the plug-in thread (it made the instance),
  // which serves the tasks through take_editor_request and run_plugin_tasks.
  // Until one does (an engine of a test), a task runs on its caller.
  void become_plugin_thread();
  bool on_plugin_thread() const;
  // Runs `task` on the plug-in thread after the tasks before it, without
  // waiting for it. Throws once the plug-in thread has stopped serving.
  void post_plugin_task(PluginTask task);
  // Runs `task` there and waits for it (at once on the plug-in thread); its
  // failure is rethrown here.
  void run_on_plugin_thread(const PluginTask& task);
  // The plug-in thread: runs the tasks waiting; answers how many ran.
  int run_plugin_tasks();
  // The plug-in thread, at the end: runs what waits and refuses later tasks.
  void stop_plugin_tasks();

  // ---- plug-in state, tempo, editor, runs ----
  void resolve_initial_state_hash();
  std::string initial_state_hash() const;
  void set_initial_state_hash(const std::string& hash);
  void write_tempo_parameter(double tempo);
  void request_editor_open();
  // Main thread: waits up to `timeout` for an editor request; nullopt on
  // time-out and as soon as a plug-in task waits.
  std::optional<std::string> take_editor_request(std::chrono::duration<double> timeout);
  bool offer_editor_request(const std::string& item);
  void start_render_thread(const LiveRun& target, const Json& plan, const std::string& what);
  LiveRun run_capture;  // empty: not part of this build
  LiveRun run_offline_render;
  std::atomic<int> runs_active{0};
  // At shutdown: asks a running capture or render to stop and waits for its
  // thread to end (bounded); false when it did not end in time.
  bool wait_for_runs(std::chrono::duration<double> limit);

  // ---- command loop (command thread) ----
  void command_loop(LineQueue& input);

  // ---- shared state ----
  plughost::Plugin& plugin;
  MidiRing midi_queue;
  CaptureTap capture;
  std::int64_t capture_max_frames = 0;
  RtText last_callback_error;
  RtText last_reset_error;
  LiveFlag running, editor_open, capture_busy, user_suspended, verification_active, initial_state_hash_resolved,
      callback_gate, latency_resolved, cancel_render;
  // Set by the running job once it has told its outcome: what remains of it
  // (stream restart, test note) no longer refuses the next start, which
  // waits for it instead.
  LiveFlag job_reported_end;
  std::atomic<double> gain_db{0.0};
  std::atomic<bool> monitor_enabled{true};
  std::atomic<double> tempo{120.0};
  std::atomic<std::int64_t> latency_samples{0};
  // The stream and a run's use of the instance: the command thread's stream
  // changes and a run's state reads hold it (state reads and writes of the
  // commands run on the plug-in thread, in order, and take no lock). A
  // semaphore, not a mutex: one thread may take it and another let it go.
  std::binary_semaphore plugin_state_lock{1};
  std::mutex stream_lock;

  // engine statistics
  std::atomic<std::int64_t> underruns{0};
  // Blocks the callback left silent because another thread was inside the
  // instance: a take across one holds a gap.
  std::atomic<std::int64_t> busy_blocks{0};
  // Whether the instance has made any sound on this engine (its output
  // above SILENT_PEAK): a take of a note that makes none is then suspect.
  std::atomic<bool> has_sounded{false};
  std::atomic<std::int64_t> callbacks{0};
  std::atomic<bool> clipping{false};
  std::atomic<bool> callback_running{false};
  // When the callback entered the instance's process call it is still in
  // (steady clock, ns), 0 outside one: a take that finds it there long
  // after names a plug-in stuck in its process call.
  std::atomic<std::int64_t> render_entered_ns{0};
  // The longest process call (ns) the callback came back from since a take
  // cleared it: a plug-in stuck in one for seconds, then back, lets the
  // take's note through too late for the take.
  std::atomic<std::int64_t> longest_render_ns{0};
  std::atomic<bool> processblock_called{false};
  std::atomic<int> stats_sample_rate{0};
  std::atomic<int> stats_blocksize{0};
  RtText callback_status;

  std::atomic<float> last_left_peak{0.0f};
  std::atomic<float> last_right_peak{0.0f};
  std::atomic<float> verification_peak[2]{{0.0f}, {0.0f}};

 private:
  void size_callback_buffers(int frames);
  bool open_on(std::optional<int> device, int rate, int bsize, double latency_seconds, bool wasapi_settings,
               std::string& error);

  EmitSink emit_;
  DeviceCatalog catalog_;
  std::atomic<int> sample_rate_;
  std::atomic<int> blocksize_;
  mutable std::mutex settings_mutex_;
  Json latency_;
  std::string output_device_name_;
  std::optional<int> selected_output_index_;

  mutable std::mutex hash_mutex_;
  std::string initial_state_hash_ = "pending";

  std::mutex editor_mutex_;
  std::condition_variable editor_cv_;
  std::deque<std::string> editor_queue_;
  // The plug-in thread's tasks, under editor_mutex_ (its one wait covers both).
  std::deque<PluginTask> plugin_tasks_;
  std::atomic<std::thread::id> plugin_thread_{};
  bool plugin_tasks_stopped_ = false;

  // stream (stream_lock)
  PaStream* stream_ = nullptr;
  std::atomic<bool> stream_exists_{false};
  std::atomic<int> stream_rate_{48000};
  // Written by the callback alone: the silent frames just before its last
  // block's end, at the stream's rate.
  std::atomic<std::int64_t> silent_frames_{0};
  std::atomic<int> silent_rate_{48000};
  std::atomic<std::uint64_t> state_writes_{0};

  // callback-only
  MidiClock clock_;
  std::vector<plughost::MidiMessage> pending_;
  std::size_t pending_count_ = 0;
  std::uint64_t state_writes_seen_ = 0;
  std::vector<float> rows_[CHANNELS];
  int rows_frames_ = 0;
};

// Warm-up blocks before the stream renders the plug-in: about 150 ms, never
// fewer than 6 (round half to even; a block size of 0 counts as 1).
int warmup_block_count(int sample_rate, int blocksize);

// The text of PortAudio's callback status flags ("output underflow", ...),
// alphabetical, joined by ", "; written into `buf` (at least 96 bytes)
// without allocating. Returns the length.
std::size_t callback_status_text(unsigned long flags, char* buf, std::size_t size);

}  // namespace qm::sampling
