/*
 * Turns a program document into a TxProgram in one pass over the root's children, then loads the
 * wave matrices that pass collected. Waves, sound shapes and matrices are stored under their ids
 * and zones keep those ids as text, so elements may refer to each other in whatever order the
 * document lists them. Programs and matrices share parse_wave_element and differ only in the
 * folders they hand it. Bad numbers and unresolved files become defaults, empty optionals or
 * warnings; only a document that is absent or cannot be read yields nothing. Expanding matrix rows
 * into velocity layers is a separate step, done by matrix_cells.
 */
#include "formats/tx16wx/tx_program_parse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/numeric.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "model/decode_probe.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "common/log.hpp"

namespace qm::formats::tx16wx {

namespace {

// An attribute that exists and holds at least one character.
bool non_empty(const Json& record, std::string_view key) {
  const Json& v = model::entry(record, key);
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// Unlike non_empty, this counts an empty string as present, so an attribute written as "" stays
// distinct from one that is absent or not text.
std::optional<std::string> text_or_none(const Json& record, std::string_view key) {
  const Json& v = model::entry(record, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// A number cut toward zero, or nothing when it does not fit in 64 bits.
std::optional<std::int64_t> truncated(double v) {
  const double t = std::trunc(v);
  // The negated range also refuses NaN, for which both comparisons are false. The upper bound is
  // exclusive because 2^63 is one past the largest 64-bit value and casting it would be undefined.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// Rounded half to even, saturating at the 64-bit range.
std::int64_t rounded(double v) {
  const double r = round_half_even(v);
  if (std::isnan(r)) return 0;
  // As a double this literal is 2^63, so >= catches the first value the cast below could not hold.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string folder_of(const std::string& path) {
  std::string folder = parent_folder(path);
  // A bare file name has no parent part; "." keeps the result usable as a search folder, since
  // tail_path_match skips empty ones.
  return folder.empty() ? std::string(".") : folder;
}

std::string leaf_of(const std::string& portable) {
  // Looks for '/' only, so callers pass a normalised reference. Without a slash the whole text is
  // the leaf.
  const auto slash = portable.rfind('/');
  return slash == std::string::npos ? portable : portable.substr(slash + 1);
}

// The first candidate that is a regular file (links followed), absolute.
std::optional<std::string> first_regular(const std::vector<std::string>& candidates) {
  // The order of the list is the priority, and an empty entry is a placeholder that
  // wave_candidates and resolve_tx_file leave for a relative reference.
  for (const auto& candidate : candidates)
    if (!candidate.empty() && is_regular_file_follow(candidate)) return abs_path(candidate);
  return std::nullopt;
}

// How far above a search folder a moved library is looked for, and how many
// of a reference's last folders are tried: a real library sits a few folders
// deep, and a hostile reference of thousands of folders costs no more.
constexpr int TAIL_ANCESTOR_LEVELS = 4;
// Together these bound the work per search folder: 12 segments give 11 tails (12 down to 2 long),
// each tried in the folder and 4 ancestors, so at most 55 file tests.
constexpr std::size_t TAIL_MAX_SEGMENTS = 12;

// A program saved on another machine names its samples by paths that only
// exist there (file:///C:/Users/...), while the library sits near the
// program with only its top folders different. The reference's tail paths,
// longest first and never the bare leaf (a name like Kick.wav is too common
// to trust in a folder above), under each search folder and then under its
// ancestors, nearest first.
std::optional<std::string> tail_path_match(const std::string& portable, const std::vector<std::string>& search_dirs) {
  std::vector<std::string> segments;
  for (std::size_t at = 0; at <= portable.size();) {
    // A missing slash is read as the end of the text, which makes the last segment and then ends
    // the loop. Leading and doubled slashes give empty segments, which are dropped.
    const std::size_t slash = std::min(portable.find('/', at), portable.size());
    if (slash > at) segments.push_back(portable.substr(at, slash - at));
    at = slash + 1;
  }
  if (segments.size() < 2) return std::nullopt;
  const std::size_t longest = std::min(segments.size(), TAIL_MAX_SEGMENTS);
  // For a/b/c.wav this tries a/b/c.wav, then b/c.wav, and stops. Tail length is the outer loop, so
  // a longer match in a distant ancestor beats a shorter one right beside the program.
  for (std::size_t first = segments.size() - longest; first + 2 <= segments.size(); ++first) {
    std::string tail;
    for (std::size_t k = first; k < segments.size(); ++k) tail += (tail.empty() ? "" : "/") + segments[k];
    for (const auto& dir : search_dirs) {
      if (dir.empty()) continue;
      // Made absolute first, because a relative folder such as "." has no ancestors in its text to
      // climb through.
      std::string folder = abs_path(dir);
      for (int level = 0; level <= TAIL_ANCESTOR_LEVELS; ++level) {
        if (const auto hit = first_regular({path_join(folder, tail)})) return hit;
        // At the top of the file system the parent is empty or the folder itself; without this
        // stop the same place would be tested again for the remaining levels.
        const std::string up = parent_folder(folder);
        if (up.empty() || up == folder) break;
        folder = up;
      }
    }
  }
  return std::nullopt;
}

std::optional<TxLoop> first_loop(const TxElement& wave) {
  for (const TxElement& child : wave.children()) {
    if (child.local_name() != "loop") continue;
    const Json a = attrs(child);
    const auto start = opt_num(model::entry(a, "start"));
    const auto end = opt_num(model::entry(a, "end"));
    // The first loop child decides alone: when a bound is missing or the end does not lie beyond
    // the start, the wave has no loop, even if a later child would be valid. Writing the test as a
    // negated > refuses NaN as well.
    if (!start || !end || !(*end > *start)) return std::nullopt;
    const auto s = truncated(*start);
    const auto e = truncated(*end);
    if (!s || !e) return std::nullopt;
    return TxLoop{*s, *e};
  }
  return std::nullopt;
}

std::int64_t saturate_32(double v) {
  const double t = std::trunc(v);
  // Both tests are negated so that a value reaches the cast only when it lies strictly inside the
  // range; NaN fails the first one and becomes the minimum.
  if (!(t > -2147483648.0)) return -2147483648LL;
  if (!(t < 2147483647.0)) return 2147483647LL;
  return static_cast<std::int64_t>(t);
}

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Negative zero compares equal to 0.0, so -0.0 comes back as plain 0.0 and other values pass
// unchanged.
double plain_zero(double v) { return v == 0.0 ? 0.0 : v; }

// --- The program pass ---

std::vector<std::string> prepend(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<std::string> out = {first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

bool is_envelope(std::string_view local) { return local == "aeg" || local == "envelope" || local == "ampeg"; }

std::pair<std::string, TxSoundshape> read_soundshape(const TxElement& elem, std::size_t stored) {
  const Json a = attrs(elem);
  // The key is the id, else the name, else the number of shapes stored so far: with two already
  // held, a shape with neither is keyed "2".
  std::string key = non_empty(a, "id")     ? model::entry(a, "id").get<std::string>()
                    : non_empty(a, "name") ? model::entry(a, "name").get<std::string>()
                                           : std::to_string(stored);
  TxSoundshape s;
  // An absent attribute leaves the optional empty, so later code can tell "not stated" from a
  // stated 0.
  if (find_key(a, "volume") != nullptr) s.volume = num(model::entry(a, "volume"), 0.0);
  if (find_key(a, "pan") != nullptr) s.pan = num(model::entry(a, "pan"), 0.0);
  for (const TxElement& child : elem.children()) {
    if (!is_envelope(child.local_name())) continue;
    Json env = attrs(child);
    const auto attack = seconds(model::entry(env, "attack"));
    // decay1 is consulted only when there is no decay attribute at all; a decay that is present
    // but unreadable does not fall back to it.
    const auto decay =
        seconds(find_key(env, "decay") != nullptr ? model::entry(env, "decay") : model::entry(env, "decay1"));
    const auto sustain = sustain_percent(model::entry(env, "sustain"));
    const auto release = seconds(model::entry(env, "release"));
    // With several envelope children, each time keeps the last readable value, while aeg_attrs
    // holds the last child's record alone. The record is moved only after the reads above are done
    // with it.
    if (attack) s.ampeg_attack = attack;
    if (decay) s.ampeg_decay = decay;
    if (sustain) s.ampeg_sustain = sustain;
    if (release) s.ampeg_release = release;
    s.aeg_attrs = std::move(env);
  }
  return {std::move(key), std::move(s)};
}

// What a group passes down to its regions: read_zone adds the numbers to the region's own and uses
// the sound shape only as a default.
struct GroupValues {
  double fine = 0.0;
  double coarse = 0.0;
  double volume = 0.0;
  double pan = 0.0;
  std::optional<std::string> soundshape;
};

TxZone read_zone(const TxElement& region, const GroupValues& group) {
  const Json a = attrs(region);
  TxZone z;
  bool bounded = false;
  for (const TxElement& child : region.children()) {
    if (child.local_name() != "bounds") continue;
    // A bounds child is read together with the region's own attributes; if there are several, the
    // last one wins. Without one, the region's attributes alone give the bounds.
    z.bounds = bounds_from(attrs(child), a);
    bounded = true;
  }
  if (!bounded) z.bounds = bounds_from(a);
  z.wave_ref = text_or_none(a, "wave");
  // Added first and rounded once: 0.5 from the group and 0.5 from the region make 1, whereas
  // rounding each half to even would give 0.
  z.fine_tune = rounded(group.fine + num(model::entry(a, "fine"), 0.0));
  z.coarse_tune = rounded(group.coarse + num(model::entry(a, "coarse"), 0.0));
  z.soundshape_ref = non_empty(a, "soundshape") ? text_or_none(a, "soundshape") : group.soundshape;
  // The region's attenuation is added with the sign it is written with.
  z.volume_offset = group.volume + num(model::entry(a, "attenuation"), 0.0);
  z.region_pan = num(model::entry(a, "pan"), 0.0);
  z.group_pan = group.pan;
  // The sum is not clamped here, so 60 and 60 give 120; both parts are also kept on their own for
  // callers that need them apart.
  z.pan_offset = group.pan + z.region_pan;
  if (non_empty(a, "matrix")) z.matrix_ref = model::entry(a, "matrix").get<std::string>();
  z.shift = rounded(num(model::entry(a, "shift"), 0.0));
  return z;
}

TxGroup read_group(const TxElement& elem, std::size_t groups_before) {
  const Json a = attrs(elem);
  TxGroup g;
  // The number counts all earlier groups, named or not, so an unnamed group after one named group
  // is Group_2.
  g.name = non_empty(a, "name") ? model::entry(a, "name").get<std::string>()
                                : "Group_" + std::to_string(groups_before + 1);
  // Letter case and surrounding blanks do not matter, but the attribute must be real text, hence
  // the second test.
  g.release = to_lower(strip(value_text(model::entry(a, "playmode")))) == "release" &&
              model::entry(a, "playmode").is_string();
  GroupValues values;
  values.fine = num(model::entry(a, "fine"), 0.0);
  values.coarse = num(model::entry(a, "coarse"), 0.0);
  values.volume = num(model::entry(a, "volume"), 0.0);
  values.pan = num(model::entry(a, "pan"), 0.0);
  values.soundshape = text_or_none(a, "soundshape");
  for (const TxElement& child : elem.children()) {
    const std::string_view local = child.local_name();
    // Group bounds are stored beside the zones and not merged into them here; a later bounds child
    // replaces an earlier one.
    if (local == "bounds") g.group_bounds = bounds_from(attrs(child));
    else if (local == "region") g.regions.push_back(read_zone(child, values));
  }
  g.choke = rounded(num(model::entry(a, "choke-group"), 0.0));
  return g;
}

// Each named matrix gets an entry, empty when its file was not found or not readable, so a lookup
// by id can tell a failed matrix from an undeclared one. Only a file that was found but could not
// be read adds a warning.
void load_matrices(TxProgram& prog) {
  const std::vector<std::string> dirs = prog.search_dirs();
  for (const auto& [id, path] : prog.matrix_paths) {
    const auto file = resolve_tx_file(path, dirs, {"Matrices"});
    if (!file) {
      prog.matrices.set(id, std::nullopt);
      continue;
    }
    auto matrix = load_txmatrix(*file, dirs);
    if (!matrix) prog.matrix_warnings.push_back("Wave matrix '" + path + "' could not be read and was skipped.");
    prog.matrices.set(id, std::move(matrix));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// References

std::vector<std::string> wave_candidates(const std::string& rel_path, const std::vector<std::string>& search_dirs) {
  const std::string portable = model::normalize_sample_reference(Json(rel_path));
  if (portable.empty()) return {};
  const std::string leaf = leaf_of(portable);
  std::vector<std::string> out;
  out.reserve(1 + 3 * search_dirs.size());
  // The first slot is filled even for a relative reference, so positions stay fixed: the entries
  // of folder i start at 1 + 3i, and two folders give 7 entries.
  out.push_back(portable.front() == '/' ? portable : std::string());
  for (const auto& dir : search_dirs) {
    out.push_back(path_join(dir, portable));
    out.push_back(path_join({dir, "Samples", leaf}));
    out.push_back(path_join(dir, leaf));
  }
  return out;
}

std::optional<std::string> resolve_tx_file(const std::string& rel_path, const std::vector<std::string>& search_dirs,
                                           const std::vector<std::string>& subdirs) {
  const std::string portable = model::normalize_sample_reference(Json(rel_path));
  if (portable.empty()) return std::nullopt;
  const std::string leaf = leaf_of(portable);
  // One folder is exhausted before the next is tried. Unlike the search for waves, a miss here is
  // final, with no look into ancestor folders.
  std::vector<std::string> candidates = {portable.front() == '/' ? portable : std::string()};
  for (const auto& dir : search_dirs) {
    candidates.push_back(path_join(dir, portable));
    for (const auto& sub : subdirs) candidates.push_back(path_join({dir, sub, leaf}));
    candidates.push_back(path_join(dir, leaf));
  }
  return first_regular(candidates);
}

TxWave parse_wave_element(const TxElement& elem, const std::vector<std::string>& search_dirs) {
  const Json a = attrs(elem);
  TxWave w;
  if (non_empty(a, "id")) w.id = model::entry(a, "id").get<std::string>();
  else w.id = text_or_none(a, "name");
  if (non_empty(a, "path")) w.path = model::entry(a, "path").get<std::string>();
  else if (non_empty(a, "file")) w.path = model::entry(a, "file").get<std::string>();
  w.root_key = reader::note_name_to_midi(non_empty(a, "root") ? model::entry(a, "root") : model::entry(a, "key"));
  std::optional<std::string> found = first_regular(wave_candidates(w.path, search_dirs));
  // The ancestor search is the last resort, so a file at its written place or beside the document
  // takes precedence over a similar path higher up.
  if (!found) found = tail_path_match(model::normalize_sample_reference(Json(w.path)), search_dirs);
  // On a miss this is the written path, so a filled resolved_path does not prove that the file
  // exists.
  w.resolved_path = found.value_or(w.path);
  w.loop = first_loop(elem);
  // Zero, negative or oversized positions leave the field empty, meaning that no trim point is
  // stated.
  if (const auto start = opt_num(model::entry(a, "start")); start && *start > 0.0) w.start = truncated(*start);
  if (const auto end = opt_num(model::entry(a, "end")); end && *end > 0.0) w.end = truncated(*end);
  return w;
}

// ---------------------------------------------------------------------------
// Wave matrices

std::optional<TxWaveMatrix> load_txmatrix(const std::string& matrix_path, const std::vector<std::string>& search_dirs) {
  const auto doc = read_tx_xml(matrix_path, "TXMATRIX IMPORTER");
  if (!doc) return std::nullopt;
  const std::vector<std::string> wave_dirs = prepend(folder_of(matrix_path), search_dirs);
  const TxElement root = doc->root();
  TxWaveMatrix m;
  for (const TxElement& child : root.children()) {
    const std::string_view local = child.local_name();
    if (local == "wave") {
      TxWave wave = parse_wave_element(child, wave_dirs);
      // The id is copied first because set takes the key by reference and the wave by value;
      // passing wave.id itself would let the move empty the key before it is used.
      const auto id = wave.id;
      m.waves.set(id, std::move(wave));
    } else if (local == "yaxis") {
      m.y_source = text_or_none(attrs(child), "source");
    } else if (local == "row") {
      TxMatrixRow row;
      // A missing or unreadable value counts as 0, and the document position kept in order settles
      // ties between equal values.
      row.value = saturate_32(opt_num(model::entry(attrs(child), "value")).value_or(0.0));
      row.order = static_cast<std::int64_t>(m.rows.size());
      for (const TxElement& cell : child.children())
        if (cell.local_name() == "cell") row.cells.push_back(attrs(cell));
      m.rows.push_back(std::move(row));
    }
  }
  // matrix_cells takes a row's upper limit from the row after it, so it depends on this ascending
  // order.
  std::stable_sort(m.rows.begin(), m.rows.end(), [](const TxMatrixRow& a, const TxMatrixRow& b) {
    return a.value != b.value ? a.value < b.value : a.order < b.order;
  });
  const Json root_attrs = attrs(root);
  m.name = non_empty(root_attrs, "name") ? model::entry(root_attrs, "name").get<std::string>()
                                         : model::path_stem(matrix_path);
  return m;
}

std::vector<TxMatrixCell> matrix_cells(const TxWaveMatrix& matrix) {
  std::vector<TxMatrixCell> out;
  for (std::size_t k = 0; k < matrix.rows.size(); ++k) {
    const TxMatrixRow& row = matrix.rows[k];
    const std::int64_t low = clamp(from_tx_matrix_velocity_boundary(row.value), 1, 127);
    // A layer ends one below the next row's start: starts of 1, 64 and 101 give 1-63, 64-100 and
    // 101-127. Two rows with the same value leave the first with an empty range such as 64-63. The
    // lower clamp is 0, not 1, so a next start of 1 also gives an empty range instead of 1-1.
    const std::int64_t high = k + 1 == matrix.rows.size()
                                  ? 127
                                  : clamp(from_tx_matrix_velocity_boundary(matrix.rows[k + 1].value) - 1, 0, 127);
    for (std::size_t p = 0; p < row.cells.size(); ++p) {
      const Json& cell = row.cells[p];
      TxMatrixCell c;
      // Layers count from 0 and round robins from 1. A row without cells yields nothing but still
      // uses up a layer number and limits the row below it.
      c.layer = static_cast<std::int64_t>(k);
      c.rr = static_cast<std::int64_t>(p) + 1;
      c.row_size = static_cast<std::int64_t>(row.cells.size());
      c.low_vel = low;
      c.high_vel = high;
      c.wave_ref = text_or_none(cell, "wave");
      c.pan = plain_zero(num(model::entry(cell, "pan"), 0.0));
      c.attenuation = plain_zero(num(model::entry(cell, "attenuation"), 0.0));
      out.push_back(std::move(c));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The program document

std::optional<TxProgram> parse_txprog_document(const std::string& txprog_path,
                                               const std::optional<std::string>& extract_dir) {
  if (!exists_follow(txprog_path)) {
    qm::log_raw("[TXPROG IMPORTER] File not found: " + txprog_path);
    set_last_tx_read_refusal(last_component(txprog_path) + " does not exist");
    return std::nullopt;
  }
  TxProgram prog;
  prog.txprog_dir = folder_of(txprog_path);
  prog.project_name = model::path_stem(txprog_path);
  // An empty folder name counts as none given. search_dirs() then lists the program's folder
  // twice, which repeats lookups but changes no result.
  prog.extract_dir = (extract_dir && !extract_dir->empty()) ? *extract_dir : prog.txprog_dir;
  const auto doc = read_tx_xml(txprog_path, "TXPROG IMPORTER");
  if (!doc) return std::nullopt;
  // Taken only once both folders are set, since search_dirs() builds its list from them.
  const std::vector<std::string> dirs = prog.search_dirs();
  prog.root_name = text_or_none(attrs(doc->root()), "name");
  for (const TxElement& child : doc->root().children()) {
    const std::string_view local = child.local_name();
    if (local == "wave") {
      TxWave wave = parse_wave_element(child, dirs);
      const auto id = wave.id;
      prog.waves.set(id, std::move(wave));
    } else if (local == "wavematrix") {
      const Json a = attrs(child);
      // A matrix without a path is stored with an empty one, so its id still gets an entry when
      // the matrices are loaded.
      prog.matrix_paths.set(text_or_none(a, "id"),
                            non_empty(a, "path") ? model::entry(a, "path").get<std::string>() : std::string());
    } else if (local == "soundshape") {
      auto [key, shape] = read_soundshape(child, prog.soundshapes.size());
      prog.soundshapes.set(key, std::move(shape));
    } else if (local == "group") {
      prog.groups.push_back(read_group(child, prog.groups.size()));
    }
  }
  // Runs after the walk, when the matrix paths are complete and a repeated id has settled on its
  // last path.
  load_matrices(prog);
  // Jobs hold indexes, not pointers, so they survive moving the program, but they go stale if
  // groups or regions are added, removed or reordered later.
  for (std::size_t g = 0; g < prog.groups.size(); ++g)
    for (std::size_t z = 0; z < prog.groups[g].regions.size(); ++z) prog.zone_jobs.emplace_back(g, z);
  return prog;
}

}  // namespace qm::formats::tx16wx
