#include "formats/ppf/ppf_patch.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/background_release.hpp"
#include "common/regex.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_xml_edit.hpp"

namespace qm::formats::ppf {

namespace {

const qm::Regex& first_waveform_line() {
  static const qm::Regex re(R"(\n[ \t]*<waveform[ >])", qm::Regex::Bytes);
  return re;
}

const qm::Regex& closing_root() {
  static const qm::Regex re(R"(</([A-Za-z_][\w.:-]*)>\s*$)", qm::Regex::Bytes);
  return re;
}

struct Donor {
  const XmlElement* keybank;
  const XmlElement* sample;
  std::string path_field;
};

Donor find_donor(const std::vector<XmlElement>& waveforms) {
  const XmlElement* donor_wf = &waveforms.front();
  for (const auto& w : waveforms) {
    if (w.child("keybank") != nullptr) {
      donor_wf = &w;
      break;
    }
  }
  const XmlElement* kb = donor_wf->child("keybank");
  if (kb == nullptr) throw PpfExportError("cached voice XML has no <keybank> to model on");
  const XmlElement* sample = kb->child("sample");
  if (sample == nullptr) throw PpfExportError("cached voice XML has no <sample> to model on");
  return {kb, sample, sample->child("waveFilePath") != nullptr ? "waveFilePath" : "waveFile"};
}

// The voice text past the template's head, set aside a piece at a time as
// it grows when there is a stage to take it.
class VoiceTextOut {
 public:
  VoiceTextOut(std::string& out, WaveStage* stage) : out_(out), stage_(stage), head_(out.size()) {}

  bool sets_aside() const { return stage_ != nullptr; }

  // What lies past the head goes to the stage once it makes a piece.
  void spill() {
    if (stage_ == nullptr || out_.size() - head_ < PIECE) return;
    const std::string_view body = std::string_view(out_).substr(head_);
    note_elements(body);
    pieces_.push_back(stage_->put({body}));
    out_.resize(head_);
  }

  PatchedVoice finish() {
    PatchedVoice voice;
    if (pieces_.empty()) {
      voice.text.head = std::move(out_);
      return voice;
    }
    const std::string_view tail = std::string_view(out_).substr(head_);
    note_elements(tail);
    voice.text.tail = std::string(tail);
    out_.resize(head_);
    voice.text.head = std::move(out_);
    voice.text.stage = stage_;
    voice.text.pieces = std::move(pieces_);
    voice.elements_past_head = names_elements_;
    return voice;
  }

 private:
  static constexpr std::size_t PIECE = std::size_t{64} << 10;
  static constexpr std::string_view ELEMENT = "voiceElement";

  // Whether the text set aside so far names an element, the word across
  // two pieces included.
  void note_elements(std::string_view body) {
    if (names_elements_) return;
    const std::size_t edge = ELEMENT.size() - 1;
    std::string joined = carry_;
    joined.append(body.substr(0, std::min(body.size(), edge)));
    if (joined.find(ELEMENT) != std::string::npos || body.find(ELEMENT) != std::string_view::npos) {
      names_elements_ = true;
      return;
    }
    if (body.size() >= edge) {
      carry_ = std::string(body.substr(body.size() - edge));
    } else {
      carry_ = carry_.substr(carry_.size() - std::min(carry_.size(), edge - body.size()));
      carry_.append(body);
    }
  }

  std::string& out_;
  WaveStage* stage_;
  std::size_t head_;
  std::vector<WaveStage::Piece> pieces_;
  std::string carry_;
  bool names_elements_ = false;
};

const WaveRecord* wave_of(const WaveMap& waves_for, const qm::Json& region) {
  const auto it = waves_for.find(&region);
  return it == waves_for.end() ? nullptr : it->second;
}

// The waveform element of a group, appended to `out`: its keybanks are
// written one at a time as they are made, so that a voice of thousands of
// regions never holds them all as elements beside its text.
// `owned`: `group` itself, whose records go once their keybanks are written.
void write_group_waveform(std::string& out, VoiceTextOut& sink, std::int64_t number, const qm::Json& group,
                          const WaveMap& waves_for, const Donor& donor, bool element_holds_pan, qm::Json* owned,
                          qm::ReturnFreedMemoryEvery& returns) {
  bool stereo = false;
  for (const auto& region : group) {
    const WaveRecord* w = wave_of(waves_for, region);
    stereo = stereo || (w != nullptr && w->euids.size() == 2);
  }
  XmlElement wf{"waveform", {{"number", std::to_string(number)}}, std::nullopt, {}};
  wf.children.push_back(XmlElement{"name", {}, std::nullopt, {}});
  _set_text(wf, "maxSampleCount", stereo ? "2" : "1");
  _set_text(wf, "useStereoCh", stereo ? "ON" : "OFF");
  const std::vector<double> pans = keybank_pans(group, element_holds_pan);
  _yamaha_xml_into(out, wf, 1, [&](std::string& text, int indent) {
    // Keybanks differ little in length: once the first is written, the
    // text takes room for the rest at once (with a margin), rather than
    // being copied into twice its room at each doubling of a long voice.
    // A text set aside as it grows needs none.
    bool room_taken = sink.sets_aside();
    for (std::size_t i = 0; i < group.size(); ++i) {
      const WaveRecord* wave = wave_of(waves_for, group[i]);
      if (wave == nullptr || wave->euids.empty()) continue;
      qm::Json info = region_mapping(group[i]);
      info["kb_pan"] = pans[i];
      XmlElement kb = _copy_keybank(*donor.keybank, static_cast<std::int64_t>(i), info, *wave);
      static const std::vector<std::string> mono = {"MONO"}, pair = {"LEFT", "RIGHT"};
      const auto& positions = wave->euids.size() == 1 ? mono : pair;
      for (std::size_t k = 0; k < std::min(positions.size(), wave->euids.size()); ++k)
        kb.children.push_back(_copy_sample(*donor.sample, positions[k], wave->euids[k], donor.path_field, info, *wave));
      const std::size_t before = text.size();
      _yamaha_xml_into(text, kb, indent);
      if (owned != nullptr) {
        (*owned)[i] = qm::Json();
        returns.count();
      }
      sink.spill();
      if (!room_taken) {
        room_taken = true;
        const std::size_t left = group.size() - i - 1;
        text.reserve(text.size() + (text.size() - before) * left / 4 * 5 + 4096);
      }
    }
  });
}

}  // namespace

// A keybank's text is about half its region's record: the records are
// given back often enough that the text never waits beside thousands of
// them.
constexpr std::size_t KEYBANK_RECORDS_BETWEEN_RETURNS = 256;

SplicePoint splice_point(std::string_view template_xml) {
  const auto start = first_waveform_line().search(template_xml);
  const auto end = closing_root().search(template_xml);
  if (!start || !end) throw PpfExportError("template voice XML has no splice point");
  return {start->start(), end->group_or(1)};
}

std::string patch_uvf(std::string_view template_xml, const qm::Json& groups, const WaveMap& waves_for,
                      std::int64_t slot_count, const std::set<std::size_t>& pan_on_keybanks, qm::Json* owned) {
  return patch_uvf_staged(template_xml, groups, waves_for, slot_count, pan_on_keybanks, owned, nullptr).text.head;
}

PatchedVoice patch_uvf_staged(std::string_view template_xml, const qm::Json& groups, const WaveMap& waves_for,
                              std::int64_t slot_count, const std::set<std::size_t>& pan_on_keybanks, qm::Json* owned,
                              WaveStage* stage) {
  const std::vector<XmlElement> existing = _template_waveforms(template_xml);
  const std::vector<std::int64_t> numbers = _waveform_numbers(existing, slot_count);
  const auto slots = static_cast<std::int64_t>(numbers.size());
  const Donor donor = find_donor(existing);
  const std::vector<std::int64_t> positions = _group_positions(existing, slots, groups);
  std::map<std::int64_t, std::int64_t> group_at;  // slot -> group index
  for (std::size_t g = 0; g < positions.size(); ++g) group_at[positions[g]] = static_cast<std::int64_t>(g);
  const std::int64_t group_count = groups.is_array() ? static_cast<std::int64_t>(groups.size()) : 0;

  // The voice's text is made where it will stay: behind the template's
  // bytes up to its first waveform, with no copy of the waveforms' text.
  // A template without one fails on it once the groups are written, after
  // any fault of their own, as it always has.
  std::optional<SplicePoint> at;
  try {
    at = splice_point(template_xml);
  } catch (const PpfExportError&) {
  }
  std::string out(template_xml.substr(0, at ? at->offset : 0));
  out += '\n';
  VoiceTextOut sink(out, stage);
  // The records let go lie on the helper threads that read the request,
  // which nothing here takes room from: their room is given back as they go,
  // a few hundred at a time, before the text has grown into much more room.
  qm::ReturnFreedMemoryEvery returns(KEYBANK_RECORDS_BETWEEN_RETURNS);
  for (std::int64_t s = 0; s < slots; ++s) {
    const auto it = group_at.find(s);
    const std::int64_t g = it == group_at.end() ? group_count : it->second;
    const std::int64_t number = numbers[static_cast<std::size_t>(s)];
    const qm::Json* group = g < group_count ? &groups[static_cast<std::size_t>(g)] : nullptr;
    if (group == nullptr || !group->is_array() || group->empty()) {
      _yamaha_xml_into(out, _empty_waveform(number), 1);
    } else {
      write_group_waveform(out, sink, number, *group, waves_for, donor,
                           !pan_on_keybanks.count(static_cast<std::size_t>(g)),
                           owned != nullptr ? &(*owned)[static_cast<std::size_t>(g)] : nullptr, returns);
    }
    sink.spill();
  }
  if (!at) at = splice_point(template_xml);
  out += "</" + at->root + ">\n";
  return sink.finish();
}

}  // namespace qm::formats::ppf
