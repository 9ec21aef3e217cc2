// The decoder loop, the encoder state compressor and the graph builder of
// seq_recon_net.
#include "seq_recon_net_parts.hpp"

using namespace nanobind::literals;

namespace srn {

namespace {

// Builds a TensorFlow v1 sequence-to-sequence reconstruction graph by calling Python objects held
// in a Globals table. get_model_graph makes a new Graph and creates per-segment placeholders for
// encoder inputs, decoder inputs and targets. It runs the encoder static_rnn on a deep copy of the
// decoder cell and may squeeze the final state with compress_state. It then calls the rnn_decoder
// held in the globals and wraps the stacked outputs in a tflearn regression and DNN. rnn_decoder
// picks each slot's input through slot_input: ground truth, the previous output, or a fused mix of
// the two. The builder writes graph, dec_inp_dim, out_seq_dim, inputs and outputs on self, and the
// loss code reads them later.
object tf(const Globals &g) { return g["tf"]; }
object v1(const Globals &g) { return g["tf"].attr("compat").attr("v1"); }

// The size of the tensor's last axis, read from its static shape.
object last_dim(handle tensor) { return item(tensor.attr("shape"), -1); }

// Indexes tensor[..., from:to], so the cut always falls on the last axis whatever the rank; none
// for from or to leaves that end open.
object slice_last(object tensor, object from, object to) {
    object slice = builtin("slice");
    return item(tensor, nb::make_tuple(nb::borrow(Py_Ellipsis), slice(from, to)));
}

void info_slot(const char *text, Py_ssize_t i) {
    print({nb::str(text) + nb::str(std::to_string(i).c_str())});
}

// The input of slot i by the feeding rules; prev is null when none exists yet.
object slot_input(const Globals &g, handle inp, object prev, Py_ssize_t i, handle loop_function,
                  int64_t use_previous_from_t, handle fuse, bool verbose) {
    // prev is set only when a loop_function exists, so without one every slot, not just the first,
    // feeds its given input unchanged.
    if (!prev.is_valid()) return nb::borrow(inp);
    // Slots below use_previous_from_t keep ground truth even when a previous output exists; with
    // 2, slots 0 and 1 take their inputs and slot 2 is the first to use the previous output.
    if (i < use_previous_from_t) {
        if (verbose) info_slot("INFO: using decoder inputs (GT) for time slot t=", i);
        return nb::borrow(inp);
    }
    // Every slot after the first enters the same "loop_function" scope with reuse on, so the
    // variables the loop function makes are shared across slots.
    object reuse_scope = v1(g).attr("variable_scope")("loop_function", "reuse"_a = true);
    if (is_none(fuse)) {
        if (verbose) info_slot("INFO: using previous decoder output for time slot t=", i);
        return within(reuse_scope, [&](object) { return loop_function(prev, py_int(i)); });
    }
    // fuse holds an inclusive range of last-axis feature indices, each passed through Python int
    // first.
    int64_t from = to_int64(builtin("int")(item(fuse, 0)));
    int64_t to = to_int64(builtin("int")(item(fuse, 1)));
    if (verbose)
        print({nb::str(("INFO: using masked FUSION (from/to=" + std::to_string(from) + "/" +
                        std::to_string(to) + ") of previous decoder output for time slot t=" +
                        std::to_string(i)).c_str())});
    // This fusion path does not call loop_function; prev is used as the decoder produced it, so
    // its last axis has to line up with the input's.
    return within(reuse_scope, [&](object) {
        nb::list parts;
        // The three pieces are inp[..., :from], prev[..., from:to+1] and inp[..., to+1:]. With
        // width 6 and fuse (2, 3), features 0-1 and 4-5 come from the input and 2-3 from the
        // previous output.
        parts.append(slice_last(nb::borrow(inp), none(), py_int(from)));
        parts.append(slice_last(prev, py_int(from), py_int(to + 1)));
        parts.append(slice_last(nb::borrow(inp), py_int(to + 1), none()));
        return tf(g).attr("concat")(parts, "axis"_a = -1);
    });
}

// Squeezes each layer's final encoder state through the linear layers of
// hidden_state_ae and widens it back to cell_size.
object compress_state(const Globals &g, object enc_state, int64_t num_layers, object cell_size,
                      object sizes) {
    // sizes must be a Python list, and numpy's argmin below raises on an empty one.
    check(is_list(sizes));
    object fc = g["tflearn"].attr("fully_connected");
    object pair = g["rnn_cell"].attr("LSTMStateTuple");
    object bottleneck_key = v1(g).attr("GraphKeys").attr("BOTTLENECK_FEATURES");
    // The first smallest entry of sizes is the bottleneck; its h output goes into the
    // BOTTLENECK_FEATURES collection.
    int64_t bottleneck = to_int64(g["np"].attr("argmin")(sizes));
    Py_ssize_t n = length(sizes);
    nb::list init_state;
    for (int64_t l = 0; l < num_layers; ++l) {
        object htensor, ctensor;
        // A single layer's state is one LSTMStateTuple. With more layers, the h and c parts of all
        // layers are joined on the last axis, and each layer's new state is computed from that
        // same joined input.
        if (num_layers == 1) {
            object parts = enc_state.attr("_asdict")();
            htensor = item(parts, "h");
            ctensor = item(parts, "c");
        } else {
            nb::list hs, cs;
            Py_ssize_t k = length(enc_state);
            for (Py_ssize_t j = 0; j < k; ++j) {
                object parts = item(enc_state, j).attr("_asdict")();
                hs.append(item(parts, "h"));
                cs.append(item(parts, "c"));
            }
            htensor = tf(g).attr("concat")(hs, "axis"_a = -1);
            ctensor = tf(g).attr("concat")(cs, "axis"_a = -1);
        }
        object net_h = htensor, net_c = ctensor;
        std::string suffix = "_" + std::to_string(l);
        // Runs one linear layer per entry of sizes and then one back to cell_size. With sizes [64,
        // 16] and cell_size 128, each of h and c goes 64, then 16, then 128, and index 1 is the
        // bottleneck. The final index n never matches it.
        for (Py_ssize_t i = 0; i <= n; ++i) {
            object units = i < n ? item(sizes, i) : cell_size;
            std::string idx = std::to_string(i) + suffix;
            net_h = fc(net_h, units, "activation"_a = "linear", "scope"_a = "hidden_ae_h_" + idx);
            net_c = fc(net_c, units, "activation"_a = "linear", "scope"_a = "hidden_ae_c_" + idx);
            if (i == bottleneck) v1(g).attr("add_to_collection")(bottleneck_key, net_h);
        }
        // LSTMStateTuple takes c before h.
        init_state.append(pair(net_c, net_h));
    }
    // One layer returns the bare tuple; more layers return a Python tuple with one state per
    // layer, in layer order.
    if (num_layers == 1) return item(init_state, 0);
    return builtin("tuple")(init_state);
}

// Makes one float32 placeholder of shape (batch, steps, card) per descr entry, named
// seg<k><suffix>, and registers each in the INPUTS collection.
nb::list placeholders(const Globals &g, handle descr, const char *suffix, object steps,
                      bool check_kind) {
    object ph = v1(g).attr("placeholder");
    object inputs_key = v1(g).attr("GraphKeys").attr("INPUTS");
    nb::list group;
    Py_ssize_t seg = 0;
    for (handle entry : descr) {
        auto [kind, card] = unpack<2>(entry);
        // Only the encoder group passes check_kind. The decoder and target groups come from the
        // same descr, so a non-discrete entry has already raised RuntimeError there.
        if (check_kind && !eq(kind, g["DISCRETE_KEYWORD"]))
            raise(RuntimeError(), "This implementation does not allow vector input.");
        std::string name = "seg" + std::to_string(seg) + suffix;
        object p = ph(tf(g).attr("float32"), "shape"_a = nb::make_tuple(none(), steps, card),
                      "name"_a = name);
        v1(g).attr("add_to_collection")(inputs_key, p);
        group.append(p);
        ++seg;
    }
    return group;
}

// cell_type names a class in rnn_cell, which is built with cell_size and tuple state.
object make_cell(const Globals &g, const std::string &cell_type, object cell_size) {
    return g["rnn_cell"].attr(cell_type.c_str())(cell_size, "state_is_tuple"_a = true);
}

object decoder_cell(const Globals &g, handle self, int64_t num_layers, const std::string &type,
                    object cell_size) {
    // One layer gets a plain cell; more get a MultiRNNCell over num_layers separately built cells.
    if (num_layers == 1) return make_cell(g, type, cell_size);
    nb::list cells;
    for (int64_t i = 0; i < num_layers; ++i) cells.append(make_cell(g, type, cell_size));
    object multi = g["altrnn"].attr("MultiRNNCell");
    // Attention over all layers needs an output_is_tuple parameter on MultiRNNCell, checked by
    // inspecting its argument names; without it a RuntimeError is raised before any cell is
    // wrapped.
    if (truthy(self.attr("att_look_at_all_layers"))) {
        object argnames = g["getargspec"](multi).attr("args");
        if (!contains_text(argnames, "output_is_tuple"))
            raise(RuntimeError(),
                  "ERROR: User requested a feature (attention from all layers)that is not "
                  "supported by currently installed TF version. The recurrent-cell "
                  "implementation module of TensorFlow would have to be patched to offer it.");
        return multi(cells, "output_is_tuple"_a = self.attr("att_look_at_all_layers"));
    }
    return multi(cells);
}

// The keep probabilities and apply_encoder_dropout are accepted and build
// nothing: a value other than the default gets a warning, and the graph is
// the same as with the defaults.
void warn_unused_dropout(const Globals &g, const GraphOptions &o) {
    // Values are compared with Python equality against 1.0, so an int 1 counts as the default and
    // draws no warning.
    const std::pair<const char *, const object *> keeps[] = {
        {"input_keep_prob", &o.input_keep_prob},
        {"output_keep_prob", &o.output_keep_prob},
        {"state_keep_prob", &o.state_keep_prob}};
    std::vector<std::pair<const char *, object>> unused;
    for (auto [name, value] : keeps)
        if (!eq(*value, nb::float_(1.0))) unused.emplace_back(name, builtin("repr")(*value));
    if (truthy(o.apply_encoder_dropout))
        unused.emplace_back("apply_encoder_dropout", builtin("repr")(o.apply_encoder_dropout));
    // Each non-default setting gets its own UserWarning, with message code KORVEXTSLIBS1000W, the
    // setting's name and its repr.
    for (auto &[name, value] : unused)
        import("warnings").attr("warn")(message(g, "KORVEXTSLIBS1000W", {nb::str(name), value}),
                                        builtin("UserWarning"));
}

}  // namespace

object rnn_decoder(const Globals &g, handle decoder_inputs, handle initial_state, handle cell,
                   handle projection_dim, handle loop_function, handle use_previous_from_t,
                   handle loop_fuse_range, handle scope, handle verbose) {
    // The fuse range must hold exactly two indices, both at least 0 and below the width of the
    // first decoder input; with width 6, (0, 5) passes and (2, 6) fails.
    if (!is_none(loop_fuse_range)) {
        object di = last_dim(item(decoder_inputs, 0));
        check(length(loop_fuse_range) == 2);
        check(lt(builtin("max")(loop_fuse_range), di));
        check(!lt(builtin("min")(loop_fuse_range), py_int(0)));
    }
    // A None or empty scope falls back to "rnn_decoder".
    object scope_name = truthy(scope) ? nb::borrow(scope) : object(nb::str("rnn_decoder"));
    bool talk = truthy(verbose);
    int64_t from_t = to_int64(use_previous_from_t);
    return within(v1(g).attr("variable_scope")(scope_name), [&](object) -> object {
        object state = nb::borrow(initial_state);
        nb::list outputs, states;
        object prev;
        Py_ssize_t i = 0;
        for (handle inp : decoder_inputs) {
            // The slot input is built before the reuse switch below, because slot_input opens its
            // own reuse scope for the loop function.
            object x = slot_input(g, inp, prev, i, loop_function, from_t, loop_fuse_range, talk);
            // Slot 0 creates the cell's variables, and every later slot reuses them, so one set of
            // weights is unrolled over all slots.
            if (i > 0) v1(g).attr("get_variable_scope")().attr("reuse_variables")();
            auto [output, new_state] = unpack<2>(cell(x, state));
            state = new_state;
            // The optional projection lives in scope cell_proj and is created at slot 0 and reused
            // after that, like the cell.
            if (!is_none(projection_dim))
                output = g["tflearn"].attr("fully_connected")(
                    output, projection_dim, "activation"_a = "linear", "scope"_a = "cell_proj",
                    "reuse"_a = i > 0);
            outputs.append(output);
            states.append(state);
            if (!is_none(loop_function)) prev = output;
            ++i;
        }
        // Returns a tuple of two lists, the outputs and the states, with one entry per decoder
        // slot.
        return nb::make_tuple(outputs, states);
    });
}

object get_model_graph(const Globals &g, handle self, const GraphOptions &o) {
    check(eq(o.mode, nb::str("train")) || eq(o.mode, nb::str("predict")));
    object checkpoint_path = o.checkpoint_path;
    // An empty checkpoint path becomes data_dir/s2s_checkpoint.tfl, or the bare file name when
    // data_dir is empty.
    if (!truthy(checkpoint_path)) {
        object data_dir = self.attr("data_dir");
        std::string path = truthy(data_dir) ? to_str(data_dir) + "/" : "";
        checkpoint_path = nb::str((path + "s2s_checkpoint.tfl").c_str());
    }
    object go_value = self.attr("go_value");
    // The new graph is stored on self before anything is built in it, because with_l2 reads the
    // regularisation losses from self.graph.
    object graph = tf(g).attr("Graph")();
    set_attr(self, "graph", graph);
    object keys = v1(g).attr("GraphKeys");
    return within(graph.attr("as_default")(), [&](object) -> object {
        object descr = self.attr("input_descr");
        object tin = self.attr("in_seq_len"), tout = self.attr("out_seq_len");
        nb::list enc_group = placeholders(g, descr, "_inputoh", tin, true);
        nb::list dec_group = placeholders(g, descr, "_decinoh", tout, false);
        nb::list out_group = placeholders(g, descr, "_outputoh", tout, false);

        // Segments are joined on the feature axis, so the width is the sum of the segment cards:
        // cards 3 and 5 give 8. That width becomes both dec_inp_dim and out_seq_dim.
        object enc_all = tf(g).attr("concat")(enc_group, "axis"_a = 2);
        object width = last_dim(enc_all);
        set_attr(self, "dec_inp_dim", width);
        set_attr(self, "out_seq_dim", self.attr("dec_inp_dim"));
        // Unstacking on axis 1 turns the (batch, time, width) tensor into a list of per-step
        // tensors, as static_rnn takes them.
        object encoder_inputs = tf(g).attr("unstack")(enc_all, "axis"_a = 1);

        object dec_steps =
            tf(g).attr("unstack")(tf(g).attr("concat")(dec_group, "axis"_a = 2), "axis"_a = 1);
        // The go input has the shape of one decoder step, with every element set to go_value.
        object go_input = tf(g).attr("multiply")(
            tf(g).attr("ones_like")(item(dec_steps, 0), "dtype"_a = tf(g).attr("float32")),
            go_value);
        nb::list decoder_inputs;
        decoder_inputs.append(go_input);
        Py_ssize_t n_dec = length(dec_steps);
        // Decoder inputs are shifted one step right behind the go input, and the last step is
        // dropped so the count still equals out_seq_len. With 4 steps they are [go, d0, d1, d2].
        for (Py_ssize_t t = 0; t + 1 < n_dec; ++t) decoder_inputs.append(item(dec_steps, t));
        object decoder_outputs =
            tf(g).attr("unstack")(tf(g).attr("concat")(out_group, "axis"_a = 2), "axis"_a = 1);
        // The per-step target placeholders stored as outputs are what sequence_ae_loss_ce compares
        // predictions with.
        set_attr(self, "inputs", decoder_inputs);
        set_attr(self, "outputs", decoder_outputs);

        int64_t num_layers = to_int64(o.num_layers);
        object dec_cell =
            decoder_cell(g, self, num_layers, nb::cast<std::string>(o.cell_type), o.cell_size);
        object loss = self.attr("_sequence_ae_loss_ce");
        object model_name = self.attr("seq2seq_model");
        if (!eq(model_name, nb::str("basic_rnn")))
            raise(NotImplementedError(), "Unknown seq2seq model requested " + to_str(model_name));
        warn_unused_dropout(g, o);
        object model_outputs, states;
        within(v1(g).attr("variable_scope")("basic_rnn_seq2seq",
                                            "regularizer"_a = self.attr("regularizer")),
               [&](object) -> object {
                   // The encoder runs on a deep copy, so encoder and decoder are distinct cell
                   // objects.
                   object enc_cell = g["copy"].attr("deepcopy")(dec_cell);
                   auto [_, enc_state] = unpack<2>(g["rnn"].attr("static_rnn")(
                       enc_cell, encoder_inputs, "dtype"_a = tf(g).attr("float32")));
                   // The encoder state is recorded in HIDDEN_STATE before any compression.
                   v1(g).attr("add_to_collection")(keys.attr("HIDDEN_STATE"), enc_state);
                   object hidden = self.attr("hidden_state_ae");
                   if (!is_none(hidden))
                       enc_state = compress_state(g, enc_state, num_layers, o.cell_size, hidden);
                   // Training feeds ground truth to every decoder slot; predict mode passes
                   // _direct_loop_function so later slots can take previous outputs.
                   object loop_fn = eq(o.mode, nb::str("train"))
                                        ? none()
                                        : self.attr("_direct_loop_function");
                   auto [outs, sts] = unpack<2>(g["rnn_decoder"](
                       decoder_inputs, enc_state, dec_cell,
                       "projection_dim"_a = self.attr("out_seq_dim"), "loop_function"_a = loop_fn,
                       "use_previous_from_t"_a = o.use_previous_from_t,
                       "loop_fuse_range"_a = o.dec_fuse_previous_from_to,
                       "verbose"_a = self.attr("verbose")));
                   model_outputs = outs;
                   states = sts;
                   v1(g).attr("add_to_collection")(keys.attr("WHITEBOX_FEATURES"), states);
                   return none();
               });
        v1(g).attr("add_to_collection")(keys.attr("LAYER_VARIABLES") + nb::str("/seq2seq_model"),
                                        model_outputs);
        // Stacking on axis 1 restores (batch, steps, width), matching the shape of the output
        // placeholders.
        object network = tf(g).attr("stack")(model_outputs, "axis"_a = 1);
        if (lt(py_int(3), self.attr("verbose")))
            print({nb::str("INFO: all_vars = %s") %
                   nb::make_tuple(v1(g).attr("get_collection")(keys.attr("VARIABLES")))});
        object tflearn = g["tflearn"];
        network = tflearn.attr("regression")(
            network, "placeholder"_a = none(), "optimizer"_a = "adam",
            "learning_rate"_a = o.learning_rate, "loss"_a = loss, "metric"_a = none(),
            "name"_a = "Y", "trainable_vars"_a = none());
        // Called after the regression layer is added and before the DNN is made, so the
        // regularisation collection is adjusted once every layer exists.
        self.attr("rectify_tf2_tflearn_issues")();
        object model = tflearn.attr("DNN")(
            network, "tensorboard_verbose"_a = o.tensorboard_verbose,
            "tensorboard_dir"_a = o.tensorboard_dir, "checkpoint_path"_a = checkpoint_path,
            "max_checkpoints"_a = o.max_checkpoints);
        // Returns the tflearn model together with the graph it was built in.
        return nb::make_tuple(model, graph);
    });
}

}  // namespace srn
