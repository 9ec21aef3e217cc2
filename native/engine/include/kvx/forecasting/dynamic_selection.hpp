// Dynamic model selection: several candidate models learn side by side and
// forecasts come from the one with the lowest mean absolute one-step error over
// the last `error_history_length` errors (ties and no errors yet: the earliest
// candidate in order). Candidates, in order: Holt-Winters additive with a
// detected season, Holt-Winters damped, Holt-Winters multiplicative (it stays
// uninitialised on non-positive data), automatic ARIMA, BATS; each trains on
// `min_training_data` values (<= 0: its first batch).
#pragma once

#include <kvx/forecasting/model.hpp>

#include <memory>
#include <span>
#include <vector>

namespace kvx::forecasting {

class DynamicSelectionModel final : public ForecastModel {
public:
    DynamicSelectionModel(std::int64_t error_history_length, double min_training_data);
    DynamicSelectionModel(const DynamicSelectionModel &other);

    ModelKind kind() const override { return ModelKind::DynamicSelection; }
    bool initialized() const override;
    double forecast(std::int64_t h) const override;
    std::unique_ptr<ForecastModel> clone() const override { return std::make_unique<DynamicSelectionModel>(*this); }
    void serialize(Writer &w) const override;
    static std::unique_ptr<DynamicSelectionModel> restore(Reader &r);

    // One batch fit of a candidate model (the candidate's index sets when it starts).
    struct Fit {
        ForecastModel *model;
        std::size_t candidate;
        std::span<const std::int64_t> ticks;
        std::span<const double> ys;
    };

    // Index of the candidate forecasting now; -1 when none is initialised.
    int selected() const;
    const ForecastModel &candidate(std::size_t i) const { return *candidates_[i]; }
    std::size_t candidate_count() const { return candidates_.size(); }

protected:
    void absorb(const double *ys, std::size_t n) override;
    void reset_state() override;

private:
    void make_candidates();
    // season < 0: the Holt-Winters candidates detect their season; else they take this one
    // (0: none).
    std::vector<std::unique_ptr<ForecastModel>> candidate_list(double min_training_data,
                                                               std::int64_t season = -1) const;
    // Scores the candidates by their multi-step errors over the end of the first batch,
    // running the validation fits together with the given fits (on threads).
    void validate(const double *ys, std::size_t n, std::vector<Fit> &fits);

    std::int64_t history_length_;
    double min_training_data_;
    std::int64_t steps_ = 0;  // ticks handed to the candidates: 0, 1, 2, ...
    std::vector<std::unique_ptr<ForecastModel>> candidates_;
    std::vector<ErrorHistory> errors_of_;
    // Mean MASE of each candidate's multi-step forecasts over the end of the first batch
    // (empty: no validation, one-step errors rank); infinite for a candidate that could not
    // train there.
    std::vector<double> validation_;
    // Scratch of one update call (reused, so single updates allocate nothing here).
    std::vector<char> fed_;
    std::vector<std::int64_t> ticks_;
};

struct RegularDynamicSelectionAlgorithm final : ForecastAlgorithm {
    // Constructor order of the Python-facing layer: history length first.
    RegularDynamicSelectionAlgorithm(std::int64_t error_history_length, double min_training_data)
        : error_history_length(error_history_length), min_training_data(min_training_data) {}
    std::unique_ptr<ForecastModel> make_model() const override {
        return std::make_unique<DynamicSelectionModel>(error_history_length, min_training_data);
    }
    std::int64_t error_history_length;
    double min_training_data;
};

}  // namespace kvx::forecasting
