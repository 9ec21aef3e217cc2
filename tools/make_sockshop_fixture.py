"""Write a generated microservice-log dataset directory.

Layout: <root>/training_cv/<service>/logs.json (one JSON record per line:
"timestamp" in epoch milliseconds, "app", "embeddings", "level"),
<root>/test/sockshop-combined-windowed-logs.json (records with "timestamp",
"instance_id", "embeddings", including the extra service "rabbitmq") and
<root>/test/sock_shop_abnormal_error_logs.csv (rows out of time order).

Usage: python tools/make_sockshop_fixture.py ROOT [N_EVENTS]
"""
import os
import sys

import numpy as np

SERVICES = ("carts", "carts-db", "catalogue", "front-end", "orders", "orders-db", "payment",
            "queue-master", "shipping", "user", "user-db")
START_MS = 1585699200000  # 2020-04-01 00:00 UTC
STEP_MS = 10000           # one window every ten seconds


def _lines(stamps, name_key, names, vectors, extra=""):
    vec = [",".join("%.6g" % v for v in row) for row in vectors]
    return "".join('{"timestamp": %d, "%s": "%s", "embeddings": [%s]%s}\n'
                   % (t, name_key, n, v, extra) for t, n, v in zip(stamps, names, vec))


def make_fixture(root, n_events=20000, services=SERVICES, n_features=20, empty_service="user-db",
                 seed=0, blank_lines=True):
    """Write the dataset under `root` and return the number of training records per service.

    Parameters
    ----------
    root : str
        Directory to create (may exist).
    n_events : int
        Training records over all services (about).
    services : sequence of str
        Service folders; `empty_service` gets an empty logs.json.
    n_features : int
        Length of every embedding vector.
    blank_lines : bool
        Put a blank line inside each non-empty training file and at the end of the test log.

    Returns
    -------
    dict
        Service name -> number of records written.
    """
    rng = np.random.default_rng(seed)
    top = os.path.join(root, "training_cv")
    os.makedirs(top, exist_ok=True)
    with open(os.path.join(top, ".DS_Store"), "w") as fh:
        fh.write("")
    active = [s for s in services if s != empty_service]
    # uneven sizes: some services log far more than others
    weights = rng.uniform(0.2, 1.0, size=len(active))
    weights /= weights.sum()
    n_windows = max(1, int(n_events / max(1, len(active)) / weights.max() / len(active) * 1.05))
    counts = {}
    for service, w in zip(active, weights):
        k = max(1, int(round(w * n_events)))
        windows = np.sort(rng.choice(max(k, n_windows), size=k, replace=k > max(k, n_windows)))
        stamps = START_MS + windows * STEP_MS
        vectors = rng.normal(size=(k, n_features))
        body = _lines(stamps, "app", [service] * k, vectors, ', "level": "info"')
        if blank_lines and k > 2:
            cut = body.index("\n", len(body) // 2) + 1
            body = body[:cut] + "\n" + body[cut:]
        os.makedirs(os.path.join(top, service), exist_ok=True)
        with open(os.path.join(top, service, "logs.json"), "w", encoding="utf-8") as fh:
            fh.write(body)
        counts[service] = k
    if empty_service in services:
        os.makedirs(os.path.join(top, empty_service), exist_ok=True)
        open(os.path.join(top, empty_service, "logs.json"), "w").close()
        counts[empty_service] = 0

    test = os.path.join(root, "test")
    os.makedirs(test, exist_ok=True)
    n_test = max(10, n_events // 10)
    names = rng.choice(list(services) + ["rabbitmq"], size=n_test)
    stamps = START_MS + rng.integers(0, max(2, n_test // 5), size=n_test) * STEP_MS  # out of order
    with open(os.path.join(test, "sockshop-combined-windowed-logs.json"), "w", encoding="utf-8") as fh:
        fh.write(_lines(stamps, "instance_id", names, rng.normal(size=(n_test, n_features))))
        if blank_lines:
            fh.write("\n")
    ts = rng.permutation(START_MS // 1000 + np.arange(30) * 7)
    with open(os.path.join(test, "sock_shop_abnormal_error_logs.csv"), "w", encoding="utf-8") as fh:
        fh.write("_ts,service,message\n")
        for i, t in enumerate(ts):
            fh.write("%d,%s,error %d\n" % (t, services[i % len(services)], i))
    return counts


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print(make_fixture(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 20000))
