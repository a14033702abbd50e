#pragma once
// Client of one `quillmere-plugin-host serve` session hosting one Audio Unit
// effect, plus the `edit` run that shows its editor window.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/native_host_client.hpp"

namespace qm::plugins {

// Where the tool lives: the backend's folder + native_host/quillmere-plugin-host.
std::filesystem::path native_host_binary();
// Tests point the clients at another program (nullopt restores the default).
void set_native_host_binary_for_testing(std::optional<std::filesystem::path> path);
// The Audio Unit install folders in search order (system-wide first).
std::vector<std::filesystem::path> audio_unit_install_folders();
void set_audio_unit_install_folders_for_testing(std::optional<std::vector<std::filesystem::path>> folders);

// True when the tool exists and may be executed.
bool host_available();
// The installed Audio Unit bundle of a plug-in path (the path itself for a
// ".component"), or none.
std::optional<std::string> audio_unit_for(const std::optional<std::string>& plugin_path);

class NativeFXHost : public NativeHostClient {
 public:
  static constexpr double STARTUP_TIMEOUT_S = 15.0;
  static constexpr double REPLY_TIMEOUT_S = 30.0;
  static constexpr double STREAM_REPLY_TIMEOUT_S = 1.0;

  explicit NativeFXHost(std::string au_path, std::optional<std::string> state_path = std::nullopt);
  ~NativeFXHost() override;
  NativeFXHost(const NativeFXHost&) = delete;
  NativeFXHost& operator=(const NativeFXHost&) = delete;

  bool supports_parameters() const override { return true; }
  bool supports_state() const override { return true; }

  QM_NATIVE_HOST_CLIENT_OVERRIDES;

  const std::string& au_path() const;
  std::optional<std::string> state_path() const;
  std::optional<std::string> plugin_name() const;
  bool alive() const;
  // Test seam: the reply limits in seconds (start-up, reply, stream).
  void set_timeouts_for_testing(double startup_s, double reply_s, double stream_s);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::plugins
