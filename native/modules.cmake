# Every extension module of the package: one korvex_module() call each,
#   korvex_module(<dotted.name> SOURCES <sources>... [KERNELS <area>...] [ENGINE])
# naming the kernel areas (native/kernels) the module calls, if any.
set(P src/korvex_ts_libs)

korvex_module(korvex_ts_libs.quill.estimators.utils.chronoseq
  SOURCES ${P}/quill/estimators/utils/chronoseq.cpp)

korvex_module(korvex_ts_libs._testing.runtime_probe
  SOURCES ${P}/_testing/runtime_probe.cpp)

korvex_module(korvex_ts_libs.quill.transformers.preprocessing.lag_tensors
  SOURCES ${P}/quill/transformers/preprocessing/lag_tensors.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_features.cpp
  KERNELS windows window_features)

korvex_module(korvex_ts_libs.utils.score SOURCES ${P}/utils/score.cpp)
korvex_module(korvex_ts_libs.utils.fit_toolkit SOURCES ${P}/utils/fit_toolkit.cpp
  KERNELS stacked_accuracy)
korvex_module(korvex_ts_libs.meridex.meridex_utils SOURCES ${P}/meridex/meridex_utils.cpp)
korvex_module(korvex_ts_libs.deps.corvid.forecasters SOURCES ${P}/deps/corvid/forecasters.cpp)
korvex_module(korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers
  SOURCES ${P}/deps/corvid/functions/_live_forecast_gapfillers.cpp)
korvex_module(korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker
  SOURCES ${P}/deps/corvid/data_structures/forecasting/PeriodPicker.cpp)

korvex_module(korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators
  SOURCES ${P}/quill/estimators/chronoseq/models/quill_estimators.cpp
  KERNELS value_transforms)
korvex_module(korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster
  SOURCES ${P}/quill/estimators/chronoseq/models/KavoForecaster.cpp
  KERNELS trend_residual)
