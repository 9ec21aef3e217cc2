# Every extension module of the package: one korvex_module() call each.
set(P src/korvex_ts_libs)

korvex_module(korvex_ts_libs.quill.estimators.utils.chronoseq
  ${P}/quill/estimators/utils/chronoseq.cpp)

korvex_module(korvex_ts_libs._testing.runtime_probe
  ${P}/_testing/runtime_probe.cpp)
