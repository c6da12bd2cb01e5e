#!/usr/bin/env node
// The browser-terminal ZModem peer of the interop tests: zmodem.js driven through Zmodem.Sentry as
// a web terminal drives it. The "remote shell" is COMMAND (tarsel send --stdio / tarsel receive
// --stdio), run by socat on a pty of its own; everything COMMAND writes goes through the sentry,
// as a terminal's output would, and what zmodem.js sends goes back on the pty.
//
//   node zmjs_peer.js receive DIR [--confirm-after MS] -- COMMAND...
//       takes every file offered into DIR
//   node zmjs_peer.js send [--confirm-after MS] FILE... -- COMMAND...
//       offers the files, one after another, then closes the session
//
// --confirm-after MS: the user answers the detected session only MS after it was detected (the
// remote program has started first and waits); without it the answer is at once.
// Prints one JSON line per event on stdout ({"event": ...}); exits 0 when the session ended and
// the command exited 0, 1 otherwise (with an "error" event saying why).
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const Zmodem = require('zmodem.js');

function say(event, fields) { process.stdout.write(JSON.stringify(Object.assign({ event }, fields || {})) + '\n'); }

const argv = process.argv.slice(2);
const dash = argv.indexOf('--');
if (dash < 1 || dash === argv.length - 1) {
  process.stderr.write('usage: zmjs_peer.js receive DIR|send FILE... [--confirm-after MS] -- COMMAND...\n');
  process.exit(2);
}
const mode = argv[0];
const command = argv.slice(dash + 1);
let confirmAfterMs = 0;
let pipes = false;
const operands = [];
for (let i = 1; i < dash; ++i) {
  if (argv[i] === '--confirm-after') confirmAfterMs = Number(argv[++i]);
  else if (argv[i] === '--pipes') pipes = true;
  else operands.push(argv[i]);
}

// The remote shell's program on a pty of its own; socat relays the pty to our pipes.
// socat's address syntax gives ',', ':' and '!' meanings of their own: the tests' paths have none.
if (command.some((w) => /[,:!'"]/.test(w))) {
  process.stderr.write('zmjs_peer.js: a command word holds one of , : ! \' "\n');
  process.exit(2);
}
// As in a terminal, the program's stderr is the pty too: its text shows in the terminal, or, in
// the middle of a transfer, breaks it.
const child = pipes ? spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'inherit'], detached: true })
  : spawn('socat', ['-b65536', 'STDIO', 'SYSTEM:exec 2>&1; exec ' + command.map((w) => "'" + w + "'").join(' ') +
      ',pty,raw,echo=0'], { stdio: ['pipe', 'pipe', 'inherit'], detached: true });

child.stdin.on('error', () => {});  // the program has gone: its exit says the rest
let failed = false;
let sessionEnded = false;
let childExit = null;
function fail(why) {
  if (failed) return;
  failed = true;
  say('error', { text: String(why && why.stack ? why.stack : why) });
  try { process.kill(-child.pid, 'SIGTERM'); } catch (e) { /* already gone */ }  // the session cannot go on
}
function finish() {
  if (childExit === null) return;
  const ok = !failed && sessionEnded && childExit === 0;
  say('exit', { command: childExit, session_ended: sessionEnded });
  process.exit(ok ? 0 : 1);
}
child.on('exit', (code, signal) => {
  childExit = code === null ? 128 + (signal ? 1 : 0) : code;
  setTimeout(finish, 200);  // what the sentry still has to do with the last bytes
});

const terminalText = [];
// The session the terminal shows a prompt for: the sentry retracts a detection when the remote
// program repeats its opening header, and the prompt then stands for the newest one. The user
// answers confirmAfterMs after the first prompt appeared, whichever is current then.
let current = null;
let answerTimer = null;
function answer() {
  const detection = current;
  if (!detection) return;  // retracted with no new one: nothing to answer
  let session;
  try { session = detection.confirm(); } catch (e) { fail(e); return; }
  say('session', { type: session.type });
  session.on('session_end', () => { sessionEnded = true; say('session_end'); });
  if (session.type === 'receive' && mode === 'receive') receiveAll(session);
  else if (session.type === 'send' && mode === 'send') sendAll(session).catch(fail);
  else fail('session of type ' + session.type + ' while asked to ' + mode);
}
const sentry = new Zmodem.Sentry({
  to_terminal(octets) { terminalText.push(Buffer.from(octets).toString('latin1')); },
  sender(octets) { if (child.stdin.writable) child.stdin.write(Buffer.from(octets)); },
  on_retract() { current = null; say('retract'); },
  on_detect(detection) {
    say('detect');
    current = detection;
    if (!answerTimer) answerTimer = setTimeout(answer, confirmAfterMs);
  },
});
child.stdout.on('data', (data) => {
  try { sentry.consume(Array.from(data)); } catch (e) { fail(e); }
});
child.stdout.on('end', () => { if (terminalText.length) say('terminal', { text: terminalText.join('') }); });

function receiveAll(session) {
  const dir = operands[0];
  session.on('offer', (offer) => {
    const d = offer.get_details();
    const chunks = [];
    offer.on('input', (octets) => chunks.push(Buffer.from(octets)));
    offer.accept().then(() => {
      const data = Buffer.concat(chunks);
      fs.writeFileSync(path.join(dir, path.basename(d.name)), data);
      say('file', { name: d.name, size: d.size, bytes: data.length });
    }).catch(fail);
  });
  session.start();
}

async function sendAll(session) {
  let bytesLeft = 0;
  for (const f of operands) bytesLeft += fs.statSync(f).size;
  for (let i = 0; i < operands.length; ++i) {
    const data = fs.readFileSync(operands[i]);
    const st = fs.statSync(operands[i]);
    const xfer = await session.send_offer({
      name: path.basename(operands[i]),
      size: data.length,
      mtime: new Date(st.mtimeMs),
      files_remaining: operands.length - i,
      bytes_remaining: bytesLeft,
    });
    bytesLeft -= data.length;
    if (!xfer) { say('skipped', { name: path.basename(operands[i]) }); continue; }
    const step = 64 * 1024;  // as a browser hands over a file read in slices
    for (let at = 0; at + step < data.length; at += step) xfer.send(Array.from(data.subarray(at, at + step)));
    const last = data.length > 0 ? data.subarray(Math.floor((data.length - 1) / step) * step) : data;
    await xfer.end(Array.from(last));
    say('sent', { name: path.basename(operands[i]), bytes: data.length });
  }
  await session.close();
}
