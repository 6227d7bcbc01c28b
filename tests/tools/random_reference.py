#!/usr/bin/env python3
"""Independent reference for the random sequences and the sorting routines.

Written directly from the description of the generators (byte-stream kernel with its own output
rule, the 24-bit uniform value, the polar method with its spare value kept in single precision,
the two Poisson methods, the yes/no decisions, the small congruential generator) and of the
double-vector quicksort, without looking at the C++ code.  Running it prints the expected values
that tests/unit/support/random_test.cpp and sorting_test.cpp hold, so the tables can be
regenerated:  python3 tests/tools/random_reference.py
"""

import math
import struct


def f32(x):
    """Rounds a Python float (double) to single precision, round to nearest even."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Reference:
    def __init__(self):
        self.perm = {}      # sequence -> list of 256 ints
        self.ii = {}
        self.jj = {}
        self.seeded = set()
        self.spare = {}     # sequence -> single-precision spare normal value
        self.current = 0
        self.kind = 0
        # small congruential generator
        self.randomseed = 1
        self.randomtoskip = 0
        self.randomskipped = 0

    # --- kernel ---------------------------------------------------------------------------------
    def seed(self, s, n, sysparam19=0.0):
        assert 1 <= s <= 9
        low8 = lambda v: (v & 0xFFFFFFFF) & 0xFF
        key = [low8(7 * s + 11), low8(13 * n + 17), low8(19 * s + 23), low8(29 * n + 31),
               low8(37 * s + 41), low8(43 * n + 47), low8(53 * s + 59), low8(61 * n + 67)]
        key += [n % m for m in (13, 17, 19, 23, 29, 31, 37, 41)]
        keylen = 16
        if sysparam19 > 1.5 or (sysparam19 > 0.5 and n <= 2100):
            keylen = 8
        S = list(range(256))
        j = 0
        for i in range(256):
            j = (j + key[i % keylen] + S[i]) % 256
            S[i], S[j] = S[j], S[i]
        self.perm[s] = S
        self.ii[s] = 0
        self.jj[s] = 0
        self.seeded.add(s)

    def byte(self, s):
        S = self.perm[s]
        i = (self.ii[s] + 1) % 256
        j = (self.jj[s] + S[i]) % 256
        S[i], S[j] = S[j], S[i]
        self.ii[s] = i
        self.jj[s] = j
        return S[S[i] ^ S[j]]

    def uniform24(self, s):
        """The 24-bit numerator of the next uniform value of sequence s (1-8)."""
        assert 1 <= s <= 8 and s in self.seeded
        b1 = self.byte(s)
        b2 = self.byte(s)
        b3 = self.byte(s)
        return 65536 * b1 + 256 * b2 + b3

    def uniform(self, s):
        return self.uniform24(s) / 16777216.0

    # --- selection and start-up -------------------------------------------------------------------
    def select(self, s, n, sysparam19=0.0):
        assert 1 <= s <= 9
        self.current = s
        if n > 0:
            self.seed(s, n, sysparam19)
            self.spare.pop(s, None)

    def startup(self):
        for i in range(1, 9):
            self.select(i, i)
        self.kind = 1

    # --- distributions ----------------------------------------------------------------------------
    def normal(self, s):
        if s in self.spare:
            return self.spare.pop(s)
        while True:
            u1 = self.uniform(s)
            u2 = self.uniform(s)
            x = f32(2.0 * u1 - 1.0)          # held in single precision
            y = 2.0 * u2 - 1.0
            r = f32(x * x) + y * y           # x squared in single precision, y squared in double
            if 0.0 < r < 1.0:
                break
        f = math.sqrt(-2.0 * math.log(r) / r)
        self.spare[s] = f32(x * f)
        return y * f

    def poisson(self, mu, s):
        if mu < 10:
            limit = f32(math.exp(-mu))
            k = -1
            p = f32(1.0)
            while True:
                k += 1
                p = f32(p * self.uniform(s))
                if not p > limit:
                    break
            return k
        v = mu + math.sqrt(mu) * self.normal(s)
        k = math.floor(abs(v) + 0.5)
        k = k if v >= 0 else -k
        return 0 if k < 0 else k

    def draw(self, a, b):
        s = self.current
        if self.kind == 0:
            return a + (b - a) * self.uniform(s)
        if self.kind == 1:
            return b * self.normal(s) + a
        return float(self.poisson(a, s))

    def yesno(self, p):
        if p >= 1:
            return True
        if 9 not in self.seeded:
            self.seed(9, 9)
        return self.byte(9) / 256.0 < p

    # --- small congruential generator -------------------------------------------------------------
    def randu(self):
        self.randomseed = (7141 * self.randomseed + 54773) % 259200
        return f32(f32(float(self.randomseed)) * f32(3.858023e-6))


# --- sorting -----------------------------------------------------------------------------------------
def quick_sort(lst, order):
    """Sorts lst ascending, order follows the same exchanges.  1-based transcription."""
    L = [None] + list(lst)
    O = [None] + list(order)

    def step(left, right):
        if right - left > 5:
            p = L[(left + right) // 2]
            i = left - 1
            j = right + 1
            while True:
                i += 1
                while L[i] < p:
                    i += 1
                j -= 1
                while L[j] > p:
                    j -= 1
                if j <= i:
                    break
                L[i], L[j] = L[j], L[i]
                O[i], O[j] = O[j], O[i]
            if i == j:
                i = j + 1
            if left < j:
                step(left, j)
            if i < right:
                step(i, right)
        elif left < right:
            for i in range(left, right):
                for k in range(i + 1, right + 1):
                    if L[i] > L[k]:
                        L[i], L[k] = L[k], L[i]
                        O[i], O[k] = O[k], O[i]

    step(1, len(lst))
    return L[1:], O[1:]


def cxx_double(v):
    r = repr(float(v))
    if "e" not in r and "." not in r and "inf" not in r and "nan" not in r:
        r += ".0"
    return r


def main():
    out = []
    emit = out.append

    # Start-up: first uniform numerators of each of the sequences 1-8.
    ref = Reference()
    ref.startup()
    emit("// first five uniform numerators (value * 2^24) of sequences 1-8 after start-up")
    for s in range(1, 9):
        emit("{%d, {%s}}," % (s, ", ".join(str(ref.uniform24(s)) for _ in range(5))))

    # Sequence 9 seeded by the first yes/no decision: its first bytes.
    ref = Reference()
    ref.seed(9, 9)
    emit("// first ten bytes of sequence 9 seeded with 9")
    emit(", ".join(str(ref.byte(9)) for _ in range(10)))

    # Reseeding and key lengths.
    emit("// seed, sysparam19 -> first three uniform numerators of sequence 1")
    for n, sp in [(5, 0.0), (2100, 0.0), (2100, 1.0), (2101, 1.0), (2101, 2.0),
                  (21474835, 0.0), (21474835, 2.0)]:
        ref = Reference()
        ref.seed(1, n, sp)
        emit("{%d, %s, {%s}}," % (n, cxx_double(sp),
                                   ", ".join(str(ref.uniform24(1)) for _ in range(3))))
    emit("// sequence 3 seeded with 5 (the sequence number enters the key)")
    ref = Reference()
    ref.seed(3, 5)
    emit(", ".join(str(ref.uniform24(3)) for _ in range(3)))

    # Normal values: the first four of sequence 1 after start-up, and the spare of each pair.
    ref = Reference()
    ref.startup()
    emit("// first four normal values of sequence 1 after start-up")
    emit(", ".join(cxx_double(ref.normal(1)) for _ in range(4)))
    ref = Reference()
    ref.startup()
    emit("// one normal value of sequence 2, then the uniform numerator that follows")
    v = ref.normal(2)
    emit("%s, spare %s, next %d" % (cxx_double(v), cxx_double(ref.spare[2]), ref.uniform24(2)))

    # Poisson values.
    for mu in (9.99, 10.0, 3.0, 0.5, 250.0):
        ref = Reference()
        ref.startup()
        emit("// Poisson mean %s, sequence 4 after start-up: first eight" % mu)
        emit(", ".join(str(ref.poisson(mu, 4)) for _ in range(8)))
    # A seed whose first normal value drives mean 10 below -0.5: the result is 0.
    for n in range(1, 200000):
        ref = Reference()
        ref.seed(1, n)
        probe = Reference()
        probe.seed(1, n)
        z = probe.normal(1)
        if 10.0 + math.sqrt(10.0) * z < -0.5:
            emit("// seed %d of sequence 1: first normal %s gives Poisson(10) = %d"
                 % (n, cxx_double(z), ref.poisson(10.0, 1)))
            break

    # The current-sequence draws.
    ref = Reference()
    ref.startup()
    emit("// draws from the current sequence (8) after start-up: normal(5, 2) x3")
    emit(", ".join(cxx_double(ref.draw(5.0, 2.0)) for _ in range(3)))
    ref = Reference()
    ref.startup()
    ref.select(3, 0)
    ref.kind = 0
    emit("// uniform(-1, 3) x3 on sequence 3")
    emit(", ".join(cxx_double(ref.draw(-1.0, 3.0)) for _ in range(3)))
    ref.kind = 2
    emit("// then Poisson(4) x3 on sequence 3")
    emit(", ".join(cxx_double(ref.draw(4.0, 99.0)) for _ in range(3)))

    # Yes/no decisions.
    ref = Reference()
    emit("// yes/no with p = 0.5, twenty decisions from a fresh sequence 9")
    emit(", ".join("true" if ref.yesno(0.5) else "false" for _ in range(20)))
    ref = Reference()
    emit("// yes/no with p = 0.25, 0.75 alternating, twelve decisions")
    emit(", ".join("true" if ref.yesno(0.25 if k % 2 == 0 else 0.75) else "false"
                   for k in range(12)))

    # Small congruential generator.
    ref = Reference()
    emit("// randu: first five values (single precision)")
    emit(", ".join(cxx_double(ref.randu()) + "f" for _ in range(5)))

    # Sorting.
    emit("// quick_sort cases: keys, order -> keys, order")
    cases = [
        ([3, 1, 2], [30, 10, 20]),
        ([5, 5, 5, 5, 5, 5, 5, 5, 5, 5], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
        ([2, 1, 2, 1, 2, 1], [1, 2, 3, 4, 5, 6]),
        ([4, 2, 4, 1, 3, 2, 4, 1, 3, 2, 4, 1, 0, 2], list(range(1, 15))),
        ([9.5, -1, 3, 3, 7, -1, 0, 12, 3, 8, -4, 3, 6, 2, 2, 11, -1, 5, 3, 1],
         list(range(101, 121))),
    ]
    for keys, order in cases:
        k2, o2 = quick_sort(keys, order)
        emit("{{%s}, {%s}, {%s}, {%s}}," % (
            ", ".join(cxx_double(v) for v in keys), ", ".join(cxx_double(v) for v in order),
            ", ".join(cxx_double(v) for v in k2), ", ".join(cxx_double(v) for v in o2)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
