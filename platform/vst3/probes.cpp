#include "platform/vst3/probes.hpp"

#include <exception>

#include "platform/vst3/class_choice.hpp"
#include "platform/vst3/class_role.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/module.hpp"

namespace qm::vst3 {

namespace {

Module::Ptr open_module(const std::string& path, std::string& error) {
  try {
    return Module::create(path, error);
  } catch (const std::exception& e) {
    error = std::string("Could not open the VST3 module: ") + e.what();
  } catch (...) {
    error = "Could not open the VST3 module.";
  }
  return nullptr;
}

// Whether the class's processor has an audio input: an instance is made,
// asked and ended (in the engine's probe process, never the backend's).
bool has_audio_input(const Module& module, const ClassInfo& c) {
  HostContext host;  // outlives the instance
  auto component = module.factory().create_instance<Steinberg::Vst::IComponent>(c);
  if (!component) return false;
  if (component->initialize(&host) != Steinberg::kResultOk) return false;
  const bool input = component->getBusCount(Steinberg::Vst::kAudio, Steinberg::Vst::kInput) > 0;
  component->terminate();
  return input;
}

// An effect host takes a class listed as an effect, and one listed as an
// instrument that names Fx and has an audio input to process.
bool is_effect_class(const Module& module, const ClassInfo& c) {
  if (!c.is_audio_module()) return false;
  if (sub_category_role(c.sub_categories) != ClassRole::Instrument) return true;
  return c.has_sub_category("Fx") && has_audio_input(module, c);
}

// The audio classes a probe of `text` looks at: every one of the bundle, or
// the one a "|class=<id>" selector names. False (with the error) when the
// module does not open or the selector names no audio class of it.
bool audio_classes_of(const std::string& text, Module::Ptr& module, std::vector<const ClassInfo*>& out,
                      std::string& error) {
  const auto [bundle, class_id] = split_class_selector(text);
  module = open_module(bundle, error);
  if (!module) return false;
  for (const auto& c : module->factory().classes())
    if (c.is_audio_module() && (class_id.empty() || c.id_text() == class_id)) out.push_back(&c);
  if (!class_id.empty() && out.empty()) {
    error = "The VST3 bundle has no audio class " + class_id + ".";
    return false;
  }
  return true;
}

}  // namespace

bool is_loadable_audio_effect(const std::string& bundle_path, std::string& error) {
  Module::Ptr module;
  std::vector<const ClassInfo*> classes;
  if (!audio_classes_of(bundle_path, module, classes, error)) return false;
  // The first effect class is the one a load without a selector takes; an
  // instrument is no audio effect.
  for (const ClassInfo* c : classes)
    if (is_effect_class(*module, *c)) return true;
  if (classes.empty()) error = "The VST3 bundle contains no audio-effect class.";
  else if (!split_class_selector(bundle_path).second.empty())
    error = "The VST3 class " + classes.front()->name + " is an instrument, not an audio effect.";
  else error = "The VST3 bundle contains only instrument classes, no audio-effect class.";
  return false;
}

bool vst3_audio_subcategories(const std::string& bundle_path, std::vector<std::string>& out, std::string& error) {
  Module::Ptr module;
  std::vector<const ClassInfo*> classes;
  if (!audio_classes_of(bundle_path, module, classes, error)) return false;
  for (const ClassInfo* c : classes) out.push_back(c->sub_categories_text());
  if (!out.empty()) return true;
  error = "The VST3 bundle contains no audio-effect class (" + std::to_string(module->factory().classes().size()) +
          " classes).";
  return false;
}

bool vst3_audio_classes(const std::string& bundle_path, std::vector<std::string>& out, std::string& error) {
  Module::Ptr module;
  std::vector<const ClassInfo*> classes;
  if (!audio_classes_of(bundle_path, module, classes, error)) return false;
  for (const ClassInfo* c : classes) out.push_back(c->id_text() + "\t" + c->name + "\t" + c->sub_categories_text());
  if (!out.empty()) return true;
  error = "The VST3 bundle contains no audio-effect class.";
  return false;
}

}  // namespace qm::vst3
