import copy
import importlib

import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


@pytest.fixture(scope="module")
def hfr():
    return importlib.import_module(PIPELINE + ".halyard_features_cli_runner")


# ---------------------------------------------------------------------------
# filter_alerts

SMALL = [
    {"id": "a", "datacenter": "tol05", "severity": "major", "service": ["checkout"]},
    {"id": "b", "datacenter": "tol05b", "severity": "minor", "service": ["search", "auth"]},
    {"id": "c", "datacenter": "ams1", "severity": "major", "service": ["checkout"]},
    {"id": "d", "datacenter": "TOL05", "severity": "Major", "service": []},
]


@pytest.mark.parametrize("constraints, ids", [
    ({}, "abcd"),                                            # no entry: everything
    ({"datacenter": "tol05"}, "ab"),                         # substring, case-sensitive
    ({"datacenter": ""}, "abcd"),                            # empty text is in every text
    ({"datacenter": "tol05", "severity": "major"}, "a"),     # entries AND-connected
    ({"severity": "ajo"}, "acd"),                            # anywhere in the value
    ({"service": "checkout"}, "ac"),                         # list field: element test
    ({"service": "check"}, ""),                              # ... not a substring of an element
    ({"datacenter": "nowhere"}, ""),
])
def test_filter_selects_the_callers_own_alerts(hfr, constraints, ids, capsys):
    alerts = copy.deepcopy(SMALL)
    before = copy.deepcopy(alerts)
    kept = hfr.filter_alerts(alerts, constraints, verbose=False)
    assert "".join(a["id"] for a in kept) == ids
    assert all(any(k is a for a in alerts) for k in kept)
    assert alerts == before and capsys.readouterr().out == ""


def test_filter_without_constraints_copies_and_is_silent(hfr, capsys):
    kept = hfr.filter_alerts(SMALL, None)
    assert kept == SMALL and kept is not SMALL
    assert all(k is not a and k["service"] is not a["service"] for k, a in zip(kept, SMALL))
    assert capsys.readouterr().out == ""


def test_filter_report_counts_values_and_list_elements(hfr, capsys):
    alerts = [{"id": i, "dc": dc, "service": svc} for i, (dc, svc) in enumerate([
        ("x2", ["s1"]), ("x1", ["s2", "s1"]), ("x1", ["s2"]), ("x3", [["nested"], "s3"]),
        ("x1", ["s1"])])]
    kept = hfr.filter_alerts(alerts, {"dc": "x", "service": "s"}, verbose=False)
    assert kept == []    # "s" is no element of any list
    hfr.filter_alerts(alerts, {"dc": "x"})
    out = capsys.readouterr().out
    assert out == ("INFO: Filtered alerts using constraints={'dc': 'x'}\n --> got 5 out of 5\n"
                   "INFO: --> after filtering the field dc has unique values x1, x2, x3. "
                   "Check if that is ok.\n")
    # A list field counts its elements; a value that cannot be counted (a nested
    # list) is left out instead of failing the report.
    hfr.filter_alerts(alerts, {"service": "s1"})
    assert capsys.readouterr().out.splitlines()[-1] == (
        "INFO: --> after filtering the field service has unique values s1, s2. "
        "Check if that is ok.")
    # Ties keep the order of first appearance; only the 1000 most frequent are listed.
    many = [{"id": i, "v": "v%04d" % (i % 1001 if i < 1500 else 7)} for i in range(1600)]
    hfr.filter_alerts(many, {"v": "v"})
    line = capsys.readouterr().out.splitlines()[-1]
    listed = line.split(" has unique values ")[1][:-len(". Check if that is ok.")].split(", ")
    assert len(listed) == 1000 and listed[0] == "v0007" and listed[1:4] == ["v0000", "v0001",
                                                                            "v0002"]
    assert "v1000" not in listed


def test_filter_report_for_no_alerts(hfr, capsys):
    assert hfr.filter_alerts([], {"datacenter": "x"}) == []
    assert capsys.readouterr().out == (
        "INFO: Filtered alerts using constraints={'datacenter': 'x'}\n --> got 0 out of 0\n"
        "INFO: --> after filtering the field datacenter has unique values . "
        "Check if that is ok.\n")


def test_filter_errors(hfr, capsys):
    # A missing field fails even when an earlier entry already rejected the alert.
    with pytest.raises(KeyError, match="region"):
        hfr.filter_alerts(SMALL, {"datacenter": "nowhere", "region": "x"})
    with pytest.raises(TypeError, match="KORVEXTSLIBS0600E.*'severity' of alert 'n'"):
        hfr.filter_alerts([{"id": "n", "severity": 3}], {"severity": "3"})
    assert capsys.readouterr().out == ""
