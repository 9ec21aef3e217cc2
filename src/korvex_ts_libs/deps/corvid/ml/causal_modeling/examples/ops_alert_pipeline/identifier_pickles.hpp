// The per-window identifier datasets in their older form: the pickled
// identifier array, read on request only (allow_pickle) and as plain data.
// Shared by the feature runner's library and the merge program.
#pragma once

#include <kvx/runtime.hpp>

namespace kvx::alerts {

// The identifier rows held by the pickled bytes `raw` of dataset `key` of the
// file `path`, as a list; a clear ValueError when pickles were not allowed,
// when the bytes are not plain data, or when they hold no array or list.
object unpickle_identifier_rows(const Globals &g, handle raw, handle key, handle path, bool allow_pickle);

}  // namespace kvx::alerts
