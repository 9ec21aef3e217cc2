// Documentation texts of the forecasting factories.
namespace forecasters_docs {

// The extern keyword gives each of these namespace-scope constants external linkage, which a const
// object would otherwise lack in C++, so other translation units can name them; both the
// characters and the pointer are constant. Each text follows the numpy docstring layout, where a
// section title sits on a dashed underline of the same length, such as "Parameters" over ten
// dashes.
extern const char *const load =
    "Load a stored forecasting model.\n\n"
    "Parameters\n----------\n"
    "path : str\n    Location of a model file written by the engine.\n\n"
    "Returns\n-------\n"
    "ForecastingModel\n    The model read from the file.\n\n"
    "Raises\n------\n"
    "ModelFormatError\n    When the file is not a model file the engine can read.";

// The defaults written in these texts, such as box_cox_transform=False, are description only, and
// nothing in this file applies them.
extern const char *const bats =
    "Create a BATS forecasting model.\n\n"
    "Parameters\n----------\n"
    "training_sample_size : int\n    Number of samples the model trains on.\n"
    "box_cox_transform : bool, default=False\n    Whether to apply a Box-Cox transformation.\n\n"
    "Returns\n-------\n"
    "ForecastingModel";

// The count of fourteen in the summary matches the fourteen parameter entries below it, so adding
// or removing a setting means editing both the list and that count. Most entries give only a name
// and type; season_selector, initialization_version and training_error_metric add an indented
// note.
extern const char *const build_hws =
    "Build a Holt-Winters algorithm from its fourteen settings.\n\n"
    "Parameters\n----------\n"
    "is_multiplicative : bool\n"
    "error_history_length : int\n"
    "use_full_error_history : bool\n"
    "num_held_out : int\n"
    "season_selector : engine season selector or None\n"
    "    With a selector, `samples_per_season` is the largest season length to detect.\n"
    "samples_per_season : int\n"
    "initial_training_seasons : int\n"
    "initial_training_samples : int\n"
    "initialization_version : object\n    Accepted and not used.\n"
    "force_initialization : bool\n"
    "is_damp : bool\n"
    "variance_scale_optimization : float\n"
    "training_error_metric : str or ErrorMetric\n"
    "    One of mae, mape, mapes, mase, mse, nrmse, rmse, smape, or an enum member.\n"
    "limit_parameter_search : bool\n\n"
    "Returns\n-------\n"
    "engine Holt-Winters algorithm\n\n"
    "Raises\n------\n"
    "TSErrorWithMessage\n    For an unknown error metric name.";

// The Raises section states two size limits: a season length above 1,000,000 samples or a training
// block above 100,000,000 values is a ValueError, while a season length or season count that is
// not a number is a TypeError.
extern const char *const hws =
    "Create a Holt-Winters forecasting model from keyword settings.\n\n"
    "Give either `samples_per_season` and `initial_training_seasons`, or\n"
    "`is_season_length` and `number_of_samples`.\n\n"
    "Parameters\n----------\n"
    "**kwargs\n"
    "    algorithm_type ('additive' or 'multiplicative'), damp,\n"
    "    variance_scale_optimization, training_error_metric, limit_parameter_search;\n"
    "    samples_per_season, initial_training_seasons, error_history_length,\n"
    "    use_full_error_history, compute_seasonality; or is_season_length and\n"
    "    number_of_samples.\n\n"
    "Returns\n-------\n"
    "ForecastingModel\n\n"
    "Raises\n------\n"
    "ValueError\n    When neither key set is given; when the season length is not a whole\n"
    "    number of samples up to 1,000,000; when `initial_training_seasons` is not a\n"
    "    whole number or makes a training block of more than 100,000,000 values.\n"
    "TypeError\n    When the season length or `initial_training_seasons` is not a number.";

// Several defaults here are -1 (min_training_data, p_max, d, q_max), and the text gives them no
// meaning, unlike arma below, whose p_max and q_max default to 5.
extern const char *const arima =
    "Create an ARIMA forecasting model.\n\n"
    "Parameters\n----------\n"
    "error_horizon_length : int, default=1\n"
    "use_full_error_history : bool, default=True\n"
    "force_model : bool, default=False\n"
    "min_training_data : int, default=-1\n"
    "p_min : int, default=0\n"
    "p_max : int, default=-1\n"
    "d : int, default=-1\n"
    "q_min : int, default=0\n"
    "q_max : int, default=-1\n\n"
    "Returns\n-------\n"
    "ForecastingModel";

extern const char *const arma =
    "Create an ARMA forecasting model.\n\n"
    "Parameters\n----------\n"
    "min_training_data : int, default=-1\n"
    "p_min : int, default=0\n"
    "p_max : int, default=5\n"
    "q_min : int, default=0\n"
    "q_max : int, default=5\n\n"
    "Returns\n-------\n"
    "ForecastingModel";

extern const char *const auto_select =
    "Create a forecasting model that selects among candidate models as it learns.\n\n"
    "Parameters\n----------\n"
    "min_training_data : int\n"
    "error_history_length : int, default=1\n\n"
    "Returns\n-------\n"
    "ForecastingModel";

// Returns AnomalyDetector, whereas the three detector texts after it return
// UpdatableAnomalyDetector; windowed_residual_anomaly_detector accepts either kind as its
// anomaly_detector.
extern const char *const anomaly_detector =
    "Create an anomaly detector with the given confidence.\n\n"
    "Parameters\n----------\n"
    "confidence : float\n\n"
    "Returns\n-------\n"
    "AnomalyDetector";

// Wraps a ForecastingModel; of its three parameters only update_anomalies has a default, True.
extern const char *const updatable_anomaly_detector =
    "Create a bounded anomaly detector around a forecasting model.\n\n"
    "Parameters\n----------\n"
    "model : ForecastingModel\n"
    "confidence : float\n"
    "update_anomalies : bool, default=True\n\n"
    "Returns\n-------\n"
    "UpdatableAnomalyDetector";

// Seven parameters, and only interpolator has a default, None.
extern const char *const windowed_knn_anomaly_detector =
    "Create a windowed nearest-neighbour anomaly detector.\n\n"
    "Parameters\n----------\n"
    "confidence : float\n"
    "k : int\n"
    "min_windows : int\n"
    "regular_interval : int\n"
    "window_size : int\n"
    "history_length : int\n"
    "interpolator : online interpolator or None, default=None\n\n"
    "Returns\n-------\n"
    "UpdatableAnomalyDetector";

extern const char *const windowed_residual_anomaly_detector =
    "Create a windowed detector that judges the residuals of a forecasting model.\n\n"
    "Parameters\n----------\n"
    "regular_interval : int\n"
    "window_size : int\n"
    "interpolator : online interpolator or None\n"
    "model : ForecastingModel\n"
    "anomaly_detector : AnomalyDetector or UpdatableAnomalyDetector\n\n"
    "Returns\n-------\n"
    "UpdatableAnomalyDetector";

// The return type is named PeriodPicker, and max_season_length=None is documented as having no
// maximum.
extern const char *const season_selector =
    "Create a season selector.\n\n"
    "Parameters\n----------\n"
    "sub_season_percent_delta : float, default=0.0\n"
    "max_season_length : int or None, default=None\n    None means no maximum.\n\n"
    "Returns\n-------\n"
    "PeriodPicker";

// A history_length of None is documented as using all observations.
extern const char *const var =
    "Create a vector-autoregression forecaster.\n\n"
    "Parameters\n----------\n"
    "history_length : int or None, default=None\n    None uses all observations.\n\n"
    "Returns\n-------\n"
    "engine vector-autoregression forecaster";

}  // namespace forecasters_docs
