// Bounded Nelder-Mead minimisation. Trial points are projected onto the box, so the
// objective is only ever evaluated inside it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

namespace kvx {

struct NelderMeadOptions {
    double initial_step = 0.1;  // first simplex edge, as a fraction of each box width
    int max_evals = 400;
    double ftol = 1e-10;  // stop when the simplex's values agree within this (relative)
    double xtol = 1e-7;   // ... and its points within this
};

struct OptimResult {
    std::vector<double> x;
    double f = std::numeric_limits<double>::infinity();
    int evals = 0;
};

// Minimises f(const double *x) over lo <= x <= hi from x0. Non-finite values count as +inf.
//
// An objective that also takes a bound, f(const double *x, double bound), may return +inf
// as soon as it knows its value is at least the bound. Each trial point is only ever compared
// with one threshold (a reflection with the worst vertex, an expansion with its reflection,
// a contraction with the smaller of the two), so the search takes the same steps and ends at
// the same point as with exact values.
template <class F>
OptimResult nelder_mead(F &&f, std::vector<double> x0, const std::vector<double> &lo, const std::vector<double> &hi,
                        const NelderMeadOptions &opt = {}) {
    const std::size_t d = x0.size();
    OptimResult res;
    auto clampv = [&](std::vector<double> &x) {
        for (std::size_t i = 0; i < d; ++i) x[i] = std::clamp(x[i], lo[i], hi[i]);
    };
    auto eval = [&](const std::vector<double> &x, double bound = std::numeric_limits<double>::infinity()) {
        ++res.evals;
        double v;
        if constexpr (std::is_invocable_v<F &, const double *, double>)
            v = f(x.data(), bound);
        else
            v = f(x.data());
        return std::isfinite(v) ? v : std::numeric_limits<double>::infinity();
    };
    clampv(x0);
    if (d == 0) {
        res.f = eval(x0);
        res.x = x0;
        return res;
    }
    std::vector<std::vector<double>> s(d + 1, x0);
    std::vector<double> fs(d + 1);
    fs[0] = eval(s[0]);
    for (std::size_t i = 0; i < d; ++i) {
        const double w = hi[i] - lo[i];
        double step = opt.initial_step * (w > 0 ? w : 1.0);
        if (s[i + 1][i] + step > hi[i]) step = -step;
        s[i + 1][i] += step;
        clampv(s[i + 1]);
        fs[i + 1] = eval(s[i + 1]);
    }
    std::vector<double> c(d), xr(d), xe(d), xc(d);
    std::vector<std::size_t> order(d + 1);
    while (res.evals < opt.max_evals) {
        for (std::size_t i = 0; i <= d; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fs[a] < fs[b]; });
        const std::size_t best = order[0], worst = order[d], second = order[d - 1];
        double xspread = 0.0;
        for (std::size_t i = 0; i <= d; ++i)
            for (std::size_t k = 0; k < d; ++k) xspread = std::max(xspread, std::fabs(s[i][k] - s[best][k]));
        const double fspread = std::fabs(fs[worst] - fs[best]);
        if (std::isfinite(fs[worst]) && fspread <= opt.ftol * (std::fabs(fs[best]) + 1e-300) + 1e-300 &&
            xspread <= opt.xtol)
            break;
        if (xspread <= opt.xtol * 1e-3) break;
        std::fill(c.begin(), c.end(), 0.0);
        for (std::size_t i = 0; i <= d; ++i)
            if (i != worst)
                for (std::size_t k = 0; k < d; ++k) c[k] += s[i][k] / static_cast<double>(d);
        for (std::size_t k = 0; k < d; ++k) xr[k] = c[k] + (c[k] - s[worst][k]);
        clampv(xr);
        const double fr = eval(xr, fs[worst]);
        if (fr < fs[best]) {
            for (std::size_t k = 0; k < d; ++k) xe[k] = c[k] + 2.0 * (c[k] - s[worst][k]);
            clampv(xe);
            const double fe = eval(xe, fr);
            if (fe < fr) { s[worst] = xe; fs[worst] = fe; }
            else { s[worst] = xr; fs[worst] = fr; }
        } else if (fr < fs[second]) {
            s[worst] = xr;
            fs[worst] = fr;
        } else {
            const bool outside = fr < fs[worst];
            for (std::size_t k = 0; k < d; ++k)
                xc[k] = outside ? c[k] + 0.5 * (xr[k] - c[k]) : c[k] + 0.5 * (s[worst][k] - c[k]);
            clampv(xc);
            const double fc = eval(xc, std::min(fr, fs[worst]));
            if (fc < std::min(fr, fs[worst])) {
                s[worst] = xc;
                fs[worst] = fc;
            } else {
                for (std::size_t i = 0; i <= d; ++i) {
                    if (i == best) continue;
                    for (std::size_t k = 0; k < d; ++k) s[i][k] = s[best][k] + 0.5 * (s[i][k] - s[best][k]);
                    fs[i] = eval(s[i]);
                }
            }
        }
    }
    std::size_t b = 0;
    for (std::size_t i = 1; i <= d; ++i)
        if (fs[i] < fs[b]) b = i;
    res.x = s[b];
    res.f = fs[b];
    return res;
}

}  // namespace kvx
