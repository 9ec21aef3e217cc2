// Vector autoregression: VAR(p) fitted equation by equation by least squares on
// the last `history_length` observations (<= 0: all), p <= 8 chosen by AIC.
// The model refits at the end of every update call, so forecasting only reads.
#pragma once

#include <kvx/forecasting/model.hpp>

#include <Eigen/Dense>

#include <memory>
#include <span>
#include <vector>

namespace kvx::forecasting {

class VarModel final : public Model {
public:
    explicit VarModel(std::int64_t history_length = 0) : history_length_(history_length) {}

    ModelKind kind() const override { return ModelKind::Var; }

    // rows x cols values, row-major, one row per tick. Ticks not above the last are
    // skipped (counted); rows holding a non-finite value are left out.
    // ArgumentError for mismatched sizes or a column count other than the first.
    void update(std::span<const std::int64_t> ticks, const double *values, std::size_t rows, std::size_t cols);
    bool initialized() const { return p_ > 0; }
    // steps x cols forecasts, one row per step after the last observation; empty
    // when not initialised.
    Eigen::MatrixXd forecast_ahead(std::int64_t steps) const;

    std::int64_t order() const { return p_; }
    std::int64_t columns() const { return cols_; }
    // (1 + cols * p) x cols: intercepts, then lag 1 block, lag 2 block, ...
    const Eigen::MatrixXd &coefficients() const { return coef_; }
    std::int64_t last_tick() const { return last_tick_; }
    std::int64_t skipped_updates() const { return skipped_; }
    void reset();

    std::unique_ptr<VarModel> clone() const { return std::make_unique<VarModel>(*this); }
    void serialize(Writer &w) const override;
    static std::unique_ptr<VarModel> restore(Reader &r);

private:
    void refit();

    std::int64_t history_length_;
    std::int64_t cols_ = -1;
    std::int64_t last_tick_ = -1;
    std::int64_t count_ = 0;
    std::int64_t skipped_ = 0;
    std::vector<double> data_;  // kept rows, row-major, oldest first
    std::int64_t p_ = 0;
    Eigen::MatrixXd coef_;
};

}  // namespace kvx::forecasting
