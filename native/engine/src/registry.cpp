// Blob kind -> restore function. Each model family adds one case here.
#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/arimax.hpp>
#include <kvx/forecasting/bats.hpp>
#include <kvx/forecasting/dynamic_selection.hpp>
#include <kvx/forecasting/var.hpp>
#include <kvx/forecasting/holt_winters.hpp>
#include <kvx/forecasting/model.hpp>

#include <string>

namespace kvx {

// Reads the kind header and hands the reader to that family's restore. Related kinds share one
// restore, and the ARIMAX restore is also told which of its five kinds the blob holds.
std::unique_ptr<Model> deserialize_model(std::span<const std::uint8_t> blob) {
    Reader r(blob);
    switch (r.kind()) {
    case ModelKind::HoltWinters: return HoltWintersModel::restore(r);
    case ModelKind::Arima:
    case ModelKind::Arma: return forecasting::ArimaModel::restore(r);
    case ModelKind::Arimax:
    case ModelKind::ArimaxPalr:
    case ModelKind::ArimaxRar:
    case ModelKind::ArimaxRsar:
    case ModelKind::Dmlr: return forecasting::ArimaxModel::restore(r, r.kind());
    case ModelKind::Bats: return forecasting::BatsModel::restore(r);
    case ModelKind::DynamicSelection: return forecasting::DynamicSelectionModel::restore(r);
    case ModelKind::Var: return forecasting::VarModel::restore(r);
    // Unlisted kinds fall out of the switch to the FormatError below, which reports the raw kind
    // value.
    default: break;
    }
    throw FormatError("model blob kind " + std::to_string(r.raw_kind()) + " is unknown to this engine");
}

}  // namespace kvx
