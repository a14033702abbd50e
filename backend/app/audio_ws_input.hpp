#pragma once
// The live audio-input WebSocket: the client proves the token in its
// subprotocol offer, sends one JSON configuration, and receives the chosen
// input channels as little-endian float32 frames.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_core.hpp"
#include "http/http_layers.hpp"
#include "common/value.hpp"

namespace qm::app {

inline constexpr std::string_view AUDIO_WS_PATH = "/ws/audio/input";
inline constexpr std::string_view WS_TOKEN_PROTOCOL = "qm-token";
inline constexpr double AUDIO_WS_CONFIG_TIMEOUT_S = 5.0;
inline constexpr double AUDIO_WS_PING_AFTER_S = 2.0;
inline constexpr std::size_t AUDIO_WS_QUEUE_BLOCKS = 16;
inline constexpr std::size_t AUDIO_WS_MAX_CHANNELS = 64;  // entries of the channel list
inline constexpr std::int64_t AUDIO_WS_MAX_CHANNEL_NUMBER = 256;
inline constexpr std::int64_t AUDIO_WS_MIN_RATE = 8000;
inline constexpr std::int64_t AUDIO_WS_MAX_RATE = 384000;
inline constexpr std::int64_t AUDIO_WS_MAX_BLOCK = 16384;
// Frames a queue slot holds when PortAudio chooses the block size.
inline constexpr std::size_t AUDIO_WS_DEFAULT_SLOT_FRAMES = 4096;

// Whether a sec-websocket-protocol offer carries the token: exactly two
// comma-separated pieces after trimming and dropping empty ones, the first
// exactly "qm-token", the second the token (constant-time).
bool ws_token_offer_ok(const AuthState& auth, std::optional<std::string_view> offer);

// A configuration that cannot be used: the handler answers {"type": "error",
// "message": what()}.
class AudioInputConfigError : public qm::ValueError {
 public:
  using qm::ValueError::ValueError;
};

struct AudioInputConfig {
  Json device_index;                 // null or a non-negative integer, as received
  Json channels;                     // the list as received
  std::vector<int> channel_indices;  // 0-based
  int num_dev_channels = 0;
  std::int64_t sample_rate = 48000;
  std::int64_t block_size = 512;
};

// Reads the configuration message. Conversion failures throw the conversion
// error (ValueError / TypeError); an unusable channel list, device index,
// rate or block size throws AudioInputConfigError with the text to send.
AudioInputConfig parse_audio_input_config(const Json& message);

// The most memory the configuration message's values may take once read: a
// configuration is a few numbers and a channel list of at most
// AUDIO_WS_MAX_CHANNELS entries, and a message may be 16 MiB long.
inline constexpr std::size_t AUDIO_WS_CONFIG_BUDGET = 1 << 20;

// Reads the configuration message's text as parse_audio_input_config reads
// its JSON, keeping only the members a configuration has and at most
// AUDIO_WS_CONFIG_BUDGET of values: a message that is no JSON throws the
// reader's ValueError, one that is no object TypeError, one whose kept
// values pass the budget ValueError.
AudioInputConfig read_audio_input_config(std::string_view text);

// A fixed ring of blocks between the audio callback (one producer) and the
// sender (one consumer). push never blocks and never allocates: when the
// ring is full the new block is dropped.
class AudioBlockRing {
 public:
  AudioBlockRing(std::size_t slot_frames, std::vector<int> channel_indices, int device_channels);
  // Selects the channels of `frames` interleaved device frames into free
  // slots (more than one when the callback delivers more frames than a slot
  // holds). False when a block had to be dropped.
  bool push(const float* interleaved, std::size_t frames) noexcept;
  // The oldest block as little-endian float32 bytes; false when empty.
  bool pop(std::string& out);
  std::size_t size() const noexcept;
  std::size_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::size_t slot_frames_;
  std::vector<int> channels_;
  int device_channels_;
  std::vector<float> storage_;
  std::array<std::size_t, AUDIO_WS_QUEUE_BLOCKS> frames_{};
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<std::size_t> dropped_{0};
};

// Names of the set PortAudio status flags, ", "-separated, in flag order.
std::string audio_status_text(unsigned long flags);

// The process-wide lock around opening and closing input streams: the one
// owner of the native device libraries, which the device lists hold too.
std::mutex& audio_input_device_lock();

// Under the lock: stops and closes the stream that `get_stream` yields (the
// close runs even when the stop fails); false when there is none. A stop or
// close failure is thrown after the lock is released.
bool close_input_stream(const std::function<void*()>& get_stream);

// The route handler.
void audio_input_stream(http::WebSocket& ws, const AuthState& auth);

void register_audio_input_route(http::App& app, AuthState auth);

}  // namespace qm::app
