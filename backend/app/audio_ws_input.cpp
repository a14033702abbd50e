#include "app/audio_ws_input.hpp"

#include <portaudio.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <iostream>

#include "app/devices_listing.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

constexpr std::string_view kTag = "AUDIO WS";

std::int64_t to_int(const Json& value) { return qm::strict_int(value); }

Json message(std::string_view type) {
  Json m = Json::object();
  m["type"] = std::string(type);
  return m;
}

void send_json(http::WebSocket& ws, const Json& m) { ws.send_text(qm::to_json_text(m, JsonStyle::Http)); }

void send_error(http::WebSocket& ws, std::string_view text) {
  Json m = message("error");
  m["message"] = std::string(text);
  send_json(ws, m);
}

// Per-connection state that the audio callback reaches.
struct CallbackContext {
  AudioBlockRing* ring = nullptr;
  http::WakeSignal* wake = nullptr;  // wakes the sender
  std::atomic<unsigned long> status_flags{0};
};

int audio_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags status, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (status != 0) ctx->status_flags.fetch_or(status, std::memory_order_relaxed);
  if (input != nullptr) ctx->ring->push(static_cast<const float*>(input), frames);
  if (input != nullptr || status != 0) ctx->wake->raise();
  return paContinue;
}

}  // namespace

bool ws_token_offer_ok(const AuthState& auth, std::optional<std::string_view> offer) {
  std::vector<std::string> pieces;
  std::string_view text = offer.value_or("");
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string piece =
        qm::strip(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() != 2) return false;
  if (pieces[0] != WS_TOKEN_PROTOCOL) return false;
  return token_ok(auth, pieces[1]);
}

AudioInputConfig parse_audio_input_config(const Json& msg) {
  if (!msg.is_object()) throw qm::TypeError("configuration must be a JSON object");
  AudioInputConfig cfg;
  cfg.device_index = qm::value_default(msg, "device_index", nullptr);
  cfg.channels = qm::value_default(msg, "channels", Json::array({1, 2}));
  cfg.sample_rate = to_int(qm::value_default(msg, "sample_rate", 48000));
  cfg.block_size = to_int(qm::value_default(msg, "block_size", 512));
  if (!cfg.channels.is_array()) throw qm::TypeError("channels must be a list, got " + qm::value_repr(cfg.channels));
  std::vector<std::int64_t> numbers;
  for (const auto& ch : cfg.channels) numbers.push_back(to_int(ch));
  if (numbers.empty() || std::any_of(numbers.begin(), numbers.end(), [](std::int64_t n) { return n < 1; })) {
    throw AudioInputConfigError("Invalid channel list \xE2\x80\x94 channels must be 1-based positive integers.");
  }
  if (numbers.size() > AUDIO_WS_MAX_CHANNELS ||
      std::any_of(numbers.begin(), numbers.end(), [](std::int64_t n) { return n > AUDIO_WS_MAX_CHANNEL_NUMBER; })) {
    throw AudioInputConfigError("Invalid channel list \xE2\x80\x94 at most " + std::to_string(AUDIO_WS_MAX_CHANNELS) +
                                " channels, numbered 1 to " + std::to_string(AUDIO_WS_MAX_CHANNEL_NUMBER) + ".");
  }
  for (auto n : numbers) cfg.channel_indices.push_back(static_cast<int>(n - 1));
  cfg.num_dev_channels = *std::max_element(cfg.channel_indices.begin(), cfg.channel_indices.end()) + 1;
  const Json& dev = cfg.device_index;
  if (!dev.is_null() && !(dev.is_number_integer() && dev.get<std::int64_t>() >= 0)) {
    throw AudioInputConfigError("Invalid device_index \xE2\x80\x94 it must be a device index of 0 or more, or null.");
  }
  if (cfg.sample_rate < AUDIO_WS_MIN_RATE || cfg.sample_rate > AUDIO_WS_MAX_RATE) {
    throw AudioInputConfigError("Invalid sample_rate \xE2\x80\x94 it must be between 8000 and 384000 Hz.");
  }
  if (cfg.block_size < 0 || cfg.block_size > AUDIO_WS_MAX_BLOCK) {
    throw AudioInputConfigError("Invalid block_size \xE2\x80\x94 it must be between 0 and 16384 frames.");
  }
  return cfg;
}

AudioInputConfig read_audio_input_config(std::string_view text) {
  // Any member but a configuration's own is passed over without being kept.
  static const qm::KeepOnlyMembers kept({"device_index", "channels", "sample_rate", "block_size"});
  Json message;
  try {
    message = qm::parse_json_within(text, AUDIO_WS_CONFIG_BUDGET, &kept);
  } catch (const qm::JsonTooLarge&) {
    // Only an object's members are passed over; a long text of another
    // kind is no configuration whatever it holds.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') {
      throw qm::TypeError("configuration must be a JSON object");
    }
    throw qm::ValueError("configuration too large: its values take more than " +
                         std::to_string(AUDIO_WS_CONFIG_BUDGET >> 20) + " MB once read");
  }
  return parse_audio_input_config(message);
}

AudioBlockRing::AudioBlockRing(std::size_t slot_frames, std::vector<int> channel_indices, int device_channels)
    : slot_frames_(std::max<std::size_t>(slot_frames, 1)),
      channels_(std::move(channel_indices)),
      device_channels_(device_channels),
      storage_(AUDIO_WS_QUEUE_BLOCKS * slot_frames_ * channels_.size()) {}

bool AudioBlockRing::push(const float* in, std::size_t frames) noexcept {
  const std::size_t nch = channels_.size();
  bool all_kept = true;
  std::size_t done = 0;
  while (done < frames || (frames == 0 && done == 0)) {
    std::size_t n = std::min(slot_frames_, frames - done);
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    std::size_t head = head_.load(std::memory_order_acquire);
    if (tail - head >= AUDIO_WS_QUEUE_BLOCKS) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      all_kept = false;
    } else {
      std::size_t slot = tail % AUDIO_WS_QUEUE_BLOCKS;
      float* out = storage_.data() + slot * slot_frames_ * nch;
      for (std::size_t f = 0; f < n; ++f) {
        const float* frame = in + (done + f) * static_cast<std::size_t>(device_channels_);
        for (std::size_t c = 0; c < nch; ++c) out[f * nch + c] = frame[channels_[c]];
      }
      frames_[slot] = n;
      tail_.store(tail + 1, std::memory_order_release);
    }
    done += n;
    if (frames == 0) break;
  }
  return all_kept;
}

bool AudioBlockRing::pop(std::string& out) {
  std::size_t head = head_.load(std::memory_order_relaxed);
  std::size_t tail = tail_.load(std::memory_order_acquire);
  if (head == tail) return false;
  std::size_t slot = head % AUDIO_WS_QUEUE_BLOCKS;
  const std::size_t nch = channels_.size();
  const float* data = storage_.data() + slot * slot_frames_ * nch;
  std::size_t count = frames_[slot] * nch;
  out.resize(count * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), data, out.size());
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t bits = std::bit_cast<std::uint32_t>(data[i]);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
  }
  head_.store(head + 1, std::memory_order_release);
  return true;
}

std::size_t AudioBlockRing::size() const noexcept {
  return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
}

std::string audio_status_text(unsigned long flags) {
  static constexpr std::pair<unsigned long, const char*> kNames[] = {
      {paInputOverflow, "input overflow"},   {paInputUnderflow, "input underflow"},
      {paOutputOverflow, "output overflow"}, {paOutputUnderflow, "output underflow"},
      {paPrimingOutput, "priming output"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::mutex& audio_input_device_lock() { return qm::devices::native_device_lock(); }

bool close_input_stream(const std::function<void*()>& get_stream) {
  PaError stop_err = paNoError;
  PaError close_err = paNoError;
  {
    std::lock_guard lock(audio_input_device_lock());
    auto* stream = static_cast<PaStream*>(get_stream ? get_stream() : nullptr);
    if (stream == nullptr) return false;
    stop_err = Pa_StopStream(stream);
    close_err = Pa_CloseStream(stream);
  }
  if (stop_err != paNoError) throw qm::RuntimeError(Pa_GetErrorText(stop_err));
  if (close_err != paNoError) throw qm::RuntimeError(Pa_GetErrorText(close_err));
  return true;
}

namespace {

// Opens and starts the input stream under the device lock: the requested
// rate first, then the device's own default rate when it differs. Answers
// the last failure's text ("" when none).
std::string open_device(AudioInputConfig& cfg, CallbackContext& ctx, PaStream*& stream_out) {
  std::lock_guard lock(audio_input_device_lock());
  std::vector<std::int64_t> rates = {cfg.sample_rate};
  PaDeviceIndex device = paNoDevice;
  if (!cfg.device_index.is_null()) {
    std::int64_t idx = cfg.device_index.get<std::int64_t>();
    if (idx < Pa_GetDeviceCount()) {
      device = static_cast<PaDeviceIndex>(idx);
      const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
      if (info != nullptr) {
        auto fallback = static_cast<std::int64_t>(info->defaultSampleRate);
        if (fallback > 0 && fallback != cfg.sample_rate) rates.push_back(fallback);
      }
    }
  } else {
    device = Pa_GetDefaultInputDevice();
  }
  std::string last_error;
  for (std::int64_t rate : rates) {
    const PaDeviceInfo* info = device == paNoDevice || device < 0 ? nullptr : Pa_GetDeviceInfo(device);
    if (info == nullptr) {
      last_error = Pa_GetErrorText(paInvalidDevice);
      continue;
    }
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = cfg.num_dev_channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = info->defaultHighInputLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, &params, nullptr, static_cast<double>(rate),
                                static_cast<unsigned long>(cfg.block_size), paNoFlag, audio_callback, &ctx);
    if (err == paNoError) err = Pa_StartStream(stream);
    if (err == paNoError) {
      if (rate != cfg.sample_rate) {
        qm::log_line(kTag, "device " + qm::value_text(cfg.device_index) + " refused " +
                               std::to_string(cfg.sample_rate) + " Hz; opened at its own " + std::to_string(rate) +
                               " Hz");
      }
      cfg.sample_rate = rate;
      stream_out = stream;
      return last_error;
    }
    last_error = Pa_GetErrorText(err);
    if (stream != nullptr) {
      PaError close_err = Pa_CloseStream(stream);
      if (close_err != paNoError) {
        qm::log_line(kTag, std::string("Failed to close input stream: ") + Pa_GetErrorText(close_err),
                     qm::LogStream::Err);
      }
    }
  }
  return last_error;
}

}  // namespace

void audio_input_stream(http::WebSocket& ws, const AuthState& auth) {
  ensure_audio_device_library();

  if (auth.auth_enforced) {
    auto offer = ws.request().header("sec-websocket-protocol");
    if (!ws_token_offer_ok(auth, offer ? std::optional<std::string_view>(*offer) : std::nullopt)) {
      ws.refuse();
      return;
    }
    ws.accept(std::string(WS_TOKEN_PROTOCOL));
  } else {
    ws.accept(std::nullopt);
  }

  // The stream and what its callback reaches live until the stream is closed.
  http::WakeSignal wake;
  CallbackContext ctx;
  ctx.wake = &wake;
  std::unique_ptr<AudioBlockRing> ring;
  PaStream* stream = nullptr;
  std::mutex stream_mutex;  // the getter reads the stream as the opening left it
  auto get_stream = [&]() -> void* {
    std::lock_guard lock(stream_mutex);
    return stream;
  };
  auto finish = [&]() {
    try {
      if (close_input_stream(get_stream)) qm::log_line(kTag, "Stream closed");
    } catch (...) {
    }
    std::lock_guard lock(stream_mutex);
    stream = nullptr;
  };

  bool failed = false;
  try {
    auto first = ws.receive(AUDIO_WS_CONFIG_TIMEOUT_S);
    if (!first) {
      send_error(ws, "Init timeout \xE2\x80\x94 no config received within 5 s");
      ws.close(1011);
      return;
    }
    AudioInputConfig cfg;
    try {
      if (!first->text) throw qm::TypeError("the configuration must be a text message");
      cfg = read_audio_input_config(first->data);
    } catch (const AudioInputConfigError& e) {
      send_error(ws, e.what());
      ws.close(1011);
      return;
    }
    qm::log_line(kTag, "Connect \xE2\x80\x94 device=" + qm::value_text(cfg.device_index) +
                           " channels=" + qm::value_text(cfg.channels) + " sr=" + std::to_string(cfg.sample_rate) +
                           " bs=" + std::to_string(cfg.block_size));

    std::size_t slot_frames = cfg.block_size > 0 ? static_cast<std::size_t>(cfg.block_size)
                                                 : AUDIO_WS_DEFAULT_SLOT_FRAMES;
    ring = std::make_unique<AudioBlockRing>(slot_frames, cfg.channel_indices, cfg.num_dev_channels);
    ctx.ring = ring.get();

    std::string last_error;
    {
      PaStream* opened = nullptr;
      last_error = open_device(cfg, ctx, opened);
      std::lock_guard lock(stream_mutex);
      stream = opened;
    }
    if (get_stream() == nullptr) {
      qm::log_line(kTag, "Failed to open device " + qm::value_text(cfg.device_index) + ": " + last_error);
      send_error(ws, "Could not open audio device: " + last_error);
      ws.close(1011);
      return;
    }

    Json ready = message("ready");
    ready["device_index"] = cfg.device_index;
    ready["channels"] = cfg.channels;
    ready["sample_rate"] = cfg.sample_rate;
    ready["block_size"] = cfg.block_size;
    ready["num_channels"] = static_cast<std::int64_t>(cfg.channel_indices.size());
    send_json(ws, ready);
    qm::log_line(kTag, "Streaming started");

    const std::string ping = qm::to_json_text(message("ping"), JsonStyle::Http);
    const auto ping_after = std::chrono::duration<double>(AUDIO_WS_PING_AFTER_S);
    std::string block;
    auto last_sent = std::chrono::steady_clock::now();
    for (;;) {
      // Lowered before the queue is emptied: a block queued from here on
      // raises it again, so the wait below never sleeps on a waiting block.
      wake.clear();
      while (ring->pop(block)) {
        ws.send_binary(block.data(), block.size());
        last_sent = std::chrono::steady_clock::now();
      }
      if (unsigned long flags = ctx.status_flags.exchange(0, std::memory_order_relaxed); flags != 0) {
        qm::log_line(kTag, "sd status: " + audio_status_text(flags));
      }
      auto idle = std::chrono::steady_clock::now() - last_sent;
      if (idle >= ping_after) {
        ws.send_text(ping);
        last_sent = std::chrono::steady_clock::now();
        continue;
      }
      // Asleep until the callback queues a block, the client sends something
      // (its close, or a vanished peer), or the next ping is due.
      double left = std::chrono::duration<double>(ping_after - idle).count();
      if (ws.wait(wake, left) == http::WsReady::Message) (void)ws.receive(0.0);
    }
  } catch (const http::ClientDisconnected&) {
    // The client went away: no error message.
  } catch (const std::exception& e) {
    failed = true;
    qm::log_line(kTag, std::string("Unexpected error: ") + e.what());
    try {
      send_error(ws, e.what());
    } catch (...) {
    }
  }
  finish();
  ws.close(failed ? 1011 : 1000);
}

void register_audio_input_route(http::App& app, AuthState auth) {
  app.add_websocket(std::string(AUDIO_WS_PATH),
                    [auth = std::move(auth)](http::WebSocket& ws) { audio_input_stream(ws, auth); });
}

}  // namespace qm::app
