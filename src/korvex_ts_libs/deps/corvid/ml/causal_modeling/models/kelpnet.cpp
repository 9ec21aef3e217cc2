// KelpNet: the statistical recurrent unit network of one predicted node, a
// torch.nn.Module stepped one time point at a time, and train_KelpNet, its
// proximal-gradient trainer (kelpnet_train.cpp).
//
// One step, with u(t-1) the recurrent state u_t_prev:
//   r(t)   = ELU(lin_r(u(t-1)))
//   phi(t) = ELU(lin_xr2phi([x(t), r(t)]))
//   u(t)   = A_mask * u(t-1) + (1 - A_mask) * [phi(t), ..., phi(t)]   (one copy per rate)
//   o(t)   = ELU(lin_o(u(t)));  y(t) = lin_y(o(t))
// after which u_t_prev holds the storage of u(t), without autograd history.
// lin_r reads a clone of the state, so the input autograd keeps for its weight
// gradient is the state that step read, whatever later steps put in u_t_prev.
#include "kelpnet_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace {

// layer(x): the layer's affine map x W^T + b, its parameters read straight from
// its parameter table.
object apply_linear(const Globals &g, handle layer, handle x) {
    // The parameters are read from the table and passed to F.linear rather than by calling the
    // layer, so nn.Module.__call__ and any hooks registered on the layer do not run. The layer
    // must keep its tensors under the keys "weight" and "bias".
    object params = item(layer.attr("__dict__"), "_parameters");
    return g["F"].attr("linear")(x, item(params, "weight"), item(params, "bias"));
}

// The docstring's rule that dim_rec_stats equals dim_iid_stats is needed because forward
// interpolates a tile of numScales * dim_iid_stats values with a state of numScales *
// dim_rec_stats values.
const char *const kNetDoc =
    "Statistical recurrent unit network of one predicted node.\n\n"
    "Each step reads the input vector x(t) of all channels, forms the feature map\n"
    "phi(t) = ELU(lin_xr2phi([x(t), r(t)])) with the feedback r(t) = ELU(lin_r(u(t-1))),\n"
    "keeps one exponential moving average of phi per decay rate in A (the multi-scale\n"
    "statistics u(t)) and predicts y(t) = lin_y(ELU(lin_o(u(t)))). Everything is float64.\n\n"
    "Parameters\n----------\n"
    "n_inp_channels : int\n    Size of x(t).\n"
    "n_out_channels : int\n    Size of y(t).\n"
    "dim_iid_stats : int\n    Size of phi(t).\n"
    "dim_rec_stats : int\n    Size of the statistics kept per decay rate (equal to "
    "dim_iid_stats).\n"
    "dim_rec_stats_feedback : int\n    Size of r(t).\n"
    "dim_final_stats : int\n    Size of o(t).\n"
    "A : sequence of float\n    Decay rates, one per time scale.\n"
    "device : torch.device or str\n    Device of the decay mask and the recurrent state; the "
    "layers are\n    created on the CPU and follow `to(device)`.\n";

// zeros of `shape`, float64 on `device`; tracked: made with gradient tracking in
// the default precision, then widened.
object zeros_state(const Globals &g, object shape, handle device, bool tracked) {
    object torch = g["torch"];
    // The untracked branch is used only for u_t_prev, whose storage forward replaces through .data
    // and reset_recurrent_stats zeroes in place.
    if (!tracked) return torch.attr("zeros")(shape, "dtype"_a = torch.attr("float64"),
                                             "device"_a = device);
    return torch.attr("zeros")(shape, "requires_grad"_a = true, "device"_a = device)
        .attr("double")();
}

void init(const Globals &g, handle cls, handle self, handle n_in, handle n_out, handle d_phi,
          handle d_u, handle d_r, handle d_o, handle A, handle device) {
    // nn.Module.__init__ must run before any Linear is assigned, because torch refuses to register
    // a submodule on a Module whose own initialisation has not run.
    super_(cls, self).attr("__init__")();
    object torch = g["torch"];
    object nn = g["nn"];
    set_attr(self, "type", nb::str("kelpnet"));
    set_attr(self, "n_inp_channels", n_in);
    set_attr(self, "n_out_channels", n_out);
    set_attr(self, "dim_iid_stats", d_phi);
    set_attr(self, "dim_rec_stats", d_u);
    set_attr(self, "dim_final_stats", d_o);
    set_attr(self, "dim_rec_stats_feedback", d_r);
    // S is the number of decay rates, which is also the number of copies of phi(t) kept in the
    // state.
    object S = py_int(length(A));
    set_attr(self, "numScales", S);

    // Each rate repeated d_phi times, built in single precision and widened.
    nb::list rates;
    // The mask is rate-major, matching the tile built in forward. For A = [0.5, 0.9] and d_phi = 2
    // it reads [0.5, 0.5, 0.9, 0.9], against a tile of [phi0, phi1, phi0, phi1].
    int64_t repeat = to_int64(d_phi);
    for (handle a : A)
        for (int64_t k = 0; k < repeat; ++k) rates.append(a);
    // Because the tensor is built as float32, each rate carries single-precision rounding: 0.9
    // becomes about 0.8999999762 once widened.
    object mask = torch.attr("tensor")(rates, "dtype"_a = torch.attr("float32"))
                      .attr("view")(1, -1)
                      .attr("double")()
                      .attr("requires_grad_")(false)
                      .attr("to")(device);
    set_attr(self, "A_mask", mask);

    // S_u = S * d_u is the width of the recurrent state row u(t), and it is the input width of
    // lin_r and lin_o.
    object S_u = S * nb::borrow(d_u);
    set_attr(self, "phi_t", zeros_state(g, nb::make_tuple(d_phi, 1), device, true));
    set_attr(self, "phi_tile", zeros_state(g, nb::make_tuple(nb::borrow(d_phi) * S, 1), device,
                                           true));
    set_attr(self, "r_t", zeros_state(g, nb::make_tuple(d_r, 1), device, true));
    set_attr(self, "o_t", zeros_state(g, nb::make_tuple(d_o, 1), device, true));
    set_attr(self, "y_t", zeros_state(g, nb::make_tuple(n_out, 1), device, true));
    set_attr(self, "u_t", zeros_state(g, nb::make_tuple(1, S_u), device, true));
    // u_t_prev starts as zeros, so the first step after construction sees u(t-1) = 0. This gives
    // r(t) = ELU(bias of lin_r).
    set_attr(self, "u_t_prev", zeros_state(g, nb::make_tuple(1, S_u), device, false));

    object f64 = torch.attr("float64");
    object Linear = nn.attr("Linear");
    // The input width is n_in + d_r because forward concatenates x(t) with the flattened feedback
    // r(t) before this layer.
    set_attr(self, "lin_xr2phi", Linear(nb::borrow(n_in) + nb::borrow(d_r), d_phi, "dtype"_a = f64));
    set_attr(self, "lin_r", Linear(S_u, d_r, "dtype"_a = f64));
    set_attr(self, "lin_o", Linear(S_u, d_o, "dtype"_a = f64));
    set_attr(self, "lin_y", Linear(d_o, n_out, "dtype"_a = f64));

    int64_t ni = to_int64(n_in), no = to_int64(n_out), dp = to_int64(d_phi),
            du = to_int64(d_u), dr = to_int64(d_r), dd = to_int64(d_o), s = to_int64(S);
    // The count covers the weights and biases of the four layers. For ni=3, dr=2, dp=4, s=2, du=4,
    // dd=5, no=1 it gives 20+16+40+5 weights plus 12 biases, 93 in all. This matches 24+18+45+6
    // counted layer by layer.
    int64_t count = (ni + dr) * dp + s * du * dr + s * du * dd + dd * no + dp + dr + dd + no;
    set_attr(self, "numParams", py_int(count));
}

object forward(const Globals &g, handle self, handle x_t) {
    object torch = g["torch"];
    object F = g["F"];
    // The state tensors are plain attributes: written straight into __dict__.
    object d = self.attr("__dict__");
    object u_prev = item(d, "u_t_prev");
    object layers = item(d, "_modules");

    // lin_r maps the (1, S_u) state to a (1, d_r) row. This row is flattened below so that it can
    // join the one-dimensional x_t.
    object r = F.attr("elu")(apply_linear(g, item(layers, "lin_r"), u_prev.attr("clone")()));
    set_item(d, nb::str("r_t"), r);
    // x_t must be one-dimensional with n_in values. z then has n_in + d_r values, and phi has
    // d_phi values.
    object z = torch.attr("cat")(nb::make_tuple(x_t, r.attr("flatten")()));
    object phi = F.attr("elu")(apply_linear(g, item(layers, "lin_xr2phi"), z));
    set_item(d, nb::str("phi_t"), phi);
    object mask = item(d, "A_mask");
    // expand gives S rows of phi without copying, and reshape lays them out rate-major as one (1,
    // S * d_phi) row, aligned with A_mask.
    object tile = phi.attr("expand")(item(d, "numScales"), -1).attr("reshape")(1, -1);
    set_item(d, nb::str("phi_tile"), tile);
    // A * u(t-1) + (1 - A) * tile, as one interpolation (exact at the rates 0 and 1)
    object u = torch.attr("lerp")(tile, u_prev, mask);
    set_item(d, nb::str("u_t"), u);
    // Assigning .data makes u_t_prev hold u(t)'s values with no graph attached. The next step
    // therefore treats u(t-1) as a constant, and a loss's gradient reaches each step's layers
    // without crossing earlier steps.
    set_attr(u_prev, "data", u.attr("data"));
    // o(t) and y(t) are computed from the tracked u, not from u_t_prev. Gradients of the
    // prediction therefore flow through the interpolation into lin_xr2phi and lin_r of this step.
    object o = F.attr("elu")(apply_linear(g, item(layers, "lin_o"), u));
    set_item(d, nb::str("o_t"), o);
    object y = apply_linear(g, item(layers, "lin_y"), o);
    set_item(d, nb::str("y_t"), y);
    return y;
}

// zero_ works in place, so the tensor object, its dtype and its device are kept, and anything
// holding u_t_prev sees the zeros.
void reset_recurrent_stats(handle self) { self.attr("u_t_prev").attr("zero_")(); }

}  // namespace

// Globals reads these module-level bindings by name, for example g["torch"], g["nn"] and g["F"].
// The imports must therefore be in place before the class is built or any method runs.
KVX_MODULE(kelpnet, "korvex_ts_libs.deps.corvid.ml.causal_modeling.models.kelpnet") {
    Globals g(m);
    import_as(m, "time", "time");
    import_as(m, "torch", "torch");
    import_from(m, "torch", {"autograd"});
    import_as(m, "torch.nn", "nn");
    import_as(m, "torch.nn.functional", "F");
    import_as(m, "numpy", "np");
    import_as(m, "math", "math");
    import_from(m, "copy", {"deepcopy"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    // The base class is looked up through g["nn"], which works only because torch.nn was bound as
    // "nn" above.
    Class c(m, "KelpNet", {g["nn"].attr("Module")}, kNetDoc);
    // The class reference is captured so that init can call super(KelpNet, self).__init__()
    // through super_.
    auto cls = c.ref();
    c.def("__init__",
          {arg("n_inp_channels"), arg("n_out_channels"), arg("dim_iid_stats"),
           arg("dim_rec_stats"), arg("dim_rec_stats_feedback"), arg("dim_final_stats"), arg("A"),
           arg("device")},
          [g, cls](handle self, handle n_in, handle n_out, handle d_phi, handle d_u, handle d_r,
                   handle d_o, handle A, handle device) {
              init(g, cls, self, n_in, n_out, d_phi, d_u, d_r, d_o, A, device);
          })
        .def("forward", {arg("x_t")},
             [g](handle self, handle x_t) { return forward(g, self, x_t); },
             "Advance the network by one time point.\n\n"
             "Parameters\n----------\nx_t : torch.Tensor\n"
             "    One-dimensional float64 input vector of n_inp_channels values, on the\n"
             "    network's device.\n\n"
             "Returns\n-------\ntorch.Tensor\n"
             "    The prediction y(t), shape (1, n_out_channels); also kept as `y_t`.\n")
        .def("reset_recurrent_stats", {}, [](handle self) { reset_recurrent_stats(self); },
             "Fill the recurrent state `u_t_prev` with zeros in place.");
    // Until finish runs, the methods defined above are not installed on the Python class.
    c.finish();

    def(m, "train_KelpNet",
        {arg("model"), arg("trainingData"), arg("device"), arg("numBatches"), arg("batchSize"),
         arg("blk_size"), arg("predictedIdx"), arg("num_features"), arg("max_iter"),
         arg("lambda1"), arg("lambda2"), arg("lr"), arg("lr_gamma"), arg("lr_update_gap"),
         arg("staggerTrainWin"), arg("stoppingThresh"), arg("verbose")},
        [g](handle model, handle data, handle device, handle nb_, handle bs, handle blk,
            handle idx, handle nf, handle max_iter, handle l1, handle l2, handle lr,
            handle gamma, handle gap, handle stagger, handle thresh, handle verbose) {
            // The arguments are handed to the trainer positionally, in the same order as the
            // keyword list above. The two lists must stay aligned if either one changes.
            return kelpnet::train(g, model, data, device, nb_, bs, blk, idx, nf, max_iter, l1,
                                  l2, lr, gamma, gap, stagger, thresh, verbose);
        },
        "Train one KelpNet by proximal gradient descent.\n\n"
        "Each epoch runs the network over one block of blk_size time points of the next\n"
        "batch, takes one Adam step on the block's mean per-step squared error, then\n"
        "soft-thresholds every weight but the input part of lin_xr2phi by lambda1 * lr and\n"
        "each node's group of input columns by lambda2 * lr (group norm). Training stops\n"
        "after max_iter epochs or after 10 epochs in a row whose squared parameter change\n"
        "is below stoppingThresh.\n\n"
        "Parameters\n----------\n"
        "model : KelpNet\n    Trained in place.\n"
        "trainingData : torch.Tensor\n    Channels by time points, node-major rows; moved to "
        "the model's device\n    and to float64 when needed.\n"
        "device : torch.device\n    Device of the loss record.\n"
        "numBatches, batchSize, blk_size : int\n    Batches per pass, time points "
        "per batch and per block\n    (2 <= blk_size <= batchSize; numBatches * batchSize time "
        "points are used).\n    With numBatches 0 (data shorter than one batch) every epoch "
        "uses batch 1.\n"
        "predictedIdx, num_features : int\n    The predicted node's position and the features "
        "per node.\n"
        "max_iter : int\n    Maximum number of epochs.\n"
        "lambda1, lambda2 : float\n    Penalty weights (at least 0).\n"
        "lr, lr_gamma, lr_update_gap\n    Adam's learning rate (above 0) and its step "
        "schedule.\n"
        "staggerTrainWin : number\n    0: blocks start at their batch's first point; "
        "otherwise at a random offset.\n"
        "stoppingThresh : float\n    Threshold of the stopping rule.\n"
        "verbose : number\n    Above 0: print progress at the end of every pass.\n\n"
        "Returns\n-------\n(KelpNet, torch.Tensor)\n"
        "    The model and the loss record of shape (max_iter, 2): the block loss and the\n"
        "    total objective per epoch.\n\n"
        "Raises\n------\nValueError\n    For sizes or rates out of range, before anything "
        "changes.\nFloatingPointError\n    When the parameters stop being finite numbers.\n");
}
