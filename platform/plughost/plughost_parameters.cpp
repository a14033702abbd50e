/*
 * Lists a plug-in's parameters and reads and writes their values. Each value has a raw form from
 * 0.0 to 1.0, which the controller stores, and a plain form and a text, which the controller
 * converts to and from raw. The PluginImpl methods here never take the instance's mutex, while the
 * Parameter methods that reach the controller do. The mutex is not recursive, so a Parameter
 * method must not call another locking one while it holds the lock.
 */
#include <algorithm>
#include <cmath>

#include "platform/plughost/plughost_internal.hpp"

namespace qm::plughost {

// Turns a title into an identifier: each run of other characters between letters or digits becomes
// one underscore, and runs at either end vanish. "Cutoff (Hz)" gives "cutoff_hz". A title without
// ASCII letters or digits gives an empty string.
std::string normalize_parameter_name(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and up count as separators in any locale, so the bytes of a UTF-8 accented
    // letter collapse into one underscore.
    if (std::isalnum(c) && c < 0x80) {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      gap = true;
    }
  }
  // An identifier may not start with a digit: "2nd Osc" gives "_2nd_osc".
  if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
  return out;
}

// The value goes two ways: to the controller, so that reads see it at once, and into the queue for
// the processor.
void PluginImpl::set_raw(ParamID id, double raw) {
  raw = std::clamp(raw, 0.0, 1.0);
  replay_state_.clear();  // the change is newer than the state
  if (controller_) controller_->setParamNormalized(id, raw);
  // Delivered with the next block that carries audio: a processor that ramps
  // toward a change recomputes what it derives from it only while rendering.
  param_changes_.add_change(id, 0, raw);
}

std::string PluginImpl::text_of(ParamID id, double raw) const {
  if (!controller_) return {};
  String128 text{};
  if (controller_->getParamStringByValue(id, raw, text) != kResultOk) return {};
  return vst3::utf16_to_utf8(text, 128);
}

// On failure `raw` keeps its old value. A value from the plug-in is checked for being finite but
// not for its range; set_raw clamps it.
bool PluginImpl::raw_from_text(ParamID id, const std::string& text, double& raw) const {
  if (!controller_) return false;
  String128 wide{};
  vst3::utf8_to_utf16(text, wide, 128);
  ParamValue value = 0.0;
  if (controller_->getParamValueByString(id, wide, value) != kResultOk || !std::isfinite(value)) return false;
  raw = value;
  return true;
}

Parameter PluginImpl::make_parameter(const ParameterInfo& info) {
  Parameter p;
  // Shared ownership: a Parameter keeps the hosted instance alive after the caller lets go of the
  // plug-in.
  p.impl_ = shared_from_this();
  p.id_ = info.id;
  p.name_ = vst3::utf16_to_utf8(info.title, 128);
  p.units_ = vst3::utf16_to_utf8(info.units, 128);
  p.step_count_ = info.stepCount;
  p.is_list_ = (info.flags & ParameterInfo::kIsList) != 0;
  p.read_only_ = (info.flags & ParameterInfo::kIsReadOnly) != 0;
  p.automatable_ = (info.flags & ParameterInfo::kCanAutomate) != 0;
  p.default_raw_ = info.defaultNormalizedValue;
  return p;
}

std::vector<Parameter> PluginImpl::parameters() {
  std::vector<Parameter> out;
  if (!controller_) return out;
  const int32 count = controller_->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    ParameterInfo info{};
    // An index the controller refuses is skipped, so the list can be shorter than its count.
    if (controller_->getParameterInfo(i, info) == kResultOk) out.push_back(make_parameter(info));
  }
  return out;
}

// An exact title wins over an identifier, hence two full passes. `name` is not normalized itself,
// so the second pass matches only a name already in identifier form. Among equal names the first
// listed is returned.
Parameter PluginImpl::parameter(std::string_view name) {
  auto all = parameters();
  for (auto& p : all)
    if (p.name() == name) return p;
  for (auto& p : all)
    if (normalize_parameter_name(p.name()) == name) return p;
  throw KeyError(class_name + " has no parameter named \"" + std::string(name) + "\"");
}

// ---------------------------------------------------------------------------
// Parameter

std::string Parameter::identifier() const { return normalize_parameter_name(name_); }

double Parameter::raw_value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->get_raw(id_);
}

void Parameter::set_raw_value(double raw) {
  if (!std::isfinite(raw)) throw ValueError("A raw parameter value must be a finite number from 0.0 to 1.0");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->set_raw(id_, raw);
}

double Parameter::value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->to_plain(id_, impl_->get_raw(id_));
}

void Parameter::set_value(double value) {
  if (!std::isfinite(value)) throw ValueError("A parameter value must be a finite number");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->set_raw(id_, impl_->to_raw(id_, value));
}

double Parameter::raw_value_for(double value) const {
  if (!std::isfinite(value)) throw ValueError("A parameter value must be a finite number");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Clamped as set_raw does, so this is the raw value set_value would store.
  return std::clamp(impl_->to_raw(id_, value), 0.0, 1.0);
}

std::string Parameter::text() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->text_of(id_, impl_->get_raw(id_));
}

// The ends are the plain values at raw 0 and 1. With 5 steps from 0 to 10 the step is 2; a
// continuous parameter gets no step.
ParameterRange Parameter::range() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ParameterRange r;
  r.min = impl_->to_plain(id_, 0.0);
  r.max = impl_->to_plain(id_, 1.0);
  if (step_count_ > 0) r.step = (*r.max - *r.min) / step_count_;
  return r;
}

std::vector<std::string> Parameter::value_texts() const {
  std::vector<std::string> out;
  // A step count of n means n + 1 values. Continuous parameters and those with too many values
  // give an empty list.
  if (step_count_ < 1 || step_count_ + 1 > MAX_LISTED_VALUES) return out;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // With 4 steps the raw values asked for are 0, 0.25, 0.5, 0.75 and 1.
  for (int i = 0; i <= step_count_; ++i) out.push_back(impl_->text_of(id_, static_cast<double>(i) / step_count_));
  return out;
}

qm::Json Parameter::typed_value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const double raw = impl_->get_raw(id_);
  // Tested before the list flag, so a list of two entries reads as a boolean, not as a text.
  if (step_count_ == 1) return raw >= 0.5;
  if (is_list_) return impl_->text_of(id_, raw);
  return impl_->to_plain(id_, raw);
}

// A boolean sets an end of the raw range, a number is taken as a plain value, and a text is looked
// up. The setters and value_texts lock for themselves, so the lock is taken here only once they
// are done.
void Parameter::set_typed_value(const qm::Json& value) {
  if (value.is_boolean()) {
    set_raw_value(value.get<bool>() ? 1.0 : 0.0);
    return;
  }
  if (value.is_number()) {
    set_value(value.get<double>());
    return;
  }
  if (!value.is_string()) throw ValueError("Parameter " + name_ + " takes a number, a boolean or a text");
  const std::string text = value.get<std::string>();
  // Texts the plug-in shows are matched first, as its own parser need not accept them. The match
  // must be exact and the first one wins: index 3 of 4 steps sets raw 0.75.
  if (step_count_ >= 1 && step_count_ + 1 <= MAX_LISTED_VALUES) {
    const auto texts = value_texts();
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == text) {
        set_raw_value(static_cast<double>(i) / step_count_);
        return;
      }
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  double raw = 0.0;
  if (!impl_->raw_from_text(id_, text, raw))
    throw ValueError("Parameter " + name_ + " does not accept the value \"" + text + "\"");
  impl_->set_raw(id_, raw);
}

std::vector<qm::Json> Parameter::valid_values() const {
  std::vector<qm::Json> out;
  if (step_count_ == 1) return {false, true};
  if (step_count_ < 1 || step_count_ + 1 > MAX_LISTED_VALUES) return out;
  if (is_list_) {
    // value_texts takes the lock, so this branch has to finish before the lock below.
    for (auto& t : value_texts()) out.emplace_back(t);
    return out;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (int i = 0; i <= step_count_; ++i) out.emplace_back(impl_->to_plain(id_, static_cast<double>(i) / step_count_));
  return out;
}

}  // namespace qm::plughost
