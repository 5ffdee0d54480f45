"""The extension module as the interpreter sees it after import."""

import inspect
import os
import subprocess
import sys

import vornstead
import vornstead._native as native

GET_TRACE_DOC = (
    "Load a recorded trace for inspection. `path` may be the flow spec (the\n"
    "default trace next to it is used) or a `.jsonl` trace file directly.\n"
    "Returns JSON: `{\"header\": \u2026, \"steps\": [\u2026]}`."
)


def test_import_registers_exactly_the_functions_and_version():
    own = sorted(k for k in vars(native) if not (k.startswith("__") and k.endswith("__")))
    assert own == ["cli_main", "get_trace", "heal", "record", "run"]
    assert native.__all__ == ["cli_main", "record", "run", "get_trace", "heal", "__engine_version__"]
    assert native.__engine_version__ == "0.23.21"
    assert native.__name__ == "vornstead._native"
    assert native.__doc__ == ""
    assert native.__file__.endswith(os.path.join("vornstead", "_native.abi3.so"))


def test_functions_belong_to_the_module():
    assert native.get_trace.__module__ == "vornstead._native"
    assert native.get_trace.__self__ is native
    assert native.get_trace.__name__ == "get_trace"


CLI_MAIN_DOC = (
    "Run the vornstead CLI with `args` (excluding the program name) and\n"
    "return the process exit code (0 pass, 1 fail, 2 error)."
)


def test_cli_main_runs_the_command_line():
    assert native.cli_main.__doc__ == CLI_MAIN_DOC
    assert native.cli_main.__text_signature__ == "(args)"
    assert native.cli_main(["--version"]) == 0
    assert native.cli_main(args=["export", "--format", "tosca"]) == 2


def test_the_program_is_installed_beside_the_module():
    # An agent flow run from Python starts it as the stdio MCP stand-in.
    program = os.path.join(os.path.dirname(native.__file__), "vornstead")
    assert os.access(program, os.X_OK)
    # Under the sanitizers the interpreter runs with the shared runtime
    # preloaded for the module; the program carries its own and refuses a
    # second, so it starts without the preload.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60, check=True,
                         env=env)
    assert native.__engine_version__ in out.stdout


def test_cli_main_refuses_a_plain_string():
    try:
        native.cli_main("run")
    except TypeError as e:
        assert "args" in str(e)
    else:
        raise AssertionError("a str must not be taken as a list of arguments")


def test_get_trace_documentation_and_signature():
    assert native.get_trace.__doc__ == GET_TRACE_DOC
    assert native.get_trace.__text_signature__ == "(path)"
    sig = inspect.signature(native.get_trace)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("path", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    ]


def test_package_reexports_the_module():
    assert vornstead.get_trace is native.get_trace
    assert vornstead.__all__ == native.__all__


def test_import_starts_no_thread_and_changes_no_environment():
    script = (
        "import os\n"
        "before = (sorted(os.listdir('/proc/self/task')), dict(os.environ))\n"
        "import vornstead._native\n"
        "after = (sorted(os.listdir('/proc/self/task')), dict(os.environ))\n"
        "print(before == after)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True
    )
    assert out.stdout.strip() == "True", out.stderr
