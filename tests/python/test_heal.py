"""heal(spec, trace=None, apply=False, author="auto"): its documentation,
argument checks and the errors that end a heal before anything is
recorded."""

import inspect

import pytest

from vornstead._native import heal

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
    assert e.value.args == ("unknown author 'Rules' (expected auto, rules, or llm)",)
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
