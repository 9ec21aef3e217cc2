// Row-levelling transformers for small data: look-back windows of a
// multi-series table, and per-row (per-series block) standardisation of window
// rows with the inverse map for predictions made on the standardised rows.
//
// Every transform returns the window pair (inputs, targets); the targets are
// None when no y is given. The centring transformers keep the statistics of
// the rows their last fit_transform centred, so inverse_transform maps
// predictions for those rows back: such an object serves one caller at a time.
#include <kvx/kernels/row_leveling.hpp>
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

namespace {

// Two-dimensional float64 copy-free view of a table; a vector is one column.
object table(handle X) {
    object a = as_f64(X);
    // A one-dimensional input becomes a single column, so a vector of 5 values gets shape (5, 1)
    // and every kernel can read rows and columns alike; -1 lets numpy infer the row count.
    if (length(a.attr("shape")) == 1) a = a.attr("reshape")(-1, 1);
    return a;
}

// The table of an input X, after the package's shared check has refused what
// is not a table of numbers (None, a mapping, a text, a single value, more than
// two dimensions, a column of texts).
object input_table(const Globals &g, handle X) {
    // The shared check runs before any conversion, so a refused input raises that check's error
    // and nothing is reshaped.
    g["check_table"](X);
    return table(X);
}

int64_t positive(const Globals &g, handle v, const char *id) {
    // bool is refused on its own because True is an Integral equal to 1 and would otherwise pass;
    // anything else not Integral, or below 1, raises the given message id with the value.
    if (PyBool_Check(v.ptr()) || !is_instance(v, g["numbers"].attr("Integral")) ||
        to_int64(v) < 1)
        raise_message(g, ValueError(), id, {nb::borrow(v)});
    return to_int64(v);
}

// ---------------------------------------------------------------------------
// Windows

// With y: one row per window whose look-back and next h targets lie in the
// table. Without y: one row per table row, early rows edge-padded.
object window_pair(handle Xin, handle yin, int64_t L, int64_t h) {
    object X = table(Xin);
    View xv = view(X);
    // n table rows and m series columns.
    const int64_t n = xv.shape[0], m = xv.shape[1];
    if (is_none(yin)) {
        // Without targets every one of the n table rows gets a window of m * L values: offset 0
        // and count n cover the whole table.
        auto [out, ov] = empty_f64({(Py_ssize_t)n, (Py_ssize_t)(m * L)});
        without_gil([&] { K::mts_windows(xv.f64(), n, m, L, 0, n, ov.f64()); });
        return nb::make_tuple(out, none());
    }
    object Y = table(yin);
    View yv = view(Y);
    // Targets must have one row per table row; the message follows scikit-learn's wording for
    // inconsistent sample counts.
    if (yv.shape[0] != n)
        raise(ValueError(), "Found input variables with inconsistent numbers of samples: [" +
                                std::to_string(n) + ", " + std::to_string(yv.shape[0]) + "]");
    const int64_t k = yv.shape[1];
    // A window needs L look-back rows and h following target rows, so n = 20, L = 10, h = 1 gives
    // 20 - 10 - 1 + 1 = 10 windows ending on rows 9 to 18; a table of fewer than L + h rows gives
    // count 0 and zero-row arrays instead of a negative shape.
    const int64_t count = std::max<int64_t>(0, n - L - h + 1);
    auto [Xw, wv] = empty_f64({(Py_ssize_t)count, (Py_ssize_t)(m * L)});
    // k target series times h steps per target row.
    auto [yw, tv] = empty_f64({(Py_ssize_t)count, (Py_ssize_t)(k * h)});
    // Both kernels run with the GIL released; they touch only the raw buffers of the views, and X,
    // Y, Xw and yw stay referenced in this frame while they run.
    without_gil([&] {
        // Offset L - 1 makes the first window end on the first row with a full look-back, and the
        // targets use the same offset and count, so rows of Xw and yw pair up one to one.
        K::mts_windows(xv.f64(), n, m, L, L - 1, count, wv.f64());
        K::mts_targets(yv.f64(), n, k, h, L - 1, count, tv.f64());
    });
    return nb::make_tuple(Xw, yw);
}

object window_lookback(handle self) {
    object L = self.attr("lookback_window");
    // An unset lookback_window means 10; the parameter itself is left as given.
    return is_none(L) ? object(nb::int_(10)) : nb::borrow(L);
}

object window_fit(const Globals &g, handle self, handle X) {
    // Only the checked lookback is stored with a trailing underscore, which check_is_fitted looks
    // for; prediction_horizon is checked here, but transform reads the parameter again.
    self.attr("lookback_window_") =
        nb::int_(positive(g, window_lookback(self), "KORVEXTSLIBS0448E"));
    positive(g, self.attr("prediction_horizon"), "KORVEXTSLIBS0452E");
    // Only X's column count is learnt, yet a non-table X is still refused at fit time.
    self.attr("n_features_in_") = input_table(g, X).attr("shape")[1];
    return nb::borrow(self);
}

void require_fitted(const Globals &g, handle self) {
    g["check_is_fitted"](self);
}

object window_transform(const Globals &g, handle self, handle X, handle y) {
    // Raises before any window is built when fit has not run on this object.
    require_fitted(g, self);
    return window_pair(input_table(g, X), y, to_int64(self.attr("lookback_window_")),
                       to_int64(self.attr("prediction_horizon")));
}

// ---------------------------------------------------------------------------
// Centring

// Block width of the centred rows: lookback_window, or the whole row.
int64_t block_width(const Globals &g, handle self, int64_t width) {
    // StandardRowMeanCenter has no lookback_window attribute, so it, like an unset one, takes the
    // whole row as one block.
    if (!has_attr(self, "lookback_window") || is_none(self.attr("lookback_window"))) return width;
    int64_t L = positive(g, self.attr("lookback_window"), "KORVEXTSLIBS0448E");
    // The row must split into equal blocks: width 30 with L = 10 gives 3 blocks, while width 25
    // raises with both numbers.
    if (width % L != 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0449E", {nb::int_(width), nb::int_(L)});
    return L;
}

// The noise source of one call: an integer seed (the default) or a seed
// sequence gives a new generator seeded with it, so every call with the same
// rows draws the same noise; a Generator or RandomState is used as it is; None
// is numpy's global RandomState, as scikit-learn reads it (reproducible after
// numpy.random.seed).
object noise_source(const Globals &g, handle random_state) {
    object random = numpy().attr("random");
    if (is_none(random_state) || is_instance(random_state, random.attr("RandomState")))
        return g["check_random_state"](random_state);
    return random.attr("default_rng")(random_state);
}

object noise_for(const Globals &g, handle self, handle X) {
    // Noise is drawn only when add_noise is truthy and noise_var is above 0; a zero or negative
    // variance draws nothing.
    if (!truthy(self.attr("add_noise")) || !lt(nb::float_(0.0), self.attr("noise_var")))
        return none();
    object rng = noise_source(g, self.attr("random_state"));
    object sd = numpy().attr("sqrt")(self.attr("noise_var"));
    // One normal draw per cell of X with deviation sqrt(noise_var), e.g. noise_var 1e-05 gives a
    // deviation of about 0.00316.
    return as_f64(rng.attr("normal")(0.0, sd, X.attr("shape")));
}

// (centred rows, centred targets, mean, scale) of the rows of X.
std::array<object, 4> centre(const Globals &g, handle self, handle Xin, handle yin) {
    object X = input_table(g, Xin);
    View xv = view(X);
    const int64_t rows = xv.shape[0], width = xv.shape[1];
    // A zero-width table is forced to L = 1 so that blocks = 0 / 1 = 0, instead of dividing by a
    // whole-row width of 0.
    const int64_t L = width == 0 ? 1 : block_width(g, self, width);
    const int64_t blocks = width / L;
    object noise = noise_for(g, self, X);
    // A default View has no data, which the kernel call below turns into a null noise pointer.
    View nv = is_none(noise) ? View() : view(noise);
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)width});
    // One mean and one scale per row and block, so 11 window rows of 3 series give (11, 3) arrays.
    auto [mean, mv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)blocks});
    auto [scale, sv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)blocks});
    without_gil([&] {
        K::standardise_blocks(xv.f64(), rows, blocks, L, nv.data ? nv.f64() : nullptr, mv.f64(),
                              sv.f64(), ov.f64());
    });
    object yc = none();
    if (!is_none(yin)) {
        object Y = table(yin);
        View yv = view(Y);
        if (yv.shape[0] != rows)
            raise_message(g, ValueError(), "KORVEXTSLIBS0450E",
                          {nb::int_(rows), nb::int_(yv.shape[0])});
        // blocks == 0 is tested first so the modulo never divides by zero; y must split into equal
        // parts per block, e.g. 6 columns over 3 blocks give w = 2 target values per block.
        if (blocks == 0 || yv.shape[1] % blocks != 0)
            raise_message(g, ValueError(), "KORVEXTSLIBS0451E",
                          {nb::int_(yv.shape[1]), nb::int_(blocks)});
        const int64_t w = yv.shape[1] / blocks;
        auto [yo, yov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)yv.shape[1]});
        without_gil([&] {
            // Each target block is mapped with the mean and scale of the same row and block; true
            // picks the forward direction, which inverse undoes with false.
            K::map_blocks(yv.f64(), rows, blocks, w, mv.f64(), sv.f64(), true, yov.f64());
        });
        yc = yo;
    }
    return {out, yc, mean, scale};
}

object centre_transform(const Globals &g, handle self, handle X, handle y) {
    // Statistics are computed and dropped here, so transform needs no fit and leaves row_mean_ and
    // row_scale_ as they are.
    auto c = centre(g, self, X, y);
    return nb::make_tuple(c[0], c[1]);
}

object centre_fit_transform(const Globals &g, handle self, handle X, handle y) {
    auto c = centre(g, self, X, y);
    // Replaces the statistics of any earlier fit, so inverse_transform afterwards expects
    // predictions for exactly these rows.
    self.attr("row_mean_") = c[2];
    self.attr("row_scale_") = c[3];
    // table(X) converts X again only to read its column count, 1 for a vector.
    self.attr("n_features_in_") = table(X).attr("shape")[1];
    return nb::make_tuple(c[0], c[1]);
}

// fit learns the statistics of the rows of X; y is accepted (a pipeline hands
// it to every step) but its levelled form is not needed, so it is not checked.
object centre_fit(const Globals &g, handle self, handle X, handle) {
    // None for y skips the target checks and mapping.
    centre_fit_transform(g, self, X, none());
    return nb::borrow(self);
}

object inverse(const Globals &g, handle self, handle yin) {
    require_fitted(g, self);
    object Y = table(yin);
    View yv = view(Y);
    // The stored means fix the shape y must have: after fitting 11 rows of 3 blocks, y needs 11
    // rows and a column count divisible by 3.
    View mv = view(self.attr("row_mean_")), sv = view(self.attr("row_scale_"));
    const int64_t rows = mv.shape[0], blocks = mv.shape[1];
    if (yv.shape[0] != rows)
        raise_message(g, ValueError(), "KORVEXTSLIBS0450E", {nb::int_(rows), nb::int_(yv.shape[0])});
    if (blocks == 0 || yv.shape[1] % blocks != 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0451E",
                      {nb::int_(yv.shape[1]), nb::int_(blocks)});
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)yv.shape[1]});
    without_gil([&] {
        // false selects the inverse of the target mapping in centre, with columns / blocks values
        // per block.
        K::map_blocks(yv.f64(), rows, blocks, yv.shape[1] / blocks, mv.f64(), sv.f64(), false,
                      ov.f64());
    });
    return out;
}

// ---------------------------------------------------------------------------
// Windows followed by centring

// With y the windows are those whose targets lie in the table; fit alone
// (levelled_targets false) levels only the windows, not their targets.
object window_centre(const Globals &g, handle self, handle X, handle y, bool fit, bool uts,
                     bool levelled_targets = true) {
    object Xt = input_table(g, X);
    // The single-series variant refuses a table of more than one column before any window is
    // built.
    if (uts && nb::cast<Py_ssize_t>(Xt.attr("shape")[1]) != 1)
        raise(ValueError(), "Expected a single series (one column), got " +
                                to_str(Xt.attr("shape")[1]) + " columns.");
    // Both parameters are checked on every call, since this path keeps no fitted copy of them and
    // transform needs no prior fit.
    int64_t L = positive(g, self.attr("lookback_window"), "KORVEXTSLIBS0448E");
    int64_t h = positive(g, self.attr("prediction_horizon"), "KORVEXTSLIBS0452E");
    // Centring sees window rows: m series with L = 10 give rows of 10 * m values, which
    // block_width splits into m blocks of 10, and k * h target columns split into h per block when
    // k = m.
    auto [Xw, yw] = unpack<2>(window_pair(Xt, y, L, h));
    if (fit) {
        self.attr("n_features_in_") = Xt.attr("shape")[1];
        // fit passes None for the targets, so only the statistics of this X's windows are learnt,
        // and inverse_transform will expect that many rows.
        return centre_fit_transform(g, self, Xw, levelled_targets ? object(yw) : none());
    }
    // Without y the windows are edge-padded, one per table row, and the targets stay None.
    return centre_transform(g, self, Xw, yw);
}

const char *const kWindowDoc =
    "Look-back windows of a multi-series table.\n\n"
    "A window row holds, series by series in column order, the last\n"
    "`lookback_window` values of each series, oldest first.\n\n"
    "Parameters\n----------\n"
    "lookback_window : int or None, default=None\n"
    "    Values per series in a window; None uses 10.\n"
    "prediction_horizon : int, default=1\n"
    "    Future values per series in a target row.\n";
const char *const kRowDoc =
    "Standardise every row on its own: subtract its mean, divide by its deviation.\n\n"
    "Parameters\n----------\n"
    "add_noise : bool, default=True\n"
    "    Add zero-mean Gaussian noise to rows of zero deviation before standardising.\n"
    "noise_var : float, default=1e-05\n    Variance of that noise.\n"
    "random_state : int, Generator, RandomState or None, default=42\n"
    "    Seed of the noise; None draws from numpy's global RandomState.\n";
const char *const kRowMTSDoc =
    "Standardise every series block of a window row on its own.\n\n"
    "Parameters\n----------\n"
    "lookback_window : int or None, default=None\n"
    "    Width of one series block; None treats the whole row as one block.\n"
    "random_state : int, Generator, RandomState or None, default=42\n"
    "    Seed of the noise; None draws from numpy's global RandomState.\n"
    "add_noise : bool, default=True\n"
    "    Add zero-mean Gaussian noise to blocks of zero deviation before standardising.\n"
    "noise_var : float, default=1e-05\n    Variance of that noise.\n";
const char *const kWindowRowDoc =
    "Look-back windows of a table, each series block standardised on its own.\n\n"
    "Parameters\n----------\n"
    "lookback_window : int, default=10\n    Values per series in a window.\n"
    "prediction_horizon : int, default=1\n    Future values per series in a target row.\n"
    "random_state : int, Generator, RandomState or None, default=42\n"
    "    Seed of the noise; None draws from numpy's global RandomState.\n"
    "add_noise : bool, default=True\n"
    "    Add zero-mean Gaussian noise to blocks of zero deviation before standardising.\n"
    "noise_var : float, default=1e-05\n    Variance of that noise.\n";
const char *const kTransformDoc =
    "Transform a table (and its targets) into the window pair.\n\n"
    "Parameters\n----------\nX : array-like of shape (n_samples, n_columns)\n"
    "y : array-like, optional\n\n"
    "Returns\n-------\ntuple\n    (inputs, targets); targets is None without y.\n";
const char *const kFitDoc =
    "Fit on a table.\n\nParameters\n----------\nX : array-like\ny : array-like, optional\n\n"
    "Returns\n-------\nself\n";
const char *const kInverseDoc =
    "Map predictions for the rows of the last `fit_transform` back to their scale.\n\n"
    "Parameters\n----------\ny : array-like of shape (n_rows, k * n_blocks)\n"
    "    k values per series block, block by block.\n\n"
    "Returns\n-------\nndarray of the shape of `y`\n";

// fit and fit_transform both store the statistics inverse_transform reads, so predictions map back
// against the rows of whichever ran last.
void centring_methods(Class &c, const Globals &g) {
    c.def("fit", {arg("X"), arg_none("y")},
          [g](handle self, handle X, handle y) { return centre_fit(g, self, X, y); }, kFitDoc)
        .def("transform", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle y) { return centre_transform(g, self, X, y); },
             kTransformDoc)
        .def("fit_transform", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle y) { return centre_fit_transform(g, self, X, y); },
             kTransformDoc)
        .def("inverse_transform", {arg("y")},
             [g](handle self, handle y) { return inverse(g, self, y); }, kInverseDoc);
}

void window_centring_methods(Class &c, const Globals &g, bool uts) {
    // fit runs the full fitting path with levelled_targets false, discards the pair and returns
    // the estimator.
    c.def("fit", {arg("X"), arg_none("y")},
          [g, uts](handle self, handle X, handle y) {
              window_centre(g, self, X, y, true, uts, false);
              return nb::borrow(self);
          },
          kFitDoc)
        .def("transform", {arg("X"), arg_none("y")},
             [g, uts](handle self, handle X, handle y) {
                 return window_centre(g, self, X, y, false, uts);
             },
             kTransformDoc)
        .def("fit_transform", {arg("X"), arg_none("y")},
             [g, uts](handle self, handle X, handle y) {
                 return window_centre(g, self, X, y, true, uts);
             },
             kTransformDoc)
        .def("inverse_transform", {arg("y")},
             [g](handle self, handle y) { return inverse(g, self, y); }, kInverseDoc);
}

}  // namespace

// The imports bind the module globals that the helpers above read through g at call time, such as
// check_table and check_random_state.
KVX_MODULE(small_data_row_leveler_transformers,
           "korvex_ts_libs.sklearn.small_data_row_leveler_transformers") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_as(m, "numbers", "numbers");
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "sklearn.utils.validation", {"check_is_fitted"});
    import_from(m, "sklearn.utils", {"check_random_state"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    Class w(m, "WindowTransformerMTS", {g["BaseEstimator"]}, kWindowDoc);
    // lookback_window defaults to None, which fit reads as 10; prediction_horizon defaults to 1.
    w.init_storing({arg_none("lookback_window"), arg("prediction_horizon", 1)})
        .def("fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { return window_fit(g, self, X); }, kFitDoc)
        .def("transform", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle y) { return window_transform(g, self, X, y); },
             kTransformDoc)
        .def("fit_transform", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle y) {
                 // fit_transform checks X twice, once in fit and again in transform.
                 window_fit(g, self, X);
                 return window_transform(g, self, X, y);
             },
             kTransformDoc);
    w.finish();

    Class r(m, "StandardRowMeanCenter", {g["BaseEstimator"]}, kRowDoc);
    // No lookback_window parameter, so every row is standardised as one block.
    r.init_storing({arg("add_noise", true), arg("noise_var", 1e-05), arg("random_state", 42)});
    centring_methods(r, g);
    r.finish();

    Class rm(m, "StandardRowMeanCenterMTS", {g["BaseEstimator"]}, kRowMTSDoc);
    rm.init_storing({arg_none("lookback_window"), arg("random_state", 42), arg("add_noise", true),
                     arg("noise_var", 1e-05)});
    centring_methods(rm, g);
    rm.finish();

    Class wm(m, "WindowStandardRowMeanCenterMTS", {g["BaseEstimator"]}, kWindowRowDoc);
    // Here lookback_window defaults to 10, and None is refused by positive, unlike in the window
    // transformer.
    wm.init_storing({arg("lookback_window", 10), arg("prediction_horizon", 1),
                     arg("random_state", 42), arg("add_noise", true), arg("noise_var", 1e-05)});
    window_centring_methods(wm, g, false);
    wm.finish();

    Class wu(m, "WindowStandardRowMeanCenterUTS", {g["BaseEstimator"]},
             "The same as WindowStandardRowMeanCenterMTS for a single series.\n\n"
             "Parameters\n----------\n"
             "lookback_window : int, default=10\n"
             "prediction_horizon : int, default=1\n"
             "random_state : int, Generator, RandomState or None, default=42\n"
             "add_noise : bool, default=True\n"
             "noise_var : float, default=1e-05\n");
    wu.init_storing({arg("lookback_window", 10), arg("prediction_horizon", 1),
                     arg("random_state", 42), arg("add_noise", true), arg("noise_var", 1e-05)});
    // The same methods with the single-column check switched on.
    window_centring_methods(wu, g, true);
    wu.finish();
}
