#pragma once
// A JSON value held packed, as its CBOR bytes: a region record takes about a
// quarter of the memory it takes as a tree of values (a member costs its key,
// its value and the container's slot, a text its own block), and it comes
// back value for value and in its order. For long lists of records that wait
// their turn: held as trees, a bank's records lie in the heaps of the threads
// that read them, beside what is made of them, until the last one goes.
//
// What comes back differs from what went in only in how a whole number is
// kept: one of zero or more comes back unsigned, as every reader of a whole
// number takes it alike (same text, same value, equal when compared).
#include <string>

#include "common/json_text.hpp"

namespace qm {

std::string packed_json(const Json& value);

// The value of `packed`, whose bytes are let go.
Json unpacked_json(std::string& packed);

}  // namespace qm
