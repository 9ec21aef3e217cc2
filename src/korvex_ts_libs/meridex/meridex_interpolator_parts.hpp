// What the sources of meridex_interpolator share.
#pragma once

#include <kvx/runtime.hpp>

namespace meridex_interpolator {

using kvx::Globals;
using kvx::handle;
using kvx::object;

// MeridexInterpolator.transform (meridex_interpolator_transform.cpp)
object transform(const Globals &g, handle self, handle X);

// The interpolators module of the time-series package, or the import error
// raised when the package could not be imported.
object interpolators_module(const Globals &g, handle self);

}  // namespace meridex_interpolator
