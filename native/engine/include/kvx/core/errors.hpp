// Exception types of the engine. The binding maps each to one Python exception:
// FormatError -> ModelFormatError, ArgumentError -> ValueError, TypeMismatch -> TypeError,
// IndexOutOfRange -> IndexError, InvariantError -> RuntimeError.
#pragma once

#include <stdexcept>
#include <string>

namespace kvx {

// A model blob that is corrupt, truncated or newer than this engine.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad argument value (wrong length, out of range).
struct ArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A value of the wrong kind (a handle of another model family, ...).
struct TypeMismatch : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct IndexOutOfRange : std::out_of_range {
    using std::out_of_range::out_of_range;
};

// An internal consistency check failed; reported, never a crash.
struct InvariantError : std::logic_error {
    using std::logic_error::logic_error;
};

}  // namespace kvx
