// tarsel: the host tool. Opens the line (or takes it on stdin/stdout), launches tarsel-xfer, serves
// it and exits with the session's outcome.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "host/bplus_command.h"
#include "host/event_json.h"
#include "host/line_open.h"
#include "host/protocol_names.h"
#include "host/receive_policy.h"
#include "host/run_commands.h"
#include "host/usage_checks.h"
#include "platform/protocols.h"

using namespace tarsel::host;

namespace {

// Returns the exit status as well as printing, so that main can report an error and leave in one
// statement.
int Usage(const std::string& text) {
  std::fprintf(stderr, "tarsel: %s\n", text.c_str());
  return kExitUsage;
}

// A usage error of a command whose stderr holds JSON only (--events --stdio) is an event too.
int Usage(const std::string& text, const CommonOptions& o) {
  // With --events alone the events go to stdout, so stderr can still take the plain text line.
  if (!(o.events && o.stdio)) return Usage(text);
  // The format puts no quotes around the text, so JsonString has to supply them with the escapes.
  // The time is a fixed zero because no session has begun.
  std::fprintf(stderr, "{\"t\":0.000,\"event\":\"error\",\"text\":%s,\"exit\":%d}\n", JsonString(text).c_str(), kExitUsage);
  return kExitUsage;
}

// Option values as typed, which Finish checks and converts after the parse. The initial values are
// the defaults: the parser leaves a field alone when its option is not given.
struct RawCommon {
  std::string protocol = "zmodem";
  std::string progress = "auto";
  std::string window = "hidden";
  std::string parity = "none";
  int dataBits = 8;
  bool fast = false;  // --fast: asks for what is the default anyway
};

// --existing, of the commands that receive: the policy's name into `raw`.
void AddExisting(CLI::App* cmd, std::string& raw) {
  // The parser keeps a reference to `raw`, so the string must live until the parse is over.
  cmd->add_option("--existing", raw,
                  "a file of that name exists: rename (name.1, ...), overwrite, resume (ZModem/B+), refuse");
}

// The policy named by --existing; an error text or "".
std::string FinishExisting(const std::string& raw, ExistingPolicy& policy) {
  // On an unknown name `policy` keeps its old value; the caller has to stop on the error text.
  auto ex = ParseExistingPolicy(raw);
  if (!ex) return "unknown --existing policy '" + raw + "' (use rename, overwrite, resume or refuse)";
  policy = *ex;
  return "";
}

// Which command the options are for: each lists only what it uses.
enum class Command { kSend, kReceive, kLoop, kBPlus };

// Registers the shared options on one subcommand. The parser writes straight into `o` and `raw`,
// so both must outlive app.parse. `withLine` adds the options of a real serial line and must match
// the value later given to Finish, which checks those options only when it is true.
void AddCommon(CLI::App* cmd, CommonOptions& o, RawCommon& raw, bool withLine, Command which) {
  auto* protocol = cmd->add_option("-p,--protocol", raw.protocol,
                                   "xmodem xmodem-crc xmodem-1k ymodem ymodem-g zmodem kermit bplus (or 0-7; default zmodem)");
  // bplus speaks B+ only: -p bplus stays accepted there, and is not offered.
  if (which == Command::kBPlus) protocol->group("");
  if (withLine) {
    auto* dev = cmd->add_option("-l,--line", o.device, "serial device, e.g. /dev/ttyUSB0");
    auto* stdio = cmd->add_flag("--stdio", o.stdio, "the line is stdin/stdout (send/receive command of a terminal program)");
    // The parser refuses both options together; giving neither is caught in Finish.
    dev->excludes(stdio);
    cmd->add_option("-b,--baud", o.line.baud, "line rate (default 115200)");
    cmd->add_option("--parity", raw.parity, "none, even or odd (default none)");
    cmd->add_option("--data-bits", raw.dataBits, "7 or 8 (default 8; 7 for Kermit on 7-bit lines)");
    cmd->add_option("--start-timeout", o.startTimeoutS,
                    "give up when the remote side has not started within this many seconds (default 60; 0 = wait for ever)")
        ->check(CLI::Validator(
            [](std::string& v) {
              // stoi stops at the first character that is not part of the number, and `used` says
              // how far it got. "60s" gives 60 with two of three characters used, so it is
              // refused, as is "1.5".
              size_t used = 0;
              try {
                // An empty string tells the parser that the value is accepted. A negative number
                // fails the test, while a text without digits or a number too large for int
                // throws; all of them end at the message below.
                if (std::stoi(v, &used) >= 0 && used == v.size()) return std::string();
              } catch (const std::exception&) {
              }
              return "takes whole seconds, 0 or more, not " + v;
            },
            "SECONDS"));
  }
  cmd->add_option("--window", raw.window, "progress window of the server: hidden, normal or modal");
  auto* paced = cmd->add_flag("--paced", o.paced,
                               "keep the protocols' prescribed pauses (100 ms after each block): for a receiver "
                               "that loses data when blocks come back to back");
  // No pauses is what tarsel does anyway; --fast, which asked for that, stays accepted.
  cmd->add_flag("--fast", raw.fast, "no pauses (the default)")->excludes(paced);
  // The Kermit options mean nothing to a B+ session. The loop command gets the sender's and the
  // receiver's, since it runs both ends.
  if (which != Command::kBPlus) {
    cmd->add_flag("--kermit-basic", o.kermitBasic,
                  "Kermit without long packets, windows and attributes (they are used when the peer offers them)");
    // A receiver's choices: a sender sends names and text as they are.
    if (which != Command::kSend) {
      cmd->add_flag("--literal-names", o.literalNames, "Kermit: store an all-capital name as it came (default: lower case)");
      cmd->add_flag("--binary", o.binary,
                    "Kermit: store a file the sender sends as text as it came (default: its CR LF line ends become LF)");
    }
    // The range is checked by the parser, so a value such as 94 is reported from main's ParseError
    // handler and never reaches Finish.
    cmd->add_option("--kermit-packet-length", o.kermitPacketLength,
                    "Kermit: the longest packet to send or take, 95..9024 (default 9024; the sender also shortens "
                    "its packets on a noisy line)")
        ->check(CLI::Range(95, 9024));
    cmd->add_option("--kermit-window", o.kermitWindow, "Kermit: the most packets in flight, 1..31 (default 31)")
        ->check(CLI::Range(1, 31));
    cmd->add_flag("--prefix-all", o.prefixAll,
                  "Kermit: prefix every control character (default on 8-bit lines: only those a line may act on)");
  }
  cmd->add_flag("-q,--quiet", o.quiet, "no progress output, only errors and the summary");
  cmd->add_option("--progress", raw.progress,
                  "auto (default), bar (one line redrawn with CR), lines (a line every 5 s) or none");
  cmd->add_flag("--events", o.events,
                "every host event as a JSON line (stdout; with --stdio on stderr, which then holds JSON only)");
}

// Turns the raw texts into options; returns an error text or "".
std::string Finish(CommonOptions& o, const RawCommon& raw, bool withLine) {
  // Stops at the first error, which can leave `o` partly filled, so it must not be used once a
  // text comes back. The protocol is set first; the commands' later checks depend on it.
  auto p = ParseProtocol(raw.protocol);
  if (!p) return "unknown protocol '" + raw.protocol + "' (use xmodem xmodem-crc xmodem-1k ymodem ymodem-g zmodem kermit bplus)";
  o.protocol = *p;
  auto w = ParseWindowMode(raw.window);
  if (!w) return "unknown window mode '" + raw.window + "' (use hidden, normal or modal)";
  o.windowMode = *w;
  auto pm = ParseProgressMode(raw.progress);
  if (!pm) return "unknown progress mode '" + raw.progress + "' (use auto, bar, lines or none)";
  o.progress = *pm;
  // The loop command ends here: it has no device, parity, data bits or baud option to check.
  if (!withLine) return "";
  if (!o.stdio && o.device.empty()) return "no line: give -l DEVICE or --stdio";
  auto par = ParseParity(raw.parity);
  if (!par) return "unknown parity '" + raw.parity + "' (use none, even or odd)";
  o.line.parity = *par;
  if (raw.dataBits != 7 && raw.dataBits != 8) return "--data-bits must be 7 or 8";
  o.line.dataBits = raw.dataBits;
  // The parser has stored the rate as a plain number, so any number it could convert gets this
  // far; only those SpeedFor knows go on.
  if (!SpeedFor(o.line.baud)) return "unsupported baud rate " + std::to_string(o.line.baud);
  return "";
}

// "tarsel sned": say that the subcommand is unknown and which there are (the parser alone says
// only that one is required). Also for no subcommand at all.
std::string CheckSubcommand(CLI::App& app, int argc, char** argv) {
  // With an empty filter get_subcommands lists every registered subcommand rather than the parsed
  // ones, which is why this works before the parse.
  std::string names;
  for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
  if (argc < 2) return "a subcommand is required: " + names + " (tarsel --help)";
  std::string first = argv[1];
  // An option in first place, such as --help or --version, is left to the parser, and so is an
  // empty argument.
  if (first.empty() || first[0] == '-') return "";
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == first) return "";
  return "unknown subcommand '" + first + "' (use " + names + "; tarsel --help)";
}

}  // namespace

// Registers all four subcommands, checks the first argument, parses, then finishes and runs the
// one command chosen. The option structs are locals of main because the parser holds references to
// them until the parse is done. A command's own checks come after its Finish, since they need the
// converted protocol.
int main(int argc, char** argv) {
  CLI::App app{"tarsel: file transfer over a serial line"};
  // Exactly one subcommand must be given. The last lines of main rely on this: what is not send,
  // receive or bplus is loop.
  app.require_subcommand(1);
  // The two literals are joined at compile time, so TARSEL_VERSION has to be defined as a quoted
  // string.
  app.set_version_flag("--version", "tarsel " TARSEL_VERSION);

  SendOptions send;
  RawCommon sendRaw;
  CLI::App* sendCmd = app.add_subcommand("send", "send files over the line");
  AddCommon(sendCmd, send, sendRaw, true, Command::kSend);
  sendCmd->add_option("files", send.files, "files to send")->required();

  ReceiveOptions recv;
  RawCommon recvRaw;
  // A default goes through FinishExisting like a typed value, so it must be a name that
  // ParseExistingPolicy knows.
  std::string recvExisting = "rename";
  CLI::App* recvCmd = app.add_subcommand("receive", "receive files from the line");
  AddCommon(recvCmd, recv, recvRaw, true, Command::kReceive);
  recvCmd->add_option("-d,--dir", recv.dir, "destination directory (default .)");
  AddExisting(recvCmd, recvExisting);
  recvCmd->add_flag("--arrival-time", recv.arrivalTime,
                    "received files keep the time they arrived (default: the sender's modification time, where the "
                    "protocol carries one)");
  recvCmd->add_option("name", recv.name, "XModem only: store the file under this name (as rx FILE does)");

  LoopOptions loop;
  RawCommon loopRaw;
  std::string loopExisting = "rename";
  CLI::App* loopCmd = app.add_subcommand("loop", "our sender and our receiver on a virtual null-modem cable");
  AddCommon(loopCmd, loop, loopRaw, false, Command::kLoop);
  loopCmd->add_option("-d,--dir", loop.dir, "keep the received files in this directory");
  loopCmd->add_option("--rate", loop.rate, "bytes per second per direction (default 0: unpaced)");
  AddExisting(loopCmd, loopExisting);
  loopCmd->add_option("files", loop.files, "files to send (default: a generated 64 KiB sample)");

  BPlusOptions bplus;
  RawCommon bplusRaw;
  // Replaces the zmodem default of RawCommon; without this a plain "tarsel bplus" would be turned
  // away by the protocol check below.
  bplusRaw.protocol = "bplus";
  std::string bplusExisting = "rename";
  CLI::App* bplusCmd = app.add_subcommand("bplus", "one B+ session: the remote uploads FILES or downloads into DIR");
  AddCommon(bplusCmd, bplus, bplusRaw, true, Command::kBPlus);
  bplusCmd->add_option("-d,--dir", bplus.dir, "destination directory (default .)");
  AddExisting(bplusCmd, bplusExisting);
  bplusCmd->add_option("files", bplus.files, "the files the remote may ask for");

  // Has to run before the parse, whose error for a mistyped subcommand would otherwise come first.
  if (std::string e = CheckSubcommand(app, argc, argv); !e.empty()) return Usage(e);
  try {
    // The help and version requests arrive as exceptions derived from ParseError, so their
    // handlers must stand before the general one or they would be reported as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parser's own words ("Could not convert: --baud = abc"), as every other usage error.
    const bool command = argc > 1 && argv[1][0] != '-';  // a known one: CheckSubcommand passed it
    // Points at the help of the command in use: a bad --baud after "send" ends in "(tarsel send
    // --help)", while a bad option before any command ends in "(tarsel --help)".
    return Usage(std::string(e.what()) + " (tarsel " + (command ? std::string(argv[1]) + " " : "") + "--help)");
  }

  if (*sendCmd) {
    if (std::string e = Finish(send, sendRaw, true); !e.empty()) return Usage(e, send);
    if (std::string e = CheckSendFiles(send.files); !e.empty()) return Usage(e, send);
    if (std::string e = CheckSendCount(send.protocol, send.files); !e.empty()) return Usage(e, send);
    return RunSend(send);
  }
  if (*recvCmd) {
    if (std::string e = Finish(recv, recvRaw, true); !e.empty()) return Usage(e, recv);
    if (std::string e = FinishExisting(recvExisting, recv.existing); !e.empty()) return Usage(e, recv);
    std::string base;
    // Counting -d tells a directory the user typed from the default, which the value alone cannot
    // show when the user gives the default itself.
    if (std::string e = CheckReceiveName(recv.protocol, recv.name, recvCmd->count("-d") > 0, recv.dir, base); !e.empty())
      return Usage(e, recv);
    recv.name = base;
    if (std::string e = CheckReceiveDir(recv.dir); !e.empty()) return Usage(e, recv);
    return RunReceive(recv);
  }
  if (*bplusCmd) {
    if (std::string e = Finish(bplus, bplusRaw, true); !e.empty()) return Usage(e, bplus);
    // The parser accepts any protocol name here, as AddCommon only hides -p from the help, so "-p
    // zmodem" is refused at this point.
    if (!tarsel::TraitsOf(bplus.protocol).remoteChoosesDirection) return Usage("tarsel bplus speaks B+ only", bplus);
    if (std::string e = FinishExisting(bplusExisting, bplus.existing); !e.empty()) return Usage(e, bplus);
    if (std::string e = CheckBPlusOptions(bplus); !e.empty()) return Usage(e, bplus);
    return RunBPlus(bplus);
  }
  // The one-argument Usage is enough for loop: it has no --stdio option, so its stderr is never
  // reserved for JSON.
  if (std::string e = Finish(loop, loopRaw, false); !e.empty()) return Usage(e);
  if (std::string e = CheckSendCount(loop.protocol, loop.files); !e.empty()) return Usage(e);
  if (std::string e = FinishExisting(loopExisting, loop.existing); !e.empty()) return Usage(e);
  return RunLoop(loop);
}
