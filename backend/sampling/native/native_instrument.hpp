#pragma once
// The renders of a native session played to the sampling engine as if they
// were a hosted instrument: each note-on starts the next unserved render of
// that note (or of that legato transition), each call hands out the next
// stretch of it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "sampling/native/native_sampling_session.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/sample_plugin.hpp"

namespace qm::sampling {

// Channel-first audio from one rate to another; how the instrument resamples.
using ChannelFirstResampler =
    std::function<AudioBuffer<double>(const AudioBuffer<double>& audio, double sr_from, double sr_to)>;
// The very-high-quality resampler, or nullptr when it is unavailable.
ChannelFirstResampler resolve_resampler();

class PreRenderedInstrument : public RenderTarget, public AmbienceSource {
 public:
  // Fails at once when the rates differ and no resampler is available.
  PreRenderedInstrument(std::shared_ptr<SamplingSession> session, const Json& items, std::int64_t sample_rate,
                        std::int64_t channels);

  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override;
  std::optional<AudioBuffer<float>> take_ambience() override;
  bool plays_any_note() const override { return false; }

  // The capture keys [note, velocity, rr] of the renders never started,
  // ascending; legato renders under their target note.
  Json unused() const;

  const std::shared_ptr<SamplingSession>& session() const { return session_; }
  std::int64_t source_rate() const { return source_rate_; }
  std::int64_t sample_rate() const { return sample_rate_; }
  std::int64_t channels() const { return channels_; }

 private:
  // (legato?, source, note, velocity, rr): a note render's key has no source.
  using ServedKey = std::tuple<bool, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  using LegatoKey = std::array<std::int64_t, 3>;  // source, note, velocity
  struct Cursor {
    AudioBuffer<float> data;
    std::int64_t position = 0;
  };

  static ServedKey served_key(const Json& item);
  void begin(std::int64_t note, std::int64_t velocity, const std::optional<LegatoKey>& legato);
  AudioBuffer<float> read(const std::string& path, std::int64_t note, std::int64_t velocity) const;

  std::shared_ptr<SamplingSession> session_;
  std::int64_t source_rate_;
  std::int64_t sample_rate_;
  std::int64_t channels_;
  ChannelFirstResampler resample_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Json>> queues_;
  std::map<LegatoKey, std::vector<Json>> legato_;
  std::set<ServedKey> served_;
  std::optional<Cursor> cursor_;
  std::optional<AudioBuffer<float>> ambience_;
};

// Refuses a run that left renders unused and, with an expected count, one
// whose region count differs from it.
void assert_run_complete(const PreRenderedInstrument& instrument, const Json& regions = nullptr,
                         const Json& expected_count = nullptr);

}  // namespace qm::sampling
