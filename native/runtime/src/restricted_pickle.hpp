// What the sources of the plain-data pickle reader share.
#pragma once

#include "kvx/runtime.hpp"

#include <string>

namespace kvx::plain_pickle {

// The object a plain-data pickle may name as module.name (a class, a function,
// or pandas' missing value), or an invalid object when it may not name it.
// Only listed names are imported; names pandas has moved are followed.
object admitted_global(std::string mod, std::string name);

}  // namespace kvx::plain_pickle
