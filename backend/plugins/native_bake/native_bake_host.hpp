#pragma once
// One `quillmere-realtime-fx --service` child for FX bakes: loads a chain of
// effect slots, then renders files through it into its own output folder.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"

namespace qm::plugins {

class NativeChild;

inline constexpr double STARTUP_TIMEOUT_S = 15.0;
inline constexpr double LOAD_TIMEOUT_S = 60.0;
inline constexpr double RENDER_TIMEOUT_S = 120.0;
inline constexpr double DEFAULT_TEMPO = 120.0;

// A new owner-only folder "qm-native-bake-<random>" in the system temporary
// folder. Throws OSError.
std::string make_bake_output_folder();
// "%g": six significant digits, no trailing zeros ("120", "97.5", "1e-05").
std::string general_number(double x);

class NativeBakeHost {
 public:
  // An empty binary means native_fx_binary(); an empty out_dir a new bake
  // output folder. out_dir is created with its parents (OSError).
  explicit NativeBakeHost(const std::optional<std::string>& binary = std::nullopt,
                          const std::optional<std::string>& out_dir = std::nullopt,
                          std::optional<int> sample_rate = std::nullopt);
  ~NativeBakeHost();  // stop()
  NativeBakeHost(const NativeBakeHost&) = delete;
  NativeBakeHost& operator=(const NativeBakeHost&) = delete;

  const std::string& binary() const { return binary_; }
  const std::string& out_dir() const { return out_dir_; }
  std::optional<int> sample_rate() const { return sample_rate_; }
  // The sampleRate of the engine's ready line, once start() read one.
  std::optional<int> render_rate() const { return render_rate_; }

  void start();
  // "quit", 2 s for the exit, then a kill; any time, any number of times.
  void stop() noexcept;
  bool alive() const;
  std::uint64_t take_id() { return next_id_++; }
  void send(const std::string& command);
  // The first reply of a wanted type (and request id) before the time-out;
  // every line up to it is consumed, the rest dropped by the next wait.
  std::optional<Json> read_until(const std::vector<std::string>& wanted, double timeout,
                                 std::optional<std::uint64_t> request_id = std::nullopt);
  void load_chain(const std::vector<ChainSlot>& chain);
  // `clip`, when given, gets what the engine's 24-bit file clipped.
  std::string render(const std::string& source_path, double tail_seconds,
                     const std::optional<std::string>& label = std::nullopt, std::optional<double> tempo = std::nullopt,
                     BakeClip* clip = nullptr);
  // The engine's process id, or 0 when none runs.
  int pid() const;

 private:
  std::string binary_;
  std::string out_dir_;
  std::optional<int> sample_rate_;
  std::optional<int> render_rate_;
  mutable std::mutex proc_mutex_;  // guards proc_ against stop() from another thread
  std::shared_ptr<NativeChild> proc_;
  std::mutex render_lock_;
  std::uint64_t next_id_ = 1;

  std::shared_ptr<NativeChild> child() const;
};

// Scoped use: start() now, stop() on leaving by any path.
class StartedHost {
 public:
  explicit StartedHost(NativeBakeHost& host) : host_(host) { host_.start(); }
  ~StartedHost() { host_.stop(); }
  StartedHost(const StartedHost&) = delete;
  StartedHost& operator=(const StartedHost&) = delete;
  NativeBakeHost& operator*() { return host_; }
  NativeBakeHost* operator->() { return &host_; }

 private:
  NativeBakeHost& host_;
};

}  // namespace qm::plugins
