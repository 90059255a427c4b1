#!/usr/bin/env bash
# Optional: the peer simulators that the benchmarks in bench/ compare against.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
pip_install qiskit qiskit-aer qsimcirq stim cotengra quimb opt_einsum
