"""The model-blob reader from Python: corrupt input raises ModelFormatError, never crashes."""
import pickle
import resource
import struct

import numpy as np
import pytest

from korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingModel import (
    ForecastingModel, _restore)
from korvex_ts_libs.deps.corvid.exceptions import ModelFormatError, TSErrorWithMessage


@pytest.fixture(scope="module")
def engine(ctx):
    return ctx._engine


@pytest.fixture(scope="module")
def blobs(ctx, tree, seasonal):
    y = seasonal(120).tolist()
    found = {}
    algorithms = {
        "hw": tree.forecasting.algorithms.HW.HWSAlgorithmBuilder().setSamplesPerSeason(12)
        .setForcedInitialization(True).build(),
        "arima": tree.forecasting.algorithms.arima.RegularARIMAAlgorithm(
            1, True, False, -1, 0, -1, -1, 0, -1),
        "bats": tree.forecasting.algorithms.BATS.BATSAlgorithm(0, False),
    }
    for name, algorithm in algorithms.items():
        model = ForecastingModel(ctx, algorithm)
        model.update_model(list(range(len(y))), y)
        found[name] = model._j_fm.to_blob()
    exogenous = tree.forecasting.algorithms.arimax.ARIMAXRARAlgorithm(True).make_model()
    exogenous.update_model(y, [[float(i % 5)] for i in range(len(y))])
    found["arimax"] = exogenous.to_blob()
    var = tree.transforms.forecastors.Forecasters.var()
    var.update_model(list(range(len(y))), [[v, v * 0.5] for v in y])
    found["var"] = var.to_blob()
    return found


def test_every_kind_restores_to_the_same_bytes(engine, blobs):
    for blob in blobs.values():
        assert engine.restore_model(blob).to_blob() == blob


def test_error_types():
    assert issubclass(ModelFormatError, TSErrorWithMessage)
    assert issubclass(ModelFormatError, ValueError)
    assert TSErrorWithMessage("boom").message == "boom"


def test_every_truncation_is_refused(engine, blobs):
    for name, blob in blobs.items():
        for cut in range(len(blob)):
            with pytest.raises(ModelFormatError):
                engine.restore_model(blob[:cut])
        with pytest.raises(ModelFormatError, match="stray|trailing|after"):
            engine.restore_model(blob + b"\0")


def test_random_bit_flips_are_refused(engine, blobs):
    rng = np.random.default_rng(7)
    for blob in blobs.values():
        for _ in range(400):
            damaged = bytearray(blob)
            for position in rng.integers(0, len(blob), size=rng.integers(1, 4)):
                damaged[position] ^= 1 << int(rng.integers(0, 8))
            if bytes(damaged) == blob:
                continue
            with pytest.raises(ModelFormatError):
                engine.restore_model(bytes(damaged))


def _with_crc(body):
    import zlib
    return body + struct.pack("<I", zlib.crc32(body))


def test_huge_lengths_fail_without_allocating(engine, blobs):
    blob = blobs["hw"]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    header, payload = blob[:20], blob[20:-4]
    cases = [
        header[:12] + struct.pack("<Q", 2**63 - 1) + payload,              # payload length
        header + payload[:3] + struct.pack("<I", 2**32 - 1) + payload[7:],  # first field length
    ]
    for body in cases:
        for damaged in (body + blob[-4:], _with_crc(body)):
            with pytest.raises(ModelFormatError):
                engine.restore_model(damaged)
    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kb < 50_000


def test_newer_version_and_foreign_bytes(engine, blobs):
    blob = blobs["arima"]
    newer = _with_crc(blob[:4] + struct.pack("<H", 999) + blob[6:-4])
    with pytest.raises(ModelFormatError, match="999"):
        engine.restore_model(newer)
    for junk in (b"", b"KVXM", b"not a model at all, just text", bytes(200)):
        with pytest.raises(ModelFormatError):
            engine.restore_model(junk)
    with pytest.raises(TypeError):
        engine.restore_model("KVXM")


def test_pickled_wrapper_with_a_damaged_blob(blobs):
    with pytest.raises(ModelFormatError):
        pickle.loads(pickle.dumps(_FakeReduce(1, blobs["hw"][:-5])))
    with pytest.raises(ModelFormatError, match="kind"):
        _restore(2, blobs["hw"])


class _FakeReduce:
    def __init__(self, kind, blob):
        self.args = (kind, blob)

    def __reduce__(self):
        return (_restore, self.args)
