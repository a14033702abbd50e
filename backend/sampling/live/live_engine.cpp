#include "sampling/live/live_engine.hpp"

#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

using plughost::MidiMessage;

int pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags status, void* user) {
  static_cast<LiveEngine*>(user)->audio_callback(static_cast<float*>(output), static_cast<int>(frames), status);
  return paContinue;
}

std::string pa_error(const char* what, PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
  }
  return fmt::format("{}: {} [PaErrorCode {}]", what, text, static_cast<int>(err));
}

// "low" / "high" pick the device's defaults; a number, or text that reads as
// one, is seconds; anything else cannot open a stream.
double latency_seconds(const Json& lat, const OutputDevice& device) {
  if (lat.is_number()) return lat.get<double>();
  if (lat.is_string()) {
    const std::string text = lat.get<std::string>();
    if (auto v = parse_real(text)) return *v;
    if (text == "low") return device.default_low_latency;
    if (text == "high") return device.default_high_latency;
    throw ValueError("Invalid latency " + quoted(text) + ": expected 'low', 'high' or a number of seconds");
  }
  throw ValueError("Invalid latency " + value_repr(lat) + ": expected 'low', 'high' or a number of seconds");
}

}  // namespace

// ---- small helpers -------------------------------------------------------------

void LiveFlag::set() {
  {
    std::lock_guard lock(m_);
    on_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void LiveFlag::clear() {
  std::lock_guard lock(m_);
  on_.store(false, std::memory_order_release);
}

bool LiveFlag::wait_for(std::chrono::duration<double> timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return on_.load(); });
}

void LineQueue::push(std::string line) {
  {
    std::lock_guard lock(m_);
    items_.emplace_back(std::move(line));
  }
  cv_.notify_one();
}

void LineQueue::push_end() {
  {
    std::lock_guard lock(m_);
    items_.emplace_back(std::nullopt);
  }
  cv_.notify_one();
}

LineQueue::Result LineQueue::pop_for(std::chrono::duration<double> timeout, std::string& line) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return Result::Timeout;
  auto item = std::move(items_.front());
  items_.pop_front();
  if (!item) return Result::End;
  line = std::move(*item);
  return Result::Line;
}

LineQueue::Result LineQueue::pop(std::string& line) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !items_.empty(); });
  auto item = std::move(items_.front());
  items_.pop_front();
  if (!item) return Result::End;
  line = std::move(*item);
  return Result::Line;
}

int warmup_block_count(int sample_rate, int blocksize) {
  const double blocks = round_half_even(0.15 * sample_rate / std::max(1, blocksize));
  return std::max(6, static_cast<int>(blocks));
}

std::size_t callback_status_text(unsigned long flags, char* buf, std::size_t size) {
  // Alphabetical order of the names.
  static constexpr std::pair<unsigned long, const char*> NAMES[] = {{paInputOverflow, "input overflow"},
                                                                    {paInputUnderflow, "input underflow"},
                                                                    {paOutputOverflow, "output overflow"},
                                                                    {paOutputUnderflow, "output underflow"},
                                                                    {paPrimingOutput, "priming output"}};
  std::size_t n = 0;
  for (const auto& [flag, name] : NAMES) {
    if (!(flags & flag)) continue;
    const char* parts[2] = {n > 0 ? ", " : "", name};
    for (const char* p : parts)
      for (; *p && n + 1 < size; ++p) buf[n++] = *p;
  }
  if (size > 0) buf[std::min(n, size - 1)] = '\0';
  return n;
}

// ---- engine ----------------------------------------------------------------------

LiveEngine::LiveEngine(plughost::Plugin& plugin_, const LiveSettings& settings, EmitSink emit, DeviceCatalog catalog)
    : plugin(plugin_),
      emit_(std::move(emit)),
      catalog_(std::move(catalog)),
      sample_rate_(settings.sample_rate),
      blocksize_(settings.blocksize),
      latency_(settings.latency),
      output_device_name_(settings.output_device_name) {
  capture_max_frames = static_cast<std::int64_t>(settings.sample_rate) * 600;
  stats_sample_rate.store(settings.sample_rate);
  stats_blocksize.store(settings.blocksize);
  stream_rate_.store(settings.sample_rate);
  pending_.resize(midi_queue.capacity() + 256);
  size_callback_buffers(std::max(settings.blocksize, 1));
}

LiveEngine::~LiveEngine() {
  std::lock_guard lock(stream_lock);
  stop_stream_locked();
}

void LiveEngine::emit(const Json& event) {
  if (emit_) emit_(event);
}

Json LiveEngine::event(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}

Json LiveEngine::latency() const {
  std::lock_guard lock(settings_mutex_);
  return latency_;
}

std::string LiveEngine::output_device_name() const {
  std::lock_guard lock(settings_mutex_);
  return output_device_name_;
}

void LiveEngine::set_latency(const Json& lat) {
  std::lock_guard lock(settings_mutex_);
  latency_ = lat;
}

void LiveEngine::set_output_device_name(const std::string& name) {
  std::lock_guard lock(settings_mutex_);
  output_device_name_ = name;
}

std::optional<int> LiveEngine::selected_output_index() const {
  std::lock_guard lock(settings_mutex_);
  return selected_output_index_;
}

void LiveEngine::set_selected_output_index(std::optional<int> index) {
  std::lock_guard lock(settings_mutex_);
  selected_output_index_ = index;
}

std::optional<int> LiveEngine::resolve_output_device(const std::string& name, bool prefer_wasapi) {
  return qm::sampling::resolve_output_device(catalog_, name, prefer_wasapi, [this](const std::string& message) {
    Json e = event("log");
    e["message"] = message;
    emit(e);
  });
}

void LiveEngine::size_callback_buffers(int frames) {
  for (auto& r : rows_) r.assign(static_cast<std::size_t>(frames), 0.0f);
  rows_frames_ = frames;
}

// ---- the audio callback -------------------------------------------------------

void LiveEngine::audio_callback(float* out, int frames, unsigned long status) {
  const auto out_samples = static_cast<std::size_t>(frames) * CHANNELS;
  // Silence first: every path below that does not write the block leaves it so.
  std::fill_n(out, out_samples, 0.0f);
  if (!callback_gate.is_set()) return;
  callback_running.store(true);
  callbacks.fetch_add(1);

  if (status != 0) {
    char text[128];
    const std::size_t n = callback_status_text(status, text, sizeof text);
    const std::string_view view(text, n);
    callback_status.set(view);
    if (view.find("underflow") != std::string_view::npos || view.find("underrun") != std::string_view::npos)
      underruns.fetch_add(1);
    else last_callback_error.set(view);
  }

  // Messages kept from a block that found the instance busy come first.
  while (pending_count_ < pending_.size() && midi_queue.pop(pending_[pending_count_])) ++pending_count_;
  const int rate = stream_rate_.load();
  const int clocks = clock_.advance(frames, rate, tempo.load());
  for (int i = 0; i < clocks && pending_count_ < pending_.size(); ++i)
    pending_[pending_count_++] = MidiMessage::clock();

  try {
    if (frames > rows_frames_)
      throw plughost::PluginError("block of " + std::to_string(frames) + " frames exceeds the stream's");
    float* rows[CHANNELS] = {rows_[0].data(), rows_[1].data()};
    bool starts_note = false, ends_note = false;
    // The state count is read before the block: a state written while it
    // renders ends the silence at the next block.
    const std::uint64_t writes = state_writes_.load(std::memory_order_acquire);
    bool quiet = writes == state_writes_seen_;
    state_writes_seen_ = writes;
    const auto steady_ns = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    const std::int64_t entered = std::max<std::int64_t>(1, steady_ns());
    render_entered_ns.store(entered, std::memory_order_relaxed);
    const bool rendered = plugin.try_render_block(pending_.data(), pending_count_, rows, CHANNELS, frames, rate);
    render_entered_ns.store(0, std::memory_order_relaxed);
    if (const std::int64_t inside = steady_ns() - entered; inside > longest_render_ns.load(std::memory_order_relaxed))
      longest_render_ns.store(inside, std::memory_order_relaxed);
    if (rendered) {
      for (std::size_t i = 0; i < pending_count_; ++i) {
        quiet = quiet && pending_[i].type == MidiMessage::Type::Clock;
        const bool on = pending_[i].type == MidiMessage::Type::NoteOn;
        starts_note = starts_note || (on && pending_[i].velocity > 0);
        ends_note = ends_note || pending_[i].type == MidiMessage::Type::NoteOff || (on && pending_[i].velocity == 0);
      }
      pending_count_ = 0;
      processblock_called.store(true);
    } else {
      // Another thread is inside the instance: this block is silent and its
      // messages wait for the next one.
      for (auto& r : rows_) std::fill_n(r.begin(), frames, 0.0f);
      quiet = false;
      busy_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    for (int c = 0; c < CHANNELS && quiet; ++c)
      for (int f = 0; f < frames && quiet; ++f) quiet = std::fabs(rows[c][f]) < SILENT_PEAK;
    silent_rate_.store(rate, std::memory_order_relaxed);
    silent_frames_.store(quiet ? silent_frames_.load(std::memory_order_relaxed) + frames : 0,
                         std::memory_order_release);
    capture.offer(rows, frames, starts_note, ends_note);

    const float gain = static_cast<float>(std::pow(10.0, gain_db.load() / 20.0));
    const bool monitor = monitor_enabled.load();
    float l_peak = 0.0f, r_peak = 0.0f;
    for (int f = 0; f < frames; ++f) {
      const float l = rows[0][f] * gain;
      const float r = rows[1][f] * gain;
      l_peak = std::max(l_peak, std::fabs(l));
      r_peak = std::max(r_peak, std::fabs(r));
      if (monitor) {
        out[2 * f] = l;
        out[2 * f + 1] = r;
      }
    }
    if (frames > 0) {
      if (!has_sounded.load(std::memory_order_relaxed) && gain > 0.0f && std::max(l_peak, r_peak) / gain >= SILENT_PEAK)
        has_sounded.store(true, std::memory_order_relaxed);
      atomic_raise(last_left_peak, l_peak);
      atomic_raise(last_right_peak, r_peak);
      if (verification_active.is_set()) {
        atomic_raise(verification_peak[0], l_peak);
        atomic_raise(verification_peak[1], r_peak);
      }
      clipping.store(l_peak >= 1.0f || r_peak >= 1.0f);
    }
  } catch (const std::exception& e) {
    pending_count_ = 0;
    silent_frames_.store(0, std::memory_order_release);
    last_callback_error.set(e.what());
    std::fill_n(out, out_samples, 0.0f);
  } catch (...) {
    pending_count_ = 0;
    silent_frames_.store(0, std::memory_order_release);
    last_callback_error.set("unknown failure in the audio callback");
    std::fill_n(out, out_samples, 0.0f);
  }
}

// ---- stream -------------------------------------------------------------------------

bool LiveEngine::open_on(std::optional<int> device, int rate, int bsize, double latency_s, bool wasapi_settings,
                         std::string& error) {
  PaStreamParameters params{};
  params.device = device ? *device : Pa_GetDefaultOutputDevice();
  if (params.device == paNoDevice) {
    // No device at all: the library found no audio server when it started.
    error = std::string(NO_AUDIO_OUTPUT) + " (" + pa_error("Error opening OutputStream", paInvalidDevice) + ")";
    return false;
  }
  params.channelCount = CHANNELS;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = latency_s;
  // WASAPI settings cannot be built where PortAudio has no WASAPI host API.
  params.hostApiSpecificStreamInfo = nullptr;
  (void)wasapi_settings;
  stream_rate_.store(rate);
  // A new stream has heard nothing of the instance yet.
  silent_frames_.store(0, std::memory_order_release);
  PaStream* s = nullptr;
  PaError err =
      Pa_OpenStream(&s, nullptr, &params, rate, static_cast<unsigned long>(bsize), paNoFlag, pa_callback, this);
  if (err != paNoError) {
    error = pa_error("Error opening OutputStream", err);
    return false;
  }
  err = Pa_StartStream(s);
  if (err != paNoError) {
    // An opened stream that failed to start is released on every path.
    Pa_CloseStream(s);
    error = pa_error("Error starting stream", err);
    return false;
  }
  stream_ = s;
  stream_exists_.store(true);
  return true;
}

bool LiveEngine::do_start_stream(int rate, int bsize, const Json& lat, bool emit_error) {
  std::string error;
  bool ok = false;
  try {
    if (rate <= 0) throw ValueError("Invalid sample rate " + std::to_string(rate));
    if (bsize <= 0) throw ValueError("Invalid block size " + std::to_string(bsize));
    std::optional<int> device = selected_output_index();
    const PaDeviceIndex resolved = device ? *device : Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = resolved >= 0 ? Pa_GetDeviceInfo(resolved) : nullptr;
    OutputDevice dev;
    if (info) {
      dev.default_low_latency = info->defaultLowOutputLatency;
      dev.default_high_latency = info->defaultHighOutputLatency;
    }
    const double lat_s = latency_seconds(lat, dev);
    // The callback's buffers and the plug-in's setup follow the new settings
    // while no stream runs, so the callback itself never has to allocate.
    size_callback_buffers(bsize);
    if (callback_gate.is_set()) {
      plughost::RenderOptions prep{.duration = 0.0,
                                   .sample_rate = static_cast<double>(rate),
                                   .num_channels = CHANNELS,
                                   .buffer_size = bsize,
                                   .reset = false};
      try {
        run_on_plugin_thread([&] { (void)plugin.render({}, prep); });
      } catch (const std::exception&) {
        // The callback reports a plug-in that cannot render.
      }
    }
    const bool wasapi = is_wasapi_device(catalog_, device);
    ok = open_on(device, rate, bsize, lat_s, wasapi, error);
    if (!ok && wasapi) {
      auto fallback =
          qm::sampling::resolve_output_device(catalog_, output_device_name(), false, [this](const std::string& m) {
            Json e = event("log");
            e["message"] = m;
            emit(e);
          });
      Json e = event("log");
      e["message"] = "WASAPI output could not open (" + error + "); falling back to device " +
                     (fallback ? std::to_string(*fallback) : std::string("None"));
      emit(e);
      set_selected_output_index(fallback);
      ok = open_on(fallback, rate, bsize, lat_s, false, error);
    }
  } catch (const std::exception& e) {
    error = e.what();
    ok = false;
  }
  if (ok) {
    stats_sample_rate.store(rate);
    stats_blocksize.store(bsize);
    return true;
  }
  if (emit_error) {
    Json e = event("error");
    e["error"] = "Failed to start audio stream: " + error;
    emit(e);
  }
  return false;
}

double LiveEngine::silent_output_ms() const {
  const int rate = silent_rate_.load(std::memory_order_relaxed);
  if (rate <= 0) return 0.0;
  return static_cast<double>(silent_frames_.load(std::memory_order_acquire)) * 1000.0 / rate;
}

bool LiveEngine::stream_lost() {
  std::unique_lock lock(stream_lock, std::try_to_lock);
  if (!lock.owns_lock() || stream_ == nullptr) return false;
  return Pa_IsStreamActive(stream_) == 0 && Pa_IsStreamStopped(stream_) == 0;
}

void LiveEngine::stop_stream_locked() {
  if (stream_ == nullptr) return;
  if (Pa_StopStream(stream_) == paNoError) Pa_CloseStream(stream_);
  stream_ = nullptr;
  stream_exists_.store(false);
}

std::optional<std::string> LiveEngine::abort_stream_locked() {
  if (stream_ == nullptr) return std::nullopt;
  PaError err = Pa_AbortStream(stream_);
  if (err == paNoError) err = Pa_CloseStream(stream_);
  stream_ = nullptr;
  stream_exists_.store(false);
  if (err == paNoError) return std::nullopt;
  return std::string(Pa_GetErrorText(err));
}

void LiveEngine::resume_stream_if_suspended() {
  if (!user_suspended.is_set()) return;
  user_suspended.clear();
  {
    std::lock_guard lock(stream_lock);
    if (stream_ == nullptr && !capture_busy.is_set()) (void)do_start_stream(sample_rate(), blocksize(), latency());
  }
  emit(event("stream_resumed"));
}

bool LiveEngine::open_stream_early() {
  std::lock_guard lock(stream_lock);
  bool ok = do_start_stream(sample_rate(), blocksize(), latency(), false);
  if (!ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ok = do_start_stream(sample_rate(), blocksize(), latency());
  }
  return ok;
}

std::string LiveEngine::host_output_device_name() {
  try {
    if (auto idx = selected_output_index()) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(*idx);
      if (!info || !info->name) throw RuntimeError("no device information");
      return info->name;
    }
    const PaDeviceIndex def = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = def >= 0 ? Pa_GetDeviceInfo(def) : nullptr;
    if (!info || !info->name) throw RuntimeError("no default output device");
    return std::string(info->name) + " (system default)";
  } catch (const std::exception&) {
    const std::string name = output_device_name();
    return name.empty() ? "system default" : name;
  }
}

// ---- meters and health ------------------------------------------------------------

Json LiveEngine::engine_stats_record() const {
  Json r = Json::object();
  r["underruns"] = underruns.load();
  r["callback_status"] = callback_status.get();
  r["queue_depth"] = 0;
  r["sample_rate"] = stats_sample_rate.load();
  r["blocksize"] = stats_blocksize.load();
  r["clipping"] = clipping.load();
  r["callback_running"] = callback_running.load();
  r["processblock_called"] = processblock_called.load();
  r["callbacks"] = callbacks.load();
  return r;
}

Json LiveEngine::engine_record() const {
  Json r = engine_stats_record();
  r["queue_depth"] = 0;
  r["stream_alive"] = stream_exists() ? true : user_suspended.is_set();
  r["user_suspended"] = user_suspended.is_set();
  r["monitor_enabled"] = monitor_enabled.load();
  r["callback_error"] = last_callback_error.get();
  r["reset_error"] = last_reset_error.get();
  return r;
}

void LiveEngine::meter_loop() {
  int idle_ticks = 0;
  while (running.is_set()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    if (user_suspended.is_set() && !capture_busy.is_set()) {
      ++idle_ticks;
      if (idle_ticks % 25 != 0) continue;
    }
    idle_ticks = 0;
    Json e = event("meter");
    e["left"] = static_cast<double>(last_left_peak.exchange(0.0f));
    e["right"] = static_cast<double>(last_right_peak.exchange(0.0f));
    e["gain_db"] = gain_db.load();
    e["engine"] = engine_record();
    emit(e);
  }
}

void LiveEngine::lifecycle_snapshot(const std::string& label, const Json& extra) {
  const bool stream = stream_exists();
  Json snap = Json::object();
  snap["pluginLoaded"] = true;
  snap["editorAttached"] = editor_open.is_set();
  snap["realtimeMode"] = stream;
  snap["audioStreamAlive"] = stream;
  snap["hostLibraryAlive"] = true;
  snap["midiConnected"] = running.is_set();
  snap["outputConnected"] = stream;
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) snap[k] = v;
  std::string fields;
  for (const auto& [k, v] : snap.items()) {
    if (!fields.empty()) fields += ' ';
    fields += k + "=" + value_text(v);
  }
  const std::string line = "[KONTAKT ENGINE LIFECYCLE] " + label + ": " + fields;
  // A step of the run: the log shows it at the debug level (the event always).
  log_raw_detail(line, LogStream::Err);
  Json e = event("log");
  e["message"] = line;
  emit(e);
}

double LiveEngine::measure_test_note_peak(int note, int velocity, double hold_s, double settle_s) {
  if (!stream_exists()) return 0.0;
  verification_peak[0].store(0.0f);
  verification_peak[1].store(0.0f);
  verification_active.set();
  midi_queue.push(plughost::MidiMessage::note_on(0, note, velocity));
  std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
  midi_queue.push(plughost::MidiMessage::note_off(0, note, 0));
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  verification_active.clear();
  return std::max(verification_peak[0].load(), verification_peak[1].load());
}

// ---- plug-in state, tempo, editor, runs -----------------------------------------------

std::string LiveEngine::initial_state_hash() const {
  std::lock_guard lock(hash_mutex_);
  return initial_state_hash_;
}

void LiveEngine::set_initial_state_hash(const std::string& hash) {
  std::lock_guard lock(hash_mutex_);
  initial_state_hash_ = hash;
}

void LiveEngine::resolve_initial_state_hash() {
  try {
    const auto t0 = std::chrono::steady_clock::now();
    // On the plug-in thread, in order with every other state read and write.
    const std::string state = plugin.raw_state();
    set_initial_state_hash(sha256_hex(state));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    log_raw(fmt::format("[WORKER] Resolved initial state hash in {:.3f}s (plug-in thread)", s), LogStream::Err);
  } catch (const std::exception& e) {
    set_initial_state_hash("unknown");
    log_raw(std::string("[WORKER] raw_state initial hash failed ") + e.what(), LogStream::Err);
  }
  initial_state_hash_resolved.set();
}

void LiveEngine::write_tempo_parameter(double bpm) {
  auto params = plugin.parameters();
  if (params.empty()) return;
  const plughost::Parameter* chosen = nullptr;
  for (const auto& p : params)
    if (plughost::normalize_parameter_name(p.name()) == "tempo") chosen = &p;
  if (chosen == nullptr) return;
  plughost::Parameter wrapper = plugin.parameter(chosen->name());
  wrapper.set_raw_value(wrapper.raw_value_for(bpm));
}

bool LiveEngine::wait_for_runs(std::chrono::duration<double> limit) {
  // A capture checks `running` between jobs and a render polls the cancel
  // flag, so both end soon after a shutdown asks them to.
  cancel_render.set();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (runs_active.load() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---- the plug-in thread ----------------------------------------------------------

void LiveEngine::become_plugin_thread() { plugin_thread_.store(std::this_thread::get_id()); }

bool LiveEngine::on_plugin_thread() const { return plugin_thread_.load() == std::this_thread::get_id(); }

void LiveEngine::post_plugin_task(PluginTask task) {
  if (plugin_thread_.load() == std::thread::id{}) {
    task();
    return;
  }
  {
    std::lock_guard lock(editor_mutex_);
    if (plugin_tasks_stopped_) throw RuntimeError("the worker is shutting down");
    plugin_tasks_.push_back(std::move(task));
  }
  editor_cv_.notify_all();
}

void LiveEngine::run_on_plugin_thread(const PluginTask& task) {
  if (on_plugin_thread() || plugin_thread_.load() == std::thread::id{}) {
    task();
    return;
  }
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  post_plugin_task([outcome, &task] {
    std::exception_ptr failure;
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(outcome->m);
    outcome->failure = failure;
    outcome->done = true;
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->m);
  outcome->cv.wait(lock, [&] { return outcome->done; });
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

int LiveEngine::run_plugin_tasks() {
  int ran = 0;
  for (;;) {
    PluginTask task;
    {
      std::lock_guard lock(editor_mutex_);
      if (plugin_tasks_.empty()) return ran;
      task = std::move(plugin_tasks_.front());
      plugin_tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log_raw(std::string("[WORKER] plug-in task failed: ") + e.what(), LogStream::Err);
    }
    ++ran;
  }
}

void LiveEngine::stop_plugin_tasks() {
  run_plugin_tasks();
  std::deque<PluginTask> late;
  {
    std::lock_guard lock(editor_mutex_);
    plugin_tasks_stopped_ = true;
    late.swap(plugin_tasks_);
  }
  // Posted between the two: they still run, here, before the instance goes.
  for (auto& task : late) {
    try {
      task();
    } catch (const std::exception& e) {
      log_raw(std::string("[WORKER] plug-in task failed: ") + e.what(), LogStream::Err);
    }
  }
}

bool LiveEngine::offer_editor_request(const std::string& item) {
  {
    std::lock_guard lock(editor_mutex_);
    if (editor_queue_.size() >= EDITOR_QUEUE_MAX) return false;
    editor_queue_.push_back(item);
  }
  editor_cv_.notify_one();
  return true;
}

std::optional<std::string> LiveEngine::take_editor_request(std::chrono::duration<double> timeout) {
  std::unique_lock lock(editor_mutex_);
  if (!editor_cv_.wait_for(lock, timeout, [&] { return !editor_queue_.empty() || !plugin_tasks_.empty(); }))
    return std::nullopt;
  if (editor_queue_.empty()) return std::nullopt;  // a plug-in task waits
  std::string item = std::move(editor_queue_.front());
  editor_queue_.pop_front();
  return item;
}

void LiveEngine::request_editor_open() {
  if (editor_open.is_set()) {
    // Bringing a window to the front has no counterpart here: editor
    // windows do not open on this platform.
    emit(event("editor_already_open"));
    return;
  }
  emit(event(offer_editor_request("open_editor") ? "editor_opening" : "editor_open_pending"));
}

void LiveEngine::start_render_thread(const LiveRun& target, const Json& plan, const std::string& what) {
  cancel_render.clear();
  job_reported_end.clear();
  capture_busy.set();
  try {
    if (!target) throw RuntimeError("not built yet");
    runs_active.fetch_add(1);
    // On the plug-in thread: a run prepares, resets and reads the instance.
    post_plugin_task([this, target, plan]() mutable {
      {
        const LiveRun job = std::move(target);
        const Json own_plan = std::move(plan);
        try {
          job(own_plan);
        } catch (const std::exception& e) {
          log_raw(std::string("[WORKER] run ended with a failure: ") + e.what(), LogStream::Err);
        }
        // However the run ended, the instance is free again.
        capture_busy.clear();
      }
      // Last: the process may end once no run holds anything.
      runs_active.fetch_sub(1);
    });
  } catch (const std::exception& e) {
    if (target) runs_active.fetch_sub(1);
    capture_busy.clear();
    Json ev = event("capture_error");
    ev["error"] = "Could not start the " + what + ": " + e.what();
    emit(ev);
  }
}

}  // namespace qm::sampling
