import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


@pytest.fixture(scope="session")
def corpus_module():
    """The project's alert-corpus generator (tools/make_alert_corpus.py)."""
    spec = importlib.util.spec_from_file_location("make_alert_corpus",
                                                  ROOT / "tools" / "make_alert_corpus.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def alerts(corpus_module):
    return corpus_module.make_alerts(1200, seed=3)


@pytest.fixture(scope="session")
def srn():
    return importlib.import_module(PIPELINE + ".seq_recon_net")


@pytest.fixture(scope="session")
def tf(srn):
    return srn.tf
