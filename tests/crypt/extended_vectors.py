#!/usr/bin/env python3
# Known answers for the 80-bit extended arithmetic, computed with exact
# rationals from the format's definition (64-bit significand, exponent bias
# 16383, subnormals below biased exponent 1, round to nearest with ties to
# even), independent of the C++ code. ExtendedTest quotes its output.
from fractions import Fraction as F

BIAS = 16383

def value(se, sig):
    e = se & 0x7FFF
    v = F(sig) * F(2) ** ((e if e else 1) - BIAS - 63)
    return -v if se & 0x8000 else v

def nearest(q):
    """Rounds q to an integer, ties to even."""
    n = q.numerator // q.denominator
    r = q - n
    if r > F(1, 2) or (r == F(1, 2) and n % 2):
        n += 1
    return n

def to_ext(v, negative_zero=False):
    if v == 0:
        return (0x8000 if negative_zero else 0, 0)
    sign = 0x8000 if v < 0 else 0
    a = abs(v)
    e = 0
    while a >= F(2) ** (e + 64):
        e += 1
    while a < F(2) ** (e + 63):
        e -= 1
    biased = e + BIAS + 63
    if biased < 1:
        e = 1 - BIAS - 63
        biased = 0
    n = nearest(a / F(2) ** e)
    if n == 2 ** 64:
        n //= 2
        biased += 1
    if biased == 0 and n >= 2 ** 63:
        biased = 1
    if biased >= 0x7FFF:
        return "overflow"
    if n == 0:
        return (sign, 0)
    return (sign | biased, n)

def to_double(v):
    """The binary64 bits of v rounded to nearest, ties to even."""
    if v == 0:
        return 0
    sign = 1 << 63 if v < 0 else 0
    a = abs(v)
    e = 0
    while a >= F(2) ** (e + 53):
        e += 1
    while a < F(2) ** (e + 52):
        e -= 1
    e = max(e, -1074)
    n = nearest(a / F(2) ** e)
    if n == 2 ** 53:
        n //= 2
        e += 1
    biased = e + 1075 if n >= 2 ** 52 else 0
    if biased >= 0x7FF:
        return "overflow"
    return sign | (biased << 52) | (n & ((1 << 52) - 1))

ONE = (0x3FFF, 1 << 63)
def ext(v):
    return to_ext(F(v))

cases = [
    # op, a, b, what it shows
    ("+", ONE, (0x3FFF - 64, 1 << 63), "1 + 2^-64: a tie, stays at the even 1"),
    ("+", (0x3FFF, (1 << 63) | 1), (0x3FFF - 64, 1 << 63), "(1 + 2^-63) + 2^-64: a tie, up to even"),
    ("+", (0x3FFF, 2 ** 64 - 1), (0x3FFF - 64, 1 << 63), "(2 - 2^-63) + 2^-64: carries into the exponent"),
    ("+", ONE, (0x3FFF - 64, (1 << 63) | 1), "1 + 2^-64 + 2^-127: just above a tie, up"),
    ("-", ONE, (0x3FFF - 65, 1 << 63), "1 - 2^-65: a tie between 1 - 2^-64 and 1"),
    ("-", ONE, (0x3FFF - 65, 3 << 62), "1 - 3 * 2^-66: just below the tie"),
    ("-", ONE, (0x3FFF - 200, 1 << 63), "1 - 2^-200: far below, rounds back to 1"),
    ("+", (0x3FFF, 2 ** 64 - 1), (0x3FFF - 200, 1 << 63), "(2 - 2^-63) + 2^-200"),
    ("-", (0x4008, 0xF9D0000000000000), (0x4008, 0xF9CFFFFFFFFFFFFF), "cancellation to one ulp"),
    ("+", (0, 2 ** 63 - 1), (0, 1), "two subnormals add up to the smallest normal"),
    ("-", (1, (1 << 63) | 1), (1, 1 << 63), "a difference of normals that is subnormal"),
    ("*", (0x3FFF, (1 << 63) | 1), (0x3FFF, (1 << 63) | 1), "(1 + 2^-63)^2: the 2^-126 is dropped"),
    ("*", (0x3FFF, (1 << 63) | (1 << 31)), (0x3FFF, (1 << 63) | (1 << 31)), "(1 + 2^-32)^2: a tie, stays even"),
    ("*", (0x3FFF, (1 << 63) | (3 << 30)), (0x3FFF, (1 << 63) | (1 << 32)), "a tie that rounds up"),
    ("*", (0x3FFF, 2 ** 64 - 1), (0x3FFF, 2 ** 64 - 1), "(2 - 2^-63)^2"),
    ("*", (0x3FFF - 16000, 1 << 63), (0x3FFF - 400, 1 << 63), "2^-16400: subnormal, exact"),
    ("*", (0x2000, (1 << 63) | 1), (0x1FFE, (1 << 63) | 1), "a subnormal just above a tie, up"),
    ("*", (0x3FFF - 16000, 1 << 63), (0x3FFF - 446, 1 << 63), "half the smallest subnormal: ties to 0"),
    ("*", (0x3FFF - 16000, 3 << 62), (0x3FFF - 446, 1 << 63), "0.75 of the smallest subnormal: up to it"),
    ("*", (0x8000 | 0x3FFF, 1 << 63), (0, 5), "a negative subnormal"),
    ("*", (0x3FFF - 16000, 2 ** 64 - 1), (0x3FFF - 383, 1 << 63), "a tie just below the smallest normal rounds up to it"),
    ("/", ONE, (0x4000, 3 << 62), "1/3"),
    ("/", (0x4000, 1 << 63), (0x4000, 3 << 62), "2/3"),
    ("/", (0x8000 | 0x3FFF, 1 << 63), (0x4001, 7 << 61), "-1/7"),
    ("/", (0x3FFD, 0xA2F9836E4E441529), (0x3FF5, 0x83126E978D4FDF3B), "seed A over seed B"),
    ("/", (0x3FFF, 2 ** 64 - 1), (0x3FFF, (1 << 63) | 1), "(2 - 2^-63) / (1 + 2^-63)"),
    ("/", (0x3FFF - 16380, 1 << 63), (0x3FFF + 20, 1 << 63), "2^-16400: a subnormal quotient"),
    ("/", (0, 3 << 45), (0x3FFF + 46, 1 << 63), "1.5 times the smallest subnormal: a tie, up to even"),
    ("/", (0x3FFF - 16000, 1 << 63), (0x3FFF + 16000, 1 << 63), "underflows to zero"),
    ("/", (0, 3), (0x3FFF, 3 << 62), "a subnormal over 1.5"),
]

print("// op, a, b, result")
for op, a, b, note in cases:
    x, y = value(*a), value(*b)
    exact = {"+": x + y, "-": x - y, "*": x * y, "/": x / y}[op]
    r = to_ext(exact)
    print(f"{{'{op}', 0x{a[0]:04X}, 0x{a[1]:016X}ull, 0x{b[0]:04X}, 0x{b[1]:016X}ull, "
          f"0x{r[0]:04X}, 0x{r[1]:016X}ull}}, // {note}")

print("// ToDouble: extended, double bits")
doubles = [
    ((0x3FFF, 0x8000000000000400), "1 + 2^-53: a tie, down to 1"),
    ((0x3FFF, 0x8000000000000C00), "1 + 3 * 2^-53: a tie, up"),
    ((0x3FFF, 0xFFFFFFFFFFFFFC00), "2 - 2^-53: a tie that carries into the exponent"),
    ((0x3FFF - 1074, 3 << 62), "1.5 * 2^-1074: a subnormal tie, up to 2^-1073"),
    ((0x3FFF - 1075, 1 << 63), "2^-1075: a tie between 0 and the smallest subnormal"),
    ((0x3FFF - 1075, (1 << 63) | 1), "just above it"),
    ((0x3FFF - 1023, 0xFFFFFFFFFFFFFFFF), "rounds up to the smallest normal double"),
    ((0x3FFF + 1023, 0xFFFFFFFFFFFFFBFF), "just below the overflow: the largest double"),
    ((0x3FFD, 0xA2F9836E4E441529), "seed A"),
]
for x, note in doubles:
    print(f"{{0x{x[0]:04X}, 0x{x[1]:016X}ull, 0x{to_double(value(*x)):016X}ull}}, // {note}")
