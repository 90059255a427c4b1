# Helpers shared by the scripts in this folder (sourced, not run).

export PIP_DISABLE_PIP_VERSION_CHECK=1
export PIP_ROOT_USER_ACTION=ignore

# pip install into the interpreter that `python3` names. A distribution
# Python marked externally managed (PEP 668) gets --break-system-packages;
# a virtual environment or a pyenv Python does not need it.
pip_install() {
  local extra=()
  if python3 - <<'PY'
import os, sys, sysconfig
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if managed and sys.prefix == sys.base_prefix else 1)
PY
  then
    extra+=(--break-system-packages)
  fi
  python3 -m pip install "${extra[@]}" "$@"
}

# Installs this project's Python module from the repository root.
# Extra arguments go to pip (for example --config-settings=build-dir=...; the
# long form, since older pips such as Debian 12's 23.0.1 have no -C).
install_module() {
  pip_install --no-build-isolation "$@" .
}
