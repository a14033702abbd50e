#pragma once
// Native sampling sessions: an instrument played by a renderer outside the
// backend is sampled through a private render folder under the
// application-data root. This header holds the session record, the
// process-wide session table, the layer-slot and tail rules, the orphan
// sweep of folders whose backend has gone, and the checks every render file
// passes before it is used.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::sampling {

// Every message is one sentence for the user, ending in a full stop.
class SamplingSessionError : public qm::Error {
 public:
  using Error::Error;
};

inline constexpr double SILENCE_PEAK = 0.00001;  // -100 dBFS: below it a take is silent
inline constexpr double AMBIENCE_MIN_TAIL_SECONDS = 4.0;
inline constexpr double AUTO_TAIL_CAP_SECONDS = 10.0;
inline constexpr double HOST_MAX_TAIL_SECONDS = 60.0;
inline constexpr std::int64_t MAX_SLOTS = 8;
inline constexpr double OFFSET_MS_MAX = 1000.0;
inline constexpr double GAIN_DB_MIN = -60.0;
inline constexpr double GAIN_DB_MAX = 24.0;
inline constexpr double HEADROOM_CEILING_DB = -0.1;
inline constexpr const char* OWNER_FILE = ".owner";
inline constexpr double ABANDONED_AFTER = 86400.0;  // seconds
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t STILL_ACTIVE = 259;
inline constexpr const char* SWEEP_THREAD_NAME = "native-sampling-sweep";

// (note, velocity, round robin) of one capture.
using ItemKey = std::array<std::int64_t, 3>;
Json key_json(const ItemKey& key);

// One open session. Shared by the table and every caller that resolved it;
// callers change it in place.
struct SamplingSession {
  SamplingSession(std::string session_id, std::string render_dir, std::int64_t sample_rate, std::int64_t channels,
                  std::int64_t ambience_bus = 0)
      : session_id(std::move(session_id)),
        render_dir(std::move(render_dir)),
        sample_rate(sample_rate),
        channels(channels),
        ambience_bus(ambience_bus) {}

  std::string session_id;
  std::string render_dir;
  std::int64_t sample_rate;
  std::int64_t channels;
  std::int64_t ambience_bus = 0;
  // Layer settings as normalize_slots gives them ("<slot>": {offset_ms,
  // gain_db} in ascending slot order); empty for a single plug-in.
  Json slots = Json::object();
  std::map<std::int64_t, std::string> item_files;
  std::map<std::int64_t, ItemKey> item_keys;
  std::set<std::int64_t> mixed;
  double mix_peak = 0.0;
  std::map<std::int64_t, std::int64_t> slot_silent;
  std::optional<Json> mix_report;
  bool preview = false;
  // Serialises the mixing steps and the close of one session: two mixes of
  // one item would otherwise both pass the "already mixed" test.
  mutable std::mutex mutex;
};

// ---------------------------------------------------------------------------
// Names

// Exactly 32 characters of 0-9 and a-f.
bool is_session_id(std::string_view text);
// 1 to 180 characters of A-Z a-z 0-9 . _ - and neither "." nor "..".
bool is_safe_render_name(std::string_view text);

// ---------------------------------------------------------------------------
// Lifecycle

// "<app-data>/native-sampling", computed afresh on every call.
std::string session_root();

// Asks for an orphan sweep, creates the render folder and its owner file and
// enters the session in the table. A folder that cannot be created throws
// the operating-system error.
std::shared_ptr<SamplingSession> open_session(std::int64_t sample_rate, std::int64_t channels,
                                              std::int64_t ambience_bus = 0);
// The open session with that id; "Invalid sampling session id." /
// "Unknown sampling session." otherwise. Touches the render folder's
// modification time, so that no backend sharing the root takes a session in
// use for an abandoned one.
std::shared_ptr<SamplingSession> resolve_session(const Json& session_id);
// Removes the session from the table and its render folder from disk, as far
// as it can be removed. Unknown or malformed ids do nothing.
void close_session(const Json& session_id) noexcept;
// Closes every open session; bound as an exit handler of the backend.
void close_all_sessions() noexcept;
// Deletes what can be deleted, depth first, never following links; what
// cannot be removed stays where it is.
void remove_tree_quietly(const std::string& path) noexcept;
// Whether the id names a session open in this process.
bool session_is_open(const std::string& session_id);

// ---------------------------------------------------------------------------
// Owner files and the orphan sweep

// The owner's process id from "<folder>/.owner", or nullopt when the file is
// missing, unreadable, not ASCII or not a decimal integer.
std::optional<std::int64_t> owner_of(const std::string& folder);
// Whether the owner file's process runs: ids of 0 and below are gone, and
// so is a zombie; an id of another user's process (EPERM) is alive. Throws
// ValueError for an id no process can have.
bool process_alive(std::int64_t pid);

// The Windows probe, written against these calls so that it can be tested
// here. `open_process` answers a handle (nullptr on failure) and the thread's
// last error right after the call.
struct WindowsProcessApi {
  std::function<void*(std::uint32_t access, bool inherit, std::uint32_t pid, std::uint32_t& last_error)> open_process;
  std::function<bool(void* handle, std::uint32_t& exit_code)> get_exit_code_process;
  std::function<bool(void* handle)> close_handle;
};
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
bool windows_process_alive(std::int64_t pid, const WindowsProcessApi& api);

// One pass over the session root on the calling thread; the names removed,
// in the order met.
std::vector<std::string> sweep_orphaned_sessions();
// One pass with its log line; never fails.
void sweep_quietly() noexcept;
// Starts a pass on a detached thread unless one is running; never waits.
void start_orphan_sweep();
// Whether a pass started by start_orphan_sweep is still running.
bool orphan_sweep_running();

// ---------------------------------------------------------------------------
// Layer slots, tails and render file names

// Null for no layering, else {"<slot>": {"offset_ms", "gain_db"}} for the
// enabled slots in ascending order. SamplingSessionError on bad settings.
Json normalize_slots(const Json& raw);
// The features of a request that cannot be combined with layering.
Json stack_blockers(const Json& payload);
// The tail cap in seconds: 0.0 when no tail is recorded, else at most 60.
double effective_max_tail(const Json& payload, const Json& ambience_bus = 0);
std::string ambience_ticket(const std::string& file_name);
std::string slot_ticket(const std::string& file_name, const Json& slot);

// ---------------------------------------------------------------------------
// Render file checks

// (note, velocity, round_robin) of a manifest item; a missing round robin is 0.
ItemKey item_key(const Json& item);
// The real path of a render name inside the render folder; refuses names
// that are unsafe or lead out of the folder.
std::string resolved_path(const SamplingSession& session, const Json& name);
// A render that passed the existence, format, rate, channel and length
// checks, open but not read yet: a mix can be sized from the headers before
// a single layer is held in memory.
class CheckedRender {
 public:
  struct State;
  explicit CheckedRender(std::unique_ptr<State> state);
  CheckedRender(CheckedRender&&) noexcept;
  CheckedRender& operator=(CheckedRender&&) noexcept;
  ~CheckedRender();
  std::int64_t frames() const;
  int channels() const;
  // Every frame as 32-bit floats, frame-first; with `peak`, also the
  // largest magnitude (render_peak) taken while each block is in cache.
  model::SampleArray<float> read(double* peak = nullptr);
  // The largest magnitude (as render_peak) without holding the samples: the
  // file streams through one small buffer. `frames_read` gets the number of
  // frames the file gave.
  double scan_peak(std::int64_t* frames_read = nullptr);

 private:
  std::unique_ptr<State> state_;
};
CheckedRender open_checked_render(const SamplingSession& session, const Json& item, std::int64_t sample_rate,
                                  std::int64_t channels, std::int64_t note, std::int64_t velocity,
                                  std::int64_t round_robin);
// The render's samples, frame-first, after the existence, format, rate,
// channel and length checks.
model::SampleArray<float> checked_render_audio(const SamplingSession& session, const Json& item,
                                               std::int64_t sample_rate, std::int64_t channels, std::int64_t note,
                                               std::int64_t velocity, std::int64_t round_robin, double* peak = nullptr);
// {} for a silent ambience take (its key appended to `silent_ambience` when
// given), else {"ambience_path": <real path>}.
Json checked_ambience(const SamplingSession& session, const Json& item, const model::SampleArray<float>& dry,
                      std::int64_t sample_rate, std::int64_t channels, std::int64_t note, std::int64_t velocity,
                      std::int64_t round_robin, Json* silent_ambience = nullptr);
// The same against the number of frames its dry render has.
Json checked_ambience(const SamplingSession& session, const Json& item, std::int64_t dry_frames,
                      std::int64_t sample_rate, std::int64_t channels, std::int64_t note, std::int64_t velocity,
                      std::int64_t round_robin, Json* silent_ambience = nullptr);
// A file of the render folder read whole as 32-bit floats, frame-first,
// whatever its rate: the name confined as resolved_path does, the file
// opened without following a link.
model::SampleArray<float> read_render_file(const SamplingSession& session, const std::string& name);
// The largest absolute sample as a double; NaN when any sample is NaN.
double render_peak(const model::SampleArray<float>& audio);
// Strictly below SILENCE_PEAK (a NaN peak is not silent).
inline bool is_silent_peak(double peak) { return peak < SILENCE_PEAK; }

}  // namespace qm::sampling
