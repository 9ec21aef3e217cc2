import math
import re
import warnings

import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"

DESCR = [("discrete", 5), ("discrete", 3)]


def run(tf, build):
    """Build tensors with `build()` in a fresh graph and evaluate them."""
    graph = tf.Graph()
    with graph.as_default():
        fetches = build()
        with tf.compat.v1.Session(graph=graph) as sess:
            sess.run(tf.compat.v1.global_variables_initializer())
            return sess.run(fetches)


# -- module frame and constructor ---------------------------------------------

def test_loading_registers_keys_and_logging_level(srn, tf):
    keys = tf.compat.v1.GraphKeys
    assert (keys.ATTENTION_MASKS, keys.WHITEBOX_FEATURES, keys.HIDDEN_STATE,
            keys.BOTTLENECK_FEATURES) == ("attention_masks", "whitebox_features",
                                          "hidden_state", "bottleneck_features")
    assert tf.compat.v1.logging.get_verbosity() == tf.compat.v1.logging.ERROR
    assert srn.DISCRETE_KEYWORD == "discrete"
    net = srn.seq_recon_net(10, list(DESCR))
    assert net.AVAILABLE_MODELS is srn.seq_recon_net.AVAILABLE_MODELS
    assert srn.seq_recon_net.AVAILABLE_MODELS == [
        "basic_rnn", "attention_rnn", "basic_rnn_with_variances", "basic_rnn_with_vardropout"]
    assert srn.seq_recon_net.__doc__ == "Main class for encoder-decoder regressor"


def test_constructor_stores_configuration(srn):
    descr = list(DESCR)
    net = srn.seq_recon_net(10, descr)
    assert net.seq2seq_model == "basic_rnn" and net.out_seq_len == 10
    assert net.input_descr is descr and net.verbose == 0 and net.go_value == -1
    assert net.graph is None and net.out_seq_dim is None and net.dec_inp_dim is None
    assert net.hidden_state_ae is None and net.regularizer is None
    assert srn.seq_recon_net(10, descr, seq2seq_model="").seq2seq_model == "basic_rnn"
    assert srn.seq_recon_net(10, descr, "attention_rnn").seq2seq_model == "attention_rnn"
    assert srn.seq_recon_net(10, descr, verbose=4).verbose == 4
    assert srn.seq_recon_net(10, descr, verbose=False).verbose == 0
    assert srn.seq_recon_net(10, descr, hidden_state_ae_layers=[8]).hidden_state_ae == [8]


@pytest.mark.parametrize("weight, stored, factor", [
    (None, None, None), (0, 0.0, None), (-1, -1.0, None), (0.001, 0.001, 0.0005),
    ("0.001", 0.001, 0.0005),
])
def test_l2_weight_and_regulariser(srn, weight, stored, factor):
    net = srn.seq_recon_net(10, list(DESCR), l2_weight=weight)
    assert net.l2_weight == stored
    if factor is None:
        assert net.regularizer is None
    else:
        assert net.regularizer.get_config()["l2"] == pytest.approx(factor)


@pytest.mark.parametrize("args, kind", [
    ((10, tuple(DESCR)), AssertionError),
    ((10, []), AssertionError),
    ((10, list(DESCR), "transformer"), AssertionError),
    ((10, list(DESCR), None, None, None, None, -1, "heavy"), ValueError),
])
def test_constructor_refuses(srn, args, kind):
    with pytest.raises(kind):
        srn.seq_recon_net(*args)


def test_prediction_warning(srn, capsys):
    srn.seq_recon_net(10, list(DESCR), verbose=1, out_seq_len=5)
    srn.seq_recon_net(10, list(DESCR), verbose=0, out_seq_len=5)
    srn.seq_recon_net(10, list(DESCR), verbose=1)
    assert capsys.readouterr().out == "WARN: AE re-configured for prediction!\n"


# -- one-hot feeds ---------------------------------------------------------------

def test_feed_list_is_one_hot_per_segment(srn):
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, 5, (100, 10)), rng.integers(0, 3, (100, 10))], -1)
    before = X.copy()
    feeds = srn.seq_recon_net.create_input_feed_list([["discrete", 5], ("discrete", 3)], X)
    assert [f.shape for f in feeds] == [(100, 10, 5), (100, 10, 3)]
    assert all(f.dtype == np.float64 for f in feeds)
    joined = np.concatenate(feeds, -1)
    assert (joined.sum(-1) == 2).all()
    assert (np.argmax(feeds[1], -1) == X[..., 1]).all()
    np.testing.assert_array_equal(X, before)
    assert srn.seq_recon_net.create_input_feed_list(DESCR, np.zeros((4, 0, 2)))[0].shape == (4, 0, 5)


@pytest.mark.parametrize("value, message", [
    (-1, "ERROR: interpreting input data segment 1 as discrete symbol seq.(range=[-1,2] "
         "but vocab is [0,2])"),
    (3, "ERROR: interpreting input data segment 1 as discrete symbol seq.(range=[0,3] "
        "but vocab is [0,2])"),
    (3.5, "range=[0,3] but vocab is [0,2])"),      # truncated toward zero, then checked
    (-1.5, "range=[-1,2] but vocab is [0,2])"),
    (np.nan, "range=[nan,nan]"),                   # no symbol at all
    (np.inf, "range=[0,inf]"),
    (2.0 ** 32 + 1, "range=[0,4294967297]"),       # never wrapped into the vocabulary
])
def test_feed_list_refuses_symbols_outside_the_vocabulary(srn, value, message):
    X = np.zeros((3, 2, 2))
    X[0, 1, 1] = 2
    X[1, 1, 1] = value
    with pytest.raises(RuntimeError) as err:
        srn.seq_recon_net.create_input_feed_list(DESCR, X)
    assert message in str(err.value)


@pytest.mark.parametrize("value, symbol", [(2.0, 2), (2.9, 2), (0.99, 0), (-0.5, 0), (-0.99, 0)])
def test_feed_list_truncates_fractional_symbols_toward_zero(srn, value, symbol):
    X = np.zeros((3, 2, 2))
    X[1, 1, 1] = value
    feeds = srn.seq_recon_net.create_input_feed_list(DESCR, X)
    assert feeds[1][1, 1].tolist() == [float(k == symbol) for k in range(3)]
    assert (feeds[1].sum(-1) == 1).all()


def test_feed_list_whole_floats_and_descriptor_errors(srn):
    X = np.array([[[2.0, 1.0]]])
    feeds = srn.seq_recon_net.create_input_feed_list(DESCR, X)
    assert feeds[0][0, 0].tolist() == [0, 0, 1, 0, 0]
    with pytest.raises(RuntimeError, match=r"^ERROR: unsupported keyword in inp_def \(vec\)$"):
        srn.seq_recon_net.create_input_feed_list([("vec", 4), ("discrete", 3)], X)
    with pytest.raises(ValueError, match="too many values to unpack"):
        srn.seq_recon_net.create_input_feed_list([("discrete", 5, 1), ("discrete", 3)], X)
    with pytest.raises(AssertionError):
        srn.seq_recon_net.create_input_feed_list(DESCR[:1], X)


# -- losses ----------------------------------------------------------------------

def test_element_losses(srn, tf):
    net = srn.seq_recon_net
    c = tf.constant
    mse, ll, ll0, llnv, ce, ce1 = run(tf, lambda: [
        net._mean_square_loss(c([[0.0, 0.0]]), c([[1.0, 2.0]])),
        net._mean_loglikelihood_loss(c([[0.0]]), c([[2.0]]), c([[math.log(4.0)]])),
        net._mean_loglikelihood_loss(c([[0.0, 0.0]]), c([[1.0, 2.0]]), c([[0.0, 0.0]])),
        net._mean_loglikelihood_loss_no_variance(c([[0.0, 0.0]]), c([[1.0, 2.0]]), c([[9.0, 9.0]])),
        net._cross_entropy(c([[0.5, 0.0, 0.5, 0.0]]), c([[0.0] * 4])),
        net._cross_entropy(c([[0.0, 1.0, 0.0]]), c([[0.0] * 3])),
    ])
    assert mse == pytest.approx(2.5) and ll0 == pytest.approx(2.5) and llnv == pytest.approx(2.5)
    assert ll == pytest.approx(1 + math.log(4.0), rel=1e-5)
    assert ce == pytest.approx(math.log(4.0), rel=1e-5)
    assert ce1 == pytest.approx(math.log(3.0), rel=1e-5)


@pytest.mark.parametrize("loss, args, scope", [
    ("_mean_square_loss", 2, "MeanSquare"),
    ("_cross_entropy", 2, "CE"),
    ("_mean_loglikelihood_loss", 3, "NegLogLikelihood"),
    ("_mean_loglikelihood_loss_no_variance", 3, "NegLogLikelihood"),
])
def test_element_losses_build_in_their_name_scopes(srn, tf, loss, args, scope):
    graph = tf.Graph()
    with graph.as_default(), tf.compat.v1.name_scope("caller"):
        operands = [tf.constant([[0.5, 0.5]])] * args
        before = {op.name for op in graph.get_operations()}
        value = getattr(srn.seq_recon_net, loss)(*operands)
    new = {op.name for op in graph.get_operations()} - before
    assert new and all(name.startswith("caller/%s/" % scope) for name in new)
    assert value.name.startswith("caller/%s/" % scope) and value.shape.as_list() == []


def test_sequence_losses_by_example(srn, tf):
    net = srn.seq_recon_net
    c = tf.constant
    with pytest.raises(ValueError, match=r"^Lengths of logits, and targets must be the same 3, 2\.$"):
        net._seq_loss_by_example([c([[0.0]])] * 3, [c([[0.0]])] * 2)
    seen = []

    def spy(targets, preds):
        seen.append((targets, preds))
        return tf.reduce_sum(targets)

    def build():
        steps = net._seq_loss_by_example([c([[1.0]]), c([[1.0]])], [c([[4.0]]), c([[8.0]])],
                                         average_across_timesteps=False, loss_function=spy,
                                         normfactor=2.0)
        mean = net._seq_loss_by_example([c([[1.0, 2.0]])], [c([[0.0, 0.0]])])
        return steps, mean
    steps, mean = run(tf, build)
    assert steps == [2.0, 4.0] and mean == pytest.approx(2.5)
    with pytest.raises(AssertionError):
        run(tf, lambda: net._seq_loss_with_variance_by_example([c([[0.0] * 5])], [c([[0.0] * 3])]))
    value = run(tf, lambda: net._seq_loss_with_variance_by_example(
        [c([[2.0, 2.0, 2.0, math.log(4.0), math.log(4.0), math.log(4.0)]])], [c([[0.0] * 3])]))
    assert value == pytest.approx(1 + math.log(4.0), rel=1e-5)


@pytest.mark.parametrize("mode, expected", [(2, 4.0), (2.0, 4.0), (0, 1 + math.log(4.0)),
                                             (3, 1 + math.log(4.0))])
def test_variance_loss_mode(srn, tf, mode, expected):
    net = srn.seq_recon_net(1, list(DESCR), nll_variance_mode=mode)
    value = run(tf, lambda: net._sequence_loss_with_variances(
        tf.constant([[[2.0, math.log(4.0)]]]), tf.constant([[[0.0]]])))
    assert value == pytest.approx(expected, rel=1e-5)


def test_l2_term_enters_once_and_verbose_trace(srn, tf, capsys):
    net = srn.seq_recon_net(2, list(DESCR), verbose=3)
    graph = tf.Graph()
    with graph.as_default():
        y = tf.constant([[[1.0, 2.0]]])
        net.graph = graph
        plain = net._sequence_loss(y, tf.zeros_like(y))
        tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.REGULARIZATION_LOSSES,
                                       tf.constant(10.0))
        with_l2 = net._sequence_loss(y, tf.zeros_like(y))
        names = [op.name for op in graph.get_operations()]
        with tf.compat.v1.Session() as sess:
            assert sess.run([plain, with_l2]) == pytest.approx([2.5, 12.5])
    assert sum(n.endswith("acc_L2_loss") for n in names) == 1
    assert capsys.readouterr().out.count("my_sequence_loss y_pred=") == 2


def test_rectify_replaces_lazy_regularisation_entries(srn, tf):
    graph = tf.Graph()
    with graph.as_default():
        reg = srn.keras_regularizers.l2(l=0.5)
        with tf.compat.v1.variable_scope("s", regularizer=reg):
            tf.compat.v1.get_variable("w", shape=[2], initializer=tf.compat.v1.ones_initializer())
        plain = tf.constant(1.0)
        tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.REGULARIZATION_LOSSES, plain)
        coll = tf.compat.v1.get_collection_ref(tf.compat.v1.GraphKeys.REGULARIZATION_LOSSES)
        srn.seq_recon_net.rectify_tf2_tflearn_issues()
        assert len(coll) == 2 and coll[1] is plain
        assert "_LazyEvalTensor" not in type(coll[0]).__name__ and hasattr(coll[0], "ref")
        with tf.compat.v1.Session() as sess:
            sess.run(tf.compat.v1.global_variables_initializer())
            assert sess.run(coll[0]) == pytest.approx(1.0)
        srn.seq_recon_net.rectify_tf2_tflearn_issues()
        assert len(coll) == 2


# -- decoder loop -----------------------------------------------------------------

class EchoCell:
    """A cell that returns its input and counts its calls in the state."""

    def __call__(self, x, state):
        return x, state + 1.0


def test_decoder_feeding_rules(srn, tf, capsys):
    def build(**kw):
        inputs = [tf.fill([1, 3], float(i)) for i in range(4)]
        return srn.rnn_decoder(inputs, tf.zeros([1, 1]), EchoCell(),
                               loop_function=lambda prev, i: prev + 10.0, **kw)
    outs, states = run(tf, lambda: build(use_previous_from_t=2))
    assert [o[0, 0] for o in outs] == [0.0, 1.0, 11.0, 21.0]
    assert [s[0, 0] for s in states] == [1.0, 2.0, 3.0, 4.0]
    assert capsys.readouterr().out.splitlines() == [
        "INFO: using decoder inputs (GT) for time slot t=1",
        "INFO: using previous decoder output for time slot t=2",
        "INFO: using previous decoder output for time slot t=3"]
    outs, _ = run(tf, lambda: build(loop_fuse_range=(1, 1), verbose=False))
    assert [o[0].tolist() for o in outs[1:3]] == [[1.0, 0.0, 1.0], [2.0, 0.0, 2.0]]
    assert capsys.readouterr().out == ""
    with pytest.raises(AssertionError):
        run(tf, lambda: build(loop_fuse_range=(0, 3)))
    assert run(tf, lambda: srn.rnn_decoder([], None, EchoCell())) == ([], [])


def test_decoder_projection_shares_variables(srn, tf):
    graph = tf.Graph()
    with graph.as_default():
        cell = srn.rnn_cell.BasicLSTMCell(4, state_is_tuple=True)
        inputs = [tf.zeros([2, 3])] * 3
        state = cell.zero_state(2, tf.float32)
        outs, _ = srn.rnn_decoder(inputs, state, cell, projection_dim=3,
                                  loop_function=srn.seq_recon_net._direct_loop_function,
                                  verbose=False)
        names = sorted(v.name for v in tf.compat.v1.global_variables())
    assert [o.shape.as_list() for o in outs] == [[2, 3]] * 3
    assert [n for n in names if "cell_proj" in n] == ["rnn_decoder/cell_proj/W:0",
                                                      "rnn_decoder/cell_proj/b:0"]


# -- graph builder ----------------------------------------------------------------

@pytest.mark.parametrize("data_dir, checkpoint, expected", [
    ("models", None, "models/s2s_checkpoint.tfl"),
    (None, "", "s2s_checkpoint.tfl"),
    ("models/", None, "models//s2s_checkpoint.tfl"),
    ("models", "elsewhere/ck", "elsewhere/ck"),
])
def test_checkpoint_path(srn, data_dir, checkpoint, expected):
    net = srn.seq_recon_net(2, [("discrete", 3)], data_dir=data_dir)
    model, _ = net.get_model_graph(cell_size=4, checkpoint_path=checkpoint)
    assert model.checkpoint_path == expected


def test_graph_placeholders_and_collections(srn, tf, capsys):
    net = srn.seq_recon_net(10, list(DESCR), verbose=4)
    model, graph = net.get_model_graph(mode="predict", cell_size=8)
    assert net.graph is graph
    assert [(p.name, p.shape.as_list()) for p in model.inputs] == [
        ("seg0_inputoh:0", [None, 10, 5]), ("seg1_inputoh:0", [None, 10, 3]),
        ("seg0_decinoh:0", [None, 10, 5]), ("seg1_decinoh:0", [None, 10, 3]),
        ("seg0_outputoh:0", [None, 10, 5]), ("seg1_outputoh:0", [None, 10, 3])]
    assert net.dec_inp_dim == net.out_seq_dim == 8
    assert len(net.inputs) == len(net.outputs) == 10
    keys = tf.compat.v1.GraphKeys
    hidden = graph.get_collection(keys.HIDDEN_STATE)
    assert len(hidden) == 1 and hidden[0].h.shape.as_list() == [None, 8]
    assert len(graph.get_collection(keys.WHITEBOX_FEATURES)) == 1
    assert len(graph.get_collection(keys.LAYER_VARIABLES + "/seq2seq_model")) == 1
    assert model.net.shape.as_list() == [None, 10, 8]
    out = capsys.readouterr().out.splitlines()
    assert sum(line.startswith("INFO: all_vars = ") for line in out) == 1
    assert "INFO: using previous decoder output for time slot t=9" in out
    feeds = srn.seq_recon_net.create_input_feed_list(DESCR, np.zeros((2, 10, 2)))
    go = model.session.run(net.inputs[0], feed_dict=dict(zip(model.inputs, feeds * 3)))
    assert (go == -1.0).all()


def test_state_compressor(srn, tf):
    net = srn.seq_recon_net(3, list(DESCR), hidden_state_ae_layers=[16, 4, 16])
    _, graph = net.get_model_graph(cell_size=32)
    keys = tf.compat.v1.GraphKeys
    (bottleneck,) = graph.get_collection(keys.BOTTLENECK_FEATURES)
    assert bottleneck.shape.as_list() == [None, 4]
    assert bottleneck.name.startswith("basic_rnn_seq2seq/hidden_ae_h_1_0/")
    names = {v.name for v in graph.get_collection(tf.compat.v1.GraphKeys.GLOBAL_VARIABLES)}
    for branch in "hc":
        for i in range(4):
            assert "basic_rnn_seq2seq/hidden_ae_%s_%d_0/W:0" % (branch, i) in names
    assert graph.get_collection(keys.HIDDEN_STATE)[0].h.shape.as_list() == [None, 32]

    net = srn.seq_recon_net(3, list(DESCR), hidden_state_ae_layers=[10])
    _, graph = net.get_model_graph(num_layers=2, cell_size=8)
    assert [b.shape.as_list() for b in graph.get_collection(keys.BOTTLENECK_FEATURES)] == \
        [[None, 10], [None, 10]]
    with pytest.raises(ValueError):
        srn.seq_recon_net(3, list(DESCR), hidden_state_ae_layers=[]).get_model_graph(cell_size=4)


def test_stacked_layers_and_all_layer_outputs(srn, tf):
    net = srn.seq_recon_net(3, list(DESCR), att_look_at_all_layers=True)
    _, graph = net.get_model_graph(num_layers=1, cell_size=4)      # one plain cell
    net = srn.seq_recon_net(3, list(DESCR))
    _, graph = net.get_model_graph(num_layers=2, cell_size=4)
    state = graph.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)[0]
    assert len(state) == 2 and state[1].h.shape.as_list() == [None, 4]
    cell = srn.altrnn.MultiRNNCell([srn.rnn_cell.BasicLSTMCell(4), srn.rnn_cell.BasicLSTMCell(5)],
                                   output_is_tuple=True)
    assert cell.output_size == (4, 5)


@pytest.mark.parametrize("mode", ["train", "predict"])
def test_all_layer_outputs_build_and_train(srn, tf, tmp_path, mode):
    # The decoder's projection reads the outputs of both layers side by side.
    net = srn.seq_recon_net(3, list(DESCR), att_look_at_all_layers=True,
                            hidden_state_ae_layers=[2])
    model, graph = net.get_model_graph(mode, num_layers=2, cell_size=4,
                                       checkpoint_path=str(tmp_path / "ck"))
    (W,) = [v for v in graph.get_collection(tf.compat.v1.GraphKeys.GLOBAL_VARIABLES)
            if v.name == "basic_rnn_seq2seq/rnn_decoder/cell_proj/W:0"]
    assert W.shape.as_list() == [8, 8]
    X = np.random.default_rng(0).integers(0, 3, size=(6, 3, 2))
    feeds = srn.seq_recon_net.create_input_feed_list(list(DESCR), X)
    model.fit(feeds * 3, None, n_epoch=1, batch_size=3)
    assert model.predict(feeds * 3).shape == (6, 3, 8)
    state = graph.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)[0]
    assert len(state) == 2 and state[1].h.shape.as_list() == [None, 4]


def test_stacked_cell_without_all_layer_outputs_is_refused(srn, monkeypatch):
    class Plain:
        def __init__(self, cells):
            self.cells = cells
    monkeypatch.setattr(srn.altrnn, "MultiRNNCell", Plain)
    net = srn.seq_recon_net(3, list(DESCR), att_look_at_all_layers=True)
    with pytest.raises(RuntimeError, match=r"^ERROR: User requested a feature \(attention from "
                                           r"all layers\)that is not supported by currently "
                                           r"installed TF version\."):
        net.get_model_graph(num_layers=2, cell_size=4)


@pytest.mark.parametrize("kw", [
    {"input_keep_prob": 0.5},
    {"output_keep_prob": 0.8, "state_keep_prob": 0.9},
    {"apply_encoder_dropout": True},
])
def test_dropout_settings_are_accepted_unused_with_a_warning(srn, tf, kw):
    def ops(**extra):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            _, graph = srn.seq_recon_net(3, list(DESCR)).get_model_graph(cell_size=4, **extra)
        named = [re.search(r"builds no dropout: (\w+)=", str(w.message)).group(1)
                 for w in seen if "builds no dropout" in str(w.message)]
        return [(op.name, op.type) for op in graph.get_operations()], named
    plain, none_named = ops()
    built, named = ops(**kw)
    assert built == plain and none_named == [] and sorted(named) == sorted(kw)


@pytest.mark.parametrize("kw, kind, message", [
    ({"mode": "fit"}, AssertionError, None),
    ({"cell_type": "NoSuchCell"}, AttributeError, None),
])
def test_graph_builder_refuses(srn, kw, kind, message):
    net = srn.seq_recon_net(3, list(DESCR))
    with pytest.raises(kind, match=message):
        net.get_model_graph(cell_size=4, **kw)


def test_graph_builder_refuses_other_models_and_vector_segments(srn):
    with pytest.raises(NotImplementedError, match=r"^Unknown seq2seq model requested attention_rnn$"):
        srn.seq_recon_net(3, list(DESCR), "attention_rnn").get_model_graph(cell_size=4)
    with pytest.raises(RuntimeError, match=r"^This implementation does not allow vector input\.$"):
        srn.seq_recon_net(3, [("discrete", 2), ("vec", 2)]).get_model_graph(cell_size=4)


# -- training on a generated alert corpus ----------------------------------------------

def windows_from_alerts(alerts, wlen):
    """Symbol windows of (service, event, severity), codes from the corpus' own vocabularies."""
    columns = []
    descr = []
    for key in ("service", "event", "severity"):
        values = [a[key][0] if key == "service" else a[key] for a in alerts]
        vocab, codes = np.unique(values, return_inverse=True)
        columns.append(codes)
        descr.append(("discrete", len(vocab)))
    seq = np.stack(columns, -1)
    n = (len(seq) // wlen) * wlen
    return seq[:n].reshape(-1, wlen, len(descr)), descr


def test_training_lowers_loss_and_save_load_round_trip(srn, alerts, tmp_path):
    X, descr = windows_from_alerts(alerts, 6)
    feeds = srn.seq_recon_net.create_input_feed_list(descr, X)
    net = srn.seq_recon_net(6, descr, l2_weight=0.0001)
    model, _ = net.get_model_graph(cell_size=24, learning_rate=0.02,
                                   checkpoint_path=str(tmp_path / "ck" / "s2s"))
    model.fit(feeds * 3, None, n_epoch=8, batch_size=16, validation_set=(feeds * 3, None))
    # A perfect reconstruction still costs about ln 3 (targets are spread over three
    # segments); from about 3.0 the loss must fall well towards it.
    assert model.loss_history[-1] < 0.85 * model.loss_history[0]
    assert len(model.val_loss_history) == 8
    assert model.val_loss_history[-1] < model.val_loss_history[0]
    assert (tmp_path / "ck" / ("s2s-%d.index" % model.step)).exists()
    before = model.predict(feeds * 3)
    model.save(str(tmp_path / "final"))
    fresh, _ = srn.seq_recon_net(6, descr).get_model_graph(cell_size=24)
    assert not np.allclose(fresh.predict(feeds * 3), before)
    fresh.load(str(tmp_path / "final"))
    np.testing.assert_array_equal(fresh.predict(feeds * 3), before)


def test_builds_and_trains_when_keras_3_was_loaded_first(tmp_path):
    # A process that imported TensorFlow with Keras 3 has no version-1 cells under
    # tf.compat.v1.nn.rnn_cell; the model takes them from legacy Keras directly.
    import os
    import subprocess
    import sys
    script = tmp_path / "k3.py"
    script.write_text(
        "import os\n"
        "os.environ['TF_USE_LEGACY_KERAS'] = '0'\n"
        "import tensorflow as tf, numpy as np\n"
        "import %s.seq_recon_net as m\n"
        "net = m.seq_recon_net(3, [('discrete', 4)], l2_weight=0.01)\n"
        "model, _ = net.get_model_graph(cell_size=4)\n"
        "feeds = m.seq_recon_net.create_input_feed_list(net.input_descr, np.zeros((5, 3, 1)))\n"
        "model.fit(feeds * 3, None, n_epoch=1)\n"
        "print('trained', len(model.loss_history))\n" % PIPELINE)
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip().endswith("trained 1")
