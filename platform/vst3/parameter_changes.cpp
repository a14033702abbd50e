/*
 * Carries parameter values towards a process call. A change put into the ring by one thread is
 * taken out by transfer_changes_to on another, which files it in ParameterChanges: one queue per
 * id, its points sorted by offset. The rest reads values back from an edit controller:
 * ParameterBaseline compares them with an earlier snapshot, so take comes before moved, and
 * values_through_controller compares what two states make of them.
 */
#include "platform/vst3/parameter_changes.hpp"

#include "platform/vst3/state_blob.hpp"

#include <algorithm>
#include <cmath>

namespace qm::vst3 {

using namespace Steinberg;

namespace {
// Hands out the object without counting a reference: addRef and release of both callers do nothing
// but return 1, so lifetime stays with whoever owns the object.
template <typename Iface, typename Self>
tresult answer(Self* self, const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Iface::iid)) {
    *obj = static_cast<Iface*>(self);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}
}  // namespace

ParameterValueQueue::ParameterValueQueue(int max_points)
    : points_(static_cast<std::size_t>(max_points < 1 ? 1 : max_points)) {}

void ParameterValueQueue::reset(Vst::ParamID id) {
  id_ = id;
  count_ = 0;
}

tresult PLUGIN_API ParameterValueQueue::getPoint(int32 index, int32& sample_offset, Vst::ParamValue& value) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  sample_offset = points_[static_cast<std::size_t>(index)].offset;
  value = points_[static_cast<std::size_t>(index)].value;
  return kResultOk;
}

tresult PLUGIN_API ParameterValueQueue::addPoint(int32 sample_offset, Vst::ParamValue value, int32& index) {
  int32 pos = count_;
  for (int32 i = 0; i < count_; ++i) {
    auto& p = points_[static_cast<std::size_t>(i)];
    if (p.offset == sample_offset) {
      p.value = value;
      index = i;
      return kResultOk;
    }
    if (p.offset > sample_offset) {
      pos = i;
      break;
    }
  }
  // Tested after the search, so a full queue still takes a new value at an offset it already
  // holds.
  if (count_ >= static_cast<int32>(points_.size())) return kResultFalse;
  // Moves from the back, so no point is overwritten before it is copied: adding 32 to offsets 0
  // and 64 gives pos 1, shifts 64 to slot 2 and leaves 0, 32, 64.
  for (int32 i = count_; i > pos; --i) points_[static_cast<std::size_t>(i)] = points_[static_cast<std::size_t>(i - 1)];
  points_[static_cast<std::size_t>(pos)] = {sample_offset, value};
  ++count_;
  index = pos;
  return kResultOk;
}

tresult PLUGIN_API ParameterValueQueue::queryInterface(const TUID iid, void** obj) {
  return answer<Vst::IParamValueQueue>(this, iid, obj);
}

ParameterChanges::ParameterChanges(int max_queues, int max_points_per_queue) {
  queues_.reserve(static_cast<std::size_t>(max_queues < 0 ? 0 : max_queues));
  for (int i = 0; i < max_queues; ++i) queues_.push_back(std::make_unique<ParameterValueQueue>(max_points_per_queue));
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData(int32 index) {
  if (index < 0 || index >= used_) return nullptr;
  return queues_[static_cast<std::size_t>(index)].get();
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData(const Vst::ParamID& id, int32& index) {
  for (int32 i = 0; i < used_; ++i) {
    if (queues_[static_cast<std::size_t>(i)]->getParameterId() == id) {
      index = i;
      return queues_[static_cast<std::size_t>(i)].get();
    }
  }
  if (used_ >= static_cast<int32>(queues_.size())) return nullptr;
  auto* q = queues_[static_cast<std::size_t>(used_)].get();
  // clear() only sets used_ back to 0, so a queue taken up again still has its former id and
  // points until this.
  q->reset(id);
  index = used_++;
  return q;
}

bool ParameterChanges::add_change(Vst::ParamID id, int32 sample_offset, Vst::ParamValue value) {
  int32 index = 0;
  auto* q = addParameterData(id, index);
  if (!q) return false;
  int32 point = 0;
  return q->addPoint(sample_offset, value, point) == kResultOk;
}

tresult PLUGIN_API ParameterChanges::queryInterface(const TUID iid, void** obj) {
  return answer<Vst::IParameterChanges>(this, iid, obj);
}

// One slot is added that stays unfilled, since equal indexes mean an empty ring: a capacity of 2
// makes 3 slots, and with read 0 and write 2 the next add_change is refused.
ParameterChangeTransfer::ParameterChangeTransfer(int capacity)
    : ring_(static_cast<std::size_t>(capacity < 1 ? 1 : capacity) + 1) {}

bool ParameterChangeTransfer::add_change(Vst::ParamID id, Vst::ParamValue value, int32 sample_offset) {
  const auto w = write_.load(std::memory_order_relaxed);
  const auto next = (w + 1) % ring_.size();
  // Acquire pairs with the consumer's release store of read_: a slot counts as free only once its
  // change has been copied out.
  if (next == read_.load(std::memory_order_acquire)) return false;
  ring_[w] = {id, value, sample_offset};
  // Published last, with release, so the consumer never sees the index before the slot's contents.
  write_.store(next, std::memory_order_release);
  return true;
}

int ParameterChangeTransfer::transfer_changes_to(ParameterChanges& changes) {
  int moved = 0;
  auto r = read_.load(std::memory_order_relaxed);
  // Read once: a change added while the loop runs waits for the next call.
  const auto w = write_.load(std::memory_order_acquire);
  while (r != w) {
    const auto& c = ring_[r];
    // A change that finds no room is still taken off the ring; it is lost and not counted.
    if (changes.add_change(c.id, c.offset, c.value)) ++moved;
    r = (r + 1) % ring_.size();
  }
  read_.store(r, std::memory_order_release);
  return moved;
}

void ParameterChangeTransfer::remove_changes() {
  read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
}

namespace {

// The parameters a host may send: not read-only, not the program change.
template <class F>
void each_settable(Steinberg::Vst::IEditController* controller, F&& f) {
  using namespace Steinberg::Vst;
  const Steinberg::int32 count = controller->getParameterCount();
  for (Steinberg::int32 i = 0; i < count; ++i) {
    ParameterInfo info{};
    if (controller->getParameterInfo(i, info) != Steinberg::kResultOk) continue;
    if (info.flags & (ParameterInfo::kIsReadOnly | ParameterInfo::kIsProgramChange)) continue;
    if (!f(info, controller->getParamNormalized(info.id))) return;
  }
}

}  // namespace

void ParameterBaseline::take(Steinberg::Vst::IEditController* controller) {
  // Without a controller the old snapshot goes too; moved then measures each parameter against its
  // default.
  values_.clear();
  if (controller == nullptr) return;
  each_settable(controller, [&](const Steinberg::Vst::ParameterInfo& info, double value) {
    values_.push_back({info.id, value});
    return true;
  });
  // moved finds ids by binary search, which needs this order.
  std::sort(values_.begin(), values_.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

std::vector<ParameterValue> ParameterBaseline::moved(Steinberg::Vst::IEditController* controller,
                                                     std::size_t limit) const {
  std::vector<ParameterValue> out;
  // The limit is tested below only after a value is added, so zero has to be caught here.
  if (controller == nullptr || limit == 0) return out;
  each_settable(controller, [&](const Steinberg::Vst::ParameterInfo& info, double value) {
    const auto at = std::lower_bound(values_.begin(), values_.end(), info.id,
                                     [](const ParameterValue& v, Steinberg::Vst::ParamID id) { return v.id < id; });
    const double from = at != values_.end() && at->id == info.id ? at->value : info.defaultNormalizedValue;
    // Compared before clamping: from 1.0, a reading of 1.2 counts as moved and goes out as 1.0.
    // NaN differs from everything, so it needs the finite test to be kept out.
    if (std::isfinite(value) && value != from) out.push_back({info.id, std::clamp(value, 0.0, 1.0)});
    return out.size() < limit;
  });
  return out;
}

namespace {

// Unlike each_settable this keeps program-change parameters. The controller must not be null.
std::vector<ParameterValue> writable_values(Steinberg::Vst::IEditController* controller, std::size_t limit) {
  std::vector<ParameterValue> out;
  const Steinberg::int32 count = controller->getParameterCount();
  for (Steinberg::int32 i = 0; i < count && out.size() < limit; ++i) {
    Steinberg::Vst::ParameterInfo info{};
    if (controller->getParameterInfo(i, info) != Steinberg::kResultOk ||
        (info.flags & Steinberg::Vst::ParameterInfo::kIsReadOnly))
      continue;
    out.push_back({info.id, controller->getParamNormalized(info.id)});
  }
  return out;
}

}  // namespace

std::optional<std::vector<ParameterValue>> values_through_controller(Steinberg::Vst::IComponent* component,
                                                                     Steinberg::Vst::IEditController* controller,
                                                                     std::string_view component_state,
                                                                     std::size_t limit) {
  if (component == nullptr || controller == nullptr) return std::nullopt;
  auto held = Steinberg::owned(new Steinberg::MemoryStream());
  const std::string current = component->getState(held) == Steinberg::kResultOk ? stream_bytes(*held) : std::string();
  // What the controller makes of the processor's own state, against what
  // it makes of this one: a controller that reads states tells them apart.
  controller->setComponentState(stream_over(current));
  // Both readings use the same walk and limit, so the two lists can be compared entry by entry.
  const std::vector<ParameterValue> from_current = writable_values(controller, limit);
  if (controller->setComponentState(stream_over(component_state)) != Steinberg::kResultOk) {
    controller->setComponentState(stream_over(current));
    return std::nullopt;
  }
  std::vector<ParameterValue> after = writable_values(controller, limit);
  const bool told_apart =
      !std::equal(from_current.begin(), from_current.end(), after.begin(), after.end(),
                  [](const ParameterValue& a, const ParameterValue& b) { return a.id == b.id && a.value == b.value; });
  // Equal readings prove nothing when both states are the same bytes, so the values are accepted
  // then. On this path the controller keeps component_state.
  if (told_apart || current == component_state) return after;
  controller->setComponentState(stream_over(current));
  return std::nullopt;
}

}  // namespace qm::vst3
