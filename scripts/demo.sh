#!/usr/bin/env bash
# Installs what is needed, builds, and shows the engine on the bundled example:
# the Python module loads the example trace and prints it as JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -c '
import json, sys
import vornstead._native as v
trace = json.loads(v.get_trace("examples/login.trace.jsonl"))
print(json.dumps(trace, indent=2))
print("engine", v.__engine_version__, "- loaded", len(trace["steps"]), "steps", file=sys.stderr)
'
