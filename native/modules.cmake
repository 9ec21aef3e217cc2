# Every extension module of the package: one korvex_module() call each.
set(P src/korvex_ts_libs)

korvex_module(korvex_ts_libs.quill.estimators.utils.chronoseq
  ${P}/quill/estimators/utils/chronoseq.cpp)

korvex_module(korvex_ts_libs._testing.runtime_probe
  ${P}/_testing/runtime_probe.cpp)

korvex_module(korvex_ts_libs.quill.transformers.preprocessing.lag_tensors
  ${P}/quill/transformers/preprocessing/lag_tensors.cpp
  ${P}/quill/transformers/preprocessing/lag_tensors_features.cpp)

korvex_module(korvex_ts_libs.utils.score ${P}/utils/score.cpp ${P}/utils/score_file.cpp)
korvex_module(korvex_ts_libs.utils.fit_toolkit ${P}/utils/fit_toolkit.cpp)
korvex_module(korvex_ts_libs.meridex.meridex_utils ${P}/meridex/meridex_utils.cpp)
korvex_module(korvex_ts_libs.deps.corvid.forecasters ${P}/deps/corvid/forecasters.cpp)
korvex_module(korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers
  ${P}/deps/corvid/functions/_live_forecast_gapfillers.cpp)
korvex_module(korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker
  ${P}/deps/corvid/data_structures/forecasting/PeriodPicker.cpp)

korvex_module(korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators
  ${P}/quill/estimators/chronoseq/models/quill_estimators.cpp)
korvex_module(korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster
  ${P}/quill/estimators/chronoseq/models/KavoForecaster.cpp
  ${P}/quill/estimators/chronoseq/models/KavoForecaster_common.cpp
  ${P}/quill/estimators/chronoseq/models/KavoForecaster_components.cpp
  ${P}/quill/estimators/chronoseq/models/KavoForecaster_fit.cpp
  ${P}/quill/estimators/chronoseq/models/KavoForecaster_forecast.cpp)
