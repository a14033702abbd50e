// The instrument position and the eight effect slots: attaching, taking and
// moving effects, their bypass, groups and latency, read by the command
// threads under the slot lock.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "engine/realtime_engine_internal.hpp"

namespace qm::rt {

// ---------------------------------------------------------------- instrument position

namespace {

// Replaces the instrument and hands the old one back, so it is destroyed by the caller after the
// wait and outside the slot lock. A null incoming simply unloads. The tempo is set before the new
// instrument becomes visible to the render pass.
std::unique_ptr<vst3::Effect> swap_instrument(EngineState& s, std::unique_ptr<vst3::Effect> incoming) {
  std::lock_guard lock(s.slot_mutex);
  if (incoming) incoming->set_tempo(s.tempo_bpm.load());
  std::unique_ptr<vst3::Effect> previous = std::move(s.instrument.owner);
  // Guarded by the slot lock and read by instrument_identity, while instrument_swaps is the atomic
  // count that the render pass compares.
  ++s.instrument_generation;
  s.instrument.owner = std::move(incoming);
  // Counted before the live pointer changes, so that check_instrument_change, on seeing the new
  // pointer, also finds the new count.
  s.instrument_swaps.fetch_add(1);
  s.instrument.live.exchange(s.instrument.owner.get());
  // A pass already running may still hold the old pointer. The wait must come after the exchange,
  // since later passes load the new one, and before the old owner is given away.
  s.wait_for_callback();
  return previous;
}

// Follows the same publish, wait and return sequence for an effect slot. The caller must have
// checked the slot index. The slot's group survives the swap, but its bypass does not.
std::unique_ptr<vst3::Effect> swap_effect(EngineState& s, int slot, std::unique_ptr<vst3::Effect> incoming) {
  std::lock_guard lock(s.slot_mutex);
  if (incoming) incoming->set_tempo(s.tempo_bpm.load());
  EffectSlot& target = s.slots[slot];
  std::unique_ptr<vst3::Effect> previous = std::move(target.owner);
  target.owner = std::move(incoming);
  // Cleared before the new effect goes live, so it does not inherit the bypass set for its
  // predecessor.
  target.bypass = false;
  target.live.exchange(target.owner.get());
  s.wait_for_callback();
  return previous;
}

// The unsigned cast covers both ends with one comparison: -1 becomes 4294967295 and fails.
bool valid_slot(std::int32_t slot) { return static_cast<std::uint32_t>(slot) < SLOT_COUNT; }

}  // namespace

// Looks at the owners, not the live pointers, so the caller must hold the slot lock.
bool any_effect(const EngineState& s) {
  for (const auto& slot : s.slots)
    if (slot.owner) return true;
  return false;
}

// The loaded instrument, read under the slot lock; null with the error text
// when none is loaded.
vst3::Effect* loaded_instrument(EngineState& s, std::string& error) {
  vst3::Effect* instrument;
  {
    std::lock_guard lock(s.slot_mutex);
    // The raw pointer is used after the lock is released, so it holds good only as long as the
    // instrument stays attached.
    instrument = s.instrument.owner.get();
  }
  if (!instrument) error = "No instrument is loaded.";
  return instrument;
}

namespace {

// Drops the engine-wide bypass once the last effect is gone, so that the next one attached is
// heard. It takes the slot lock itself and therefore has to be called after swap_effect has
// released it.
void clear_bypass_when_empty(EngineState& s) {
  std::lock_guard lock(s.slot_mutex);
  if (!any_effect(s)) s.bypass = false;
}

// Tells whether the low-latency limit keeps this slot out of the render pass; the caller holds the
// slot lock. An empty or bypassed slot is not reported as skipped. The 64-bit cast avoids
// comparing an unsigned limit with a signed latency.
bool skipped_locked(const EngineState& s, int slot) {
  const EffectSlot& e = s.slots[slot];
  if (!e.owner) return false;
  const std::uint32_t limit = s.low_latency.load();
  return limit > 0 && !e.bypass.load() &&
         static_cast<std::int64_t>(limit) < std::max<std::int32_t>(0, e.owner->latency_frames());
}

}  // namespace

// Accepts only an effect in instrument mode. The effect is passed by value, so a refused one is
// destroyed on return, as is the instrument that an accepted one replaces.
bool RealtimeEngine::attach_instrument(std::unique_ptr<vst3::Effect> effect) {
  if (!state_ || !effect || !effect->instrument_mode()) return false;
  swap_instrument(*state_, std::move(effect));
  return true;
}

std::unique_ptr<vst3::Effect> RealtimeEngine::take_instrument() {
  if (!state_) return nullptr;
  return swap_instrument(*state_, nullptr);
}

// Succeeds even when no instrument was loaded; the generation still advances.
bool RealtimeEngine::detach_instrument() {
  if (!state_) return false;
  swap_instrument(*state_, nullptr);
  return true;
}

bool RealtimeEngine::has_instrument() const {
  if (!state_) return false;
  std::lock_guard lock(state_->slot_mutex);
  return state_->instrument.owner != nullptr;
}

std::vector<vst3::OutputBusInfo> RealtimeEngine::instrument_output_buses() const {
  if (!state_) return {};
  std::lock_guard lock(state_->slot_mutex);
  return state_->instrument.owner ? state_->instrument.owner->instrument_output_buses()
                                  : std::vector<vst3::OutputBusInfo>{};
}

std::int32_t RealtimeEngine::instrument_aux_bus() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->slot_mutex);
  return state_->instrument.owner ? state_->instrument.owner->aux_output_bus() : -1;
}

// Changes the bus while no callback is processing the instrument: the output is held, then closed,
// then a running callback is waited for. With no instrument loaded it returns before touching the
// output.
bool RealtimeEngine::set_instrument_aux_bus(std::int32_t bus, std::string& error) {
  if (!state_) return false;
  EngineState& s = *state_;
  vst3::Effect* instrument = loaded_instrument(s, error);
  if (!instrument) return false;
  s.output_held = true;
  {
    std::lock_guard lock(s.device_mutex);
    close_output(s);
  }
  s.wait_for_callback();
  const bool ok = instrument->set_aux_output_bus(bus, error);
  // Reached whether or not the bus change succeeded, so a failure does not leave the output held.
  s.output_held = false;
  return ok;
}

// The generation advances with each attach, take or detach, so a caller can notice a replacement
// even when the new instrument reports the same instance id. With none loaded the id keeps its
// default.
InstrumentIdentity RealtimeEngine::instrument_identity() const {
  InstrumentIdentity identity;
  if (!state_) return identity;
  std::lock_guard lock(state_->slot_mutex);
  if (state_->instrument.owner) identity.instance_id = state_->instrument.owner->instance_id();
  identity.generation = state_->instrument_generation;
  return identity;
}

// The lock covers only the pointer read. get_state runs outside it, so a slow plug-in does not
// hold up threads that need the slots. With no engine state the call fails without setting the
// error text.
bool RealtimeEngine::get_instrument_state(std::string& state, std::string& error) {
  if (!state_) return false;
  vst3::Effect* instrument;
  {
    std::lock_guard lock(state_->slot_mutex);
    instrument = state_->instrument.owner.get();
  }
  if (!instrument) {
    error = "No instrument is loaded.";
    return false;
  }
  return instrument->get_state(state, error);
}

// Opens the editor after releasing the slot lock, so other slot calls can proceed meanwhile.
bool RealtimeEngine::open_instrument_editor(std::string& error) {
  if (!state_) return false;
  vst3::Effect* instrument;
  {
    std::lock_guard lock(state_->slot_mutex);
    instrument = state_->instrument.owner.get();
  }
  if (!instrument) {
    error = "No instrument is loaded.";
    return false;
  }
  return instrument->open_editor(error);
}

// Returns the values last recorded by append_midi for controllers 1, 7, 10 and 11. After an
// instrument change each is -1 until its controller arrives again.
midi::LiveControllers RealtimeEngine::live_controllers() const {
  midi::LiveControllers c;
  if (!state_) return c;
  c.mod_wheel = state_->live_controllers[0];
  c.volume = state_->live_controllers[1];
  c.pan = state_->live_controllers[2];
  c.expression = state_->live_controllers[3];
  return c;
}

// ---------------------------------------------------------------- slots

bool RealtimeEngine::attach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect> effect) {
  // The replaced effect is destroyed here, because the result of swap_effect is discarded; the
  // overload below hands it to the caller instead.
  if (!state_ || !valid_slot(slot) || !effect) return false;
  swap_effect(*state_, slot, std::move(effect));
  return true;
}

bool RealtimeEngine::attach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect> effect,
                                   std::unique_ptr<vst3::Effect>& previous) {
  // On refusal previous is left as it was, while the refused effect is destroyed.
  if (!state_ || !valid_slot(slot) || !effect) return false;
  previous = swap_effect(*state_, slot, std::move(effect));
  return true;
}

// Unlike detach_effect, this leaves the slot's group in place, so an effect attached there later
// joins the same group.
std::unique_ptr<vst3::Effect> RealtimeEngine::take_effect(std::int32_t slot) {
  if (!state_ || !valid_slot(slot)) return nullptr;
  auto previous = swap_effect(*state_, slot, nullptr);
  clear_bypass_when_empty(*state_);
  return previous;
}

bool RealtimeEngine::detach_effect(std::int32_t slot) {
  std::unique_ptr<vst3::Effect> previous;
  return detach_effect(slot, previous);
}

bool RealtimeEngine::detach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect>& previous) {
  if (!state_ || !valid_slot(slot)) return false;
  previous = swap_effect(*state_, slot, nullptr);
  // Reset after the swap, once the old effect has left the render pass, so its last block is still
  // routed through its group.
  state_->slots[slot].group = -1;
  clear_bypass_when_empty(*state_);
  return true;
}

// Moves an effect by shifting those between the two positions. With A, B, C in slots 1 to 3,
// moving 1 to 3 gives B, C, A and moving 3 to 1 gives C, A, B. Bypass and group travel with their
// effect.
bool RealtimeEngine::move_effect(std::int32_t from, std::int32_t to) {
  if (!state_ || !valid_slot(from) || !valid_slot(to)) return false;
  if (from == to) return true;
  EngineState& s = *state_;
  std::lock_guard lock(s.slot_mutex);
  const int lo = std::min(from, to), hi = std::max(from, to);
  // The whole range goes dark before any owner moves, so no pass can meet the same effect in two
  // slots or with another's settings. Passes in between run without these effects.
  for (int i = lo; i <= hi; ++i) s.slots[i].live.exchange(nullptr);
  s.wait_for_callback();
  struct Taken {
    std::unique_ptr<vst3::Effect> owner;
    bool bypass;
    std::int32_t group;
  };
  std::vector<Taken> taken;
  for (int i = lo; i <= hi; ++i)
    taken.push_back({std::move(s.slots[i].owner), s.slots[i].bypass.load(), s.slots[i].group.load()});
  // A left rotation by one sends the first entry to the end; the reverse iterators in the other
  // branch bring the last entry to the front.
  if (from < to) std::rotate(taken.begin(), taken.begin() + 1, taken.end());
  else std::rotate(taken.rbegin(), taken.rbegin() + 1, taken.rend());
  for (int i = lo; i <= hi; ++i) {
    Taken& t = taken[static_cast<std::size_t>(i - lo)];
    s.slots[i].owner = std::move(t.owner);
    s.slots[i].bypass = t.bypass;
    s.slots[i].group = t.group;
  }
  // Published only after owner, bypass and group are in place for the full range.
  for (int i = lo; i <= hi; ++i) s.slots[i].live.exchange(s.slots[i].owner.get());
  s.wait_for_callback();
  return true;
}

bool RealtimeEngine::has_effect() const {
  if (!state_) return false;
  std::lock_guard lock(state_->slot_mutex);
  return any_effect(*state_);
}

bool RealtimeEngine::has_effect(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return false;
  std::lock_guard lock(state_->slot_mutex);
  return state_->slots[slot].owner != nullptr;
}

std::string RealtimeEngine::slot_instance_id(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return {};
  std::lock_guard lock(state_->slot_mutex);
  return state_->slots[slot].owner ? state_->slots[slot].owner->instance_id() : std::string{};
}

// One lock spans the loop, so effects cannot be swapped or moved between entries. Without engine
// state the list is empty; otherwise it has SLOT_COUNT entries, unloaded slots included.
// latency_frames is passed on as reported, without the clamp that slot_latency_frames applies.
std::vector<SlotInfo> RealtimeEngine::slot_infos() const {
  if (!state_) return {};
  std::vector<SlotInfo> infos(SLOT_COUNT);
  std::lock_guard lock(state_->slot_mutex);
  for (int i = 0; i < SLOT_COUNT; ++i) {
    const EffectSlot& e = state_->slots[i];
    SlotInfo& info = infos[static_cast<std::size_t>(i)];
    info.loaded = e.owner != nullptr;
    if (e.owner) {
      info.instance_id = e.owner->instance_id();
      info.latency_frames = e.owner->latency_frames();
    }
    info.bypass = e.bypass.load();
    info.skipped = skipped_locked(*state_, i);
    info.group = e.group.load();
  }
  return infos;
}

// Fetches the pointer under the lock and reads the state outside it, as get_instrument_state does.
// An invalid slot fails without an error text; only an empty one sets it.
bool RealtimeEngine::get_slot_state(std::int32_t slot, std::string& state, std::string& error) {
  if (!state_ || !valid_slot(slot)) return false;
  vst3::Effect* effect;
  {
    std::lock_guard lock(state_->slot_mutex);
    effect = state_->slots[slot].owner.get();
  }
  if (!effect) {
    error = "No effect is loaded in that slot.";
    return false;
  }
  return effect->get_state(state, error);
}

bool RealtimeEngine::open_effect_editor(std::int32_t slot, std::string& error) {
  if (!state_ || !valid_slot(slot)) return false;
  vst3::Effect* effect;
  {
    std::lock_guard lock(state_->slot_mutex);
    effect = state_->slots[slot].owner.get();
  }
  if (!effect) {
    error = "No effect is loaded in that slot.";
    return false;
  }
  return effect->open_editor(error);
}

// A plain atomic store without the slot lock; the render pass picks it up when it next copies the
// slots.
void RealtimeEngine::set_slot_bypass(std::int32_t slot, bool on) {
  if (state_ && valid_slot(slot)) state_->slots[slot].bypass = on;
}

bool RealtimeEngine::slot_bypass(std::int32_t slot) const {
  return state_ && valid_slot(slot) && state_->slots[slot].bypass.load();
}

// Gives the effect's own latency even while it is bypassed or skipped. A negative report counts as
// 0.
std::uint32_t RealtimeEngine::slot_latency_frames(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return 0;
  std::lock_guard lock(state_->slot_mutex);
  const auto& owner = state_->slots[slot].owner;
  return owner ? static_cast<std::uint32_t>(std::max<std::int32_t>(0, owner->latency_frames())) : 0;
}

bool RealtimeEngine::slot_skipped(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return false;
  std::lock_guard lock(state_->slot_mutex);
  return skipped_locked(*state_, slot);
}

// Any negative group is stored as -1, meaning the effect runs on the final mix instead of on a
// group bus.
void RealtimeEngine::set_slot_group(std::int32_t slot, std::int32_t group) {
  if (state_ && valid_slot(slot)) state_->slots[slot].group = group < 0 ? -1 : group;
}

std::int32_t RealtimeEngine::slot_group(std::int32_t slot) const {
  return state_ && valid_slot(slot) ? state_->slots[slot].group.load() : -1;
}

// Overwrites the groups of all slots, including those set one by one. effect_group keeps the value
// as given, and later set_slot_group calls do not change it.
void RealtimeEngine::set_effect_group(std::int32_t group) {
  if (!state_) return;
  state_->effect_group = group;
  for (auto& slot : state_->slots) slot.group = group < 0 ? -1 : group;
}

std::int32_t RealtimeEngine::effect_group() const { return state_ ? state_->effect_group.load() : -1; }

void RealtimeEngine::set_bypass(bool on) {
  if (state_) state_->bypass = on;
}
bool RealtimeEngine::bypass() const { return state_ && state_->bypass.load(); }

void RealtimeEngine::set_low_latency_frames(std::uint32_t limit) {
  // A limit of 0 turns the latency test off, so no effect is skipped for its latency.
  if (state_) state_->low_latency = limit;
}
std::uint32_t RealtimeEngine::low_latency_frames() const { return state_ ? state_->low_latency.load() : 0; }

// ---------------------------------------------------------------- latency

std::int32_t RealtimeEngine::effect_latency_frames() const {
  // Computes the delay of the chain as the render pass builds it: groups in parallel, ungrouped
  // effects in series after them. Groups summing to 150 and 200 plus an ungrouped 30 give 230.
  // Bypassed and skipped slots add nothing; the engine-wide bypass does not alter the figure.
  if (!state_) return 0;
  const EngineState& s = *state_;
  std::lock_guard lock(s.slot_mutex);
  const std::uint32_t limit = s.low_latency.load();
  bool any_group = false;
  for (const auto& slot : s.slots)
    if (slot.owner && slot.group.load() >= 0) any_group = true;
  std::int64_t serial = 0;
  std::int32_t groups[SLOT_COUNT];
  std::int64_t sums[SLOT_COUNT] = {};
  int listed = 0;
  for (const auto& slot : s.slots) {
    if (!slot.owner || slot.bypass.load()) continue;
    const std::int32_t latency = std::max<std::int32_t>(0, slot.owner->latency_frames());
    if (limit > 0 && static_cast<std::int64_t>(limit) < latency) continue;
    const std::int32_t group = slot.group.load();
    if (!any_group || group < 0) {
      serial += latency;
      continue;
    }
    // Finds the group's entry or appends one. Each slot adds at most one, so SLOT_COUNT entries
    // are enough.
    int k = 0;
    while (k < listed && groups[k] != group) ++k;
    if (k == listed) groups[listed++] = group;
    sums[k] += latency;
  }
  std::int64_t largest = 0;
  for (int k = 0; k < listed; ++k) largest = std::max(largest, sums[k]);
  // The sums are kept in 64 bits and capped here, so large reported latencies cannot overflow the
  // 32-bit result.
  return static_cast<std::int32_t>(std::min<std::int64_t>(largest + serial, INT32_MAX));
}

// Refreshes the effects that announced a latency change and returns how many there were. The lock
// is taken per slot for the check alone, so it is free again while refresh_latency_in_place runs.
std::int32_t RealtimeEngine::refresh_changed_latencies() {
  if (!state_) return 0;
  std::int32_t count = 0;
  for (auto& slot : state_->slots) {
    vst3::Effect* effect;
    {
      std::lock_guard lock(state_->slot_mutex);
      effect = slot.owner.get();
      if (!effect || !effect->latency_change_pending()) continue;
    }
    ++count;
    effect->refresh_latency_in_place();
  }
  return count;
}

}  // namespace qm::rt
