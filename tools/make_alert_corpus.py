"""Generate a synthetic corpus of monitoring alerts as JSON objects.

Each alert carries "id", "service" (a one-entry list), "resource" (a dotted
name), "event", "text", "region", "datacenter", "severity", "timedelta" (a
bucketed gap to the previous alert of the same service) and "time"
({"epoch_time": seconds}). Services have their own event mixes, resources and
message templates; symbol frequencies are long-tailed and alerts arrive as a
background Poisson stream with incident bursts, so frequent and rare symbols
both occur and every dictionary of the alert feature encoder has entries.

Usage: python tools/make_alert_corpus.py [N] [--seed S] [-o alerts.json]

The incident side (``make_incident_scenario``, ``write_incidents_xlsx``) plants
recurring incident types in such a corpus: before every occurrence of a type,
a short run of that type's signature alerts in the incident's datacenter, and
an incidents spreadsheet (.xlsx, written with openpyxl) whose rows describe the
planted occurrences and unrelated incidents in the columns the triage runner
reads. The planted alert ids are the ground truth of the triage benchmark.
"""
import argparse
import json
import sys

import numpy as np

SERVICES = {
    "checkout": ["http_5xx", "latency_high", "db_timeout", "pod_restart", "queue_backlog"],
    "search": ["latency_high", "index_lag", "cpu_high", "pod_restart", "cache_miss_rate"],
    "billing": ["db_timeout", "job_failed", "disk_full", "http_5xx", "cert_expiry"],
    "auth": ["login_failures", "latency_high", "http_5xx", "token_errors", "cpu_high"],
    "storage": ["disk_full", "io_wait", "replica_lag", "node_down", "disk_errors"],
    "ingest": ["queue_backlog", "consumer_lag", "job_failed", "memory_high", "pod_restart"],
}
TEMPLATES = {
    "http_5xx": "HTTP {n} errors rate {p} percent on {host}",
    "latency_high": "p99 latency {n} ms above threshold on {host}",
    "db_timeout": "database query timeout after {n} ms pool {host}",
    "pod_restart": "container restarted {n} times in last hour {host}",
    "queue_backlog": "queue depth {n} messages exceeds limit",
    "index_lag": "search index lag {n} seconds behind primary",
    "cpu_high": "CPU usage {p} percent on {host}",
    "cache_miss_rate": "cache miss rate {p} percent",
    "job_failed": "scheduled job failed with exit code {n}",
    "disk_full": "disk /dev/sda{n} usage {p} percent on {host}",
    "cert_expiry": "TLS certificate expires in {n} days",
    "login_failures": "{n} failed logins from single source",
    "token_errors": "token validation errors {n} per minute",
    "io_wait": "iowait {p} percent on {host}",
    "replica_lag": "replica lag {n} seconds on {host}",
    "node_down": "node {host} not responding to health checks",
    "disk_errors": "SMART errors detected on disk {n} of {host}",
    "consumer_lag": "consumer group lag {n} offsets",
    "memory_high": "memory usage {p} percent on {host}",
}
REGIONS = {"eu-west": ["dub1", "dub2"], "us-east": ["iad1", "iad2", "iad3"], "ap-south": ["bom1"]}
SEVERITIES = ["critical", "major", "minor", "warning", "info"]
SEVERITY_P = [0.05, 0.15, 0.3, 0.35, 0.15]
COMPONENTS = ["api", "worker", "db", "cache", "queue", "frontend", "batch"]
GAP_BUCKETS = [(10, "lt10s"), (60, "lt1m"), (600, "lt10m"), (3600, "lt1h"), (86400, "lt1d")]


def _zipf_choice(rng, items, a=1.3):
    weights = 1.0 / np.arange(1, len(items) + 1) ** a
    return items[rng.choice(len(items), p=weights / weights.sum())]


def _gap_symbol(gap):
    if gap is None:
        return "first"
    for bound, name in GAP_BUCKETS:
        if gap < bound:
            return name
    return "ge1d"


def make_alerts(n=2000, seed=0, start=1_700_000_000):
    """Return ``n`` alerts (a list of dicts), reproducible for a given seed."""
    rng = np.random.default_rng(seed)
    services = list(SERVICES)
    t = float(start)
    last_seen = {}
    alerts = []
    burst_left, burst_service = 0, None
    for i in range(n):
        if burst_left == 0 and rng.random() < 0.02:
            burst_left, burst_service = int(rng.integers(5, 40)), _zipf_choice(rng, services, 0.8)
        if burst_left:
            t += rng.exponential(8.0)
            service = burst_service if rng.random() < 0.8 else _zipf_choice(rng, services, 0.8)
            burst_left -= 1
        else:
            t += rng.exponential(300.0)
            service = _zipf_choice(rng, services, 0.8)
        event = _zipf_choice(rng, SERVICES[service])
        region = _zipf_choice(rng, list(REGIONS), 0.7)
        datacenter = REGIONS[region][int(rng.integers(len(REGIONS[region])))]
        component = _zipf_choice(rng, COMPONENTS, 1.0)
        host = "%s-%s-%02d" % (service, component, int(rng.integers(1, 25)))
        resource = "%s.%s.%s.%s" % (region, service, component, host)
        text = TEMPLATES[event].format(n=int(rng.integers(1, 5000)), p=int(rng.integers(50, 100)),
                                       host=host)
        gap = None if service not in last_seen else t - last_seen[service]
        last_seen[service] = t
        alerts.append({
            "id": "alert-%06d" % i,
            "service": [service],
            "resource": resource,
            "event": event,
            "text": text,
            "region": region,
            "datacenter": datacenter,
            "severity": SEVERITIES[rng.choice(len(SEVERITIES), p=SEVERITY_P)],
            "timedelta": _gap_symbol(gap),
            "time": {"epoch_time": round(t, 3)},
        })
    return alerts


# ---------------------------------------------------------------------------
# Incidents with planted alerts (for the triage runner)

INCIDENT_COLUMNS = ["Incident Number", "Opened Date", "Outage Start", "Configuration Item (CI)",
                    "Incident Tribe", "Incident Status", "Incident Short Description",
                    "Priority"]

# Recurring incident types: the alerts that precede each occurrence and the
# words of its short description (with host names).
INCIDENT_TYPES = {
    "storage_failure": {
        "service": "storage", "region": "us-east",
        "events": ["disk_errors", "node_down", "replica_lag", "io_wait"],
        "description": "Storage cluster degraded: failed disks and replica lag on {host}",
        "tribe": "Storage",
    },
    "auth_outage": {
        "service": "auth", "region": "eu-west",
        "events": ["token_errors", "login_failures", "http_5xx"],
        "description": "Users cannot log in, token validation failing on {host}",
        "tribe": "Identity",
    },
    "ingest_backlog": {
        "service": "ingest", "region": "us-east",
        "events": ["consumer_lag", "queue_backlog", "memory_high", "job_failed"],
        "description": "Ingest pipeline stalled, consumer backlog growing on {host}",
        "tribe": "Data",
    },
}
UNRELATED_DESCRIPTIONS = [
    "Checkout page slow for some customers",
    "Billing invoice export delayed",
    "Search results stale after reindex",
    "Certificate renewal reminder for partner API",
    "Monthly capacity review ticket",
    "Dashboard widgets show no data",
]


def make_incident_scenario(n_alerts=3000, seed=0, occurrences=4, n_unrelated=12,
                           signature_len=3, decoys=12, window_hours=1.0, start=1_700_000_000):
    """Alerts with planted incidents.

    Returns ``(alerts, incidents, planted)``: the background corpus of
    ``make_alerts(n_alerts, seed, start)`` with, for ``occurrences`` times per
    incident type, ``signature_len`` signature alerts spread over the
    ``window_hours`` before the incident is opened (from 95 % of that span to
    one minute before; in the incident's datacenter) among ``decoys`` alerts
    of the other services at random times of the same span and datacenter, so
    that the query window of an incident holds a few alerts that explain it
    among many that do not; the alerts are sorted by time; ``incidents``, one dict per spreadsheet row (columns
    ``INCIDENT_COLUMNS``; times are naive UTC ``datetime`` values, an
    unrelated incident now and then without "Outage Start"); ``planted``,
    incident number -> {"datacenter": code, "alerts": [planted alert ids]}
    for every planted occurrence.
    """
    import datetime as _dt

    rng = np.random.default_rng(seed + 1000)
    alerts = make_alerts(n_alerts, seed, start)
    t0, t1 = alerts[0]["time"]["epoch_time"], alerts[-1]["time"]["epoch_time"]
    corpus_span = t1 - t0
    # Occurrences spread evenly (with jitter) over the corpus, away from its ends.
    kinds = [k for k in INCIDENT_TYPES for _ in range(occurrences)]
    order = rng.permutation(len(kinds))
    slots = np.linspace(t0 + 0.08 * corpus_span, t1 - 0.04 * corpus_span, len(kinds))
    incidents, planted = [], {}

    def when(t):
        return _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=int(t))

    for n, (slot, k) in enumerate(zip(slots, order)):
        kind = kinds[k]
        kind_of = INCIDENT_TYPES[kind]
        opened = float(slot + rng.uniform(-0.01, 0.01) * corpus_span)
        datacenter = REGIONS[kind_of["region"]][int(rng.integers(len(REGIONS[kind_of["region"]])))]
        host = "%s-db-%02d" % (kind_of["service"][:4], int(rng.integers(1, 12)))
        number = "INC%06d" % (100 + n)
        ids = []
        span = 0.95 * 3600.0 * window_hours
        times = np.linspace(opened - span, opened - 60.0, signature_len)
        times[1:-1] += rng.uniform(-0.3, 0.3, signature_len - 2) * (span / signature_len)
        for j, t in enumerate(times):
            event = kind_of["events"][j % len(kind_of["events"])]
            alert_id = "alert-p%03d-%d" % (n, j)
            ids.append(alert_id)
            alerts.append({
                "id": alert_id, "service": [kind_of["service"]],
                "resource": "%s.%s.db.%s" % (kind_of["region"], kind_of["service"], host),
                "event": event,
                "text": TEMPLATES[event].format(n=int(rng.integers(1, 5000)),
                                                p=int(rng.integers(90, 100)), host=host),
                "region": kind_of["region"], "datacenter": datacenter, "severity": "critical",
                "timedelta": "lt10m", "time": {"epoch_time": round(float(t), 3)},
            })
        others = [name for name in SERVICES if name != kind_of["service"]]
        for j, t in enumerate(opened - rng.uniform(60.0, span, decoys)):
            service = others[int(rng.integers(len(others)))]
            event = SERVICES[service][int(rng.integers(len(SERVICES[service])))]
            component = COMPONENTS[int(rng.integers(len(COMPONENTS)))]
            other_host = "%s-%s-%02d" % (service, component, int(rng.integers(1, 25)))
            alerts.append({
                "id": "alert-d%03d-%d" % (n, j), "service": [service],
                "resource": "%s.%s.%s.%s" % (kind_of["region"], service, component, other_host),
                "event": event,
                "text": TEMPLATES[event].format(n=int(rng.integers(1, 5000)),
                                                p=int(rng.integers(50, 100)), host=other_host),
                "region": kind_of["region"], "datacenter": datacenter,
                "severity": SEVERITIES[rng.choice(len(SEVERITIES), p=SEVERITY_P)],
                "timedelta": _gap_symbol(float(rng.exponential(300.0))),
                "time": {"epoch_time": round(float(t), 3)},
            })
        planted[number] = {"datacenter": datacenter, "alerts": ids}
        incidents.append({
            "Incident Number": number, "Opened Date": when(opened),
            "Outage Start": when(opened - rng.uniform(300.0, 1800.0)),
            "Configuration Item (CI)": host, "Incident Tribe": kind_of["tribe"],
            "Incident Status": "Closed",
            "Incident Short Description": kind_of["description"].format(
                host="%s.%s" % (host, datacenter)),
            "Priority": "P2",
        })
    for u in range(n_unrelated):
        opened = float(rng.uniform(t0 + 0.05 * corpus_span, t1))
        incidents.append({
            "Incident Number": "INC%06d" % (500 + u), "Opened Date": when(opened),
            "Outage Start": None if u % 5 == 4 else when(opened - rng.uniform(300.0, 3600.0)),
            "Configuration Item (CI)": "", "Incident Tribe": "Platform",
            "Incident Status": "Resolved",
            "Incident Short Description": UNRELATED_DESCRIPTIONS[u % len(UNRELATED_DESCRIPTIONS)],
            "Priority": "P4",
        })
    incidents.sort(key=lambda row: row["Opened Date"])
    alerts.sort(key=lambda a: a["time"]["epoch_time"])
    return alerts, incidents, planted


def write_incidents_xlsx(path, incidents, columns=INCIDENT_COLUMNS):
    """Write incident rows (dicts) as an .xlsx workbook with openpyxl: one sheet,
    the column names in its first row, date-time values as date cells and
    ``None`` as empty cells."""
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "incidents"
    sheet.append(list(columns))
    for row in incidents:
        sheet.append([row.get(c) for c in columns])
    for cells in sheet.iter_rows(min_row=2):
        for cell in cells:
            if hasattr(cell.value, "year"):
                cell.number_format = "yyyy-mm-dd hh:mm:ss"
    book.save(path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", nargs="?", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("-o", "--output", default="-")
    args = parser.parse_args(argv)
    alerts = make_alerts(args.n, args.seed)
    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8")
    try:
        json.dump(alerts, out, indent=1)
        out.write("\n")
    finally:
        if out is not sys.stdout:
            out.close()


if __name__ == "__main__":
    main()
