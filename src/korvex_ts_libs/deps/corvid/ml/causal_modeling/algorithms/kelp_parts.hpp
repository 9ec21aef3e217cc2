// What the sources of kelp share: the module and the estimator's constructor
// (kelp.cpp), the input adapter (kelp_adapter.cpp), training and the weighted
// graph (kelp_fit.cpp), checkpoints and prediction deviations (kelp_store.cpp).
#pragma once

#include <kvx/runtime.hpp>

namespace kelp {

using kvx::Globals;
using kvx::handle;
using kvx::object;
namespace nb = kvx::nb;

// A module name bound on first use (torch, kelpnet, KelpNet, train_KelpNet):
// read through the module, whose __getattr__ imports it once.
object lazy(const Globals &g, const char *name);

// AssertionError(text): the estimator's consistency checks (always made).
[[noreturn]] void fail_check(const Globals &g, const char *message_id,
                             std::vector<object> fill_ins = {});

// KelpInputDatatypeAdapter's static operations.
object from_array(const Globals &g, handle data, handle labels, handle labels_kind);
object from_dataframe(const Globals &g, handle data);
object from_data(const Globals &g, handle data, handle labels, handle labels_kind);

// Kelp's operations.
object fit(const Globals &g, handle self, handle data, handle labels, handle labels_kind);
object compute_weighted_graph(const Globals &g, handle self);
void save_models(const Globals &g, handle self, handle trained_model_dir);
void load_models(const Globals &g, handle self, handle trained_model_dir);
object compute_prediction_deviations(const Globals &g, handle self, handle test_data,
                                     handle concurrent_lists, handle hidden_state);

}  // namespace kelp
