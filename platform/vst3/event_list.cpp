/*
 * Holds the events of a block in arrival order and hands them out by index as copies.
 */
#include "platform/vst3/event_list.hpp"

namespace qm::vst3 {

using namespace Steinberg;

// A negative capacity becomes 0, which gives a list that refuses every event.
EventList::EventList(int capacity) : capacity_(capacity < 0 ? 0 : capacity) {
  events_.reserve(static_cast<std::size_t>(capacity_));
}

int32 PLUGIN_API EventList::getEventCount() { return static_cast<int32>(events_.size()); }

tresult PLUGIN_API EventList::getEvent(int32 index, Vst::Event& e) {
  if (index < 0 || index >= static_cast<int32>(events_.size())) return kInvalidArgument;
  e = events_[static_cast<std::size_t>(index)];
  return kResultOk;
}

tresult PLUGIN_API EventList::addEvent(Vst::Event& e) {
  // Refusing here keeps push_back within the reserved storage.
  if (static_cast<int>(events_.size()) >= capacity_) return kResultFalse;
  events_.push_back(e);
  return kResultOk;
}

tresult PLUGIN_API EventList::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  // No reference is added for the caller: the owner alone decides the lifetime.
  if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Vst::IEventList::iid)) {
    *obj = static_cast<Vst::IEventList*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

}  // namespace qm::vst3
