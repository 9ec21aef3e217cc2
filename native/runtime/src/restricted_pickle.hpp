// What the sources of the plain-data pickle reader share.
#pragma once

#include "kvx/runtime.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kvx::plain_pickle {

// A refusal: pickle.UnpicklingError(text).
[[noreturn]] void refuse(const std::string &text);

// The object a plain-data pickle may name as module.name (a class, a function,
// or pandas' missing value), or an invalid object when it may not name it.
// Only listed names are imported; names pandas has moved are followed.
object admitted_global(std::string mod, std::string name);

}  // namespace kvx::plain_pickle

namespace kvx::plain_pickle {

// How deep the values of a plain-data pickle may nest: far beyond any stored
// form of the system, far below what the interpreter's recursive hashing and
// comparing of nested values can take.
constexpr int MAX_DEPTH = 256;

// What a value measures: how deep it nests, and its weight, what hashing it
// or walking it item by item may take (parts held twice count twice).
struct Measure {
    int depth;
    int64_t weight;
};

// The record of one load (a capsule kept on the unpickler as _kvx_record):
// no value may weigh more than `budget`, and the hashing the load does and the
// arguments of its calls may together weigh no more.
object new_record(int64_t budget);
// Adds the opcodes that build containers (tuples, lists, dicts, sets), each
// refusing a value nested deeper than MAX_DEPTH or weighing too much before it
// is made or hashed.
void add_nesting_opcodes(nb::dict dispatch);
// What a value made of `parts` (one or two: a call's arguments and keywords, or
// a state) measures, refused past the limits; the weight of what the parts hold
// now is charged. Each part is now placed and no longer takes a stored state.
Measure made_of(handle unpickler, std::initializer_list<handle> parts);
// The same for a value made of the items of the list `items`.
Measure made_of_items(handle unpickler, handle items);
// Records what REDUCE, NEWOBJ, INST or OBJ made, measuring `m`; `awaits_state`
// when it may take one stored state.
void made(handle unpickler, handle obj, Measure m, bool awaits_state);
// Whether `obj` may take a stored state now: it was made by this load, no one
// else held it, it has not been placed in another value and has had no state.
// It may not take another.
bool take_state(handle unpickler, handle obj);
// After BUILD: `obj` holds a state measuring `m` (made_of the state).
void state_given(handle unpickler, handle obj, Measure m);
}  // namespace kvx::plain_pickle
