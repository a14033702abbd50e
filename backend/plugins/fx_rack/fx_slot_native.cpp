// Switching a slot between its in-process instance and a native host.
#include <filesystem>

#include "common/files.hpp"
#include "common/log.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "common/text.hpp"
#include "plugins/fx_rack/native_fx_host.hpp"
#include "plugins/native_host_client.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

// Gives null without the host binary, even when a matching component is installed, because nothing
// could run it.
std::optional<std::string> FXSlot::native_audio_unit() const {
  if (!host_available()) return std::nullopt;
  return audio_unit_for(plugin_path);
}

// Builds and starts a host but leaves native_host alone, so an exception from start() does not
// change which host the slot uses. A null second element means the slot already has a host, and
// commit_native_host then changes nothing.
std::pair<std::string, std::shared_ptr<NativeHostClient>> FXSlot::prepare_native_host(
    const std::optional<std::string>& state_path_in) {
  const std::string state_path = state_path_in ? *state_path_in : native_editor_state_path();
  const std::string path = plugin_path.value_or("");
  // The ending is compared in lower case, so "Echo.VST3" takes this branch too. An unset path has
  // become empty text and falls through to the Audio Unit route.
  if (bridge_available() && qm::to_lower(path).ends_with(".vst3")) {
    if (native_host) return {path, nullptr};
    // The engine starts from the state the slot shows.
    if (plugin) {
      try {
        qm::atomic_write(state_path, plugin->raw_state(), 0600);
      } catch (const std::exception& e) {
        log(std::string("could not hand the settings to the realtime host: ") + e.what());
      }
    }
    auto bridge = std::make_shared<RealtimeFxBridge>(path, state_path);
    bridge->start();
    bridge->_qm_state_path = state_path;
    return {path, bridge};
  }
  const std::optional<std::string> au = native_audio_unit();
  if (!au)
    throw qm::RuntimeError("No Audio Unit version of '" + plugin_name.value_or("") +
                           "' is installed, so its editor cannot be hosted. Only the AU build can be.");
  if (native_host) return {*au, nullptr};
  std::error_code ec;
  // With an error_code a failed lookup counts as no saved state instead of throwing.
  const bool has_state = fs::exists(state_path, ec);
  auto host = std::make_shared<NativeFXHost>(*au, has_state ? std::optional<std::string>(state_path) : std::nullopt);
  host->start();
  host->_qm_state_path = state_path;
  return {*au, host};
}

std::string FXSlot::enable_native_host(const std::optional<std::string>& state_path) {
  auto [au_path, host] = prepare_native_host(state_path);
  return commit_native_host(au_path, std::move(host));
}

std::string FXSlot::commit_native_host(const std::string& au_path, std::shared_ptr<NativeHostClient> host) {
  if (!host) return au_path;
  if (host->_qm_state_path) native_state_path = host->_qm_state_path;
  // Has to be asked before the move below, which leaves host empty.
  const bool realtime = !host->supports_parameters();
  native_host = std::move(host);
  // A path ending in a slash has an empty filename(), so "/x/Echo.component/" is trimmed first and
  // logged as "Echo.component".
  std::string bundle = au_path;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  bundle = fs::path(bundle).filename().string();
  log("'" + plugin_name.value_or("") + "' now rendering through the " +
      std::string(realtime ? "realtime" : "native Audio Unit") + " host (" + bundle + ")");
  return au_path;
}

// An exception from stop() is swallowed so that the slot drops its reference in any case.
void FXSlot::disable_native_host() {
  if (!native_host) return;
  try {
    native_host->stop();
  } catch (...) {
  }
  native_host.reset();
}

void FXSlot::_sync_bridge_state() {
  // Hosts that support parameters receive each change through their own set_parameter; the others
  // get the whole state as a file.
  if (!native_host || native_host->supports_parameters() || !plugin) return;
  try {
    const std::string path = (native_state_path && !native_state_path->empty()) ? *native_state_path
                                                                                : native_editor_state_path();
    qm::atomic_write(path, plugin->raw_state(), 0600);
    // Thrown only to reach the handler below, so a refusal ends as a log line and the caller's
    // parameter change still stands.
    if (!native_host->load_state(path)) throw qm::RuntimeError("the realtime host refused the state");
  } catch (const std::exception& e) {
    log(std::string("could not pass the settings to the realtime host: ") + e.what());
  }
}

}  // namespace qm::plugins
