import collections
import datetime
import importlib.util
import json
import os
import pathlib

import numpy as np
import pytest

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.datasets import SockShopDataset

T0 = 1585699200000  # 2020-04-01 00:00 UTC in milliseconds
MIN = 60000
ELEVEN = ["carts", "carts-db", "catalogue", "front-end", "orders", "orders-db", "payment",
          "queue-master", "shipping", "user", "user-db"]


def write_dataset(root, services, test=None, errors=None):
    """services: name -> list of records (dicts) or raw text for logs.json."""
    top = root / "training_cv"
    top.mkdir(parents=True, exist_ok=True)
    for name, records in services.items():
        (top / name).mkdir(exist_ok=True)
        text = records if isinstance(records, str) else "".join(json.dumps(r) + "\n" for r in records)
        (top / name / "logs.json").write_text(text, encoding="utf-8")
    (root / "test").mkdir(exist_ok=True)
    if test is not None:
        text = test if isinstance(test, str) else "".join(json.dumps(r) + "\n" for r in test)
        (root / "test" / "sockshop-combined-windowed-logs.json").write_text(text, encoding="utf-8")
    if errors is not None:
        (root / "test" / "sock_shop_abnormal_error_logs.csv").write_text(errors, encoding="utf-8")
    return str(root)


def rec(t, app, vec, **extra):
    return dict(timestamp=t, app=app, embeddings=list(vec), **extra)


def trec(t, svc, vec):
    return dict(timestamp=t, instance_id=svc, embeddings=list(vec))


# --- construction

def test_construction_reads_every_service(tmp_path):
    root = write_dataset(tmp_path, {
        "carts": [rec(T0, "carts", [1, 2]), rec(T0 + MIN, "carts", [3, 4], level="warn")],
        "us\u00e9r": "",
        "orders": '{"timestamp": 1, "app": "orders", "embeddings": [5, 6]}\n\n'
                  '{"timestamp": 2, "app": "orders", "embeddings": [7, 8]}',  # blank line, no final newline
    })
    (tmp_path / "training_cv" / ".DS_Store").write_text("")
    (tmp_path / "training_cv" / "old.DS_Store.bak").mkdir()
    d = SockShopDataset(root)
    assert sorted(d.services) == ["carts", "orders", "us\u00e9r"]
    assert [os.path.basename(os.path.dirname(p)) for p in d.train_fpath_list] == d.services
    carts = d.train_df_dict["carts"]
    assert carts.columns.tolist() == ["timestamp", "app", "embeddings", "level"]
    assert carts["level"].isna().tolist() == [True, False]
    assert list(carts["embeddings"][1]) == [3.0, 4.0]
    assert d.train_df_dict["us\u00e9r"].shape == (0, 0)
    assert len(d.train_df_dict["orders"]) == 2
    assert d.test_fpath.endswith(os.path.join("test", "sockshop-combined-windowed-logs.json"))
    for name in ("num_features", "nodename_feature_list", "nodename_list", "feature_list",
                 "train_df", "test_df", "error_df"):
        assert getattr(d, name) is None


@pytest.mark.parametrize("text, match", [
    ('{"timestamp": 1}\n{"timestamp": }\n', "logs.json, line 2: not a JSON document"),
    ('[1, 2]\n', "logs.json, line 1: a record must be a JSON object"),
])
def test_construction_refuses_malformed_lines(tmp_path, text, match):
    root = write_dataset(tmp_path, {"carts": text})
    with pytest.raises(ValueError, match=match):
        SockShopDataset(root)


def test_construction_errors_and_empty_listing(tmp_path):
    with pytest.raises(FileNotFoundError):
        SockShopDataset(str(tmp_path))
    (tmp_path / "training_cv").mkdir()
    d = SockShopDataset(str(tmp_path))
    assert d.services == [] and d.train_fpath_list == [] and d.train_df_dict == {}
    (tmp_path / "training_cv" / "DS_Store").mkdir()  # no leading dot: a service folder
    with pytest.raises(FileNotFoundError):
        SockShopDataset(str(tmp_path))


# --- the JSON-lines reader against json.loads

def test_repeated_keys_and_numbers_beyond_range(tmp_path):
    text = ('{"timestamp": %d, "app": "carts", "embeddings": [1, 2, 3, 4], "embeddings": [5, 6, 7, 8]}\n'
            '{"timestamp": %d, "app": "carts", "embeddings": [5, 6, 7, 1e309], "x": 1e309, "x": -1e400}\n'
            '{"timestamp": %d, "app": "carts", "embeddings": [NaN, -Infinity, 1e-400, 0], "x": 7}\n'
            % (T0 + MIN, T0 + 2 * MIN, T0 + 3 * MIN))
    d = SockShopDataset(write_dataset(tmp_path, {"carts": text}))
    carts = d.train_df_dict["carts"]
    assert carts.columns.tolist() == ["timestamp", "app", "embeddings", "x"]
    rows = [json.loads(line) for line in text.splitlines()]
    for r, want in enumerate(rows):
        np.testing.assert_array_equal(carts["embeddings"][r], np.array(want["embeddings"], dtype=float))
    np.testing.assert_array_equal(carts["x"], [np.nan, -np.inf, 7.0])
    table = d.create_train_dataframe((2020, 4, 1, 0, 0), (2020, 4, 2, 0, 0))
    assert table["carts_feature-4"].tolist() == [8.0, float("inf"), 0.0]


def _random_line(rng):
    """One JSON object (as text) with repeated keys, nesting, escapes and extreme numbers."""
    def number():
        kind = rng.integers(5)
        if kind == 0:
            return str(int(rng.integers(-2**63, 2**63 - 1)))
        if kind == 1:
            return repr(float(rng.normal() * 10.0 ** rng.integers(-20, 20)))
        if kind == 2:
            return "%s%de%s%d" % (rng.choice(["", "-"]), rng.integers(1, 10), rng.choice(["", "-"]),
                                  rng.integers(300, 5000))
        if kind == 3:
            return str(int(rng.integers(1, 9))) + "0" * int(rng.integers(15, 40))
        return str(rng.choice(["NaN", "Infinity", "-Infinity", "0", "-0", "0.0", "1E2"]))

    def value(depth=0):
        kind = rng.integers(8 if depth < 3 else 4)
        if kind == 0:
            return number()
        if kind == 1:
            return json.dumps("".join(rng.choice(list('ab "\\\n\t\u00e9\u20ac\U0001F600/'),
                                                 size=rng.integers(0, 6))),
                              ensure_ascii=bool(rng.integers(2)))
        if kind == 2:
            return str(rng.choice(["null", "true", "false"]))
        if kind in (3, 4, 5):
            return "[%s]" % ", ".join(number() for _ in range(rng.integers(0, 5)))
        if kind == 6:
            return "[%s]" % ", ".join(value(depth + 1) for _ in range(rng.integers(0, 3)))
        return "{%s}" % ", ".join('"%s": %s' % (k, value(depth + 1)) for k in rng.choice(list("pq"), 2))

    keys = rng.choice(["app", "embeddings", "t\u00e9", "x", "timestamp"], size=rng.integers(0, 7))
    return "{" + ", ".join(json.dumps(str(k)) + ": " + value() for k in keys) + "}"


def _damaged(rng, text):
    for _ in range(rng.integers(1, 3)):
        at = int(rng.integers(0, len(text) + 1))
        kind = rng.integers(4)
        if kind == 0:
            text = text[:at]
        elif kind == 1:
            text = text[:at] + text[at + int(rng.integers(1, 6)):]
        elif kind == 2:
            text = text[:at] + str(rng.choice(list('{}[]":,\\-.e9 \nNI\u00e9'))) + text[at:]
        else:
            text = text[:at] + text[int(rng.integers(0, len(text) + 1)):][:12] + text[at:]
    return text


def _same(got, want):
    if isinstance(want, list) and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in want):
        return isinstance(got, np.ndarray) and np.array_equal(got, np.array(want, dtype=float), equal_nan=True)
    if isinstance(want, float) and want != want:
        return isinstance(got, float) and got != got
    if want is None:  # a null in a column of numbers reads as NaN there, as in pandas
        return got is None or (isinstance(got, float) and got != got)
    if isinstance(want, bool):
        return isinstance(got, (bool, np.bool_)) and bool(got) == want
    if isinstance(want, (str, list, dict)):
        return type(got) is type(want) and got == want
    return float(got) == float(want) and (float(got) != 0 or np.signbit(float(got)) == np.signbit(float(want))) \
        if isinstance(got, (float, np.floating)) else got == want


def _records(raw):
    """json.loads of every line that is not blank; None when Python's json refuses the file."""
    try:
        text = raw.decode("utf-8")
        out = [json.loads(line) for line in text.split("\n") if line.strip(" \t\r")]
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError):
        return None
    return out if all(isinstance(r, dict) for r in out) else None


def test_json_lines_read_as_json_loads(tmp_path):
    rng = np.random.default_rng(7)
    read = refused = 0
    for case in range(400):
        text = "\n".join(_random_line(rng) for _ in range(rng.integers(1, 5)))
        if case % 2:
            text = _damaged(rng, text)
        raw = text.encode("utf-8", "surrogatepass")
        root = tmp_path / str(case)
        write_dataset(root, {"svc": ""})
        (root / "training_cv" / "svc" / "logs.json").write_bytes(raw)
        want = _records(raw)
        try:
            frame = SockShopDataset(str(root)).train_df_dict["svc"]
        except (ValueError, UnicodeDecodeError) as err:
            assert want is None, (text, err)
            refused += 1
            continue
        assert want is not None, text
        read += 1
        keys = list(dict.fromkeys(k for r in want for k in r))
        # records without any key give no rows, as pandas' from_records gives them
        assert frame.columns.tolist() == keys and len(frame) == (len(want) if keys else 0), text
        for k in keys:
            for r, record in enumerate(want):
                got = frame[k].iloc[r]
                if k in record:
                    assert _same(got, record[k]), (text, k, r, got, record[k])
                else:
                    assert got is None or got != got, (text, k, r, got)
    assert read > 150 and refused > 50


@pytest.mark.parametrize("depth, readable", [(500, True), (600, False)])
def test_deep_nesting_is_read_or_refused_clearly(tmp_path, depth, readable):
    value = "[" * depth + "1" + "]" * depth
    root = write_dataset(tmp_path, {"svc": '{"timestamp": 1, "deep": %s}\n' % value})
    if readable:
        assert SockShopDataset(root).train_df_dict["svc"]["deep"][0] == json.loads(value)
    else:
        with pytest.raises(ValueError, match="line 1: .*nesting too deep"):
            SockShopDataset(root)


# --- training table

@pytest.fixture
def small(tmp_path):
    return SockShopDataset(write_dataset(tmp_path, {
        "orders": [rec(T0 + 2 * MIN, "orders", [1, 2]), rec(T0, "orders", [3, 4]),
                   rec(T0 + 2 * MIN, "orders", [5, 6])],          # a repeated stamp: the later record wins
        "carts": [rec(T0 + MIN, "carts", [7, 8]), rec(T0 + 5 * MIN, "carts", [9, 10, 99])],  # extra entries are cut
        "front_end": [rec(T0 + MIN, "front_end", [11, 12])],      # a name with "_"
        "idle": "",
    }, test=[trec(T0 + 60, "orders", [1] * 25), trec(T0, "carts", [2] * 20),
             trec(T0, "RabbitMQ", [3] * 20), trec(T0, "rabbitmq", [4] * 20),
             trec(T0, "carts", [5] * 20)],
        errors="_ts,service\n30,b\n10,a\n20,c\n"))


def test_train_dataframe_layout(small):
    n = 2
    table = small.create_train_dataframe((2020, 3, 31, 0, 0), (2020, 4, 1, 0, 2))
    assert small.num_features == n
    assert table.columns[0] == "timestamp"
    assert table.columns[1:].tolist() == small.nodename_feature_list
    assert small.nodename_list == ["carts", "front_end", "idle", "orders"]
    assert small.feature_list == ["feature-%d" % k for k in range(1, n + 1)]
    assert table["timestamp"].tolist() == [str(T0), str(T0 + MIN), str(T0 + 2 * MIN)]
    row = table.set_index("timestamp")
    assert row.loc[str(T0 + 2 * MIN), "orders_feature-1"] == 5.0
    assert row.loc[str(T0 + MIN), "front_end_feature-2"] == 12.0
    assert (row.filter(like="idle_").to_numpy() == 0).all()
    assert row.loc[str(T0), "carts_feature-1"] == 0.0
    # copies: the returned table, the stored one and the logs are separate
    table.iloc[0, 1] = -1.0
    assert small.train_df.iloc[0, 1] != -1.0
    assert "date" not in small.train_df_dict["orders"].columns


def test_train_window_bounds(small):
    start = datetime.datetime(2020, 4, 1, 0, 0)
    end = datetime.datetime(2020, 4, 1, 0, 5)
    by_tuple = small.create_train_dataframe((2020, 4, 1, 0, 0), (2020, 4, 1, 0, 5))
    by_datetime = small.create_train_dataframe(start, end)
    assert by_tuple.equals(by_datetime)
    # open at the start, closed at the end
    assert by_tuple["timestamp"].tolist() == [str(T0 + MIN), str(T0 + 2 * MIN), str(T0 + 5 * MIN)]
    Bound = collections.namedtuple("Bound", "y m d h mi")
    with pytest.raises((TypeError, ValueError)):  # compared as it is, not converted
        small.create_train_dataframe(Bound(2020, 4, 1, 0, 0), end)
    with pytest.raises(ValueError):
        small.create_train_dataframe((2020, 4, 1, 0), end)
    empty = small.create_train_dataframe(end, end)
    assert empty.shape == (0, 1 + 4 * small.num_features)


def test_train_record_of_unknown_service(tmp_path):
    d = SockShopDataset(write_dataset(tmp_path, {"carts": [rec(T0 + MIN, "ghost", [1])]}))
    with pytest.raises(KeyError, match="ghost_feature-1"):
        d.create_train_dataframe((2020, 4, 1, 0, 0), (2020, 4, 2, 0, 0))
    assert d.train_df is None


def test_train_tensor_and_graph(small, capsys):
    assert small.generate_train_data() is None and small.compute_gt_graph() is None
    assert capsys.readouterr().out == "Run create_train_dataframe() first...\n" * 2
    torch = pytest.importorskip("torch")
    table = small.create_train_dataframe((2020, 3, 31, 0, 0), (2020, 4, 2, 0, 0))
    x = small.generate_train_data()
    assert x.dtype == torch.float32 and tuple(x.shape) == (table.shape[1] - 1, len(table))
    assert np.allclose(x.numpy(), table.iloc[:, 1:].to_numpy(dtype=float).T)
    x[0, 0] = 123.0
    assert small.train_df.iloc[0, 1] != 123.0 and small.generate_train_data()[0, 0] != 123.0
    with pytest.raises(ValueError):
        small.compute_gt_graph()  # the call graph's services are missing


@pytest.mark.parametrize("extra", [[], ["aaa-extra"]])
def test_ground_truth_graph(tmp_path, extra):
    names = ELEVEN + extra
    d = SockShopDataset(write_dataset(tmp_path, {s: [rec(T0 + MIN, s, [1.0])] for s in names}))
    d.create_train_dataframe((2020, 4, 1, 0, 0), (2020, 4, 2, 0, 0))
    g = d.compute_gt_graph()
    nodes = d.nodename_list
    assert g.shape == (len(names),) * 2 and g.sum() == 10.0 and g.dtype == np.float64
    fe = nodes.index("front-end")
    assert sorted(nodes[j] for j in np.flatnonzero(g[fe])) == ["carts", "catalogue", "orders", "payment", "user"]
    assert g[nodes.index("orders"), nodes.index("shipping")] == 1.0
    assert g[nodes.index("shipping"), nodes.index("orders")] == 0.0
    if extra:
        k = nodes.index("aaa-extra")
        assert g[k].sum() == 0 and g[:, k].sum() == 0


# --- test side

def test_test_dataframe_and_tensors(small, capsys):
    assert small.generate_test_data() is None
    assert capsys.readouterr().out == "Run create_test_dataframe() first...\n"
    table = small.create_test_dataframe()
    assert table.columns.tolist() == ["timestamp", "instance_id", "embeddings"]
    assert "rabbitmq" not in table["instance_id"].tolist() and "RabbitMQ" in table["instance_id"].tolist()
    assert table.index.tolist() == [1, 2, 4, 0]  # file positions, stable among equal stamps
    table.iloc[0, 1] = "changed"
    assert small.test_df.iloc[0, 1] != "changed"
    with pytest.raises(TypeError):
        small.generate_test_data()  # nodename_list not built yet
    torch = pytest.importorskip("torch")
    small.create_train_dataframe((2020, 3, 31, 0, 0), (2020, 4, 2, 0, 0))
    small.test_df = small.test_df[small.test_df["instance_id"] != "RabbitMQ"]
    x, concurrent, stamps = small.generate_test_data()
    f = small.num_features
    assert x.dtype == torch.float32 and tuple(x.shape) == (4 * f, 2)
    assert stamps == [str(T0), str(T0 + 60)]
    assert concurrent == [["carts", "carts"], ["orders"]]
    carts = small.nodename_list.index("carts")
    assert x[carts * f, 0].item() == 5.0  # the later record of the repeated service
    idle = small.nodename_list.index("idle")
    assert x[idle * f:(idle + 1) * f].abs().sum().item() == 0.0


def test_test_tensor_short_vector(tmp_path):
    pytest.importorskip("torch")
    d = SockShopDataset(write_dataset(tmp_path, {"carts": [rec(T0 + MIN, "carts", [1.0] * 3)]},
                                      test=[trec(T0, "carts", [1.0, 2.0])]))
    d.create_train_dataframe((2020, 4, 1, 0, 0), (2020, 4, 2, 0, 0))
    d.create_test_dataframe()
    with pytest.raises(IndexError):
        d.generate_test_data()


def test_error_dataframe(small):
    table = small.create_error_dataframe()
    assert table["_ts"].tolist() == [10, 20, 30] and table.index.tolist() == [1, 2, 0]
    table.iloc[0, 0] = -5
    assert small.error_df.iloc[0, 0] == 10


# --- the generated dataset

def _fixture_module():
    path = pathlib.Path(__file__).resolve().parents[2] / "tools" / "make_sockshop_fixture.py"
    spec = importlib.util.spec_from_file_location("make_sockshop_fixture", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_generated_dataset(tmp_path):
    counts = _fixture_module().make_fixture(str(tmp_path), n_events=6000, seed=3)
    d = SockShopDataset(str(tmp_path))
    assert {s: len(f) for s, f in d.train_df_dict.items()} == counts
    table = d.create_train_dataframe((2020, 3, 1, 0, 0), (2020, 5, 1, 0, 0))
    assert d.nodename_list == sorted(counts) and table.shape[1] == 1 + 20 * len(counts)
    stamps = np.unique(np.concatenate([f["timestamp"].to_numpy() for f in d.train_df_dict.values() if len(f)]))
    assert table["timestamp"].tolist() == [str(t) for t in stamps]
    assert d.compute_gt_graph().sum() == 10.0
    test = d.create_test_dataframe()
    assert test["timestamp"].is_monotonic_increasing
