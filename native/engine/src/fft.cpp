/*
 * Spectral helpers built on Eigen's FFT. rfft zero-pads or truncates the input to nfft and keeps
 * the nfft/2+1 non-negative frequency bins. periodogram squares their magnitudes. autocorrelation
 * inverts the power spectrum of the mean-removed series and normalises by lag 0.
 */
#include <kvx/core/fft.hpp>

#include <unsupported/Eigen/FFT>

#include <algorithm>

namespace kvx {

// 5 gives 8; 0 and 1 give 1.
std::size_t next_pow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

std::vector<std::complex<double>> rfft(const double *x, std::size_t n, std::size_t nfft) {
    std::vector<double> in(nfft, 0.0);
    std::copy(x, x + std::min(n, nfft), in.begin());
    Eigen::FFT<double> fft;
    fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    std::vector<std::complex<double>> out;
    fft.fwd(out, in);
    out.resize(nfft / 2 + 1);
    return out;
}

std::vector<double> periodogram(const double *x, std::size_t n, std::size_t nfft) {
    const auto spec = rfft(x, n, nfft);
    std::vector<double> p(spec.size());
    // Scaled by the input length n, not nfft; n = 0 gives all zeros.
    const double scale = n ? 1.0 / static_cast<double>(n) : 0.0;
    for (std::size_t k = 0; k < spec.size(); ++k) p[k] = std::norm(spec[k]) * scale;
    return p;
}

std::vector<double> autocorrelation(const double *x, std::size_t n, std::size_t max_lag) {
    std::vector<double> r(max_lag + 1, 0.0);
    if (n == 0) return r;
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) m += x[i];
    m /= static_cast<double>(n);
    // Padding to at least 2n keeps the circular correlation from wrapping lags into each other; n
    // = 5 gives nfft 16.
    const std::size_t nfft = next_pow2(2 * n);
    std::vector<double> in(nfft, 0.0);
    for (std::size_t i = 0; i < n; ++i) in[i] = x[i] - m;
    Eigen::FFT<double> fft;
    std::vector<std::complex<double>> spec;
    fft.fwd(spec, in);
    for (auto &c : spec) c = std::complex<double>(std::norm(c), 0.0);
    std::vector<double> ac;
    fft.inv(ac, spec);
    // A constant input leaves ac[0] at zero, so every lag, 0 included, stays 0.
    if (!(ac[0] > 0.0)) return r;
    // Lags at or beyond n stay 0.
    for (std::size_t k = 0; k <= max_lag && k < n; ++k) r[k] = ac[k] / ac[0];
    return r;
}

}  // namespace kvx
