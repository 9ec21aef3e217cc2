#include "kvx/kernels/smoothing_spline.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace kvx::kernels {

namespace {

constexpr double TOL = 0.001;
constexpr int MAXIT = 20;

// The k + 1 B-splines of degree k that are non-zero at u, for the knot
// interval t(l) <= u < t(l + 1) (1-based knots), into h[1 .. k + 1].
void bspline_values(const double *t, int k, double u, int l, double *h) {
    double hh[6];
    h[1] = 1.0;
    for (int j = 1; j <= k; ++j) {
        for (int i = 1; i <= j; ++i) hh[i - 1] = h[i];
        h[1] = 0.0;
        for (int i = 1; i <= j; ++i) {
            int li = l + i, lj = li - j;
            if (t[li] == t[lj]) {
                h[i + 1] = 0.0;
                continue;
            }
            double f = hh[i - 1] / (t[li] - t[lj]);
            h[i] += f * (t[li] - u);
            h[i + 1] = f * (u - t[lj]);
        }
    }
}

// The Givens rotation that zeroes piv against ww: ww becomes the new
// diagonal, cos and sin the rotation.
void givens(double piv, double &ww, double &cos, double &sin) {
    double store = std::fabs(piv), dd;
    if (store >= ww)
        dd = store * std::sqrt(1.0 + (ww / piv) * (ww / piv));
    else
        dd = ww * std::sqrt(1.0 + (piv / ww) * (piv / ww));
    cos = ww / dd;
    sin = piv / dd;
    ww = dd;
}

// The rotation applied to the pair (a, b).
void rotate(double cos, double sin, double &a, double &b) {
    double s1 = a, s2 = b;
    b = cos * s2 + sin * s1;
    a = cos * s1 - sin * s2;
}

// The root of the rational function through (p1, f1), (p2, f2), (p3, f3)
// (p3 < 0 stands for infinity); moves the bracket so that f1 > 0 > f3.
double rational_root(double &p1, double &f1, double p2, double f2, double &p3, double &f3) {
    double p;
    if (p3 > 0.0) {
        double h1 = f1 * (f2 - f3), h2 = f2 * (f3 - f1), h3 = f3 * (f1 - f2);
        p = -(p1 * p2 * h3 + p2 * p3 * h1 + p3 * p1 * h2) / (p1 * h1 + p2 * h2 + p3 * h3);
    } else {
        p = (p1 * (f1 - f3) * f2 - p2 * (f2 - f3) * f1) / ((f1 - f2) * f3);
    }
    if (f2 < 0.0) {
        p3 = p2;
        f3 = f2;
    } else {
        p1 = p2;
        f1 = f2;
    }
    return p;
}

// The search itself, with 1-based arrays as the formulas are written: the
// matrix element (i, j) of a table of `w` columns is at [(i - 1) * w + j].
struct Search {
    std::vector<double> xv, yv;  // x[1 .. m], y[1 .. m] (slot 0 unused)
    const double *x, *y;
    int m, k, k1, k2, nmin, nmax;
    double s, acc;
    int nest = 0, n = 0;
    std::vector<double> t, c, fpint, z, a, b, g, q;
    std::vector<int> nrdata;
    double fp = 0.0, fp0 = 0.0, fpold = 0.0;
    int nplus = 0;

    Search(const double *x0, const double *y0, int m0, int k0, double s0)
        : xv(size_t(m0) + 1), yv(size_t(m0) + 1), x(xv.data()), y(yv.data()), m(m0), k(k0), k1(k0 + 1),
          k2(k0 + 2), nmin(2 * (k0 + 1)), nmax(m0 + k0 + 1), s(s0), acc(TOL * s0) {
        std::copy(x0, x0 + m0, xv.begin() + 1);
        std::copy(y0, y0 + m0, yv.begin() + 1);
    }

    double &A(int i, int j) { return a[size_t(i - 1) * k1 + j]; }
    double &G(int i, int j) { return g[size_t(i - 1) * k2 + j]; }
    double &B(int i, int j) { return b[size_t(i - 1) * k2 + j]; }
    double &Q(int i, int j) { return q[size_t(i - 1) * k1 + j]; }

    void resize(int capacity) {
        nest = capacity;
        size_t cap = size_t(capacity) + 2;
        t.resize(cap);
        c.resize(cap);
        fpint.resize(cap);
        nrdata.resize(cap);
        z.resize(cap);
        a.resize(cap * k1 + 1);
        b.resize(cap * k2 + 1);
        g.resize(cap * k2 + 1);
        q.resize(size_t(m) * k1 + 1);
    }

    // Interior knots of the interpolating spline.
    void interpolation_knots() {
        int mk1 = m - k1;
        if (mk1 == 0) return;
        int k3 = k / 2, i = k2, j = k3 + 2;
        for (int l = 1; l <= mk1; ++l, ++i, ++j)
            t[i] = k3 * 2 == k ? (x[j] + x[j - 1]) * 0.5 : x[j];
    }

    // c = solution of the upper triangular banded system (bandwidth kb) R c = rhs.
    void back_substitute(std::vector<double> &r, int kb, bool wide, const std::vector<double> &rhs, int nn) {
        auto R = [&](int i, int j) { return r[size_t(i - 1) * (wide ? k2 : k1) + j]; };
        int kb1 = kb - 1;
        c[nn] = rhs[nn] / R(nn, 1);
        int i = nn - 1;
        for (int j = 2; j <= nn; ++j, --i) {
            double store = rhs[i];
            int i1 = j <= kb1 ? j - 1 : kb1, mm = i;
            for (int l = 1; l <= i1; ++l) {
                ++mm;
                store -= c[mm] * R(i, l + 1);
            }
            c[i] = store / R(i, 1);
        }
    }

    // Split the knot interval of largest residual share at its middle data point.
    void add_knot(int &nrint) {
        int kk = (n - nrint - 1) / 2;
        double fpmax = 0.0;
        int number = 0, maxpt = 0, maxbeg = 0, jbegin = 1;
        for (int j = 1; j <= nrint; ++j) {
            int jpoint = nrdata[j];
            if (!(fpmax >= fpint[j] || jpoint == 0)) {
                fpmax = fpint[j];
                number = j;
                maxpt = jpoint;
                maxbeg = jbegin;
            }
            jbegin += jpoint + 1;
        }
        int ihalf = maxpt / 2 + 1, nrx = maxbeg + ihalf, next = number + 1;
        for (int j = next; j <= nrint; ++j) {
            int jj = next + nrint - j;
            fpint[jj + 1] = fpint[jj];
            nrdata[jj + 1] = nrdata[jj];
            int jk = jj + kk;
            t[jk + 1] = t[jk];
        }
        nrdata[number] = ihalf - 1;
        nrdata[next] = maxpt - ihalf;
        double am = maxpt;
        fpint[number] = fpmax * double(nrdata[number]) / am;
        fpint[next] = fpmax * double(nrdata[next]) / am;
        t[next + kk] = x[nrx];
        ++n;
        ++nrint;
    }

    // Jumps of the k-th derivative of the B-splines at the interior knots, scaled.
    void discontinuities() {
        int nk1 = n - k1, nrint = nk1 - k;
        double fac = double(nrint) / (t[nk1 + 1] - t[k1]), h[2 * 6 + 1];  // h[1 .. 2k + 2]
        for (int l = k2; l <= nk1; ++l) {
            int lmk = l - k1;
            for (int j = 1; j <= k1; ++j) {
                h[j] = t[l] - t[l + j - k2];
                h[j + k1] = t[l] - t[l + j];
            }
            int lp = lmk;
            for (int j = 1; j <= k2; ++j) {
                int jk = j;
                double prod = h[j];
                for (int i = 1; i <= k; ++i) {
                    ++jk;
                    prod = prod * h[jk] * fac;
                }
                B(lmk, j) = (t[lp + k1] - t[lp]) / prod;
                ++lp;
            }
        }
    }

    // Coefficients of the least-squares problem [A; B / p] c = [y; 0]: the
    // rows of the triangular factor of A (same normal equations, same right
    // side z) and the rows of B / p are rotated, in the order of their first
    // column, into an upper triangular factor of bandwidth k + 2 (held in g),
    // so that each row meets only the few factor rows its band overlaps. A
    // row leaves at the first factor row that is still empty (it becomes that
    // row) or once nothing of it is left. The rows run in a staggered schedule
    // as the data points do in observe_rows: row q meets factor row j at tick
    // start_q + (j - first_q), start_{q+1} = start_q + 1 + (first_{q+1} -
    // first_q), so every factor row is met by the rows in their order.
    void smoothing_coefficients(double pinv) {
        const int nk1 = n - k1, n8 = n - nmin;
        std::fill(g.begin(), g.begin() + size_t(nk1) * k2 + 1, 0.0);
        std::fill(c.begin(), c.begin() + nk1 + 1, 0.0);
        struct Row {
            double h[8];
            double rhs;
            int first, start;
            bool done;
        };
        constexpr int RING = 32;
        Row live[RING];
        int head = 0, count = 0;
        int next = 0;                      // rows in order: 2 * (col - 1) the factor row of A, + 1 the row of B
        const int rows = nk1 + n8;
        auto first_of = [&](int q) { return q < 2 * n8 ? q / 2 + 1 : q - n8 + 1; };
        int next_start = 0;
        for (int tick = 0; next < rows || count > 0; ++tick) {
            if (count == 0 && next_start > tick) tick = next_start;
            if (next < rows && next_start <= tick && count < RING) {
                Row &r = live[(head + count) % RING];
                ++count;
                int first = first_of(next);
                bool from_b = next < 2 * n8 && next % 2 == 1;
                r.first = first;
                r.start = tick;
                r.done = false;
                if (from_b) {
                    for (int i = 1; i <= k2; ++i) r.h[i] = B(first, i) * pinv;
                    r.rhs = 0.0;
                } else {
                    for (int i = 1; i <= k1; ++i) r.h[i] = A(first, i);
                    r.h[k2] = 0.0;
                    r.rhs = z[first];
                }
                if (++next < rows) next_start = tick + 1 + (first_of(next) - first);
            }
            for (int q = 0; q < count; ++q) {
                Row &r = live[(head + q) % RING];
                if (r.done) continue;
                int j = r.first + (tick - r.start);
                if (j > nk1) {
                    r.done = true;
                    continue;
                }
                double piv = r.h[1];
                if (piv != 0.0) {
                    double cs, sn;
                    givens(piv, G(j, 1), cs, sn);
                    rotate(cs, sn, r.rhs, c[j]);
                    for (int i = 2; i <= k2; ++i) rotate(cs, sn, r.h[i], G(j, i));
                }
                bool rest = false;
                for (int i = 2; i <= k2; ++i) rest |= r.h[i] != 0.0;
                if (!rest) {
                    r.done = true;
                    continue;
                }
                for (int i = 1; i < k2; ++i) r.h[i] = r.h[i + 1];
                r.h[k2] = 0.0;
            }
            while (count > 0 && live[head].done) {
                head = (head + 1) % RING;
                --count;
            }
        }
        std::vector<double> rhs(c.begin(), c.begin() + nk1 + 1);
        back_substitute(g, k2, true, rhs, nk1);
    }

    // The least-squares spline on the current knots: every data point's row of
    // basis values (kept in q) is rotated into the triangular factor a, one
    // Givens rotation per factor row it meets (rows l - k .. l for the knot
    // interval l), with the right side z. Returns the sum of squared residuals.
    //
    // A point's rotations form a chain, and so do the rotations that meet one
    // factor row. The points are started in a staggered schedule: point p
    // takes its i-th row at tick start_p + i, with start_{p+1} = start_p + 1 +
    // (l_{p+1} - l_p), so every factor row is still met by the points in their
    // order while the chains of up to k + 1 points run side by side. Each row
    // sees exactly the arithmetic of taking the points one after the other.
    double observe_rows(int nk1) {
        struct Point {
            double h[8];
            double yi;
            int row0, start;
        };
        Point live[8];  // the points under way, oldest first, as a ring
        int head = 0, count = 0;
        double sum = 0.0;
        int l = k1, next = 1;
        auto interval_of = [&](int it) {
            while (!(x[it] < t[l + 1] || l == nk1)) ++l;
            return l;
        };
        int next_l = interval_of(1), next_start = 0;
        for (int tick = 0; next <= m || count > 0; ++tick) {
            if (count == 0 && next <= m) tick = next_start;
            if (next <= m && next_start == tick) {
                Point &pt = live[(head + count) % 8];
                ++count;
                pt.yi = y[next];
                pt.row0 = next_l - k1;
                pt.start = tick;
                bspline_values(t.data(), k, x[next], next_l, pt.h);
                for (int i = 1; i <= k1; ++i) Q(next, i) = pt.h[i];
                if (++next <= m) {
                    int l_before = next_l;
                    next_l = interval_of(next);
                    next_start = tick + 1 + (next_l - l_before);
                }
            }
            for (int q = 0; q < count; ++q) {
                Point &pt = live[(head + q) % 8];
                int i = tick - pt.start + 1, j = pt.row0 + i;
                double piv = pt.h[i];
                if (piv != 0.0) {
                    double cs, sn;
                    givens(piv, A(j, 1), cs, sn);
                    rotate(cs, sn, pt.yi, z[j]);
                    for (int i1 = i + 1, i2 = 2; i1 <= k1; ++i1, ++i2) rotate(cs, sn, pt.h[i1], A(j, i2));
                }
            }
            // The oldest point is through all its rows: its residual counts, in point order.
            if (count > 0 && tick - live[head].start + 1 == k1) {
                sum += live[head].yi * live[head].yi;
                head = (head + 1) % 8;
                --count;
            }
        }
        return sum;
    }

    // Sum of squared residuals of the coefficients c on the stored basis rows.
    double residual_sum() {
        double sum = 0.0;
        int l = k2, nk1 = n - k1;
        for (int it = 1; it <= m; ++it) {
            if (!(x[it] < t[l] || l > nk1)) ++l;
            int l0 = l - k2;
            double term = 0.0;
            for (int j = 1; j <= k1; ++j) term += c[++l0] * Q(it, j);
            sum += (term - y[it]) * (term - y[it]);
        }
        return sum;
    }

    // A resumed search starts from the knots of a search stopped at its knot
    // cap, and adds one knot in its first round.
    SplineFitStatus run(bool resume) {
        int ier = resume ? 1 : 0;
        double fpms = 0.0;
        bool fresh = !resume || n == nmin;
        if (!fresh) {
            fp0 = fpint[n];
            fpold = fpint[n - 1];
            nplus = nrdata[n];
            fresh = fp0 <= s;
        }
        if (fresh) {
            n = nmin;
            fpold = 0.0;
            nplus = 0;
            nrdata[1] = m - 2;
        }
        // Part 1: the knots.
        bool settled = false;
        for (int iter = 1; iter <= m && !settled; ++iter) {
            if (n == nmin) ier = -2;
            int nrint = n - nmin + 1, nk1 = n - k1;
            for (int j = 1, i = n; j <= k1; ++j, --i) {
                t[j] = x[1];
                t[i] = x[m];
            }
            std::fill(z.begin(), z.begin() + nk1 + 1, 0.0);
            std::fill(a.begin(), a.begin() + size_t(nk1) * k1 + 1, 0.0);
            fp = observe_rows(nk1);
            if (ier == -2) fp0 = fp;
            fpint[n] = fp0;
            fpint[n - 1] = fpold;
            nrdata[n] = nplus;
            back_substitute(a, k1, false, z, nk1);
            fpms = fp - s;
            if (std::fabs(fpms) < acc) return SplineFitStatus(ier);
            if (fpms < 0.0) {
                settled = true;
                break;
            }
            if (n == nmax) return SplineFitStatus::interpolating;
            if (n == nest) return SplineFitStatus::knot_limit;
            if (ier == 0) {
                int npl1 = nplus * 2;
                double rn = nplus;
                if (fpold - fp > acc) npl1 = int(rn * fpms / (fpold - fp));
                nplus = std::min(nplus * 2, std::max({npl1, nplus / 2, 1}));
            } else {
                nplus = 1;
                ier = 0;
            }
            fpold = fp;
            // Residual share of each knot interval.
            double fpart = 0.0;
            int i = 1, ll = k2;
            bool fresh_interval = false;
            for (int it = 1; it <= m; ++it) {
                if (!(x[it] < t[ll] || ll > nk1)) {
                    fresh_interval = true;
                    ++ll;
                }
                double term = 0.0;
                int l0 = ll - k2;
                for (int j = 1; j <= k1; ++j) term += c[++l0] * Q(it, j);
                term = (term - y[it]) * (term - y[it]);
                fpart += term;
                if (!fresh_interval) continue;
                double store = term * 0.5;
                fpint[i] = fpart - store;
                ++i;
                fpart = store;
                fresh_interval = false;
            }
            fpint[nrint] = fpart;
            for (int add = 1; add <= nplus; ++add) {
                add_knot(nrint);
                if (n == nmax) {
                    interpolation_knots();
                    break;
                }
                if (n == nest) break;
            }
        }
        if (ier == -2) return SplineFitStatus::polynomial;

        // Part 2: the smoothing weight p.
        discontinuities();
        const int nk1 = n - k1;
        double p1 = 0.0, f1 = fp0 - s, p3 = -1.0, f3 = fpms, p = 0.0;
        for (int i = 1; i <= nk1; ++i) p += A(i, 1);
        p = double(nk1) / p;
        bool ich1 = false, ich3 = false;
        for (int iter = 1; iter <= MAXIT; ++iter) {
            smoothing_coefficients(1.0 / p);
            fp = residual_sum();
            fpms = fp - s;
            if (std::fabs(fpms) < acc) return SplineFitStatus::smoothing;
            if (iter == MAXIT) return SplineFitStatus::max_iterations;
            double p2 = p, f2 = fpms;
            if (!ich3) {
                if (f2 - f3 <= acc) {  // p was too large
                    p3 = p2;
                    f3 = f2;
                    p *= 0.04;
                    if (p <= p1) p = p1 * 0.9 + p2 * 0.1;
                    continue;
                }
                if (f2 < 0.0) ich3 = true;
            }
            if (!ich1) {
                if (f1 - f2 <= acc) {  // p was too small
                    p1 = p2;
                    f1 = f2;
                    p /= 0.04;
                    if (p3 < 0.0) continue;
                    if (p >= p3) p = p2 * 0.1 + p3 * 0.9;
                    continue;
                }
                if (f2 > 0.0) ich1 = true;
            }
            if (f2 >= f1 || f2 <= f3) return SplineFitStatus::not_converging;
            p = rational_root(p1, f1, p2, f2, p3, f3);
        }
        return SplineFitStatus::max_iterations;
    }
};

}  // namespace

SplineFit fit_smoothing_spline(const double *x, const double *y, size_t m, int k, double s) {
    SplineFit out;
    if (k < 1 || k > 5 || m <= size_t(k) || !(s > 0.0)) return out;
    for (size_t i = 1; i < m; ++i)
        if (!(x[i] >= x[i - 1])) return out;
    Search search(x, y, int(m), k, s);
    search.resize(std::max(int(m) / 2, 2 * (k + 1)));
    SplineFitStatus status = search.run(false);
    if (status == SplineFitStatus::knot_limit) {
        // Carry on from the knots reached, without the first cap.
        search.resize(int(m) + k + 1);
        status = search.run(true);
    }
    out.status = status;
    out.fp = search.fp;
    out.t.assign(search.t.begin() + 1, search.t.begin() + 1 + search.n);
    out.c.assign(size_t(search.n), 0.0);
    std::copy(search.c.begin() + 1, search.c.begin() + 1 + (search.n - k - 1), out.c.begin());
    return out;
}

void evaluate_spline(const SplineFit &fit, int k, const double *u, size_t count, double *out) {
    const size_t n = fit.t.size();
    if (k < 1 || k > 5 || n < size_t(2 * k + 2) || fit.c.size() != n)
        throw std::invalid_argument("evaluate_spline: no fitted spline");
    std::vector<double> knots(n + 1);  // 1-based
    std::copy(fit.t.begin(), fit.t.end(), knots.begin() + 1);
    const double *t = knots.data();
    const int k1 = k + 1, nk1 = int(n) - k1;
    double h[8];
    int l = k1;  // kept from point to point: ascending points move it forward only
    for (size_t i = 0; i < count; ++i) {
        double arg = u[i];
        while (l > k1 && arg < t[l]) --l;
        while (l < nk1 && !(arg < t[l + 1])) ++l;
        bspline_values(t, k, arg, l, h);
        double sp = 0.0;
        for (int j = 1, ll = l - k1; j <= k1; ++j) sp += fit.c[size_t(ll + j - 1)] * h[j];
        out[i] = sp;
    }
}

}  // namespace kvx::kernels
