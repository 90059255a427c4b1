"""Number and text forms inside user messages: a double shows its shortest
round-trip digits written out without exponent (as Python's repr digits),
and quoted inputs escape every control character."""

import sys
from decimal import Decimal

import pytest

import kivo_python as kv


def positional(x):
    """repr's shortest digits, written out positionally, integral without '.0'."""
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


BIG = [2.0**53, 2.0**53 + 2, 2.0**60, 2.0**64, 1e23, 1.5e300, 123456789012345678901234.0,
       sys.float_info.max] + [10.0**k for k in (16, 17, 22, 23, 50, 100, 200, 300, 308)]


@pytest.mark.parametrize("x", BIG + [-x for x in BIG])
def test_doubles_in_messages_use_shortest_digits(x):
    with pytest.raises(ValueError) as info:
        kv.NoiseChannel.bit_flip(x)
    assert str(info.value) == f"bit_flip: p must be in [0, 1], got {positional(x)}"


@pytest.mark.parametrize("x", [-(2.0**60), -1e23, -sys.float_info.max, -9007199254740993.0])
@pytest.mark.parametrize("option", ["trunc_threshold", "sparse_epsilon"])
def test_run_option_values_use_shortest_digits(option, x):
    with pytest.raises(ValueError) as info:
        kv.run(kv.Circuit(1), **{option: x})
    assert f"(입력: {positional(x)})" in str(info.value)


def test_known_texts():
    assert positional(-(2.0**60)) == "-1152921504606847000"
    with pytest.raises(ValueError, match=r"got 100000000000000000000000$"):
        kv.NoiseChannel.bit_flip(1e23)
    with pytest.raises(ValueError, match="got 17976931348623157" + "0" * 292 + "$"):
        kv.NoiseChannel.bit_flip(sys.float_info.max)


def escaped(ch):
    named = {"\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0"}
    return named.get(ch, "\\u{%x}" % ord(ch))


CONTROLS = [chr(c) for c in list(range(0x20)) + [0x7F] + list(range(0x80, 0xA0))]


@pytest.mark.parametrize("option", ["precision", "backend"])
def test_control_characters_are_escaped_in_quoted_inputs(option):
    for ch in CONTROLS:
        with pytest.raises(ValueError) as info:
            kv.run(kv.Circuit(1), **{option: "a" + ch + "é"})
        assert f'"a{escaped(ch)}é"' in str(info.value), (hex(ord(ch)), str(info.value))


def test_c1_control_in_precision():
    with pytest.raises(ValueError) as info:
        kv.run(kv.Circuit(1), precision="\u0085")
    assert '(입력: "\\u{85}")' in str(info.value)


def test_printable_text_and_quotes_pass_through():
    with pytest.raises(ValueError) as info:
        kv.run(kv.Circuit(1), backend='x"\\\u00a0한')
    assert '"x\\"\\\\\u00a0한"' in str(info.value)
