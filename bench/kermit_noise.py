#!/usr/bin/env python3
"""Kermit on noisy lines: how often each pairing completes, and how long it takes.

Pairs (sender->receiver) of ours (tarsel with its defaults), C-Kermit (its defaults, binary files)
and gkermit (its defaults), next to C-Kermit -> C-Kermit, over three lines at 11,520 B/s:
linesim with 3e-5 and with 1e-4 of the bytes damaged, and burst_line.py, whose line is clean but
for a 3 s burst of noise once 60,000 bytes have gone. A 256 KiB random file; every run on a fresh
line of its own, runs in parallel; seeds 1..N. A run counts as a success when the receiver holds
the identical file (and the sender exited 0).

  bench/kermit_noise.py [--build build] [--seeds 5] [--jobs 10] [--pairs ours-ckermit,...]
"""
import argparse, concurrent.futures, os, shutil, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench import LINESIM, intact, launch, log, make_payload, print_table, stop, wait_links, wait_sides  # noqa: E402

REPO = os.path.dirname(HERE)
CKERMIT = ('set carrier-watch off, set flow none, set parity none, set file type binary, set transfer mode manual, '
           'set file collision overwrite, set delay 0')
PAIRS = ['ours-ours', 'ours-ckermit', 'ckermit-ours', 'ours-gkermit', 'gkermit-ours', 'ckermit-ckermit']
LINES = ['3e-5', '1e-4', 'burst']
RATE, SIZE = 11520, 256 * 1024


def side(ctx, who, role, work, payload, end):
    d = os.path.join(work, 'snd' if role == 'send' else 'rcv')
    if who == 'ours':
        argv = [ctx.tarsel, 'send' if role == 'send' else 'receive', '-p', 'kermit', '-l', end, '-q']
        argv += [payload] if role == 'send' else ['-d', d, '--existing', 'overwrite']
        return argv, d, None
    if who == 'ckermit':
        what = f'send {payload}' if role == 'send' else 'receive'
        return ['kermit', '-Y', '-B', '-q', '-C', f'set line {end}, {CKERMIT}, {what}, exit'], d, None
    return (['gkermit', '-q', '-s', payload] if role == 'send' else ['gkermit', '-q', '-r']), d, end


def one_run(ctx, pair, line, seed):
    sender, receiver = pair.split('-')
    work = tempfile.mkdtemp(prefix='knoise-', dir=ctx.tmp)
    res = dict(pair=pair, line=line, seed=seed, ok=False, wall=None)
    for d in ('snd', 'rcv'):
        os.mkdir(os.path.join(work, d))
    payload = os.path.join(work, 'snd', 'payload.bin')
    make_payload(payload, SIZE, 1000 + seed)
    a, b = os.path.join(work, 'lineA'), os.path.join(work, 'lineB')
    if line == 'burst':
        cmd = [sys.executable, os.path.join(HERE, 'burst_line.py'), '--a', a, '--b', b, '--rate', str(RATE),
               '--after', '60000', '--burst', '3', '--seed', str(seed)]
    else:
        cmd = [sys.executable, LINESIM, '--a', a, '--b', b, '--rate', str(RATE), '--corrupt', line,
               '--seed', str(seed), '--skip', '600']
    err = open(os.path.join(work, 'line.log'), 'w')
    lp = subprocess.Popen(cmd, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
    procs = {}
    try:
        if not wait_links([a, b]):
            res['verdict'] = 'line did not come up'
            return res
        time.sleep(0.05)
        for role, who in (('recv', receiver), ('send', sender)):
            argv, cwd, tty = side(ctx, who, role, work, payload, a if role == 'send' else b)
            procs[role] = launch(argv, cwd, tty, dict(os.environ), os.path.join(work, role + '.log'))
            if role == 'recv':
                time.sleep(0.5)
        t0 = time.monotonic()
        wait_sides({'send': procs['send']}, 400, 0)
        res['wall'] = time.monotonic() - t0
        wait_sides(procs, 15, 15)
        send_rc = procs['send'].poll()
        for p in procs.values():
            stop(p)
            p._log.close()
        ok, res['verdict'] = intact(os.path.join(work, 'rcv'), payload, False)
        res['ok'] = ok and send_rc == 0
        res['false_success'] = send_rc == 0 and not ok
        if not res['ok']:
            log(f'  ! {pair} {line} seed {seed}: sender rc {send_rc}, {res["verdict"]} (kept {work})')
            work = None
        return res
    finally:
        for p in procs.values():
            stop(p)
        stop(lp)
        err.close()
        if work and not ctx.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(REPO, 'build'))
    ap.add_argument('--seeds', type=int, default=5)
    ap.add_argument('--jobs', type=int, default=10)
    ap.add_argument('--pairs', default=','.join(PAIRS))
    ap.add_argument('--lines', default=','.join(LINES))
    ap.add_argument('--keep', action='store_true')
    o = ap.parse_args()

    class Ctx:
        pass
    ctx = Ctx()
    ctx.tarsel = os.path.join(os.path.abspath(o.build), 'tarsel')
    ctx.keep = o.keep
    if not os.access(ctx.tarsel, os.X_OK):
        sys.exit(f'kermit_noise: {ctx.tarsel} is missing: build first')
    missing = [t for t in ('kermit', 'gkermit') if not shutil.which(t)]
    if missing:
        sys.exit('kermit_noise: missing peers: ' + ' '.join(missing))
    ctx.tmp = tempfile.mkdtemp(prefix='tarsel-knoise-')
    jobs = [(p, l, s) for l in o.lines.split(',') for p in o.pairs.split(',') for s in range(1, o.seeds + 1)]
    print(f'# Kermit on noisy lines  {time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}  '
          f'{SIZE // 1024} KiB at {RATE} B/s, seeds 1..{o.seeds}, {o.jobs} runs at a time, load {os.getloadavg()[0]:.1f}')
    try:
        with concurrent.futures.ThreadPoolExecutor(o.jobs) as ex:
            results = list(ex.map(lambda j: one_run(ctx, *j), jobs))
        for line in o.lines.split(','):
            rows = []
            for pair in o.pairs.split(','):
                runs = [r for r in results if r['pair'] == pair and r['line'] == line]
                good = [r['wall'] for r in runs if r['ok']]
                false = sum(1 for r in runs if r.get('false_success'))
                rows.append([pair.replace('-', '->'), f'{len(good)}/{len(runs)}',
                             f'{statistics.median(good):.1f}' if good else '-',
                             f'{min(good):.1f}-{max(good):.1f}' if good else '-', str(false)])
            name = 'a 3 s burst after 60,000 bytes' if line == 'burst' else f'{line} of the bytes damaged'
            print(f'\n## {name}')
            print_table(['pair', 'ok', 'median s (ok runs)', 'range s', 'success claimed, file wrong'], rows)
    finally:
        if not o.keep:
            shutil.rmtree(ctx.tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
