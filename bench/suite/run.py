#!/usr/bin/env python3
"""The checkpointed-suite benchmark.

Generates a suite of api flows, each with its recorded trace of STEPS GET
requests against a loopback server (api_server.py), and runs the whole suite
with `vornstead run` twice: without and with --checkpoint. Prints both wall
times, their ratio (with / without), the journal's size, and the time
between consecutive flows (from one flow's verdict line to the next) early
and late in each run: the mean over the first and the last tenth of the
flows.

    bench/suite/run.py [--flows N] [--steps M] [--vornstead PATH] [--check]

Defaults: 100 flows of 100 steps (a few minutes); the suite of the figures
in bench/README.md is --flows 200 --steps 300. --check is the smoke test's mode: it
also resumes the finished checkpoint (nothing may run again) and fails
unless every run passed; it times nothing that is asserted on.
The suite lives in a scratch folder that is removed at the end.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
# The server ends by itself after this long should the benchmark be killed.
SERVER_LIFETIME_S = 7200
REPO = HERE.parent.parent


def trace_text(name, steps):
    header = (
        '{"format":"vornstead-trace","version":1,"trace_id":"bench-%s",'
        '"recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"%s"},'
        '"app":{"name":"api","adapter":"api"},"env":{"os":"linux","resolution":[1280,720]}}\n' % (name, name)
    )
    lines = [header]
    for i in range(1, steps + 1):
        url = "${SUITE_URL}/items/%d" % i
        lines.append(
            '{"id":"s%04d","intent":"api GET %s","action":{"type":"assert","params":{"kind":"api",'
            '"request":{"method":"GET","url":"%s"},"status":200,"expect":{"body_contains":"ok","timeout_ms":0}}},'
            '"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}}\n' % (i, url, url)
        )
    return "".join(lines)


def spec_text(name, steps):
    lines = ["name: %s\napp: api\nsteps:\n" % name]
    for i in range(1, steps + 1):
        lines.append("  - assert_api:\n      request: GET ${SUITE_URL}/items/%d\n      status: 200\n" % i)
    return "".join(lines)


def generate(suite, flows, steps, url):
    suite.mkdir(parents=True)
    names = ["f%04d" % i for i in range(1, flows + 1)]
    for name in names:
        (suite / (name + ".flow.yaml")).write_text(spec_text(name, steps))
        (suite / (name + ".trace.jsonl")).write_text(trace_text(name, steps))
    entries = ", ".join(n + ".flow.yaml" for n in names)
    manifest = suite / "suite.yaml"
    manifest.write_text("flows: [%s]\nstop_on_failure: true\nenv:\n  SUITE_URL: %s\n" % (entries, url))
    # Suite files must not be writable by group or others.
    for path in suite.iterdir():
        path.chmod(0o600)


def timed_run(vornstead, args, cwd, log):
    """Runs vornstead; returns (exit code, wall seconds, arrival times of the flow verdict lines, processor
    seconds of the engine's process: user and system time)."""
    env = dict(os.environ, VORNSTEAD_NO_UPDATE_CHECK="1")
    start = time.monotonic()
    marks = []
    with open(log, "w") as out:
        proc = subprocess.Popen([vornstead, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        for line in proc.stdout:
            now = time.monotonic() - start
            out.write(line)
            if line.startswith(("[PASS] ", "[FAIL] ", "[RESUMED] ")):
                marks.append(now)
        # The output has ended: the process is ending too.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, time.monotonic() - start, marks, usage.ru_utime + usage.ru_stime


def gaps(marks):
    """Mean time between consecutive flows over the first and the last tenth."""
    between = [b - a for a, b in zip(marks, marks[1:])]
    if not between:
        return None, None
    tenth = max(1, len(between) // 10)
    return sum(between[:tenth]) / tenth, sum(between[-tenth:]) / tenth


def show(name, code, wall, marks, cpu, flows):
    early, late = gaps(marks)
    gap = "gap between flows: early %.3f s, late %.3f s" % (early, late) if early is not None else "gap: -"
    print("%-18s %8.1f s (processor %.1f s)   %d/%d flows   %s   exit %d" % (name, wall, cpu, len(marks), flows, gap,
                                                                          code), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flows", type=int, default=100)
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--vornstead", default=str(REPO / "build/src/cli/vornstead"))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.flows < 2 or args.steps < 1:
        parser.error("needs at least 2 flows of 1 step")

    work = pathlib.Path(tempfile.mkdtemp(prefix="vs-bench-suite-"))
    server = None
    try:
        server = subprocess.Popen([sys.executable, str(HERE / "api_server.py"), "--lifetime", str(SERVER_LIFETIME_S)],
                                  stdout=subprocess.PIPE, text=True)
        url = server.stdout.readline().strip()
        if not url:
            print("bench: the api server did not start", file=sys.stderr)
            return 2
        suite = work / "suite"
        generate(suite, args.flows, args.steps, url)
        journal = work / "run.ckpt"
        print("suite benchmark: %d api flows of %d steps, %s" % (args.flows, args.steps, url))
        print("machine: %d cores, load average: %s" % (os.cpu_count(), ", ".join("%.2f" % x for x in os.getloadavg())),
              flush=True)

        failed = False
        plain = timed_run(args.vornstead, ["run", "suite"], work, work / "plain.log")
        show("without checkpoint", *plain, args.flows)
        ckpt = timed_run(args.vornstead, ["run", "suite", "--checkpoint", str(journal)], work, work / "ckpt.log")
        show("with checkpoint", *ckpt, args.flows)
        size = journal.stat().st_size if journal.exists() else 0
        print("journal: %.1f MB" % (size / 1e6))
        print("ratio (with / without): %.2f (processor time %.2f)" % (ckpt[1] / plain[1], ckpt[3] / max(plain[3], 1e-9)),
              flush=True)
        for name, run in (("plain", plain), ("ckpt", ckpt)):
            if run[0] != 0 or len(run[2]) != args.flows:
                failed = True
                print("bench: the %s run failed; the end of its output:" % name, file=sys.stderr)
                print("".join((work / (name + ".log")).read_text().splitlines(True)[-20:]), file=sys.stderr)
        if args.check and not failed:
            resumed = timed_run(args.vornstead, ["run", "suite", "--checkpoint", str(journal), "--resume"], work,
                                work / "resume.log")
            show("resumed", *resumed, args.flows)
            text = (work / "resume.log").read_text()
            if resumed[0] != 0 or text.count("[RESUMED] ") != args.flows:
                failed = True
                print("bench: the resumed run did not resume every flow:\n" + text[-2000:], file=sys.stderr)
        return 1 if failed else 0
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
