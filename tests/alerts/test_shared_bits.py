import importlib

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


@pytest.fixture(scope="module")
def sb():
    return importlib.import_module(PIPELINE + ".shared_bits")


def test_key_constants_agree_with_the_feature_file_keys(sb):
    assert (sb.TRAINSET_X_KEY, sb.TRAINSET_DESCR_KEY, sb.TRAINSET_Y_KEY) == (
        "X_train", "X_train_descr", "Y_train")
    assert (sb.DEVSET_X_KEY, sb.DEVSET_Y_KEY, sb.TESTSET_SIMID) == ("X_dev", "Y_dev", "testset_simid")
    assert sb.TRAINSET_JID == "trainset_jrnlid" and sb.W2V_WEMB_DATA == "w2v_data"
    assert sb.ZEROPAD_TOKEN == -1


@pytest.mark.parametrize("descr, embed, proj, expected", [
    ([], [], None, []),
    ([("discrete", 31)], [8, 4, 2], None, [("emb", 31, 8)]),
    ([("discrete", 31, "x"), ("other", 3), ("discrete", 5)], [8, 2], None,
     [("emb", 31, 8), ("emb", 5, 2)]),
    ([("vector", 10), ("discrete", 4)], [3], [7], [("vec", 10, 7), ("emb", 4, 3)]),
    ([("vector", 10)], [], None, [("vec", 10, None)]),
])
def test_generate_data_definition(sb, descr, embed, proj, expected):
    assert sb.generate_data_definition(descr, embed, proj) == expected


def test_too_few_embedding_sizes_name_sizes_and_descriptor(sb):
    descr = [("discrete", 31), ("discrete", 12), ("discrete", 7)]
    with pytest.raises(RuntimeError) as err:
        sb.generate_data_definition(descr, [8, 4])
    assert str(err.value) == ("ERROR: count of embedding dims (8,4) does not match source data "
                              "'discrete/31, discrete/12, discrete/7'")
    with pytest.raises(RuntimeError):
        sb.generate_data_definition([("discrete", 3)], [None])


@pytest.mark.parametrize("entry", [("discrete",), ("discrete", 3, 1, 1), (3, 3), ("discrete", "3")])
def test_malformed_descriptor_entry_fails_assertion(sb, entry):
    with pytest.raises(AssertionError):
        sb.generate_data_definition([entry], [4])


def test_get_total_input_dim(sb):
    assert sb.get_total_input_dim([]) == 0
    assert sb.get_total_input_dim([("emb", 31, 8), ("emb", 12, 4)]) == 12
    with pytest.raises(TypeError):
        sb.get_total_input_dim([("vec", 10, None)])
    with pytest.raises(ValueError):
        sb.get_total_input_dim([("emb", 3)])


@pytest.fixture
def plt(sb, monkeypatch):
    """pyplot with show() doing nothing; figures closed afterwards."""
    monkeypatch.setattr(sb.plt, "show", lambda: None)
    yield sb.plt
    sb.plt.close("all")


def scatters(plt):
    ax = plt.gcf().axes[0]
    return ax.collections


def test_scatter_draws_columns_reversed_and_picks_norm(sb, plt):
    X = np.array([[1.0, 2.0, 3.0, 9.0], [4.0, 5.0, 6.0, 9.0]])
    for which, norm in [("log", matplotlib.colors.LogNorm), ("Log", matplotlib.colors.Normalize),
                        (None, matplotlib.colors.Normalize)]:
        assert sb.show_3D_scatter(X, title="t", which_norm=which) is None
        (coll,) = scatters(plt)
        xs, ys, zs = coll._offsets3d
        assert list(xs) == [3.0, 6.0] and list(ys) == [2.0, 5.0] and list(zs) == [1.0, 4.0]
        assert type(coll.norm) is norm
        assert plt.gca().get_title() == "t"
    assert tuple(matplotlib.rcParams["figure.figsize"]) == (10, 8)


def test_colour_scatter_draws_every_label_including_the_largest(sb, plt):
    X = np.arange(18, dtype=float).reshape(6, 3)
    labels = np.array([0, 2, 2, 5, 0, -1])
    sb.show_3D_scatter_color(X, labels, title="groups")
    colls = scatters(plt)
    assert len(colls) == 6          # labels 0..5, gaps drawn empty, -1 never
    assert [len(c._offsets3d[0]) for c in colls] == [2, 0, 2, 0, 0, 1]
    cycle = matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]
    assert matplotlib.colors.same_color(colls[2].get_facecolor()[0], cycle[2])


def test_colour_scatter_repeats_colours_past_the_cycle(sb, plt):
    n = len(matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]) + 2
    X = np.random.default_rng(0).random((n, 3))
    sb.show_3D_scatter_color(X, np.arange(n))
    colls = scatters(plt)
    assert len(colls) == n
    assert matplotlib.colors.same_color(colls[n - 1].get_facecolor()[0],
                                        colls[1].get_facecolor()[0])


@pytest.mark.parametrize("labels, error", [(np.array([], dtype=int), ValueError),
                                           (np.array([0.0, 1.0]), TypeError)])
def test_colour_scatter_refuses_unusable_labels(sb, plt, labels, error):
    with pytest.raises(error):
        sb.show_3D_scatter_color(np.zeros((2, 3)), labels)
