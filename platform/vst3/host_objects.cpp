/*
 * Carries messages between a plug-in's component and controller through a pair of relays, and
 * answers the plug-in's calls to the host. A message sent on the thread that created the relay
 * goes straight to the peer; one from another thread waits in a shared queue until
 * deliver_relay_messages runs. Disconnecting a relay also removes its queued messages. Each queued
 * pair holds a reference to both its relay and its message.
 */
#include "platform/vst3/host_objects.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace qm::vst3 {

using namespace Steinberg;

namespace {

struct PendingPair {
  MessageRelay* relay;
  Vst::IMessage* message;
};

void release_pair(PendingPair& p) {
  if (p.message) p.message->release();
  if (p.relay) p.relay->release();
}

// One process-wide queue; the static's destructor releases what is left.
struct RelayQueue {
  std::mutex mutex;
  std::vector<PendingPair> pairs;
  ~RelayQueue() {
    for (auto& p : pairs) release_pair(p);
  }
};

RelayQueue& queue() {
  static RelayQueue q;
  return q;
}

}  // namespace

// The constructing thread becomes the home thread, on which notify delivers directly.
MessageRelay::MessageRelay(Vst::IConnectionPoint* owner)
    : owner_point_(owner), home_thread_(std::this_thread::get_id()) {
  if (owner_point_) owner_point_->addRef();
}

tresult PLUGIN_API MessageRelay::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Vst::IConnectionPoint::iid)) {
    *obj = static_cast<Vst::IConnectionPoint*>(this);
    addRef();
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 PLUGIN_API MessageRelay::addRef() { return static_cast<uint32>(++ref_count_); }

uint32 PLUGIN_API MessageRelay::release() {
  const int32 left = --ref_count_;
  if (left == 0) {
    if (peer_point_) peer_point_->release();
    if (owner_point_) owner_point_->release();
    delete this;
  }
  return static_cast<uint32>(left);
}

bool MessageRelay::link(Vst::IConnectionPoint* peer) {
  peer_point_ = peer;
  peer_point_->addRef();
  // The peer and the flag are set before the owner is told, so a message the owner sends from
  // inside connect already gets through. A refusal takes all of it back.
  connected_ = true;
  if (owner_point_ && owner_point_->connect(this) == kResultOk) return true;
  connected_ = false;
  peer_point_->release();
  peer_point_ = nullptr;
  return false;
}

tresult PLUGIN_API MessageRelay::connect(Vst::IConnectionPoint* other) {
  if (!other) return kInvalidArgument;
  if (peer_point_) return kResultFalse;
  return link(other) ? kResultOk : kResultFalse;
}

tresult PLUGIN_API MessageRelay::disconnect(Vst::IConnectionPoint* other) {
  if (!other || other != peer_point_) return kInvalidArgument;
  disconnect_relay(this);
  return kResultOk;
}

tresult PLUGIN_API MessageRelay::notify(Vst::IMessage* message) {
  if (!message) return kInvalidArgument;
  if (!connected_) return kResultFalse;
  if (std::this_thread::get_id() == home_thread_) {
    auto* peer = peer_point_;
    return peer ? peer->notify(message) : kResultFalse;
  }
  auto& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  // A full queue refuses the new message and keeps the older ones.
  if (q.pairs.size() >= RELAY_QUEUE_LIMIT) return kResultFalse;
  // The sender may drop the message as soon as this returns, so the queue takes its own
  // references.
  addRef();
  message->addRef();
  q.pairs.push_back({this, message});
  return kResultOk;
}

void disconnect_relay(MessageRelay* relay) {
  if (!relay) return;
  // The exchange lets one caller through. It also ends the recursion when the owner answers
  // disconnect by calling the relay's own disconnect.
  if (!relay->connected_.exchange(false)) return;
  if (relay->owner_point_) relay->owner_point_->disconnect(relay);
  std::vector<PendingPair> removed;
  {
    auto& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    std::vector<PendingPair> kept;
    kept.reserve(q.pairs.capacity());
    for (auto& p : q.pairs) (p.relay == relay ? removed : kept).push_back(p);
    q.pairs.swap(kept);
  }
  // Released after the lock is gone, because a release can run plug-in code or delete an object,
  // and the mutex is not recursive.
  for (auto& p : removed) release_pair(p);
  if (relay->peer_point_) {
    relay->peer_point_->release();
    relay->peer_point_ = nullptr;
  }
}

void RelaySlots::disconnect() {
  // Both relays are cut before either creation reference is dropped. Clearing the slots makes a
  // second call do nothing.
  if (component_side) disconnect_relay(component_side);
  if (controller_side) disconnect_relay(controller_side);
  if (component_side) component_side->release();
  if (controller_side) controller_side->release();
  component_side = nullptr;
  controller_side = nullptr;
}

bool connect_through_relays(Vst::IConnectionPoint* component_point, Vst::IConnectionPoint* controller_point,
                            RelaySlots& slots) {
  if (!component_point || !controller_point || component_point == controller_point) return false;
  auto* a = new MessageRelay(component_point);
  auto* b = new MessageRelay(controller_point);
  // Each relay wraps one side and has the other as its peer. A failed link has already undone
  // itself, so here releasing is enough.
  if (!a->link(controller_point)) {
    a->release();
    b->release();
    return false;
  }
  if (!b->link(component_point)) {
    // The first relay is fully linked by now and must be disconnected before its reference goes.
    disconnect_relay(a);
    a->release();
    b->release();
    return false;
  }
  // The old pair is dropped only once the new one is linked, so a failed attempt leaves the slots
  // as they were.
  slots.disconnect();
  slots.component_side = a;  // the creation references move into the slots
  slots.controller_side = b;
  return true;
}

std::size_t deliver_relay_messages() {
  std::vector<PendingPair> taken;
  {
    auto& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    // Taking the whole queue frees the lock before any plug-in code runs. Messages queued from
    // then on wait for the next call.
    taken.swap(q.pairs);
    q.pairs.reserve(taken.capacity());
  }
  std::size_t delivered = 0;
  for (auto& p : taken) {
    // An earlier message in this batch may have disconnected the relay; its remaining messages are
    // then skipped and not counted.
    if (p.relay->connected_ && p.relay->peer_point_) {
      p.relay->peer_point_->notify(p.message);
      ++delivered;
    }
  }
  // The references last until the whole batch is done, so no relay in it is deleted midway.
  for (auto& p : taken) release_pair(p);
  return delivered;
}

std::size_t pending_relay_messages() {
  auto& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.pairs.size();
}

tresult PLUGIN_API HostContext::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  // Answered here ahead of the base class, with a reference added for the caller.
  if (FUnknownPrivate::iidEqual(iid, Vst::IPlugInterfaceSupport::iid) && getPlugInterfaceSupport()) {
    getPlugInterfaceSupport()->addRef();
    *obj = static_cast<Vst::IPlugInterfaceSupport*>(getPlugInterfaceSupport());
    return kResultOk;
  }
  return HostApplication::queryInterface(iid, obj);
}

tresult PLUGIN_API EditorParameterHandler::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  // Each interface needs its own cast because each is a separate base with its own address. No
  // reference is added in any branch.
  if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid)) {
    *obj = static_cast<Vst::IComponentHandler*>(this);
    return kResultOk;
  }
  if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler2::iid)) {
    *obj = static_cast<Vst::IComponentHandler2*>(this);
    return kResultOk;
  }
  if (FUnknownPrivate::iidEqual(iid, Vst::IUnitHandler::iid)) {
    *obj = static_cast<Vst::IUnitHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API EditorParameterHandler::performEdit(Vst::ParamID id, Vst::ParamValue value) {
  transfer_.add_change(id, value, 0);
  return kResultOk;
}

tresult PLUGIN_API EditorParameterHandler::restartComponent(int32 flags) {
  // Sets a flag for latency changes; other restart flags are acknowledged without further action.
  if (flags & Vst::kLatencyChanged) latency_change_pending_ = true;
  return kResultOk;
}

}  // namespace qm::vst3
