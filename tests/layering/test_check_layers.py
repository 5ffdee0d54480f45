"""The layering check on small trees: it passes a tree that keeps its
arrows and names each kind of fault in a tree that does not."""
import os
import subprocess
import sys

import pytest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_layers.py')

LAYERS = """# comment
base:
trace: base
driver: trace
web: driver
report: driver
cli: web report
python: cli
tests/support: driver
"""

# A tree that keeps the arrows: includes go down, possibly several layers.
CLEAN = {
    'src/layers.txt': LAYERS,
    'src/base/a.h': '#pragma once\n#include <string>\n',
    'src/trace/t.h': '#include "base/a.h"\n',
    'src/driver/d.cpp': '#include "driver/d.h"\n#include "base/a.h"\n#include "trace/t.h"\n',
    'src/driver/d.h': '#pragma once\n',
    'src/web/w.cpp': '#include "driver/d.h"\n#include <sys/stat.h>\n',
    'src/report/r.h': '#include "trace/t.h"\n',
    'src/cli/c.h': '#include "report/r.h"\n',
    'src/main.cpp': '#include "cli/c.h"\n',
    'python/native/m.cpp': '#include "web/w.h"\n#include "py.h"\n',
    'tests/support/s.h': '#include "driver/d.h"\n',
    'tests/web/w_test.cpp': '#include "report/r.h"\n#include "support/s.h"\n',
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def check(root):
    return subprocess.run([sys.executable, CHECK, str(root)], capture_output=True, text=True,
                          timeout=60)


def test_a_tree_that_keeps_its_arrows_passes(tmp_path):
    write_tree(tmp_path, CLEAN)
    r = check(tmp_path)
    assert r.returncode == 0, r.stdout
    assert r.stdout.startswith('layering: 10 includes in 10 files')


@pytest.mark.parametrize('change, fault', [
    # A folder includes one above it.
    ({'src/trace/t.h': '#include "base/a.h"\n#include "driver/d.h"\n'},
     'src/trace/t.h:2: trace includes driver (#include "driver/d.h"), which is not below it; '
     'trace builds on base (src/layers.txt)'),
    # Angle brackets count too; a sibling is not below.
    ({'src/report/r.h': '#include <web/w.h>\n'},
     'src/report/r.h:1: report includes web'),
    # The test helpers stay below what they link.
    ({'tests/support/s.h': '#include "report/r.h"\n'},
     'tests/support/s.h:1: tests/support includes report'),
    # A src folder never includes the test helpers.
    ({'src/web/w.cpp': '#include "support/s.h"\n'},
     'src/web/w.cpp:1: web includes tests/support'),
    # The executable's file belongs to cli, which is not listed here.
    ({'src/main.cpp': '#include "python/x.h"\n'},
     'src/main.cpp:1: cli includes python'),
    # Includes found relative to the file slip past the folder test.
    ({'src/trace/t.h': '#include "../driver/d.h"\n'},
     'src/trace/t.h:1: relative include (#include "../driver/d.h"): name the folder first'),
    ({'src/web/w.cpp': '#include "./d.h"\n'},
     'src/web/w.cpp:1: relative include'),
    ({'tests/support/s.h': '#include "driver/../report/r.h"\n'},
     'tests/support/s.h:1: relative include'),
    ({'src/driver/d.cpp': '#include "d.h"\n'},
     'src/driver/d.cpp:1: include without a folder (#include "d.h")'),
    # A new folder without a line.
    ({'src/grammar/g.h': '#include "base/a.h"\n'},
     'src/grammar has no line in src/layers.txt'),
    # An arrow to a folder without a line.
    ({'src/layers.txt': LAYERS + 'flow: model\n'},
     'flow builds on model, which has no line'),
    # A cycle.
    ({'src/layers.txt': LAYERS.replace('base:\n', 'base: report\n')},
     'the arrows form a cycle: '),
])
def test_each_fault_is_named_with_its_place(tmp_path, change, fault):
    write_tree(tmp_path, {**CLEAN, **change})
    r = check(tmp_path)
    assert r.returncode == 1
    assert fault in r.stdout, r.stdout
    assert r.stdout.rstrip().endswith('fault(s)')
