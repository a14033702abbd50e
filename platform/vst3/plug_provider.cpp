#include "platform/vst3/plug_provider.hpp"

#include "platform/vst3/state_blob.hpp"

namespace qm::vst3 {

using namespace Steinberg;

PlugProvider::PlugProvider(Module::Ptr module, const ClassInfo& cls) : module_(std::move(module)), class_(cls) {}

PlugProvider::~PlugProvider() { terminate(); }

void PlugProvider::terminate() {
  if (controller_ && !controller_is_component_ && controller_initialized_) controller_->terminate();
  controller_ = nullptr;
  if (component_ && component_initialized_) component_->terminate();
  component_ = nullptr;
  component_initialized_ = controller_initialized_ = controller_is_component_ = false;
}

bool PlugProvider::setup_component_and_controller(FUnknown* host_context, RelaySlots& relays) {
  terminate();
  setup_note_.clear();
  component_ = module_->factory().create_instance<Vst::IComponent>(class_);
  if (!component_) return false;
  if (component_->initialize(host_context) != kResultOk) return false;
  component_initialized_ = true;

  if (FUnknownPtr<Vst::IEditController> self(component_); self) {
    controller_ = Steinberg::shared(static_cast<Vst::IEditController*>(self));
    controller_is_component_ = true;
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
    controller_ = nullptr;
    setup_note_ = "the edit controller did not initialize: loaded without an editor or parameters";
    return true;
  }
  controller_initialized_ = true;
  FUnknownPtr<Vst::IConnectionPoint> component_point(component_);
  FUnknownPtr<Vst::IConnectionPoint> controller_point(controller_);
  if (!connect_through_relays(component_point, controller_point, relays))
    setup_note_ = "the processor and its edit controller could not be connected: loaded unlinked";
  return true;
}

void PlugProvider::sync_controller_with_component() {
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

}  // namespace qm::vst3
