"""Runs every benchmark of this folder in turn (each prints its own ratios).

Peer libraries (skforecast, tsfresh, tsfel, statsmodels, statsforecast) are installed into the
benchmark environment only: `make bench` installs them; a benchmark whose peer is
missing says so and skips that peer.
"""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
failed = []
for script in sorted(here.glob("bench_*.py")):
    print(f"\n===== {script.name} =====", flush=True)
    if subprocess.run([sys.executable, str(script)]).returncode != 0:
        failed.append(script.name)
if failed:
    sys.exit("benchmarks failed: " + ", ".join(failed))
