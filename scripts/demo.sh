#!/usr/bin/env bash
# Installs everything, builds and installs the module, and runs a short demo.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
install_module
cd /tmp
python3 - <<'PY'
import kivo_python as k

c = k.Circuit(2)
c.h(0)
c.cx(0, 1)
c.measure_all()
print("Bell circuit instructions:")
for ins in c.instructions():
    print("  ", ins)
PY
