// What the sources of app_adapter_halyard_features share.
#pragma once

#include <kvx/runtime.hpp>

namespace ahf {

using namespace kvx;

// A failed check that the encoder states as an assertion: the catalogued
// message `message_id` raised as an AssertionValueError (an AssertionError and
// a ValueError), or with `type_error` as an AssertionTypeError. The checks are
// made whatever the interpreter's -O setting.
[[noreturn]] void assertion_failed(const Globals &g, const char *message_id,
                                   std::vector<object> fill_ins = {}, bool type_error = false);

// Symbol dictionaries: learning and the dictionaries file.
object generate_capped_dict(const Globals &g, handle values, handle count_floor, handle verbose);
object generate_lookup_dicts(const Globals &g, handle alerts, handle version, handle count_floor,
                             handle verbose);
void require_filled(const Globals &g, handle self, handle dicts, handle count_floor, handle alerts);
void save(const Globals &g, handle self, handle f);
void load(const Globals &g, handle self, handle f, handle allow_pickle);

// The prefix of a resource part: its first RESOURCEFIELD_TAKE_NCHARS characters.
object prefix(const Globals &g, handle part);

}  // namespace ahf
