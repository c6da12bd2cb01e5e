#!/usr/bin/env python3
"""zm_noise.py: ZModem batches on a noisy simulated line, files delivered per pairing.

Each run: linesim at RATE bytes/s with byte corruption P and a seed, the receiver on end B started
first, the sender on end A 0.3 s later, a batch of 3,000 B + 33 B + an empty file; a file counts
as delivered when the receiver holds it byte for byte. lrzsz runs as a black box: rz on a
socketpair bridged by socat, sz straight on the pty (a socketpair would let it run far ahead of
the line).

  bench/zm_noise.py --tarsel build/tarsel [--rates 3e-3,2e-3] [--seeds 8] [--pairings ...] [--jobs 8]

Pairings: tarsel-rz, sz-rz, sz-tarsel, tarsel-tarsel. Prints one line per pairing and error rate.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LINESIM = os.path.join(HERE, "..", "tools", "linesim.py")
FILES = [("a.bin", 3000), ("b.bin", 33), ("empty.bin", 0)]


def one_run(tarsel, pairing, p, seed, rate, limit_s):
    top = tempfile.mkdtemp(prefix="zmnoise")
    snd, rcv = os.path.join(top, "snd"), os.path.join(top, "rcv")
    os.makedirs(snd)
    os.makedirs(rcv)
    rng = random.Random(seed * 7919 + 1)
    for name, size in FILES:
        with open(os.path.join(snd, name), "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(size)))
    a, b = os.path.join(top, "A"), os.path.join(top, "B")
    sim = subprocess.Popen([sys.executable, LINESIM, "--a", a, "--b", b, "--rate", str(rate), "--corrupt", str(p),
                            "--seed", str(seed)], stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(a) and os.path.exists(b):
            break
        time.sleep(0.02)
    sender, receiver = pairing.split("-")
    names = [n for n, _ in FILES]
    if receiver == "rz":
        rx = subprocess.Popen(["socat", "-b65536", "GOPEN:%s,raw,echo=0" % b, "EXEC:rz -q"], cwd=rcv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        rx = subprocess.Popen([tarsel, "receive", "-p", "zmodem", "-l", b, "-d", rcv, "-q"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.3)
    if sender == "sz":
        line = open(a, "r+b", buffering=0)
        tx = subprocess.Popen(["sz", "-q"] + names, cwd=snd, stdin=line, stdout=line, stderr=subprocess.DEVNULL)
        line.close()
    else:
        tx = subprocess.Popen([tarsel, "send", "-p", "zmodem", "-l", a, "-q"] + names, cwd=snd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    start = time.monotonic()
    reason = ""
    for proc in (tx, rx):
        left = max(1.0, limit_s - (time.monotonic() - start))
        try:
            _, err = proc.communicate(timeout=left)
            if err and proc.returncode != 0:
                reason += err.decode("latin1").strip().splitlines()[-1] + " | "
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            reason += "killed | "
    seconds = time.monotonic() - start
    sim.send_signal(signal.SIGTERM)
    sim.wait()
    delivered = 0
    for name, _ in FILES:
        got = os.path.join(rcv, name)
        if os.path.exists(got) and open(got, "rb").read() == open(os.path.join(snd, name), "rb").read():
            delivered += 1
    shutil.rmtree(top, ignore_errors=True)
    return pairing, p, seed, delivered, seconds, reason


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarsel", required=True)
    ap.add_argument("--rates", default="3e-3,2e-3", help="byte error rates")
    ap.add_argument("--seeds", type=int, default=8)
    ap.add_argument("--rate", type=int, default=11520, help="line bytes/s")
    ap.add_argument("--pairings", default="tarsel-rz,sz-rz,sz-tarsel")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--limit", type=float, default=300, help="seconds a run may take")
    args = ap.parse_args()
    runs = [(pr, float(p), seed) for pr in args.pairings.split(",") for p in args.rates.split(",")
            for seed in range(1, args.seeds + 1)]
    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(one_run, os.path.abspath(args.tarsel), pr, p, seed, args.rate, args.limit)
                   for pr, p, seed in runs]
        for f in concurrent.futures.as_completed(futures):
            pr, p, seed, delivered, seconds, reason = f.result()
            print("%-14s p=%g seed=%d: %d/3 in %.1f s %s" % (pr, p, seed, delivered, seconds, reason), flush=True)
            results.setdefault((pr, p), []).append((delivered, seconds))
    for (pr, p), rs in sorted(results.items()):
        total = sum(d for d, _ in rs)
        print("%-14s p=%g: %d/%d files delivered, median %.1f s" %
              (pr, p, total, 3 * len(rs), sorted(s for _, s in rs)[len(rs) // 2], ))


if __name__ == "__main__":
    main()
