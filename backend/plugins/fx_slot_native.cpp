// Switching a slot between its in-process instance and a native host.
#include <filesystem>

#include "common/files.hpp"
#include "common/log.hpp"
#include "plugins/fx_slot.hpp"
#include "plugins/native_host_client.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

std::optional<std::string> FXSlot::native_audio_unit() const { return std::nullopt; }

// Takes over the host and hands au_path back unchanged. A null host leaves the slot as it was.
std::string FXSlot::commit_native_host(const std::string& au_path, std::shared_ptr<NativeHostClient> host) {
  if (!host) return au_path;
  if (host->_qm_state_path) native_state_path = host->_qm_state_path;
  // Asked before the move below, which leaves `host` null.
  const bool realtime = !host->supports_parameters();
  native_host = std::move(host);
  // A trailing slash would make filename() empty: "/x/Foo.component/" is first cut to
  // "/x/Foo.component", which logs as "Foo.component".
  std::string bundle = au_path;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  bundle = fs::path(bundle).filename().string();
  log("'" + plugin_name.value_or("") + "' now rendering through the " +
      std::string(realtime ? "realtime" : "native Audio Unit") + " host (" + bundle + ")");
  return au_path;
}

// Errors from stop() are swallowed so that the reset still happens; a second call finds no host
// and returns.
void FXSlot::disable_native_host() {
  if (!native_host) return;
  try {
    native_host->stop();
  } catch (...) {
  }
  native_host.reset();
}

// Applies only to hosts without parameter support, which get the plug-in's settings as a state
// file. The file must be complete before load_state() names it. Failures are logged and not passed
// on.
void FXSlot::_sync_bridge_state() {
  if (!native_host || native_host->supports_parameters() || !plugin) return;
  try {
    const std::string path = (native_state_path && !native_state_path->empty()) ? *native_state_path
                                                                                 : native_editor_state_path();
    qm::atomic_write(path, plugin->raw_state(), 0600);
    if (!native_host->load_state(path)) throw qm::RuntimeError("the realtime host refused the state");
  } catch (const std::exception& e) {
    log(std::string("could not pass the settings to the realtime host: ") + e.what());
  }
}

}  // namespace qm::plugins
