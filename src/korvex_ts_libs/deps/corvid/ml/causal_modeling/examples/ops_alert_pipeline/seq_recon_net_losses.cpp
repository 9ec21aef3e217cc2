// Element losses, sequence losses and the repair of lazily evaluated
// regularisation losses of seq_recon_net.
#include "seq_recon_net_parts.hpp"

using namespace nanobind::literals;

namespace srn {

namespace {

// Builds the loss tensors of seq_recon_net at three levels: element losses, each in its own name
// scope; per-sequence drivers that apply an element loss slot by slot; and the sequence costs
// handed to the regression layer. Each cost unstacks predictions along axis 1 and calls its driver
// through self. It then sums the per-step results and adds the L2 term read from self.graph. Name
// scopes are entered and exited by hand, and a catch block exits them on any exception before
// rethrowing. rectify_tf2_tflearn_issues turns lazy tensors in the default graph's regularisation
// collection into real ones.
object tf(const Globals &g) { return g["tf"]; }
object v1(const Globals &g) { return g["tf"].attr("compat").attr("v1"); }

// A mismatch raises ValueError naming both lengths, for example 5 logits against 4 targets.
void check_lengths(handle logits, handle targets) {
    Py_ssize_t nl = length(logits), nt = length(targets);
    if (nl != nt)
        raise(ValueError(), "Lengths of logits, and targets must be the same " +
                                std::to_string(nl) + ", " + std::to_string(nt) + ".");
}

// The name_scope values are the logits followed by the targets, as one new list.
object scope_values(handle logits, handle targets) {
    return builtin("list")(logits) + builtin("list")(targets);
}

// A truthy average turns the per-step losses into one scalar mean; otherwise the list itself is
// returned.
object average_or_list(const Globals &g, handle average, nb::list losses) {
    if (truthy(average)) return tf(g).attr("reduce_mean")("input_tensor"_a = losses);
    return losses;
}

// The L2 term: the sum of the model graph's regularisation losses, when any.
// The regression layer adds the same collection to the loss it minimises, so
// training counts the penalty twice; kept, so that trained models keep their
// numbers (the reported loss holds it once).
object with_l2(const Globals &g, handle self, object cost) {
    object graph = self.attr("graph");
    if (is_none(graph)) return cost;
    object reg = graph.attr("get_collection")(v1(g).attr("GraphKeys").attr("REGULARIZATION_LOSSES"));
    // A collection that is not a list, or is empty, leaves the cost unchanged.
    if (!is_list(reg) || length(reg) == 0) return cost;
    object l2 = tf(g).attr("reduce_sum")("input_tensor"_a = reg, "name"_a = "acc_L2_loss");
    return cost + l2;
}

// True only when verbose is strictly above level: verbose_above(self, 2) holds from verbose 3
// upward.
bool verbose_above(handle self, int level) { return lt(py_int(level), self.attr("verbose")); }

}  // namespace

void check(bool ok) {
    if (ok) return;
    // Under python -O, sys.flags.optimize is above 0 and a failed check passes silently, just as a
    // Python assert is skipped.
    if (to_int64(import("sys").attr("flags").attr("optimize")) > 0) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw python_error();
}

// Each element loss builds inside its own name scope.
object mean_square_loss(const Globals &g, handle targets, handle preds) {
    object t = tf(g);
    return within(v1(g).attr("name_scope")("MeanSquare"), [&]() -> object {
        return t.attr("reduce_mean")(
            "input_tensor"_a = t.attr("square")(nb::borrow(preds) - nb::borrow(targets)));
    });
}

object cross_entropy(const Globals &g, handle targets, handle preds) {
    object t = tf(g);
    return within(v1(g).attr("name_scope")("CE"), [&]() -> object {
        object ce = t.attr("nn").attr("softmax_cross_entropy_with_logits")("labels"_a = targets,
                                                                           "logits"_a = preds);
        return t.attr("reduce_mean")("input_tensor"_a = ce);
    });
}

object mean_loglikelihood_loss(const Globals &g, handle targets, handle preds, handle lvariance) {
    // Gaussian negative log-likelihood up to constants: (p - t)^2 / exp(lv) + lv.
    object t = tf(g);
    return within(v1(g).attr("name_scope")("NegLogLikelihood"), [&]() -> object {
        object sq = t.attr("square")(nb::borrow(preds) - nb::borrow(targets));
        object lv = nb::borrow(lvariance);
        // The squared error is divided by the exp of the log variance, and the log variance is
        // added back as a penalty. With an error of 2, lv 0 gives 4 + 0 = 4, while lv = ln 4 gives
        // 1 + about 1.39.
        return t.attr("reduce_mean")("input_tensor"_a = sq / t.attr("exp")(lv) + lv);
    });
}

// The same value as the mean square loss, but under the NegLogLikelihood scope; it is the case lv
// = 0 of the variance form.
object mean_loglikelihood_loss_no_variance(const Globals &g, handle targets, handle preds) {
    object t = tf(g);
    return within(v1(g).attr("name_scope")("NegLogLikelihood"), [&]() -> object {
        return t.attr("reduce_mean")(
            "input_tensor"_a = t.attr("square")(nb::borrow(preds) - nb::borrow(targets)));
    });
}

object seq_loss_by_example(const Globals &g, handle logits, handle targets, handle average,
                           handle loss_function, handle name, handle normfactor) {
    check_lengths(logits, targets);
    // v1 name_scope takes the given name, the default used when name is None, and the tensors the
    // scope covers.
    object scope = v1(g).attr("name_scope")(name, "sequence_loss_by_example",
                                            scope_values(logits, targets));
    scope.attr("__enter__")();
    nb::list losses;
    try {
        Py_ssize_t n = length(logits);
        for (Py_ssize_t i = 0; i < n; ++i) {
            object target = item(targets, i);
            // Each target is divided by normfactor with Python true division, and a failure is
            // rethrown. If each of k segments holds a one-hot vector, the joined target sums to k,
            // and dividing by k makes it sum to 1.
            object scaled = nb::steal(PyNumber_TrueDivide(target.ptr(), normfactor.ptr()));
            if (!scaled.is_valid()) rethrow();
            // The element loss receives the target first and the prediction second.
            losses.append(loss_function(scaled, item(logits, i)));
        }
        object result = average_or_list(g, average, losses);
        // The scope is exited before the result is returned, and the catch block exits it before
        // rethrowing, so it never stays open.
        scope.attr("__exit__")(none(), none(), none());
        return result;
    } catch (...) {
        scope.attr("__exit__")(none(), none(), none());
        throw;
    }
}

object seq_loss_with_variance_by_example(const Globals &g, handle logits, handle targets,
                                         handle average, handle loss_function, handle name) {
    check_lengths(logits, targets);
    object first_target = item(targets, 0), first_pred = item(logits, 0);
    int64_t dim = to_int64(item(first_target.attr("shape"), -1));
    // Only the first slot is checked: its prediction must be twice the target's width. The first
    // half holds means and the second half log variances; with dim 3, means are [..., :3] and
    // lvars [..., 3:].
    check(2 * dim == to_int64(item(first_pred.attr("shape"), -1)));
    object scope = v1(g).attr("name_scope")(name, "sequence_likelihood_loss_by_example",
                                            scope_values(logits, targets));
    scope.attr("__enter__")();
    nb::list losses;
    try {
        object slice = builtin("slice");
        object ellipsis = nb::borrow(Py_Ellipsis);
        Py_ssize_t n = length(logits);
        for (Py_ssize_t i = 0; i < n; ++i) {
            object pred = item(logits, i);
            object means = item(pred, nb::make_tuple(ellipsis, slice(none(), dim)));
            object lvars = item(pred, nb::make_tuple(ellipsis, slice(dim, none())));
            losses.append(loss_function(item(targets, i), means, lvars));
        }
        object result = average_or_list(g, average, losses);
        scope.attr("__exit__")(none(), none(), none());
        return result;
    } catch (...) {
        scope.attr("__exit__")(none(), none(), none());
        throw;
    }
}

// y_true is ignored; the targets are the per-step placeholders the graph builder stored in
// self.outputs.
object sequence_ae_loss_ce(const Globals &g, handle self, handle y_pred, handle) {
    if (verbose_above(self, 2)) print({nb::str("my_sequence_loss y_pred=") + nb::str(y_pred)});
    object logits = tf(g).attr("unstack")(y_pred, "axis"_a = 1);
    object targets = self.attr("outputs");
    // The normfactor is the number of input segments, as a float.
    object normfactor = nb::float_((double)length(self.attr("input_descr")));
    object seq_loss = self.attr("_seq_loss_by_example");
    object scope = tf(g).attr("name_scope")("name"_a = "sequence_ae_loss_ce");
    scope.attr("__enter__")();
    try {
        object per_step = seq_loss(logits, targets, "normfactor"_a = normfactor,
                                   "loss_function"_a = self.attr("_cross_entropy"));
        // reduce_sum adds up the per-step results, and with_l2 then adds the regularisation term.
        object cost = with_l2(g, self, tf(g).attr("reduce_sum")("input_tensor"_a = per_step));
        scope.attr("__exit__")(none(), none(), none());
        return cost;
    } catch (...) {
        scope.attr("__exit__")(none(), none(), none());
        throw;
    }
}

object sequence_loss(const Globals &g, handle self, handle y_pred, handle y_true) {
    if (verbose_above(self, 2))
        print({nb::str("my_sequence_loss y_pred=") + nb::str(y_pred) + nb::str(", y_true=") +
               nb::str(y_true)});
    object logits = tf(g).attr("unstack")(y_pred, "axis"_a = 1);
    object targets = tf(g).attr("unstack")(y_true, "axis"_a = 1);
    object scope = tf(g).attr("name_scope")("name"_a = "sequence_loss");
    scope.attr("__enter__")();
    try {
        object per_step = self.attr("_seq_loss_by_example")(
            logits, targets, "loss_function"_a = self.attr("_mean_square_loss"));
        object cost = with_l2(g, self, tf(g).attr("reduce_sum")("input_tensor"_a = per_step));
        scope.attr("__exit__")(none(), none(), none());
        return cost;
    } catch (...) {
        scope.attr("__exit__")(none(), none(), none());
        throw;
    }
}

object sequence_loss_with_variances(const Globals &g, handle self, handle y_pred, handle y_true) {
    if (verbose_above(self, 2))
        print({nb::str("_sequence_likelihood_loss y_pred=") + nb::str(y_pred) +
               nb::str(", y_true=") + nb::str(y_true)});
    object logits = tf(g).attr("unstack")(y_pred, "axis"_a = 1);
    object targets = tf(g).attr("unstack")(y_true, "axis"_a = 1);
    // With nll_variance_mode 2 the variance half is passed but not used. Predictions must still be
    // twice the target width, since the driver checks that.
    bool fixed = eq(self.attr("nll_variance_mode"), py_int(2));
    object element = self.attr(fixed ? "_mean_loglikelihood_loss_no_variance"
                                     : "_mean_loglikelihood_loss");
    object scope = tf(g).attr("name_scope")("name"_a = "sequence_likelihood_loss");
    scope.attr("__enter__")();
    try {
        object per_step = self.attr("_seq_loss_with_variance_by_example")(
            logits, targets, "loss_function"_a = element);
        object cost = with_l2(g, self, tf(g).attr("reduce_sum")("input_tensor"_a = per_step));
        scope.attr("__exit__")(none(), none(), none());
        return cost;
    } catch (...) {
        scope.attr("__exit__")(none(), none(), none());
        throw;
    }
}

void rectify_tf2_tflearn_issues(const Globals &g) {
    // get_collection_ref gives the live collection list of the default graph, so replacing items
    // by index edits the graph's collection in place.
    object coll = v1(g).attr("get_collection_ref")(
        v1(g).attr("GraphKeys").attr("REGULARIZATION_LOSSES"));
    Py_ssize_t n = length(coll);
    for (Py_ssize_t i = 0; i < n; ++i) {
        object entry = item(coll, i);
        // Only entries whose type name contains _LazyEvalTensor are swapped for the tensor
        // _as_tensor returns; the count and order stay the same.
        if (to_str(builtin("type")(entry)).find("_LazyEvalTensor") != std::string::npos)
            set_item(coll, py_int(i), entry.attr("_as_tensor")());
    }
}

}  // namespace srn
