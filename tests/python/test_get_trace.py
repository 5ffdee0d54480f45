"""get_trace(path): a trace file, or the trace beside a spec, as compact JSON."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from vornstead._native import get_trace

# Keys out of order, an undeclared key ("zz_note"), a mock rule without its
# defaulted status.
HEADER = (
    '{"format":"vornstead-trace","version":1,'
    '"trace_id":"7f0c2a4e-0000-4000-8000-000000000001",'
    '"recorded_at":"2024-05-01T10:00:00Z","spec":{"name":"login"},'
    '"app":{"name":"web","adapter":"web","url":"http://127.0.0.1:8080/login"},'
    '"env":{"os":"linux","resolution":[1280,720]},'
    '"mock":[{"url_contains":"/api/user","body":"{}"}],"zz_note":"dropped"}'
)
STEP_1 = (
    '{"id":"s0001","intent":"open the login page",'
    '"action":{"type":"launch","params":{"url":"http://127.0.0.1:8080/login"}},'
    '"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}}'
)
# Collected extra parameters ("zz") stay; an undeclared step key goes.
STEP_2 = (
    '{"id":"s0002","intent":"type the user name",'
    '"action":{"type":"type_text","params":{"text":"alice","zz":1}},'
    '"selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,'
    '"payload":{"css":"#user","b":2}}],'
    '"sync":{"pre":[],"post":[]},"artifacts":{},"unknown_key":true}'
)
TRACE = HEADER + "\n\n   \n" + STEP_1 + "\r\n" + STEP_2 + "\n\n"

EXPECTED = (
    '{"header":{"app":{"adapter":"web","name":"web","url":"http://127.0.0.1:8080/login"},'
    '"env":{"os":"linux","resolution":[1280,720]},"format":"vornstead-trace",'
    '"mock":[{"body":"{}","status":200,"url_contains":"/api/user"}],'
    '"recorded_at":"2024-05-01T10:00:00Z","spec":{"name":"login"},'
    '"trace_id":"7f0c2a4e-0000-4000-8000-000000000001","version":1},'
    '"steps":['
    '{"action":{"params":{"url":"http://127.0.0.1:8080/login"},"type":"launch"},'
    '"artifacts":{},"id":"s0001","intent":"open the login page","selectors":[],'
    '"sync":{"post":[],"pre":[]}},'
    '{"action":{"params":{"text":"alice","zz":1},"type":"type_text"},'
    '"artifacts":{},"id":"s0002","intent":"type the user name",'
    '"selectors":[{"confidence":1.0,"payload":{"b":2,"css":"#user"},'
    '"provenance":"web","tier":"native_id"}],'
    '"sync":{"post":[],"pre":[]}}]}'
)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def refusal(path):
    with pytest.raises(RuntimeError) as info:
        get_trace(path)
    assert len(info.value.args) == 1
    return info.value.args[0]


def test_trace_file_as_compact_json_with_sorted_keys(tmp_path):
    trace = write(tmp_path / "login.trace.jsonl", TRACE)
    out = get_trace(str(trace))
    assert out == EXPECTED
    # Every object at every depth has its keys in ascending order.
    def check(v):
        if isinstance(v, dict):
            assert list(v) == sorted(v)
            for x in v.values():
                check(x)
        elif isinstance(v, list):
            for x in v:
                check(x)
    check(json.loads(out))


def test_header_only_trace_has_no_steps(tmp_path):
    trace = write(tmp_path / "t.jsonl", HEADER + "\n")
    out = json.loads(get_trace(str(trace)))
    assert out["steps"] == []
    assert "zz_note" not in out["header"]


@pytest.mark.parametrize(
    "given, read",
    [
        ("specs/login.flow.yaml", "specs/login.trace.jsonl"),
        ("specs/login.yaml", "specs/login.trace.jsonl"),
        ("specs/login.yml", "specs/login.trace.jsonl"),
        ("login.flow.yml", "login.flow.trace.jsonl"),
        ("specs/.flow.yaml", "specs/.trace.jsonl"),
        ("LOGIN.FLOW.YAML", "LOGIN.FLOW.YAML.trace.jsonl"),
        # Only a lower-case "jsonl" extension names the trace itself.
        ("x.jsonl", "x.jsonl"),
        ("x.JSONL", "x.JSONL.trace.jsonl"),
        ("x.jsonl.bak", "x.jsonl.bak.trace.jsonl"),
        # A name that only starts with "." has no extension.
        (".jsonl", ".jsonl.trace.jsonl"),
        ("notes.txt", "notes.txt.trace.jsonl"),
    ],
)
def test_which_file_is_read(tmp_path, given, read):
    # The spec itself need not exist: it is never read.
    write(tmp_path / read, TRACE)
    assert get_trace(str(tmp_path / given)) == EXPECTED
    os.remove(tmp_path / read)
    assert refusal(str(tmp_path / given)) == (
        f"cannot read trace {tmp_path / read}: No such file or directory (os error 2)"
    )


def test_relative_paths_stay_relative_in_messages(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert refusal("specs/a.flow.yaml") == (
        "cannot read trace specs/a.trace.jsonl: No such file or directory (os error 2)"
    )


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_path_like_arguments(tmp_path):
    write(tmp_path / "specs" / "login.trace.jsonl", TRACE)
    spec = tmp_path / "specs" / "login.flow.yaml"
    assert get_trace(spec) == EXPECTED
    assert get_trace(pathlib.PurePosixPath(spec)) == EXPECTED
    assert get_trace(FsPath(str(spec))) == EXPECTED
    assert get_trace(path=str(spec)) == EXPECTED


def test_undecodable_file_names_pass_through_the_file_system_encoding(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/caf\xff.jsonl"
    with open(raw, "wb") as f:
        f.write(TRACE.encode())
    assert get_trace(os.fsdecode(raw)) == EXPECTED
    os.remove(raw)
    assert refusal(os.fsdecode(raw)) == (
        f"cannot read trace {tmp_path}/caf\ufffd.jsonl: No such file or directory (os error 2)"
    )


@pytest.mark.parametrize(
    "content, message",
    [
        (
            HEADER.replace('"version":1', '"version":2') + "\n" + STEP_1 + "\n",
            "invalid trace: unsupported trace format 'vornstead-trace' version 2",
        ),
        (
            HEADER.replace('"vornstead-trace"', '"other-trace"') + "\n",
            "invalid trace: unsupported trace format 'other-trace' version 1",
        ),
        (
            HEADER + "\n" + '{"hello":1}' + "\n",
            "invalid trace: invalid trace line: "
            "data did not match any variant of untagged enum TraceLine",
        ),
        (
            HEADER + "\n" + '{"id":"s1",' + "\n",
            "invalid trace: invalid trace line: EOF while parsing a value at line 1 column 11",
        ),
        (
            HEADER + " x\n",
            "invalid trace: invalid trace line: trailing characters at line 1 column "
            + str(len(HEADER) + 2),
        ),
        ("", "trace has no header line"),
        ("\n  \n\n", "trace has no header line"),
        (STEP_1 + "\n" + HEADER + "\n", "trace has no header line"),
    ],
)
def test_refused_traces(tmp_path, content, message):
    trace = write(tmp_path / "t.jsonl", content)
    assert refusal(str(trace)) == message


def test_unreadable_traces(tmp_path):
    (tmp_path / "dir.jsonl").mkdir()
    assert refusal(str(tmp_path / "dir.jsonl")) == (
        f"cannot read trace {tmp_path}/dir.jsonl: Is a directory (os error 21)"
    )
    write(tmp_path / "bad.jsonl", b"\xff\n")
    assert refusal(str(tmp_path / "bad.jsonl")) == (
        f"cannot read trace {tmp_path}/bad.jsonl: stream did not contain valid UTF-8"
    )


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "get_trace() missing 1 required positional argument: 'path'"),
        (("a", "b"), {}, "get_trace() takes 1 positional arguments but 2 were given"),
        ((), {"x": "a"}, "get_trace() got an unexpected keyword argument 'x'"),
        (("a",), {"x": "a"}, "get_trace() got an unexpected keyword argument 'x'"),
        (("a",), {"path": "a"}, "get_trace() got multiple values for argument 'path'"),
        ((5,), {}, "argument 'path': expected str, bytes or os.PathLike object, not int"),
        ((None,), {}, "argument 'path': expected str, bytes or os.PathLike object, not NoneType"),
        ((b"t.jsonl",), {}, "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
        (
            (FsPath(b"t.jsonl"),),
            {},
            "argument 'path': 'bytes' object cannot be converted to 'PyString'",
        ),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        get_trace(*args, **kwargs)
    assert str(info.value) == message


def test_a_pipe_is_refused_at_once(tmp_path):
    # A FIFO would block the call until some writer came: it is refused
    # before it is opened. Run in a child so that a wait fails the test by
    # time-out instead of hanging.
    fifo = tmp_path / "t.jsonl"
    os.mkfifo(fifo)
    script = (
        "import sys\n"
        "from vornstead._native import get_trace\n"
        "try:\n"
        "    get_trace(sys.argv[1])\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(fifo)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"cannot read trace {fifo}: it is a FIFO, not a regular file"
