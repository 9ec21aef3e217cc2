"""Reads the pinned dependency list of pyproject.toml (the one place they live).

    deps.py all          print runtime, test and build requirements, one per word
    deps.py pth SRC      make the virtual environment import the package from SRC,
                         and give it a launcher for each of the project's console scripts
    deps.py constraints  print the runtime pins as a pip constraints file
"""
import pathlib
import site
import sys
import tomllib

root = pathlib.Path(__file__).resolve().parent.parent
project = tomllib.loads((root / "pyproject.toml").read_text())["project"]

if sys.argv[1] == "all":
    reqs = list(project["dependencies"])
    for extra in ("test", "build"):
        reqs += project["optional-dependencies"][extra]
    print(" ".join(reqs))
elif sys.argv[1] == "constraints":
    print("\n".join(project["dependencies"]))
elif sys.argv[1] == "pth":
    target = pathlib.Path(site.getsitepackages()[0]) / "korvex_ts_libs_src.pth"
    target.write_text(sys.argv[2] + "\n")
    # The package is imported from the source tree, not installed, so pip never
    # writes the console-script launchers: write them here, as pip would.
    bindir = pathlib.Path(sys.executable).parent
    for name, entry in project.get("scripts", {}).items():
        module, func = entry.split(":")
        launcher = bindir / name
        launcher.write_text(
            f"#!{sys.executable}\n"
            "import sys\n"
            f"from {module} import {func}\n"
            "if __name__ == '__main__':\n"
            f"    sys.exit({func}())\n")
        launcher.chmod(0o755)
