"""The generated incident scenario that the triage benchmark and the end-to-end
test run on (tools/make_alert_corpus.py)."""
import datetime as dt


def test_incident_scenario_layout(corpus_module):
    alerts, incidents, planted = corpus_module.make_incident_scenario(
        n_alerts=800, seed=2, occurrences=2, n_unrelated=3, signature_len=3, decoys=4)
    by_id = {a["id"]: a for a in alerts}
    opened = {r["Incident Number"]: (r["Opened Date"] - dt.datetime(1970, 1, 1)).total_seconds()
              for r in incidents}
    services = set(corpus_module.SERVICES)
    components = set(corpus_module.COMPONENTS)
    # Every alert, planted or not, names its resource as region.service.component.host,
    # so the encoder reads the component of a decoy like that of any other alert.
    for a in alerts:
        region, service, component, host = a["resource"].split(".")
        assert region == a["region"] and service == a["service"][0] in services
        assert component in components and host.startswith(service[:4])
    for number, p in planted.items():
        kind = next(k for k in corpus_module.INCIDENT_TYPES.values()
                    if k["description"].split()[0] in
                    next(r for r in incidents if r["Incident Number"] == number)
                    ["Incident Short Description"])
        n = int(number[3:]) - 100
        decoys = [a for a in alerts if a["id"].startswith("alert-d%03d-" % n)]
        assert len(p["alerts"]) == 3 and len(decoys) == 4
        for a in [by_id[i] for i in p["alerts"]] + decoys:
            assert a["datacenter"] == p["datacenter"]
            assert opened[number] - 3600 < a["time"]["epoch_time"] < opened[number]
        assert all(by_id[i]["service"] == [kind["service"]] for i in p["alerts"])
        assert all(a["service"] != [kind["service"]] for a in decoys)
    assert [a["time"]["epoch_time"] for a in alerts] == \
        sorted(a["time"]["epoch_time"] for a in alerts)
