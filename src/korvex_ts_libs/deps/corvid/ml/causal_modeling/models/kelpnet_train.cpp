// train_KelpNet: the proximal-gradient trainer of one KelpNet.
//
// Epoch e uses batch (e mod numBatches) + 1 (batch 1 when numBatches is 0,
// data shorter than one batch): the block of blk_size time points
// that starts at the batch's first point (plus a random offset inside the batch
// when staggerTrainWin is not 0). The network steps over the block's first
// blk_size - 1 points; the block loss is the summed squared error of its
// predictions against the following points over blk_size - 1. Then one Adam
// step, and the proximal steps: entry-wise soft-thresholding by lambda1 * lr of
// every weight except the input part of lin_xr2phi, and group soft-thresholding
// by lambda2 * lr of each node's block of input columns (the block scaled by
// max(g - tau, 0) / max(g, 1e-8), g its Frobenius norm). The loss record holds
// the block loss and the objective (block loss + lambda1 * L1 + lambda2 * the
// sum of the Euclidean norms of the input columns, one per input channel) per
// epoch, in the default floating type.
#include "kelpnet_parts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace kvx;
using namespace nb::literals;

namespace kelpnet {

namespace {

// Gradient recording off for its lifetime (restored as it was).
class NoGrad {
public:
    explicit NoGrad(handle torch) : torch_(nb::borrow(torch)) {
        previous_ = truthy(torch_.attr("is_grad_enabled")());
        torch_.attr("set_grad_enabled")(false);
    }
    ~NoGrad() {
        try {
            torch_.attr("set_grad_enabled")(previous_);
        } catch (...) {
        }
    }
    NoGrad(const NoGrad &) = delete;
    NoGrad &operator=(const NoGrad &) = delete;

private:
    object torch_;
    bool previous_ = true;
};

[[noreturn]] void out_of_range(const Globals &g, const char *name, const char *rule,
                               handle value) {
    raise_message(g, ValueError(), "KORVEXTSLIBS0460E", {nb::str(name), nb::str(rule),
                                                         builtin("repr")(value)});
}

int64_t whole(const Globals &g, handle value, const char *name, int64_t least,
              const char *rule) {
    int64_t v = to_int64(value);
    if (v < least) out_of_range(g, name, rule, value);
    return v;
}

double number(const Globals &g, handle value, const char *name, bool positive) {
    double v = to_double(value);
    if (!(positive ? v > 0 : v >= 0))
        out_of_range(g, name, positive ? "above 0" : "at least 0", value);
    return v;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Layers {
    object W_xr, b_xr, W_r, b_r, W_o, b_o, W_y, b_y;
    explicit Layers(handle model) {
        object lx = model.attr("lin_xr2phi"), lr = model.attr("lin_r"),
               lo = model.attr("lin_o"), ly = model.attr("lin_y");
        W_xr = lx.attr("weight"), b_xr = lx.attr("bias");
        W_r = lr.attr("weight"), b_r = lr.attr("bias");
        W_o = lo.attr("weight"), b_o = lo.attr("bias");
        W_y = ly.attr("weight"), b_y = ly.attr("bias");
    }
};

// Adam with its default settings (betas 0.9 and 0.999, eps 1e-8), one step per
// call on every parameter at once (the library's multi-tensor operations), the
// gradients cleared after the step.
struct Adam {
    Adam(handle torch, nb::list params, double lr)
        : lr(lr), torch_(nb::borrow(torch)), params_(params) {
        for (handle p : params) {
            m_.append(torch.attr("zeros_like")(p));
            v_.append(torch.attr("zeros_like")(p));
            set_attr(p, "grad", nb::none());
        }
    }
    void step() {
        NoGrad off(torch_);
        nb::list grads;
        for (handle p : params_) grads.append(p.attr("grad"));
        ++steps_;
        double bc1 = 1.0 - std::pow(b1, (double)steps_), bc2 = 1.0 - std::pow(b2, (double)steps_);
        op("_foreach_lerp_")(m_, grads, 1.0 - b1);
        op("_foreach_mul_")(v_, b2);
        op("_foreach_addcmul_")(v_, grads, grads, 1.0 - b2);
        object denom = op("_foreach_sqrt")(v_);
        op("_foreach_div_")(denom, std::sqrt(bc2));
        op("_foreach_add_")(denom, eps);
        op("_foreach_addcdiv_")(params_, m_, denom, -(lr / bc1));
        for (handle p : params_) set_attr(p, "grad", nb::none());
    }
    double lr;

private:
    object op(const char *name) const { return torch_.attr(name); }
    static constexpr double b1 = 0.9, b2 = 0.999, eps = 1e-8;
    object torch_;
    nb::list params_, m_, v_;
    int64_t steps_ = 0;
};

// W[:, lo:hi] as a plain view of the weight, without autograd history.
object columns(handle torch, handle W, object lo, object hi) {
    NoGrad off(torch);
    object all = nb::slice(nb::none(), nb::none(), nb::none());
    return item(W, nb::make_tuple(all, nb::slice(lo, hi, nb::none())));
}

// Frobenius norm of each node's block of input columns: shape (num_nodes,).
object group_norms(const Globals &g, handle inp, int64_t num_nodes, int64_t nf) {
    object rows = item(inp.attr("shape"), 0);
    return g["torch"].attr("linalg").attr("vector_norm")(
        inp.attr("reshape")(rows, num_nodes, nf), "dim"_a = nb::make_tuple(0, 2));
}

}  // namespace

object train(const Globals &g, handle model, handle data, handle device, handle num_batches,
             handle batch_size, handle blk_size, handle predicted_idx, handle num_features,
             handle max_iter, handle lambda1, handle lambda2, handle lr, handle lr_gamma,
             handle lr_update_gap, handle stagger, handle stopping_thresh, handle verbose) {
    object torch = g["torch"];
    object F = g["F"];
    if (!is_instance(data, torch.attr("Tensor")) || to_int64(data.attr("dim")()) != 2)
        raise_message(g, TypeError(), "KORVEXTSLIBS0461E", {builtin("type")(data)});

    // Every argument is checked before the network changes.
    int64_t n = to_int64(item(data.attr("shape"), 0));
    int64_t T = to_int64(item(data.attr("shape"), 1));
    int64_t nbat = whole(g, num_batches, "numBatches", 0, "at least 0");
    int64_t bs = whole(g, batch_size, "batchSize", 1, "at least 1");
    int64_t blk = whole(g, blk_size, "blk_size", 2, "at least 2");
    bool staggered = !eq(stagger, py_int(0));
    if (bs < blk) out_of_range(g, "batchSize", "at least blk_size", batch_size);
    if (nbat * bs > T)
        raise_message(g, ValueError(), "KORVEXTSLIBS0462E",
                      {py_int(nbat), py_int(bs), py_int(nbat * bs), py_int(T)});
    if (nbat == 0) {
        // Data shorter than one batch: every epoch uses batch 1, whose block
        // must still lie in the data (a staggered start reaches point bs - 2).
        int64_t need = staggered ? std::max(bs - 1, blk) : blk;
        if (need > T)
            raise_message(g, ValueError(), "KORVEXTSLIBS1300E",
                          {py_int(blk), py_int(bs), nb::bool_(staggered), py_int(need), py_int(T)});
    }
    int64_t nf = whole(g, num_features, "num_features", 1, "at least 1");
    if (n % nf != 0)
        out_of_range(g, "num_features", "a divisor of the number of input channels",
                     num_features);
    int64_t num_nodes = n / nf;
    int64_t idx = to_int64(predicted_idx);
    if (idx < 0 || idx >= num_nodes)
        out_of_range(g, "predictedIdx", "a node position", predicted_idx);
    int64_t epochs = whole(g, max_iter, "max_iter", 0, "at least 0");
    double l1 = number(g, lambda1, "lambda1", false);
    double l2 = number(g, lambda2, "lambda2", false);
    number(g, lr, "lr", true);
    whole(g, lr_update_gap, "lr_update_gap", 1, "at least 1");
    double thresh = to_double(stopping_thresh);
    bool chatty = lt(py_int(0), verbose);
    if (has_attr(model, "n_inp_channels") && !eq(model.attr("n_inp_channels"), py_int(n)))
        out_of_range(g, "trainingData", "one row per input channel of the model",
                     data.attr("shape"));

    Layers L(model);
    object f64 = torch.attr("float64");
    // The data goes where the network is, in float64 (no copy when it already is).
    object x = data.attr("to")("device"_a = L.W_xr.attr("device"), "dtype"_a = f64);

    nb::list params = nb::list(model.attr("parameters")());
    nb::list snaps;
    for (handle p : params) snaps.append(p.attr("detach")().attr("clone")());
    bool rec32 = eq(torch.attr("get_default_dtype")(), torch.attr("float32"));
    auto R = [rec32](double v) { return rec32 ? (double)(float)v : v; };
    std::vector<double> record((size_t)(2 * epochs), 0.0);

    Adam adam(torch, params, to_double(lr));
    double gamma = to_double(lr_gamma);
    int64_t gap = to_int64(lr_update_gap);

    object forward = model.attr("forward");
    object uniform = g["np"].attr("random").attr("uniform");
    object inp = columns(torch, L.W_xr, nb::none(), py_int(n));
    object feedback = columns(torch, L.W_xr, py_int(n), nb::none());
    nb::list shrunk;  // the entry-wise penalised tensors, in record order
    for (handle t : {L.W_y, L.b_y, feedback, L.b_xr, L.W_o, L.b_o, L.W_r, L.b_r}) shrunk.append(t);
    object target_rows = nb::slice(py_int(idx * nf), py_int(idx * nf + nf), nb::none());
    object foreach_copy = torch.attr("_foreach_copy_");
    object foreach_norm = torch.attr("_foreach_norm");
    object foreach_sub = torch.attr("_foreach_sub");
    object mse = F.attr("mse_loss");

    int64_t batch = 0, stopping = 0;
    for (int64_t e = 0; e < epochs; ++e) {
        auto start1 = std::chrono::system_clock::now();
        {
            NoGrad off(torch);
            foreach_copy(snaps, params);
        }
        bool print_epoch = false;
        // Batches 1 .. numBatches in turn; with no complete batch every epoch
        // wraps to batch 1.
        if (++batch >= nbat + 1) batch = 1, print_epoch = chatty;
        int64_t offset = 0;
        if (staggered)
            offset = (int64_t)std::floor(to_double(uniform()) * (double)(bs - blk));
        int64_t start = (batch - 1) * bs + offset, stop = start + blk - 1;

        // Gradients are clear here: every Adam step clears them.
        model.attr("reset_recurrent_stats")();
        object block = item(x, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                              nb::slice(py_int(start), py_int(stop), nb::none())));
        nb::list predictions;
        for (handle x_t : block.attr("t")().attr("unbind")(0)) {
            forward(x_t);
            predictions.append(model.attr("y_t"));
        }
        object targets =
            item(x, nb::make_tuple(target_rows, nb::slice(py_int(start + 1), py_int(stop + 1),
                                                          nb::none())))
                .attr("t")();
        object loss = mse(torch.attr("cat")(predictions).attr("reshape")(blk - 1, nf), targets,
                          "reduction"_a = "sum") /
                      py_int(blk - 1);
        loss.attr("backward")();
        double fit_error = R(to_double(loss.attr("item")()));
        adam.step();

        double lr_now = adam.lr;
        double tau1 = l1 * lr_now, tau2 = l2 * lr_now;
        double total = 0.0;
        {
            NoGrad off(torch);
            if (tau1 != 0.0)
                for (handle t : shrunk) t.attr("copy_")(F.attr("softshrink")(t, tau1));
            object norms = group_norms(g, inp, num_nodes, nf);
            object scale = F.attr("softshrink")(norms, tau2) /
                           torch.attr("clamp")(norms, "min"_a = 1e-8);
            inp.attr("mul_")(scale.attr("repeat_interleave")(nf));

            double loss1 = 0.0, loss2 = 0.0;
            if (l1 != 0.0)
                loss1 = l1 * to_double(
                                 torch.attr("stack")(foreach_norm(shrunk, 1)).attr("sum")().attr(
                                     "item")());
            if (l2 != 0.0)  // one norm per input channel (column), not per node group
                loss2 = l2 * to_double(torch.attr("linalg")
                                           .attr("vector_norm")(inp, "dim"_a = 0)
                                           .attr("sum")()
                                           .attr("item")());
            total = R(R(R(0.0 + loss1) + loss2));
        }
        if ((e + 1) % gap == 0) adam.lr *= gamma;  // the step schedule
        total = R(total + fit_error);
        record[2 * e] = fit_error;
        record[2 * e + 1] = total;

        double delta;
        {
            NoGrad off(torch);
            object moved = foreach_norm(foreach_sub(params, snaps));
            delta = to_double(torch.attr("stack")(moved).attr("square")().attr("sum")().attr(
                "item")());
        }
        if (!std::isfinite(delta))
            raise_message(g, nb::borrow(PyExc_FloatingPointError), "KORVEXTSLIBS0463E",
                          {py_int(idx), py_int(e)});

        if (print_epoch)
            print({nb::str(("Predicted Node = " + std::to_string(idx) + " \t epoch = " +
                            std::to_string(e) + " \t lr = " +
                            fixed(adam.lr, 4) + " \t Training loss = " +
                            fixed(total, 4) + " \t Fit error = " + fixed(fit_error, 4) +
                            " \t Delta = " + fixed(delta, 6))
                               .c_str())});
        if (delta < thresh) {
            if (++stopping == 10) break;
        } else {
            stopping = 0;
        }
        if (print_epoch) {
            std::chrono::duration<double> spent = std::chrono::system_clock::now() - start1;
            print({nb::str(("Elapsed time (1) = " + to_str(nb::float_(spent.count())) +
                            " seconds")
                               .c_str())});
        }
    }

    nb::list values;
    for (double v : record) values.append(nb::float_(v));
    object loss_vec = torch.attr("tensor")(values, "dtype"_a = torch.attr("get_default_dtype")())
                          .attr("reshape")(epochs, 2)
                          .attr("to")(device);
    return nb::make_tuple(nb::borrow(model), loss_vec);
}

}  // namespace kelpnet
