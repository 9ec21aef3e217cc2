// What the sources of halyard_features_cli_runner share.
#pragma once

#include <kvx/runtime.hpp>

#include "identifier_pickles.hpp"

namespace hfr {

using namespace kvx;

// AssertionError without a message, unless the interpreter runs with -O.
void check(bool ok);

// Alerts whose constrained fields contain the required values (and the report).
object filter_alerts(const Globals &g, handle alerts, handle constraints, handle verbose);

// The per-window identifier datasets: a list as UTF-8 JSON text in a uint8 array.
// The older form, the pickled identifier array, is read on request only
// (allow_pickle), as plain data.
void write_info(const Globals &g, handle h5file, handle key, handle info);
object read_info(const Globals &g, handle h5file, handle key, bool allow_pickle);
bool pickled_info(handle raw);  // the bytes of a dataset in the older form
// json.dumps `default`: numpy scalars as plain numbers.
object json_default(const Globals &g, handle value);

// Chronological train/dev/test split of the window array; each partition's Y
// is a copy of its X.
object partition_features(const Globals &g, handle F, handle rd, handle rt, handle verbose);

// Writes the encoder dictionaries (unless `fe` is None) and the HDF5 feature
// file, each through a temporary file renamed into place.
void write_outputs(const Globals &g, handle D, handle alerts_ofn, handle fe, handle dicts_ofn,
                   bool verbose);

// The feature-extraction program on a command line; returns the exit status.
int64_t run_main(const Globals &g, handle argv);

}  // namespace hfr
