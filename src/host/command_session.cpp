#include "host/command_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/protocol_names.h"
#include "host/serve_loop.h"
#include "host/server_launch.h"
#include "host/session_report.h"
#include "host/stdio_line.h"
#include "host/usage_checks.h"
#include "platform/signal_pipe.h"
#include "platform/protocols.h"

namespace tarsel::host {
namespace {

constexpr const char* kProgressIntervalMs = "100";

}  // namespace

void CommandError(const std::string& text) { std::fprintf(stderr, "tarsel: %s\n", text.c_str()); }

bool Start(Running& r, const std::string& label, int lineFd, const HostSessionConfig& config,
           const CommonOptions& o, const std::string& workDir, ProgressDisplay& display) {
  LaunchOptions lo;
  lo.serverPath = o.serverPath;
  lo.lineFd = lineFd;
  lo.workDir = workDir;
  if (!o.paced) lo.extraArgs.push_back(kArgPacingOff);
  // Progress at most ten times a second (the last of each file always comes): what a display
  // shows, without a host round trip per block.
  lo.extraArgs.push_back(std::string(kArgProgressInterval) + kProgressIntervalMs);
  // A ZModem receiver that announces it takes a whole stream gets one, as from other senders.
  lo.extraArgs.push_back(kArgZModemWindowReceiver);
  lo.extraArgs.push_back(kArgFileModeOn);  // ZModem headers carry the file's mode, as sz's do
  // ZModem as today's peers speak it: one ZRQINIT a session, 8 KiB subpackets, short file headers.
  lo.extraArgs.push_back(kArgZModemExtensions);
  // A received file keeps the mode it came with, as rz's do (B+ may receive in any session).
  const ProtocolTraits& traits = TraitsOf(config.protocol);
  if (config.direction == kDirectionReceive || traits.remoteChoosesDirection) lo.extraArgs.push_back(kArgReceivedModes);
  if (traits.remoteChoosesDirection) lo.extraArgs.push_back(kArgBPlusMarks);  // see HostSession
  lo.extraArgs.push_back(kArgCancelMark);  // a cancel in the server's window is a cancel, not a failure
  if (traits.extensionsArg && !o.kermitBasic) {
    // Kermit's long packets, windows and attributes, each used when the peer offers it too.
    lo.extraArgs.push_back(traits.extensionsArg);
    if (o.literalNames) lo.extraArgs.push_back(kArgKermitNamesLiteral);
    if (o.prefixAll) lo.extraArgs.push_back(kArgKermitPrefixAll);
    if (o.binary) lo.extraArgs.push_back(kArgKermitTextAsIs);
    if (o.kermitPacketLength) lo.extraArgs.push_back(kArgKermitPacketLength + std::to_string(o.kermitPacketLength));
    if (o.kermitWindow) lo.extraArgs.push_back(kArgKermitWindow + std::to_string(o.kermitWindow));
  }
  // The receive engines wait for the sender's start as long as --start-timeout says (0: for ever),
  // not their own fixed number of tries.
  lo.extraArgs.push_back(std::string(kArgStartTimeout) + std::to_string(o.startTimeoutS));
  LaunchedServer ls;
  std::string error;
  if (!LaunchServer(lo, ls, error)) {
    display.Error(error);
    return false;
  }
  r.label = label;
  r.pid = ls.pid;
  r.startNs = MonotonicNs();
  r.session = std::make_unique<HostSession>(ls.linkFd, config);
  Running* self = &r;
  r.session->SetEventSink([self, &display](const HostEvent& e) {
    // Refused files too (an empty path), so the loop pairs each source with its own copy.
    if (e.kind == HostEventKind::kFileInfo && self->session->Config().direction == kDirectionReceive)
      self->receivedPaths.push_back(e.path);
    display.OnEvent(e, self->label, self->session->Totals());
  });
  return true;
}

namespace {

SessionFacts FactsOf(const Running& r, bool interrupted, const CommonOptions& o) {
  SessionFacts f;
  f.protocol = r.session->Config().protocol;
  f.direction = r.session->Config().direction;
  f.completion = r.session->CompletionCode();
  f.interrupted = interrupted;
  f.startTimedOut = r.startTimedOut;
  f.startTimeoutS = o.startTimeoutS;
  f.seconds = (MonotonicNs() - r.startNs) / 1e9;
  f.serverStatus = r.serverStatus;
  f.lineTidied = r.lineTidied;
  f.totals = r.session->Totals();
  return f;
}

// Says why a session failed, in one line, when it did.
void ExplainFailure(const Running& r, const SessionFacts& f, ProgressDisplay& display) {
  std::string why = FailureReason(f);
  if (why.empty()) return;
  const std::string proto = TraitsOf(f.protocol < kProtocolCount ? f.protocol : 0).cliName;
  display.Line("tarsel: " + r.label + " (" + proto + ") " + why, true);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void Summarise(const Running& r, const SessionFacts& facts, ProgressDisplay& display, bool withLabel) {
  SummaryFigures f;
  f.filesOk = facts.totals.filesOk;
  f.filesFailed = facts.totals.filesFailed;
  f.filesSkipped = facts.totals.filesSkipped;
  const std::vector<std::string> notSent = r.session->NotSent();
  f.notSent = static_cast<uint32_t>(notSent.size());
  f.bytes = facts.totals.bytes + facts.totals.partialBytes;  // what went over the line, cut files included
  f.seconds = facts.seconds;
  f.outcome = OutcomeWord(facts);
  if (!facts.totals.lastFailedPath.empty() && !r.tempDest) {
    // A failed file keeps what was written, nothing at all included: say where, so nobody takes
    // it for a whole one. (A loop's temporary directory goes away: nothing is kept there.)
    std::string dir = r.session->Config().destDir;
    std::string p = dir.empty() || dir == "." ? facts.totals.lastFailedPath : dir + "/" + facts.totals.lastFailedPath;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f.keptPartial = st.st_size > 0 ? p : p + " (empty)";
  }
  const std::string who = withLabel ? r.label + ": " : "";
  if (!notSent.empty()) display.Line("tarsel: " + who + "not sent (the batch stopped before them): " + JoinNames(notSent), true);
  std::string line = FormatSummary(f);
  if (withLabel) line.insert(std::strlen("tarsel: "), who);
  display.Summary(r.label, f, line, FailureReason(facts), notSent);
}

}  // namespace

void SayDisplayNote(const CommonOptions& o, ProgressDisplay& display) {
  if (std::string note = NoDisplayNote(o.windowMode, std::getenv("DISPLAY")); !note.empty()) display.Error(note);
}

DisplayOptions MakeDisplay(const CommonOptions& o) {
  DisplayOptions d;
  // A terminal program may hand its one device over as stdin, stdout and stderr: progress written
  // during the session would go into the line, inside the transfer's frames. Only what comes at
  // the end (errors, the summary) is written then.
  d.quiet = o.quiet || (o.stdio && SameFile(STDERR_FILENO, STDIN_FILENO));
  d.events = o.events;
  d.eventsOut = o.stdio ? stderr : stdout;
  // With --stdio the events take stderr: it holds JSON only, and the text goes nowhere.
  d.textOut = o.events && o.stdio ? nullptr : stderr;
  d.terminal = isatty(STDERR_FILENO) == 1;
  d.progress = ResolveProgressMode(o.progress, STDERR_FILENO);
  d.width = LineWidthOf(STDERR_FILENO);
  d.showStoredName = !TraitsOf(o.protocol).announcesNames;
  return d;
}

int Serve(std::vector<Running*> rs, std::vector<ByteRelay*> relays, ProgressDisplay& display, int peerGraceMs,
          const CommonOptions& o, int startTimeoutS) {
  std::vector<ServedServer> served;
  for (Running* r : rs) served.push_back({r->session.get(), r->pid});
  ServeLimits limits;
  limits.peerGraceMs = peerGraceMs;
  limits.startTimeoutMs = startTimeoutS * 1000;
  ServeResult res = ServeUntilDone(served, relays, InstallQuitSignals(), limits);
  for (size_t i = 0; i < rs.size(); ++i) rs[i]->startTimedOut = served[i].startTimedOut;
  for (Running* r : rs) {
    r->serverStatus = ReapServer(r->pid, kReapTimeoutMs);
    if (!r->session->CompletionCode() && r->tidyLine) {
      r->tidyLine();
      r->lineTidied = true;
    }
  }
  display.Finish();
  std::vector<SessionFacts> facts;
  for (Running* r : rs) facts.push_back(FactsOf(*r, res.interrupted, o));
  for (size_t i = 0; i < rs.size(); ++i) ExplainFailure(*rs[i], facts[i], display);
  for (size_t i = 0; i < rs.size(); ++i) Summarise(*rs[i], facts[i], display, rs.size() > 1);
  if (res.interrupted) return kExitInterrupted;
  for (const SessionFacts& f : facts)
    if (SessionCancelled(f)) return kExitInterrupted;
  for (const SessionFacts& f : facts)
    if (SessionFailed(f)) return kExitFailed;
  return kExitOk;
}

HostSessionConfig BaseConfig(const CommonOptions& o, uint16_t direction) {
  HostSessionConfig c;
  c.protocol = o.protocol;
  c.direction = direction;
  c.windowMode = o.windowMode;
  return c;
}

}  // namespace tarsel::host
