#!/usr/bin/env python3
"""Kermit side by side: ours, C-Kermit and gkermit in every pairing, on one relay, in one run.

For each line (linesim at 11,520 and 92,160 bytes/s, and an unthrottled socat pty pair) and each
pair (ours->ours, ours->C-Kermit, C-Kermit->ours, C-Kermit->C-Kermit, gkermit->gkermit,
ours->gkermit, gkermit->ours) one random binary file goes across with every side at its defaults
(tarsel: the Kermit extensions on; C-Kermit: its defaults with binary files, no flow control, no
carrier; gkermit: its defaults). The receiver starts first. Reported per run:

  eff     payload / (sender wall s x line bytes/s)   (rate lines only)
  MiB/s   payload / sender wall s
  CPU     user+sys seconds per MiB of each side (ours: tarsel with the tarsel-xfer it ran)

Every process runs under bench/rusage_exec. Usage:
  bench/kermit_bench.py [--build build] [--runs 1] [--rates 11520,92160,0] [--pairs ours-ours,...]
"""
import argparse, os, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Line, fmt, intact, launch, log, make_payload, print_table, read_ru, stop, wait_sides  # noqa: E402

KiB, MiB = 1024, 1024 * 1024
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CKERMIT = ('set carrier-watch off, set flow none, set parity none, set file type binary, set transfer mode manual, '
           'set file collision overwrite, set delay 0')
PAIRS = ['ours-ours', 'ours-ckermit', 'ckermit-ours', 'ckermit-ckermit', 'gkermit-gkermit', 'ours-gkermit',
         'gkermit-ours']
SIZE = {11520: 256 * KiB, 92160: 1 * MiB, 0: 8 * MiB}


def side(ctx, who, role, work, payload, ru, end):
    """(argv, cwd, tty or None) of one side."""
    d = os.path.join(work, 'snd' if role == 'send' else 'rcv')
    if who == 'ours':
        argv = [ctx.rusage, ru, ctx.tarsel, 'send' if role == 'send' else 'receive', '-p', 'kermit', '-l', end,
                '-b', '115200', '-q', '--fast']
        argv += [payload] if role == 'send' else ['-d', d, '--existing', 'overwrite']
        return argv, d, None
    if who == 'ckermit':
        what = f'send {payload}' if role == 'send' else 'receive'
        return [ctx.rusage, ru, 'kermit', '-Y', '-B', '-q', '-C', f'set line {end}, {CKERMIT}, {what}, exit'], d, None
    cmd = ['gkermit', '-q', '-s', payload] if role == 'send' else ['gkermit', '-q', '-r']
    return [ctx.rusage, ru] + cmd, d, end


def one_run(ctx, pair, rate):
    sender, receiver = pair.split('-')
    size = SIZE[rate]
    work = tempfile.mkdtemp(prefix='kbench-', dir=ctx.tmp)
    res = dict(pair=pair, rate=rate, size=size, ok=False)
    try:
        for d in ('snd', 'rcv'):
            os.mkdir(os.path.join(work, d))
        payload = os.path.join(work, 'snd', 'payload.bin')
        make_payload(payload, size, 20261221)
        line = Line(work, rate, 'linesim' if rate else 'socat')
        rus = {k: os.path.join(work, k + '.ru') for k in ('send', 'recv', 'send_srv', 'recv_srv')}
        procs = {}
        try:
            for role, who in (('recv', receiver), ('send', sender)):
                env = dict(os.environ)
                if who == 'ours':
                    wrapper = os.path.join(work, f'xfer-{role}.sh')
                    with open(wrapper, 'w') as f:
                        f.write(f'#!/bin/sh\nexec {ctx.rusage} {rus[role + "_srv"]} {ctx.xfer} "$@"\n')
                    os.chmod(wrapper, 0o755)
                    env['TARSEL_XFER'] = wrapper
                argv, cwd, tty = side(ctx, who, role, work, payload, rus[role], line.a if role == 'send' else line.b)
                procs[role] = launch(argv, cwd, tty, env, os.path.join(work, role + '.log'))
                if role == 'recv':
                    time.sleep(0.5)
            wait_sides(procs, 120 + (4 * size / rate if rate else 60), 15)
            res['hung'] = [r for r, p in procs.items() if p.poll() is None]
            for p in procs.values():
                stop(p)
                p._log.close()
        finally:
            line.close()
        res['ok'], res['verdict'] = intact(os.path.join(work, 'rcv'), payload, False)
        ru = {k: read_ru(p) for k, p in rus.items()}
        wall = ru['send']['wall'] if ru['send'] else None
        res['wall'] = wall
        res['eff'] = size / (wall * rate) if (wall and rate and res['ok']) else None
        res['mibs'] = size / MiB / wall if (wall and res['ok']) else None

        # rusage_exec counts a process and the children it reaped: tarsel's figure holds its
        # tarsel-xfer too (the server's own file is kept for a look at the split).
        def cpu(key):
            return (ru[key]['user'] + ru[key]['sys']) / (size / MiB) if ru[key] else None
        res['cpu_send'] = cpu('send')
        res['cpu_recv'] = cpu('recv')
        if not res['ok'] or res['hung']:
            log(f'  ! {pair} rate={rate}: {res["verdict"]} hung={res["hung"]} (kept {work})')
            work = None
        return res
    finally:
        if work and not ctx.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(REPO, 'build'))
    ap.add_argument('--runs', type=int, default=1)
    ap.add_argument('--rates', default='11520,92160,0', help='bytes/s, 0 = unthrottled pty (sizes 256 KiB, 1 MiB, 8 MiB)')
    ap.add_argument('--pairs', default=','.join(PAIRS))
    ap.add_argument('--keep', action='store_true')
    o = ap.parse_args()

    class Ctx:
        pass
    ctx = Ctx()
    b = os.path.abspath(o.build)
    ctx.tarsel, ctx.xfer, ctx.rusage = (os.path.join(b, 'tarsel'), os.path.join(b, 'tarsel-xfer'),
                                       os.path.join(b, 'bench', 'rusage_exec'))
    ctx.keep = o.keep
    for p in (ctx.tarsel, ctx.xfer, ctx.rusage):
        if not os.access(p, os.X_OK):
            sys.exit(f'kermit_bench: {p} is missing: build first')
    missing = [t for t in ('socat', 'gkermit', 'kermit') if not shutil.which(t)]
    if missing:
        sys.exit('kermit_bench: missing peers: ' + ' '.join(missing))
    ctx.tmp = tempfile.mkdtemp(prefix='tarsel-kbench-')
    print(f'# Kermit pairs  {time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}  '
          f'load {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs')
    try:
        for rate in [int(float(r)) for r in o.rates.split(',')]:
            rows = []
            for pair in o.pairs.split(','):
                runs = [one_run(ctx, pair, rate) for _ in range(o.runs)]
                good = [r for r in runs if r['ok']]

                def med(k):
                    v = [r[k] for r in good if r.get(k) is not None]
                    return statistics.median(v) if v else None
                rows.append([pair.replace('-', '->'), f'{len(good)}/{len(runs)}', fmt(med('wall'), 2),
                             fmt(med('eff'), 3), fmt(med('mibs'), 3), fmt(med('cpu_send'), 3), fmt(med('cpu_recv'), 3)])
            line = f'linesim {rate} B/s' if rate else 'unthrottled pty'
            print(f'\n## {line}, {SIZE[rate] // KiB} KiB random')
            print_table(['pair', 'ok', 'sender wall s', 'eff', 'MiB/s', 'CPU s/MiB send', 'CPU s/MiB recv'], rows)
    finally:
        if not o.keep:
            shutil.rmtree(ctx.tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
