#!/usr/bin/env python3
"""Boots a scenario through a tavro-pack installed by `cmake --install`.

Installs the build tree into a temporary prefix, moves the prefix to another
place (the tool must find its parts relative to itself, not where it was
installed or built), packs the test system image with the tool found on PATH
from another working directory with relative paths, and runs the given boot
scenarios with run_scenarios.py and the installed tool.

usage: installed_tool.py --build DIR --cmake CMAKE --system-image FILE
           -- RUN_SCENARIOS_ARGUMENTS... (without --pack)

Exit status: 0 when everything passed, 1 when something failed.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile


def fail(message):
    print(f"installed_tool: {message}", file=sys.stderr)
    return 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--cmake", required=True)
    p.add_argument("--system-image", required=True)
    p.add_argument("scenario_args", nargs=argparse.REMAINDER)
    args = p.parse_args()
    scenario_args = args.scenario_args[1:] if args.scenario_args[:1] == ["--"] else args.scenario_args
    build = os.path.abspath(args.build)

    with tempfile.TemporaryDirectory(prefix="tavro-install-") as tmp:
        root = pathlib.Path(tmp)
        r = subprocess.run([args.cmake, "--install", build, "--prefix", str(root / "installed")],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            return fail(f"cmake --install failed:\n{r.stdout}{r.stderr}")
        prefix = root / "moved"
        (root / "installed").rename(prefix)
        tool = prefix / "bin" / "tavro-pack"
        if not tool.is_file():
            return fail(f"no {tool} installed")

        env = {k: v for k, v in os.environ.items() if k != "TAVRO_STUB_DIR"}
        env["PATH"] = f"{prefix / 'bin'}{os.pathsep}{env.get('PATH', '')}"
        help_text = subprocess.run([str(tool), "--help"], capture_output=True, text=True, env=env,
                                   timeout=30).stdout
        if build in help_text:
            return fail(f"--help names the build tree {build}:\n{help_text}")

        work = root / "work"
        work.mkdir()
        shutil.copy(args.system_image, work / "system.bin")
        r = subprocess.run(["tavro-pack", "--bss-size", "2048", "system.bin", "-o", "boot.img",
                            "--symbols", "boot.sym"],
                           capture_output=True, text=True, env=env, cwd=work, timeout=120)
        if r.returncode != 0 or not (work / "boot.img").is_file() or not (work / "boot.sym").is_file():
            return fail(f"the installed tavro-pack did not pack (status {r.returncode}):\n{r.stderr}")

        run_scenarios = pathlib.Path(__file__).with_name("run_scenarios.py")
        r = subprocess.run([sys.executable, str(run_scenarios), *scenario_args, "--pack", str(tool)],
                           env=env, cwd=work, timeout=600)
        return 0 if r.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
