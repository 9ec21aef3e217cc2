import bz2
import os
import pickle
import sys
import types

import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import corpus_loaders as cl
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.record_kinds import tes

START_MS = 1420070400000     # 2015-01-01 00:00 UTC
END_MS = 1435708800000       # 2015-07-01 00:00 UTC


@pytest.fixture
def record():
    d = cl.Data()
    d.set_ts([1.5, 2.0, 4.25])
    d.set_eid([7, 3, 7])
    return d


@pytest.fixture
def builder(monkeypatch):
    """A stand-in series builder that hands back what it was given."""
    seen = []
    mod = types.ModuleType("korvex_ts_libs.deps.corvid.chronoseq")

    def chronoseq(table, ts_column, value_column):
        seen.append((table, ts_column, value_column))
        return table

    mod.chronoseq = chronoseq
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    return seen


def test_record_conversions(record):
    assert record.get_datadict()["dm"] is None
    table = record.to_dataframe()
    assert list(table.columns) == ["timestamp", "value"] and list(table.index) == [0, 1, 2]
    assert list(record.to_dataframe("t", "e").columns) == ["t", "e"]
    arr = record.to_array()
    assert arr.dtype == object and arr.tolist() == [[1.5, 7], [2.0, 3], [4.25, 7]]
    ts, eid = record.to_array_tuple()
    assert list(ts) == [1.5, 2.0, 4.25] and list(eid) == [7, 3, 7]
    seq = record.to_timestamped_event_sequence()
    assert type(seq) is tes and set(seq.get_datadict()) == {"dm", "ts", "eid"}
    np.testing.assert_array_equal(seq.get_eid(), [[7], [3], [7]])
    assert record.to_timeseries_scaling_factor("x", "y") == 1000


@pytest.mark.parametrize("stamps, factor, want", [
    ([1.5, 2.0, 4.25], None, [1500, 2000, 4250]),
    ([1.001, 2.0, 4.25], None, [1001, 2000, 4250]),   # float error: 1000.9999999999999 is 1001
    ([1.5, 2.0, 4.25], 0, [0, 0, 0]),                 # 0 is used, not replaced
    ([1.5, 2.0, 4.25], 1, [1, 2, 4]),                 # cut toward zero, not rounded
    ([-1.5, 2.5, 3.7], 1, [-1, 2, 3]),
    ([1.0004, 1.0006, 0.0], 1000, [1000, 1000, 0]),   # fractions of a unit are cut
    ([1420070400.001, 0.3, 1e-20], 1000, [1420070400001, 300, 0]),
])
def test_to_timeseries_scales_and_cuts_the_time_stamps(builder, stamps, factor, want):
    d = cl.Data()
    d.set_ts(stamps)
    d.set_eid([7, 3, 7])
    d.to_timeseries(scaling_factor=factor)
    table, ts_column, value_column = builder[-1]
    assert (ts_column, value_column) == ("timestamp", "value")
    assert table["timestamp"].dtype == np.int64 and list(table["timestamp"]) == want
    assert list(table["value"]) == [7, 3, 7]
    assert list(d.get_ts().ravel()) == stamps


def test_a_record_of_one_event_keeps_its_event(builder):
    d = cl.Data()
    d.set_ts([9.5])
    d.set_eid(["boot"])
    assert d.to_array().tolist() == [[9.5, "boot"]]
    assert d.to_timestamped_event_sequence().get_ts().shape == (1, 1)
    d.to_timeseries()
    assert list(builder[-1][0]["timestamp"]) == [9500]


def test_record_errors(record):
    with pytest.raises(KeyError, match="feature_names_dict"):
        record.get_feature_names_dict()
    with pytest.raises(AttributeError):
        cl.Data().to_dataframe()
    short = cl.Data()
    short.set_ts([1.0, 2.0, 3.0])
    short.set_eid([1, 2])
    with pytest.raises(ValueError):
        short.to_dataframe()


def test_dataset_keeps_every_assignment_in_order():
    ds = cl.Dataset()
    assert ds.get_keys() == [] and ds.get_size() == 0
    keys = ds.get_keys()
    for k, v in [(2, "a"), (0, "b"), (1, "c"), (0, "d")]:
        ds[k] = v
    assert keys == [2, 0, 1, 0] and ds.get_size() == 4 and ds[0] == "d"
    with pytest.raises(KeyError):
        ds[5]
    with pytest.raises(TypeError):
        ds[[1]] = "x"
    assert ds.get_size() == 4


def write(root, loader, obj):
    cl.write_corpus(obj, os.path.join(root, loader.FILE_NAME))


@pytest.mark.parametrize("loader, stored", [
    (cl.Dense10Dataset, {"temporalEvents": {"etype": [3, 1, 3, 2], "ts": [0.5, 1, 2, 3]}}),
    (cl.CloudDataset, {"eventtypes": np.array([3, 1, 3, 2]), "timestamp": np.array([0.5, 1, 2, 3])}),
    (cl.Fennick4KSubsetDataset, {"event_types": [3, 1, 3, 2], "timestamps": [0.5, 1, 2, 3]}),
])
def test_single_record_corpora(tmp_path, loader, stored):
    write(tmp_path, loader, stored)
    ds = loader(root=str(tmp_path))
    assert ds.get_keys() == [0] and ds.size == 1 and len(ds.raw_data_list) == 1
    rec = ds[0]
    assert rec.get_event_type_names() == [1, 2, 3]
    assert rec.get_variable_names() is rec.get_event_type_names()
    assert list(rec.get_eid().ravel()) == [3, 1, 3, 2]
    assert list(rec.get_ts().ravel()) == [0.5, 1, 2, 3]


def test_sparse_corpus_keeps_file_order_and_per_record_names(tmp_path):
    write(tmp_path, cl.Sparse5Dataset,
          [{"et": ["b", "a"], "ts": [1, 2]}, {"et": [9], "ts": [3]}, {"et": [], "ts": []}])
    ds = cl.Sparse5Dataset(str(tmp_path))
    assert ds.get_keys() == [0, 1, 2] and ds.size == 3 and ds.get_size() == 3
    assert [ds[k].get_variable_names() for k in range(3)] == [["a", "b"], [9], []]
    assert ds.raw_data_list[1] == {"et": [9], "ts": [3]}
    write(tmp_path, cl.Sparse5Dataset, [])
    empty = cl.Sparse5Dataset(str(tmp_path))
    assert empty.size == 0 and empty.get_keys() == []


def test_corpus_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError, match="neither 'cloud.json.bz2' nor 'cloud.pickle.bz2'"):
        cl.CloudDataset(str(tmp_path))
    write(tmp_path, cl.Sparse5Dataset, {"et": [1], "ts": [1]})
    with pytest.raises(ValueError, match="list of records"):
        cl.Sparse5Dataset(str(tmp_path))
    write(tmp_path, cl.CloudDataset, {"eventtypes": [1]})
    with pytest.raises(KeyError, match="timestamp"):
        cl.CloudDataset(str(tmp_path))
    write(tmp_path, cl.CloudDataset, {"eventtypes": [1, "a"], "timestamp": [1, 2]})
    with pytest.raises(TypeError):
        cl.CloudDataset(str(tmp_path))


@pytest.mark.parametrize("raw, kind, text", [
    (bz2.compress(b'[{"et": [1], "ts": [1]},, ]'), ValueError,
     'is not valid JSON: Expecting value: line 1 column 25 (char 24)'),
    (bz2.compress(b'[{"et": [1], "ts": [1]}]')[:-8], EOFError,
     'is not a whole bzip2-compressed file: Compressed file ended before the end-of-stream '
     'marker was reached.'),
    (b'[{"et": [1], "ts": [1]}]', OSError,
     'is not a whole bzip2-compressed file: Invalid data stream.'),
])
def test_a_corpus_file_that_cannot_be_read_is_named(tmp_path, raw, kind, text):
    path = tmp_path / cl.Sparse5Dataset.FILE_NAME
    path.write_bytes(raw)
    with pytest.raises(kind) as e:
        cl.Sparse5Dataset(str(tmp_path))
    assert str(e.value).endswith('ERROR: the file "%s" %s' % (path, text))


def test_a_pickled_object_is_never_loaded(tmp_path):
    class Trap:
        def __reduce__(self):
            return (os.mkdir, (str(tmp_path / "trapped"),))

    with bz2.open(tmp_path / cl.CloudDataset.FILE_NAME, "wb") as f:
        pickle.dump(Trap(), f)
    with pytest.raises(ValueError):
        cl.CloudDataset(str(tmp_path))
    assert not (tmp_path / "trapped").exists()


def write_pickled(root, loader, obj, protocol=pickle.HIGHEST_PROTOCOL):
    with bz2.open(os.path.join(root, loader.PICKLE_FILE_NAME), "wb") as f:
        pickle.dump(obj, f, protocol=protocol)


PICKLED = [
    (cl.Sparse5Dataset, [{"et": np.array([3, 1, 3]), "ts": np.array([0.5, 1.0, 2.0])},
                         {"et": ["b", "a"], "ts": [4, 5]}]),
    (cl.Dense10Dataset, {"temporalEvents": {"etype": [3, 1, 3], "ts": [0.5, 1.0, 2.0]}}),
    (cl.CloudDataset, {"eventtypes": np.array([3, 1, 3]), "timestamp": np.array([0.5, 1.0, 2.0])}),
    (cl.Fennick4KSubsetDataset, {"event_types": [3, 1, 3], "timestamps": [0.5, 1.0, 2.0]}),
]


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("loader, stored", PICKLED)
def test_pickled_corpora_load_when_allowed(tmp_path, loader, stored, protocol):
    write_pickled(tmp_path, loader, stored, protocol)
    ds = loader(str(tmp_path), allow_pickle=True)
    assert ds[0].get_variable_names() == [1, 3]
    assert list(ds[0].get_eid().ravel()) == [3, 1, 3]
    assert list(ds[0].get_ts().ravel()) == [0.5, 1.0, 2.0]
    assert ds.size == (2 if loader is cl.Sparse5Dataset else 1)


def test_a_pickled_incident_table_loads_when_allowed(tmp_path):
    table = incidents([(START_MS + 1000 * i, "Router", 1, 42, "x") for i in range(12)])
    table = table.assign(**_typed_columns(12))
    # A named time zone pickles through a call the plain-data reader does not admit.
    table["OPENED_LOCAL"] = table["OPENED_LOCAL"].dt.tz_convert("UTC")
    write_pickled(tmp_path, cl.FennickDataset, table)
    ds = cl.FennickDataset(root=str(tmp_path), allow_pickle=True)
    pd.testing.assert_frame_equal(ds.raw_data_list[0]["dataframe"], table)
    assert ds[0].get_variable_names() == [42]


def test_a_pickled_corpus_needs_the_caller_to_allow_it(tmp_path):
    write_pickled(tmp_path, cl.CloudDataset, PICKLED[2][1])
    with pytest.raises(ValueError, match="KORVEXTSLIBS1254E.*cloud.pickle.bz2.*allow_pickle=True"):
        cl.CloudDataset(str(tmp_path))
    # The JSON form, when there, is read first and needs no permission.
    write(tmp_path, cl.CloudDataset, {"eventtypes": [9], "timestamp": [1.0]})
    assert cl.CloudDataset(str(tmp_path))[0].get_variable_names() == [9]


def test_a_pickled_corpus_runs_nothing_it_names(tmp_path):
    class Trap:
        def __reduce__(self):
            return (os.mkdir, (str(tmp_path / "trapped"),))

    write_pickled(tmp_path, cl.CloudDataset, {"eventtypes": [1], "timestamp": [Trap()]})
    with pytest.raises(pickle.UnpicklingError):
        cl.CloudDataset(str(tmp_path), allow_pickle=True)
    assert not (tmp_path / "trapped").exists()


def test_a_pickled_corpus_changes_nothing_in_the_process(tmp_path, process_unchanged):
    # numpy reached through a pandas module, then given a state that rebinds numpy.pi
    with bz2.open(tmp_path / cl.Dense10Dataset.PICKLE_FILE_NAME, "wb") as f:
        f.write(b"cpandas.core.dtypes.common\nnp\n(dS'pi'\nF3.0\nsb.")
    with pytest.raises(pickle.UnpicklingError, match="refers to pandas.core.dtypes.common.np"):
        cl.Dense10Dataset(str(tmp_path), allow_pickle=True)
    # a later refusal is still a plain refusal
    write_pickled(tmp_path, cl.Dense10Dataset, {"temporalEvents": {"etype": [os.system], "ts": [1.0]}})
    with pytest.raises(pickle.UnpicklingError, match="refers to posix.system"):
        cl.Dense10Dataset(str(tmp_path), allow_pickle=True)


def incidents(rows):
    return pd.DataFrame(rows, columns=["FIRSTOCCURRENCE", "ENTITYTYPE", "VEXOCAUSETYPE",
                                       "EVENTID", "NOTE"])


def test_incident_table_reduction(tmp_path):
    rows = [(START_MS + 1000 * i, "Router", 2, "keep", "") for i in range(11)]
    rows += [(START_MS + 5, "Router", 1, "ten", "")] * 1 + \
            [(START_MS + 10 + i, "Router", 1, "ten", "") for i in range(9)]
    rows += [(START_MS - 1, "Router", 1, "ten", ""),       # before the window
             (END_MS + 1, "Router", 1, "ten", ""),         # after it
             (START_MS + 7, "router", 1, "ten", ""),       # letter case
             (START_MS + 8, "Router ", 1, "ten", ""),      # trailing blank
             (START_MS + 9, "Router", 0, "ten", "")]       # cause type 0
    rows += [(END_MS, "Router", 3, "keep", "edge")]         # the closing instant stays
    rows += [rows[0]]                                       # a duplicate counts once
    write(tmp_path, cl.FennickDataset, incidents(rows[::-1]))
    ds = cl.FennickDataset(str(tmp_path))
    rec = ds.raw_data_list[0]
    assert ds.get_keys() == [0] and ds.size == 1
    assert list(rec["eventtypes"]) == ["keep"] * 12
    assert rec["timestamps"][0] == START_MS / 1000.0 and rec["timestamps"][-1] == END_MS / 1000.0
    assert list(rec["dataframe"].index) == list(range(12))
    assert list(rec["dataframe"].columns) == ["FIRSTOCCURRENCE", "ENTITYTYPE", "VEXOCAUSETYPE",
                                              "EVENTID", "NOTE"]
    assert ds[0].get_variable_names() == ["keep"]


def test_incident_time_stamps_keep_their_fraction(tmp_path):
    rows = [(START_MS + 500 + 1000 * i, "Router", 1, 42, "") for i in range(11)]
    write(tmp_path, cl.FennickDataset, incidents(rows))
    stamps = cl.FennickDataset(str(tmp_path))[0].get_ts().ravel()
    assert stamps[0] == 1420070400.5 and stamps.dtype == np.float64


def _typed_columns(n):
    """Extra columns of the kinds an incident table carries, with missing cells."""
    stamps = pd.to_datetime(START_MS + 1000 * np.arange(n), unit="ms")
    return {
        "OPENED": pd.Series(stamps).where(np.arange(n) != 1),                  # with NaT
        "OPENED_LOCAL": pd.Series(stamps + pd.Timedelta("81D")).dt.tz_localize("UTC")
                          .dt.tz_convert("Europe/Berlin"),                        # across DST
        "OPENED_S": pd.Series(stamps).astype("datetime64[s]"),
        "DURATION": pd.Series(pd.to_timedelta(np.arange(n) * 1.5, unit="s")).where(np.arange(n) != 2),
        "COUNT": pd.array([1, None] + list(range(n - 2)), dtype="Int64"),
        "SCORE": np.where(np.arange(n) == 3, np.nan, np.arange(n) / 4),
        "ACKED": np.arange(n) % 2 == 0,
        "SEVERITY": pd.Categorical(["minor", "major"] * (n // 2) + ["minor"] * (n % 2)),
        "NOTE": pd.array(["a", None] + ["b"] * (n - 2), dtype="str"),
    }


def test_extra_columns_of_an_incident_table_round_trip(tmp_path):
    n = 12
    table = incidents([(START_MS + 1000 * i, "Router", 1, 42, "x") for i in range(n)])
    table = table.assign(**_typed_columns(n))
    write(tmp_path, cl.FennickDataset, table)
    got = cl.FennickDataset(str(tmp_path)).raw_data_list[0]["dataframe"]
    pd.testing.assert_frame_equal(got, table)


def test_tables_inside_records_and_older_column_objects_load(tmp_path):
    extra = pd.DataFrame(_typed_columns(4), index=[7, 8, 9, 10])
    write(tmp_path, cl.CloudDataset, {"eventtypes": [1, 2], "timestamp": [0.5, 1.0], "extra": extra})
    stored = cl.CloudDataset(str(tmp_path)).raw_data_list[0]["extra"]
    pd.testing.assert_frame_equal(stored, extra.reset_index(drop=True))
    # A table stored as an object of columns (name -> values) still loads.
    columns = {"FIRSTOCCURRENCE": [START_MS + i for i in range(11)], "ENTITYTYPE": ["Router"] * 11,
               "VEXOCAUSETYPE": [1] * 11, "EVENTID": [5] * 11}
    write(tmp_path, cl.FennickDataset, columns)
    assert cl.FennickDataset(str(tmp_path))[0].get_variable_names() == [5]


def test_a_failed_write_keeps_the_corpus_that_was_there(tmp_path):
    write(tmp_path, cl.CloudDataset, {"eventtypes": [1], "timestamp": [0.5]})
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        write(tmp_path, cl.CloudDataset, {"eventtypes": [1], "timestamp": [object()]})
    assert cl.CloudDataset(str(tmp_path))[0].get_variable_names() == [1]
    assert os.listdir(tmp_path) == [cl.CloudDataset.FILE_NAME]


@pytest.mark.parametrize("rows", [
    [(START_MS + i, "Router", 1, "rare", "") for i in range(10)],   # every type rare
    [(START_MS - 5, "Router", 1, "x", "")],                          # no row passes
    [],                                                              # an empty table
])
def test_incident_tables_with_nothing_left_give_one_empty_record(tmp_path, rows):
    write(tmp_path, cl.FennickDataset, incidents(rows))
    ds = cl.FennickDataset(str(tmp_path))
    rec = ds.raw_data_list[0]
    assert ds.size == 1 and ds.get_keys() == [0]
    assert len(rec["timestamps"]) == 0 and len(rec["eventtypes"]) == 0
    assert len(rec["dataframe"]) == 0 and "EVENTID" in rec["dataframe"].columns
    assert ds[0].get_variable_names() == [] and ds[0].get_ts().shape == (0, 1)


# Damaged corpus files of both forms (the compressed stream or the text inside
# it), loaded in a child process whose memory is capped: the decompression or
# reading error, or the record checks' errors, reach the caller; never a crash
# or a memory failure.
DAMAGED_CORPORA = """
    import bz2, json, os, pickle, tempfile
    from fuzzing import cap_memory, damaged_copies, outcome
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import corpus_loaders as cl

    root = tempfile.mkdtemp()
    records = [{"et": ["b", "a", "c"], "ts": [1, 2, 3.5]}, {"et": [9], "ts": [3]}]
    path = os.path.join(root, cl.Sparse5Dataset.FILE_NAME)
    cl.write_corpus(records, path)
    stored = open(path, "rb").read()
    text = bz2.decompress(stored)
    pickled = bz2.compress(pickle.dumps(records))
    deep = bz2.compress(b"[" * 100000 + b"]" * 100000)
    cap_memory()
    out = {}
    for form, files in (("json", list(damaged_copies(stored, 150, seed=1)) + [deep] +
                                 [bz2.compress(t) for t in damaged_copies(text, 150, seed=2)]),
                        ("pickle", list(damaged_copies(pickled, 150, seed=3)) +
                                   [bz2.compress(p) for p in damaged_copies(pickle.dumps(records), 150, seed=4)])):
        target = path if form == "json" else os.path.join(root, cl.Sparse5Dataset.PICKLE_FILE_NAME)
        if form == "pickle":
            os.remove(path)
        seen = {}
        for raw in files:
            with open(target, "wb") as f:
                f.write(raw)
            got = outcome(lambda: cl.Sparse5Dataset(root, allow_pickle=True),
                          (pickle.UnpicklingError, ValueError, TypeError, KeyError, OSError, EOFError,
                           RecursionError))
            seen[got] = seen.get(got, 0) + 1
        out[form] = seen
    print(json.dumps(out))
"""


def test_damaged_corpus_files_fail_clearly_within_bounded_memory(capped_run):
    got = capped_run(DAMAGED_CORPORA)
    for form in ("json", "pickle"):
        assert set(got[form]) <= {"ok", "UnpicklingError", "ValueError", "TypeError", "KeyError",
                                  "OSError", "EOFError", "RecursionError"}, got
        assert got[form].get("ok", 0) < 30, got
