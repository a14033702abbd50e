#pragma once
// Host-side objects a VST3 plug-in talks to:
// - MessageRelay: connects a component and its separate edit controller.
//   Messages sent on the thread that made the relay (the main thread) go
//   straight to the other side; messages from any other thread wait in one
//   process-wide queue until deliver_relay_messages() runs on the main thread,
//   so a plug-in's audio thread never calls into its controller.
// - EditorParameterHandler: the IComponentHandler given to the controller;
//   editor edits become parameter changes for the next block, and a latency
//   change is remembered until the host picks it up. It answers the
//   handler's companions a controller may ask it for (IComponentHandler2:
//   dirty marks and group edits; IUnitHandler: unit and program-list
//   notices), which need nothing of this host.
#include <atomic>
#include <cstddef>
#include <thread>

#include "platform/vst3/parameter_changes.hpp"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace qm::vst3 {

// The queue refuses messages beyond this many pending pairs.
inline constexpr std::size_t RELAY_QUEUE_LIMIT = 4096;

class MessageRelay : public Steinberg::Vst::IConnectionPoint {
 public:
  // Takes a reference on `owner`.
  explicit MessageRelay(Steinberg::Vst::IConnectionPoint* owner);

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override;
  Steinberg::uint32 PLUGIN_API release() override;
  Steinberg::tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) override;
  Steinberg::tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) override;
  Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;

  bool connected() const { return connected_.load(); }

 private:
  friend bool connect_through_relays(Steinberg::Vst::IConnectionPoint*, Steinberg::Vst::IConnectionPoint*,
                                     struct RelaySlots&);
  friend void disconnect_relay(MessageRelay*);
  friend std::size_t deliver_relay_messages();
  virtual ~MessageRelay() = default;
  // Links to `peer` and asks the owner to connect to this relay.
  bool link(Steinberg::Vst::IConnectionPoint* peer);

  Steinberg::Vst::IConnectionPoint* owner_point_ = nullptr;
  Steinberg::Vst::IConnectionPoint* peer_point_ = nullptr;
  std::atomic<bool> connected_{false};
  std::thread::id home_thread_;
  std::atomic<Steinberg::int32> ref_count_{1};
};

// The two relays of one component/controller pair; each slot holds one
// reference. Destroying the slots disconnects and releases both relays.
struct RelaySlots {
  MessageRelay* component_side = nullptr;
  MessageRelay* controller_side = nullptr;
  RelaySlots() = default;
  RelaySlots(const RelaySlots&) = delete;
  RelaySlots& operator=(const RelaySlots&) = delete;
  ~RelaySlots() { disconnect(); }
  // Disconnects the component side, then the controller side, and releases both.
  void disconnect();
};

// Connects the two halves of a plug-in through relays; false (and nothing
// left connected) when either side refuses or the points are missing/equal.
bool connect_through_relays(Steinberg::Vst::IConnectionPoint* component_point,
                            Steinberg::Vst::IConnectionPoint* controller_point, RelaySlots& slots);
// Idempotent; drops the relay's queued messages.
void disconnect_relay(MessageRelay* relay);
// Delivers queued cross-thread messages in order; main thread only.
std::size_t deliver_relay_messages();
// Number of queued messages (for diagnostics and tests).
std::size_t pending_relay_messages();

// The host context every plug-in instance is given: the SDK's host
// application, which also answers for its interface support (the SDK's own
// query never reaches it), so a plug-in that asks which host interfaces it
// may use gets an answer.
class HostContext : public Steinberg::Vst::HostApplication {
 public:
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
};

class EditorParameterHandler : public Steinberg::Vst::IComponentHandler,
                               public Steinberg::Vst::IComponentHandler2,
                               public Steinberg::Vst::IUnitHandler {
 public:
  explicit EditorParameterHandler(int transfer_capacity = 512) : transfer_(transfer_capacity) {}
  virtual ~EditorParameterHandler() = default;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }
  Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
  Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;
  // IComponentHandler2: no editor is opened on a plug-in's request.
  Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString) override { return Steinberg::kResultFalse; }
  Steinberg::tresult PLUGIN_API startGroupEdit() override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API finishGroupEdit() override { return Steinberg::kResultOk; }
  // IUnitHandler: the host lists no units or programs of its own.
  Steinberg::tresult PLUGIN_API notifyUnitSelection(Steinberg::Vst::UnitID) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API notifyProgramListChange(Steinberg::Vst::ProgramListID, Steinberg::int32) override {
    return Steinberg::kResultOk;
  }

  ParameterChangeTransfer& transfer() { return transfer_; }
  bool latency_change_pending() const { return latency_change_pending_.load(); }
  // Reads and clears the flag.
  bool take_latency_change() { return latency_change_pending_.exchange(false); }

 private:
  ParameterChangeTransfer transfer_;
  std::atomic<bool> latency_change_pending_{false};
};

}  // namespace qm::vst3
