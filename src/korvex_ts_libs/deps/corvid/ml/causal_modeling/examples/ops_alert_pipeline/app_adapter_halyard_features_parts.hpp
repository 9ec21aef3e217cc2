// What the sources of app_adapter_halyard_features share.
#pragma once

#include <kvx/runtime.hpp>

namespace ahf {

using namespace kvx;

// AssertionError without a message (or with `text`), unless the interpreter runs with -O.
void check(bool ok, const char *text = nullptr);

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
