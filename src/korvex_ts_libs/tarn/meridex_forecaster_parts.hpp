// What the two sources of the statistical forecaster operator share.
#pragma once

#include "forecaster_ops_parts.hpp"

namespace kvx::tarn_ops {

inline const char *const MERIDEX_ALGORITHMS[] = {
    "hw", "arima", "bats", "autoforecaster", "hw_additive", "hw_multiplicative",
    "arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"};

object meridex_hyperparams();

}  // namespace kvx::tarn_ops
