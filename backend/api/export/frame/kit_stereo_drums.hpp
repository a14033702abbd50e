#pragma once
// A bank's stereo drum often arrives as two mono zones, one panned hard
// left and one hard right, on the same key and velocities. Kit formats whose
// key plays one sample a take (TX16Wx, PPF, Medeli) keep such a drum whole
// only as one stereo sample: this step writes it and puts one centred region
// in place of the two halves.
#include <cstddef>
#include <cstdint>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

struct StereoDrumMerge {
  Json layers;                        // the layers with each pair as one region
  Json regions;                       // the loose regions likewise
  std::size_t merged = 0;             // pairs merged
  std::vector<std::string> warnings;  // halves that could not be merged, and why
};

// The halves of a pair are those model::separate_stacked_drums pairs among
// the regions of one layer and one key range. A pair is merged when both
// halves are mono files of one rate whose region fields (trims,
// velocities, level; not their loops, which these kits never write) agree
// and whose pitch on the key is at most 10 cents apart (more than a cent is
// said); the merged region is the left half's record with pan 0, its file
// the stereo one written under `dir` (left channel first), 2 channels. Other pairs stay as they are and are named.
// Files are read, never changed; nothing is written outside `dir`.
StereoDrumMerge merge_stereo_drum_halves(const Json& layers, const Json& regions, const std::filesystem::path& dir);
// The same on lists the caller hands over: their records are moved into the
// result, not copied (a bank's kit holds tens of thousands of them).
StereoDrumMerge merge_stereo_drum_halves(Json&& layers, Json&& regions, const std::filesystem::path& dir);

// The layers with every region over a key range (lokey below hikey) copied
// onto each key of it, as a one-key drum that keeps its root and key
// tracking: kit formats whose drum sits on one key play it on all of them.
// Other regions and keys stay as they are.
Json drums_on_each_key(const Json& layers);
// The same on layers the caller hands over: each region is moved onto its
// last key rather than copied onto every key.
Json drums_on_each_key(Json&& layers);

// The layers as drums_on_each_key and then merge_stereo_drum_halves (on the
// layers alone) give them, held as the layers' own records and, for each
// item of each layer's list, which record it is and on which key: a bank's
// range drums spread onto tens of thousands of copies, made here one at a
// time as they are asked for. Only the merged pairs are held whole.
class SpreadStereoDrums {
 public:
  SpreadStereoDrums(Json&& layers, const std::filesystem::path& dir);
  const Json& layers() const { return layers_; }
  // The items of layer `layer`'s list (none when it holds no list).
  std::size_t size(std::size_t layer) const { return layer < items_.size() ? items_[layer].size() : 0; }
  // Whether item `i` is the right half of a merged pair, which the list no
  // longer holds.
  bool dropped(std::size_t layer, std::size_t i) const { return items_[layer][i].dropped; }
  // Item `i` as the merged list holds it: its record on its key, or the
  // merged pair in its left half's place.
  Json item(std::size_t layer, std::size_t i) const;
  // Which record of layer `layer`'s list item `i` is made from: the items of
  // a range drum share one.
  std::size_t record_of(std::size_t layer, std::size_t i) const { return items_[layer][i].region; }
  // Lets item `i` go for a caller that asks for it no more: the merged pair
  // in its place, if any, and with `last_of_record` (no item of its record
  // is asked for again) the record itself, which becomes null. A kit's
  // writer that takes its drums one at a time so holds only the records
  // still to come.
  void let_go(std::size_t layer, std::size_t i, bool last_of_record);

  std::size_t merged = 0;             // pairs merged
  std::vector<std::string> warnings;  // halves that could not be merged, and why

 private:
  struct Item {
    std::uint32_t region = 0;
    std::int16_t key = -1;  // -1: the record as it is
    bool dropped = false;
  };
  Json layers_;
  std::vector<Json*> lists_;  // each layer's region list, or nullptr
  std::vector<std::vector<Item>> items_;
  std::vector<std::map<std::size_t, Json>> replaced_;
};

}  // namespace qm::api
