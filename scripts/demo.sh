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
r = k.run(c, shots=1000, seed=7)
print("counts (qubit 0 is the rightmost character):", r.counts())
print("final state:", k.run(c, shots=0).statevector())
print("<Z0 Z1> =", r.expectation([([3, 3], 1.0, 0.0)]))
PY
