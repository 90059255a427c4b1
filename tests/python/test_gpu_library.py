"""The wgpu-native library of the GPU backends: found in the installed `wgpu`
package at run time, and refused with a ValueError (never an abort) when it
is missing, not a library, or another version than the module is built
against. Other libraries are built here with the C compiler and put in
place through a `wgpu` package folder earlier on sys.path."""

import importlib.util
import json
import os
import re
import subprocess
import tomllib
from importlib import metadata
from pathlib import Path

import pytest

from conftest import python_process, run_python

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"
LIBRARY = "libwgpu_native-release.so"
PREFIX = "wgpu device 생성 실패: "

# Every entry point that reaches the GPU library, called on a small circuit;
# prints one JSON line [name, exception type, message] per call, then checks
# that a CPU run still works in the same process.
ENTRY_POINTS = """
import json, sys
import numpy as np
import kivo_python as kv

def bell():
    c = kv.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    return c

def plan_call(c):
    plan = kv.tensornet_plan_with_path(c)
    return kv.tensornet_amplitude_worker_with_plan(c, [0, 0], plan["path"], plan["sliced_indices"],
                                                   1, 0, gpu=True)

CALLS = {
    "run-" + b: (lambda b=b: kv.run(bell(), shots=4, seed=1, backend=b))
    for b in ("wgpu", "wgpu_statevector", "wgpu_density", "wgpu_density_matrix", "wgpu_mps")
}
CALLS.update({
    "tensornet_amplitude": lambda: kv.tensornet_amplitude(bell(), [0, 0], gpu=True),
    "tensornet_amplitude-sliced": lambda: kv.tensornet_amplitude(bell(), [0, 0], gpu=True, max_width=1.0),
    "tensornet_run": lambda: kv.tensornet_run(bell(), shots=3, gpu=True),
    "tensornet_amplitude_worker": lambda: kv.tensornet_amplitude_worker(bell(), [0, 0], 1, 0, gpu=True),
    "tensornet_amplitude_worker_with_plan": lambda: plan_call(bell()),
})

def call_all(names=CALLS):
    for name in names:
        try:
            CALLS[name]()
            print(json.dumps([name, None, None]))
        except Exception as e:
            print(json.dumps([name, type(e).__name__, str(e)]))
    state = kv.run(bell(), shots=0).statevector()
    assert np.allclose(state, np.array([1, 0, 0, 1]) / np.sqrt(2)), state
"""


def outcomes(lines):
    return [json.loads(line) for line in lines if line.startswith("[")]


def dotted(version):
    return ".".join(str((version >> shift) & 0xFF) for shift in (24, 16, 8, 0))


def installed_library():
    spec = importlib.util.find_spec("wgpu")
    return os.path.join(list(spec.submodule_search_locations)[0], "resources", LIBRARY)


@pytest.fixture(scope="module")
def real_version():
    """wgpuGetVersion of the installed package's library, asked in a child
    through ctypes (the library the module was built against)."""
    out = python_process("import ctypes, sys; print(ctypes.CDLL(sys.argv[1]).wgpuGetVersion())",
                         installed_library())
    assert out.returncode == 0, out.stderr
    return int(out.stdout)


def pinned_wgpu():
    """The `wgpu` requirement of each list in pyproject.toml."""
    with open(PYPROJECT, "rb") as f:
        project = tomllib.load(f)

    def pins(requirements):
        return [r for r in requirements if re.match(r"wgpu\b", r)]

    return pins(project["build-system"]["requires"]), pins(project["project"]["dependencies"])


def fake_package(root, c_source=None, raw=None):
    """A `wgpu` package folder under root whose library is built from
    c_source (or is the bytes raw); returns the library's path."""
    resources = root / "wgpu" / "resources"
    resources.mkdir(parents=True)
    (root / "wgpu" / "__init__.py").write_text("raise ImportError('never imported')\n")
    library = resources / LIBRARY
    if raw is not None:
        library.write_bytes(raw)
        return library
    source = root / "fake.c"
    source.write_text(c_source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True, timeout=60)
    return library


def run_with_package(root):
    lines = run_python(f"import sys\nsys.path.insert(0, {str(root)!r})\n" + ENTRY_POINTS + "call_all()\n")
    return outcomes(lines)


def assert_every_entry_point_refused(results, *pieces):
    assert len(results) == 10, results
    messages = {message for _, kind, message in results}
    assert {kind for _, kind, _ in results} == {"ValueError"}, results
    assert len(messages) == 1, results
    message = messages.pop()
    assert message.startswith(PREFIX), message
    for piece in pieces:
        assert piece in message, (piece, message)
    return message


def test_the_pins_of_the_build_and_of_the_installation_agree():
    build, run = pinned_wgpu()
    assert len(build) == 1 and build == run, (build, run)
    name, _, version = build[0].partition("==")
    assert name == "wgpu" and re.fullmatch(r"\d+(\.\d+)*", version), build
    # The set-up script installs the same, and the environment the tests run
    # in is built against it.
    setup = (PYPROJECT.parent / "scripts" / "setup.sh").read_text()
    assert re.findall(r"\bwgpu==[\d.]+", setup) == build
    assert metadata.version("wgpu") == version


@pytest.mark.parametrize("change", [
    lambda v: v ^ 0x00000001,                   # another build of the same release
    lambda v: (v & 0xFF000000) - 0x01000000,    # an older major version
    lambda v: v ^ 0x00010000,                   # another minor version
])
def test_another_version_is_refused_by_every_entry_point(tmp_path, real_version, change):
    other = change(real_version) & 0xFFFFFFFF
    assert other != real_version
    library = fake_package(tmp_path, f"unsigned wgpuGetVersion(void) {{ return {other}u; }}\n")
    pin = pinned_wgpu()[0][0]
    assert_every_entry_point_refused(
        run_with_package(tmp_path), f"({library}): ", f"버전 {dotted(other)} 입니다",
        f"wgpu-native {dotted(real_version)} (PyPI 패키지 {pin})", f"pip install {pin}")


@pytest.mark.parametrize("case", ["no-version", "same-version-other-api", "not-a-library", "empty"])
def test_a_library_that_cannot_serve_is_refused_by_every_entry_point(tmp_path, real_version, case):
    if case == "no-version":
        library = fake_package(tmp_path, "int wgpuCreateInstance(void) { return 0; }\n")
        piece = "wgpuGetVersion 이(가) 없음"
    elif case == "same-version-other-api":
        # The version matches, so the other entry points are looked up.
        library = fake_package(tmp_path, f"unsigned wgpuGetVersion(void) {{ return {real_version}u; }}\n")
        piece = " 이(가) 없음"
    else:
        library = fake_package(tmp_path, raw=b"" if case == "empty" else b"not a shared library\n" * 10)
        piece = ""
    message = assert_every_entry_point_refused(run_with_package(tmp_path), f"({library}): ", piece)
    if case == "same-version-other-api":
        missing = re.search(r": (wgpu\w+) 이\(가\) 없음$", message)
        assert missing and missing.group(1) != "wgpuGetVersion", message


def test_without_the_package_every_entry_point_is_refused_and_a_later_install_is_found():
    pin = pinned_wgpu()[0][0]
    lines = run_python(ENTRY_POINTS + """
import importlib, os, types
full = list(sys.path)
sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p or ".", "wgpu"))]
importlib.invalidate_caches()
call_all()
# A `wgpu` module without a spec is no package either.
sys.modules["wgpu"] = types.ModuleType("wgpu")
call_all(["run-wgpu"])
# Once the package is on the path again, the next GPU call finds it.
del sys.modules["wgpu"]
sys.path[:] = full
importlib.invalidate_caches()
state = kv.run(bell(), shots=0, backend="wgpu").statevector()
print("state", json.dumps([[z.real, z.imag] for z in state.tolist()]))
""")
    results = outcomes(lines)
    assert_every_entry_point_refused(results[:10], "wgpu-native 라이브러리를 찾을 수 없습니다",
                                     f"pip install {pin}")
    assert results[10] == ["run-wgpu"] + results[0][1:]
    assert lines[-1].startswith("state ")
    state = [complex(*z) for z in json.loads(lines[-1][len("state "):])]
    assert state == pytest.approx([2 ** -0.5, 0, 0, 2 ** -0.5], abs=1e-6)


def test_the_library_is_the_installed_package_s():
    """The process maps the library of the package its sys.path finds."""
    lines = run_python("""
        import json
        import kivo_python as kv
        c = kv.Circuit(1)
        c.h(0)
        kv.run(c, shots=1, backend="wgpu")
        with open("/proc/self/maps") as f:
            print(json.dumps(sorted({line.split()[-1] for line in f if "libwgpu_native" in line})))
    """)
    assert json.loads(lines[-1]) == [os.path.realpath(installed_library())]
