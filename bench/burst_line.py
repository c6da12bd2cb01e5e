#!/usr/bin/env python3
"""burst_line: a paced pty relay whose line is wiped out for a while.

Two ptys (raw, 8 bits, linked at --a and --b), relayed both ways at --rate bytes/s. Once --after
bytes have gone A->B, every byte in both directions is replaced by a random one for --burst
seconds (a lightning strike, a modem retrain); before and after, the line is clean. Ends on
SIGTERM/SIGINT or after --max-seconds; prints what it damaged on stderr.

  burst_line.py --a /tmp/bA --b /tmp/bB --rate 11520 --after 60000 --burst 3 --seed 1
"""
import argparse, os, random, select, signal, sys, time, tty

p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
p.add_argument('--a', required=True)
p.add_argument('--b', required=True)
p.add_argument('--rate', type=float, default=11520)
p.add_argument('--after', type=int, default=60000, help='A->B bytes before the burst starts')
p.add_argument('--burst', type=float, default=3.0, help='seconds of noise')
p.add_argument('--seed', type=int, default=1)
p.add_argument('--max-seconds', type=float, default=0)
o = p.parse_args()

stop = False


def on_sig(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_sig)
signal.signal(signal.SIGINT, on_sig)

ends = []
for path in (o.a, o.b):
    m, s = os.openpty()
    tty.setraw(s)
    os.set_blocking(m, False)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    os.symlink(os.ttyname(s), path)
    ends.append((m, s, path))

rng = random.Random(o.seed)
# Per direction: bytes waiting, the time the line is free again, bytes relayed and damaged.
state = [dict(buf=bytearray(), free=0.0, sent=0, hit=0) for _ in range(2)]
burst_from = burst_to = None
start = time.monotonic()
while not stop and not (o.max_seconds and time.monotonic() - start > o.max_seconds):
    now = time.monotonic()
    waits = []
    for i, (m, _, _) in enumerate(ends):
        st = state[i]
        if len(st['buf']) < 4096:
            waits.append(m)
    r, _, _ = select.select(waits, [], [], 0.002)
    for i, (m, _, _) in enumerate(ends):
        if m in r:
            try:
                state[i]['buf'] += os.read(m, 4096 - len(state[i]['buf']))
            except (BlockingIOError, OSError):
                pass
    now = time.monotonic()
    for i in range(2):
        st = state[i]
        out_fd = ends[1 - i][0]
        if st['free'] < now - 0.01:
            st['free'] = now  # an idle line starts again from now
        n = 0
        while n < len(st['buf']) and st['free'] + 1.0 / o.rate <= now:
            st['free'] += 1.0 / o.rate
            n += 1
        if not n:
            continue
        chunk = bytearray(st['buf'][:n])
        if burst_from is None and i == 0 and st['sent'] + n >= o.after:
            burst_from, burst_to = now, now + o.burst
        if burst_from is not None and burst_from <= now < burst_to:
            for j in range(len(chunk)):
                chunk[j] = rng.randrange(256)
            st['hit'] += len(chunk)
        try:
            w = os.write(out_fd, bytes(chunk))
        except (BlockingIOError, OSError):
            w = 0
        del st['buf'][:w]
        st['sent'] += w

for m, s, path in ends:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
for i, name in enumerate(('A->B', 'B->A')):
    print(f'{name}: bytes={state[i]["sent"]} damaged={state[i]["hit"]}', file=sys.stderr)
