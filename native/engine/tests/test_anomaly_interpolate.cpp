#include "check.hpp"

#include <kvx/forecasting/anomaly.hpp>
#include <kvx/forecasting/holt_winters.hpp>
#include <kvx/forecasting/online_interpolate.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;

namespace {

// Builds a seasonal Holt-Winters model with 12 samples per season and 4 training seasons. It feeds
// n ticks of 20 + 5 sin(2 pi t / 12) plus Gaussian noise of the given spread, so n = 60 covers
// five seasons.
std::shared_ptr<ForecastModel> trained_hw(std::int64_t n, double noise, unsigned seed) {
    std::shared_ptr<ForecastModel> m = HWSAlgorithmBuilder().setSamplesPerSeason(12).setTrainingSeasonCount(4)
                                           .setUseFullErrorHistory(true).build()->make_model();
    std::mt19937 rng(seed);
    std::normal_distribution<double> eps(0.0, noise);
    for (std::int64_t t = 0; t < n; ++t) m->update(t, 20.0 + 5.0 * std::sin(2 * M_PI * static_cast<double>(t) / 12) + eps(rng));
    return m;
}

}  // namespace

int main() {
    // ---- online interpolators: a line 2t + 1 with a missing value at tick 5 ----
    {
        const std::vector<double> ticks = {0, 1, 2, 4, 5, 6};
        const std::vector<double> vals = {1, 3, 5, 9, NAN, 13};
        struct Case {
            NeighbourFit fit;
            std::int64_t pre, post;
            double tick, want;
        };
        // Worked expectations: averaging one value on each side of tick 3 gives (5 + 9) / 2 = 7,
        // and two before with one after gives (3 + 5 + 9) / 3 = 17/3. At 5.5 the neighbours are
        // ticks 4 and 6, giving 9 + 1.5 * 2 = 12. From ticks 4 and 6 the slope is 2, so tick 8
        // gives 13 + 2 * 2 = 17.
        const std::vector<Case> cases = {
            {NeighbourFit::Linear, 1, 1, 3, 7},     {NeighbourFit::Spline, 3, 3, 3, 7},
            {NeighbourFit::Averaging, 1, 1, 3, 7},  {NeighbourFit::Averaging, 2, 1, 3, 17.0 / 3},
            {NeighbourFit::Linear, 1, 1, 5.5, 12},  // the missing value at 5 is passed over
            {NeighbourFit::Linear, 2, 0, 8, 17},    // extrapolated from the last two
            {NeighbourFit::Spline, 2, 2, 4, 9},     // an observation on the tick is returned
        };
        for (const auto &c : cases) CHECK_NEAR(NeighbourInterpolator(c.fit, c.pre, c.post).interpolate(ticks, vals, c.tick), c.want, 1e-9);
        // An empty series yields NaN instead of throwing, while unequal tick and value lengths and
        // bad neighbour counts throw.
        CHECK(std::isnan(NeighbourInterpolator(NeighbourFit::Linear, 1, 1).interpolate({}, {}, 3.0)));
        CHECK_THROWS(ArgumentError, NeighbourInterpolator(NeighbourFit::Linear, 1, 1).interpolate(ticks, std::vector<double>{1.0}, 3.0));
        CHECK_THROWS(ArgumentError, NeighbourInterpolator(NeighbourFit::Linear, 0, 0));
        CHECK_THROWS(ArgumentError, NeighbourInterpolator(NeighbourFit::Spline, -1, 2));

        auto model = trained_hw(60, 0.0, 1);
        ForecastingInterpolator fi(model);
        // Exact equality: the result is the model's own forecast at the tick, whatever series is
        // passed in.
        CHECK(fi.interpolate(ticks, vals, 61.0) == model->forecast_at(61.0));
    }

    // ---- residual z-test ----
    {
        ResidualAnomalyDetector d(0.95);
        // The 100 at i = 8 would stand far outside any bound, which shows the silence comes from
        // the value count.
        for (int i = 0; i < 9; ++i) CHECK(!d.update_and_detect(i, i == 8 ? 100.0 : 0.1 * i));  // silent before 10 values
        d.reset();
        // After reset, 40 alternating values of -1 and 1 have mean 0 and sample variance 40/39.
        // The 95% bounds are therefore +-1.959964 * sqrt(40/39), about +-1.985, so 5.0 falls
        // outside and 0.5 inside.
        for (int i = 0; i < 40; ++i) CHECK(!d.update_and_detect(i, i % 2 ? 1.0 : -1.0));
        CHECK(d.is_anomaly(40, 5.0));
        CHECK(!d.is_anomaly(40, 0.5));
        const auto [lo, hi] = d.bounds(40);
        CHECK_NEAR(lo, -hi, 1e-12);
        CHECK_NEAR(hi, 1.959964 * std::sqrt(40.0 / 39.0), 1e-4);
        // Confidences of 1.5 and 0.0 are both rejected.
        CHECK_THROWS(ArgumentError, ResidualAnomalyDetector(1.5));
        CHECK_THROWS(ArgumentError, ResidualAnomalyDetector(0.0));
    }

    // ---- bounded: a spike is flagged; with update_anomalies false the model learns yhat ----
    for (bool learn : {true, false}) {
        // Eight 12-tick seasons are trained, so tick 96 is the first one the model has not seen.
        auto model = trained_hw(96, 0.3, 2);
        BoundedAnomalyDetector d(model, 0.99, learn);
        const auto [lo, hi] = d.bounds(96);
        CHECK(lo < model->forecast_at(std::int64_t{96}) && model->forecast_at(std::int64_t{96}) < hi);
        // This in-bounds value also updates the model, so the clone below is taken after it.
        CHECK(!d.update_and_detect(96, model->forecast_at(std::int64_t{96}) + 0.1));
        auto expected = model->clone();
        const double yhat = model->forecast_at(std::int64_t{97});
        CHECK(d.update_and_detect(97, yhat + 50.0));
        // The detector updates the shared model itself, using the spike when learn is true and the
        // forecast in its place otherwise. The serialized states must match byte for byte.
        expected->update(97, learn ? yhat + 50.0 : yhat);
        CHECK(to_blob(*expected) == to_blob(*model));
        // Not initialised: no bounds, nothing flagged.
        auto fresh = std::shared_ptr<ForecastModel>(HWSAlgorithmBuilder().setSamplesPerSeason(12).build()->make_model());
        BoundedAnomalyDetector quiet(fresh, 0.9, true);
        CHECK(!quiet.update_and_detect(0, 1e9));
        CHECK(std::isnan(quiet.bounds(1).first));
    }

    // ---- windowed KNN: a periodic signal sampled with gaps, then one distorted window ----
    {
        auto value = [](std::int64_t t) { return std::sin(2 * M_PI * static_cast<double>(t) / 10.0); };
        WindowedKnnAnomalyDetector d(0.95, 3, 5, 1.0, 10, 50, nullptr);
        // Flags before tick 150 are not counted, which leaves room for the history to fill up.
        int flagged_late = 0;
        for (std::int64_t t = 0; t < 300; ++t) {
            if (t % 7 == 3) continue;  // missing observations, filled on the grid
            // Gaps repeat every 7 windows: once the history holds each gap pattern, no
            // ordinary window stands out.
            const bool flagged = d.update_and_detect(t, value(t));
            flagged_late += flagged && t >= 150 ? 1 : 0;
        }
        CHECK(flagged_late == 0);
        CHECK(d.history_size() == 30);  // the point at 299 closes the 30th window
        bool hit = false;
        // The update call sits to the left of ||, so every tick is still fed after the first hit.
        // The +4 at tick 305 distorts the window that holds it.
        for (std::int64_t t = 300; t < 320; ++t) hit = d.update_and_detect(t, value(t) + (t == 305 ? 4.0 : 0.0)) || hit;
        CHECK(hit);
        CHECK(d.last_score() > 0.0);
        // Silent before min_windows windows.
        WindowedKnnAnomalyDetector early(0.95, 1, 5, 1.0, 10, 50, nullptr);
        bool any = false;
        // With 10-tick windows as above, 40 ticks close only four windows, so even the 100 at tick
        // 25 goes unflagged.
        for (std::int64_t t = 0; t < 40; ++t) any = early.update_and_detect(t, t == 25 ? 100.0 : value(t)) || any;
        CHECK(!any);
        // A zero second argument and a zero fourth argument are both rejected.
        CHECK_THROWS(ArgumentError, WindowedKnnAnomalyDetector(0.95, 0, 5, 1.0, 10, 50, nullptr));
        CHECK_THROWS(ArgumentError, WindowedKnnAnomalyDetector(0.95, 1, 5, 0.0, 10, 50, nullptr));
    }

    // ---- windowed residual: window means feed the model, a level shift is flagged ----
    {
        std::shared_ptr<ForecastModel> model =
            HWSAlgorithmBuilder().setSamplesPerSeason(0).setTrainingSampleCount(30).setDamped(true).build()->make_model();
        auto inner = std::make_shared<ResidualAnomalyDetector>(0.99);
        // The inner residual test at 0.99 judges each window's deviation from the model.
        WindowedResidualAnomalyDetector d(1.0, 5, std::make_shared<NeighbourInterpolator>(NeighbourFit::Linear, 1, 1),
                                          model, inner);
        std::mt19937 rng(4);
        std::normal_distribution<double> eps(0.0, 0.2);
        int flagged = 0;
        for (std::int64_t t = 0; t < 400; ++t) flagged += d.update_and_detect(t, 10.0 + eps(rng)) ? 1 : 0;
        // Up to two false alarms are allowed over 80 windows of noise with spread 0.2.
        CHECK(flagged <= 2);
        CHECK(model->initialized());
        CHECK(model->observation_count() == 80);  // one mean per 5 ticks
        bool hit = false;
        // A level shift of 5, which is 25 noise spreads, must be flagged within the next two
        // 5-tick windows.
        for (std::int64_t t = 400; t < 410; ++t) hit = d.update_and_detect(t, 15.0 + eps(rng)) || hit;
        CHECK(hit);
        // is_anomaly leaves the detector unchanged.
        const auto before = to_blob(*model);
        (void)d.is_anomaly(410, 50.0);
        // These probes at ticks 410 to 415 cover a whole 5-tick window of outliers, yet the model
        // blob must stay the same.
        for (std::int64_t t = 411; t < 416; ++t) (void)d.is_anomaly(t, 50.0);
        CHECK(to_blob(*model) == before);
    }
    CHECK_MAIN_END();
}
