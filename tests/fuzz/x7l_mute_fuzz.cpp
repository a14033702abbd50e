// The target choice and the muting step over templates that the input
// describes to the test builder: part and element counts, limits, pans, XA
// modes, wave banks and numbers, part switches and element lengths. Only the
// reader's refusals and the writer's X7LExportError are answers; every other
// escape is a crash, and AddressSanitizer sees any patch outside its payload.
#include <cstdio>
#include <cstdlib>

#include "../formats/x7l/x7l_builder.hpp"
#include "formats/x7l/x7l_bytes.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "formats/x7l/x7l_mute.hpp"
#include "formats/x7l/x7l_target.hpp"
#include "fuzz_frame.hpp"

namespace {

namespace x7l = qm::formats::x7l;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Once the input runs out this yields 0 instead of failing, so a short input still describes a
  // complete library and the builders below need no length checks.
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  bool more() const { return at_ < size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

// The order of the reads is the input format: adding, dropping or moving one shifts the meaning of
// every later byte in saved inputs. Note and velocity bounds are taken raw, so low may exceed
// high.
x7ltest::Element element(Bytes& in) {
  x7ltest::Element e;
  e.active = in.next() % 4 != 0;
  e.wave_bank = in.next() % 3;
  e.waveform_number = in.next() % 5;
  e.pan = in.next();
  e.xa_mode = in.next() % 10;
  e.note_low = in.next();
  e.note_high = in.next();
  e.velocity_low = in.next();
  e.velocity_high = in.next();
  const std::uint8_t length = in.next();
  // Most elements have the usual length; some are cut or padded.
  if (length > 200) e.length = 40 + static_cast<std::size_t>(length - 200) * 6;
  return e;
}

x7ltest::Part part(Bytes& in) {
  x7ltest::Part p;
  const std::uint8_t kind = in.next();
  // Six of eight remainders give type 0, the one whose elements are described in full; 8 gives
  // type 2 and 9 gives type 1. An exhausted input reads as 0, hence type 2.
  p.type = kind % 8 == 0 ? 2 : kind % 8 == 1 ? 1 : 0;
  p.part_switch = in.next() % 5 == 0 ? 0 : 1;
  p.note_low = in.next();
  p.note_high = in.next();
  p.velocity_low = in.next();
  p.velocity_high = in.next();
  const std::uint8_t block = in.next();
  if (block > 230) p.block_length = 24 + static_cast<std::size_t>(block - 230);
  // Drawn before the type is looked at, so both branches consume the same byte: 8 means eight
  // described elements, or 8 % 3 = 2 raw ones.
  const int elements = in.next() % 9;
  if (p.type == 0) {
    for (int i = 0; i < elements; ++i) p.elements.push_back(element(in));
  } else {
    p.raw_elements.assign(static_cast<std::size_t>(elements % 3), "raw");
  }
  return p;
}

x7ltest::Library library(Bytes& in) {
  x7ltest::Library lib;
  const int waves = in.next() % 4;
  for (int w = 0; w < waves; ++w) {
    x7ltest::Waveform wave;
    // Ids run from 0x10001 to at most 0x10003, while an element's waveform number runs from 0 to
    // 4, so an element can carry a number beyond the waves built here.
    wave.program_id = 0x10000 + static_cast<std::uint32_t>(w + 1);
    wave.name = std::to_string(w + 1) + ":Wave";
    wave.keybanks = {x7ltest::KeyBank{}};
    wave.blobs = {x7ltest::pcm_ramp(4, w)};
    lib.waveforms.push_back(wave);
  }
  const int performances = in.next() % 3;
  for (int p = 0; p < performances; ++p) {
    x7ltest::Performance perf;
    perf.name = std::to_string(p) + ":" + (in.next() % 2 ? "Perf" : "");
    const int parts = 1 + in.next() % 16;
    // Without the check on remaining input, an exhausted one would still append up to 16 parts
    // made of zeros. A performance reached after the end gets no parts.
    for (int i = 0; i < parts && in.more(); ++i) perf.parts.push_back(part(in));
    lib.performances.push_back(perf);
  }
  return lib;
}

template <typename Body>
void answered(Body&& body) {
  try {
    body();
  } catch (const qm::ValueError&) {
  } catch (const x7l::ShortReadError&) {
  } catch (const qm::OSError&) {
  } catch (const x7l::X7LExportError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Bytes in(data, size);
  const x7ltest::Library lib = library(in);
  const qm::fuzz::RunFolder folder;
  // Built and written outside `answered`, so an exception from the test builder counts as a crash
  // and not as a refusal.
  const auto path = folder.write("t.X7L", x7ltest::library_bytes(lib)).string();
  const qm::Json choice = in.next() % 2 ? qm::Json(in.next() % 3) : qm::Json(nullptr);
  answered([&] {
    const x7l::X7LFile x(path);
    const std::size_t index = x7l::target_waveform_index(x, choice, nullptr);
    std::vector<std::string> warnings;
    // `at` throws std::out_of_range for a bad index, which `answered` does not catch: a target
    // index outside the waveform list ends the run as a finding.
    const auto result = x7l::mute_other_elements(x, choice, x.waveforms.at(index), warnings);
    // An empty result is accepted; a filled one must hold one item per performance, muted or not.
    if (result && result->dpfm_items.size() != x.performances.size()) {
      std::fprintf(stderr, "x7l_mute: %zu items for %zu performances\n", result->dpfm_items.size(),
                   x.performances.size());
      std::abort();
    }
  });
  return 0;
}
