#!/usr/bin/env python3
"""Start-up: time from starting the sender to its first byte on the line, straight on a pty.

    bench/startup.py --build build [--runs 30] [--window hidden|normal]

`tarsel send -p zmodem -l PTY FILE` against `sz FILE` with the pty on its stdin and stdout, runs
interleaved, medians and quartiles in ms. Each run gets a fresh pty; the time runs from just
before the program is started to the first byte read from the pty's master side.
"""
import argparse, os, pty, select, shutil, statistics, subprocess, sys, tempfile, time


def first_byte_ms(argv, slave_on_stdio, env=None):
    master, slave = pty.openpty()
    name = os.ttyname(slave)
    argv = [a.replace("{PTY}", name) for a in argv]
    kw = dict(stdin=slave, stdout=slave) if slave_on_stdio else dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stderr=subprocess.DEVNULL, env=env, **kw)
    ms = None
    r, _, _ = select.select([master], [], [], 10)
    if r:
        ms = (time.perf_counter() - t0) * 1000
    p.kill()
    p.wait()
    os.close(master)
    os.close(slave)
    return ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--window", default="hidden")
    a = ap.parse_args()
    tarsel = os.path.join(os.path.abspath(a.build), "tarsel")
    sz = shutil.which("sz")
    if not sz:
        sys.exit("sz (lrzsz) is not installed")
    d = tempfile.mkdtemp()
    f = os.path.join(d, "small.bin")
    with open(f, "wb") as out:
        out.write(os.urandom(1024))
    cases = {
        "tarsel send": ([tarsel, "send", "-q", "--window", a.window, "-p", "zmodem", "-l", "{PTY}", f], False),
        "sz": ([sz, f], True),
    }
    times = {k: [] for k in cases}
    for _ in range(a.runs):
        for k, (argv, stdio) in cases.items():
            ms = first_byte_ms(argv, stdio)
            if ms is not None:
                times[k].append(ms)
    shutil.rmtree(d)
    med = {}
    for k, v in times.items():
        if not v:
            print(f"{k:12s} no first byte")
            continue
        q = statistics.quantiles(v, n=4)
        med[k] = statistics.median(v)
        print(f"{k:12s} first byte after {med[k]:6.2f} ms (quartiles {q[0]:.2f} .. {q[2]:.2f}, {len(v)} runs)")
    if len(med) == 2:
        print(f"ratio tarsel / sz: {med['tarsel send'] / med['sz']:.2f}")


if __name__ == "__main__":
    main()
