#!/usr/bin/env python3
"""Scale benchmark: many complete transfer sessions at once on a small CPU budget.

  bench/scale.py [--build build] [-n 32] [-p zmodem,kermit] [--size 262144] [--rate 11520]
                  [--cpus 0,1] [--pacing on|off|both] [--line loop|pair] [--json FILE]

N sessions (default 32) start together, each with its own line, its own random file and its own
receive directory; the received file is compared byte for byte with the one sent.

--line loop: each session is one `tarsel loop --rate RATE`: our sender and receiver
    servers on the loop's virtual cable, paced by the relay inside that tarsel process. Everything
    (tarsel and its two tarsel-xfer servers) runs under `taskset -c CPUS`, relay included.
--line pair (default): each session is `tarsel receive` and `tarsel send` (one 0.3 s first, --first) on their
    own tools/linesim.py relay. The hosts and servers run under `taskset -c CPUS`; the
    relays stand in for the hardware and run OUTSIDE the budget, on the other cores. Their CPU is
    shown on its own line and is not part of "our CPU".

Every process of ours runs under bench/rusage_exec (the host directly, each server through
TARSEL_XFER): user+sys CPU, wall time and max RSS from wait4. A host's figure includes the servers
it reaped, so a host's own CPU is its figure minus its servers'.
  our CPU      = user+sys of every tarsel host and every tarsel-xfer server, all sessions
  CPU s/MiB    = our CPU / MiB of payload moved by the intact sessions' share (all sessions' payload)
  wall         = first start to last exit
  session eff  = payload / (session wall x RATE); session wall = the loop process's wall (loop) or
                 from the later start of the pair to the sender host's exit (pair)
  server RSS   = the largest max RSS of any one tarsel-xfer
Run by hand, never as a test; figures move with the machine's load (printed in the header).
"""
import argparse, glob, json, os, shutil, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
LINESIM = os.path.normpath(os.path.join(REPO, 'tools', 'linesim.py'))
KiB, MiB = 1024, 1024 * 1024
ALL = ['xmodem', 'xmodem-crc', 'xmodem-1k', 'ymodem', 'ymodem-g', 'zmodem', 'kermit', 'bplus']
PADDED = ('xmodem', 'xmodem-crc', 'xmodem-1k')  # 128/1024-byte blocks: the tail may be padded with ^Z

sys.path.insert(0, HERE)
from bench import intact, fmt, log, make_payload, print_table, read_ru, stop  # noqa: E402  (the suite's own helpers)


def cpu(ru):
    return ru['user'] + ru['sys'] if ru else 0.0


class Session:
    """One complete transfer with its own line, file and directories."""

    def __init__(self, ctx, idx, proto, fast):
        self.ctx, self.idx, self.proto, self.fast = ctx, idx, proto, fast
        self.work = os.path.join(ctx.tmp, f'{proto}-{"fast" if fast else "paced"}-{idx:03d}')
        os.makedirs(self.work)
        self.snd, self.rcv = os.path.join(self.work, 'snd'), os.path.join(self.work, 'rcv')
        os.mkdir(self.snd)
        os.mkdir(self.rcv)
        self.payload = os.path.join(self.snd, f'payload-{idx:03d}.bin')
        make_payload(self.payload, ctx.size, ctx.seed + idx)
        # The server wrapper: one rusage file per server process; the receiving server runs in the
        # receive directory, the sending one in the session's directory (the host's cwd).
        self.wrapper = os.path.join(self.work, 'xfer.sh')
        with open(self.wrapper, 'w') as f:
            f.write('#!/bin/sh\n'
                    f'if [ "$PWD" = "{self.rcv}" ]; then role=recv; else role=send; fi\n'
                    f'exec {ctx.rusage} {self.work}/srv-$role-$$.ru {ctx.xfer} "$@"\n')
        os.chmod(self.wrapper, 0o755)
        self.procs = {}   # role -> Popen
        self.logs = []
        self.line = None

    def _launch(self, role, argv, budget=True):
        lf = open(os.path.join(self.work, role + '.log'), 'w')
        self.logs.append(lf)
        env = dict(os.environ, TARSEL_XFER=self.wrapper)
        if budget:
            argv = ['taskset', '-c', self.ctx.cpus] + argv
        elif self.ctx.other_cpus:
            argv = ['taskset', '-c', self.ctx.other_cpus] + argv
        p = subprocess.Popen(argv, cwd=self.work, stdin=subprocess.DEVNULL, stdout=lf, stderr=lf, env=env,
                             start_new_session=True)
        p.t0 = time.monotonic()
        self.procs[role] = p
        return p

    def ru(self, role):
        return os.path.join(self.work, role + '.ru')

    def start_line(self):
        """pair mode: the session's relay, outside the budget, itself under rusage_exec."""
        self.a, self.b = os.path.join(self.work, 'lineA'), os.path.join(self.work, 'lineB')
        self._launch('line', [self.ctx.rusage, self.ru('line'), sys.executable, LINESIM, '--a', self.a,
                              '--b', self.b, '--rate', str(self.ctx.rate)], budget=False)

    def line_up(self):
        return os.path.exists(self.a) and os.path.exists(self.b)

    def start_loop(self):
        c = self.ctx
        argv = [c.rusage, self.ru('host'), c.tarsel, 'loop', '-p', self.proto, '-q', '-d', self.rcv,
                '--rate', str(c.rate)] + ([] if self.fast else ['--paced']) + [self.payload]
        self._launch('host', argv)

    def start_side(self, role):
        c = self.ctx
        baud = str(c.rate * 10)
        if role == 'recv':
            argv = [c.rusage, self.ru('recv'), c.tarsel, 'receive', '-p', self.proto, '-l', self.b, '-b', baud,
                    '-q', '-d', self.rcv, '--existing', 'overwrite']
        else:
            argv = [c.rusage, self.ru('send'), c.tarsel, 'send', '-p', self.proto, '-l', self.a, '-b', baud,
                    '-q', self.payload]
        if not self.fast:
            argv.append('--paced')
        self._launch(role, argv)

    def ours(self):
        return {k: p for k, p in self.procs.items() if k != 'line'}

    def done(self):
        return all(p.poll() is not None for p in self.ours().values())

    def finish(self):
        for role, p in self.procs.items():
            if role != 'line':
                stop(p)
        if 'line' in self.procs:
            stop(self.procs['line'])
        for lf in self.logs:
            lf.close()

    def result(self, hung):
        c = self.ctx
        ok, verdict = intact(self.rcv, self.payload, self.proto in PADDED)
        rc = {k: p.returncode for k, p in self.ours().items()}
        hosts = {k: read_ru(self.ru(k)) for k in self.ours()}
        servers = {}
        for path in glob.glob(os.path.join(self.work, 'srv-*.ru')):
            role = os.path.basename(path).split('-')[1]
            servers.setdefault(role, []).append(read_ru(path))
        # Session wall: the loop's wall, or from the later start of the pair to the sender's exit.
        if 'host' in hosts:
            wall = hosts['host']['wall'] if hosts['host'] else None
        elif hosts.get('send'):
            p = self.procs
            wall = p['send'].t0 + hosts['send']['wall'] - max(p['send'].t0, p['recv'].t0)
        else:
            wall = None
        srv_cpu = {k: sum(cpu(r) for r in v) for k, v in servers.items()}
        # wait4 of a host counts the servers it reaped too: a host's own CPU is what is left.
        if 'host' in hosts:
            own = {'host': cpu(hosts['host']) - sum(srv_cpu.values())}
        else:
            own = {k: cpu(r) - srv_cpu.get(k, 0.0) for k, r in hosts.items()}
        res = dict(idx=self.idx, ok=ok and all(v == 0 for v in rc.values()) and not hung, intact=ok,
                   verdict=verdict, rc=rc, hung=hung, wall=wall,
                   eff=(c.size / (wall * c.rate) if ok and wall else None),
                   host_cpu=sum(own.values()),
                   host_cpu_by_role=own,
                   server_cpu=srv_cpu,
                   servers=sum(len(v) for v in servers.values()),
                   server_rss_kb=max([r['maxrss_kb'] for v in servers.values() for r in v if r] or [0]),
                   host_rss_kb=max([r['maxrss_kb'] for r in hosts.values() if r] or [0]),
                   line_cpu=cpu(read_ru(self.ru('line'))) if 'line' in self.procs else None)
        if not res['ok']:
            res['work'] = self.work
        return res


def run_batch(ctx, proto, fast):
    """N sessions of one protocol at once. Returns (summary dict, per-session results)."""
    sessions = [Session(ctx, i, proto, fast) for i in range(ctx.n)]
    load0 = os.getloadavg()[0]
    t0 = time.monotonic()
    try:
        if ctx.line == 'pair':
            for s in sessions:
                s.start_line()
            t = time.monotonic() + 20
            while not all(s.line_up() for s in sessions) and time.monotonic() < t:
                time.sleep(0.02)
            time.sleep(0.1)
            t0 = time.monotonic()
            first, second = ('send', 'recv') if ctx.sender_first(proto) else ('recv', 'send')
            for s in sessions:
                s.start_side(first)
            time.sleep(0.3)
            for s in sessions:
                s.start_side(second)
        else:
            for s in sessions:
                s.start_loop()
        # Generous: four times the line time plus two minutes; once a side of a pair has ended,
        # the other gets 20 s (the loop ends its own sessions).
        t_end = t0 + 120 + 4 * ctx.size / ctx.rate
        gone = {}
        while time.monotonic() < t_end:
            pending = [s for s in sessions if not s.done()]
            if not pending:
                break
            now = time.monotonic()
            for s in pending:
                if any(p.poll() is not None for p in s.ours().values()):
                    gone.setdefault(s.idx, now)
            if pending and all(now - gone.get(s.idx, now) > 20 for s in pending) and \
                    all(s.idx in gone for s in pending):
                break
            time.sleep(0.05)
        wall = time.monotonic() - t0
        hung = {s.idx: [k for k, p in s.ours().items() if p.poll() is None] for s in sessions}
    finally:
        for s in sessions:
            s.finish()
    results = [s.result(hung[s.idx]) for s in sessions]
    for r in results:
        if not r['ok']:
            log(f'  ! {proto}{"" if fast else " --paced"} session {r["idx"]}: {r["verdict"]} rc={r["rc"]} '
                f'hung={r["hung"]} (kept {r["work"]})')
    mib = ctx.n * ctx.size / MiB
    host = sum(r['host_cpu'] for r in results)
    srv = {k: sum(r['server_cpu'].get(k, 0.0) for r in results) for k in ('send', 'recv')}
    ours = host + srv['send'] + srv['recv']
    effs = sorted(r['eff'] for r in results if r['eff'] is not None)
    summary = dict(proto=proto, fast=fast, line=ctx.line, sessions=ctx.n, size=ctx.size, rate=ctx.rate,
                   cpus=ctx.cpus, ok=sum(r['ok'] for r in results), intact=sum(r['intact'] for r in results),
                   servers=sum(r['servers'] for r in results), cpu=ours, host_cpu=host,
                   send_srv_cpu=srv['send'], recv_srv_cpu=srv['recv'], cpu_per_mib=ours / mib, wall=wall,
                   budget_use=ours / (wall * len(ctx.cpus.split(','))) if wall else None,
                   eff_median=statistics.median(effs) if effs else None, eff_min=effs[0] if effs else None,
                   eff_max=effs[-1] if effs else None,
                   server_rss_mib=max(r['server_rss_kb'] for r in results) / 1024,
                   host_rss_mib=max(r['host_rss_kb'] for r in results) / 1024,
                   relay_cpu=(sum(r['line_cpu'] or 0 for r in results) if ctx.line == 'pair' else None),
                   load_before=load0, load_after=os.getloadavg()[0])
    if ctx.line == 'pair':
        summary['send_host_cpu'] = sum(r['host_cpu_by_role'].get('send', 0) for r in results)
        summary['recv_host_cpu'] = sum(r['host_cpu_by_role'].get('recv', 0) for r in results)
    return summary, results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(REPO, 'build'), help='build directory (default: build)')
    ap.add_argument('-n', '--sessions', type=int, default=32, help='concurrent sessions (default 32)')
    ap.add_argument('-p', '--protocols', default='zmodem', help='comma-separated (default zmodem)')
    ap.add_argument('--size', type=int, default=256 * KiB, help='bytes per session (default 262144)')
    ap.add_argument('--rate', type=int, default=11520, help='line bytes/s per direction (default 11520)')
    ap.add_argument('--cpus', default='0,1', help='cores of the budget, for taskset -c (default 0,1)')
    ap.add_argument('--fast', action='store_true', help='pacing off (the default; kept for older command lines)')
    ap.add_argument('--pacing', choices=('on', 'off', 'both'),
                    help='off (default: tarsel\'s own default), on (--paced on both sides) or both')
    ap.add_argument('--line', choices=('loop', 'pair'), default='pair',
                    help='loop: one `tarsel loop` per session, its relay in the budget; '
                         'pair (default): tarsel send/receive on a linesim.py relay outside the budget')
    ap.add_argument('--first', choices=('auto', 'receiver', 'sender'), default='auto',
                    help='pair: which side starts 0.3 s before the other; auto (default): the sender for '
                         'X/YModem (it clears its input before it listens, like `tarsel loop` starts it), '
                         'the receiver otherwise')
    ap.add_argument('--json', help='write the summaries and every session here')
    ap.add_argument('--keep', action='store_true', help='keep every session\'s directory')
    o = ap.parse_args()

    ctx = argparse.Namespace()
    build = os.path.abspath(o.build)
    ctx.tarsel, ctx.xfer = os.path.join(build, 'tarsel'), os.path.join(build, 'tarsel-xfer')
    ctx.rusage = os.path.join(build, 'bench', 'rusage_exec')
    for p in (ctx.tarsel, ctx.xfer, ctx.rusage):
        if not os.access(p, os.X_OK):
            sys.exit(f'scale: {p} is missing: build first (cmake --build {o.build})')
    if not shutil.which('taskset'):
        sys.exit('scale: taskset is missing (util-linux)')
    protos = [p for p in o.protocols.split(',') if p]
    for p in protos:
        if p not in ALL:
            sys.exit(f'scale: unknown protocol {p}')
        if p == 'bplus' and o.line == 'pair':
            sys.exit('scale: bplus has no send/receive pair (the remote host starts it): use --line loop')
    if o.line == 'pair' and not os.path.exists(LINESIM):
        sys.exit(f'scale: {LINESIM} is missing')
    ctx.sender_first = lambda p: o.first == 'sender' or (o.first == 'auto' and p in ALL[:5])
    pacing = o.pacing or 'off'
    fasts = {'on': [False], 'off': [True], 'both': [False, True]}[pacing]
    ctx.n, ctx.size, ctx.rate, ctx.line, ctx.seed, ctx.cpus = o.sessions, o.size, o.rate, o.line, 20261221, o.cpus
    budget = {int(x) for part in o.cpus.split(',') for x in
              (range(int(part.split('-')[0]), int(part.split('-')[-1]) + 1))}
    others = sorted(set(os.sched_getaffinity(0)) - budget)
    ctx.other_cpus = ','.join(map(str, others))
    ctx.tmp = tempfile.mkdtemp(prefix='tarsel-scale-')
    ncpu = len(budget)
    ctx.cpus = ','.join(map(str, sorted(budget)))
    print(f'# tarsel scale benchmark  {time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}  '
          f'load {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs')
    print(f'{ctx.n} sessions at once, {ctx.size // KiB} KiB random file each, {ctx.rate} B/s per direction '
          f'({ctx.rate * 10} baud), budget: taskset -c {ctx.cpus} ({ncpu} cores)')
    if ctx.line == 'loop':
        print('line: one `tarsel loop --rate` per session; its relay runs in the tarsel process, inside the budget')
    else:
        print(f'line: tarsel receive + tarsel send per session on its own linesim.py relay; the relays run OUTSIDE '
              f'the budget (cores {ctx.other_cpus or "any"}) and their CPU is not in "our CPU"; '
              f'start: {"sender" if o.first == "sender" else "receiver" if o.first == "receiver" else "X/YModem sender, others receiver"} '
              f'0.3 s first')
    out = []
    try:
        for proto in protos:
            for fast in fasts:
                log(f'scale: {proto}{"" if fast else " --paced"}: {ctx.n} sessions ...')
                summary, results = run_batch(ctx, proto, fast)
                out.append(dict(summary=summary, sessions=results))
    finally:
        if not o.keep and not any(not r['ok'] for b in out for r in b['sessions']):
            shutil.rmtree(ctx.tmp, ignore_errors=True)
        elif not o.keep:
            for b in out:
                for r in b['sessions']:
                    if r['ok']:
                        shutil.rmtree(os.path.join(ctx.tmp, f'{b["summary"]["proto"]}-'
                                                             f'{"fast" if b["summary"]["fast"] else "paced"}-'
                                                             f'{r["idx"]:03d}'), ignore_errors=True)
    print('\nour CPU = user+sys (wait4) of every tarsel and tarsel-xfer; eff = payload / (session wall x rate); '
          'budget = our CPU / (wall x cores)\n')
    hdr = ['protocol', 'pacing', 'ok', 'intact', 'our CPU s', 'CPU s/MiB', 'wall s', 'budget',
           'eff median', 'eff slowest', 'server RSS MiB']
    rows = []
    for b in out:
        s = b['summary']
        rows.append([s['proto'], 'off' if s['fast'] else 'on (--paced)', f'{s["ok"]}/{s["sessions"]}',
                     f'{s["intact"]}/{s["sessions"]}', fmt(s['cpu'], 2), fmt(s['cpu_per_mib'], 3),
                     fmt(s['wall'], 1), fmt(100 * s['budget_use'], 0) + ' %' if s['budget_use'] else '-',
                     fmt(s['eff_median'], 3), fmt(s['eff_min'], 3), fmt(s['server_rss_mib'], 1)])
    print_table(hdr, rows)
    print('\nwhere the CPU goes (seconds, all sessions)\n')
    if ctx.line == 'loop':
        hdr = ['protocol', 'pacing', 'tarsel loop own (2 hosts + relay)', 'sending servers', 'receiving servers',
               'host RSS MiB']
        rows = [[b['summary']['proto'], 'off' if b['summary']['fast'] else 'on', fmt(b['summary']['host_cpu'], 2),
                 fmt(b['summary']['send_srv_cpu'], 2), fmt(b['summary']['recv_srv_cpu'], 2),
                 fmt(b['summary']['host_rss_mib'], 1)] for b in out]
    else:
        hdr = ['protocol', 'pacing', 'tarsel send own', 'tarsel receive own', 'sending servers', 'receiving servers',
               'linesim relays (outside budget)']
        rows = [[b['summary']['proto'], 'off' if b['summary']['fast'] else 'on',
                 fmt(b['summary']['send_host_cpu'], 2), fmt(b['summary']['recv_host_cpu'], 2),
                 fmt(b['summary']['send_srv_cpu'], 2), fmt(b['summary']['recv_srv_cpu'], 2),
                 fmt(b['summary']['relay_cpu'], 2)] for b in out]
    print_table(hdr, rows)
    print(f'\n(load now {os.getloadavg()[0]:.1f})')
    if o.json:
        with open(o.json, 'w') as f:
            json.dump(out, f, indent=1, default=str)
        log(f'scale: every session is in {o.json}')
    if any(not r['ok'] for b in out for r in b['sessions']) and not o.keep:
        log(f'scale: failed sessions kept in {ctx.tmp}')


if __name__ == '__main__':
    main()
