#!/usr/bin/python3
"""kelsor.convert against the program on the same bytes, and the cost of one call.

    PYTHONPATH=build/python-release/python /usr/bin/python3 bench/python_bench.py build/python-release/kelsor

Prints, for a corpus of --mib MiB (the C++ benchmark's generator of bench/corpus.h, its first
4 MiB repeated), the medians of alternating runs of `kelsor.convert(data)` and of
`kelsor -q -c FILE > /dev/null` and their ratio, then the time of one call for small inputs.
Run it on a Release build; it is a benchmark, never a test.
"""

import argparse
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time

import kelsor

MASK = (1 << 64) - 1


class Rng:
    """bench/corpus.h's xorshift: the same seed gives the same bytes."""

    def __init__(self, seed):
        self.s = (seed * 0x9E3779B97F4A7C15 + 1) & MASK

    def below(self, n):
        s = self.s
        s ^= (s << 13) & MASK
        s ^= s >> 7
        s ^= (s << 17) & MASK
        self.s = s
        return ((s >> 16) & 0xFFFFFFFF) % n


WORDS = [b"the", b"Kelsor", b"GB2312", b"text", b"file", b"Version", b"data", b"of"]
MARKUP = [b"\\bf{", b"}", b"\\par.", b"\\it{", b"\\\\", b"\\{", b"\\}", b"\\%", b"\\|", b"|",
          b"\\\xd7\xd6=15.", b"\\\xd7\xd6=58.", b"\\\xd7\xd6=00."]


def make_corpus(size, seed=1):
    """bench/corpus.h's make_corpus(): two thirds GB2312 characters, the rest ASCII, markup, CR LF."""
    rng = Rng(seed)
    s = bytearray()
    while len(s) < size:
        chars = 10 + rng.below(51)
        done = 0
        while done < chars:
            if rng.below(20) < 11:
                run = 1 + rng.below(6)
                for _ in range(run):
                    row = rng.below(40)
                    s.append(0xB0 + row)
                    s.append(0xA1 + rng.below(89 if row == 39 else 94))
                done += run
            else:
                kind = rng.below(16)
                if kind < 7:
                    s += WORDS[rng.below(8)] + b" "
                elif kind < 10:
                    s += str(rng.below(100000)).encode()
                elif kind < 14:
                    s.append(b",.;:!?()-"[rng.below(9)])
                else:
                    s += MARKUP[rng.below(13)]
                done += 1
        s += b"\r\n"
    return bytes(s[:size])


def corpus_of(size):
    piece = make_corpus(4 << 20)
    piece = piece[: piece.rindex(b"\r\n") + 2]  # whole lines, so that the copies join as text does
    return (piece * (size // len(piece) + 1))[:size]


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def per_call(call, budget=0.5):
    """Seconds of one call, from the best of five rounds of about `budget` each."""
    n = 1
    while seconds(lambda: [call() for _ in range(n)]) < budget / 10:
        n *= 2
    return min(seconds(lambda: [call() for _ in range(n)]) for _ in range(5)) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the kelsor program of the same build")
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    data = corpus_of(args.mib << 20)
    print(f"kelsor {kelsor.__version__}, {args.mib} MiB corpus, {args.runs} alternating runs, "
          f"{os.cpu_count()} processors; medians")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "CORPUS.TXT")
        with open(path, "wb") as f:
            f.write(data)
        print("| What | module s | program s | ratio |\n|---|---|---|---|")
        for name, keywords, options in [("GB2312 to GB2312", {}, []), ("GB2312 to UTF-8", {"to": "utf-8"}, ["-t", "utf-8"])]:
            command = [args.program, "-q", *options, "-c", path]
            module, program = [], []
            subprocess.run(command, stdout=subprocess.DEVNULL, check=False)  # the file in the page cache
            for _ in range(args.runs):
                gc.collect()
                module.append(seconds(lambda: kelsor.convert(data, **keywords)))
                program.append(seconds(lambda: subprocess.run(command, stdout=subprocess.DEVNULL, check=False)))
            m, p = statistics.median(module), statistics.median(program)
            print(f"| {name}: `kelsor.convert(data)` / `kelsor -q -c FILE > /dev/null` | {m:.3f} | {p:.3f} | {m / p:.2f} |")

    # One call's cost: an empty input is the call alone (arguments, options, the bytes made);
    # a 4 KiB one adds its conversion.
    small = data[: 4 << 10]
    empty_call = per_call(lambda: kelsor.convert(b""))
    small_call = per_call(lambda: kelsor.convert(small))
    print(f"\none call: 0 bytes {empty_call * 1e6:.1f} µs, 4 KiB {small_call * 1e6:.1f} µs "
          f"(its conversion {(small_call - empty_call) * 1e6:.1f} µs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
