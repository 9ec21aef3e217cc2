/*
 * Fills the NaN cells of a value column from its known cells, by their ticks, under one of six
 * rules, and provides the natural cubic spline used by the cubic rule. fill_missing takes a
 * one-pass template kernel when ticks strictly increase and the kind is not cubic. Otherwise it
 * gathers the known points in tick order, keeps one point per tick, and looks up each missing cell
 * among them. Known cells are copied to out unchanged, and how.value is the fallback wherever a
 * rule finds no usable neighbour.
 */
#include <kvx/series/fill.hpp>

#include <kvx/core/errors.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace kvx {

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
}

std::string_view fill_kind_name(FillKind kind) {
    switch (kind) {
    case FillKind::Linear: return "linear";
    case FillKind::Cubic: return "cubic";
    case FillKind::Nearest: return "nearest";
    case FillKind::Prev: return "prev";
    case FillKind::Next: return "next";
    case FillKind::Fill: return "fill";
    }
    // Reached only for a value outside the listed enumerators, since every listed case returns.
    return "?";
}

// Solves for the second derivative at each knot. m_ starts at zero, so both end knots keep zero
// curvature. x must strictly increase: an equal pair makes h0 or h1 zero, and the step divides by
// it.
NaturalSpline::NaturalSpline(std::vector<double> x, std::vector<double> y)
    : x_(std::move(x)), y_(std::move(y)), m_(x_.size(), 0.0) {
    const std::size_t n = x_.size();
    if (n < 2 || y_.size() != n) throw ArgumentError("natural spline needs at least two points of equal count");
    // Two points leave every second derivative at zero, so the spline is the straight line through
    // them.
    if (n == 2) return;
    // Tridiagonal system for the interior second derivatives (Thomas algorithm).
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h0 = x_[i] - x_[i - 1], h1 = x_[i + 1] - x_[i];
        const double a = h0, b = 2.0 * (h0 + h1), cc = h1;
        const double r = 6.0 * ((y_[i + 1] - y_[i]) / h1 - (y_[i] - y_[i - 1]) / h0);
        // c[0] and d[0] stay 0 because m_[0] is fixed at 0, so row 1 needs no special case in the
        // forward sweep.
        const double den = b - a * c[i - 1];
        c[i] = cc / den;
        d[i] = (r - a * d[i - 1]) / den;
    }
    // Back substitution from the last interior knot down: m_[n-1] is 0, so m_[n-2] equals d[n-2],
    // and stopping at 1 leaves m_[0] at 0.
    for (std::size_t i = n - 2; i >= 1; --i) {
        m_[i] = d[i] - c[i] * m_[i + 1];
        if (i == 1) break;
    }
}

double NaturalSpline::operator()(double t) const {
    const std::size_t n = x_.size();
    // At an end knot itself, t - x is 0 and the known y comes back exactly.
    if (t <= x_[0] || t >= x_[n - 1]) {
        // Linear beyond the ends, with the end slopes (natural: no curvature there).
        const bool left = t <= x_[0];
        const std::size_t i = left ? 0 : n - 2;
        const double h = x_[i + 1] - x_[i];
        // The derivative of the end segment's cubic at its outer knot, so the straight extension
        // joins the curve without a kink.
        const double slope = left ? (y_[1] - y_[0]) / h - h * (2 * m_[0] + m_[1]) / 6.0
                                  : (y_[n - 1] - y_[n - 2]) / h + h * (m_[n - 2] + 2 * m_[n - 1]) / 6.0;
        return left ? y_[0] + slope * (t - x_[0]) : y_[n - 1] + slope * (t - x_[n - 1]);
    }
    const auto it = std::upper_bound(x_.begin(), x_.end(), t);
    // t lies strictly inside the knots, so i names the segment holding t, in 0..n-2.
    const std::size_t i = static_cast<std::size_t>(it - x_.begin()) - 1;
    const double h = x_[i + 1] - x_[i], a = (x_[i + 1] - t) / h, b = (t - x_[i]) / h;
    return a * y_[i] + b * y_[i + 1] + ((a * a * a - a) * m_[i] + (b * b * b - b) * m_[i + 1]) * h * h / 6.0;
}

namespace {

// Rows in strictly increasing tick order (the usual case): one pass with a pointer to the
// last known row before each cell and one to the first known row after it.
template <FillKind K>
void fill_increasing(const FillInterpolator &how, const double *ticks, const double *values, std::size_t n,
                     double *out) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // next is kept across a run of missing cells, so each run is scanned once and the pass stays
    // linear.
    std::size_t prev = none, next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!std::isnan(v)) {
            out[i] = v;
            prev = i;
            continue;
        }
        if constexpr (K == FillKind::Fill) {
            out[i] = how.value;
            continue;
        }
        if constexpr (K == FillKind::Prev) {
            // values[prev] is a known cell, copied unchanged, so it still holds its value when out
            // aliases values.
            out[i] = prev != none ? values[prev] : how.value;
            continue;
        }
        if (next <= i) next = i + 1;
        while (next < n && std::isnan(values[next])) ++next;
        const bool has_prev = prev != none, has_next = next < n;
        switch (K) {
        case FillKind::Linear:
            if (has_prev && has_next) {
                // Example: ticks 0, 1, 3 with values 10, NaN, 40 give w = 1/3 and out = 20.
                const double w = (ticks[i] - ticks[prev]) / (ticks[next] - ticks[prev]);
                out[i] = values[prev] + w * (values[next] - values[prev]);
            } else {
                // With one side known, its value is held; with neither, the cell stays NaN.
                out[i] = has_prev ? values[prev] : has_next ? values[next] : kNan;
            }
            break;
        case FillKind::Nearest:
            // Equal distances go to the earlier row.
            if (has_prev && has_next)
                out[i] = ticks[i] - ticks[prev] <= ticks[next] - ticks[i] ? values[prev] : values[next];
            else
                out[i] = has_prev ? values[prev] : has_next ? values[next] : kNan;
            break;
        case FillKind::Prev: out[i] = has_prev ? values[prev] : how.value; break;
        case FillKind::Next: out[i] = has_next ? values[next] : how.value; break;
        default: break;
        }
    }
}

}  // namespace

void fill_missing(const FillInterpolator &how, const double *ticks, const double *values, std::size_t n, double *out) {
    if (how.kind != FillKind::Cubic) {
        bool increasing = true;
        // Equal or falling ticks, like the cubic kind, take the general path below, which orders
        // the known points and collapses duplicate ticks.
        for (std::size_t i = 1; i < n && increasing; ++i) increasing = ticks[i - 1] < ticks[i];
        if (increasing) {
            // out may alias values: the pass reads values[next] ahead of i only, and those
            // cells are either known (copied unchanged) or not yet written.
            switch (how.kind) {
            case FillKind::Linear: fill_increasing<FillKind::Linear>(how, ticks, values, n, out); break;
            case FillKind::Nearest: fill_increasing<FillKind::Nearest>(how, ticks, values, n, out); break;
            case FillKind::Prev: fill_increasing<FillKind::Prev>(how, ticks, values, n, out); break;
            case FillKind::Next: fill_increasing<FillKind::Next>(how, ticks, values, n, out); break;
            default: fill_increasing<FillKind::Fill>(how, ticks, values, n, out); break;
            }
            return;
        }
    }
    // Known points by tick (among equal ticks the first row wins). Rows already in tick
    // order, the usual case, need no sort.
    std::vector<double> kx, ky;
    bool sorted = true;
    // Unlike the check above, this allows equal ticks, so rows with repeated ticks still skip the
    // sort.
    for (std::size_t i = 1; i < n && sorted; ++i) sorted = ticks[i - 1] <= ticks[i];
    auto add = [&](std::size_t i) {
        // Known points arrive in tick order, so dropping a tick equal to the last kept one keeps
        // the first row of each tick.
        if (!kx.empty() && kx.back() == ticks[i]) return;
        kx.push_back(ticks[i]);
        ky.push_back(values[i]);
    };
    if (sorted) {
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(values[i])) add(i);
    } else {
        std::vector<std::size_t> idx;
        idx.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(values[i])) idx.push_back(i);
        // stable_sort keeps row order within equal ticks, so the first row still wins.
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return ticks[a] < ticks[b]; });
        kx.reserve(idx.size());
        ky.reserve(idx.size());
        for (std::size_t i : idx) add(i);
    }
    const std::size_t k = kx.size();
    std::unique_ptr<NaturalSpline> spline;
    // With fewer than two known points, spline stays null and every cubic cell takes how.value.
    if (how.kind == FillKind::Cubic && k >= 2) spline = std::make_unique<NaturalSpline>(kx, ky);

    std::size_t cursor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!std::isnan(v)) {
            out[i] = v;
            continue;
        }
        const double t = ticks[i];
        if (how.kind == FillKind::Fill) {
            out[i] = how.value;
            continue;
        }
        if (k == 0) {
            out[i] = how.kind == FillKind::Linear || how.kind == FillKind::Nearest ? kNan : how.value;
            continue;
        }
        // First known tick >= t: a forward scan when rows are in tick order.
        if (sorted) {
            while (cursor < k && kx[cursor] < t) ++cursor;
        } else {
            // Unsorted rows binary-search each cell, since t may lie below the previous cell's
            // tick.
            cursor = static_cast<std::size_t>(std::lower_bound(kx.begin(), kx.end(), t) - kx.begin());
        }
        const std::size_t up = cursor;
        // exact marks a known point at t itself. Linear, Nearest and Prev return it directly, and
        // Next reaches it as ky[up].
        const bool exact = up < k && kx[up] == t;
        switch (how.kind) {
        case FillKind::Linear:
            if (exact) out[i] = ky[up];
            else if (up == 0) out[i] = ky[0];
            else if (up == k) out[i] = ky[k - 1];
            else {
                // Example: known points (2, 5) and (6, 13) with t = 3 give up = 1, w = 0.25 and
                // out = 7.
                const double w = (t - kx[up - 1]) / (kx[up] - kx[up - 1]);
                out[i] = ky[up - 1] + w * (ky[up] - ky[up - 1]);
            }
            break;
        case FillKind::Cubic:
            // Outside the known tick range, the cell takes how.value, whereas Linear holds the
            // edge value there.
            out[i] = spline && t >= kx[0] && t <= kx[k - 1] ? (*spline)(t) : how.value;
            break;
        case FillKind::Nearest:
            // Before the first known tick, the first point is the nearest. Equal distances go to
            // the lower tick.
            if (exact || up == 0) out[i] = ky[up == k ? k - 1 : up];
            else if (up == k) out[i] = ky[k - 1];
            else out[i] = (t - kx[up - 1] <= kx[up] - t) ? ky[up - 1] : ky[up];
            break;
        case FillKind::Prev:
            if (exact) out[i] = ky[up];
            else out[i] = up > 0 ? ky[up - 1] : how.value;
            break;
        case FillKind::Next:
            // No exact check is needed: the first known tick >= t is the exact one whenever one
            // exists.
            out[i] = up < k ? ky[up] : how.value;
            break;
        // Fill cells were written before the lookup.
        case FillKind::Fill: break;
        }
    }
}

}  // namespace kvx
