#pragma once
// IEventList over a fixed-capacity vector: the capacity is reserved up front,
// so adding events never allocates (the real-time engine relies on that).
#include <vector>

#include "pluginterfaces/vst/ivstevents.h"

namespace qm::vst3 {

class EventList : public Steinberg::Vst::IEventList {
 public:
  explicit EventList(int capacity = 128);
  virtual ~EventList() = default;

  Steinberg::int32 PLUGIN_API getEventCount() override;
  Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e) override;
  // kResultFalse once the list holds `capacity` events.
  Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;

  void clear() { events_.clear(); }
  int capacity() const { return capacity_; }
  int size() const { return static_cast<int>(events_.size()); }

  // Lives inside its owner: reference counting is a no-op.
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

 private:
  int capacity_;
  std::vector<Steinberg::Vst::Event> events_;
};

}  // namespace qm::vst3
