#pragma once
// Owns one plug-in class's component and edit controller. Its setup creates
// and initialises both itself and connects them through MessageRelays (never
// through a connection proxy), so a missing or broken controller does not fail
// the load: it is recorded in setup_note() and the plug-in runs without one.
//
// The host's component handler goes to a controller right after its
// initialize, before the relays connect it and before any state, value or
// activation reaches either half: a controller may call back into the
// handler from any of these (a restartComponent from setComponentState),
// and many do so without checking that it is there.
#include <string>

#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/module.hpp"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace qm::vst3 {

class PlugProvider {
 public:
  // Keeps `module` alive at least as long as the objects it creates.
  // `handler` (not owned; outlives the provider) is given to every
  // controller this provider makes, the renewed ones too.
  PlugProvider(Module::Ptr module, const ClassInfo& cls, Steinberg::Vst::IComponentHandler* handler = nullptr);
  // Terminates and releases the controller (when separate) and the component.
  ~PlugProvider();
  PlugProvider(const PlugProvider&) = delete;
  PlugProvider& operator=(const PlugProvider&) = delete;

  // Creates and initialises the component (false when that fails), then the
  // controller and the relays; controller trouble only leaves a note.
  bool setup_component_and_controller(Steinberg::FUnknown* host_context, RelaySlots& relays);

  Steinberg::Vst::IComponent* component() const { return component_; }
  Steinberg::Vst::IEditController* controller() const { return controller_; }
  // True when the component itself is its edit controller.
  bool single_component() const { return controller_is_component_; }
  // A separate controller learns the processor's values (a program's, say)
  // only from the component's state: gives it that state. At load, before
  // anything reads the controller's values back for the processor, which
  // hosts do after every activation.
  void sync_controller_with_component();
  // Gives the component its own state again. Plug-ins may derive what they
  // compute from the rate only when a state arrives (DX10's pitch tables,
  // mda's filter and envelope coefficients): a host does this after every
  // activation at a new rate. False when the plug-in refuses.
  bool reapply_component_state();
  // Replaces the component and controller with new ones of the same class
  // that carry the old ones' states: a plug-in whose reactivation keeps what
  // earlier audio left in it (filter and envelope memory, delay lines, LFO
  // phases; many of mda's) starts from where a fresh load starts. The
  // caller has stopped processing and dropped its own references to both,
  // and sets the new ones up as after a load; `relays` then link the new
  // pair. False, with the old pair kept as it was, when either refuses the
  // state or the new one does not initialise. A value the old controller
  // held that the states do not carry (one its processor never wrote) is
  // set on the new controller, so what the host set sticks.
  bool renew(Steinberg::FUnknown* host_context, RelaySlots& relays);
  const std::string& setup_note() const { return setup_note_; }
  const ClassInfo& class_info() const { return class_; }
  const Module::Ptr& module() const { return module_; }

 private:
  void terminate();

  Module::Ptr module_;  // destroyed last: it holds the plug-in's code
  ClassInfo class_;
  Steinberg::Vst::IComponentHandler* handler_ = nullptr;
  Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
  bool component_initialized_ = false;
  bool controller_initialized_ = false;
  bool controller_is_component_ = false;
  std::string setup_note_;
};

}  // namespace qm::vst3
