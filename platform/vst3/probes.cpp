#include "platform/vst3/probes.hpp"

#include <exception>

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

}  // namespace

bool is_loadable_audio_effect(const std::string& bundle_path, std::string& error) {
  auto module = open_module(bundle_path, error);
  if (!module) return false;
  for (const auto& c : module->factory().classes())
    if (c.is_audio_module()) return true;
  error = "The VST3 bundle contains no audio-effect class.";
  return false;
}

bool vst3_audio_subcategories(const std::string& bundle_path, std::vector<std::string>& out, std::string& error) {
  auto module = open_module(bundle_path, error);
  if (!module) return false;
  for (const auto& c : module->factory().classes())
    if (c.is_audio_module()) out.push_back(c.sub_categories_text());
  if (!out.empty()) return true;
  error = "The VST3 bundle contains no audio-effect class (" + std::to_string(module->factory().classes().size()) +
          " classes).";
  return false;
}

bool vst3_audio_classes(const std::string& bundle_path, std::vector<std::string>& out, std::string& error) {
  auto module = open_module(bundle_path, error);
  if (!module) return false;
  bool any = false;
  for (const auto& c : module->factory().classes()) {
    if (!c.is_audio_module()) continue;
    out.push_back(c.id_text() + "\t" + c.name + "\t" + c.sub_categories_text());
    any = true;
  }
  if (any) return true;
  error = "The VST3 bundle contains no audio-effect class.";
  return false;
}

}  // namespace qm::vst3
