"""run(spec, ...): the example flow replayed against a loopback service, as
one compact JSON text."""

import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import vornstead._native as native

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

RUN_DOC = (
    "Replay the trace recorded for `spec`. Returns JSON:\n"
    "`{\"report\": <RunReport>, \"report_path\": \u2026}`. Raises RuntimeError only\n"
    "when the run cannot execute at all; test failures are data, not errors.\n"
    "\n"
    "`recording_detail` (`full` / `low` / `off`), `video` and\n"
    "`highlight_cursor` are the same visual-capture controls the CLI exposes.\n"
    "They change artifacts only, never the verdict."
)

LEAKED = "tok-5d1e-93aa-leaked"


ORDER_BODIES = {
    "/health": {"status": "ok", "token": LEAKED},
    "/orders": {"orders": [{"id": "A-17"}]},
    "/orders/A-17": {"id": "A-17", "status": "open"},
}


@pytest.fixture
def service(json_service):
    return json_service(ORDER_BODIES)


@pytest.fixture
def example(tmp_path):
    for name in ("health.flow.yaml", "health.trace.jsonl"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    return tmp_path


@pytest.fixture
def health_url(monkeypatch):
    def set_url(url):
        monkeypatch.setenv("HEALTH_URL", url)

    return set_url


def sorted_everywhere(v):
    if isinstance(v, dict):
        return list(v) == sorted(v) and all(sorted_everywhere(x) for x in v.values())
    if isinstance(v, list):
        return all(sorted_everywhere(x) for x in v)
    return True


def test_documentation_and_signature():
    assert native.run.__doc__ == RUN_DOC
    assert native.run.__text_signature__ == (
        '(spec, trace=None, recording_detail="full", video=False, highlight_cursor=False)'
    )
    params = inspect.signature(native.run).parameters.values()
    assert [(p.name, p.kind, p.default) for p in params] == [
        ("spec", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("trace", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("recording_detail", inspect.Parameter.POSITIONAL_OR_KEYWORD, "full"),
        ("video", inspect.Parameter.POSITIONAL_OR_KEYWORD, False),
        ("highlight_cursor", inspect.Parameter.POSITIONAL_OR_KEYWORD, False),
    ]


def test_the_example_prints_compact_json_with_sorted_keys(example, service):
    env = dict(os.environ, HEALTH_URL=service)
    out = subprocess.run(
        [sys.executable, "-c", "import vornstead._native as v; print(v.run('health.flow.yaml'))"],
        cwd=example, env=env, capture_output=True, text=True, timeout=60, check=True,
    ).stdout
    assert out.endswith("\n")
    doc = json.loads(out)
    assert out[:-1] == json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert sorted_everywhere(doc)
    assert list(doc) == ["report", "report_path"]
    report = doc["report"]
    assert report["passed"] is True
    assert [s["status"] for s in report["steps"]] == ["passed"] * 3
    assert doc["report_path"].endswith("/result.json")
    run_dir = (example / doc["report_path"]).parent
    assert {"junit.xml", "report.html", "result.json"} <= set(os.listdir(run_dir))
    # The Python road writes no run record.
    runs = example / ".vornstead" / "runs"
    assert not any((runs / d / "report.json").exists() for d in os.listdir(runs))


def test_a_failing_flow_is_data_not_an_error(example, health_url):
    health_url("http://127.0.0.1:1")
    doc = json.loads(native.run(str(example / "health.flow.yaml"), recording_detail="off"))
    assert doc["report"]["passed"] is False
    assert [s["status"] for s in doc["report"]["steps"]] == ["failed", "skipped", "skipped"]
    path = pathlib.Path(doc["report_path"])
    assert path.name == "result.json"
    assert {"result.json", "report.html", "junit.xml"} <= set(os.listdir(path.parent))


def test_a_skipped_spec_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.delenv("VS_PY_GATE", raising=False)
    spec = tmp_path / "gated.flow.yaml"
    spec.write_text(
        "name: gated\napp: api\nskip_unless_env: [VS_PY_GATE]\n"
        "steps:\n  - assert_api: {request: GET http://127.0.0.1:1/}\n"
    )
    doc = json.loads(native.run(spec))
    assert list(doc) == ["report", "report_path", "skipped"]
    assert doc["report_path"] is None
    assert doc["skipped"] == "required env not set: VS_PY_GATE"
    assert doc["report"]["trace_id"] == "skipped"
    assert doc["report"]["passed"] is True
    assert os.listdir(tmp_path) == ["gated.flow.yaml"]


def test_secret_leak_checks_apply_as_on_the_command_line(example, service, health_url, monkeypatch):
    health_url(service)
    monkeypatch.setenv("VS_PY_TOKEN", LEAKED)
    spec = example / "health.flow.yaml"
    spec.write_text(spec.read_text() + "  - assert_no_secret_leak: ${VS_PY_TOKEN}\n")
    doc = json.loads(native.run(str(spec), trace=str(example / "health.trace.jsonl")))
    report = doc["report"]
    assert report["passed"] is False, report
    assert LEAKED not in json.dumps(doc)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"video": 1}, TypeError, "argument 'video': 'int' object cannot be converted to 'PyBool'"),
        ({"highlight_cursor": None}, TypeError,
         "argument 'highlight_cursor': 'NoneType' object cannot be converted to 'PyBool'"),
        ({"recording_detail": 2}, TypeError,
         "argument 'recording_detail': 'int' object cannot be converted to 'PyString'"),
        ({"recording_detail": "LOW"}, RuntimeError,
         "unknown recording detail 'LOW' (expected full, low, or off)"),
        ({"retries": 2}, TypeError, "run() got an unexpected keyword argument 'retries'"),
    ],
)
def test_arguments_are_checked_before_anything_runs(tmp_path, kwargs, error, text):
    with pytest.raises(error) as info:
        native.run(str(tmp_path / "absent.flow.yaml"), **kwargs)
    assert str(info.value) == text


def test_errors_carry_their_text(example, tmp_path):
    with pytest.raises(RuntimeError) as info:
        native.run(str(example / "health.flow.yaml"), trace=str(tmp_path / "none.trace.jsonl"))
    assert info.value.args == (
        f"cannot read trace {tmp_path / 'none.trace.jsonl'}: No such file or directory (os error 2)",
    )
    trace = example / "health.trace.jsonl"
    trace.write_text(trace.read_text().replace('"name":"api","adapter":"api"', '"name":"sap","adapter":"sap-com"', 1))
    with pytest.raises(RuntimeError) as info:
        native.run(pathlib.Path(example / "health.flow.yaml"))
    assert info.value.args == ("app 'sap' needs SAP GUI Scripting (COM), which exists only on Windows",)


def test_a_directory_is_read_as_a_spec_and_runs_no_suite(example, service, tmp_path):
    # The folder holds a suite with hooks; run() reads its argument as a
    # flow spec, so nothing of the suite runs and nothing is written.
    hooked = example / "hooked"
    (example / "suite.yaml").write_text(
        f"env:\n  HEALTH_URL: {service}\nbefore_each: touch '{hooked}'\nafter_each: touch '{hooked}'\n"
    )
    with pytest.raises(RuntimeError) as info:
        native.run(str(example), recording_detail="off")
    assert info.value.args == (f"cannot read spec {example}: Is a directory (os error 21)",)
    assert not (example / ".vornstead").exists()
    assert not hooked.exists()


def test_the_interpreter_lock_is_released_while_running(example):
    # The flow's service is served by a thread of the same interpreter: it
    # answers only if run() lets go of the interpreter lock while it works.
    # Run in a child so that a held lock fails the test instead of hanging.
    script = (
        "import json, threading\n"
        "from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer\n"
        "import vornstead._native as native\n"
        "BODIES = {'/health': {'status': 'ok'}, '/orders': {'orders': [{'id': 'A-17'}]},\n"
        "          '/orders/A-17': {'id': 'A-17', 'status': 'open'}}\n"
        "class H(BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        body = json.dumps(BODIES.get(self.path, {})).encode()\n"
        "        self.send_response(200 if self.path in BODIES else 404)\n"
        "        self.send_header('content-type', 'application/json')\n"
        "        self.send_header('content-length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "    def log_message(self, *args):\n"
        "        pass\n"
        "server = ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
        "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
        "import os\n"
        "os.environ['HEALTH_URL'] = 'http://127.0.0.1:%d' % server.server_address[1]\n"
        "doc = json.loads(native.run('health.flow.yaml', recording_detail='off'))\n"
        "print(doc['report']['passed'], [s['status'] for s in doc['report']['steps']])\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], cwd=example, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True ['passed', 'passed', 'passed']"
