// Reading JSON text: a fast reader for the plain JSON most texts are. What
// it gives up on goes to the library's reader behind it
// (json_text_read_words.cpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/json_text_read_internal.hpp"
#include "common/ordered_parallel.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"

namespace qm {

using json_read::c_locale;
using json_read::is_word_char;
using json_read::JsonCost;
using json_read::read_json_with_number_words;

namespace {

// Reads the plain JSON most texts are, several times faster than the
// library's reader: it builds the same document, numbers of the same kinds
// included, or gives up on the first thing it is not sure of (number words,
// repeated keys, deep nesting, any fault), and the library's reader then
// reads the text, with its own messages for what is wrong.
class PlainJsonReader {
 public:
  // `split`: a long list of records may be read in pieces side by side.
  PlainJsonReader(std::string_view text, JsonRoom room, JsonCost& cost, const JsonKeep* keep, bool split = false)
      : p_(text.data()),
        end_(text.data() + text.size()),
        spare_(room == JsonRoom::Spare),
        split_(split),
        cost_(cost),
        keep_(keep),
        pending_(MAX_DEPTH),
        text_start_(text.data()),
        given_back_to_(text.data()) {}

  // The document passed its budget: no other reader should try it.
  bool over_budget() const { return over_budget_; }

  // Whether read() is sure to end without giving up on the text, but for
  // the document's budget: the text passed over as value() reads it, each
  // object's keys compared as object() compares them. False where it is not
  // sure (an escaped key may be a plain one written otherwise).
  bool sure_to_read() {
    const char* const at = p_;
    skip_blanks();
    bool sure = vet_value(0);
    skip_blanks();
    sure = sure && p_ == end_;
    p_ = at;
    return sure;
  }

  // From here on, the pages of the text that the reading has passed for
  // good go back to the system as it goes, once `sure` (sure_to_read of the
  // text, found beside the reading) holds: the library's reader will not
  // read it again. For a text read once, so that a long list's text is not
  // held whole beside its whole document.
  void give_back_text_as_read(std::future<bool>& sure) { sure_ = &sure; }
  bool gave_back() const { return given_back_to_ != text_start_; }

  std::optional<Json> read() {
    Json out;
    skip_blanks();
    if (!value(out, 0, keep_)) return std::nullopt;
    skip_blanks();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  // Beyond this the library reads the text, and refuses it past its limit.
  static constexpr int MAX_DEPTH = 64;

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth, const JsonKeep* keep) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1, keep);
      case '[': return array(out, depth + 1, keep);
      case '"': {
        // Read straight into the value's own text, with no temporary to move.
        out = Json(Json::value_t::string);
        auto& text = out.get_ref<std::string&>();
        return string(text) && charge(JsonCost::BLOCK + JsonCost::text(text.size()));
      }
      case 't':
        if (!literal("true")) return false;
        out = Json(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Json(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Json(nullptr);
        return true;
      default: return number(out);
    }
  }

  bool array(Json& out, int depth, const JsonKeep* keep) {
    if (depth >= MAX_DEPTH) return false;
    // A list filter of this kind asks for the list packed, when it can be.
    if (const auto* packs = dynamic_cast<const PackedIntegersKeep*>(keep)) {
      switch (packed_list(out, packs->limit())) {
        case Packed::Read: return true;
        case Packed::OverBudget: return false;
        case Packed::NotPlain: break;
      }
    }
    const JsonKeep* items_keep = keep != nullptr ? keep->item() : nullptr;
    ++p_;
    out = Json(Json::value_t::array);
    if (!charge(JsonCost::BLOCK)) return false;
    auto& items = out.get_ref<Json::array_t&>();
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    ListCut cut;
    if (items_keep != nullptr) cut.limit = items_keep->refusals_that_end_the_list();
    // The text may end right after the bracket: nothing past it is read.
    const bool read = split_ && p_ != end_ && *p_ == '{'
                          ? items_in_pieces(items, depth, items_keep, cut)
                          : items_until(items, depth, items_keep, nullptr, nullptr, cut).how == Run::Closed;
    if (!read) return false;
    // A document read once holds only what it has: a list grown by
    // doubling would otherwise keep up to as much room again unused.
    if (!spare_) items.shrink_to_fit();
    return true;
  }

  enum class Packed { Read, NotPlain, OverBudget };

  // Reads the list at p_ (its "[") packed, when it holds at least
  // PACK_FROM items and each is an integer written plainly of a magnitude
  // at most `limit`: a first pass checks and counts them and finds their
  // range, so that the list takes its memory once, at its final size, and
  // a second reads them into it. NotPlain, p_ back at the "[", for any
  // other list: the ordinary reading then reads it, and meets what is
  // wrong with it where it lies.
  Packed packed_list(Json& out, std::int64_t limit) {
    const char* const open = p_;
    ++p_;
    std::size_t count = 0;
    std::int64_t low = 0, high = 0;
    std::int64_t v = 0;
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      p_ = open;
      return Packed::NotPlain;
    }
    for (;;) {
      skip_blanks();
      if (!plain_integer(v, limit)) {
        p_ = open;
        return Packed::NotPlain;
      }
      low = count == 0 ? v : std::min(low, v);
      high = count == 0 ? v : std::max(high, v);
      ++count;
      skip_blanks();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == ']') break;
      p_ = open;
      return Packed::NotPlain;
    }
    if (count < PackedIntegersKeep::PACK_FROM) {
      p_ = open;
      return Packed::NotPlain;
    }
    if (!charge(JsonCost::BLOCK + PackedIntegers::bytes(count, low, high))) return Packed::OverBudget;
    PackedIntegers packed(count, low, high);
    p_ = open + 1;
    for (std::size_t i = 0; i < count; ++i) {
      skip_blanks();
      plain_integer(v, limit);
      packed.push(v);
      skip_blanks();
      ++p_;  // the "," or, after the last, the "]"
    }
    out = packed.take();
    return Packed::Read;
  }

  // An integer written plainly at p_ (no fraction, no exponent, ended as
  // number() ends one) of a magnitude at most `limit`, past it; false,
  // somewhere inside it, for anything else.
  bool plain_integer(std::int64_t& out, std::int64_t limit) {
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::int64_t magnitude = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        const std::int64_t d = *p_ - '0';
        if (d > limit || magnitude > (limit - d) / 10) return false;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    }
    if (p_ != end_ && is_word_char(*p_)) return false;
    out = negative ? -magnitude : magnitude;
    return true;
  }

  // How a run of a list's items ended: at its "]", at the first item that
  // starts at or after the place it was to stop at, or on a fault.
  enum class Run { Closed, Reached, Failed };

  // What a run records of each item, for a piece read ahead: where it
  // starts, and the cost used as it starts and at most while it is read.
  struct Track {
    std::vector<const char*> starts;
    std::vector<std::size_t> start_used;
    std::vector<std::size_t> peak_used;  // one per item read whole
    std::vector<bool> refused;           // one per item read whole: sure to be refused
  };

  // Where a list stops keeping its items: once it has met `limit` items its
  // filter finds sure to be refused (the filter's count; 0 for none), the
  // reader's caller never looks past them, so every later item is read as
  // any, checked and charged alike, and let go.
  struct ListCut {
    std::size_t limit = 0;
    std::size_t refused = 0;  // items met so far that are sure to be refused
    std::size_t dropped = 0;  // items let go past the cut
    bool reached() const { return limit != 0 && refused >= limit; }
  };

  struct RunEnd {
    Run how = Run::Failed;
    const char* next = nullptr;  // Reached: the item it stopped at
  };

  // Reads items from p_, at the start of one, into `items`, stopping before
  // an item that starts at or after `stop` (never when null).
  // Items past `cut` are read and let go (charged as if kept, so that the
  // document's budget decides as it would have).
  RunEnd items_until(Json::array_t& items, int depth, const JsonKeep* items_keep, const char* stop, Track* track,
                     ListCut& cut) {
    for (;;) {
      skip_blanks();
      if (stop != nullptr && p_ >= stop) return {Run::Reached, p_};
      const bool past_cut = cut.reached();
      // A long list read in turn is given its whole room once: grown by
      // doubling, a list of millions of numbers held up to twice its slots,
      // and three times while the last growth, or the final trim, copied it.
      if (!past_cut && items.size() == COUNT_FROM && stop == nullptr && track == nullptr) {
        items.reserve(items.size() + items_left(depth));
      }
      if (track != nullptr) {
        track->starts.push_back(p_);
        track->start_used.push_back(cost_.used);
        cost_.peak = cost_.used;
      }
      const std::size_t index = items.size() + cut.dropped;
      Json let_go;
      Json& item = past_cut ? let_go : items.emplace_back();
      if (!charge(sizeof(Json))) return {};
      if (items_keep == nullptr) {
        if (!value(item, depth, items_keep)) return {};
      } else {
        try {
          if (!checked_item(item, depth, items_keep)) return {};
        } catch (JsonValueRefused& refused) {
          // A piece read ahead fails there instead: the reader in turn
          // meets the item again and refuses it from where it truly lies.
          if (shared_ != nullptr) return {};
          refused.place.insert(refused.place.begin(), Json(index));
          throw;
        }
      }
      bool sure_refused = false;
      if (past_cut) {
        ++cut.dropped;
      } else if (cut.limit != 0 && items_keep->refused_for_sure(item)) {
        sure_refused = true;
        ++cut.refused;
      }
      if (track != nullptr) {
        track->peak_used.push_back(cost_.peak);
        track->refused.push_back(sure_refused);
      }
      skip_blanks();
      if (p_ == end_) return {};
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return {};
      ++p_;
      return {Run::Closed, nullptr};
    }
  }

  // From this many items on, a list read in turn counts the rest first.
  static constexpr std::size_t COUNT_FROM = std::size_t{1} << 16;

  // The items left in a list from p_, at the start of one, passed over
  // without being read; 0 where the text is not sure to hold them (the
  // reading that follows finds out why).
  std::size_t items_left(int depth) {
    const char* const at = p_;
    std::size_t n = 0;
    for (;;) {
      skip_blanks();
      if (!skip_value(depth)) {
        n = 0;
        break;
      }
      ++n;
      skip_blanks();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ == end_ || *p_ != ']') n = 0;
      break;
    }
    p_ = at;
    return n;
  }

  // One item of a list whose filter checks its items: a list or an object
  // by its kind as it opens, anything else once read.
  bool checked_item(Json& out, int depth, const JsonKeep* items_keep) {
    if (p_ == end_) return false;
    if (*p_ == '{') {
      items_keep->check(Json(Json::value_t::object));
    } else if (*p_ == '[') {
      items_keep->check(Json(Json::value_t::array));
    }
    if (!value(out, depth, items_keep)) return false;
    if (!out.is_structured()) items_keep->check(out);
    return true;
  }

  // A list of records longer than HEAD_BYTES is read on in pieces side by
  // side (a whole bank's body of tens of thousands of regions took most of
  // its route's front to read), a stretch at a time: each stretch at most
  // STRETCH_FACTOR times as long as the list read so far, at least
  // STRETCH_BYTES, so that pieces read past a list's end (they cannot know
  // where it ends) never cost more than a few times the list itself.
  static constexpr std::size_t HEAD_BYTES = std::size_t{256} << 10;
  static constexpr std::size_t STRETCH_BYTES = std::size_t{1} << 20;
  static constexpr std::size_t STRETCH_FACTOR = 4;
  static constexpr std::size_t PIECE_BYTES = std::size_t{256} << 10;
  // The longest stretch of a text given back as it is read: a piece for
  // each helper.
  static std::size_t given_back_stretch() {
    return std::max(STRETCH_BYTES, PIECE_BYTES * static_cast<std::size_t>(qm::helper_threads()));
  }
  // Items longer than this on average are read in turn.
  static constexpr std::size_t LONG_ITEM_BYTES = PIECE_BYTES / 4;

  // What the readers of the pieces may take between them: the room the
  // document has left. Each adds what it took now and then.
  struct SharedSpend {
    std::size_t limit = SIZE_MAX;
    std::atomic<std::size_t> spent = 0;
    std::atomic<bool> over = false;
  };

  // One piece: read from a guess of where an item starts, up to the guess
  // of the next piece.
  struct Piece {
    const char* start = nullptr;
    const char* stop = nullptr;  // null for the last piece
    Json::array_t items;
    Track track;
    ListCut cut;
    RunEnd end;
    const char* after = nullptr;  // Closed: just past the "]"
    std::size_t end_used = 0;
  };

  // The text from `from` on holds "}" "," "{" (blanks between) at the
  // returned "{": where the next record of a list of records would start,
  // unless the characters lie in a text.
  const char* next_record_start(const char* from) const {
    for (const char* at = from; at < end_;) {
      const void* found = std::memchr(at, '}', static_cast<std::size_t>(end_ - at));
      if (found == nullptr) return nullptr;
      const char* q = static_cast<const char*>(found) + 1;
      at = q;
      while (q != end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
      if (q == end_ || *q != ',') continue;
      ++q;
      while (q != end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
      if (q != end_ && *q == '{') return q;
    }
    return nullptr;
  }

  // Reads the items of a list of records: its head in turn, the rest in
  // stretches of pieces side by side.
  bool items_in_pieces(Json::array_t& items, int depth, const JsonKeep* items_keep, ListCut& cut) {
    const char* const first = p_;
    RunEnd end =
        items_until(items, depth, items_keep, first + std::min<std::size_t>(HEAD_BYTES, end_ - first), nullptr, cut);
    while (end.how == Run::Reached) {
      const auto done = static_cast<std::size_t>(end.next - first);
      const auto left = static_cast<std::size_t>(end_ - end.next);
      std::size_t stretch = std::max(STRETCH_FACTOR * done, STRETCH_BYTES);
      // Nothing before the next item is read again, whatever follows.
      give_back_before(end.next, left <= stretch);
      // Once the text is known to go back as it is read, a stretch holds
      // what its pieces have not passed yet: a piece for each helper, where
      // the last stretch held most of the text until the reading ended.
      if (known_sure_ && sure_ != nullptr) stretch = std::min(stretch, given_back_stretch());
      const char* const stop = left > stretch ? end.next + stretch : nullptr;
      // A list of long items (a kit's layers, each a list of records of
      // its own) goes on in turn: a piece that starts at a guess inside an
      // item reads the records there as the list's, and holds them for
      // nothing until it fails; the items' own lists are read in pieces.
      // So does a list past its cut: pieces would hold what they found of
      // every item they let go, to be sure of where the items lie.
      if (cut.reached() || (items.size() + cut.dropped) * LONG_ITEM_BYTES < done) {
        p_ = end.next;
        end = items_until(items, depth, items_keep, stop, nullptr, cut);
      } else {
        end = stretch_in_pieces(items, depth, items_keep, stop, cut);
      }
    }
    return end.how == Run::Closed;
  }

  // Reads items from p_, at the start of one, as items_until does up to
  // `stop` (null: to the list's end), in pieces side by side. Each piece but
  // the first starts at a guess, which holds once the piece before it, read
  // from a true start, meets an item starting right there; where it does
  // not, or a piece's reader gave up, this reader goes on itself from where
  // the true items are known to reach. The items, the cost and the
  // refusals are those of items_until.
  // A piece counts the items it is sure are refused from its own start (the
  // first from the list's count so far, as it starts where the list goes
  // on), and past the cut it lets its items go: where it let go of an item
  // that, counted among the true items, comes before the cut after all, this
  // reader reads on itself from that item.
  RunEnd stretch_in_pieces(Json::array_t& items, int depth, const JsonKeep* items_keep, const char* stop,
                           ListCut& cut) {
    const char* const first = p_;
    const char* const limit = stop != nullptr ? stop : end_;
    std::vector<Piece> pieces(1);
    pieces[0].start = first;
    const std::size_t most = 4 * static_cast<std::size_t>(qm::helper_threads());
    const std::size_t step = std::max(PIECE_BYTES, static_cast<std::size_t>(limit - first) / most);
    for (const char* guess = first + step; guess < limit && pieces.size() < most; guess += step) {
      const char* start = next_record_start(guess);
      if (start == nullptr || start >= limit) break;
      pieces.back().stop = start;
      pieces.emplace_back().start = start;
      guess = start;
    }
    pieces.back().stop = stop;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      pieces[k].cut.limit = cut.limit;
      pieces[k].cut.refused = k == 0 || cut.reached() ? cut.refused : 0;
    }
    SharedSpend shared;
    if (cost_.budget != SIZE_MAX) shared.limit = cost_.budget > cost_.used ? cost_.budget - cost_.used : 0;
    std::atomic<std::size_t> next_piece = 0;
    const std::string_view rest(first, static_cast<std::size_t>(end_ - first));
    qm::run_with_helpers(std::min<std::size_t>(pieces.size(), qm::helper_threads()) - 1, [&] {
      for (std::size_t k; (k = next_piece.fetch_add(1)) < pieces.size();) {
        Piece& piece = pieces[k];
        JsonCost own;
        // A piece reads at most its own length again past its end: a guess
        // that misled its reader into reading texts as structure, or an
        // item longer than that, fails there and is read by this reader,
        // so that the pieces never read much more than the stretch.
        const auto from = static_cast<std::size_t>(piece.start - first);
        const std::size_t reach = piece.stop != nullptr ? 2 * static_cast<std::size_t>(piece.stop - piece.start)
                                                        : std::string_view::npos;
        PlainJsonReader reader(rest.substr(from, reach), spare_ ? JsonRoom::Spare : JsonRoom::Exact, own, keep_);
        reader.shared_ = &shared;
        piece.end = reader.items_until(piece.items, depth, items_keep, piece.stop, &piece.track, piece.cut);
        if (piece.end.how == Run::Closed) piece.after = reader.p_;
        piece.end_used = own.used;
        if (shared.over.load()) return;
      }
    });
    if (shared.over.load()) {
      // Read ahead, the pieces may together have passed the room that read
      // in turn they would not: read again in turn, to decide alike.
      pieces.clear();
      return items_until(items, depth, items_keep, stop, nullptr, cut);
    }
    const char* at = first;  // where the next true item starts
    for (Piece& piece : pieces) {
      const auto& starts = piece.track.starts;
      const auto found = std::lower_bound(starts.begin(), starts.end(), at);
      // The items read whole and followed by a "," or the "]": on a fault
      // just after an item, that item is read again below, to fail alike.
      std::size_t whole = piece.track.peak_used.size();
      if (piece.end.how == Run::Failed && !starts.empty()) whole = std::min(whole, starts.size() - 1);
      std::size_t i = static_cast<std::size_t>(found - starts.begin());
      if (found != starts.end() && *found == at) {
        std::size_t used = cost_.used;
        const std::size_t from = i;
        std::size_t taken = from;  // the piece's items [from, taken) join the list
        for (; i < whole; ++i) {
          // One the piece let go of, past its own count, that the list keeps.
          if (!cut.reached() && i >= piece.items.size()) break;
          const std::size_t start_used = piece.track.start_used[i];
          // As items_until would have found it at the item's costliest point.
          if (used > cost_.budget || piece.track.peak_used[i] - start_used > cost_.budget - used) {
            over_budget_ = true;
            return {};
          }
          used += (i + 1 < starts.size() ? piece.track.start_used[i + 1] : piece.end_used) - start_used;
          if (cut.reached()) {
            ++cut.dropped;
          } else {
            taken = i + 1;
            if (piece.track.refused[i]) ++cut.refused;
          }
        }
        cost_.used = used;
        items.insert(items.end(), std::make_move_iterator(piece.items.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(piece.items.begin() + static_cast<std::ptrdiff_t>(taken)));
        if (i == starts.size()) {
          // Every item the piece began, read whole.
          if (piece.end.how == Run::Closed) {
            p_ = piece.after;
            return {Run::Closed, nullptr};
          }
          at = piece.end.next;
          continue;
        }
        at = starts[i];  // the item its reader gave up on, or let go of
      }
      // From the last true item known, this reader goes on itself to the
      // next piece's start (or to the stretch's end).
      p_ = at;
      const RunEnd end = items_until(items, depth, items_keep, piece.stop, nullptr, cut);
      if (end.how != Run::Reached) return end;
      at = end.next;
    }
    p_ = at;
    return {Run::Reached, at};
  }

  // Hands the whole pages of the text between what was given back before
  // and `at` back to the system, when the reading may do so.
  // `last`: no other chance comes, so the reading waits for the text to be
  // found sound, where otherwise it goes on without giving back meanwhile.
  void give_back_before(const char* at, bool last) {
    if (sure_ == nullptr) return;
    if (!known_sure_) {
      if (!last && sure_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      try {
        known_sure_ = sure_->get();
      } catch (const std::exception&) {
        known_sure_ = false;  // not found sound: kept whole
      }
      if (!known_sure_) {
        sure_ = nullptr;
        return;
      }
    }
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(given_back_to_) + page - 1) & ~(page - 1);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
    if (to <= from) return;
    // Read no more, the pages' contents are not needed: the text's owner
    // only frees it once the reading is done.
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0)
      given_back_to_ = reinterpret_cast<const char*>(to);
  }

  // As skip_value passes over a value, with the keys of each object
  // compared as object() compares the members it keeps.
  bool vet_value(int depth) {
    if (p_ == end_) return false;
    if (*p_ == '{') return vet_object(depth + 1);
    if (*p_ != '[') return skip_value(depth);
    if (depth + 1 >= MAX_DEPTH) return false;
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_blanks();
      if (!vet_value(depth + 1)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  bool vet_object(int depth) {
    if (depth >= MAX_DEPTH) return false;
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    auto& keys = vetted_keys_[static_cast<std::size_t>(depth) - 1];
    keys.clear();
    for (;;) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"') return false;
      const char* const key = p_ + 1;
      if (!skip_string()) return false;
      const std::string_view name(key, static_cast<std::size_t>(p_ - 1 - key));
      if (name.find('\\') != std::string_view::npos) return false;
      keys.push_back(name);
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      if (!vet_value(depth)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      // The records of a long list mostly hold the keys of the one before
      // them, in the same order: found apart once, they are apart again.
      auto& before = unrepeated_keys_[static_cast<std::size_t>(depth) - 1];
      if (keys == before) return true;
      if (has_repeated_key(keys, [](std::string_view k) { return k; })) return false;
      before.swap(keys);
      return true;
    }
  }

  bool object(Json& out, int depth, const JsonKeep* keep) {
    if (depth >= MAX_DEPTH) return false;
    ++p_;
    out = Json(Json::value_t::object);
    if (!charge(JsonCost::BLOCK)) return false;
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // The members gather in a list of this depth that is kept from object
    // to object: the ordered map's own list copies every member (its keys
    // are const) each time it grows.
    auto& gathered = pending_[static_cast<std::size_t>(depth) - 1];
    gathered.clear();
    for (;;) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"') return false;
      auto& member = gathered.emplace_back();
      if (!string(member.first)) return false;
      const JsonKeep::Member decided = keep != nullptr ? keep->member(member.first) : JsonKeep::Member{};
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      if (!decided.kept) {
        // Passed over only to be sure of the text: a long list under a key
        // nobody reads costs nothing but its text.
        gathered.pop_back();
        if (!skip_value(depth)) return false;
      } else {
        if (!charge(JsonCost::member(member.first.size()))) return false;
        try {
          if (!value(member.second, depth, decided.inner)) return false;
        } catch (JsonValueRefused& refused) {
          refused.place.insert(refused.place.begin(), Json(member.first));
          throw;
        }
      }
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      if (has_repeated_key(gathered, [](const auto& member) -> std::string_view { return member.first; })) return false;
      // With room for a few more, as the library's reader leaves: records
      // read are often given keys of their own, and each growth copies them.
      // A document read once (a request body) holds only what it has.
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      std::size_t room = spare_ ? gathered.size() + gathered.size() / 4 + 4 : gathered.size();
      if (keep != nullptr) room = std::max(room, keep->room(gathered));
      members.reserve(room);
      for (auto& [k, v] : gathered) members.emplace_back(std::move(k), std::move(v));
      gathered.clear();
      return true;
    }
  }

  using Gathered = std::vector<std::pair<std::string, Json>>;

  template <class Members, class KeyOf>
  bool has_repeated_key(const Members& members, KeyOf key_of) {
    const std::size_t n = members.size();
    if (n < 2) return false;
    if (n <= 12) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (key_of(members[i]) == key_of(members[j])) return true;
        }
      }
      return false;
    }
    // Open addressing on the keys' hashes, at most half full: keys are only
    // compared when their hashes meet, which records of many distinct keys
    // almost never do.
    std::size_t size = 32;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view key = key_of(members[i]);
      const std::size_t hash = std::hash<std::string_view>{}(key);
      for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.member == 0) {
          slot = {hash, i + 1};
          break;
        }
        if (slot.hash == hash && key_of(members[slot.member - 1]) == key) return true;
      }
    }
    return false;
  }

  struct Slot {
    std::size_t hash = 0;
    std::size_t member = 0;  // index + 1; 0 while free
  };

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int u_escape() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  static bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

  // The length of the well-formed UTF-8 sequence at p_ (RFC 3629), 0 when
  // it is not one.
  std::size_t utf8_length() const {
    const auto* b = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned char c = b[0];
    auto in = [&](std::size_t i, unsigned char lo, unsigned char hi) { return i < left && b[i] >= lo && b[i] <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    // Most keys and texts are one run of plain characters, made here at
    // their exact size: appended to an empty string, a run of 16 to 29
    // characters is given room for 30, and a document of many such keys
    // holds each in a block a size larger than it needs.
    {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ != end_ && *p_ == '"') {
        out = std::string(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      p_ = run;
    }
    const bool read = escaped_string(out);
    // Grown by doubling, a long text keeps up to as much room again unused.
    if (read && out.capacity() > out.size()) out.shrink_to_fit();
    return read;
  }

  // Passes over one value as value() would read it, keeping nothing: false
  // where value() would be false, so that the library's reader then decides.
  bool skip_value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return skip_container(depth + 1, '}', true);
      case '[': return skip_container(depth + 1, ']', false);
      case '"': return skip_string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return skip_number();
    }
  }

  bool skip_container(int depth, char close, bool members) {
    if (depth >= MAX_DEPTH) return false;
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_blanks();
      if (members) {
        if (p_ == end_ || *p_ != '"' || !skip_string()) return false;
        skip_blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_blanks();
      }
      if (!skip_value(depth)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      return true;
    }
  }

  // A text as escaped_string reads it, its characters not kept.
  bool skip_string() {
    ++p_;  // the opening quote
    for (;;) {
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      ++p_;  // a backslash
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        const int cp = u_escape();
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          const int low = u_escape();
          if (low < 0xDC00 || low > 0xDFFF) return false;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
  }

  bool escaped_string(std::string& out) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = u_escape();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int low = u_escape();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          out += utf8_encode(static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }

  // Passes over a number as number() reads it, working out its value only
  // where it may not be finite: without an exponent, a number of at most
  // FINITE_WHOLE_DIGITS whole digits lies well within a double's range.
  bool skip_number() {
    const char* const start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const char* const whole = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const auto whole_digits = static_cast<std::size_t>(p_ - whole);
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* const fraction = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == fraction) return false;
    }
    if ((p_ != end_ && (*p_ == 'e' || *p_ == 'E')) || whole_digits > FINITE_WHOLE_DIGITS) {
      p_ = start;
      Json read;  // a number holds no memory of its own
      return number(read);
    }
    return p_ == end_ || !is_word_char(*p_);
  }
  static constexpr std::size_t FINITE_WHOLE_DIGITS = 300;

  bool number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    }
    bool fraction_or_exponent = false;
    auto digits = [&] {
      const char* first = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != first;
    };
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      fraction_or_exponent = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      fraction_or_exponent = true;
    }
    // What follows a number must end it: a letter or sign would make one word.
    if (p_ != end_ && is_word_char(*p_)) return false;
    // As the library decides: whole numbers are unsigned, or signed with a
    // minus, while they fit; every other number is a double.
    constexpr std::uint64_t NEGATIVE_LIMIT = std::uint64_t{1} << 63;
    if (!fraction_or_exponent && !overflow) {
      if (!negative) {
        out = Json(static_cast<Json::number_unsigned_t>(magnitude));
        return true;
      }
      if (magnitude <= NEGATIVE_LIMIT) {
        out = Json(magnitude == NEGATIVE_LIMIT ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
        return true;
      }
    }
    // Both readers round correctly, so they give the same double; strtod
    // settles what from_chars calls out of range (underflow and overflow).
    double d = 0.0;
    const auto [end, error] = std::from_chars(start, p_, d);
    if (error != std::errc() || end != p_) {
      const std::string token(start, p_);
      d = strtod_l(token.c_str(), nullptr, c_locale());
    }
    if (!std::isfinite(d)) return false;
    out = Json(d);
    return true;
  }

  bool charge(std::size_t bytes) {
    if (!cost_.charge(bytes)) {
      over_budget_ = true;
      return false;
    }
    if (shared_ != nullptr && cost_.used >= told_ + SHARED_STEP) {
      const std::size_t spent = shared_->spent.fetch_add(cost_.used - told_) + (cost_.used - told_);
      told_ = cost_.used;
      if (spent > shared_->limit) shared_->over = true;
      if (shared_->over.load(std::memory_order_relaxed)) return false;
    }
    return true;
  }

  // How much a piece's reader takes before it adds it to what the pieces
  // have spent.
  static constexpr std::size_t SHARED_STEP = std::size_t{256} << 10;

  const char* p_;
  const char* end_;
  bool spare_;
  bool split_;
  SharedSpend* shared_ = nullptr;  // a piece's reader: what all pieces spend
  std::size_t told_ = 0;           // of this reader's cost, what it has added there
  JsonCost& cost_;
  const JsonKeep* keep_;
  bool over_budget_ = false;
  std::vector<Slot> slots_;
  // One list per depth, made at the start: an object's list stays where it
  // is while the objects inside it are read.
  std::vector<Gathered> pending_;
  // The keys of the objects being vetted, one list per depth as pending_.
  std::vector<std::vector<std::string_view>> vetted_keys_ = std::vector<std::vector<std::string_view>>(MAX_DEPTH);
  // At each depth, the keys of the last object vetted whose keys were all
  // apart.
  std::vector<std::vector<std::string_view>> unrepeated_keys_ = std::vector<std::vector<std::string_view>>(MAX_DEPTH);
  std::future<bool>* sure_ = nullptr;  // whether the text may go back as it is read
  bool known_sure_ = false;
  const char* text_start_;
  const char* given_back_to_;  // the text before it (whole pages) went back
};

}  // namespace

namespace {

// From this size on, a text read once is first passed over to see that the
// fast reader reads it whole, so that it may give its pages back as it goes.
constexpr std::size_t GIVE_BACK_FROM = std::size_t{2} << 20;

Json read_json(std::string_view text, JsonRoom room, JsonCost& cost, const JsonKeep* keep = nullptr, bool split = false,
               bool read_once = false) {
  // Plain JSON holds no number words, so the fast reader needs no search
  // for them first.
  {
    // Found beside the reading, on a thread of its own, so that the reading
    // takes no longer; waited for on every way out.
    std::future<bool> sure;
    PlainJsonReader plain(text, room, cost, keep, split);
    if (read_once && split && text.size() >= GIVE_BACK_FROM) {
      try {
        sure = std::async(std::launch::async, [text] {
          JsonCost none;
          return PlainJsonReader(text, JsonRoom::Exact, none, nullptr).sure_to_read();
        });
        plain.give_back_text_as_read(sure);
      } catch (const std::system_error&) {
        // No thread for it: the text is kept whole, as any other.
      }
    }
    if (std::optional<Json> read = plain.read()) return std::move(*read);
    if (plain.over_budget()) throw JsonTooLarge("the JSON document needs more memory than it may take");
    // Passed over first, the text cannot end here.
    if (plain.gave_back()) throw RuntimeError("the JSON reader gave up on a text it had found sound");
  }
  cost.used = 0;
  return read_json_with_number_words(text, cost, keep);
}

}  // namespace

Json parse_json(std::string_view text, JsonRoom room) {
  JsonCost unbounded;
  return read_json(text, room, unbounded);
}

Json parse_json_within(std::string_view text, std::size_t budget_bytes, const JsonKeep* keep) {
  JsonCost cost;
  cost.budget = budget_bytes;
  return read_json(text, JsonRoom::Exact, cost, keep, true);
}

Json parse_json_within_once(std::string& text, std::size_t budget_bytes, const JsonKeep* keep,
                            std::size_t* document_bytes) {
  JsonCost cost;
  cost.budget = budget_bytes;
  Json read = read_json(text, JsonRoom::Exact, cost, keep, true, true);
  if (document_bytes != nullptr) *document_bytes = cost.used;
  return read;
}

std::optional<Json> try_parse_json(std::string_view text, JsonRoom room) {
  try {
    return parse_json(text, room);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace qm
