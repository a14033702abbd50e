#include "formats/tx16wx/tx_bundle_validation.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_values.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "common/log.hpp"

namespace qm::formats::tx16wx {

namespace {

using Attr = std::optional<std::string>;

std::string text(const Attr& v) { return v ? *v : std::string("None"); }
bool non_empty(const Attr& v) { return v && !v->empty(); }

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Json sorted_repeats(const std::vector<Attr>& values) {
  std::map<std::string, int> counts;
  for (const auto& v : values)
    if (v) ++counts[*v];
  Json out = Json::array();
  for (const auto& [v, n] : counts)  // std::map: ascending by code point
    if (n > 1) out.push_back(v);
  return out;
}

Json report(bool ok, Json errors, Json warnings, std::int64_t waves, std::int64_t regions) {
  Json r = Json::object();
  r["ok"] = ok;
  r["errors"] = std::move(errors);
  r["warnings"] = std::move(warnings);
  r["wave_count"] = waves;
  r["region_count"] = regions;
  return r;
}

std::optional<std::int64_t> frame_count(const std::string& path) {
  try {
    return model::sound_file_info(path).frames;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class BundleCheck {
 public:
  BundleCheck(const std::string& dir, const TxElement& root) : dir_(dir), root_(root) {}

  Json run(std::optional<std::int64_t> expected) {
    const std::vector<TxElement> children = root_.children();
    element_order(children);
    for (const TxElement& c : children) {
      const std::string tag = tx_tag(c);
      if (tag == "wave") waves_.push_back(c);
      else if (tag == "group") groups_.push_back(c);
      else if (tag == "soundshape") shapes_.push_back(c);
    }
    wave_ids();
    expected_roots();
    for (const TxElement& w : waves_) check_wave(w);
    const Json dup_wavs = sorted_repeats(wav_names_);
    if (!dup_wavs.empty()) errors_.push_back("Duplicate WAV filenames referenced: " + value_repr(dup_wavs));
    soundshape_refs();
    std::int64_t regions = regions_check();
    const auto wave_count = static_cast<std::int64_t>(waves_.size());
    if (expected && wave_count != *expected)
      errors_.push_back("tx:wave count (" + std::to_string(wave_count) + ") does not match expected sample count (" +
                        std::to_string(*expected) + ")");
    // Read before the errors move: the arguments of one call are evaluated
    // in no fixed order.
    const bool ok = errors_.empty();
    return report(ok, std::move(errors_), std::move(warnings_), wave_count, regions);
  }

 private:
  void element_order(const std::vector<TxElement>& children) {
    static const std::vector<std::string> SEQUENCE = {"wave", "bounds", "soundshape", "group"};
    std::vector<std::string> seen;
    for (const TxElement& c : children) {
      const std::string tag = tx_tag(c);
      if (std::find(SEQUENCE.begin(), SEQUENCE.end(), tag) == SEQUENCE.end()) continue;
      if (seen.empty() || seen.back() != tag) seen.push_back(tag);
    }
    std::vector<std::string> expected;
    for (const auto& kind : SEQUENCE)
      if (std::find(seen.begin(), seen.end(), kind) != seen.end()) expected.push_back(kind);
    if (seen != expected)
      errors_.push_back("Element order is " + value_repr(Json(seen)) + ", expected " + value_repr(Json(expected)) +
                        " (wave -> bounds -> soundshape -> group)");
  }

  void wave_ids() {
    std::vector<Attr> ids;
    for (const TxElement& w : waves_) ids.push_back(tx_attr(w, "id"));
    const Json dups = sorted_repeats(ids);
    if (!dups.empty()) errors_.push_back("Duplicate tx:wave ids: " + value_repr(dups));
    wave_id_set_.insert(ids.begin(), ids.end());
  }

  void expected_roots() {
    for (const TxElement& w : waves_)
      if (const Attr root = tx_attr(w, "root"); non_empty(root)) expected_root_[tx_attr(w, "id")] = *root;
    for (const TxElement& g : groups_)
      for (const TxElement& r : tx_children(g, "region")) {
        const Attr root = tx_attr(r, "root");
        if (non_empty(root)) expected_root_.emplace(tx_attr(r, "wave"), *root);
      }
  }

  void check_wave(const TxElement& w) {
    const Attr path = tx_attr(w, "path");
    const Attr id = tx_attr(w, "id");
    if (!non_empty(path)) {
      errors_.push_back("tx:wave id=" + text(id) + " has no tx:path");
      return;
    }
    // Only what lies inside the bundle is ever opened.
    const std::string full = path_join(dir_, *path);
    if (!is_bundle_relative(*path) || !exists_follow(full)) {
      errors_.push_back("tx:wave path does not exist in bundle: " + *path);
    } else {
      const bool regular = is_regular_file_follow(full);  // a FIFO must not block the check
      const std::optional<Json> smpl = regular ? model::read_wav_sampler_metadata(full) : std::nullopt;
      check_loops(w, id, *path, regular ? full : std::string());
      check_root(id, *path, smpl);
    }
    wav_names_.push_back(base_name(*path));
    if (!non_empty(tx_attr(w, "root"))) warnings_.push_back("tx:wave id=" + text(id) + " has no tx:root");
  }

  void check_loops(const TxElement& w, const Attr& id, const std::string& path, const std::string& readable) {
    const std::vector<TxElement> loops = tx_children(w, "loop");
    if (loops.empty()) return;
    const std::optional<std::int64_t> frames = readable.empty() ? std::nullopt : frame_count(readable);
    for (const TxElement& loop : loops) {
      const Attr s = tx_attr(loop, "start"), e = tx_attr(loop, "end");
      const auto start = s ? parse_int(*s) : std::nullopt;
      const auto end = e ? parse_int(*e) : std::nullopt;
      if (!start || !end) {
        errors_.push_back("tx:loop on tx:wave id=" + text(id) + " has non-numeric start/end: " + path);
        continue;
      }
      if (*start < 0 || *end <= *start || (frames && *end > *frames))
        errors_.push_back("tx:loop " + std::to_string(*start) + "-" + std::to_string(*end) +
                          " on tx:wave id=" + text(id) + " does not fit the WAV (" +
                          (frames ? std::to_string(*frames) : "None") + " frames): " + path);
    }
  }

  void check_root(const Attr& id, const std::string& path, const std::optional<Json>& smpl) {
    if (!smpl) {
      warnings_.push_back("WAV has no smpl chunk (missing root/loop metadata): " + path);
      return;
    }
    const auto it = expected_root_.find(id);
    if (it == expected_root_.end() || it->second.empty()) return;
    const auto midi = note_name_to_midi(Json(it->second));
    if (!midi) return;
    const Json* unity = find_key(*smpl, "pitch_keycenter");
    if (unity != nullptr && unity->is_number_integer() && unity->get<std::int64_t>() == *midi) return;
    warnings_.push_back("tx:wave id=" + text(id) + " root=" + it->second + " (MIDI " + std::to_string(*midi) +
                        ") does not match WAV smpl unity note " + (unity ? value_text(*unity) : "None") + ": " + path);
  }

  void soundshape_refs() {
    std::set<Attr> ids;
    for (const TxElement& s : shapes_) ids.insert(tx_attr(s, "id"));
    for (const TxElement& g : groups_) {
      const Attr ref = tx_attr(g, "soundshape");
      if (!ids.count(ref))
        errors_.push_back("tx:group '" + text(tx_attr(g, "name")) + "' references missing soundshape id " + text(ref));
    }
  }

  std::int64_t regions_check() {
    std::int64_t count = 0;
    for (const TxElement& g : groups_)
      for (const TxElement& r : tx_children(g, "region")) {
        ++count;
        const Attr wave = tx_attr(r, "wave");
        if (!wave_id_set_.count(wave)) errors_.push_back("tx:region references missing wave id " + text(wave));
        if (!non_empty(tx_attr(r, "root"))) warnings_.push_back("tx:region wave=" + text(wave) + " has no tx:root");
        if (tx_children(r, "bounds").empty()) errors_.push_back("tx:region wave=" + text(wave) + " has no tx:bounds");
      }
    return count;
  }

  std::string dir_;
  TxElement root_;
  std::vector<TxElement> waves_, groups_, shapes_;
  std::set<Attr> wave_id_set_;
  std::map<Attr, std::string> expected_root_;
  std::vector<Attr> wav_names_;
  Json errors_ = Json::array();
  Json warnings_ = Json::array();
};

}  // namespace

std::string tx_tag(const TxElement& el) { return strip_ns(el.tag()); }

std::optional<std::string> tx_attr(const TxElement& el, std::string_view name) {
  const std::string wanted = "{" + TXPROG_NAMESPACE + "}" + std::string(name);
  for (auto& [k, v] : el.attributes())
    if (k == wanted) return v;
  return std::nullopt;
}

std::vector<TxElement> tx_children(const TxElement& el, std::string_view local) {
  const std::string wanted = "{" + TXPROG_NAMESPACE + "}" + std::string(local);
  std::vector<TxElement> out;
  for (const TxElement& c : el.children())
    if (c.local_name() == local && c.tag() == wanted) out.push_back(c);
  return out;
}

bool is_bundle_relative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t next = std::min(path.find('/', pos), path.size());
    if (path.compare(pos, next - pos, "..") == 0) return false;
    pos = next + 1;
  }
  return true;
}

Json validate_txprog_bundle(const std::string& bundle_dir, const std::string& txprog_filename,
                            std::optional<std::int64_t> expected_sample_count) {
  using Status = TxXmlLoad::Status;
  TxXmlLoad load = load_tx_xml(path_join(bundle_dir, txprog_filename));
  if (load.status == Status::OsError)
    return report(false, Json::array({"Could not read .txprog: " + load.message}), Json::array(), 0, 0);
  if (load.status != Status::Loaded)
    return report(false, Json::array({"Malformed XML: " + load.message}), Json::array(), 0, 0);
  return BundleCheck(bundle_dir, load.doc->root()).run(expected_sample_count);
}

}  // namespace qm::formats::tx16wx

// ---------------------------------------------------------------------------
// Pa5X baseline and Korg strict checks

namespace qm::formats::tx16wx {

namespace {

// Letter, optional "#", optional "-", ASCII digits; nothing else.
bool is_note_name(const std::string& v) {
  std::size_t i = 0;
  if (v.empty() || !((v[0] >= 'A' && v[0] <= 'G') || (v[0] >= 'a' && v[0] <= 'g'))) return false;
  ++i;
  if (i < v.size() && v[i] == '#') ++i;
  if (i < v.size() && v[i] == '-') ++i;
  if (i >= v.size()) return false;
  for (; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

Json list_of(const std::vector<Attr>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v ? Json(*v) : Json(nullptr));
  return out;
}

void print_line(const std::string& line) { qm::log_raw(line); }

void print_failures(const Json& failures) {
  if (!failures.is_array() || failures.empty()) return;
  print_line("[KORG STRICT TX16 VALIDATION] failures:");
  for (const auto& f : failures) print_line("  - " + value_text(f));
}

class Baseline {
 public:
  Baseline(const std::filesystem::path& dir, const ParsedTxprog& p) : dir_(dir.string()), p_(p) {}

  Pa5xBaseline run() {
    wave_ids();
    roots();
    key_bounds();
    soundshapes();
    wave_files();
    return std::move(out_);
  }

 private:
  bool fail(std::string message) {
    out_.failures.push_back(std::move(message));
    return false;
  }

  void wave_ids() {
    std::vector<Attr> ids;
    for (const TxElement& w : p_.waves) ids.push_back(tx_attr(w, "id"));
    bool ok = !ids.empty();
    for (std::size_t i = 0; ok && i < ids.size(); ++i) ok = ids[i] == std::to_string(i);
    out_.wave_ids_ok = ok;
    if (!ok)
      fail("tx:wave ids not sequential numeric from 0: " +
           value_repr(list_of(std::vector<Attr>(ids.begin(), ids.begin() + std::min<std::size_t>(10, ids.size())))));
  }

  void roots() {
    for (const TxElement& w : p_.waves)
      if (const Attr root = tx_attr(w, "root"); root && !is_note_name(*root))
        out_.roots_ok = fail("tx:wave id=" + text(tx_attr(w, "id")) + " has numeric tx:root=\"" + *root + "\"");
    for (const TxElement& g : p_.groups)
      for (const TxElement& r : tx_children(g, "region"))
        if (const Attr root = tx_attr(r, "root"); root && !is_note_name(*root))
          out_.roots_ok = fail("tx:region wave=" + text(tx_attr(r, "wave")) + " has numeric tx:root=\"" + *root + "\"");
  }

  void check_bounds(const TxElement& el, const std::string& label) {
    for (const char* key : {"high-key", "low-key"})
      if (const Attr v = tx_attr(el, key); v && !is_note_name(*v))
        out_.bounds_ok = fail(label + " tx:" + key + "=\"" + *v + "\" is numeric, not a note name");
  }

  void key_bounds() {
    if (p_.global_bounds) check_bounds(*p_.global_bounds, "global tx:bounds");
    for (const TxElement& g : p_.groups)
      for (const TxElement& r : tx_children(g, "region")) {
        const auto bounds = tx_children(r, "bounds");
        if (!bounds.empty()) check_bounds(bounds.front(), "tx:region wave=" + text(tx_attr(r, "wave")) + " tx:bounds");
      }
  }

  void soundshapes() {
    std::vector<Attr> empty_ids;
    for (const TxElement& s : p_.soundshapes)
      if (s.children().empty()) empty_ids.push_back(tx_attr(s, "id"));
    out_.soundshape_full = !p_.soundshapes.empty() && empty_ids.empty();
    if (!out_.soundshape_full)
      fail("empty/self-closing tx:soundshape (no children): ids=" + value_repr(list_of(empty_ids)));
  }

  void wave_files() {
    for (const TxElement& w : p_.waves) {
      const std::string id = text(tx_attr(w, "id"));
      const Attr path = tx_attr(w, "path");
      if (!non_empty(path)) {
        out_.smpl_ok = fail("tx:wave id=" + id + " has no tx:path");
        continue;
      }
      // Only what lies inside the bundle is ever looked at.
      const std::string full = path_join(dir_, *path);
      if (!is_bundle_relative(*path) || !exists_follow(full)) {
        out_.smpl_ok = fail("tx:wave id=" + id + " path does not exist: " + *path);
        continue;
      }
      // A folder or a FIFO exists but holds no chunk; neither is opened.
      const std::optional<Json> smpl = is_regular_file_follow(full) ? model::read_wav_sampler_metadata(full)
                                                                    : std::nullopt;
      if (!smpl) out_.smpl_ok = fail("tx:wave id=" + id + " WAV has no smpl chunk: " + *path);
      else if (smpl->value("loop_start", Json(nullptr)).is_null())
        out_.smpl_ok = fail("tx:wave id=" + id + " WAV smpl has num_loops=0: " + *path);
    }
  }

  std::string dir_;
  const ParsedTxprog& p_;
  Pa5xBaseline out_;
};

std::string flag(const Json& v) { return v.is_boolean() && v.get<bool>() ? "True" : "False"; }

void print_baseline_report(const Json& r) {
  print_line("[KORG STRICT TX16 VALIDATION]");
  print_line("- korg_strict_mode received: " + flag(r["korg_strict_mode_received"]));
  print_line("- wave ids numeric: " + flag(r["wave_ids_numeric"]));
  print_line("- roots note names: " + flag(r["roots_note_names"]));
  print_line("- bounds note names: " + flag(r["bounds_note_names"]));
  print_line("- full soundshape: " + flag(r["full_soundshape"]));
  print_line("- wav smpl loops: " + flag(r["wav_smpl_loops"]));
  print_line("- bundle valid: " + flag(r["bundle_valid"]));
  print_failures(r["failures"]);
}

void print_strict_report(const Json& r) {
  print_line("[KORG STRICT TX16 VALIDATION]");
  print_line("- wave ids sequential numeric: " + flag(r["wave_ids_sequential_numeric"]));
  print_line("- roots are note names: " + flag(r["roots_are_note_names"]));
  print_line("- bounds are note names: " + flag(r["bounds_are_note_names"]));
  print_line("- soundshape full: " + flag(r["soundshape_full"]));
  print_line("- no region root/fine/start: " + flag(r["no_region_root_fine_start"]));
  print_line("- wav smpl loop placeholder exists: " + flag(r["wav_smpl_loop_placeholder_exists"]));
  if (r.contains("group_count_matches_layer_count"))
    print_line("- tx:group count matches Quillmere group count: " + flag(r["group_count_matches_layer_count"]));
  if (r.contains("every_group_single_region") && r["every_group_single_region"] == true)
    print_line("- note: every tx:group holds exactly one tx:region (valid \u2014 one region per Quillmere group)");
  print_line("- bundle valid: " + flag(r["bundle_valid"]));
  print_failures(r["failures"]);
}

// Names as a sorted multiset; an absent name sorts before every text.
Json sorted_names(Json names) {
  std::vector<Json> v(names.begin(), names.end());
  std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && !b.is_null();
    return value_text(a) < value_text(b);
  });
  return Json(v);
}

}  // namespace

std::optional<ParsedTxprog> parse_txprog_for_validation(const std::filesystem::path& bundle_dir,
                                                        const std::string& txprog_filename) {
  TxXmlLoad load = load_tx_xml(path_join(bundle_dir.string(), txprog_filename));
  if (load.status != TxXmlLoad::Status::Loaded) return std::nullopt;
  ParsedTxprog p{std::move(*load.doc), {}, {}, {}, std::nullopt};
  for (const TxElement& c : p.doc.root().children()) {
    const std::string tag = tx_tag(c);
    if (tag == "wave") p.waves.push_back(c);
    else if (tag == "group") p.groups.push_back(c);
    else if (tag == "soundshape") p.soundshapes.push_back(c);
    else if (tag == "bounds" && !p.global_bounds) p.global_bounds = c;
  }
  return p;
}

Pa5xBaseline pa5x_baseline_checks(const std::filesystem::path& bundle_dir, const ParsedTxprog& program) {
  return Baseline(bundle_dir, program).run();
}

Json validate_pa5x_baseline_safety(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                   bool korg_strict_mode_received) {
  Json r = Json::object();
  r["korg_strict_mode_received"] = korg_strict_mode_received;
  const auto parsed = parse_txprog_for_validation(bundle_dir, txprog_filename);
  if (!parsed) {
    for (const char* k : {"wave_ids_numeric", "roots_note_names", "bounds_note_names", "full_soundshape",
                          "wav_smpl_loops", "bundle_valid"})
      r[k] = false;
    r["failures"] = Json::array({"could not parse .txprog"});
    print_baseline_report(r);
    return r;
  }
  const Pa5xBaseline b = pa5x_baseline_checks(bundle_dir, *parsed);
  r["wave_ids_numeric"] = b.wave_ids_ok;
  r["roots_note_names"] = b.roots_ok;
  r["bounds_note_names"] = b.bounds_ok;
  r["full_soundshape"] = b.soundshape_full;
  r["wav_smpl_loops"] = b.smpl_ok;
  r["failures"] = b.failures;
  r["bundle_valid"] = b.failures.empty();
  print_baseline_report(r);
  return r;
}

Json validate_korg_strict_bundle(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                 const Json& expected_layer_count, const Json& expected_layer_names) {
  Json r = Json::object();
  const auto parsed = parse_txprog_for_validation(bundle_dir, txprog_filename);
  if (!parsed) {
    for (const char* k : {"wave_ids_sequential_numeric", "roots_are_note_names", "bounds_are_note_names",
                          "soundshape_full", "no_region_root_fine_start", "wav_smpl_loop_placeholder_exists",
                          "group_count_matches_layer_count", "bundle_valid"})
      r[k] = false;
    r["failures"] = Json::array({"could not parse .txprog"});
    print_strict_report(r);
    return r;
  }
  Pa5xBaseline b = pa5x_baseline_checks(bundle_dir, *parsed);
  std::vector<std::string>& failures = b.failures;
  bool region_clean = true;
  Json actual_names = Json::array();
  std::int64_t total_regions = 0;
  for (const TxElement& g : parsed->groups) {
    const auto regions = tx_children(g, "region");
    for (const TxElement& reg : regions) {
      const std::string wave = text(tx_attr(reg, "wave"));
      if (tx_attr(reg, "root")) {
        failures.push_back("tx:region wave=" + wave + " has tx:root (strict mode must omit it)");
        region_clean = false;
      }
      if (tx_attr(reg, "fine")) {
        failures.push_back("tx:region wave=" + wave + " has tx:fine (strict mode must omit it)");
        region_clean = false;
      }
    }
    const Attr name = tx_attr(g, "name");
    actual_names.push_back(name ? Json(*name) : Json(nullptr));
    total_regions += static_cast<std::int64_t>(regions.size());
  }
  for (const TxElement& w : parsed->waves)
    if (tx_attr(w, "start")) {
      failures.push_back("tx:wave id=" + text(tx_attr(w, "id")) + " has tx:start (strict mode must omit it)");
      region_clean = false;
    }
  bool group_count_ok = true, single = false;
  const auto groups = static_cast<std::int64_t>(parsed->groups.size());
  if (!expected_layer_count.is_null()) {
    if (!(expected_layer_count.is_number_integer() && expected_layer_count.get<std::int64_t>() == groups)) {
      failures.push_back("tx:group count (" + std::to_string(groups) +
                         ") does not match expected Quillmere group count (" + value_text(expected_layer_count) +
                         ") \u2014 regions are being split into the wrong number of groups");
      group_count_ok = false;
    }
    single = groups > 1 && total_regions == groups;
  }
  if (!expected_layer_names.is_null() && sorted_names(actual_names) != sorted_names(expected_layer_names)) {
    failures.push_back("tx:group names " + value_repr(actual_names) + " do not match current Quillmere group names " +
                       value_repr(expected_layer_names));
    group_count_ok = false;
  }
  r["wave_ids_sequential_numeric"] = b.wave_ids_ok;
  r["roots_are_note_names"] = b.roots_ok;
  r["bounds_are_note_names"] = b.bounds_ok;
  r["soundshape_full"] = b.soundshape_full;
  r["no_region_root_fine_start"] = region_clean;
  r["wav_smpl_loop_placeholder_exists"] = b.smpl_ok;
  r["group_count_matches_layer_count"] = group_count_ok;
  r["every_group_single_region"] = single;
  r["failures"] = failures;
  r["bundle_valid"] = failures.empty();
  print_strict_report(r);
  return r;
}

}  // namespace qm::formats::tx16wx
