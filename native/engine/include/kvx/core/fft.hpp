// Real FFT helpers over Eigen's FFT module.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace kvx {

std::size_t next_pow2(std::size_t n);

// Half spectrum (nfft/2 + 1 bins) of x zero-padded to nfft (nfft >= n).
std::vector<std::complex<double>> rfft(const double *x, std::size_t n, std::size_t nfft);

// Power |X_k|^2 / n of x zero-padded to nfft, k = 0 .. nfft/2.
std::vector<double> periodogram(const double *x, std::size_t n, std::size_t nfft);

// Autocorrelation r(0..max_lag) of x about its mean, r(0) = 1 (all 0 for a constant series),
// computed through one FFT of size >= 2n.
std::vector<double> autocorrelation(const double *x, std::size_t n, std::size_t max_lag);

}  // namespace kvx
