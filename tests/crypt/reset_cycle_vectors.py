#!/usr/bin/env python3
# Known answers for the transform and the check digest under the initial
# cycle table, written straight from their definitions and independent of the
# C++ code. TransformTest and DigestTest quote its output.
# Butterfly transform with Succ(v) = v+1 mod 65536.
def enc(buf, rounds=1, succ=lambda v: (v+1) & 0xFFFF):
    b = list(buf); n = len(b)
    for _ in range(rounds):
        s = 1
        while s < n:
            c = 0
            while c < n:
                j = c
                while j < c+s and j < n:
                    k = j+s if j+s < n else j+s-n
                    v = b[j] | (b[k] << 8)
                    w = succ(v)
                    b[j] = w & 0xFF; b[k] = w >> 8
                    j += 1
                c += 2*s
            s *= 2
    return bytes(b)
def digest(data, S=32, R=1):
    acc = [0]*S
    for off in range(0, len(data), S):
        blk = list(data[off:off+S]); blk += [0]*(S-len(blk))
        e = enc(blk, R)
        acc = [(a+x) & 0xFF for a, x in zip(acc, e)]
    return bytes(acc)
print(enc(bytes(5)).hex())
print(enc(bytes(3)).hex())
print(enc(bytes(range(7)), 2).hex())
print(enc(bytes([0xFF]*6), 1).hex())
print(digest(b"").hex())
print(digest(bytes(range(40))).hex())
print(digest(b"The quick brown fox jumps over the lazy dog").hex())
