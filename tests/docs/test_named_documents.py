"""Every document the program or its documents name exists.

The `*.md` paths come from the built program's help texts (every command
and subcommand, as a user reads them) and from every string literal of the
sources under src/ and python/ (messages that only a failure prints); the
links and the backticked paths of README.md, docs/ and plans/ are checked
the same way, with the section a link or a text names, and the config file
plans/001-credential-config.md shows is one the program reads. Paths that the
program writes rather than names (the skill document `config skill`
installs) are not documents and are left out.

Usage: pytest test_named_documents.py, with VORNSTEAD_EXE naming the built
program and VORNSTEAD_SOURCE the repository.
"""

import ast
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(os.environ.get("VORNSTEAD_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
EXE = os.environ.get("VORNSTEAD_EXE", str(ROOT / "build/src/cli/vornstead"))

# A path ending in ".md": letters, digits and . _ - / only, so that
# placeholders ("<dir>/…", "{}") never read as part of one.
MD_PATH = re.compile(r"(?<![\w./<>{}-])([\w.-]+(?:/[\w.-]+)*\.md)\b")
# A document followed by the section it names: `plans/x.md, "Title"`.
MD_SECTION = re.compile(r"([\w.-]+(?:/[\w.-]+)*\.md), \"([^\"]+)\"")
# Files `config skill` writes: outputs, not documents to read.
WRITTEN = re.compile(r"(^|/)SKILL\.md$")


def named_paths(text):
    return {p for p in MD_PATH.findall(text) if not WRITTEN.search(p)}


# ---- the program's help texts


def help_texts():
    """The help of the program, of each command and of each subcommand."""
    texts, queue = {}, [[]]
    while queue:
        words = queue.pop()
        out = subprocess.run([EXE, *words, "--help"], capture_output=True, text=True, timeout=60,
                             env={**os.environ, "VORNSTEAD_NO_UPDATE_CHECK": "1"})
        assert out.returncode == 0, (words, out.stderr)
        texts[" ".join(words) or "(program)"] = out.stdout
        listing = out.stdout.split("\nCommands:\n", 1)
        if len(listing) == 2:
            for line in listing[1].split("\n\n", 1)[0].splitlines():
                name = line.split()[0]
                if name != "help":
                    queue.append(words + [name])
    return texts


# ---- string literals of the sources


RAW_OPEN = re.compile(r'(?:u8|[uUL])?R"([^(\s]*)\(')


def cpp_literals(text):
    """The string literals of a C++ source, adjacent ones joined; comments,
    character literals and digit separators skipped."""
    out, i, n, run = [], 0, len(text), None
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            i = text.find("*/", i + 2) + 2
            continue
        raw = RAW_OPEN.match(text, i) if c in "uULR" and (i == 0 or not text[i - 1].isalnum()) else None
        if raw:
            end = text.index(")" + raw.group(1) + '"', raw.end())
            piece, i = text[raw.end():end], end + len(raw.group(1)) + 2
        elif c == '"':
            j, buf = i + 1, []
            while text[j] != '"':
                if text[j] == "\\":
                    buf.append(text[j:j + 2])
                    j += 2
                else:
                    buf.append(text[j])
                    j += 1
            piece, i = "".join(buf), j + 1
        elif c == "'" and re.search(r"(?<![\w'])\d[\w']*$", text[max(0, i - 40):i]):
            i += 1  # a digit separator: 300'000
            continue
        elif c == "'":
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i, run = j + 1, None
            continue
        else:
            if not c.isspace():
                run = None
            i += 1
            continue
        if run is None:
            run = [piece]
            out.append(run)
        else:
            run.append(piece)
    return ["".join(r) for r in out]


def python_literals(text):
    return [node.value for node in ast.walk(ast.parse(text))
            if isinstance(node, ast.Constant) and isinstance(node.value, str)]


def source_literals():
    found = {}
    for folder in ("src", "python"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                found[path] = cpp_literals(path.read_text())
            elif path.suffix == ".py":
                found[path] = python_literals(path.read_text())
    return found


# ---- the documents themselves


def slug(heading):
    """The anchor a Markdown heading gets."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def headings(path):
    return [line.lstrip("#").strip() for line in path.read_text().splitlines() if line.startswith("#")]


def documents():
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")), *sorted((ROOT / "plans").glob("*.md"))]


# ---- the checks


def missing(named):
    return sorted(p for p in named if not (ROOT / p).is_file())


def test_every_document_a_help_text_names_exists():
    texts = help_texts()
    assert {"config", "doctor", "config fiori"} <= texts.keys()
    named = {p: where for where, text in texts.items() for p in named_paths(text)}
    assert "plans/001-credential-config.md" in named
    assert missing(named) == [], {p: named[p] for p in missing(named)}
    for where, text in texts.items():
        for doc, section in MD_SECTION.findall(text):
            assert section in headings(ROOT / doc), (where, doc, section)


def test_every_document_a_message_names_exists():
    named = {}
    for path, literals in source_literals().items():
        for literal in literals:
            for p in named_paths(literal):
                named.setdefault(p, str(path.relative_to(ROOT)))
            for doc, section in MD_SECTION.findall(literal):
                assert (ROOT / doc).is_file() and section in headings(ROOT / doc), (path, doc, section)
    assert {"docs/authoring.md", "docs/multi-surface.md", "docs/agent-testing.md"} <= named.keys()
    assert missing(named) == [], {p: named[p] for p in missing(named)}


@pytest.mark.parametrize("doc", documents(), ids=lambda p: str(p.relative_to(ROOT)))
def test_every_link_and_path_in_the_documents_resolves(doc):
    text = re.sub(r"```.*?```", "", doc.read_text(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"\w+:", target):
            continue
        file, _, anchor = target.partition("#")
        linked = (doc.parent / file).resolve() if file else doc
        assert linked.is_file(), (target, "no such file")
        if anchor:
            assert anchor in [slug(h) for h in headings(linked)], (target, "no such section")
    for path in named_paths(" ".join(re.findall(r"`([^`]+)`", text))):
        assert (ROOT / path).is_file() or (doc.parent / path).is_file(), (path, "no such file")


def test_literals_are_read_as_the_compiler_joins_them():
    source = r'''
        // "comment.md" is no literal
        auto a = "see plans/" "001-credential-config.md" ;
        char q = '"'; auto n = 300'000 + U'"'; auto b = R"X(raw "docs/x.md")X"; auto c = "esc\"aped.md";
    '''
    assert cpp_literals(source) == ["see plans/001-credential-config.md", 'raw "docs/x.md"', 'esc\\"aped.md']
    assert named_paths("<dir>/vornstead-config/SKILL.md and {}.md, see docs/a.md.") == {"docs/a.md"}


def test_the_config_file_of_the_credentials_plan_is_one_the_program_reads(tmp_path):
    doc = (ROOT / "plans/001-credential-config.md").read_text()
    example = re.search(r"```yaml\n(.*?)```", doc, re.S).group(1)
    (tmp_path / "vornstead").mkdir()
    (tmp_path / "vornstead/config.yaml").write_text(example)
    out = subprocess.run([EXE, "config", "show"], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "XDG_CONFIG_HOME": str(tmp_path), "VORNSTEAD_NO_UPDATE_CHECK": "1"})
    assert out.returncode == 0, out.stderr
    shown = out.stdout.split("\n", 1)[1]
    assert [line for line in shown.splitlines() if not line.startswith(" ")] == ["sap:", "fiori:", "ai:"]
    assert shown.count("'********'") == 3
