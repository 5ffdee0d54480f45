"""heal(spec, trace=None, apply=False, author="auto"): its documentation,
argument checks, the errors that end a heal before anything is recorded,
and its report for an API flow recorded against a loopback service."""

import inspect
import json

import pytest

from vornstead._native import heal, record

HEAL_DOC = (
    "Re-author the flow and propose a trace diff. Returns JSON:\n"
    "`{\"report\": <HealReport>, \"applied\": bool}`. Only replaces the trace\n"
    "when `apply` is explicitly true and changes were found."
)

SPEC = "name: save\napp: api\nsteps:\n  - Click \"Save\"\n"


def test_documentation_and_signature():
    assert heal.__doc__ == HEAL_DOC
    assert heal.__text_signature__ == '(spec, trace=None, apply=False, author="auto")'
    sig = inspect.signature(heal)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("spec", inspect.Parameter.empty),
        ("trace", None),
        ("apply", False),
        ("author", "auto"),
    ]


def test_arguments_are_checked_before_any_work(tmp_path):
    spec = tmp_path / "save.flow.yaml"
    spec.write_text(SPEC)
    with pytest.raises(RuntimeError) as e:
        heal(str(spec), author="Rules")
    assert e.value.args == ("unknown authoring mode 'Rules' (expected auto, rules, or llm)",)
    with pytest.raises(TypeError):
        heal(str(spec), apply=1)
    with pytest.raises(TypeError):
        heal(str(spec), author=1)


def test_the_trace_is_read_before_recording(tmp_path):
    spec = tmp_path / "save.flow.yaml"
    spec.write_text(SPEC)
    trace = tmp_path / "save.trace.jsonl"
    with pytest.raises(RuntimeError) as e:
        heal(spec)
    assert e.value.args[0] == (
        "cannot read trace " + str(trace) + ": No such file or directory (os error 2)"
    )
    trace.write_text("not a trace line\n")
    with pytest.raises(RuntimeError) as e:
        heal(str(spec), trace=str(trace))
    assert e.value.args[0].startswith("invalid trace: invalid trace line: ")
    assert not (tmp_path / "save.proposed.jsonl").exists()


def test_a_spec_that_does_not_load(tmp_path):
    with pytest.raises(RuntimeError) as e:
        heal(str(tmp_path / "none.flow.yaml"))
    assert e.value.args[0].startswith("cannot read spec ")


HEAL_BODIES = {path: {"status": "ok", "orders": [{"id": "A-17"}]} for path in ("/health", "/orders")}


@pytest.fixture
def service(monkeypatch, json_service):
    monkeypatch.setenv("HEAL_URL", json_service(HEAL_BODIES))


API_SPEC = "name: api\napp: api\nsteps:\n  - assert_api:\n      request: GET ${HEAL_URL}/%s\n      status: 200\n"


def test_the_report_as_documented(tmp_path, service):
    spec = tmp_path / "api.flow.yaml"
    trace = tmp_path / "api.trace.jsonl"
    spec.write_text(API_SPEC % "health")
    record(str(spec), recording_detail="off")
    recorded = trace.read_text()

    out = heal(str(spec), author="rules")
    assert out == json.dumps(json.loads(out), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    doc = json.loads(out)
    assert doc == {
        "applied": False,
        "report": {
            "changed": False,
            "routing": [{"intent": "api GET ${HEAL_URL}/health", "route": "rules", "step": 1}],
            "steps_added": 0,
            "steps_changed": [],
            "steps_removed": 0,
        },
    }

    spec.write_text(API_SPEC % "orders")
    doc = json.loads(heal(str(spec), author="rules"))
    report = doc["report"]
    assert doc["applied"] is False and report["changed"] is True
    assert report["proposed_path"] == str(tmp_path / "api.proposed.jsonl")
    assert report["diff_html"] == str(tmp_path / "api.heal.html")
    [change] = report["steps_changed"]
    assert sorted(change) == ["fields", "id", "intent", "new", "old"]
    assert change["id"] == "s0001" and change["intent"] == "api GET ${HEAL_URL}/health"
    assert change["fields"][0] == "intent"
    assert change["new"]["intent"] == "api GET ${HEAL_URL}/orders"
    assert trace.read_text() == recorded

    doc = json.loads(heal(str(spec), apply=True, author="rules"))
    assert doc["applied"] is True and "proposed_path" not in doc["report"]
    assert not (tmp_path / "api.proposed.jsonl").exists()
    assert "${HEAL_URL}/orders" in trace.read_text()
