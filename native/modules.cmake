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
          ${P}/quill/transformers/preprocessing/lag_tensors_tables.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_windows.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_per_column.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_inverse.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_exogenous.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_feature_engine.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_features.cpp
          ${P}/quill/transformers/preprocessing/lag_tensors_docs.cpp
  KERNELS windows window_features)

korvex_module(korvex_ts_libs.utils.score SOURCES ${P}/utils/score.cpp ${P}/utils/score_file.cpp)
korvex_module(korvex_ts_libs.utils.table_checks SOURCES ${P}/utils/table_checks.cpp)
korvex_module(korvex_ts_libs.utils.fit_toolkit SOURCES ${P}/utils/fit_toolkit.cpp
  KERNELS stacked_accuracy)
korvex_module(korvex_ts_libs.meridex.meridex_utils
  SOURCES ${P}/meridex/meridex_utils.cpp ${P}/meridex/meridex_utils_seasons.cpp
          ${P}/meridex/meridex_utils_splits.cpp)
korvex_module(korvex_ts_libs.meridex.meridex_interpolator
  SOURCES ${P}/meridex/meridex_interpolator.cpp ${P}/meridex/meridex_interpolator_transform.cpp)
korvex_module(korvex_ts_libs.deps.corvid.forecasters
  SOURCES ${P}/deps/corvid/forecasters.cpp ${P}/deps/corvid/forecasters_docs.cpp)
korvex_module(korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers
  SOURCES ${P}/deps/corvid/functions/_live_forecast_gapfillers.cpp)
korvex_module(korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker
  SOURCES ${P}/deps/corvid/data_structures/forecasting/PeriodPicker.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.motif_scans
  SOURCES ${P}/deps/corvid/ml/motif_scans.cpp)
korvex_module(korvex_ts_libs.deps.corvid.data_structures.ml.sequence_mining.PatternAligner
  SOURCES ${P}/deps/corvid/data_structures/ml/sequence_mining/PatternAligner.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.clustering.wavecluster
  SOURCES ${P}/deps/corvid/ml/clustering/wavecluster.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.termweights
  SOURCES ${P}/deps/corvid/ml/termweights.cpp)

korvex_module(korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators
  SOURCES ${P}/quill/estimators/chronoseq/models/quill_estimators.cpp
          ${P}/quill/estimators/chronoseq/models/quill_estimators_setup.cpp
          ${P}/quill/estimators/chronoseq/models/quill_estimators_transforms.cpp
          ${P}/quill/estimators/chronoseq/models/quill_estimators_fit.cpp
          ${P}/quill/estimators/chronoseq/models/quill_estimators_predict.cpp
          ${P}/quill/estimators/chronoseq/models/quill_estimators_linear.cpp
          ${P}/quill/estimators/chronoseq/models/quill_estimators_intervals.cpp
          ${P}/quill/estimators/chronoseq/models/quill_estimators_ensemblers.cpp
  KERNELS value_transforms linear_recursion)
korvex_module(korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster
  SOURCES ${P}/quill/estimators/chronoseq/models/KavoForecaster.cpp
          ${P}/quill/estimators/chronoseq/models/KavoForecaster_common.cpp
          ${P}/quill/estimators/chronoseq/models/KavoForecaster_components.cpp
          ${P}/quill/estimators/chronoseq/models/KavoForecaster_fit.cpp
          ${P}/quill/estimators/chronoseq/models/KavoForecaster_forecast.cpp
  KERNELS trend_residual)

korvex_module(korvex_ts_libs.utils.split_bench
  SOURCES ${P}/utils/split_bench.cpp
          ${P}/utils/split_bench_time.cpp
          ${P}/utils/split_bench_checks.cpp
  KERNELS time_parse time_intervals)

korvex_module(korvex_ts_libs.quill.estimators.chronoseq.models.MKavoForecaster
  SOURCES ${P}/quill/estimators/chronoseq/models/MKavoForecaster.cpp
          ${P}/quill/estimators/chronoseq/models/MKavoForecaster_run.cpp)
korvex_module(korvex_ts_libs.sklearn.small_data_row_leveler_transformers
  SOURCES ${P}/sklearn/small_data_row_leveler_transformers.cpp
  KERNELS row_leveling)
korvex_module(korvex_ts_libs.sklearn.lagged_goal_estimators
  SOURCES ${P}/sklearn/lagged_goal_estimators.cpp
          ${P}/sklearn/lagged_goal_estimators_fit.cpp
          ${P}/sklearn/lagged_goal_estimators_roll.cpp
  KERNELS window_roll linear_fit)

set(CAUSAL ${P}/deps/corvid/ml/causal_modeling/algorithms)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.record_kinds
  SOURCES ${CAUSAL}/record_kinds.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.estimators
  SOURCES ${CAUSAL}/estimators.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest
  SOURCES ${CAUSAL}/CondIndepTest.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.brindle_utils
  SOURCES ${CAUSAL}/brindle_utils.cpp ${CAUSAL}/brindle_utils_phases.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.Brindle
  SOURCES ${CAUSAL}/Brindle.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.corpus_loaders
  SOURCES ${CAUSAL}/corpus_loaders.cpp ${CAUSAL}/corpus_loaders_files.cpp)

# The time-series engine's binding.
korvex_module(korvex_ts_libs.deps.corvid._engine
  SOURCES native/binding/corvid_engine.cpp
          native/binding/corvid_engine_coerce.cpp
          native/binding/corvid_engine_models.cpp
          native/binding/corvid_engine_support.cpp
          native/binding/corvid_engine_analytics.cpp
          native/binding/corvid_engine_mining.cpp
          native/binding/corvid_engine_kshape.cpp
  ENGINE)
korvex_module(korvex_ts_libs.quill.imputers.interpolators
  SOURCES ${P}/quill/imputers/interpolators.cpp
          ${P}/quill/imputers/interpolators_curve.cpp
          ${P}/quill/imputers/interpolators_lags.cpp
  KERNELS gap_fill lag_matrix smoothing_spline)
korvex_module(korvex_ts_libs.sklearn.compact_lag_shapers
  SOURCES ${P}/sklearn/compact_lag_shapers.cpp
  KERNELS lag_matrix)
korvex_module(korvex_ts_libs.quill.imputers.iterative_fill_plus
  SOURCES ${P}/quill/imputers/iterative_fill_plus.cpp)
korvex_module(korvex_ts_libs.quill.imputers.learned_gapfill
  SOURCES ${P}/quill/imputers/learned_gapfill.cpp
  KERNELS gap_fill)
korvex_module(korvex_ts_libs.quill.imputers.unrolled_gapfill
  SOURCES ${P}/quill/imputers/unrolled_gapfill.cpp
  KERNELS nearest_fill iterative_fill)

# Causal input adapters and the microservice-log dataset.
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.causal_feed_shims
  SOURCES ${CAUSAL}/causal_feed_shims.cpp ${CAUSAL}/causal_feed_shims_align.cpp
          ${CAUSAL}/causal_feed_shims_windows.cpp ${CAUSAL}/causal_feed_shims_pca.cpp
  KERNELS event_grid window_slots)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.datasets
  SOURCES ${CAUSAL}/datasets.cpp ${CAUSAL}/datasets_read.cpp ${CAUSAL}/datasets_test.cpp
  KERNELS json_lines)
set(CAUSAL_MODELS ${P}/deps/corvid/ml/causal_modeling/models)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.models.kelpnet
  SOURCES ${CAUSAL_MODELS}/kelpnet.cpp ${CAUSAL_MODELS}/kelpnet_train.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.kelp
  SOURCES ${CAUSAL}/kelp.cpp ${CAUSAL}/kelp_adapter.cpp ${CAUSAL}/kelp_fit.cpp
          ${CAUSAL}/kelp_store.cpp)
korvex_module(korvex_ts_libs.transforms.imputers
  SOURCES ${P}/transforms/imputers.cpp)
korvex_module(korvex_ts_libs.utils.gapfill_assist
  SOURCES ${P}/utils/gapfill_assist.cpp)
korvex_module(korvex_ts_libs.utils.stage_chain
  SOURCES ${P}/utils/stage_chain.cpp
          ${P}/utils/stage_chain_exogenous.cpp
          ${P}/utils/stage_chain_docs.cpp)

# The incident-alert pipeline.
set(ALERTS ${P}/deps/corvid/ml/causal_modeling/examples/ops_alert_pipeline)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.seq_recon_net
  SOURCES ${ALERTS}/seq_recon_net.cpp ${ALERTS}/seq_recon_net_losses.cpp
          ${ALERTS}/seq_recon_net_graph.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.app_adapter_halyard_features
  SOURCES ${ALERTS}/app_adapter_halyard_features.cpp
          ${ALERTS}/app_adapter_halyard_features_dicts.cpp
          ${ALERTS}/word_tokens.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.live_window_recon_service
  SOURCES ${ALERTS}/live_window_recon_service.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.test_seq_recon_net
  SOURCES ${ALERTS}/test_seq_recon_net.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.bundle_vectorizer
  SOURCES ${ALERTS}/bundle_vectorizer.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.shared_bits
  SOURCES ${ALERTS}/shared_bits.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.flat_recon_graph
  SOURCES ${ALERTS}/flat_recon_graph.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.live_flat_recon_service
  SOURCES ${ALERTS}/live_flat_recon_service.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.trait_join_console
  SOURCES ${ALERTS}/trait_join_console.cpp
          ${ALERTS}/identifier_pickles.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.recon_train_console
  SOURCES ${ALERTS}/recon_train_console.cpp ${ALERTS}/recon_train_console_run.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.halyard_features_cli_runner
  SOURCES ${ALERTS}/halyard_features_cli_runner.cpp
          ${ALERTS}/halyard_features_cli_runner_file.cpp
          ${ALERTS}/halyard_features_cli_runner_program.cpp
          ${ALERTS}/identifier_pickles.cpp)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.mmd
  SOURCES ${ALERTS}/mmd.cpp KERNELS mmd)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.alert_similarity_index
  SOURCES ${ALERTS}/alert_similarity_index.cpp ${ALERTS}/alert_similarity_index_db.cpp
          ${ALERTS}/alert_similarity_index_cache.cpp ${ALERTS}/alert_similarity_index_search.cpp
          ${ALERTS}/alert_similarity_index_main.cpp
  KERNELS window_search)
korvex_module(korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.triage_console
  SOURCES ${ALERTS}/triage_console.cpp ${ALERTS}/triage_console_incidents.cpp
          ${ALERTS}/triage_console_files.cpp ${ALERTS}/word_tokens.cpp)

# Operators of the transformers, imputers and regressors.
set(TARN ${P}/tarn)
korvex_module(korvex_ts_libs.tarn.compact_lag_shaper SOURCES ${TARN}/compact_lag_shaper.cpp)
korvex_module(korvex_ts_libs.tarn.window_shaper_mts SOURCES ${TARN}/window_shaper_mts.cpp)
korvex_module(korvex_ts_libs.tarn.window_row_leveler_mts SOURCES ${TARN}/window_row_leveler_mts.cpp)
korvex_module(korvex_ts_libs.tarn.row_leveler SOURCES ${TARN}/row_leveler.cpp)
korvex_module(korvex_ts_libs.tarn.row_leveler_mts SOURCES ${TARN}/row_leveler_mts.cpp)
korvex_module(korvex_ts_libs.tarn.window_row_leveler_uts SOURCES ${TARN}/window_row_leveler_uts.cpp)
korvex_module(korvex_ts_libs.tarn.fill SOURCES ${TARN}/fill.cpp)
korvex_module(korvex_ts_libs.tarn.cubic SOURCES ${TARN}/cubic.cpp)
korvex_module(korvex_ts_libs.tarn.unrolled_cycler SOURCES ${TARN}/unrolled_cycler.cpp)
korvex_module(korvex_ts_libs.tarn.lagfit_search SOURCES ${TARN}/lagfit_search.cpp)
korvex_module(korvex_ts_libs.tarn.blend_learner SOURCES ${TARN}/blend_learner.cpp)

# Operators of the estimators and forecasters.
korvex_module(korvex_ts_libs.tarn.kavo_forecaster SOURCES ${TARN}/kavo_forecaster.cpp)
korvex_module(korvex_ts_libs.tarn.mkavo_forecaster SOURCES ${TARN}/mkavo_forecaster.cpp)
korvex_module(korvex_ts_libs.tarn.unroll_blender SOURCES ${TARN}/unroll_blender.cpp)
korvex_module(korvex_ts_libs.tarn.difference_unroll_blender SOURCES ${TARN}/difference_unroll_blender.cpp)
korvex_module(korvex_ts_libs.tarn.localized_unroll_blender SOURCES ${TARN}/localized_unroll_blender.cpp)
korvex_module(korvex_ts_libs.tarn.korvex_window_transformed_target_regressor
  SOURCES ${TARN}/korvex_window_transformed_target_regressor.cpp)
korvex_module(korvex_ts_libs.tarn.korvex_windowed_wrapped_regressor
  SOURCES ${TARN}/korvex_windowed_wrapped_regressor.cpp)
korvex_module(korvex_ts_libs.tarn.korvex_stage_chain SOURCES ${TARN}/korvex_stage_chain.cpp)
korvex_module(korvex_ts_libs.tarn.meridex_forecaster
  SOURCES ${TARN}/meridex_forecaster.cpp ${TARN}/meridex_forecaster_schema.cpp)
korvex_module(korvex_ts_libs.meridex.meridex_forecasters
  SOURCES ${P}/meridex/meridex_forecasters.cpp ${P}/meridex/meridex_forecasters_factory.cpp
          ${P}/meridex/meridex_forecasters_fit.cpp ${P}/meridex/meridex_forecasters_predict.cpp
          ${P}/meridex/meridex_forecasters_state.cpp)
