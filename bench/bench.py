#!/usr/bin/env python3
"""The benchmark suite: every protocol and direction, ours next to the independent peers.

  bench/bench.py [--build build] [--quick] [--jobs 4] [--runs 3] [--only sim,line,cpu] [-p zmodem,...]

Tables (medians of --runs runs; each run on a fresh line):
 1. sim:  efficiency at line rate on the simulated line in virtual time (bench/sim_bench), our
          sender and receiver, pacing on and off, at the --rates.
 2. line: efficiency in real time over tools/linesim.py at the --rates (default 11520
          and 92160 B/s: 115200 and 921600 baud): ours<->ours, ours<->peer and peer<->peer (lrzsz
          for X/Y/ZModem, gkermit for Kermit; B+ has no peer: ours against the built-in B Plus host
          of `tarsel loop`, whose own relay paces the line). tarsel runs with its defaults (no
          pauses); the --paced rows are for reference. eff = payload / (wall time from the later
          start to the sender's end x bytes/s). --orders: receiver (default) starts the receiver
          --lead s (default 1) before the sender, the order of real sessions; sender the other way.
 3. cpu:  CPU seconds (user+sys from wait4) per MiB of each side on an unthrottled socat pty pair,
          receiver first, wall time, and the peak memory (max RSS) of our server; tarsel with its
          defaults.
 4. defaults: tarsel's defaults next to the peers, receiver first: efficiency at each rate (table
          2) and unthrottled MiB/s and CPU s/MiB per side (table 3), when both ran.
Every side runs under bench/rusage_exec (inside socat for lrzsz, as TARSEL_XFER for our server),
so each process is measured alone. lrzsz runs on a socketpair bridged by socat (it loses its last
bytes straight on a pty); gkermit straight on the pty.
Real-time runs of --jobs lines run side by side (each paced line needs little CPU), the CPU runs
--cpu-jobs at a time. When one side of a run has ended, the other gets 15 s before it is stopped. Results also go to --json (default bench-results.json in the build directory).
"""
import argparse, concurrent.futures as cf, json, os, random, shutil, signal, statistics, subprocess
import sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
LINESIM = os.path.normpath(os.path.join(REPO, 'tools', 'linesim.py'))
KiB, MiB = 1024, 1024 * 1024

# Protocol -> how the peer sends and receives (None: no peer for that direction).
# Each command is a list; FILE is the payload path, the receiver runs in an empty directory.
PEERS = {
    'xmodem':     dict(send=['sx', '-q', 'FILE'], recv=['rx', '-q', 'OUT'], wrap=True, pad=True),
    'xmodem-crc': dict(send=['sx', '-q', 'FILE'], recv=['rx', '-q', '-c', 'OUT'], wrap=True, pad=True),
    'xmodem-1k':  dict(send=['sx', '-q', '-k', 'FILE'], recv=['rx', '-q', '-c', 'OUT'], wrap=True, pad=True),
    'ymodem':     dict(send=['sb', '-q', '-k', 'FILE'], recv=['rb', '-q'], wrap=True, pad=False),
    'ymodem-g':   dict(send=['sb', '-q', '-k', 'FILE'], recv=None, wrap=True, pad=False),  # rb never asks for G
    'zmodem':     dict(send=['sz', '-q', 'FILE'], recv=['rz', '-q'], wrap=True, pad=False),
    'kermit':     dict(send=['gkermit', '-q', '-s', 'FILE'], recv=['gkermit', '-q', '-r'], wrap=False, pad=False),
    'bplus':      None,
}
# Extra peer<->peer rows: gkermit's basic mode (94-byte packets, no streaming) is the like-for-like
# comparison for a basic Kermit.
EXTRA_PEER_PAIRS = {
    'kermit': [('gkermit -e94 -S', ['gkermit', '-q', '-e', '94', '-S', '-s', 'FILE'],
                ['gkermit', '-q', '-e', '94', '-S', '-r'])],
}
ALL = list(PEERS)


class Ctx:
    pass


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def make_payload(path, size, seed):
    rng = random.Random(seed)
    with open(path, 'wb') as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def read_ru(path):
    """The last line rusage_exec wrote: dict of floats."""
    try:
        with open(path) as f:
            lines = [l for l in f.read().split('\n') if l.strip()]
    except FileNotFoundError:
        return None
    if not lines:
        return None
    d = {}
    for kv in lines[-1].split():
        k, v = kv.split('=')
        d[k] = float(v)
    return d


def wait_links(paths, timeout=10):
    t = time.monotonic() + timeout
    while time.monotonic() < t:
        if all(os.path.exists(p) for p in paths):
            return True
        time.sleep(0.02)
    return False


def stop(proc, grace=3):
    """Ends a process this script started (its own session), politely first."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


class Line:
    """A fresh line for one run: linesim at a rate, or an unthrottled socat pty pair."""

    def __init__(self, work, rate, kind):
        self.a, self.b = os.path.join(work, 'lineA'), os.path.join(work, 'lineB')
        self.kind = kind
        self.err = open(os.path.join(work, 'line.log'), 'w')
        if kind == 'linesim':
            cmd = [sys.executable, LINESIM, '--a', self.a, '--b', self.b, '--rate', str(rate)]
        else:
            cmd = ['socat', f'pty,raw,echo=0,link={self.a}', f'pty,raw,echo=0,link={self.b}']
        self.proc = subprocess.Popen(cmd, stderr=self.err, stdin=subprocess.DEVNULL, start_new_session=True)
        if not wait_links([self.a, self.b]):
            raise RuntimeError('line did not come up')
        time.sleep(0.05)

    def close(self):
        stop(self.proc)
        self.err.close()

    def span(self):
        """linesim's A->B span (first to last byte) in seconds, if it printed one."""
        try:
            with open(self.err.name) as f:
                for l in f:
                    if 'A->B' in l and 'span=' in l:
                        return float(l.split('span=')[1].rstrip('s\n'))
        except OSError:
            pass
        return None


def side_cmd(ctx, who, role, proto, work, file, ru, paced, baud, end, peer_cmd=None):
    """(argv, cwd, stdin/stdout path or None) for one side of a run."""
    d = os.path.join(work, 'snd' if role == 'send' else 'rcv')
    if who == 'ours':
        argv = [ctx.rusage, ru, ctx.tarsel, role, '-p', proto, '-l', end, '-b', str(baud), '-q']
        if paced:
            argv.append('--paced')
        argv += [file] if role == 'send' else ['-d', d, '--existing', 'overwrite']
        return argv, d, None
    spec = PEERS[proto]
    cmd = [x.replace('FILE', file).replace('OUT', 'received.bin') for x in
           (peer_cmd or spec[role if role == 'send' else 'recv'])]
    tool = [ctx.rusage, ru] + cmd
    if spec['wrap']:
        return ['socat', '-b65536', f'GOPEN:{end},raw,echo=0', 'EXEC:' + ' '.join(tool)], d, None
    return tool, d, end


def wait_sides(procs, seconds, grace):
    """Waits until every process has ended, `seconds` at most; once one has ended the others get
    `grace` seconds (lrzsz's receivers linger; a sender whose receiver gave up would wait for ever)."""
    t_end = time.monotonic() + seconds
    gone = None
    while time.monotonic() < t_end:
        states = [p.poll() is not None for p in procs.values()]
        if all(states):
            return
        if any(states):
            gone = gone or time.monotonic()
            if time.monotonic() - gone > grace:
                return
        time.sleep(0.02)


def launch(argv, cwd, tty, env, logpath):
    lf = open(logpath, 'w')
    if tty:
        fd = os.open(tty, os.O_RDWR | os.O_NOCTTY)
        p = subprocess.Popen(argv, cwd=cwd, stdin=fd, stdout=fd, stderr=lf, env=env, start_new_session=True)
        os.close(fd)
    else:
        p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=lf, stderr=lf, env=env,
                             start_new_session=True)
    p._log = lf
    return p


def intact(rcv_dir, payload, pad):
    names = [n for n in os.listdir(rcv_dir) if not n.endswith('.log')]
    if len(names) != 1:
        return False, f'{len(names)} files received'
    with open(payload, 'rb') as f:
        want = f.read()
    with open(os.path.join(rcv_dir, names[0]), 'rb') as f:
        got = f.read()
    if got == want:
        return True, 'identical'
    if pad and got.startswith(want) and got[len(want):].strip(b'\x1a') == b'':
        return True, 'identical (padded)'
    return False, f'differs ({len(got)} of {len(want)} bytes)'


def one_run(ctx, proto, sender, receiver, rate, size, paced, kind, peer_pair=None, order='receiver'):
    """One transfer on a fresh line. sender/receiver: 'ours' or 'peer'; order: which starts first,
    ctx.lead seconds before the other. Returns a result dict."""
    work = tempfile.mkdtemp(prefix='tbench-', dir=ctx.tmp)
    try:
        for d in ('snd', 'rcv'):
            os.mkdir(os.path.join(work, d))
        payload = os.path.join(work, 'snd', 'payload.bin')
        make_payload(payload, size, ctx.seed)
        baud = int(rate * 10) if rate else 115200
        line = Line(work, rate, kind)
        env = dict(os.environ)
        rus = {k: os.path.join(work, k + '.ru') for k in ('send', 'recv', 'send_srv', 'recv_srv')}
        procs = {}
        lead = 0.0  # how long the sender ran before the receiver started
        try:
            roles = (('recv', receiver), ('send', sender))
            for n, (role, who) in enumerate(roles if order == 'receiver' else roles[::-1]):
                e = dict(env)
                if who == 'ours':
                    wrapper = os.path.join(work, f'xfer-{role}.sh')
                    with open(wrapper, 'w') as f:
                        f.write(f'#!/bin/sh\nexec {ctx.rusage} {rus[role + "_srv"]} {ctx.xfer} "$@"\n')
                    os.chmod(wrapper, 0o755)
                    e['TARSEL_XFER'] = wrapper
                end = line.a if role == 'send' else line.b
                pc = None
                if peer_pair and who == 'peer':
                    pc = peer_pair[1] if role == 'send' else peer_pair[2]
                argv, cwd, tty = side_cmd(ctx, who, 'send' if role == 'send' else 'receive', proto, work, payload,
                                          rus[role], paced, baud, end, pc)
                t = time.monotonic()
                procs[role] = launch(argv, cwd, tty, e, os.path.join(work, role + '.log'))
                if n == 0:
                    first_at = t
                    time.sleep(ctx.lead)
                elif order == 'sender':
                    lead = t - first_at
            # The sender gets the time the transfer should take, generously; once one side has
            # ended, the other gets a grace period (lrzsz's receivers linger; a sender whose
            # receiver gave up would otherwise wait for ever).
            wait_sides(procs, ctx.timeout(size, rate), ctx.grace)
            hung = [r for r, p in procs.items() if p.poll() is None]
            for p in procs.values():
                stop(p)
                p._log.close()
        finally:
            line.close()
        ok, verdict = intact(os.path.join(work, 'rcv'), payload,
                             PEERS[proto]['pad'] if PEERS[proto] else False)
        res = dict(proto=proto, sender=sender, receiver=receiver, rate=rate, size=size, paced=paced, ok=ok,
                   verdict=verdict, hung=hung, rc={r: p.returncode for r, p in procs.items()},
                   pair=peer_pair[0] if peer_pair else None, order=order, lead=lead)
        for k, path in rus.items():
            res[k] = read_ru(path)
        # From the later start: a sender started first waits for its receiver by design.
        wall = res['send']['wall'] - lead if res['send'] else None
        res['wall'] = wall
        res['eff'] = size / (wall * rate) if (wall and rate and ok and 'send' not in hung) else None
        sp = line.span()
        res['eff_line'] = size / (sp * rate) if (sp and rate and ok) else None
        if not ok or hung:
            res['work'] = work
            log(f'  ! {proto} {sender}>{receiver} rate={rate} paced={paced} {order} first: {verdict} hung={hung} rc={res["rc"]}'
                f' (kept {work})')
        return res
    finally:
        if not ctx.keep and not (locals().get('res') and (not res['ok'] or res['hung'])):
            shutil.rmtree(work, ignore_errors=True)


def bplus_run(ctx, rate, size, paced):
    """B+ (no Debian peer): `tarsel loop -p bplus` - the built-in host sends to our server over
    the loop's own paced relay. Elapsed = the loop's wall time."""
    work = tempfile.mkdtemp(prefix='tbench-', dir=ctx.tmp)
    try:
        payload = os.path.join(work, 'payload.bin')
        make_payload(payload, size, ctx.seed)
        ru, ru_srv = os.path.join(work, 'loop.ru'), os.path.join(work, 'srv.ru')
        wrapper = os.path.join(work, 'xfer.sh')
        with open(wrapper, 'w') as f:
            f.write(f'#!/bin/sh\nexec {ctx.rusage} {ru_srv} {ctx.xfer} "$@"\n')
        os.chmod(wrapper, 0o755)
        env = dict(os.environ, TARSEL_XFER=wrapper)
        argv = [ctx.rusage, ru, ctx.tarsel, 'loop', '-p', 'bplus', '-q', '-d', os.path.join(work, 'rcv'),
                '--rate', str(int(rate))] + (['--paced'] if paced else []) + [payload]
        os.mkdir(os.path.join(work, 'rcv'))
        p = subprocess.run(argv, cwd=work, env=env, capture_output=True, text=True,
                           timeout=ctx.timeout(size, rate))
        ok, verdict = intact(os.path.join(work, 'rcv'), payload, False)
        ok = ok and p.returncode == 0
        r, s = read_ru(ru), read_ru(ru_srv)
        res = dict(proto='bplus', sender='host', receiver='ours', rate=rate, size=size, paced=paced, ok=ok,
                   verdict=verdict, hung=[], pair='loop relay', wall=r['wall'] if r else None, send=r, order='-',
                   recv_srv=s, send_srv=None, recv=None)
        res['eff'] = size / (res['wall'] * rate) if (ok and rate and res['wall']) else None
        res['eff_line'] = None
        if not ok:
            log(f'  ! bplus loop rate={rate}: {verdict} rc={p.returncode} {p.stderr[-300:]}')
        return res
    finally:
        shutil.rmtree(work, ignore_errors=True)


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


# ----------------------------------------------------------------------------------------------
# Table 1: the simulated line.

def table_sim(ctx):
    out = {}
    leads = (('sender first', -300), ('receiver first', 300))

    def run(job):
        p, (_, lead) = job
        cmd = [ctx.sim, '--size', str(ctx.sim_size), '--rate', ','.join(str(int(r)) for r in ctx.rates),
               '--protocol', p, '--pacing', 'both', '--lead', str(lead)]
        return subprocess.run(cmd, capture_output=True, text=True).stdout

    # The threads of a simulated run can still decide which side moves first within one instant
    # of virtual time (an X/YModem start then costs one more receiver retry): each cell is run
    # --sim-runs times and shows the best, with the worst in brackets when they differ.
    jobs = [(p, l) for p in ctx.protocols for l in leads for _ in range(ctx.sim_runs)]
    with cf.ThreadPoolExecutor(max(ctx.jobs, 4)) as ex:  # each run is one process in virtual time
        texts = list(ex.map(run, jobs))
    for text in texts:
        for line in text.splitlines():
            f = line.split()
            if len(f) == 10 and f[0] == 'sim':
                out.setdefault((f[1], f[2], float(f[3]), f[4], int(f[9])), []).append((float(f[7]), int(f[6]), f[8]))
    print(f'\n## 1. Simulated line, virtual time: ours -> ours, {ctx.sim_size // KiB} KiB random payload')
    print('efficiency = payload / (virtual seconds from the later start to the end of the sender\'s session x '
          'line bytes/s); "sender first": the receiver starts 300 ms after the sender, "receiver first": '
          '300 ms before it (B+: the host is the other side, the order does not apply)\n')
    hdr = ['protocol', 'direction']
    for r in ctx.rates:
        for ln, _ in leads:
            hdr += [f'{int(r * 10)} {ln}: paced', 'pacing off']
    rows = []
    for (p, d) in sorted({(k[0], k[1]) for k in out}, key=lambda x: (ALL.index(x[0]), x[1])):
        row = [p, d]
        for rate in ctx.rates:
            for _, lead in leads:
                for pc in ('on', 'off'):
                    vs = out.get((p, d, rate, pc, lead))
                    if not vs:
                        row.append('-')
                        continue
                    hi, lo = max(v[0] for v in vs), min(v[0] for v in vs)
                    cell = f'{hi:.3f}' + (f' ({lo:.3f})' if f'{lo:.3f}' != f'{hi:.3f}' else '')
                    bad = sum(1 for v in vs if v[2] != 'ok')
                    row.append(cell + (f' {bad} FAILED' if bad else ''))
        rows.append(row)
    print_table(hdr, rows)
    return {f'{k[0]} {k[1]} {k[2]} {k[3]} {k[4]}': v for k, v in out.items()}


# ----------------------------------------------------------------------------------------------
# Table 2: real time over linesim.

def line_configs(ctx, proto):
    """(label, sender, receiver, paced, peer_pair) for one protocol: tarsel's defaults first, then
    the peers, then the --paced rows for reference."""
    if proto == 'bplus':
        return [('host -> ours (loop relay)', 'host', 'ours', False, None),
                ('host -> ours (loop relay) --paced', 'host', 'ours', True, None)]
    spec = PEERS[proto]
    c = []
    for paced in (False, True):
        f = ' --paced' if paced else ''
        c.append((f'ours -> ours{f}', 'ours', 'ours', paced, None))
        if spec['recv']:
            c.append((f'ours{f} -> peer', 'ours', 'peer', paced, None))
        if spec['send']:
            c.append((f'peer -> ours{f}', 'peer', 'ours', paced, None))
        if not paced and spec['send'] and spec['recv']:
            c.append(('peer -> peer', 'peer', 'peer', False, None))
            for pair in EXTRA_PEER_PAIRS.get(proto, []):
                c.append((f'peer -> peer ({pair[0]})', 'peer', 'peer', False, pair))
    return c


def orders_for(ctx, proto):
    return ['-'] if proto == 'bplus' else ctx.orders


def peer_name(proto):
    if proto in ('xmodem', 'xmodem-crc', 'xmodem-1k'):
        return 'sx/rx'
    if proto in ('ymodem', 'ymodem-g'):
        return 'sb/rb'
    return {'zmodem': 'sz/rz', 'kermit': 'gkermit', 'bplus': '-'}[proto]


def order_label(order):
    return {'receiver': 'receiver first', 'sender': 'sender first', '-': '-'}[order]


def table_line(ctx):
    jobs = []
    for proto in ctx.protocols:
        for cfg in line_configs(ctx, proto):
            if cfg[3] and not ctx.paced_rows:
                continue
            for order in orders_for(ctx, proto):
                for rate in ctx.rates:
                    for i in range(ctx.runs):
                        jobs.append((proto, cfg, order, rate, ctx.rt_size[rate], i))
    log(f'line: {len(jobs)} real-time runs, {ctx.jobs} at a time')
    results = {}
    t0 = time.monotonic()
    done = [0]
    lock = threading.Lock()

    def work(j):
        proto, cfg, order, rate, size, i = j
        label, s, r, paced, pair = cfg
        if proto == 'bplus':
            res = bplus_run(ctx, rate, size, paced)
        else:
            res = one_run(ctx, proto, s, r, rate, size, paced, 'linesim', pair, order)
        with lock:
            done[0] += 1
            log(f'  [{done[0]}/{len(jobs)} {time.monotonic() - t0:.0f}s] {proto} {label} {order_label(order)} '
                f'{int(rate * 10)}: eff={res["eff"] and round(res["eff"], 3)} {res["verdict"]}')
        return j, res

    # Longest first, so the pool ends together.
    jobs.sort(key=lambda j: -(j[4] / j[3]))
    with cf.ThreadPoolExecutor(ctx.jobs) as ex:
        for j, res in ex.map(work, jobs):
            results.setdefault((j[0], j[1][0], j[2], j[3]), []).append(res)
    print(f'\n## 2. Real time over linesim.py: efficiency = payload / (wall s from the later start to the '
          f'sender\'s end x bytes/s), median of {ctx.runs}')
    print(f'payload {", ".join(f"{ctx.rt_size[r] // KiB} KiB at {int(r * 10)}" for r in ctx.rates)}; '
          f'the first side starts {ctx.lead:g} s before the other; (ok runs/runs); line = payload / (linesim '
          f'A->B span x rate); CPU = user+sys of each side (ours: tarsel + tarsel-xfer; (server): tarsel-xfer '
          f'alone) per MiB of payload at the line rate; tarsel with its defaults unless --paced\n')
    hdr = ['protocol', 'peer', 'pair', 'order']
    for rate in ctx.rates:
        hdr += [f'{int(rate * 10)} eff', f'{int(rate * 10)} line']
    top = max(ctx.rates)
    hdr += [f'{int(top * 10)}: sender CPU s/MiB', 'receiver', '(server)']
    rows = []
    for proto in ctx.protocols:
        for cfg in line_configs(ctx, proto):
            for order in orders_for(ctx, proto):
                if (proto, cfg[0], order, ctx.rates[0]) not in results:
                    continue
                row = [proto, peer_name(proto), cfg[0], order_label(order)]
                for rate in ctx.rates:
                    rs = results.get((proto, cfg[0], order, rate), [])
                    e = median([x['eff'] for x in rs])
                    el = median([x['eff_line'] for x in rs])
                    nok = sum(1 for x in rs if x['ok'] and 'send' not in x['hung'])
                    row.append(('-' if e is None else f'{e:.3f}') + (f' ({nok}/{len(rs)})' if nok != len(rs) else ''))
                    row.append('-' if el is None else f'{el:.3f}')
                rs = [x for x in results.get((proto, cfg[0], order, top), []) if x['ok']]
                for k in ('send', 'recv', 'recv_srv'):
                    row.append(fmt(median([cpu(x[k]) / (x['size'] / MiB) if x.get(k) else None for x in rs]), 3))
                rows.append(row)
    print_table(hdr, rows)
    return results


# ----------------------------------------------------------------------------------------------
# Table 3: CPU per MiB on an unthrottled pty.

def cpu_configs(proto):
    if proto == 'bplus':
        return [('host -> ours (loop)', 'host', 'ours', False, None)]
    spec = PEERS[proto]
    c = [('ours -> ours', 'ours', 'ours', False, None)]
    if spec['recv']:
        c.append(('ours -> peer', 'ours', 'peer', False, None))
    if spec['send']:
        c.append(('peer -> ours', 'peer', 'ours', False, None))
    if spec['send'] and spec['recv']:
        c.append(('peer -> peer', 'peer', 'peer', False, None))
    for pair in EXTRA_PEER_PAIRS.get(proto, []):
        c.append((f'peer -> peer ({pair[0]})', 'peer', 'peer', False, pair))
    return c


def cpu(ru):
    return ru['user'] + ru['sys'] if ru else None


def table_cpu(ctx):
    results = {}
    jobs = [(proto, cfg, i) for proto in ctx.protocols for cfg in cpu_configs(proto) for i in range(ctx.runs)]
    log(f'cpu: {len(jobs)} unthrottled runs, {ctx.cpu_jobs} at a time')

    def work(j):
        proto, (label, s, r, paced, pair), i = j
        size = ctx.cpu_size_for(proto)
        if proto == 'bplus':
            res = bplus_run(ctx, 0, size, paced)
        else:
            res = one_run(ctx, proto, s, r, 0, size, paced, 'socat', pair, 'receiver')
        log(f'  cpu {proto} {label} run {i + 1}: wall={res["wall"] and round(res["wall"], 3)} {res["verdict"]}')
        return j, res

    with cf.ThreadPoolExecutor(ctx.cpu_jobs) as ex:
        for (proto, cfg, i), res in ex.map(work, jobs):
            results.setdefault((proto, cfg[0]), []).append(res)
    print(f'\n## 3. CPU on an unthrottled socat pty pair, receiver first, median of {ctx.runs}')
    print('CPU = user+sys s per MiB of each process alone (wait4); "ours" = tarsel + tarsel-xfer with tarsel\'s '
          'defaults, (server) = tarsel-xfer alone; RSS = server max RSS\n')
    hdr = ['protocol', 'pair', 'MiB', 'ok', 'sender wall s', 'MiB/s', 'sender s/MiB', '(server)',
           'receiver s/MiB', '(server)', 'server RSS MiB']
    rows = []
    for proto in ctx.protocols:
        size = ctx.cpu_size_for(proto)
        mib = size / MiB
        for cfg in cpu_configs(proto):
            rs = results.get((proto, cfg[0]), [])
            good = [x for x in rs if x['ok'] and 'send' not in x['hung']]
            w = median([x['wall'] for x in good])
            f = lambda k: median([cpu(x[k]) / mib if x.get(k) else None for x in good])
            rss = median([max([x[k]['maxrss_kb'] for k in ('send_srv', 'recv_srv') if x.get(k)] or [0]) / 1024
                          for x in good])
            rows.append([proto, cfg[0], f'{mib:g}', f'{len(good)}/{len(rs)}',
                         fmt(w, 3), fmt(mib / w if w else None, 2), fmt(f('send'), 4), fmt(f('send_srv'), 4),
                         fmt(f('recv'), 4), fmt(f('recv_srv'), 4), fmt(rss or None, 1)])
    print_table(hdr, rows)
    return results


# ----------------------------------------------------------------------------------------------
# Table 4: tarsel's defaults next to the peers, receiver first.

def table_defaults(ctx, line, cpu_results):
    print('\n## 4. tarsel\'s defaults next to the peers, receiver first')
    print('eff as in table 2; unthrottled MiB/s and CPU s/MiB per side as in table 3 (ours = tarsel + '
          'tarsel-xfer)\n')
    hdr = ['protocol', 'pair'] + [f'{int(r * 10)} eff' for r in ctx.rates] + \
          ['unthrottled MiB/s', 'sender s/MiB', 'receiver s/MiB']
    rows = []
    for proto in ctx.protocols:
        for label, _, _, paced, _ in cpu_configs(proto):
            if paced:
                continue
            order = '-' if proto == 'bplus' else 'receiver'
            line_label = label if proto != 'bplus' else 'host -> ours (loop relay)'
            row = [proto, label]
            for rate in ctx.rates:
                rs = line.get((proto, line_label, order, rate), [])
                row.append(fmt(median([x['eff'] for x in rs]), 3))
            good = [x for x in cpu_results.get((proto, label), []) if x['ok'] and 'send' not in x['hung']]
            mib = ctx.cpu_size_for(proto) / MiB
            w = median([x['wall'] for x in good])
            row += [fmt(mib / w if w else None, 2),
                    fmt(median([cpu(x['send']) / mib if x.get('send') else None for x in good]), 4),
                    fmt(median([cpu(x['recv']) / mib if x.get('recv') else None for x in good]), 4)]
            rows.append(row)
    print_table(hdr, rows)


def fmt(v, n):
    return '-' if v is None else f'{v:.{n}f}'


def print_table(hdr, rows):
    w = [max(len(str(r[i])) for r in [hdr] + rows) for i in range(len(hdr))]
    print('| ' + ' | '.join(h.ljust(w[i]) for i, h in enumerate(hdr)) + ' |')
    print('|' + '|'.join('-' * (x + 2) for x in w) + '|')
    for r in rows:
        print('| ' + ' | '.join(str(c).ljust(w[i]) for i, c in enumerate(r)) + ' |')
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(REPO, 'build'), help='build directory (default: build)')
    ap.add_argument('--quick', action='store_true', help='small sizes, one run: a minute or two')
    ap.add_argument('--only', default='sim,line,cpu', help='tables to make: sim,line,cpu (table 4 needs line '
                                                          'and cpu)')
    ap.add_argument('-p', '--protocols', default=','.join(ALL), help='comma-separated (default: all)')
    ap.add_argument('--runs', type=int, help='runs per configuration (default 3, quick 1)')
    ap.add_argument('--jobs', type=int, default=6, help='real-time lines run side by side (default 6)')
    ap.add_argument('--cpu-jobs', type=int, default=2, help='unthrottled CPU runs side by side (default 2)')
    ap.add_argument('--orders', default='receiver', help='receiver (first), sender (first), or both: '
                                                          'receiver,sender (default receiver)')
    ap.add_argument('--lead', type=float, default=1.0, help='seconds the first side starts before the other '
                                                            '(default 1)')
    ap.add_argument('--no-paced', action='store_true', help='leave out the --paced reference rows of table 2')
    ap.add_argument('--sim-size', type=int, help='bytes for the simulated line (default 256 KiB)')
    ap.add_argument('--sim-runs', type=int, help='runs per cell of the simulated line (default 2, quick 1)')
    ap.add_argument('--size-921600', type=int, help='bytes per real-time run above 50,000 B/s (default 512 KiB, '
                                                     'quick 128 KiB)')
    ap.add_argument('--size-115200', type=int, help='bytes per real-time run at 115200 (default 64 KiB, quick 16 KiB)')
    ap.add_argument('--size-9600', type=int, help='bytes per real-time run below 2,000 B/s (default 8 KiB)')
    ap.add_argument('--cpu-size', type=int, help='bytes for the CPU runs (default 8 MiB; 1 MiB for 128-byte '
                                                 'blocks and Kermit, whose round trips per 128 or 94 bytes take '
                                                 'minutes for 8 MiB)')
    ap.add_argument('--rates', default='11520,92160', help='line rates in bytes/s (default 11520,92160: '
                                                          '115200 and 921600 baud; 960 is 9600)')
    ap.add_argument('--json', help='write every run here (default BUILD/bench-results.json)')
    ap.add_argument('--keep', action='store_true', help='keep every run\'s directory')
    o = ap.parse_args()

    ctx = Ctx()
    ctx.build = os.path.abspath(o.build)
    ctx.tarsel = os.path.join(ctx.build, 'tarsel')
    ctx.xfer = os.path.join(ctx.build, 'tarsel-xfer')
    ctx.rusage = os.path.join(ctx.build, 'bench', 'rusage_exec')
    ctx.sim = os.path.join(ctx.build, 'bench', 'sim_bench')
    for p in (ctx.tarsel, ctx.xfer, ctx.rusage, ctx.sim):
        if not os.access(p, os.X_OK):
            sys.exit(f'bench: {p} is missing: build first (cmake --build {o.build})')
    ctx.protocols = [p for p in o.protocols.split(',') if p]
    for p in ctx.protocols:
        if p not in ALL:
            sys.exit(f'bench: unknown protocol {p}')
    ctx.rates = [float(r) for r in o.rates.split(',')]
    ctx.runs = o.runs or (1 if o.quick else 3)
    ctx.jobs = max(1, o.jobs)
    ctx.sim_size = o.sim_size or (64 * KiB if o.quick else 256 * KiB)
    ctx.sim_runs = max(1, o.sim_runs or (1 if o.quick else 2))
    s921 = o.size_921600 or (128 * KiB if o.quick else 512 * KiB)
    s115 = o.size_115200 or (16 * KiB if o.quick else 64 * KiB)
    s96 = o.size_9600 or (2 * KiB if o.quick else 8 * KiB)
    ctx.rt_size = {r: (s96 if r < 2000 else s115 if r < 50000 else s921) for r in ctx.rates}
    ctx.orders = [x for x in o.orders.split(',') if x]
    for x in ctx.orders:
        if x not in ('receiver', 'sender'):
            sys.exit(f'bench: unknown order {x} (receiver, sender)')
    ctx.lead = max(0.0, o.lead)
    ctx.paced_rows = not o.no_paced
    big = o.cpu_size or (1 * MiB if o.quick else 8 * MiB)
    small = o.cpu_size or (256 * KiB if o.quick else 1 * MiB)
    ctx.cpu_size_for = lambda p: small if p in ('xmodem', 'xmodem-crc', 'kermit') else big
    ctx.timeout = lambda size, rate: 120 + (4 * size / rate if rate else 0)
    ctx.grace = 15
    ctx.cpu_jobs = max(1, o.cpu_jobs)
    ctx.seed = 20261221
    ctx.keep = o.keep
    ctx.tmp = tempfile.mkdtemp(prefix='tarsel-bench-')
    missing = [t for t in ('socat', 'sx', 'rx', 'sb', 'rb', 'sz', 'rz', 'gkermit') if not shutil.which(t)]
    if missing:
        sys.exit('bench: missing peers: ' + ' '.join(missing) + ' (apt-get install lrzsz gkermit socat)')
    print(f'# tarsel benchmarks  {time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}  '
          f'load {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs')
    out = {}
    t0 = time.monotonic()
    try:
        only = o.only.split(',')
        if 'sim' in only:
            out['sim'] = table_sim(ctx)
        if 'line' in only:
            line = table_line(ctx)
            out['line'] = {'|'.join(map(str, k)): v for k, v in line.items()}
        if 'cpu' in only:
            cpu_results = table_cpu(ctx)
            out['cpu'] = {'|'.join(k): v for k, v in cpu_results.items()}
        if 'line' in only and 'cpu' in only:
            table_defaults(ctx, line, cpu_results)
    finally:
        if not o.keep:
            shutil.rmtree(ctx.tmp, ignore_errors=True)
    print(f'\n(suite took {time.monotonic() - t0:.0f} s; load now {os.getloadavg()[0]:.1f})')
    path = o.json or os.path.join(ctx.build, 'bench-results.json')
    with open(path, 'w') as f:
        json.dump(out, f, indent=1, default=str)
    log(f'bench: every run is in {path}')


if __name__ == '__main__':
    main()
