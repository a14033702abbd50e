#pragma once
// Input parameter changes for a process call (IParameterChanges with one
// IParamValueQueue per parameter), and the single-producer/single-consumer
// transfer that moves editor edits from the main thread to the audio thread.
// All storage is reserved at construction; adding changes never allocates.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace qm::vst3 {

class ParameterValueQueue : public Steinberg::Vst::IParamValueQueue {
 public:
  explicit ParameterValueQueue(int max_points = 64);
  virtual ~ParameterValueQueue() = default;

  void reset(Steinberg::Vst::ParamID id);
  void clear() { count_ = 0; }

  Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id_; }
  Steinberg::int32 PLUGIN_API getPointCount() override { return count_; }
  Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sample_offset,
                                         Steinberg::Vst::ParamValue& value) override;
  // Points are kept in sample-offset order; a point at an offset already
  // present replaces its value. kResultFalse when the queue is full.
  Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sample_offset, Steinberg::Vst::ParamValue value,
                                         Steinberg::int32& index) override;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

 private:
  struct Point {
    Steinberg::int32 offset;
    Steinberg::Vst::ParamValue value;
  };
  Steinberg::Vst::ParamID id_ = 0;
  std::vector<Point> points_;
  Steinberg::int32 count_ = 0;
};

class ParameterChanges : public Steinberg::Vst::IParameterChanges {
 public:
  explicit ParameterChanges(int max_queues = 512, int max_points_per_queue = 64);
  virtual ~ParameterChanges() = default;

  // Empties every queue (no deallocation).
  void clear() { used_ = 0; }
  bool empty() const { return used_ == 0; }

  Steinberg::int32 PLUGIN_API getParameterCount() override { return used_; }
  Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
  // The queue of `id` (the existing one when the id is already present);
  // null when every queue is in use.
  Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                Steinberg::int32& index) override;

  // Convenience: one point on the queue of `id`; false when there is no room.
  bool add_change(Steinberg::Vst::ParamID id, Steinberg::int32 sample_offset, Steinberg::Vst::ParamValue value);

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

 private:
  std::vector<std::unique_ptr<ParameterValueQueue>> queues_;
  Steinberg::int32 used_ = 0;
};

// A parameter's normalized value.
struct ParameterValue {
  Steinberg::Vst::ParamID id = 0;
  Steinberg::Vst::ParamValue value = 0.0;
};

// For a processor that refused `component_state`: the values its
// controller took from that state (every writable parameter, at most
// `limit`), to reach the processor as changes. Some processors refuse the
// very state they gave while their controller reads it. Nullopt where the
// controller refuses the state or takes nothing of it (it makes the same
// values of it as of the processor's own state, which it is not): the
// state is then refused, and the controller given back the processor's own.
std::optional<std::vector<ParameterValue>> values_through_controller(Steinberg::Vst::IComponent* component,
                                                                     Steinberg::Vst::IEditController* controller,
                                                                     std::string_view component_state,
                                                                     std::size_t limit);

// What a host sends again after an activation. Processors may go back to
// their defaults on setActive or setupProcessing, and many read values only
// from the changes of a process call: after an activation a host sends the
// values the processor was given in the first block, or they are lost. Only
// those: a separate controller learns the processor's values only from its
// state, and a value it never learned (a pitch bend it holds at 0 where the
// processor plays it centred) must not reach the processor. So the
// controller's values are taken as a baseline once it is in step with the
// processor (at load), and what is sent again is every value that moved
// from it since (set by the host, or brought by a state the host restored),
// read-only and program-change parameters aside, at most `limit` of them. A
// parameter missing from the baseline counts from its default.
class ParameterBaseline {
 public:
  void take(Steinberg::Vst::IEditController* controller);
  std::vector<ParameterValue> moved(Steinberg::Vst::IEditController* controller, std::size_t limit) const;

 private:
  std::vector<ParameterValue> values_;  // by id
};

// Lock-free single-producer/single-consumer ring of (id, value, offset).
class ParameterChangeTransfer {
 public:
  explicit ParameterChangeTransfer(int capacity = 512);
  // Producer side; false (the change is dropped) when the ring is full.
  bool add_change(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value, Steinberg::int32 sample_offset = 0);
  // Consumer side: moves every pending change into `changes`; returns how many.
  int transfer_changes_to(ParameterChanges& changes);
  // Consumer side: drops every pending change.
  void remove_changes();

 private:
  struct Change {
    Steinberg::Vst::ParamID id;
    Steinberg::Vst::ParamValue value;
    Steinberg::int32 offset;
  };
  std::vector<Change> ring_;
  std::atomic<std::size_t> read_{0};
  std::atomic<std::size_t> write_{0};
};

}  // namespace qm::vst3
