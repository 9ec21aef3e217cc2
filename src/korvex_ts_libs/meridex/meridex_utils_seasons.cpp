// Season detection through the season selector, and the training sizes of the
// Holt-Winters, BATS and ARIMA models derived from a series length and its
// seasons.
#include "meridex_utils_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace meridex {

namespace {

object py_min(handle a, handle b) { return builtin("min")(a, b); }
object py_max(handle a, handle b) { return builtin("max")(a, b); }
object as_int(handle value) { return builtin("int")(value); }

}  // namespace

// The longest detected season and the list of all, ascending. A failure of the
// detection (no package, no selector, an empty answer) gives -1 and is logged
// as a warning; interrupts and exits pass through.
object get_regular_season_periodicity(const Globals &g, handle X, handle md_context_in,
                                      handle sub_season_percent_delta, handle max_num_seasons) {
    object per = nb::int_(-1);
    object seasons = none();
    try {
        object md_context = nb::borrow(md_context_in);
        if (eq(md_context, none())) {
            set_item(g["os"].attr("environ"), nb::str("CORVID_LAZY_JVM"), nb::str("true"));
            md_context = import("korvex_ts_libs.deps.corvid");
        }
        object selector = md_context.attr("forecasters").attr("season_selector")(
            sub_season_percent_delta);
        seasons = selector.attr("get_multi_season_length")(max_num_seasons, X);
        seasons.attr("sort")();
        per = item(seasons, -1);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        g["logger"].attr("warning")("Cannot find seasons");
    }
    return nb::make_tuple(per, seasons);
}

object get_init_samples(handle cls, handle X, handle md_context, handle init_perc,
                        handle upper_limit, handle lower_limit) {
    object l = nb::int_(length(X));
    auto [per, seasons] = unpack<2>(
        cls.attr("get_regular_season_periodicity")("X"_a = X, "md_context"_a = md_context));
    object bats_samps = cls.attr("get_bats_init_samples")(l, seasons);
    if (lt(bats_samps, nb::int_(8))) bats_samps = nb::int_(8);
    object samples;
    if (!eq(per, nb::int_(-1))) {
        samples = py_max(nb::int_(2) * as_int(per), lower_limit);
    } else {
        samples = py_max(as_int(l * init_perc), lower_limit);
        if (lt(upper_limit, samples)) samples = nb::borrow(upper_limit);
    }
    object n_samples = as_int(samples / nb::int_(2));
    return nb::make_tuple(samples, n_samples, bats_samps, per);
}

// Training samples of a BATS model: the whole series up to a cap (1000 with
// two or more seasons or none known, 2200 with one), beyond it a logarithmic
// increment bounded by twice the longest season, and never above 300000.
object get_bats_init_samples(handle num_data_samples, handle all_seasson_lens) {
    object n = nb::borrow(num_data_samples);
    object cap = nb::int_(1000);
    if (is_none(all_seasson_lens)) return lt(cap, n) ? cap : n;
    all_seasson_lens.attr("sort")();
    Py_ssize_t count = length(all_seasson_lens);
    if (count < 2) cap = nb::int_(2200);
    if (!lt(cap, n)) return n;
    // No season length at all: nothing bounds the increment, so the cap holds.
    if (count == 0) return cap;
    object longest = item(all_seasson_lens, -1);
    object twice = as_int(nb::int_(2) * longest);
    object upper_base = lt(twice, n) ? twice : longest;
    object log_increment = cap + as_int(n / numpy().attr("log")(n));
    object init_samps = py_min(n, log_increment);
    init_samps = py_max(py_min(upper_base, init_samps), cap);
    object limit = nb::int_(2200);
    if (count > 1 && lt(limit, n) && lt(limit, init_samps)) init_samps = limit;
    return py_min(init_samps, nb::int_(300000));
}

// The ARIMA training size of attempt `trial_ind`: the whole (capped) series,
// then three quarters, a half and a quarter of it; -1 for attempt 4.
object get_arima_init_size(handle trial_ind, handle data_len) {
    object cap = nb::int_(300000);
    object capped = lt(cap, data_len) ? cap : nb::borrow(data_len);
    if (eq(trial_ind, nb::int_(4))) return nb::int_(-1);
    return capped - as_int(trial_ind * capped / nb::int_(4));
}

}  // namespace meridex
