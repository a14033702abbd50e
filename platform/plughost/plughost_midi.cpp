/*
 * Builds, checks and converts MIDI messages. A record enters through from_record, which reads its
 * fields leniently, hands them to the factory for its type and passes the result to validate;
 * to_record writes the same keys back out. The factories themselves check nothing, so a message
 * made directly can hold values out of range until validate sees it. The render paths call
 * validate on their whole message list before they use it.
 */
#include <cmath>
#include <string>

#include "platform/plughost/plughost_internal.hpp"

namespace qm::plughost {

namespace {

// Both ends are allowed values: for 0 to 127, 127 passes and 128 throws.
void check_range(const char* what, int value, int low, int high) {
  if (value < low || value > high)
    throw ValueError(std::string("MIDI ") + what + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                     ", got " + std::to_string(value));
}

}  // namespace

// Fields are checked in a fixed order and the first bad one throws. Only the fields the type uses
// are looked at, so a stale note number in a control change does no harm.
void validate(const MidiMessage& m) {
  // The finite test also refuses NaN, which would pass a plain comparison with 0.
  if (!std::isfinite(m.time) || m.time < 0.0)
    throw ValueError("MIDI message time must be a finite number of seconds, 0 or more");
  // A clock message carries only its time, so whatever its channel holds is ignored.
  if (m.type == MidiMessage::Type::Clock) return;
  check_range("channel", m.channel, 0, 15);
  switch (m.type) {
    case MidiMessage::Type::NoteOn:
    case MidiMessage::Type::NoteOff:
      check_range("note", m.note, 0, 127);
      check_range("velocity", m.velocity, 0, 127);
      break;
    case MidiMessage::Type::ControlChange:
      check_range("control", m.control, 0, 127);
      check_range("value", m.value, 0, 127);
      break;
    case MidiMessage::Type::ProgramChange: check_range("program", m.program, 0, 127); break;
    case MidiMessage::Type::Clock: break;
  }
}

// ---------------------------------------------------------------------------
// MIDI messages

MidiMessage MidiMessage::note_on(int channel, int note, int velocity, double time) {
  MidiMessage m;
  m.type = Type::NoteOn;
  m.channel = channel;
  m.note = note;
  m.velocity = velocity;
  m.time = time;
  return m;
}
MidiMessage MidiMessage::note_off(int channel, int note, int velocity, double time) {
  // Shares the field setup with note_on; only the type differs.
  MidiMessage m = note_on(channel, note, velocity, time);
  m.type = Type::NoteOff;
  return m;
}
MidiMessage MidiMessage::control_change(int channel, int control, int value, double time) {
  MidiMessage m;
  m.type = Type::ControlChange;
  m.channel = channel;
  m.control = control;
  m.value = value;
  m.time = time;
  return m;
}
MidiMessage MidiMessage::program_change(int channel, int program, double time) {
  MidiMessage m;
  m.type = Type::ProgramChange;
  m.channel = channel;
  m.program = program;
  m.time = time;
  return m;
}
MidiMessage MidiMessage::clock(double time) {
  MidiMessage m;
  m.type = Type::Clock;
  m.time = time;
  return m;
}

// Throws ValueError for a wrong shape, an unknown type or a value out of range, so a returned
// message has passed validate.
MidiMessage MidiMessage::from_record(const qm::Json& record) {
  if (!record.is_object()) throw ValueError("A MIDI message record must be an object");
  auto text_field = record.find("type");
  if (text_field == record.end() || !text_field->is_string())
    throw ValueError("A MIDI message record needs a \"type\"");
  const std::string type = text_field->get<std::string>();
  // Reads a whole number. An absent or null field counts as 0, true as 1, and a float passes only
  // without a fraction: 60.0 gives 60, 60.5 throws. A note_on without a velocity therefore gets
  // velocity 0, which send_note plays as a note-off.
  auto int_field = [&record](const char* key) -> int {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return 0;
    // The clamp keeps the narrowing to int from wrapping. 4294967356 would otherwise become 60 and
    // pass as a note; clamped to 1000000 it is refused by validate.
    if (it->is_number_integer() || it->is_boolean())
      return it->is_boolean() ? (it->get<bool>() ? 1 : 0)
                              : static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1000000, 1000000));
    if (it->is_number_float()) {
      const double v = it->get<double>();
      if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e6) return static_cast<int>(v);
    }
    throw ValueError(std::string("MIDI message field \"") + key + "\" must be a whole number");
  };
  double time = 0.0;
  if (auto it = record.find("time"); it != record.end() && !it->is_null()) {
    if (!it->is_number()) throw ValueError("MIDI message field \"time\" must be a number");
    time = it->get<double>();
  }
  MidiMessage m;
  if (type == "note_on") m = note_on(int_field("channel"), int_field("note"), int_field("velocity"), time);
  else if (type == "note_off") m = note_off(int_field("channel"), int_field("note"), int_field("velocity"), time);
  else if (type == "control_change")
    m = control_change(int_field("channel"), int_field("control"), int_field("value"), time);
  else if (type == "program_change") m = program_change(int_field("channel"), int_field("program"), time);
  else if (type == "clock") m = clock(time);
  else throw ValueError("Unknown MIDI message type \"" + type + "\"");
  validate(m);
  return m;
}

// Writes only the fields the type uses, under the names from_record reads, so a valid message
// survives the round trip.
qm::Json MidiMessage::to_record() const {
  qm::Json r = qm::Json::object();
  switch (type) {
    case Type::NoteOn:
    case Type::NoteOff:
      r["type"] = type == Type::NoteOn ? "note_on" : "note_off";
      r["channel"] = channel;
      r["note"] = note;
      r["velocity"] = velocity;
      break;
    case Type::ControlChange:
      r["type"] = "control_change";
      r["channel"] = channel;
      r["control"] = control;
      r["value"] = value;
      break;
    case Type::ProgramChange:
      r["type"] = "program_change";
      r["channel"] = channel;
      r["program"] = program;
      break;
    case Type::Clock: r["type"] = "clock"; break;
  }
  r["time"] = time;
  return r;
}

// Null means no messages. One bad record throws and the whole list is given up; the order of the
// records is kept.
std::vector<MidiMessage> midi_messages_from_records(const qm::Json& records) {
  std::vector<MidiMessage> out;
  if (records.is_null()) return out;
  if (!records.is_array()) throw ValueError("MIDI messages must be a list of records");
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(MidiMessage::from_record(r));
  return out;
}

}  // namespace qm::plughost
