"""Names of the statistical forecasting algorithms."""


class Forecasters:
    """The algorithm names the statistical forecaster accepts."""

    hw = "hw"
    arima = "arima"
    arma = "arma"
    bats = "bats"
    autoforecaster = "autoforecaster"
    arimax = "arimax"
    arimax_palr = "arimax_palr"
    arimax_rsar = "arimax_rsar"
    arimax_rar = "arimax_rar"
    arimax_dmlr = "arimax_dmlr"
