// The presets and the assembly of the bank file of one write_sf2 call,
// from the instrument zones its tables hold.
#include <algorithm>
#include <array>
#include <functional>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_drum_mode.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_writer_state.hpp"

namespace qm::formats::sf2::detail {

void build_presets(WriteState& s) {
  for (std::size_t i = 0; i < s.bag_groups.size(); ++i) {
    put_u16(s.pbag, static_cast<std::int64_t>(s.pgen.size() / 4));
    put_u16(s.pbag, 0);
    if (i < s.bag_generators.size())
      for (const auto& [op, amount] : s.bag_generators[i]) {
        put_u16(s.pgen, op);
        put_u16(s.pgen, amount);
      }
    put_u16(s.pgen, GEN_INSTRUMENT);
    put_u16(s.pgen, s.bag_instruments[i]);
  }
  put_u16(s.pbag, static_cast<std::int64_t>(s.pgen.size() / 4));
  put_u16(s.pbag, 0);
  put_u16(s.pgen, 0);
  put_u16(s.pgen, 0);

  for (const ZoneKey& key : s.bag_groups)
    if (s.preset_instrument_indexes.empty() || s.preset_instrument_indexes.back() != key.key.instrument)
      s.preset_instrument_indexes.push_back(key.key.instrument);

  const std::vector<std::string> labels = s.preset_labels ? std::move(*s.preset_labels)
                                                          : model::sf2_preset_labels(s.regions, s.project_name);
  s.preset_labels.reset();
  std::int64_t drum_position = 0;
  // An instrument of ours takes the program of its position from 0 on (a
  // player opens a bank at program 0, and finds nothing in a bank that
  // starts at 1), or the next one a source preset of bank 0 leaves free. A
  // source preset keeps its own number.
  std::set<std::int64_t> taken;
  for (const auto& [index, source] : s.source_presets)
    if (source.bank == 0) taken.insert(source.program);
  std::int64_t next_program = 0;
  for (std::size_t p = 0; p < s.preset_instrument_indexes.size(); ++p) {
    const std::int64_t index = s.preset_instrument_indexes[p];
    const auto first = std::find_if(s.bag_groups.begin(), s.bag_groups.end(),
                                    [&](const ZoneKey& k) { return k.key.instrument == index; });
    const std::string label = p < labels.size() ? labels[p] : std::string();
    std::int64_t number = 0, bank = 0;
    if (const auto source = s.source_presets.find(index); source != s.source_presets.end()) {
      // A preset read from a bank goes back where players look for it.
      number = source->second.program;
      bank = source->second.bank;
    } else if (s.drum_instrument_indexes.count(index)) {
      number = drum_position++;
      bank = 128;
    } else {
      number = std::max(static_cast<std::int64_t>(p), next_program);
      while (taken.count(number)) ++number;
      next_program = number + 1;
    }
    if (number > 127)
      log_raw("[SF2 EXPORT] warning: preset " + quoted(label) + " has number " + std::to_string(number) +
              ", beyond the 128 programs most players address");
    // A preset's name fills its whole field: a source preset named in twenty
    // characters comes back with all of them.
    put_name20(s.phdr, model::sf2_name_bytes(label, "Preset " + std::to_string(p + 1), 20));
    put_u16(s.phdr, number);
    put_u16(s.phdr, bank);
    put_u16(s.phdr, first - s.bag_groups.begin());
    put_u32(s.phdr, 0);
    put_u32(s.phdr, 0);
    put_u32(s.phdr, 0);
  }
  put_name20(s.phdr, "");
  put_u16(s.phdr, 0);
  put_u16(s.phdr, 0);
  put_u16(s.phdr, static_cast<std::int64_t>(s.bag_groups.size()));
  put_u32(s.phdr, 0);
  put_u32(s.phdr, 0);
  put_u32(s.phdr, 0);

  Json names = Json::array();
  for (const auto& label : labels) names.push_back(label);
  log_raw_detail("[SF2 EXPORT] presets=" + std::to_string(s.preset_instrument_indexes.size()) +
                 " names=" + value_text(names));

  s.pmod.assign(10, '\0');
  s.imod.assign(10, '\0');
  // Grown as it was written, a whole bank's headers took room for half as
  // many again, and were copied over as they grew.
  s.shdr.reserve(46 * (s.sample_headers.size() + 1));
  for (const SampleHeader& h : s.sample_headers) {
    put_name20(s.shdr, h.name);
    put_u32(s.shdr, h.start);
    put_u32(s.shdr, h.end);
    put_u32(s.shdr, h.start_loop);
    put_u32(s.shdr, h.end_loop);
    put_u32(s.shdr, h.rate);
    put_u8(s.shdr, h.root);
    put_i8(s.shdr, h.pitch_correction);
    put_u16(s.shdr, h.link);
    put_u16(s.shdr, h.type);
  }
  s.shdr.append(46, '\0');
}

namespace {

// The hydra's sub-chunks in the order the bank holds them.
std::array<std::pair<const char*, const std::string*>, 9> hydra_chunks(const WriteState& s) {
  return {{{"phdr", &s.phdr},
           {"pbag", &s.pbag},
           {"pmod", &s.pmod},
           {"pgen", &s.pgen},
           {"inst", &s.inst},
           {"ibag", &s.ibag},
           {"imod", &s.imod},
           {"igen", &s.igen},
           {"shdr", &s.shdr}}};
}

// The size of the "pdta" list's body (each sub-chunk framed as add_subchunk
// frames it).
std::int64_t pdta_body_size(const WriteState& s) {
  std::int64_t size = 0;
  for (const auto& [id, body] : hydra_chunks(s)) size += 8 + static_cast<std::int64_t>(body->size() + body->size() % 2);
  return size;
}

}  // namespace

std::string bank_head(const WriteState& s) {
  std::string info;
  put_id(info, "ifil");
  put_u32(info, 4);
  put_u16(info, 2);
  put_u16(info, s.sm24 ? 4 : 1);
  put_id(info, "isng");
  put_u32(info, 8);
  info.append("EMU8000", 7);
  info.push_back('\0');
  std::string bank_name = sf2_bank_name(s.project_name);
  bank_name.push_back('\0');
  if (bank_name.size() % 2) bank_name.push_back('\0');
  put_id(info, "INAM");
  put_u32(info, static_cast<std::int64_t>(bank_name.size()));
  info += bank_name;
  const std::string info_list = list_chunk("INFO", info);

  std::size_t sm24_chunk_size = 0;
  if (s.sm24) sm24_chunk_size = 8 + s.sm24->size() + s.sm24->size() % 2;
  const std::int64_t smpl_chunk_len = 8 + static_cast<std::int64_t>(s.pcm_bytes() + sm24_chunk_size);
  const std::int64_t pdta_list_size = 12 + pdta_body_size(s);

  const std::int64_t sdta_list_len = 12 + smpl_chunk_len;
  std::string head;
  put_id(head, "RIFF");
  put_u32(head, 4 + static_cast<std::int64_t>(info_list.size()) + sdta_list_len + pdta_list_size);
  put_id(head, "sfbk");
  head += info_list;
  put_id(head, "LIST");
  put_u32(head, 4 + smpl_chunk_len);
  put_id(head, "sdta");
  put_id(head, "smpl");
  put_u32(head, static_cast<std::int64_t>(s.pcm_bytes()));
  return head;
}

void put_bank_tail(const WriteState& s, const std::function<void(std::string_view)>& put) {
  static constexpr char kPad = '\0';
  if (s.sm24) {
    std::string header;
    put_id(header, "sm24");
    put_u32(header, static_cast<std::int64_t>(s.sm24->size() + s.sm24->size() % 2));
    put(header);
    put(*s.sm24);
    if (s.sm24->size() % 2) put(std::string_view(&kPad, 1));
  }
  std::string list;
  put_id(list, "LIST");
  put_u32(list, pdta_body_size(s) + 4);
  put_id(list, "pdta");
  put(list);
  for (const auto& [id, body] : hydra_chunks(s)) {
    std::string header;
    put_id(header, id);
    put_u32(header, static_cast<std::int64_t>(body->size()));
    put(header);
    put(*body);
    if (body->size() % 2) put(std::string_view(&kPad, 1));
  }
}

}  // namespace qm::formats::sf2::detail
