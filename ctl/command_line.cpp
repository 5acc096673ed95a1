/*
 * Turns portctl's arguments into a checked Command, or into help, version or usage-error text with
 * an exit code. parseCommandLine builds a CLI11 app with one subcommand per Action. Flags and
 * words bind straight into Command, while numbers and on/off go into RawValues strings that are
 * checked after the parse by parseWholeNumber and parseSeconds, each with its own message. Help,
 * version and parse errors return before any Command is made. A parse that succeeds maps the
 * subcommand name onto Action and then applies each action's own rules. openCommandText stands
 * apart: it turns OpenSettings into the text of the classic open command.
 */
#include "ctl/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <sstream>

#include "spool/commands.h"

#ifndef LORVANE_VERSION
// Used when the build defines no version, so versionText then reports "0".
#define LORVANE_VERSION "0"
#endif

namespace lorvane::ctl {

namespace {

constexpr std::string_view seeUsage =
    "Try 'portctl --help' or 'portctl ACTION --help' for the usage.\n";

// One day in seconds, the upper bound of every --timeout, for the whole part and for the total
// alike.
constexpr std::uint64_t maxSecondsTimeout = 86400;

std::string versionText() {
  return std::string("portctl (Lorvane) ") + LORVANE_VERSION;
}

// A usage error: the reason, and where to find the usage.
ParseOutcome usageError(const std::string& what) {
  // No command and exit code 2, so the caller prints err and stops.
  ParseOutcome outcome;
  outcome.exitCode = exitUsage;
  outcome.err = "portctl: " + what + "\n" + std::string(seeUsage);
  return outcome;
}

// Option values kept as text so they are checked below with portctl's own messages. baud and data
// start at the OpenSettings defaults, so an absent option still parses.
struct RawValues {
  std::string baud = "9600";
  std::string data = "8";
  std::string timeout;
  std::string from;
  std::string length;
  std::string onOff;
};

// The default is only help text; the real default lies with the action when timeoutMillis stays
// nullopt.
void addTimeout(CLI::App* app, RawValues& raw, const char* defaultText) {
  app->add_option(
         "--timeout", raw.timeout,
         std::string("give up after SECONDS (default ") + defaultText + ")")
      ->type_name("SECONDS");
}

// A comma is refused because openCommandText joins the fields with commas, so a comma in the port
// would shift the baud rate and every field after it.
bool validPortName(const std::string& port, std::string& why) {
  if (port.empty()) {
    why = "the port name is empty";
    return false;
  }
  if (port.size() > portNameLimit) {
    why = "the port name is longer than 63 bytes";
    return false;
  }
  for (const char c : port) {
    if (c == ',') {
      why = "a port name cannot hold a comma";
      return false;
    }
    // The cast keeps bytes of 0x80 and above, which are negative where char is signed, from
    // counting as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      why = "a port name cannot hold control characters";
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parseWholeNumber(const std::string& text,
                                              std::uint64_t limit) {
  // At most 19 digits: any 19-digit number is below 2^64, so value * 10 + digit cannot overflow
  // before the limit check. A 20-digit text is refused even if `limit` would allow it.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The limit is checked once, after all the digits have been read.
  if (value > limit) return std::nullopt;
  return value;
}

// Example: "1.25" gives 1000 ms for "1" plus 250 for "25" (padded to "25000"), so 1250. ".5" gives
// 500, while "5." and "." give nullopt.
std::optional<std::int64_t> parseSeconds(const std::string& text) {
  const auto dot = text.find('.');
  // Without a dot, substr(0, npos) keeps the whole text as the whole part.
  const std::string whole = text.substr(0, dot);
  const std::string fraction =
      dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (!whole.empty()) {
    // Capping the whole seconds at 86400 keeps seconds * 1000 well inside int64.
    const auto value = parseWholeNumber(whole, maxSecondsTimeout);
    if (!value) return std::nullopt;
    seconds = *value;
  }
  std::int64_t millis = static_cast<std::int64_t>(seconds) * 1000;
  if (dot != std::string::npos) {
    // Nine digits at most, so the digit check below never meets a number beyond its limit; it only
    // refuses signs, blanks and a second dot.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    if (!parseWholeNumber(fraction, std::numeric_limits<std::uint64_t>::max()))
      return std::nullopt;
    // Milliseconds, rounded up so that a tiny time-out is not zero.
    std::string padded = fraction + "000";
    std::int64_t part = std::stoll(padded.substr(0, 3));
    // Any nonzero digit beyond the third rounds up: "0.0001" takes "000" as 0, then counts 1 ms.
    if (padded.find_first_not_of('0', 3) != std::string::npos) ++part;
    millis += part;
  }
  // "0" and "0.000" are refused, and so is a total above 86 400 000 ms once rounded, such as
  // "86400.0001".
  if (millis <= 0 ||
      millis > static_cast<std::int64_t>(maxSecondsTimeout) * 1000)
    return std::nullopt;
  return millis;
}

// Stop bits 1, 1.5 and 2 give codes 0, 1 and 2; parity none, odd, even, mark and space give 0 to
// 4; any other word falls back to 0. Example: /dev/ttyS0 at 9600, 8 data bits, defaults otherwise,
// gives the keyword followed by ",/dev/ttyS0,9600,8,0,0,0".
std::string openCommandText(const OpenSettings& settings) {
  const int stopCode = settings.stopBits == "1.5" ? 1
                       : settings.stopBits == "2" ? 2
                                                  : 0;
  int parityCode = 0;
  if (settings.parity == "odd") parityCode = 1;
  if (settings.parity == "even") parityCode = 2;
  if (settings.parity == "mark") parityCode = 3;
  if (settings.parity == "space") parityCode = 4;
  std::string text(keywordText(Keyword::open));
  text += "," + settings.port + "," + std::to_string(settings.baudRate) + "," +
          std::to_string(settings.dataBits) + "," + std::to_string(stopCode) +
          "," + std::to_string(parityCode) + "," +
          (settings.xonXoff ? "1" : "0");
  return text;
}

ParseOutcome parseCommandLine(std::span<char* const> arguments) {
  Command command;
  RawValues raw;
  CLI::App app{
      "Talks to the serial port of this Lorvane install directory through "
      "its\nserver: opens and configures it, sends, asks and waits for "
      "replies, reads\nwhat arrived, and reports the server's state. Exit "
      "codes: 0 success, 1\nfailure (the reason on standard error), 2 usage "
      "error.",
      "portctl"};
  app.set_version_flag("--version", versionText(), "print the version");
  // Exactly one action: none or two make a parse error, which becomes a usage error below.
  app.require_subcommand(1, 1);
  app.footer(
      "DATA, REQUEST and TEXT in the mnemonic notation: <CR> <LF> <NUL> <ESC> "
      "...\nand <hh> for any byte. See portctl(1).");

  auto* open = app.add_subcommand(
      "open", "open and configure the port; exit 0 once it is open");
  open->add_option("PORT", command.open.port,
                   "a device path, or a name under /dev")
      ->required();
  open->add_option("--baud", raw.baud, "bits per second (default 9600)")
      ->type_name("N");
  open->add_option("--data", raw.data, "data bits: 5, 6, 7 or 8 (default 8)")
      ->type_name("5|6|7|8");
  // IsMember limits the words to those that openCommandText maps; the same holds for --stop below.
  open->add_option("--parity", command.open.parity,
                   "none, odd, even, mark or space (default none)")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
      ->type_name("WORD");
  open->add_option("--stop", command.open.stopBits,
                   "stop bits: 1, 1.5 or 2 (default 1)")
      ->check(CLI::IsMember({"1", "1.5", "2"}))
      ->type_name("1|1.5|2");
  open->add_flag("--xonxoff", command.open.xonXoff,
                 "XON/XOFF flow control in both directions");
  open->add_flag("--replace", command.replace,
                 "close another port that is open (without it, portctl "
                 "refuses to take the port of another script)");
  addTimeout(open, raw, "10");

  auto* send = app.add_subcommand(
      "send", "send bytes to the port (never taken for a command)");
  send->add_option("DATA", command.data,
                   "bytes to send, one argument after the other "
                   "(use -- before data that starts with -)");
  send->add_flag("--text", command.text,
                 "DATA is in the mnemonic notation, as portsend -t2b");
  send->add_option("--file", command.file, "send the contents of FILE")
      ->type_name("FILE");
  send->add_flag("--wait", command.wait,
                 "return once every byte has left the port");
  // send's timeout counts only with --wait; that rule is enforced after the parse.
  addTimeout(send, raw, "10 plus the time the bytes need on the line");

  auto* ask = app.add_subcommand(
      "ask", "send REQUEST and print the reply that arrives after it");
  ask->add_option("REQUEST", command.request,
                  "the request, in the mnemonic notation")
      ->required();
  ask->add_option("--until", command.until,
                  "the reply ends with TEXT (mnemonic notation); without it "
                  "the reply is the first block received")
      ->type_name("TEXT");
  ask->add_flag("--hex", command.hex, "print the reply as hexadecimal digits");
  addTimeout(ask, raw, "2");

  auto* read = app.add_subcommand(
      "read", "print the bytes received since the server started");
  read->add_option("--from", raw.from,
                   "first position, counted from 1 (default 1; with --follow "
                   "the current end)")
      ->type_name("POSITION");
  read->add_option("--length", raw.length, "print at most N bytes")
      ->type_name("N");
  read->add_flag("--hex", command.hex, "print two hexadecimal digits per byte");
  read->add_flag("--follow", command.follow,
                 "keep printing new bytes as they arrive, until interrupted");

  app.add_subcommand("lines", "print the modem input lines CTS DSR RING RLSD");
  auto* dtr = app.add_subcommand("dtr", "raise (on) or drop (off) DTR");
  auto* rts = app.add_subcommand("rts", "raise (on) or drop (off) RTS");
  auto* log = app.add_subcommand("log", "switch the communication log");
  // The three share raw.onOff. Only one subcommand can be chosen, so they never clash, and
  // command.on is derived from it after the parse.
  for (auto* sub : {dtr, rts, log}) {
    sub->add_option("STATE", raw.onOff, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    addTimeout(sub, raw, "10");
  }
  auto* status = app.add_subcommand(
      "status", "tell whether a server runs, and the port's state");
  status->add_flag("--json", command.json, "one JSON object");
  auto* close = app.add_subcommand(
      "close", "close the port and end the server; wait until it has ended");
  addTimeout(close, raw, "10");
  app.add_subcommand("ports", "list the serial ports of this machine");

  std::vector<std::string> args;
  // The program name is skipped and the rest are pushed last first: "portctl ask PING" becomes
  // {"PING", "ask"}.
  for (std::size_t i = arguments.size(); i > 1; --i) {
    args.emplace_back(arguments[i - 1]);  // CLI11 takes them reversed
  }
  // The parse takes the arguments out of `args`.
  const std::vector<std::string> given = args;
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    ParseOutcome outcome;
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    ParseOutcome outcome;
    outcome.out = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::CallForVersion&) {
    ParseOutcome outcome;
    outcome.out = versionText() + "\n";
    return outcome;
  } catch (const CLI::ParseError& error) {
    std::string what = error.what();
    if (what.empty()) what = "invalid command line";
    // Data or a request that begins with "-" reads as an option: it is then
    // "not expected", or the REQUEST or DATA it was meant as is missing.
    const bool dataAction =
        std::find_if(given.begin(), given.end(), [](const std::string& a) {
          return a == "ask" || a == "send";
        }) != given.end();
    // A single-dash word such as "-x" counts; "-", "--" and long options do not.
    const bool dashed =
        std::find_if(given.begin(), given.end(), [](const std::string& a) {
          return a.size() > 1 && a[0] == '-' && a != "--" &&
                 !a.starts_with("--");
        }) != given.end();
    if (dataAction && dashed &&
        (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr ||
         dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)) {
      what += " (give -- before DATA or a REQUEST that begins with -, as in: "
              "portctl ask -- -x)";
    }
    return usageError(what);
  }

  // require_subcommand(1, 1) leaves exactly one parsed subcommand here.
  const auto* chosen = app.get_subcommands().front();
  const std::string name = chosen->get_name();
  if (name == "open") command.action = Action::open;
  if (name == "send") command.action = Action::send;
  if (name == "ask") command.action = Action::ask;
  if (name == "read") command.action = Action::read;
  if (name == "lines") command.action = Action::lines;
  if (name == "dtr") command.action = Action::dtr;
  if (name == "rts") command.action = Action::rts;
  if (name == "log") command.action = Action::log;
  if (name == "status") command.action = Action::status;
  if (name == "close") command.action = Action::close;
  if (name == "ports") command.action = Action::ports;
  // Actions without STATE leave raw.onOff empty, so `on` stays false for them.
  command.on = raw.onOff == "on";

  // The count also catches an explicit empty "--timeout ''", which parseSeconds refuses.
  // Subcommands without --timeout (read, lines, status, ports, and so on) find no option and skip
  // this.
  if (!raw.timeout.empty() ||
      (chosen->get_option_no_throw("--timeout") != nullptr &&
       chosen->get_option_no_throw("--timeout")->count() > 0)) {
    command.timeoutMillis = parseSeconds(raw.timeout);
    if (!command.timeoutMillis) {
      return usageError("--timeout: '" + raw.timeout +
                        "' is no number of seconds above 0 (at most 86400)");
    }
  }
  if (command.action == Action::open) {
    std::string why;
    if (!validPortName(command.open.port, why)) return usageError(why);
    // The cap at the int32 maximum lets the cast to baudRate keep its value; zero is refused
    // separately.
    const auto baud = parseWholeNumber(
        raw.baud,
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    if (!baud || *baud == 0) {
      return usageError("--baud: '" + raw.baud +
                        "' is no baud rate (a whole number above 0)");
    }
    command.open.baudRate = static_cast<std::int32_t>(*baud);
    // A limit of 8 together with the check against 5 admits only 5 to 8 data bits.
    const auto bits = parseWholeNumber(raw.data, 8);
    if (!bits || *bits < 5) {
      return usageError("--data: '" + raw.data +
                        "' is no number of data bits (5, 6, 7 or 8)");
    }
    command.open.dataBits = static_cast<std::int32_t>(*bits);
    if (command.open.stopBits == "1.5" && command.open.dataBits != 5) {
      return usageError("--stop 1.5 goes only with --data 5");
    }
  }
  if (command.action == Action::send) {
    // --file excludes DATA and --text, and the next check needs one of file or DATA.
    if (command.file && (!command.data.empty() || command.text)) {
      return usageError("--file takes no DATA and no --text");
    }
    if (!command.file && command.data.empty()) {
      return usageError("send needs DATA or --file FILE");
    }
    if (command.timeoutMillis && !command.wait) {
      return usageError("--timeout goes with --wait");
    }
  }
  // An empty --until is refused; an absent one stays nullopt, so the first block received is the
  // reply.
  if (command.action == Action::ask && command.until &&
      command.until->empty()) {
    return usageError("--until needs a text");
  }
  if (command.action == Action::read) {
    // Positions count from 1, so 0 is refused. --length may be 0, and an explicit empty value of
    // either option is refused through the count check.
    if (!raw.from.empty() || chosen->count("--from") > 0) {
      const auto from = parseWholeNumber(
          raw.from, std::numeric_limits<std::uint64_t>::max() / 2);
      if (!from || *from == 0) {
        return usageError("--from: '" + raw.from +
                          "' is no position (counted from 1)");
      }
      command.from = *from;
    }
    if (!raw.length.empty() || chosen->count("--length") > 0) {
      command.length = parseWholeNumber(
          raw.length, std::numeric_limits<std::uint64_t>::max() / 2);
      if (!command.length) {
        return usageError("--length: '" + raw.length + "' is no byte count");
      }
    }
  }
  // Success leaves exitCode at exitOk and out and err empty.
  ParseOutcome outcome;
  outcome.command = std::move(command);
  return outcome;
}

}  // namespace lorvane::ctl
