/*
 * Checks a written .txprog program and the WAV files it refers to, and answers Json reports of
 * errors, warnings or failures. A program is read through ProgramRead, which feeds a
 * ProgramVisitor either from the stream reader or, where that declines the file, from a fully
 * loaded tree; both paths raise the same calls in the same order. ProgramFacts gathers waves,
 * groups and sound shapes, and the checks run over those facts once the visit has ended.
 * BundleCheck covers general consistency and visits the program a second time for its regions.
 * Pa5xFacts and Baseline cover the Pa5X rules, to which the strict validator adds its own.
 */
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

// An absent attribute prints as "None" while an empty one prints as nothing, so the two stay apart
// in messages.
std::string text(const Attr& v) { return v ? *v : std::string("None"); }
bool non_empty(const Attr& v) { return v && !v->empty(); }

// "samples/a.wav" gives "a.wav"; a path without a slash comes back whole.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lists each repeated value once: "2", "10", "2", "10" gives ["10", "2"], since the order is that
// of text and not of numbers. Absent values are not counted, so two waves without an id are no
// duplicate.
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

// A file whose header cannot be read gives nullopt instead of an exception, so one bad WAV does
// not end the whole check; the loop check then leaves out its upper limit.
std::optional<std::int64_t> frame_count(const std::string& path) {
  try {
    return model::sound_file_info(path).frames;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// The attribute "{TXPROG_NAMESPACE}<name>" of a list as an element gives it.
Attr attr_in(const Attrs& attrs, std::string_view name) {
  // The namespace is part of the name compared, so a plain, unprefixed "id" is not found. Absent
  // and empty stay distinct in the result.
  const std::string wanted = "{" + TXPROG_NAMESPACE + "}" + std::string(name);
  for (const auto& [k, v] : attrs)
    if (k == wanted) return v;
  return std::nullopt;
}

// What the checks read of a program, in document order: its direct children
// (by local name, whatever their namespace), any element inside one, a wave's
// loops, a group's regions and each region's bounds (those three in the
// program namespace only). A check visits as often as its order of findings
// needs; a bank's program is never held.
class ProgramVisitor {
 public:
  // The hooks do nothing by default, so a check overrides just those it needs. For one region the
  // calls come as grandchild, region, region_bounds once per bounds element (perhaps not at all),
  // then region_end.
  virtual ~ProgramVisitor() = default;
  virtual void child(const std::string& /*local*/, const Attrs& /*attrs*/) {}
  virtual void grandchild() {}
  virtual void loop(const Attrs& /*attrs*/) {}
  virtual void region(const Attrs& /*attrs*/) {}
  virtual void region_bounds(const Attrs& /*attrs*/) {}
  virtual void region_end() {}
};

// The expanded names of the elements the checks read inside the program's
// children.
struct ProgramTags {
  std::string loop, region, bounds;
};
// Built at the first call and kept, so the three names are not put together again for every
// element visited.
const ProgramTags& program_tags() {
  static const ProgramTags tags{"{" + TXPROG_NAMESPACE + "}loop", "{" + TXPROG_NAMESPACE + "}region",
                                "{" + TXPROG_NAMESPACE + "}bounds"};
  return tags;
}

// Must raise the same calls in the same order as StreamedVisit; a change to one belongs in the
// other too, or a report would depend on how the file happened to be read.
void visit_tree(const TxElement& root, ProgramVisitor& v) {
  for (const TxElement& c : root.children()) {
    const std::string local = tx_tag(c);
    v.child(local, c.attributes());
    for (const TxElement& inner : c.children()) {
      v.grandchild();
      const std::string tag = inner.tag();
      // The child is matched by local name, the inner element by its full name: a "wave" of any
      // namespace is entered, but a "loop" of a foreign namespace in it counts as a mere
      // grandchild.
      if (local == "wave" && tag == program_tags().loop) {
        v.loop(inner.attributes());
      } else if (local == "group" && tag == program_tags().region) {
        v.region(inner.attributes());
        for (const TxElement& b : inner.children())
          if (b.tag() == program_tags().bounds) v.region_bounds(b.attributes());
        v.region_end();
      }
    }
  }
}

// The same visit from the stream reader's elements.
class StreamedVisit final : public TxStreamHandler {
 public:
  explicit StreamedVisit(ProgramVisitor& v) : v_(v) {}

  // The depth stands in for the tree's nesting: 1 is a child of the root, 2 an element inside it,
  // 3 one inside a region. Other depths raise no call.
  void start(const TxStreamedElement& e) override {
    if (e.depth == 1) {
      // Kept because the events at depth 2 do not say which child they lie in.
      child_ = e.local;
      v_.child(e.local, e.attributes);
    } else if (e.depth == 2) {
      v_.grandchild();
      if (child_ == "wave" && e.tag == program_tags().loop) {
        v_.loop(e.attributes);
      } else if (child_ == "group" && e.tag == program_tags().region) {
        // Lets a bounds element at depth 3 count only inside a region of a group, not inside some
        // other element at depth 2.
        in_region_ = true;
        v_.region(e.attributes);
      }
    } else if (e.depth == 3 && in_region_ && e.tag == program_tags().bounds) {
      v_.region_bounds(e.attributes);
    }
  }

  void end(int depth) override {
    // The end of a bounds element comes at depth 3 and passes by here; the region is closed by its
    // own end at depth 2.
    if (depth == 2 && in_region_) {
      in_region_ = false;
      v_.region_end();
    }
  }

 private:
  ProgramVisitor& v_;
  std::string child_;
  bool in_region_ = false;
};

// A program read for its checks: streamed from its file, or walked in the
// tree of a whole load where the stream reader does not take the file on.
class ProgramRead {
 public:
  // The empty element is the mark for streaming: visit tests the root and goes to the file when
  // there is none.
  static ProgramRead streamed(std::string path) { return ProgramRead(std::move(path), TxElement()); }
  static ProgramRead whole(const TxElement& root) { return ProgramRead(std::string(), root); }

  // False where the stream reader declined the file: what the visitor
  // heard counts for nothing.
  bool visit(ProgramVisitor& v) const {
    if (root_) {
      visit_tree(root_, v);
      return true;
    }
    // Made anew for each visit, so no child name or open region is left over from an earlier pass.
    StreamedVisit streamed(v);
    // On false the visitor may already hold part of the program, so a caller has to drop it and
    // start again with a fresh one.
    return stream_tx_xml(path_, streamed);
  }

 private:
  ProgramRead(std::string path, TxElement root) : path_(std::move(path)), root_(root) {}
  std::string path_;
  TxElement root_;
};

struct WaveFacts {
  Attr id, root, path, start;
  std::vector<std::pair<Attr, Attr>> loops;  // (start, end)
};

struct GroupFacts {
  Attr name, soundshape;
};

// The program's children, its waves, sound shapes and groups, and the root
// each wave is expected to hold: a wave's own, else its first region's.
class ProgramFacts : public ProgramVisitor {
 public:
  void child(const std::string& local, const Attrs& attrs) override {
    static const std::vector<std::string> SEQUENCE = {"wave", "bounds", "soundshape", "group"};
    // Records runs, not elements: wave, wave, bounds, wave becomes wave, bounds, wave. Children of
    // other names are left out and do not break a run.
    if (std::find(SEQUENCE.begin(), SEQUENCE.end(), local) != SEQUENCE.end() && (seen.empty() || seen.back() != local))
      seen.push_back(local);
    // Remembered for the grandchild calls that follow, which do not name their parent.
    kind_ = local == "wave"         ? Kind::Wave
            : local == "group"      ? Kind::Group
            : local == "soundshape" ? Kind::Shape
                                    : Kind::Other;
    if (kind_ == Kind::Wave) {
      waves.push_back(
          WaveFacts{attr_in(attrs, "id"), attr_in(attrs, "root"), attr_in(attrs, "path"), attr_in(attrs, "start"), {}});
      // With a repeated id the last wave that has a root wins here, whereas a region's root is
      // kept from the first region met. An empty root is not entered, which leaves room for the
      // region's.
      if (non_empty(waves.back().root)) wave_roots[waves.back().id] = *waves.back().root;
    } else if (kind_ == Kind::Group) {
      groups.push_back(GroupFacts{attr_in(attrs, "name"), attr_in(attrs, "soundshape")});
    } else if (kind_ == Kind::Shape) {
      shapes.emplace_back(attr_in(attrs, "id"), false);
    } else if (local == "bounds" && !global_bounds) {
      global_bounds = std::make_pair(attr_in(attrs, "high-key"), attr_in(attrs, "low-key"));
    }
  }
  void grandchild() override {
    // The list is not empty here, because the kind becomes Shape only in the call that adds an
    // entry. The calls stand for elements, so a sound shape holding nothing but text still counts
    // as empty.
    if (kind_ == Kind::Shape) shapes.back().second = true;
  }
  void loop(const Attrs& attrs) override {
    // Loops are reported only inside a child named "wave", and that child has just added its
    // entry, so the last wave is the loop's owner.
    waves.back().loops.emplace_back(attr_in(attrs, "start"), attr_in(attrs, "end"));
  }
  void region(const Attrs& attrs) override {
    // emplace leaves an existing entry alone, so the first region with a root decides for its
    // wave.
    if (const Attr root = attr_in(attrs, "root"); non_empty(root)) region_roots.emplace(attr_in(attrs, "wave"), *root);
  }

  // A wave's own root is expected before any region's.
  std::map<Attr, std::string> expected_roots() const {
    // The waves' own roots go in first and emplace does not overwrite them: wave "0" with root
    // "C4" and a region root "D4" expects "C4", while a wave without a root would expect "D4".
    std::map<Attr, std::string> out = wave_roots;
    for (const auto& [wave, root] : region_roots) out.emplace(wave, root);
    return out;
  }

  std::vector<std::string> seen;  // kinds of children in runs
  std::vector<WaveFacts> waves;
  std::vector<GroupFacts> groups;
  std::vector<std::pair<Attr, bool>> shapes;           // (id, holds an element)
  std::optional<std::pair<Attr, Attr>> global_bounds;  // (high-key, low-key) of the first
  std::map<Attr, std::string> wave_roots, region_roots;

 private:
  enum class Kind { Wave, Group, Shape, Other } kind_ = Kind::Other;
};

// Good for one run: the findings gather in members and are moved into the report. After a declined
// visit the object is dropped, and the fallback uses a new one so that no finding is carried over.
class BundleCheck {
 public:
  explicit BundleCheck(const std::string& dir) : dir_(dir) {}

  // Nothing where a visit was declined.
  std::optional<Json> run(const ProgramRead& program, std::optional<std::int64_t> expected) {
    ProgramFacts facts;
    if (!program.visit(facts)) return std::nullopt;
    // The order of these steps is the order of the findings in the report. Some also feed later
    // ones: wave_ids fills the id set the regions are checked against, and the expected roots must
    // stand before any wave is checked.
    element_order(facts.seen);
    wave_ids(facts.waves);
    expected_root_ = facts.expected_roots();
    for (const WaveFacts& w : facts.waves) check_wave(w);
    // Can be asked only after the loop above, since check_wave collects the file names.
    const Json dup_wavs = sorted_repeats(wav_names_);
    if (!dup_wavs.empty()) errors_.push_back("Duplicate WAV filenames referenced: " + value_repr(dup_wavs));
    soundshape_refs(facts);
    // A second pass, because a region's wave can be judged only when the ids of the whole program
    // are known, whatever order its elements stand in.
    Regions regions(*this);
    if (!program.visit(regions)) return std::nullopt;
    const auto wave_count = static_cast<std::int64_t>(facts.waves.size());
    if (expected && wave_count != *expected)
      errors_.push_back("tx:wave count (" + std::to_string(wave_count) + ") does not match expected sample count (" +
                        std::to_string(*expected) + ")");
    // Read before the errors move: the arguments of one call are evaluated
    // in no fixed order.
    const bool ok = errors_.empty();
    // Only errors make the bundle not ok; warnings are passed on without touching the result.
    return report(ok, std::move(errors_), std::move(warnings_), wave_count, regions.count);
  }

 private:
  // Each region's findings, in the order of the program's regions.
  struct Regions : ProgramVisitor {
    explicit Regions(BundleCheck& check) : c(check) {}
    void region(const Attrs& attrs) override {
      ++count;
      wave = attr_in(attrs, "wave");
      // Reset for each region, since one visitor serves them all; whether bounds are missing is
      // known only at the region's end.
      bounds = false;
      if (!c.wave_id_set_.count(wave)) c.errors_.push_back("tx:region references missing wave id " + text(wave));
      if (!non_empty(attr_in(attrs, "root"))) c.warnings_.push_back("tx:region wave=" + text(wave) + " has no tx:root");
    }
    void region_bounds(const Attrs&) override { bounds = true; }
    void region_end() override {
      if (!bounds) c.errors_.push_back("tx:region wave=" + text(wave) + " has no tx:bounds");
    }
    BundleCheck& c;
    std::int64_t count = 0;
    Attr wave;
    bool bounds = false;
  };

  void element_order(const std::vector<std::string>& seen) {
    static const std::vector<std::string> SEQUENCE = {"wave", "bounds", "soundshape", "group"};
    std::vector<std::string> expected;
    // Expects just the kinds that occur, so a missing kind is no error here. Seen as wave, group,
    // wave, the expected list is wave, group, and the lists differ; a kind that comes back after
    // another one is thus reported too.
    for (const auto& kind : SEQUENCE)
      if (std::find(seen.begin(), seen.end(), kind) != seen.end()) expected.push_back(kind);
    if (seen != expected)
      errors_.push_back("Element order is " + value_repr(Json(seen)) + ", expected " + value_repr(Json(expected)) +
                        " (wave -> bounds -> soundshape -> group)");
  }

  void wave_ids(const std::vector<WaveFacts>& waves) {
    std::vector<Attr> ids;
    for (const WaveFacts& w : waves) ids.push_back(w.id);
    const Json dups = sorted_repeats(ids);
    if (!dups.empty()) errors_.push_back("Duplicate tx:wave ids: " + value_repr(dups));
    wave_id_set_.insert(ids.begin(), ids.end());
  }

  // A wave without a path yields that one error and nothing more. For a path that leads nowhere
  // the file checks are skipped, but its name still counts for duplicates and its root is still
  // looked at.
  void check_wave(const WaveFacts& w) {
    const Attr& path = w.path;
    const Attr& id = w.id;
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
      // A thing that is not a regular file is treated like a WAV without the chunk, and so ends in
      // a warning from check_root.
      const std::optional<Json> smpl = regular ? model::read_wav_sampler_metadata(full) : std::nullopt;
      // The empty string tells check_loops that there is no file to open; the loop points are then
      // checked only against each other.
      check_loops(w, *path, regular ? full : std::string());
      check_root(id, *path, smpl);
    }
    // The folder is dropped, so "a/x.wav" and "b/x.wav" count as the same name, as do two waves
    // sharing one file.
    wav_names_.push_back(base_name(*path));
    if (!non_empty(w.root)) warnings_.push_back("tx:wave id=" + text(id) + " has no tx:root");
  }

  void check_loops(const WaveFacts& w, const std::string& path, const std::string& readable) {
    if (w.loops.empty()) return;
    // The length is read once for all loops of the wave, and not at all for a wave without loops.
    const std::optional<std::int64_t> frames = readable.empty() ? std::nullopt : frame_count(readable);
    for (const auto& [s, e] : w.loops) {
      // An absent point and one that does not parse both end as nullopt and share one error; the
      // next loop is still checked.
      const auto start = s ? parse_int(*s) : std::nullopt;
      const auto end = e ? parse_int(*e) : std::nullopt;
      if (!start || !end) {
        errors_.push_back("tx:loop on tx:wave id=" + text(w.id) + " has non-numeric start/end: " + path);
        continue;
      }
      // The end may equal the frame count: in a WAV of 1000 frames 0-1000 passes, 0-1001 fails,
      // and so does 500-500, which is empty. With an unknown length only the first two conditions
      // apply.
      if (*start < 0 || *end <= *start || (frames && *end > *frames))
        errors_.push_back("tx:loop " + std::to_string(*start) + "-" + std::to_string(*end) +
                          " on tx:wave id=" + text(w.id) + " does not fit the WAV (" +
                          (frames ? std::to_string(*frames) : "None") + " frames): " + path);
    }
  }

  // Compares the program's root with the unity note in the file. It keeps silent when no root is
  // expected or the expected text is no note name; a mismatch is a warning, not an error.
  void check_root(const Attr& id, const std::string& path, const std::optional<Json>& smpl) {
    if (!smpl) {
      warnings_.push_back("WAV has no smpl chunk (missing root/loop metadata): " + path);
      return;
    }
    const auto it = expected_root_.find(id);
    if (it == expected_root_.end() || it->second.empty()) return;
    const auto midi = note_name_to_midi(Json(it->second));
    if (!midi) return;
    // A null pointer means the chunk's data has no such key; that too is a mismatch, printed as
    // "None".
    const Json* unity = find_key(*smpl, "pitch_keycenter");
    if (unity != nullptr && unity->is_number_integer() && unity->get<std::int64_t>() == *midi) return;
    warnings_.push_back("tx:wave id=" + text(id) + " root=" + it->second + " (MIDI " + std::to_string(*midi) +
                        ") does not match WAV smpl unity note " + (unity ? value_text(*unity) : "None") + ": " + path);
  }

  void soundshape_refs(const ProgramFacts& facts) {
    // Collected in full before the groups are looked at, so a sound shape may stand after the
    // group that names it.
    std::set<Attr> ids;
    for (const auto& shape : facts.shapes) ids.insert(shape.first);
    for (const GroupFacts& g : facts.groups) {
      if (!ids.count(g.soundshape))
        errors_.push_back("tx:group '" + text(g.name) + "' references missing soundshape id " + text(g.soundshape));
    }
  }

  std::string dir_;
  std::set<Attr> wave_id_set_;
  std::map<Attr, std::string> expected_root_;
  std::vector<Attr> wav_names_;
  Json errors_ = Json::array();
  Json warnings_ = Json::array();
};

}  // namespace

std::string tx_tag(const TxElement& el) { return strip_ns(el.tag()); }

// The same lookup as attr_in, made on an element rather than on a list of attributes.
std::optional<std::string> tx_attr(const TxElement& el, std::string_view name) {
  const std::string wanted = "{" + TXPROG_NAMESPACE + "}" + std::string(name);
  for (auto& [k, v] : el.attributes())
    if (k == wanted) return v;
  return std::nullopt;
}

// Keeps document order and looks at direct children only. A child with the right local name but
// another namespace is left out.
std::vector<TxElement> tx_children(const TxElement& el, std::string_view local) {
  const std::string wanted = "{" + TXPROG_NAMESPACE + "}" + std::string(local);
  std::vector<TxElement> out;
  for (const TxElement& c : el.children())
    if (c.local_name() == local && c.tag() == wanted) out.push_back(c);
  return out;
}

// Judges the text alone, without touching the disk. Only a whole segment ".." is refused:
// "a/../b.wav" fails, while "a..b/c.wav" passes.
bool is_bundle_relative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t pos = 0;
  // Each turn takes the segment from pos to the next slash or the end. For "a/.." the segments are
  // "a" (0 to 1) and ".." (2 to 4), and the second refuses the path. After the last segment pos is
  // one past the size, which ends the loop.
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
  const std::string path = path_join(bundle_dir, txprog_filename);
  // The stream is tried first so that a large program is not held in memory. An empty result says
  // only that the reader declined; the full load below finds out whether the file is unreadable,
  // malformed or usable after all.
  if (std::optional<Json> streamed = BundleCheck(bundle_dir).run(ProgramRead::streamed(path), expected_sample_count))
    return std::move(*streamed);
  TxXmlLoad load = load_tx_xml(path);
  // Reading and parsing failures differ only in their message; both give a report with zero counts
  // rather than an exception.
  if (load.status == Status::OsError)
    return report(false, Json::array({"Could not read .txprog: " + load.message}), Json::array(), 0, 0);
  if (load.status != Status::Loaded)
    return report(false, Json::array({"Malformed XML: " + load.message}), Json::array(), 0, 0);
  // The walk over a loaded root reports success, so the result is there to be taken.
  return *BundleCheck(bundle_dir).run(ProgramRead::whole(load.doc->root()), expected_sample_count);
}

}  // namespace qm::formats::tx16wx

// ---------------------------------------------------------------------------
// Pa5X baseline and Korg strict checks

namespace qm::formats::tx16wx {

namespace {

// Letter, optional "#", optional "-", ASCII digits; nothing else.
bool is_note_name(const std::string& v) {
  // "C4", "f#3" and "C#-1" pass; "60", "C" and "Bb3" do not. Only the form is checked, not whether
  // the note lies in the MIDI range.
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

// Absent values become null, which keeps their places in the printed list.
Json list_of(const std::vector<Attr>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v ? Json(*v) : Json(nullptr));
  return out;
}

void print_line(const std::string& line) { qm::log_raw(line); }

// Prints nothing at all, not even the heading, when there are no failures.
void print_failures(const Json& failures) {
  if (!failures.is_array() || failures.empty()) return;
  print_line("[KORG STRICT TX16 VALIDATION] failures:");
  for (const auto& f : failures) print_line("  - " + value_text(f));
}

// The flags start as true and are only ever lowered, each time together with an entry in the
// failures. An empty failure list therefore means that all five flags still hold.
struct Pa5xBaseline {
  bool wave_ids_ok = true;
  bool roots_ok = true;
  bool bounds_ok = true;
  bool soundshape_full = true;
  bool smpl_ok = true;
  std::vector<std::string> failures;
};

// The program's facts and what its regions fail, for the baseline and the
// strict rules, gathered in one visit.
class Pa5xFacts : public ProgramFacts {
 public:
  // The base class must run first: it adds the group whose name is read on the next line.
  void child(const std::string& local, const Attrs& attrs) override {
    ProgramFacts::child(local, attrs);
    if (local == "group") group_names.push_back(groups.back().name ? Json(*groups.back().name) : Json(nullptr));
  }
  // Replaces the base method without calling it, so region_roots stays empty here; the Pa5X checks
  // do not use the expected roots.
  void region(const Attrs& attrs) override {
    ++total_regions;
    wave_ = text(attr_in(attrs, "wave"));
    first_bounds_ = true;
    const Attr root = attr_in(attrs, "root");
    // One root can land in both lists: "60" is wrong in form for the baseline and, like any region
    // root, unwanted in strict mode. The baseline validator does not read the strict list.
    if (root && !is_note_name(*root))
      root_failures.push_back("tx:region wave=" + wave_ + " has numeric tx:root=\"" + *root + "\"");
    if (root) strict_failures.push_back("tx:region wave=" + wave_ + " has tx:root (strict mode must omit it)");
    if (attr_in(attrs, "fine"))
      strict_failures.push_back("tx:region wave=" + wave_ + " has tx:fine (strict mode must omit it)");
  }
  void region_bounds(const Attrs& attrs) override {
    // The exchange lets the first bounds element of a region through and turns later ones away;
    // region sets the mark again.
    if (!std::exchange(first_bounds_, false)) return;
    for (const char* key : {"high-key", "low-key"})
      if (const Attr v = attr_in(attrs, key); v && !is_note_name(*v))
        bounds_failures.push_back("tx:region wave=" + wave_ + " tx:bounds tx:" + key + "=\"" + *v +
                                  "\" is numeric, not a note name");
  }

  std::vector<std::string> root_failures, bounds_failures, strict_failures;
  Json group_names = Json::array();
  std::int64_t total_regions = 0;

 private:
  std::string wave_;
  bool first_bounds_ = false;
};

class Baseline {
 public:
  // Takes the facts by a reference it may change, because run moves the region findings out of
  // them. The facts must outlive this object, and a second run over them would miss those
  // findings.
  Baseline(const std::filesystem::path& dir, Pa5xFacts& p) : dir_(dir.string()), p_(p) {}

  Pa5xBaseline run() {
    wave_ids();
    roots();
    key_bounds();
    soundshapes();
    wave_files();
    return std::move(out_);
  }

 private:
  // Returns false so that a caller can record the message and lower its flag in one statement.
  bool fail(std::string message) {
    out_.failures.push_back(std::move(message));
    return false;
  }

  void wave_ids() {
    std::vector<Attr> ids;
    for (const WaveFacts& w : p_.waves) ids.push_back(w.id);
    // A program without waves fails. Otherwise the ids must read "0", "1", "2" in document order,
    // compared as text, so "00" or an absent id fails as well.
    bool ok = !ids.empty();
    for (std::size_t i = 0; ok && i < ids.size(); ++i) ok = ids[i] == std::to_string(i);
    out_.wave_ids_ok = ok;
    // At most the first ten ids are shown, which keeps the message short for a large bank.
    if (!ok)
      fail("tx:wave ids not sequential numeric from 0: " +
           value_repr(list_of(std::vector<Attr>(ids.begin(), ids.begin() + std::min<std::size_t>(10, ids.size())))));
  }

  void roots() {
    // An absent root is accepted here, but an empty one is not a note name and fails.
    for (const WaveFacts& w : p_.waves)
      if (w.root && !is_note_name(*w.root))
        out_.roots_ok = fail("tx:wave id=" + text(w.id) + " has numeric tx:root=\"" + *w.root + "\"");
    for (std::string& failure : p_.root_failures) out_.roots_ok = fail(std::move(failure));
  }

  void key_bounds() {
    // Missing global bounds, or a missing key in them, are no failure; only a value that is
    // present and not a note name is.
    if (p_.global_bounds) {
      const auto& [high, low] = *p_.global_bounds;
      for (const auto& [key, v] : {std::pair<const char*, const Attr&>{"high-key", high}, {"low-key", low}})
        if (v && !is_note_name(*v))
          out_.bounds_ok =
              fail(std::string("global tx:bounds tx:") + key + "=\"" + *v + "\" is numeric, not a note name");
    }
    for (std::string& failure : p_.bounds_failures) out_.bounds_ok = fail(std::move(failure));
  }

  void soundshapes() {
    std::vector<Attr> empty_ids;
    for (const auto& [id, holds] : p_.shapes)
      if (!holds) empty_ids.push_back(id);
    // A program with no sound shape at all fails too, and the message then shows an empty list of
    // ids.
    out_.soundshape_full = !p_.shapes.empty() && empty_ids.empty();
    if (!out_.soundshape_full)
      fail("empty/self-closing tx:soundshape (no children): ids=" + value_repr(list_of(empty_ids)));
  }

  // Stricter than BundleCheck, where a missing smpl chunk is only a warning: here it is a failure,
  // and so is a chunk without a loop start. Each wave adds at most one failure, the first that
  // applies.
  void wave_files() {
    for (const WaveFacts& w : p_.waves) {
      const std::string id = text(w.id);
      const Attr& path = w.path;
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
  Pa5xFacts& p_;
  Pa5xBaseline out_;
};

// The program's facts: streamed, or from a whole load where the stream
// reader declines the file; nothing where the file cannot be parsed.
std::optional<Pa5xFacts> pa5x_facts(const std::filesystem::path& bundle_dir, const std::string& txprog_filename) {
  const std::string path = path_join(bundle_dir.string(), txprog_filename);
  {
    // Lives in its own block so that whatever a declined stream has filled in is thrown away; the
    // tree walk below starts with empty facts.
    Pa5xFacts facts;
    if (ProgramRead::streamed(path).visit(facts)) return facts;
  }
  TxXmlLoad load = load_tx_xml(path);
  // An unreadable file and a malformed one are not told apart; both validators report either as a
  // .txprog that could not be parsed.
  if (load.status != TxXmlLoad::Status::Loaded) return std::nullopt;
  Pa5xFacts facts;
  ProgramRead::whole(load.doc->root()).visit(facts);
  return facts;
}

// Anything but a boolean true prints as "False".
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

// The validator also calls this after a failed parse, when every_group_single_region is not in the
// report; that key is therefore looked for before it is read.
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
  // Sorting both sides makes the comparison blind to order but not to number: ["B", null, "A"]
  // becomes [null, "A", "B"], and a name used twice must be expected twice.
  std::vector<Json> v(names.begin(), names.end());
  std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && !b.is_null();
    return value_text(a) < value_text(b);
  });
  return Json(v);
}

}  // namespace

// The strict mode flag is only passed on into the report and its printout; it changes none of the
// checks.
Json validate_pa5x_baseline_safety(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                   bool korg_strict_mode_received) {
  Json r = Json::object();
  r["korg_strict_mode_received"] = korg_strict_mode_received;
  std::optional<Pa5xFacts> parsed = pa5x_facts(bundle_dir, txprog_filename);
  if (!parsed) {
    // Every result is set to false, so the report keeps its keys for the printout and for callers
    // when nothing could be parsed.
    for (const char* k : {"wave_ids_numeric", "roots_note_names", "bounds_note_names", "full_soundshape",
                          "wav_smpl_loops", "bundle_valid"})
      r[k] = false;
    r["failures"] = Json::array({"could not parse .txprog"});
    print_baseline_report(r);
    return r;
  }
  const Pa5xBaseline b = Baseline(bundle_dir, *parsed).run();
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

// Runs the baseline and adds the strict rules: no root or fine on a region, no start on a wave,
// and the expected groups. A null expected count or list of names switches that comparison off.
Json validate_korg_strict_bundle(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                 const Json& expected_layer_count, const Json& expected_layer_names) {
  Json r = Json::object();
  std::optional<Pa5xFacts> parsed = pa5x_facts(bundle_dir, txprog_filename);
  if (!parsed) {
    for (const char* k : {"wave_ids_sequential_numeric", "roots_are_note_names", "bounds_are_note_names",
                          "soundshape_full", "no_region_root_fine_start", "wav_smpl_loop_placeholder_exists",
                          "group_count_matches_layer_count", "bundle_valid"})
      r[k] = false;
    r["failures"] = Json::array({"could not parse .txprog"});
    print_strict_report(r);
    return r;
  }
  // The strict findings are read before the baseline takes the facts'
  // lists of findings over.
  std::vector<std::string> strict_failures = std::move(parsed->strict_failures);
  Pa5xBaseline b = Baseline(bundle_dir, *parsed).run();
  // A reference into the baseline's result, so the strict findings are appended after the
  // baseline's and both decide on bundle_valid.
  std::vector<std::string>& failures = b.failures;
  // Covers the regions' root and fine so far; a start attribute on a wave lowers the same flag
  // further down.
  bool region_clean = strict_failures.empty();
  for (std::string& failure : strict_failures) failures.push_back(std::move(failure));
  const Json& actual_names = parsed->group_names;
  const std::int64_t total_regions = parsed->total_regions;
  for (const WaveFacts& w : parsed->waves)
    if (w.start) {
      failures.push_back("tx:wave id=" + text(w.id) + " has tx:start (strict mode must omit it)");
      region_clean = false;
    }
  bool group_count_ok = true, single = false;
  const auto groups = static_cast<std::int64_t>(parsed->groups.size());
  if (!expected_layer_count.is_null()) {
    // The expected count must be an integer: the text "3" does not match three groups.
    if (!(expected_layer_count.is_number_integer() && expected_layer_count.get<std::int64_t>() == groups)) {
      failures.push_back("tx:group count (" + std::to_string(groups) +
                         ") does not match expected Quillmere group count (" + value_text(expected_layer_count) +
                         ") \u2014 regions are being split into the wrong number of groups");
      group_count_ok = false;
    }
    // Serves a note in the printout and adds no failure. A program with a single group does not
    // set it, and neither does a call without an expected count.
    single = groups > 1 && total_regions == groups;
  }
  // A wrong set of names lowers the same flag as a wrong count, so with two groups as expected but
  // one renamed, group_count_matches_layer_count is false.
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
