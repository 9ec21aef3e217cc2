// What the sources of kelpnet share: the network (kelpnet.cpp) and its
// proximal-gradient trainer (kelpnet_train.cpp).
#pragma once

#include <kvx/runtime.hpp>

namespace kelpnet {

using kvx::Globals;
using kvx::handle;
using kvx::object;
namespace nb = kvx::nb;

// train_KelpNet: trains the network in place; returns (model, lossVec).
object train(const Globals &g, handle model, handle data, handle device, handle num_batches,
             handle batch_size, handle blk_size, handle predicted_idx, handle num_features,
             handle max_iter, handle lambda1, handle lambda2, handle lr, handle lr_gamma,
             handle lr_update_gap, handle stagger, handle stopping_thresh, handle verbose);

}  // namespace kelpnet
