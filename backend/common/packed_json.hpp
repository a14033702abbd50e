#pragma once
// A JSON value held packed, as its CBOR bytes: a region record takes about a
// quarter of the memory it takes as a tree of values (a member costs its key,
// its value and the container's slot, a text its own block), and it comes
// back value for value, of the same kinds, in its order. For long lists of
// records that wait their turn: held as trees, a bank's records lie in the
// heaps of the threads that read them, beside what is made of them, until
// the last one goes.
//
// CBOR keeps a whole number of zero or more in one form, whichever kind it
// was: the packed value notes which kind its whole numbers were, so that they
// come back so. Only a value holding both kinds (a record a reader bound,
// whose numbers are signed, given an unsigned count by code) brings its
// numbers of zero or more back unsigned, as every reader of a whole number
// takes alike (same text, same value, equal when compared).
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace qm {

std::string packed_json(const Json& value);

// Whether `value` comes back of exactly its kinds: false only for one that
// holds whole numbers of zero or more of both kinds.
bool packs_exactly(const Json& value);

// The value of `packed`, whose bytes are let go.
Json unpacked_json(std::string& packed);

// Each record of the list `records` (an object) packed in its place and let
// go at once, the freed memory given back as it goes and at the end, so that
// the tree and the packed copies of a long list are never both held; an
// item that is no record stays as it is, with an empty string for it.
// Nothing for a value that is no list.
std::vector<std::string> pack_records_letting_go(Json& records);

}  // namespace qm
