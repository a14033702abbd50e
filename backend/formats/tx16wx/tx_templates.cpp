// The three sound-shape element texts, placeholders included (1681, 662 and
// 1675 characters). Authored for this program: attribute order, line breaks
// and indentation are part of what TX16Wx and the Pa5X read.
#include "formats/tx16wx/tx_values.hpp"

#include <array>
#include <cstddef>

namespace qm::formats::tx16wx {

namespace {

// `head` then `tail`, with one terminating zero, made at compile time so
// the templates stay constants with no start-up order.
template <std::size_t H, std::size_t T>
constexpr std::array<char, H + T - 1> joined(const char (&head)[H], const char (&tail)[T]) {
  // The braces fill the array with zeros; before C++20 a constexpr function may not leave a local
  // variable uninitialised.
  std::array<char, H + T - 1> out{};
  // Stops before the head's terminating zero, which would otherwise sit in the middle of the text.
  // For "ab" and "c", H is 3 and T is 2: the tail starts at index 2 and the result is a, b, c,
  // zero.
  for (std::size_t i = 0; i + 1 < H; ++i) out[i] = head[i];
  for (std::size_t i = 0; i < T; ++i) out[H - 1 + i] = tail[i];
  return out;
}

// Leaves the terminating zero out of the view. The view points into the array it is given, so that
// array needs static storage, as the two joined texts below have.
template <std::size_t N>
constexpr std::string_view view_of(const std::array<char, N>& text) {
  return {text.data(), N - 1};
}

// What the full and the Korg-strict shapes share after their envelope: the
// two free envelopes, the LFOs, the filter, the sends and the pitch-bend
// routing.
constexpr char SHAPE_BODY_TAIL[] = R"tx(
     <tx:env1 tx:shape3="0%" tx:shape2="0%" tx:shape1="0%" tx:time3="0ms" tx:time2="0ms" tx:time1="0ms" tx:level3="0%"
        tx:level1="100%" tx:level2="100%" tx:level0="100%" tx:amp="0 dB"/>
     <tx:env2 tx:shape3="0%" tx:shape2="0%" tx:shape1="0%" tx:time3="0ms" tx:time2="0ms" tx:time1="0ms" tx:level3="0%"
        tx:level1="100%" tx:level2="100%" tx:level0="100%" tx:amp="0 dB"/>
     <tx:lfo1 tx:amp="100%" tx:type="Sinus" tx:pos="0%" tx:fade-in="0ms" tx:mode="Normal" tx:sync="Key" tx:beat="1/16"
        tx:rate="5Hz"/>
     <tx:lfo2 tx:amp="100%" tx:type="Sinus" tx:pos="0%" tx:fade-in="0ms" tx:mode="Normal" tx:sync="Key" tx:beat="1/16"
        tx:rate="5Hz"/>
     <tx:filter1 tx:slope="12dB" tx:drive="0%" tx:resonance="0%" tx:cutoff="20kHz" tx:type="Off"/>
     <tx:send tx:level="0 dB"/>
     <tx:send tx:level="0 dB"/>
     <tx:send tx:level="0 dB"/>
     <tx:modulation>
        <tx:entry tx:amount="200Ct" tx:destination="Pitch" tx:source="Pitchbend">
           <tx:src-curve tx:shape="Linear" tx:smooth="true"/>
           <tx:via-curve tx:shape="Linear" tx:smooth="true"/>
        </tx:entry>
     </tx:modulation>
  </tx:soundshape>)tx";

// The head ends without a line break because SHAPE_BODY_TAIL begins with one. Braces occur in
// these texts only around the placeholders that render_soundshape fills.
constexpr char FULL_HEAD[] =
    R"tx(  <tx:soundshape tx:unison-cyclic-spread="false" tx:unison-spread="0Ct" tx:unison-depth="100%"
     tx:unison-pan="100%" tx:glide-mode="Held" tx:pwm="0%" tx:volume="{volume}" tx:id="{id}"
     tx:unison-start="0ms" tx:name="{name}" tx:unison="1" tx:pan="{pan}">
     <tx:aeg tx:level2="0 dB" tx:level1="0 dB" tx:release-shape="-100%" tx:release="{release}" tx:decay2-shape="-100%"
        tx:sustain="{sustain}" tx:decay2="0ms" tx:decay1-shape="-100%" tx:decay1="{decay1}" tx:attack-shape="0%"
        tx:attack="{attack}"/>)tx";

// The one attribute value that differs from FULL_HEAD is decay2, 500ms instead of 0ms; the rest of
// the difference is where the lines break. A change to another attribute therefore usually belongs
// in both heads.
constexpr char KORG_STRICT_HEAD[] =
    R"tx(  <tx:soundshape tx:unison-cyclic-spread="false" tx:unison-spread="0Ct" tx:unison-depth="100%" tx:unison-pan="100%"
     tx:glide-mode="Held" tx:pwm="0%" tx:volume="{volume}" tx:id="{id}"
     tx:unison-start="0ms" tx:name="{name}" tx:unison="1" tx:pan="{pan}">
     <tx:aeg tx:level2="0 dB" tx:level1="0 dB" tx:release-shape="-100%" tx:release="{release}" tx:decay2-shape="-100%"
        tx:sustain="{sustain}" tx:decay2="500ms" tx:decay1-shape="-100%" tx:decay1="{decay1}" tx:attack-shape="0%" tx:attack="{attack}"/>)tx";

// Both texts take the same tail, so an edit to SHAPE_BODY_TAIL changes the full and the
// Korg-strict shape together.
constexpr auto FULL_TEXT = joined(FULL_HEAD, SHAPE_BODY_TAIL);
constexpr auto KORG_STRICT_TEXT = joined(KORG_STRICT_HEAD, SHAPE_BODY_TAIL);

}  // namespace

// The initialiser is a constant expression, so the view is ready before any dynamic initialisation
// in other units uses it.
const std::string_view FULL_SOUNDSHAPE_TEMPLATE = view_of(FULL_TEXT);

// Keeps the envelope and the three sends but has no free envelopes, LFOs or filter, and its
// modulation element is empty, so it carries no pitch-bend routing. It does not use the shared
// tail, and changes there do not reach it.
const std::string_view MINIMAL_SOUNDSHAPE_TEMPLATE =
    R"tx(  <tx:soundshape tx:unison-cyclic-spread="false" tx:unison-spread="0Ct" tx:unison-depth="100%" tx:unison-pan="100%"
     tx:glide-mode="Held" tx:pwm="0%" tx:volume="{volume}" tx:id="{id}"
     tx:unison-start="0ms" tx:name="{name}" tx:unison="1" tx:pan="{pan}">
     <tx:aeg tx:level2="0 dB" tx:level1="0 dB" tx:release-shape="-50%" tx:release="{release}" tx:decay2-shape="-50%"
        tx:sustain="{sustain}" tx:decay2="500ms" tx:decay1-shape="-50%" tx:decay1="{decay1}" tx:attack-shape="-50%"
        tx:attack="{attack}"/>
     <tx:send tx:level="0 dB"/>
     <tx:send tx:level="0 dB"/>
     <tx:send tx:level="0 dB"/>
     <tx:modulation/>
  </tx:soundshape>)tx";

const std::string_view KORG_STRICT_SOUNDSHAPE_TEMPLATE = view_of(KORG_STRICT_TEXT);

}  // namespace qm::formats::tx16wx
