"""Import cost of the forecasters against the libraries they stand on.

Times, each in a fresh interpreter and as the median of several runs:

- importing scikit-learn and pandas (the baseline every forecaster pays);
- importing the auto-ensemble forecasters (quill_estimators) and the
  trend-to-residual forecaster (KavoForecaster);
- importing both forecaster modules and fitting one trend-to-residual
  forecaster.

Prints the times, the ratio forecaster import / baseline import, and whether
TensorFlow was loaded (it must not be: the Keras wrapper is bound on first
use). Not a test; run it as

    .venv/bin/python bench/bench_import.py [--runs 7]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

BASELINE = "import sklearn, sklearn.base, sklearn.linear_model, pandas"
FORECASTERS = (
    "import korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators\n"
    "import korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster\n"
)
FIT = (
    "import numpy as np\n"
    "from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster\n"
    "KavoForecaster(lookback_win=3).fit(np.arange(60.0).reshape(-1, 1)).predict()\n"
)

PROBE = """
import json, resource, sys, time
start = time.perf_counter()
exec(compile(sys.argv[1], "<timed>", "exec"))
elapsed = time.perf_counter() - start
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"seconds": elapsed, "peak_mb": peak_mb,
                  "tensorflow": "tensorflow" in sys.modules}))
"""


def run_once(code):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
    out = subprocess.run([sys.executable, "-c", PROBE, code], capture_output=True, text=True,
                         env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_time(code, runs):
    results = [run_once(code) for _ in range(runs)]
    return (statistics.median(r["seconds"] for r in results),
            statistics.median(r["peak_mb"] for r in results),
            any(r["tensorflow"] for r in results))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    base, base_mb, _ = median_time(BASELINE, args.runs)
    print(f"fresh interpreters, median of {args.runs} runs")
    print(f"  scikit-learn + pandas            {base:7.3f} s  {base_mb:6.0f} MB peak")
    for label, code in [("forecaster modules", FORECASTERS),
                        ("forecaster modules + one fit", FORECASTERS + FIT)]:
        seconds, mb, tf = median_time(code, args.runs)
        print(f"  {label:32} {seconds:7.3f} s  {mb:6.0f} MB peak   ratio {seconds / base:5.2f}"
              f"   tensorflow loaded: {tf}")


if __name__ == "__main__":
    main()
