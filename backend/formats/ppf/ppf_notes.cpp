/*
 * Converts between note names and MIDI numbers, splits a tuning into semitones and cents, and
 * looks up a raw region's layer. Both note directions share NOTE_NAMES, whose index is the
 * semitone above C, and the octave offset of 2 that puts C-2 at 0. The two tuning functions belong
 * together: the cents are measured from the floor that _coarse_semitones returns.
 */
#include "formats/ppf/ppf_notes.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_errors.hpp"

namespace qm::formats::ppf {

namespace {

constexpr const char* NOTE_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

int note_base(const std::string& letter) {
  for (int i = 0; i < 12; ++i)
    if (letter == NOTE_NAMES[i]) return i;
  return -1;  // E# and B# pass the pattern but name no semitone
}

// base + (octave + 2) * 12 for an octave too large for int64, as decimal
// text: the octave's digits times 12, then the small rest added or taken.
std::string huge_midi_text(const std::string& octave, int base) {
  const bool negative = !octave.empty() && octave[0] == '-';
  std::string digits;
  // Digits are taken by value, as the pattern's \d may match other scripts' digits; the minus sign
  // has no digit value and is skipped.
  for (char32_t cp : utf8_decode(octave))
    if (int d = decimal_digit_value(cp); d >= 0) digits += static_cast<char>('0' + d);
  std::string product;
  int carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const int v = (*it - '0') * 12 + carry;
    product += static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry) {
    product += static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  // |octave| * 12 is far above 24 + base, so the sign is the octave's.
  int rest = 24 + base;
  // The product is stored lowest digit first. Octave -12 with base 11 shows the borrow: 144 less
  // 35 starts with 4 - 5, which leaves 9 and raises the rest from 3 to 4, giving 109 and so
  // "-109".
  for (std::size_t i = 0; i < product.size() && rest != 0; ++i) {
    int v = (product[i] - '0') + (negative ? -(rest % 10) : rest % 10);
    rest /= 10;
    if (v < 0) {
      v += 10;
      rest += 1;
    } else if (v > 9) {
      v -= 10;
      rest += 1;
    }
    product[i] = static_cast<char>('0' + v);
  }
  while (product.size() > 1 && product.back() == '0') product.pop_back();
  std::reverse(product.begin(), product.end());
  return negative ? "-" + product : product;
}

double finite(const qm::Json& tune) {
  const double x = qm::strict_real(tune);
  if (!std::isfinite(x)) throw qm::ValueError("tuning is not a finite number: " + qm::float_text(x));
  return x;
}

}  // namespace

std::int64_t note_name_to_midi(const qm::Json& name) {
  static const qm::Regex pattern(R"(^\s*([A-G]#?)(-?\d+)\s*$)");
  const std::string text = !qm::truthy(name)  ? std::string()
                           : name.is_string() ? name.get<std::string>()
                                              : qm::value_text(name);
  const auto m = pattern.match(text);
  const int base = m ? note_base(*m->group(1)) : -1;
  if (base < 0) throw PpfError("unparseable note name " + qm::value_repr(name));
  const std::string octave_text = *m->group(2);
  const auto octave = qm::parse_int(octave_text);
  // Within this bound the multiplication by 12 below cannot overflow; beyond it the number is
  // worked out as text, for the message only.
  if (!octave || *octave > 1000000000000LL || *octave < -1000000000000LL)
    throw PpfError("note " + qm::value_repr(name) + " maps to MIDI " + huge_midi_text(octave_text, base) +
                   ", outside 0..127");
  // "A#-1" is 10 + (-1 + 2) * 12 = 22; "G#8" comes to 128 and is refused.
  const std::int64_t midi = base + (*octave + 2) * 12;
  if (midi < 0 || midi > 127)
    throw PpfError("note " + qm::value_repr(name) + " maps to MIDI " + std::to_string(midi) + ", outside 0..127");
  return midi;
}

std::string midi_to_note_name(const qm::Json& midi) {
  // Clamping first keeps the remainder and the table index from going negative: -5 gives "C-2" and
  // 200 gives "G8".
  const std::int64_t n = std::clamp<std::int64_t>(qm::strict_int(midi), 0, 127);
  return std::string(NOTE_NAMES[n % 12]) + std::to_string(n / 12 - 2);
}

std::int64_t _coarse_semitones(const qm::Json& tune) {
  const double floor = std::floor(finite(tune));
  if (floor < -9.2e18 || floor > 9.2e18) throw qm::ValueError("tuning out of range: " + qm::float_text(floor));
  return static_cast<std::int64_t>(floor);
}

// The floor keeps the cents from being negative: -0.25 is -1 semitone and 75 cents. Rounding can
// reach 100.0, as for 0.999999, while the semitones stay at 0.
double _fine_cents(const qm::Json& tune) {
  const double x = finite(tune);
  return qm::round_to((x - static_cast<double>(_coarse_semitones(tune))) * 100.0, 3);
}

std::int64_t _layer_index_for(const qm::Json& raw, const std::map<std::int64_t, std::int64_t>& by_element,
                              const std::map<std::int64_t, std::int64_t>& by_drum) {
  // A filled drum table decides alone; the element is not consulted even when the drum key is
  // missing or unknown.
  if (!by_drum.empty()) {
    const qm::Json* key = qm::find_key(raw, "drum_key");
    if (key == nullptr || key->is_null()) return 0;
    const auto it = by_drum.find(qm::strict_int(*key));
    return it == by_drum.end() ? 0 : it->second;
  }
  const qm::Json* element = qm::find_key(raw, "element");
  const std::int64_t number = qm::truthy(element) ? qm::strict_int(*element) : 1;
  const auto it = by_element.find(number);
  return it == by_element.end() ? 0 : it->second;
}

}  // namespace qm::formats::ppf
