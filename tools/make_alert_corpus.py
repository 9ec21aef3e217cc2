"""Generate a synthetic corpus of monitoring alerts as JSON objects.

Each alert carries "id", "service" (a one-entry list), "resource" (a dotted
name), "event", "text", "region", "datacenter", "severity", "timedelta" (a
bucketed gap to the previous alert of the same service) and "time"
({"epoch_time": seconds}). Services have their own event mixes, resources and
message templates; symbol frequencies are long-tailed and alerts arrive as a
background Poisson stream with incident bursts, so frequent and rare symbols
both occur and every dictionary of the alert feature encoder has entries.

Usage: python tools/make_alert_corpus.py [N] [--seed S] [-o alerts.json]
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
