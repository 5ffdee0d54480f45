#!/usr/bin/python3
"""Peak memory of `vornstead run` replaying long API traces.

For each step count it writes an API trace of that many steps (the step
of the bundled health example, each with an id of its own), replays it
with `vornstead run` against the example's order service on a free
loopback port, and prints the trace's size, the run's peak resident
memory (the child's ru_maxrss, read by this script as its parent) and
how far the peak lies above the first count's, per byte of trace added.

    bench/trace/replay_memory.py                 # 2,000 and 100,000 steps
    bench/trace/replay_memory.py 2000 20000      # or the counts given
    bench/trace/replay_memory.py --skip 2000 100000

With --skip the service address is a closed loopback port: the first step
fails and every later one is skipped, so the run is quick and still
carries every step to the report files. Without it each step is one
request to the service (some 5 ms a step here: 100,000 steps take about
ten minutes).

The program is build/src/cli/vornstead, or VORNSTEAD. Each run works in
a scratch folder that is removed afterwards; the service stops with this
script.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")

SPEC = """name: long
app: api
steps:
  - assert_api:
      request: GET ${HEALTH_URL}/health
      status: 200
      body_json: status
      equals: ok
"""

HEADER = (
    '{"format":"vornstead-trace","version":1,"trace_id":"3b9d6f0e-5c2a-4e71-9a43-8f1d2c6b7a10",'
    '"recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"long"},"app":{"name":"api","adapter":"api"},'
    '"env":{"os":"linux","resolution":[1280,720]}}\n'
)

STEP = (
    '{"id":"s%06d","intent":"api GET ${HEALTH_URL}/health","action":{"type":"assert","params":'
    '{"kind":"api","request":{"method":"GET","url":"${HEALTH_URL}/health"},"status":200,'
    '"expect":{"body_json":"status","equals":"ok","timeout_ms":0}}},"selectors":[],'
    '"sync":{"pre":[],"post":[]},"artifacts":{}}\n'
)


def write_trace(path, steps):
    with open(path, "w") as f:
        f.write(HEADER)
        for i in range(1, steps + 1):
            f.write(STEP % i)
    return os.path.getsize(path)


def peak_of_run(program, folder, url):
    """Runs the replay in a child of a child, so that the maximum resident
    set read back is that replay's alone; returns (peak bytes, exit code,
    seconds)."""
    probe = (
        "import resource, subprocess, sys\n"
        "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.returncode)\n"
    )
    start = time.monotonic()
    out = subprocess.run(
        [sys.executable, "-c", probe, program, "run", "long.flow.yaml", "--var", "HEALTH_URL=" + url],
        cwd=folder, capture_output=True, text=True, check=True,
    ).stdout.split()
    return int(out[0]) * 1024, int(out[1]), time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("counts", nargs="*", type=int, default=[2000, 100000])
    parser.add_argument("--skip", action="store_true", help="fail the first step, skip the rest")
    args = parser.parse_args()

    program = os.environ.get("VORNSTEAD", os.path.join(ROOT, "build", "src", "cli", "vornstead"))
    if not os.access(program, os.X_OK):
        sys.exit("no program at %s: build it (cmake --build build --target vornstead) or set VORNSTEAD" % program)

    service = None
    if args.skip:
        url = "http://127.0.0.1:9"
    else:
        service = subprocess.Popen(
            [sys.executable, os.path.join(EXAMPLES, "health_service.py"), "--lifetime", "3600"],
            stdout=subprocess.PIPE, text=True,
        )
        url = service.stdout.readline().strip()
    try:
        print("replay memory benchmark: %s" % ("first step fails, the rest skipped" if args.skip else "every step a request to " + url))
        print("%10s %12s %12s %10s %12s %8s %5s" % ("steps", "trace MB", "peak MB", "peak/trace", "added/trace", "s", "exit"))
        first = None
        for count in args.counts:
            folder = tempfile.mkdtemp(prefix="vs-replay-memory-")
            try:
                with open(os.path.join(folder, "long.flow.yaml"), "w") as f:
                    f.write(SPEC)
                size = write_trace(os.path.join(folder, "long.trace.jsonl"), count)
                peak, code, seconds = peak_of_run(program, folder, url)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            added = "" if first is None else "%.2f" % ((peak - first[1]) / (size - first[0]))
            if first is None:
                first = (size, peak)
            print("%10d %12.1f %12.1f %10.2f %12s %8.1f %5d" % (count, size / 1e6, peak / 1e6, peak / size, added, seconds, code))
    finally:
        if service:
            service.terminate()
            service.wait()


if __name__ == "__main__":
    main()
