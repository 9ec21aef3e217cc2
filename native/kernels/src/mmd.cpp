#include "kvx/kernels/mmd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

namespace kvx::kernels {

namespace {

// Runs body(item) for item = 0 .. n - 1 on up to n_threads threads, handing
// items out one at a time (sets differ in size, so static blocks would idle).
template <typename Body> void parallel_items(std::size_t n, std::size_t n_threads, Body &&body) {
    n_threads = std::max<std::size_t>(1, std::min(n_threads, n));
    if (n_threads == 1) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors(n_threads);
    auto worker = [&](std::size_t t) {
        try {
            for (std::size_t i = next++; i < n; i = next++) body(i);
        } catch (...) {
            errors[t] = std::current_exception();
            next = n;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(n_threads - 1);
    for (std::size_t t = 1; t < n_threads; ++t) pool.emplace_back(worker, t);
    worker(0);
    for (auto &th : pool) th.join();
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

void rbf_kernel_means(const SampleSet &a, const SampleSet &b, std::size_t dim,
                      const double *gammas, std::size_t n_gammas, double *out) {
    // Scratch kept per thread: the calls are many and small.
    thread_local std::vector<double> d2, total;
    d2.resize(b.rows);
    total.assign(n_gammas, 0.0);
    for (std::size_t i = 0; i < a.rows; ++i) {
        const double *ai = a.data + i * dim;
        for (std::size_t j = 0; j < b.rows; ++j) {
            const double *bj = b.data + j * dim;
            double s = 0.0;
            for (std::size_t k = 0; k < dim; ++k) {
                double diff = ai[k] - bj[k];
                s += diff * diff;
            }
            d2[j] = s;
        }
        // Row sums first, then the total: the rounding error grows with the
        // row length and the row count, not with their product.
        for (std::size_t g = 0; g < n_gammas; ++g) {
            double ng = -gammas[g], acc = 0.0;
            for (std::size_t j = 0; j < b.rows; ++j) acc += std::exp(ng * d2[j]);
            total[g] += acc;
        }
    }
    double pairs = static_cast<double>(a.rows) * static_cast<double>(b.rows);
    for (std::size_t g = 0; g < n_gammas; ++g) out[g] = total[g] / pairs;
}

void rbf_mmd(const SampleSet *xs, std::size_t nx, const SampleSet *ys, std::size_t ny,
             std::size_t dim, const double *gammas, std::size_t n_gammas, double *x_within,
             bool have_x_within, std::size_t n_threads, double *out) {
    const std::size_t G = n_gammas;
    std::vector<double> y_within(G * ny), cross(G * nx * ny);
    // Within-set means: xs (unless given), then ys, one set per work item.
    std::size_t n_within = (have_x_within ? 0 : nx) + ny;
    parallel_items(n_within, n_threads, [&](std::size_t item) {
        thread_local std::vector<double> m;
        m.resize(G);
        bool is_x = !have_x_within && item < nx;
        std::size_t idx = is_x ? item : item - (have_x_within ? 0 : nx);
        const SampleSet &s = is_x ? xs[idx] : ys[idx];
        rbf_kernel_means(s, s, dim, gammas, G, m.data());
        for (std::size_t g = 0; g < G; ++g) {
            if (is_x)
                x_within[g * nx + idx] = m[g];
            else
                y_within[g * ny + idx] = m[g];
        }
    });
    parallel_items(nx * ny, n_threads, [&](std::size_t item) {
        std::size_t i = item / ny, j = item % ny;
        thread_local std::vector<double> m;
        m.resize(G);
        rbf_kernel_means(xs[i], ys[j], dim, gammas, G, m.data());
        for (std::size_t g = 0; g < G; ++g) cross[(g * nx + i) * ny + j] = m[g];
    });
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t i = 0; i < nx; ++i)
            for (std::size_t j = 0; j < ny; ++j) {
                std::size_t at = (g * nx + i) * ny + j;
                double v = x_within[g * nx + i] + y_within[g * ny + j] - 2.0 * cross[at];
                out[at] = v > 0.0 ? v : 0.0;
            }
}

}  // namespace kvx::kernels
