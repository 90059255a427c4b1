#!/usr/bin/env bash
# Installs everything needed to build and test the project on Debian 12
# (run as root). Safe to run again: present packages are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

APT_PACKAGES=(
  build-essential cmake ninja-build git
  python3 python3-pip python3-venv python3-dev
  libtbb-dev libopenblas-dev liblapacke-dev libgtest-dev googletest
  mesa-vulkan-drivers libvulkan1
)
# qiskit is an oracle of the OpenQASM tests, stim of the stabilizer tests,
# cotengra of the tensor-network path costs.
# wgpu: the wheel ships wgpu-native (headers and shared library) for the
# GPU backends; pinned because the C API of its headers changes between
# releases (the same pin as in pyproject.toml).
PY_PACKAGES=(numpy pytest scikit-build-core cmake ninja qiskit stim cotengra wgpu==0.32.0)

apt_missing=()
for p in "${APT_PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || apt_missing+=("$p")
done
if ((${#apt_missing[@]})); then
  echo "setup: installing Debian packages: ${apt_missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${apt_missing[@]}"
fi

# Python distributions: install only when one is missing (or, for a pinned
# one, installed in another version).
if ! python3 - "${PY_PACKAGES[@]}" <<'PY'
import sys
from importlib import metadata
for spec in sys.argv[1:]:
    name, _, wanted = spec.partition("==")
    try:
        have = metadata.version(name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
    if wanted and have != wanted:
        sys.exit(1)
PY
then
  echo "setup: installing Python packages: ${PY_PACKAGES[*]}"
  pip_install "${PY_PACKAGES[@]}"
fi
hash -r
echo "setup: ready ($(python3 --version), $(cmake --version | head -n1))"
