#include "kvx/forecasting/dynamic_selection.hpp"

#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/bats.hpp>
#include <kvx/forecasting/holt_winters.hpp>
#include <kvx/forecasting/season_selector.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <thread>

namespace kvx::forecasting {

namespace {
constexpr std::size_t kCandidates = 5;
constexpr std::size_t kArimaCandidate = 3;  // index of the ARIMA candidate in candidate_list
// Highest AR and MA order of the ARIMA candidate.
constexpr std::int64_t kArimaMaxOrder = 3;
constexpr std::uint16_t kBlobTag = kFirstModelTag + 3;    // one nested blob per candidate
constexpr std::uint16_t kErrorTag = kFirstModelTag + 16;  // six tags per candidate
constexpr std::uint16_t kValidationTag = kFirstModelTag + 64;  // validation scores (optional)
// A first batch needs this many values before the validation origin for a validation.
constexpr std::size_t kMinValidationTrain = 20;
// ... and, with a season detected, this many seasons when the batch holds them ...
constexpr std::size_t kMinValidationSeasons = 2;
// ... and trains the validation candidates on at most this many values before each origin.
constexpr std::size_t kMaxValidationTrain = 10000;

// Candidate index -> the order its fits start in: ARIMA, then BATS, then Holt-Winters (the
// slowest first, so the threads finish together).
int start_rank(std::size_t candidate) { return candidate == 3 ? 0 : candidate == 4 ? 1 : 2; }

// Runs the fits on up to one thread per core. Every fit trains its own model on its own
// values, so the models come out the same whatever the thread count or finishing order; the
// first error in list order is rethrown after all have run.
void run_fits(std::vector<DynamicSelectionModel::Fit> &fits) {
    if (fits.empty()) return;
    std::vector<std::size_t> order(fits.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return start_rank(fits[a].candidate) < start_rank(fits[b].candidate);
    });
    std::vector<std::exception_ptr> errors(fits.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
            auto &f = fits[order[k]];
            try {
                f.model->update_batch(f.ticks, f.ys);
            } catch (...) {
                errors[order[k]] = std::current_exception();
            }
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(fits.size(), cores);
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        } catch (...) {  // no more threads to be had: the ones started and this one share the fits
        }
        work();
        for (auto &th : pool) th.join();
    }
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}
}  // namespace

DynamicSelectionModel::DynamicSelectionModel(std::int64_t error_history_length, double min_training_data)
    : ForecastModel(static_cast<std::size_t>(std::max<std::int64_t>(1, error_history_length)), false),
      history_length_(std::max<std::int64_t>(1, error_history_length)),
      min_training_data_(min_training_data) {
    make_candidates();
}

DynamicSelectionModel::DynamicSelectionModel(const DynamicSelectionModel &o)
    : ForecastModel(o), history_length_(o.history_length_), min_training_data_(o.min_training_data_),
      steps_(o.steps_), errors_of_(o.errors_of_), validation_(o.validation_) {
    for (const auto &c : o.candidates_) candidates_.push_back(c->clone());
}

void DynamicSelectionModel::make_candidates() {
    candidates_ = candidate_list(min_training_data_);
    errors_of_.assign(kCandidates, ErrorHistory(static_cast<std::size_t>(history_length_), false));
    validation_.clear();
}

std::vector<std::unique_ptr<ForecastModel>> DynamicSelectionModel::candidate_list(double min_training_data,
                                                                                  std::int64_t season) const {
    std::vector<std::unique_ptr<ForecastModel>> candidates_;
    const std::int64_t train = min_training_data >= 1.0 ? static_cast<std::int64_t>(min_training_data) : 0;
    auto hw = [&](bool damped, bool multiplicative) {
        HWSAlgorithmBuilder b;
        if (season < 0)
            b.setPeriodPicker(FFTSeasonSelector(0.0, 0));
        else
            b.setSamplesPerSeason(season);
        b.setErrorHorizonLength(history_length_)
            .setUseFullErrorHistory(false)
            .setTrainingSampleCount(train)
            .setForcedInitialization(true)
            .setDamped(damped)
            .setMultiplicative(multiplicative);
        return b.build()->make_model();
    };
    candidates_.push_back(hw(false, false));
    candidates_.push_back(hw(true, false));
    candidates_.push_back(hw(false, true));
    candidates_.push_back(RegularARIMAAlgorithm(history_length_, false, false, min_training_data, 0, kArimaMaxOrder, -1, 0, kArimaMaxOrder).make_model());
    candidates_.push_back(std::make_unique<BatsModel>(min_training_data, false,
                                                      static_cast<std::size_t>(history_length_), false));
    return candidates_;
}

void DynamicSelectionModel::validate(const double *ys, std::size_t n, std::vector<Fit> &fits) {
    // Horizon: two detected seasons (10 steps without a season), at most a fifth of the batch.
    const std::int64_t m = FFTSeasonSelector(0.0, 0).season_length(std::span<const double>(ys, n));
    std::size_t h = m >= 2 ? 2 * static_cast<std::size_t>(m) : 10;
    h = std::min(h, n / 5);
    // Values before an origin: two seasons when the batch holds them and a horizon more, so
    // that the validation Holt-Winters candidates fit the season that the candidates trained
    // on the whole batch fit; else kMinValidationTrain.
    const std::size_t seasons = m >= 2 ? kMinValidationSeasons * static_cast<std::size_t>(m) : 0;
    const std::size_t min_train = std::max(kMinValidationTrain, n >= seasons + h ? seasons : 0);
    if (h < 1 || n < min_train + h) {
        run_fits(fits);
        return;
    }
    // Origins n - 2h and n - h when the earlier one leaves enough values, else n - h only.
    std::vector<std::size_t> origins;
    if (n >= min_train + 2 * h) origins.push_back(n - 2 * h);
    origins.push_back(n - h);
    std::vector<double> score(kCandidates, 0.0);
    std::vector<std::int64_t> ticks(n);
    for (std::size_t i = 0; i < n; ++i) ticks[i] = static_cast<std::int64_t>(i);
    // Candidates train on the values before each origin (at most the last
    // kMaxValidationTrain of them), as one batch; these fits and the given ones run together.
    // The ARIMA order search costs more than all other fits together, so the validation
    // ARIMA models come after: they take the order that the candidate's own search chose on
    // the whole batch and only estimate its coefficients (a search of their own when the
    // candidate could not train).
    std::vector<std::vector<std::unique_ptr<ForecastModel>>> trials;
    std::vector<std::size_t> froms;
    auto validation_fit = [&](std::size_t r, std::size_t c) {
        const std::size_t o = origins[r], from = froms[r];
        return Fit{trials[r][c].get(), c, std::span<const std::int64_t>(ticks.data() + from, o - from),
                   std::span<const double>(ys + from, o - from)};
    };
    for (std::size_t r = 0; r < origins.size(); ++r) {
        const std::size_t o = origins[r];
        froms.push_back(o > kMaxValidationTrain ? o - kMaxValidationTrain : 0);
        // The validation Holt-Winters candidates take the season detected on the whole batch,
        // the one the candidates find there: detected again on the shorter part before an
        // origin it is often missed, and the validation then scores a model without the season
        // that the candidate forecasts with.
        trials.push_back(candidate_list(0.0, std::max<std::int64_t>(m, 0)));
        for (std::size_t c = 0; c < kCandidates; ++c)
            if (c != kArimaCandidate) fits.push_back(validation_fit(r, c));
    }
    run_fits(fits);
    std::vector<Fit> arima_fits;
    const auto *own = dynamic_cast<const ArimaModel *>(candidates_[kArimaCandidate].get());
    for (std::size_t r = 0; r < origins.size(); ++r) {
        if (own && own->initialized()) {
            const ArimaOrder order = own->fit().order;
            trials[r][kArimaCandidate] = RegularARIMAAlgorithm(history_length_, false, true, 0.0, order.p, order.p,
                                                               order.d, order.q, order.q)
                                             .make_model();
        }
        arima_fits.push_back(validation_fit(r, kArimaCandidate));
    }
    run_fits(arima_fits);
    for (std::size_t r = 0; r < origins.size(); ++r) {
        const std::size_t o = origins[r], from = froms[r];
        auto &trial = trials[r];
        // MASE scale: the in-sample naive error (lag m when the training part holds it).
        const std::size_t lag = m >= 2 && o > static_cast<std::size_t>(m) ? static_cast<std::size_t>(m) : 1;
        double scale = 0.0, cnt = 0.0;
        for (std::size_t t = from + lag; t < o; ++t) {
            const double d = ys[t] - ys[t - lag];
            if (std::isfinite(d)) { scale += std::fabs(d); cnt += 1.0; }
        }
        scale = cnt > 0 && scale > 0 ? scale / cnt : 1.0;
        for (std::size_t c = 0; c < kCandidates; ++c) {
            if (!trial[c]->initialized()) {
                score[c] = std::numeric_limits<double>::infinity();
                continue;
            }
            double acc = 0.0, k = 0.0;
            for (std::size_t j = 0; j < h; ++j) {
                const double e = ys[o + j] - trial[c]->forecast(static_cast<std::int64_t>(j + 1));
                if (std::isfinite(ys[o + j])) { acc += std::isfinite(e) ? std::fabs(e) : std::numeric_limits<double>::infinity(); k += 1.0; }
            }
            if (k > 0) score[c] += acc / k / scale / static_cast<double>(origins.size());
        }
    }
    validation_ = score;
}

bool DynamicSelectionModel::initialized() const {
    for (const auto &c : candidates_)
        if (c->initialized()) return true;
    return false;
}

int DynamicSelectionModel::selected() const {
    if (!validation_.empty()) {
        // The lowest multi-step validation error among the initialised candidates.
        int best = -1;
        for (std::size_t i = 0; i < candidates_.size(); ++i)
            if (candidates_[i]->initialized() && std::isfinite(validation_[i]) &&
                (best < 0 || validation_[i] < validation_[static_cast<std::size_t>(best)]))
                best = static_cast<int>(i);
        if (best >= 0) return best;
    }
    int best = -1;
    double best_mae = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (!candidates_[i]->initialized()) continue;
        const double mae = errors_of_[i].size() ? errors_of_[i].mae() : std::numeric_limits<double>::infinity();
        if (best < 0 || mae < best_mae) {
            best = static_cast<int>(i);
            best_mae = mae;
        }
    }
    return best;
}

double DynamicSelectionModel::forecast(std::int64_t h) const {
    const int b = selected();
    return b < 0 ? kNaN : candidates_[b]->forecast(h);
}

void DynamicSelectionModel::absorb(const double *ys, std::size_t n) {
    // Candidates still training take the whole batch at once, as a batch.
    std::vector<char> &fed = fed_;
    std::vector<std::int64_t> &ticks = ticks_;
    fed.assign(candidates_.size(), 0);
    ticks.resize(n);
    for (std::size_t i = 0; i < n; ++i) ticks[i] = steps_ + static_cast<std::int64_t>(i);
    std::vector<Fit> fits;
    for (std::size_t c = 0; c < candidates_.size(); ++c)
        if (!candidates_[c]->initialized()) {
            fits.push_back(Fit{candidates_[c].get(), c, ticks, std::span<const double>(ys, n)});
            fed[c] = 1;
        }
    // The first batch: the candidates' multi-step errors over its last values rank them
    // (the validation fits run alongside the candidates' own).
    if (steps_ == 0 && validation_.empty())
        validate(ys, n, fits);
    else
        run_fits(fits);
    for (std::size_t c = 0; c < candidates_.size(); ++c)
        if (fed[c]) {
            // Its one-step errors on the rest of the batch after training count.
            const auto own = candidates_[c]->error_history().values();
            const std::size_t from = own.size() > static_cast<std::size_t>(history_length_)
                                         ? own.size() - static_cast<std::size_t>(history_length_)
                                         : 0;
            for (std::size_t i = from; i < own.size(); ++i) errors_of_[c].push(std::fabs(own[i]));
        }
    for (std::size_t i = 0; i < n; ++i) {
        int best = -1;
        double best_mae = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < candidates_.size(); ++c) {
            if (fed[c] || !candidates_[c]->initialized()) continue;
            const double mae = !validation_.empty() && std::isfinite(validation_[c])
                                   ? validation_[c]
                                   : (errors_of_[c].size() ? errors_of_[c].mae() : std::numeric_limits<double>::infinity());
            if (best < 0 || mae < best_mae) {
                best = static_cast<int>(c);
                best_mae = mae;
            }
        }
        if (best >= 0) record(ys[i], candidates_[best]->forecast(1));
        for (std::size_t c = 0; c < candidates_.size(); ++c) {
            if (fed[c] || !candidates_[c]->initialized()) continue;
            const double e = ys[i] - candidates_[c]->forecast(1);
            if (std::isfinite(e)) errors_of_[c].push(std::fabs(e));
            candidates_[c]->update(ticks[i], ys[i]);
        }
    }
    steps_ += static_cast<std::int64_t>(n);
    // A candidate that just trained gives the in-sample value at the last tick.
    const int b = selected();
    if (b >= 0 && fed[b]) last_prediction_ = candidates_[b]->last_prediction();
}

void DynamicSelectionModel::reset_state() {
    steps_ = 0;
    make_candidates();
}

void DynamicSelectionModel::serialize(Writer &w) const {
    write_common(w);
    w.i64(kFirstModelTag, history_length_);
    w.f64(kFirstModelTag + 1, min_training_data_);
    w.i64(kFirstModelTag + 2, steps_);
    for (std::size_t c = 0; c < candidates_.size(); ++c) w.bytes(static_cast<std::uint16_t>(kBlobTag + c), to_blob(*candidates_[c]));
    for (std::size_t c = 0; c < candidates_.size(); ++c) errors_of_[c].write(w, static_cast<std::uint16_t>(kErrorTag + 6 * c));
    if (!validation_.empty()) w.f64s(kValidationTag, validation_);
}

std::unique_ptr<DynamicSelectionModel> DynamicSelectionModel::restore(Reader &r) {
    auto m = std::make_unique<DynamicSelectionModel>(1, 0.0);
    m->read_common(r);
    m->history_length_ = r.i64(kFirstModelTag, "error history length");
    if (m->history_length_ < 1) r.fail("error history length below 1");
    m->min_training_data_ = r.f64(kFirstModelTag + 1, "minimum training data");
    m->steps_ = r.i64(kFirstModelTag + 2, "steps");
    m->candidates_.clear();
    for (std::size_t c = 0; c < kCandidates; ++c) {
        const auto bytes = r.bytes(static_cast<std::uint16_t>(kBlobTag + c), "candidate model");
        m->candidates_.push_back(deserialize_forecast_model(bytes));
    }
    m->errors_of_.assign(kCandidates, ErrorHistory());
    for (std::size_t c = 0; c < kCandidates; ++c) m->errors_of_[c].read(r, static_cast<std::uint16_t>(kErrorTag + 6 * c));
    // Blobs written before validation scores existed have none: one-step errors rank.
    m->validation_.clear();
    if (r.has(kValidationTag)) {
        m->validation_ = r.f64s(kValidationTag, "validation scores");
        if (m->validation_.size() != kCandidates) r.fail("validation scores do not match the candidates");
    }
    return m;
}

}  // namespace kvx::forecasting
