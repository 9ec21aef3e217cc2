// What the sources of seq_recon_net share: the assertion check and the loss,
// decoder and graph bodies defined in their own files.
#pragma once

#include <kvx/runtime.hpp>

namespace srn {

using namespace kvx;

// AssertionError without a message, unless the interpreter runs with -O.
void check(bool ok);

// Element and sequence losses, the decoder loop and the regularisation repair.
object mean_square_loss(const Globals &g, handle targets, handle preds);
object cross_entropy(const Globals &g, handle targets, handle preds);
object mean_loglikelihood_loss(const Globals &g, handle targets, handle preds, handle lvariance);
object mean_loglikelihood_loss_no_variance(const Globals &g, handle targets, handle preds);
object seq_loss_by_example(const Globals &g, handle logits, handle targets, handle average,
                           handle loss_function, handle name, handle normfactor);
object seq_loss_with_variance_by_example(const Globals &g, handle logits, handle targets,
                                         handle average, handle loss_function, handle name);
object sequence_ae_loss_ce(const Globals &g, handle self, handle y_pred, handle y_true);
object sequence_loss(const Globals &g, handle self, handle y_pred, handle y_true);
object sequence_loss_with_variances(const Globals &g, handle self, handle y_pred, handle y_true);
void rectify_tf2_tflearn_issues(const Globals &g);
object rnn_decoder(const Globals &g, handle decoder_inputs, handle initial_state, handle cell,
                   handle projection_dim, handle loop_function, handle use_previous_from_t,
                   handle loop_fuse_range, handle scope, handle verbose);

// The graph builder and the state compressor.
struct GraphOptions {
    object mode, num_layers, cell_size, cell_type, learning_rate, tensorboard_verbose,
        tensorboard_dir, checkpoint_path, max_checkpoints, use_previous_from_t,
        dec_fuse_previous_from_to, input_keep_prob, output_keep_prob, state_keep_prob,
        apply_encoder_dropout;
};
object get_model_graph(const Globals &g, handle self, const GraphOptions &o);

}  // namespace srn
