#pragma once
// The common face of the clients that host one effect of an FX slot outside
// the backend: the Audio Unit tool session (NativeFXHost) and the private
// real-time engine (RealtimeFxBridge). A slot holds either through this type.
#include <functional>
#include <optional>
#include <string>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::plugins {

// Called once per editor run that the client did not end itself, on the
// client's monitor thread: (failure or none, the applied save path or none).
using EditorClosedCallback =
    std::function<void(const std::optional<std::string>& failure, const std::optional<std::string>& applied_path)>;

class NativeHostClient {
 public:
  virtual ~NativeHostClient() = default;

  // Whether the slot may route parameter and state work to this client.
  virtual bool supports_parameters() const = 0;
  virtual bool supports_state() const = 0;

  // Failures are qm::RuntimeError with the client's texts (an OSError passes
  // through when a child cannot be started).
  virtual void start() = 0;
  virtual void stop() = 0;  // never fails on account of the child

  // Whole-buffer render: the result has the input's frame count.
  virtual AudioBuffer<float> process(const AudioBuffer<float>& audio, int sample_rate) = 0;
  virtual void start_stream(int channels, int sample_rate) = 0;
  // One block that continues from the effect's current state.
  virtual AudioBuffer<float> process_stream(const AudioBuffer<float>& pcm, int sample_rate) = 0;

  // A JSON array of parameter records.
  virtual Json list_parameters() = 0;
  // The parameter-set result record: ok, found, value, error.
  virtual Json set_parameter(const std::string& name, const Json& value) = 0;
  virtual bool load_state(const std::string& state_path) = 0;
  virtual bool save_state(const std::string& state_path) = 0;

  virtual void open_editor(const std::optional<std::string>& save_state_path = std::nullopt,
                           EditorClosedCallback on_closed = nullptr) = 0;
  virtual bool raise_editor() = 0;
  virtual bool close_editor() = 0;

  // The state file the slot associates with this client; the client itself
  // never reads it.
  std::optional<std::string> _qm_state_path;
};

// The overrides every client declares, in one place: each defines them over
// its own child process.
#define QM_NATIVE_HOST_CLIENT_OVERRIDES                                                       \
  void start() override;                                                                      \
  void stop() override;                                                                       \
  AudioBuffer<float> process(const AudioBuffer<float>& audio, int sample_rate) override;      \
  void start_stream(int channels, int sample_rate) override;                                  \
  AudioBuffer<float> process_stream(const AudioBuffer<float>& pcm, int sample_rate) override; \
  Json list_parameters() override;                                                            \
  Json set_parameter(const std::string& name, const Json& value) override;                    \
  bool load_state(const std::string& state_path) override;                                    \
  bool save_state(const std::string& state_path) override;                                    \
  void open_editor(const std::optional<std::string>& save_state_path = std::nullopt,          \
                   EditorClosedCallback on_closed = nullptr) override;                        \
  bool raise_editor() override;                                                               \
  bool close_editor() override

}  // namespace qm::plugins
