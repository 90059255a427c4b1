"""Shared helpers of the Python tests."""

import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kivo_python as kv


def circuit_state(c):
    """Everything observable about a circuit, as one comparable text.

    repr keeps NaN and -0.0 distinguishable, which plain equality does not.
    """
    return repr((c.instructions(), c.instructions_nested(), c.global_phase,
                 c.num_qubits(), c.has_dynamic(), c.is_cx_basis(),
                 c.is_zsx_basis()))


@pytest.fixture
def refused():
    """refused(circuit, exc, message, fn, *args, **kwargs) -> exception.

    Calls fn and expects exc. message is the exact text, a ("prefix", text)
    pair for a prefix match, or None. The circuit must be unchanged after
    the refused call.
    """

    def check(circuit, exc, message, fn, *args, **kwargs):
        before = circuit_state(circuit)
        with pytest.raises(exc) as info:
            fn(*args, **kwargs)
        text = str(info.value)
        if isinstance(message, tuple):
            assert message[0] == "prefix"
            assert text.startswith(message[1]), text
        elif message is not None:
            assert text == message
        assert circuit_state(circuit) == before
        return info.value

    return check


NOT_A_GATE = "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 ("


def last_instruction_text(c):
    """Debug text of the last instruction, read from the refusal of c_if_last.

    Only for circuits whose last instruction is not a plain gate.
    """
    before = circuit_state(c)
    with pytest.raises(ValueError) as info:
        c.c_if_last([0], 0)
    assert circuit_state(c) == before
    text = str(info.value)
    assert text.startswith(NOT_A_GATE) and text.endswith(")"), text
    return text[len(NOT_A_GATE):-1]


def real_text(x):
    """Text form of a real inside instruction texts: shortest round-trip
    digits, positional for 1e-4 <= |x| < 1e16 (and zero) with at least one
    digit after the point, exponent form otherwise ("1e-5", "2.5e20")."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    r = repr(float(x))
    if "e" in r:
        mant, exp = r.split("e")
        return f"{mant}e{int(exp)}"
    return r


def complex_text(z):
    z = complex(z)
    return f"Complex {{ re: {real_text(z.real)}, im: {real_text(z.imag)} }}"


def matrix_list_text(m):
    """Flat row-major list of complex entries, as ApplyUnitary prints it."""
    return "[" + ", ".join(complex_text(z) for row in m for z in row) + "]"


def nested_rows_text(m):
    """One Kraus operator as a list of rows of complex numbers."""
    return "[" + ", ".join(
        "[" + ", ".join(complex_text(z) for z in row) + "]" for row in m) + "]"


def kraus_arg(*mats):
    """NumPy matrices -> the Python form of a Kraus list ((re, im) tuples)."""
    return [[[(float(complex(z).real), float(complex(z).imag)) for z in row]
             for row in m] for m in mats]


def same_floats(a, b):
    """Element-wise identity of float sequences (NaN equal to NaN, -0.0
    different from 0.0) and every element a float."""
    assert len(a) == len(b), (a, b)
    for x, y in zip(a, b):
        assert type(x) is float, (a, b)
        assert repr(x) == repr(float(y)), (a, b)


def chi_square(counts, probs, shots):
    """Pearson statistic over the outcomes with expected count >= 5, the
    rest pooled into one bin."""
    n = int(np.log2(len(probs)))
    observed = np.array([counts.get(format(i, f"0{n}b"), 0) for i in range(len(probs))])
    assert observed.sum() == shots == sum(counts.values())
    expected = probs * shots
    big = expected >= 5
    o = np.append(observed[big], observed[~big].sum())
    e = np.append(expected[big], expected[~big].sum())
    keep = e > 0
    return float((((o - e) ** 2)[keep] / e[keep]).sum()), int(keep.sum() - 1)


# ------------------------------------------------------------ subprocesses

NO_ADAPTER = ("no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 "
              "software adapter 설치 필요할 수 있음)")

# Points the Vulkan loader at a driver file that does not exist, so the
# process sees no GPU at all.
NO_GPU_ENV = {"VK_ICD_FILENAMES": "/nonexistent/icd.json",
              "VK_DRIVER_FILES": "/nonexistent/icd.json"}


# Script text: child_outcome(pid, seconds), the exit code of a forked child,
# or "hung" (the child then killed) when it has not ended in time.
CHILD_OUTCOME = textwrap.dedent("""\
    import os
    import time

    def child_outcome(pid, seconds):
        # The forked child's exit code, or "hung" (then killed) when it has
        # not ended within the given seconds.
        give_up = time.monotonic() + seconds
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < give_up:
            time.sleep(0.005)
        if done[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "hung"
        return os.waitstatus_to_exitcode(done[1])

    """)


def python_process(script, *args, no_gpu=False, env=None, path=None, timeout=120, **run_args):
    """Runs the (dedented) script in a fresh interpreter that imports the
    module under test and returns the finished subprocess.CompletedProcess
    (text output captured). args follow the script on the command line;
    env is the whole environment (default: this process's, so PYTHONPATH is
    inherited); with no_gpu the process starts without a usable GPU (the
    script may delete the NO_GPU_ENV variables from os.environ to bring it
    back). With path the script is written to that file and run from it
    (a spawned multiprocessing child imports the main module by its path).
    Other keywords (input, cwd, preexec_fn) go to subprocess.run; a process
    that outlives the timeout raises subprocess.TimeoutExpired."""
    env = dict(os.environ if env is None else env)
    if no_gpu:
        env.update(NO_GPU_ENV)
    script = textwrap.dedent(script)
    if path is None:
        command = [sys.executable, "-c", script]
    else:
        path.write_text(script)
        command = [sys.executable, str(path)]
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, env=env,
                          timeout=timeout, **run_args)


def run_python(script, no_gpu=False, timeout=120, **kwargs):
    """python_process that must exit with status 0: its output lines."""
    out = python_process(script, no_gpu=no_gpu, timeout=timeout, **kwargs)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def run_cases_in_children(runner, arg, todo, timeout):
    """Runs the cases of todo (sequences, each led by its name) in a child
    interpreter: the runner script, given arg on its command line, reads the
    cases as JSON on its input and prints a JSON line [name, kind, text] for
    each. A case that ends the process is recorded as
    ("process ended (status)", the end of its standard error) and the cases
    after it run in a new child. Returns {name: (kind, text)}."""
    todo = [list(case) for case in todo]
    got = {}
    while todo:
        p = python_process(runner, arg, input=json.dumps(todo), timeout=timeout)
        for line in p.stdout.splitlines():
            name, kind, text = json.loads(line)
            got[name] = (kind, text)
        todo = [case for case in todo if case[0] not in got]
        if todo:
            got[todo[0][0]] = (f"process ended ({p.returncode})", p.stderr[-2000:])
            todo = todo[1:]
    return got
