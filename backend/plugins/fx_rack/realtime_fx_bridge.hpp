#pragma once
// Hosts one VST3 effect in a private `quillmere-realtime-fx --service`:
// renders go through temporary WAV files, the editor is the engine's.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plugins/native_host_client.hpp"

namespace qm::plugins {

// The engine the bridge starts (native_fx_binary() unless a test set one).
std::filesystem::path bridge_host_binary();
void set_bridge_host_binary_for_testing(std::optional<std::filesystem::path> path);
// True when the engine is an existing regular file we may execute.
bool bridge_available();

class RealtimeFxBridge : public NativeHostClient {
 public:
  static constexpr double STARTUP_TIMEOUT_S = 15.0;
  static constexpr double RENDER_TIMEOUT_S = 60.0;
  static constexpr double EDITOR_TIMEOUT_S = 10.0;

  explicit RealtimeFxBridge(std::string vst3_path, std::optional<std::string> state_path = std::nullopt);
  ~RealtimeFxBridge() override;
  RealtimeFxBridge(const RealtimeFxBridge&) = delete;
  RealtimeFxBridge& operator=(const RealtimeFxBridge&) = delete;

  bool supports_parameters() const override { return false; }
  bool supports_state() const override { return true; }

  QM_NATIVE_HOST_CLIENT_OVERRIDES;

  const std::string& vst3_path() const;
  bool plugin_loaded() const;
  bool alive() const;
  // Test seam: the limit of the ready line and of the load reply, in seconds.
  void set_startup_timeout_for_testing(double seconds);
  // The folder that holds the render files (removed by stop()).
  const std::filesystem::path& temp_dir() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::plugins
