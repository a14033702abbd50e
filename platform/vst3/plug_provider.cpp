/*
 * Builds a plug-in's component and controller, ends them, and swaps them for fresh ones.
 * setup_component_and_controller begins by ending any earlier pair, then records in three flags
 * what was initialised and whether both are one object; terminate goes by those flags. renew runs
 * the same setup on a temporary provider and exchanges pointers, flags and relays with it, so the
 * temporary's destructor ends whichever pair is not kept.
 */
#include "platform/vst3/plug_provider.hpp"

#include <vector>

#include "platform/vst3/parameter_changes.hpp"
#include "platform/vst3/state_blob.hpp"

namespace qm::vst3 {

using namespace Steinberg;

namespace {

// The values a host may carry from one controller to another: neither
// read-only ones (the plug-in's own readings) nor a program change, which
// would load a whole program over the others.
std::vector<ParameterValue> controller_values(Vst::IEditController* controller) {
  std::vector<ParameterValue> out;
  if (!controller) return out;
  const int32 count = controller->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    Vst::ParameterInfo info{};
    if (controller->getParameterInfo(i, info) != kResultOk) continue;
    if (info.flags & (Vst::ParameterInfo::kIsReadOnly | Vst::ParameterInfo::kIsProgramChange)) continue;
    out.push_back({info.id, controller->getParamNormalized(info.id)});
  }
  return out;
}

}  // namespace

PlugProvider::PlugProvider(Module::Ptr module, const ClassInfo& cls, Vst::IComponentHandler* handler)
    : module_(std::move(module)), class_(cls), handler_(handler) {}

PlugProvider::~PlugProvider() { terminate(); }

void PlugProvider::terminate() {
  // The handler is taken back before the controller ends: nothing of it may
  // reach the host after this provider is gone.
  if (controller_ && handler_) controller_->setComponentHandler(nullptr);
  // A controller that is the component itself is skipped here and ended once, by the component's
  // terminate below.
  if (controller_ && !controller_is_component_ && controller_initialized_) controller_->terminate();
  controller_ = nullptr;
  if (component_ && component_initialized_) component_->terminate();
  component_ = nullptr;
  // With pointers null and flags false a second call does nothing, which lets both setup and the
  // destructor call this.
  component_initialized_ = controller_initialized_ = controller_is_component_ = false;
}

bool PlugProvider::setup_component_and_controller(FUnknown* host_context, RelaySlots& relays) {
  terminate();
  setup_note_.clear();
  component_ = module_->factory().create_instance<Vst::IComponent>(class_);
  if (!component_) return false;
  // On failure component_ stays set but its flag stays false, so the next terminate releases it
  // without calling its terminate.
  if (component_->initialize(host_context) != kResultOk) return false;
  component_initialized_ = true;

  if (FUnknownPtr<Vst::IEditController> self(component_); self) {
    // shared adds a reference, so component_ and controller_ each hold their own on the one object
    // and can be released separately.
    controller_ = Steinberg::shared(static_cast<Vst::IEditController*>(self));
    controller_is_component_ = true;
    if (handler_) controller_->setComponentHandler(handler_);
    return true;
  }
  TUID controller_cid;
  if (component_->getControllerClassId(controller_cid) != kResultOk) {
    setup_note_ = "no edit controller class: loaded without an editor or parameters";
    return true;
  }
  controller_ = module_->factory().create_instance<Vst::IEditController>(controller_cid);
  if (!controller_) {
    setup_note_ = "the edit controller could not be created: loaded without an editor or parameters";
    return true;
  }
  if (controller_->initialize(host_context) != kResultOk) {
    // Dropped before it gets the handler or relays; with controller_ null, the other methods treat
    // the plug-in as having none.
    controller_ = nullptr;
    setup_note_ = "the edit controller did not initialize: loaded without an editor or parameters";
    return true;
  }
  controller_initialized_ = true;
  if (handler_) controller_->setComponentHandler(handler_);
  FUnknownPtr<Vst::IConnectionPoint> component_point(component_);
  FUnknownPtr<Vst::IConnectionPoint> controller_point(controller_);
  if (!connect_through_relays(component_point, controller_point, relays))
    setup_note_ = "the processor and its edit controller could not be connected: loaded unlinked";
  return true;
}

void PlugProvider::sync_controller_with_component() {
  // A single component already has its own values, so there is nothing to pass on.
  if (!component_ || !controller_ || controller_is_component_) return;
  auto stream = owned(new MemoryStream());
  if (component_->getState(stream) != kResultOk) return;
  controller_->setComponentState(stream_over(stream_bytes(*stream)));
}

bool PlugProvider::reapply_component_state() {
  if (!component_) return false;
  auto stream = owned(new MemoryStream());
  if (component_->getState(stream) != kResultOk) return false;
  return component_->setState(stream_over(stream_bytes(*stream))) == kResultOk;
}

bool PlugProvider::renew(FUnknown* host_context, RelaySlots& relays) {
  if (!component_) return false;
  auto component_stream = owned(new MemoryStream());
  if (component_->getState(component_stream) != kResultOk) return false;
  const std::string component_state = stream_bytes(*component_stream);
  std::string controller_state;
  if (controller_ && !controller_is_component_) {
    auto controller_stream = owned(new MemoryStream());
    // A controller that gives no state leaves the string empty, and the new one is then not given
    // any.
    if (controller_->getState(controller_stream) == kResultOk) controller_state = stream_bytes(*controller_stream);
  }
  // The new pair is made beside the old one, which stays until the new one
  // has taken the state: a plug-in that refuses its own state keeps its
  // instance and its settings.
  const std::vector<ParameterValue> held = controller_values(controller_is_component_ ? nullptr : controller_.get());
  PlugProvider fresh(module_, class_, handler_);
  RelaySlots fresh_relays;  // destroyed first: disconnected before either pair ends
  if (!fresh.setup_component_and_controller(host_context, fresh_relays)) return false;
  if (fresh.component_->setState(stream_over(component_state)) != kResultOk) return false;
  if (fresh.controller_ && !fresh.controller_is_component_) {
    fresh.controller_->setComponentState(stream_over(component_state));
    if (!controller_state.empty()) fresh.controller_->setState(stream_over(controller_state));
    // Last, so the held values win over both states: if the old controller held 0.7 and the states
    // bring 0.5, 0.7 is set; an equal value is left alone.
    for (const ParameterValue& v : held)
      if (fresh.controller_->getParamNormalized(v.id) != v.value) fresh.controller_->setParamNormalized(v.id, v.value);
  }
  // From here fresh takes over the old pair, and its destructor ends it on return. The flags must
  // move with the pointers, since terminate reads them to decide what to end; the old links go
  // along into fresh_relays.
  std::swap(component_, fresh.component_);
  std::swap(controller_, fresh.controller_);
  std::swap(component_initialized_, fresh.component_initialized_);
  std::swap(controller_initialized_, fresh.controller_initialized_);
  std::swap(controller_is_component_, fresh.controller_is_component_);
  std::swap(setup_note_, fresh.setup_note_);
  std::swap(relays.component_side, fresh_relays.component_side);
  std::swap(relays.controller_side, fresh_relays.controller_side);
  return true;
}

}  // namespace qm::vst3
