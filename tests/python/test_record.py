"""record(spec, ...): the example API flow recorded against a loopback
service and replayed, the refusals that raise, and the results that are
data (a skipped spec, a step that needs clarification)."""

import inspect
import json
import pathlib
import shutil

import pytest

import vornstead._native as native

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

RECORD_DOC = (
    "Record `spec`. Returns JSON with the trace path, step counts, and per-step\n"
    "authoring routing on success,\n"
    "or `{\"needs_clarification\": \u2026}` when a step could not be authored \u2014 the\n"
    "payload carries the stuck step and the live-screen inventory so the\n"
    "calling agent can rewrite the step and re-record. Only genuine execution\n"
    "errors raise.\n"
    "\n"
    "`recording_detail` (`full` / `low` / `off`), `video` and\n"
    "`highlight_cursor` are the same visual-capture controls the CLI exposes.\n"
    "They change artifacts only, never which actions run."
)

MODEL_VARIABLES = ("VORNSTEAD_AI_PROVIDER", "VORNSTEAD_AI_BASE_URL", "VORNSTEAD_AI_MODEL", "VORNSTEAD_AI_API_KEY",
                   "VORNSTEAD_AI_WORKSPACE_ID", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL")


ORDER_BODIES = {
    "/health": {"status": "ok"},
    "/orders": {"orders": [{"id": "A-17"}]},
    "/orders/A-17": {"id": "A-17", "status": "open"},
}


@pytest.fixture
def service(monkeypatch, json_service):
    for name in MODEL_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    url = json_service(ORDER_BODIES)
    monkeypatch.setenv("HEALTH_URL", url)
    return url


def test_documentation_and_signature():
    assert native.record.__doc__ == RECORD_DOC
    params = inspect.signature(native.record).parameters.values()
    assert [(p.name, p.default) for p in params] == [
        ("spec", inspect.Parameter.empty),
        ("out", None),
        ("author", "auto"),
        ("recording_detail", "full"),
        ("video", False),
        ("highlight_cursor", False),
    ]


def test_the_example_records_and_replays(tmp_path, service):
    shutil.copy(EXAMPLES / "health.flow.yaml", tmp_path / "health.flow.yaml")
    out = native.record(str(tmp_path / "health.flow.yaml"), out=str(tmp_path / "t.jsonl"), recording_detail="off")
    doc = json.loads(out)
    assert out == json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert doc["steps"] == 3 and doc["reused_steps"] == 0
    assert doc["trace_path"] == str(tmp_path / "t.jsonl")
    assert [r["route"] for r in doc["routing"]] == ["rules"] * 3
    assert service not in (tmp_path / "t.jsonl").read_text()
    report = json.loads(native.run(str(tmp_path / "health.flow.yaml"), trace=str(tmp_path / "t.jsonl"),
                                   recording_detail="off"))["report"]
    assert report["passed"] is True


def test_refusals_raise_the_recording_error_text(tmp_path, service):
    spec = tmp_path / "plain.flow.yaml"
    spec.write_text('name: plain\napp: api\nsteps:\n  - Click "Save"\n')
    with pytest.raises(RuntimeError) as e:
        native.record(str(spec), author="rules")
    assert str(e.value) == "no rules for app 'api' (supported: calc, notepad, web, sap, vision, windows)"
    assert not (tmp_path / "plain.trace.jsonl").exists()
    with pytest.raises(RuntimeError) as e:
        native.record(str(spec), author="LLM", recording_detail="none")
    assert str(e.value) == "unknown authoring mode 'LLM' (expected auto, rules, or llm)"


def test_skipped_and_clarification_results_are_data(tmp_path, service, monkeypatch):
    skipped = tmp_path / "skipped.flow.yaml"
    skipped.write_text("name: s\napp: api\nskip_unless_env: [VS_RECORD_UNSET_VAR]\nsteps:\n  - Click \"Save\"\n")
    monkeypatch.delenv("VS_RECORD_UNSET_VAR", raising=False)
    doc = json.loads(native.record(str(skipped)))
    assert list(doc) == ["skipped"] and doc["skipped"].startswith("required env not set: ")

    spec = tmp_path / "plain.flow.yaml"
    spec.write_text('name: plain\napp: api\nsteps:\n  - Click "Save"\n')
    doc = json.loads(native.record(str(spec), author="llm"))
    assert list(doc) == ["needs_clarification"]
    assert doc["needs_clarification"]["step"] == 'Click "Save"'
