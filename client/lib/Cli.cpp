/*
 * Turns the arguments and the remembered settings into one filled Invocation, or throws a
 * UsageError. Two tables carry the knowledge: kCommands says how many operands a command takes,
 * options() says which commands an option goes with and how it changes the Invocation.
 * parseCommandLine applies the settings, then the options on top of them, and only then checks the
 * result against the command. Settings run through the same handlers as options, so both share one
 * set of value checks, and later values overwrite earlier ones.
 */
#include "Cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

namespace ardclient {
namespace {

// One bit per command, so that an option row can name its commands as a mask: --copies has kBurn |
// kCopy, that is 2 | 128 = 130, and testing it against kUpload (1) gives 0. A new command needs a
// bit of its own.
enum Command : unsigned {
  kUpload = 1 << 0,
  kBurn = 1 << 1,
  kSessions = 1 << 2,
  kSessionInfo = 1 << 3,
  kProjects = 1 << 4,
  kList = 1 << 5,
  kBlank = 1 << 6,
  kCopy = 1 << 7,
  kDrives = 1 << 8,
  kPasswd = 1 << 9,
  kRemove = 1 << 10,
  kListSession = 1 << 11,
  kJobs = 1 << 12,
  kStatus = 1 << 13,
  kWait = 1 << 14,
  kCancel = 1 << 15,
  kAll = ~0u,
};

// Both operand limits are inclusive: 1, 1 means exactly one operand, 0, 1 an optional one.
struct CommandRow {
  const char* name;
  Command bit;
  size_t minOperands;
  size_t maxOperands;
};

// The largest size_t: no operand count can exceed it, so the upper check in parseCommandLine never
// fails for upload and burn.
constexpr size_t kMany = ~size_t{0};
constexpr const char* kDefaultTlsPort = "12412";

// Upload and burn have a minimum of 0 although they need something to work on: whether none is
// acceptable depends on --image and --session, which parseCommandLine looks at later.
const CommandRow kCommands[] = {
    {"upload", kUpload, 0, kMany}, {"burn", kBurn, 0, kMany},
    {"sessions", kSessions, 0, 0}, {"session-info", kSessionInfo, 1, 1},
    {"projects", kProjects, 0, 0}, {"list", kList, 0, 1},
    {"blank", kBlank, 0, 1},       {"copy", kCopy, 0, 0},
    {"drives", kDrives, 0, 0},     {"passwd", kPasswd, 0, 0},
    {"rm", kRemove, 1, 1},         {"ls", kListSession, 1, 1},
    {"jobs", kJobs, 0, 0},         {"status", kStatus, 1, 1},
    {"wait", kWait, 1, 1},         {"cancel", kCancel, 1, 1},
};

// Reads a whole decimal number within low and high, both included. from_chars skips no blanks and
// takes no plus sign, so " 5" and "+5" are refused.
int number(const std::string& option, const std::string& text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // ec reports text without digits and values too big for an int; an end short of the text's end
  // means trailing characters ("12x" stops after 12); the limits do the rest, so port 0 or 65536
  // fails here.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw UsageError(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
                     ", not \"" + text + "\"");
  return value;
}

// In an Invocation an empty string stands for an option that was not given. Letting "--ca="
// through would look like no --ca at all, so an empty value is refused instead.
std::string nonEmpty(const std::string& option, const std::string& text) {
  if (text.empty()) throw UsageError(option + " needs a value");
  return text;
}

// A switch: given on the command line (no value), or a setting's yes or no.
bool flag(const std::string& option, const std::string& text) {
  std::string word;
  for (char c : text) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* yes : {"yes", "on", "true", "1"})
    if (word == yes) return true;
  for (const char* no : {"no", "off", "false", "0"})
    if (word == no) return false;
  throw UsageError(option + " needs yes or no, not \"" + text + "\"");
}

// The parser knows options only through these rows, apart from the few names whose level or
// presence it tracks.
struct OptionRow {
  const char* name;
  bool takesValue;
  unsigned commands;  // where it is allowed
  // Gets the value as text and throws UsageError if it is no good. Switches that cannot be
  // remembered ignore it; --tls and --insecure hand it to flag(), because a setting may say no.
  std::function<void(Invocation&, const std::string&)> apply;
  bool remembered = false;  // may come from the configuration file and the environment
};

// The table is built on the first call and then stays, so the row pointers kept during parsing
// remain valid. The name a handler passes to nonEmpty, number or flag has to equal the row's name,
// since applySetting replaces that prefix in the error text.
const std::vector<OptionRow>& options() {
  static const std::vector<OptionRow> table = {
      {"--host", true, kAll, [](Invocation& i, const std::string& v) { i.host = nonEmpty("--host", v); }, true},
      {"--port", true, kAll,
       [](Invocation& i, const std::string& v) { i.port = std::to_string(number("--port", v, 1, 65535)); }, true},
      {"--user", true, kAll, [](Invocation& i, const std::string& v) { i.user = nonEmpty("--user", v); }, true},
      {"--password-file", true, kAll,
       [](Invocation& i, const std::string& v) { i.passwordFile = nonEmpty("--password-file", v); }, true},
      {"--no-ardp", false, kAll, [](Invocation& i, const std::string&) { i.ardp = false; }},
      {"--tls", false, kAll, [](Invocation& i, const std::string& v) { i.tls = flag("--tls", v); }, true},
      {"--ca", true, kAll,
       [](Invocation& i, const std::string& v) {
         // The value is checked first, so tls is switched on only for a usable file name. The
         // order of settings counts: a "tls = no" applied after this one turns it off again.
         i.caFile = nonEmpty("--ca", v);
         i.tls = true;
       },
       true},
      {"--insecure", false, kAll,
       [](Invocation& i, const std::string& v) {
         i.insecure = flag("--insecure", v);
         // Only a yes turns TLS on; "insecure = no" leaves tls as an earlier setting had it.
         if (i.insecure) i.tls = true;
       },
       true},
      {"--verbose", false, kAll, [](Invocation& i, const std::string&) { i.verbose = true; }},
      {"-v", false, kAll, [](Invocation& i, const std::string&) { i.verbose = true; }},
      {"--timeout", true, kAll,
       [](Invocation& i, const std::string& v) { i.timeoutSeconds = number("--timeout", v, 0, 86400); }, true},
      {"--help", false, kAll, [](Invocation& i, const std::string&) { i.help = true; }},
      {"-h", false, kAll, [](Invocation& i, const std::string&) { i.help = true; }},
      {"--session", true, kUpload | kBurn,
       [](Invocation& i, const std::string& v) { i.session = nonEmpty("--session", v); }},
      {"--audio", false, kUpload | kBurn, [](Invocation& i, const std::string&) { i.audio = true; }},
      {"--copies", true, kBurn | kCopy,
       [](Invocation& i, const std::string& v) { i.copies = number("--copies", v, 1, 1000); }},
      {"--speed", true, kBurn | kBlank | kCopy,
       [](Invocation& i, const std::string& v) { i.speed = number("--speed", v, 0, 1000); }},
      {"--medium", true, kBurn | kBlank | kCopy,
       [](Invocation& i, const std::string& v) {
         if (!knownMedium(v))
           throw UsageError("--medium takes CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW, not \"" + v + "\"");
         i.medium = v;
       }},
      {"--verify", false, kBurn | kCopy, [](Invocation& i, const std::string&) { i.verify = true; }},
      {"--multi", false, kBurn, [](Invocation& i, const std::string&) { i.multi = true; }},
      {"--offline", false, kBurn, [](Invocation& i, const std::string&) { i.offline = true; }},
      {"--reserve-offline", false, kBurn, [](Invocation& i, const std::string&) { i.reserveOffline = true; }},
      {"--key", true, kBurn, [](Invocation& i, const std::string& v) { i.key = nonEmpty("--key", v); }},
      {"--accept-key", true, kBurn | kBlank,
       [](Invocation& i, const std::string& v) { i.acceptKey = nonEmpty("--accept-key", v); }},
      {"--volume-id", true, kBurn,
       [](Invocation& i, const std::string& v) { i.volumeId = nonEmpty("--volume-id", v); }},
      {"--no-joliet", false, kBurn, [](Invocation& i, const std::string&) { i.joliet = false; }},
      {"--no-rock-ridge", false, kBurn, [](Invocation& i, const std::string&) { i.rockRidge = false; }},
      {"--image", true, kUpload | kBurn, [](Invocation& i, const std::string& v) { i.image = nonEmpty("--image", v); }},
      {"--yes", false, kBlank | kCancel, [](Invocation& i, const std::string&) { i.yes = true; }},
      {"-y", false, kBlank | kCancel, [](Invocation& i, const std::string&) { i.yes = true; }},
      {"--force", false, kCancel, [](Invocation& i, const std::string&) { i.force = true; }},
      {"--long", false, kSessions, [](Invocation& i, const std::string&) { i.longListing = true; }},
      {"-l", false, kSessions, [](Invocation& i, const std::string&) { i.longListing = true; }},
      {"--new-password-file", true, kPasswd,
       [](Invocation& i, const std::string& v) { i.newPasswordFile = nonEmpty("--new-password-file", v); }},
      {"--json", false, kDrives | kJobs | kStatus | kSessions,
       [](Invocation& i, const std::string&) { i.json = true; }},
      {"--inspect", false, kDrives, [](Invocation& i, const std::string&) { i.inspect = true; }},
      {"--drive", true, kBurn | kCopy | kBlank,
       [](Invocation& i, const std::string& v) { i.drive = number("--drive", v, 1, 20); }},
  };
  return table;
}

// A setting applied as its option would be; messages name its origin and
// its key instead of the option.
void applySetting(Invocation& inv, const Setting& s) {
  auto& table = options();
  // The key gets its dashes back for the comparison. Rows that are not remembered never match, so
  // a key like "copies" is reported as unknown although --copies exists.
  auto row = std::find_if(table.begin(), table.end(),
                          [&](const OptionRow& o) { return o.remembered && std::string(o.name) == "--" + s.key; });
  if (row == table.end()) {
    std::string known;
    for (const std::string& k : settingKeys()) known += (known.empty() ? "" : ", ") + k;
    throw UsageError(s.origin + ": unknown key \"" + s.key + "\" (known: " + known + ")");
  }
  // The handlers word their errors for the command line. A setting "port = 0" from FILE:3 first
  // yields "--port needs a number from 1 to 65535" and leaves here as "FILE:3: port needs a number
  // from 1 to 65535".
  try {
    row->apply(inv, s.value);
  } catch (const UsageError& e) {
    std::string text = e.what();
    if (text.rfind(row->name, 0) == 0) text = s.key + text.substr(std::string(row->name).size());
    throw UsageError(s.origin + ": " + text);
  }
}

}  // namespace

// Marking a row as remembered makes it a legal key. Such a row needs a long name, as exactly two
// characters are cut off.
std::vector<std::string> settingKeys() {
  std::vector<std::string> keys;
  for (const OptionRow& o : options())
    if (o.remembered) keys.push_back(std::string(o.name).substr(2));
  return keys;
}

bool knownMedium(const std::string& m) {
  static const char* const kMedia[] = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
  return std::any_of(std::begin(kMedia), std::end(kMedia), [&](const char* k) { return m == k; });
}

// The scan only collects options and their handlers run afterwards, because an option may precede
// its command: on meeting --copies it may not be known yet whether burn or upload follows. Rules
// that need the whole picture come last.
Invocation parseCommandLine(const std::vector<std::string>& args, const std::vector<Setting>& settings) {
  Invocation inv;
  // Who gave the user and the password file: a password file belongs to
  // the user named with it, never to one named at a higher level.
  constexpr int kOption = 3;
  // 0 means not given and lies below the file (1), the environment (2) and the command line (3).
  int userLevel = 0, passwordLevel = 0, caLevel = 0, insecureLevel = 0;
  for (const Setting& s : settings) {
    applySetting(inv, s);
    if (s.key == "user") userLevel = s.level;
    if (s.key == "password-file") passwordLevel = s.level;
    if (s.key == "ca") caLevel = s.level;
    if (s.key == "insecure") insecureLevel = s.level;
  }
  struct Given {
    const OptionRow* row;
    std::string value;
  };
  std::vector<Given> given;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as words, not options, and so does everything behind
    // "--". The first non-empty word becomes the command, those after it are its operands,
    // wherever options stand between them.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      if (inv.command.empty())
        inv.command = arg;
      else
        inv.operands.push_back(arg);
      continue;
    }
    // Makes names with a leading dash reachable: "burn -- -odd" burns a file called -odd. The
    // marker itself is dropped.
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    // Splits at the first equals sign, so "--key=a=b" gives the value a=b. Short options are not
    // split: "-l=x" is looked up whole and ends as an unknown option.
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    auto& table = options();
    auto row = std::find_if(table.begin(), table.end(), [&](const OptionRow& o) { return name == o.name; });
    if (row == table.end()) throw UsageError("unknown option " + name);
    if (row->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      // Takes the next argument whatever it looks like, even with a leading dash: in "--key
      // --multi" the key is "--multi". The increment keeps the loop from reading it again.
      value = args[++i];
    } else if (!row->takesValue && inlineValue) {
      throw UsageError(name + " takes no value");
    } else if (!row->takesValue) {
      value = "yes";  // what a switch's setting says to turn it on
    }
    given.push_back({&*row, value});
  }

  // Whether a port was named has to be tracked, not read off the value: port 12411 named together
  // with TLS is kept, though it equals the default.
  bool portGiven = std::any_of(settings.begin(), settings.end(), [](const Setting& s) { return s.key == "port"; });
  // Command line order decides among repeated options, so with "--speed 4 --speed 8" the 8 stays.
  // This runs after the settings and overwrites them.
  for (const Given& g : given) {
    g.row->apply(inv, g.value);
    if (std::string(g.row->name) == "--user") userLevel = kOption;
    if (std::string(g.row->name) == "--password-file") passwordLevel = kOption;
    if (std::string(g.row->name) == "--port") portGiven = true;
    if (std::string(g.row->name) == "--ca") caLevel = kOption;
    if (std::string(g.row->name) == "--insecure") insecureLevel = kOption;
  }
  // With user and password file both from the file (1), --user on the command line raises only the
  // user to 3; 1 < 3 drops the password file, which was meant for another account. --password-file
  // alone gives 3 against 1 and is kept.
  if (passwordLevel < userLevel) inv.passwordFile.clear();
  if (inv.tls && !portGiven) inv.port = kDefaultTlsPort;
  // Help needs no valid command, so it leaves before those checks. Values were already examined by
  // then: "--help --port 0" still throws.
  if (inv.help) return inv;
  if (inv.command == "help") {
    inv.help = true;
    return inv;
  }
  if (inv.command.empty()) throw UsageError("no command given");
  auto cmd = std::find_if(std::begin(kCommands), std::end(kCommands),
                          [&](const CommandRow& c) { return inv.command == c.name; });
  if (cmd == std::end(kCommands)) throw UsageError("unknown command \"" + inv.command + "\"");
  // Settings need no such test, because the rows that may be remembered all carry kAll.
  for (const Given& g : given)
    if (!(g.row->commands & cmd->bit)) throw UsageError(std::string(g.row->name) + " does not go with " + inv.command);

  size_t n = inv.operands.size();
  // Past this check the operand count is within the row's limits, which is why the job commands
  // below can index operands[0] unasked.
  if (n < cmd->minOperands || n > cmd->maxOperands) {
    if (cmd->bit == kSessionInfo) throw UsageError("session-info needs one session id");
    if (cmd->bit == kRemove || cmd->bit == kListSession) throw UsageError(inv.command + " needs one session id");
    if (cmd->bit & (kStatus | kWait | kCancel)) throw UsageError(inv.command + " needs one job number");
    // Only commands with a maximum of 0 or 1 get here: those that need exactly one operand have
    // been answered above, and upload and burn cannot fail the count.
    throw UsageError(inv.command + (cmd->maxOperands == 0 ? " takes no operands" : " takes at most one operand"));
  }
  if (cmd->bit & (kStatus | kWait | kCancel)) {
    const std::string& id = inv.operands[0];
    // The order protects std::stoll: it sees only one to twelve digits, which always fit a long
    // long, so it neither throws nor overflows. Zero in any length, such as "000", is no job
    // number.
    if (id.empty() || id.size() > 12 || id.find_first_not_of("0123456789") != std::string::npos || std::stoll(id) == 0)
      throw UsageError(inv.command + " needs a job number, not \"" + id + "\"");
    inv.job = std::stoll(id);
  }
  if (cmd->bit == kCancel && inv.yes && !inv.force) throw UsageError("--yes goes with cancel --force only");
  if (cmd->bit == kCancel && inv.user.empty())
    throw UsageError("cancel needs --user: a job is cancelled by its own user or an administrator");
  if (!inv.image.empty() && (n > 0 || inv.audio))
    throw UsageError("--image goes alone: an image is burnt as it is, without other files");
  if (cmd->bit == kUpload && n == 0 && inv.image.empty()) throw UsageError("upload needs at least one folder or file");
  if (cmd->bit == kBurn && n == 0 && !inv.session && inv.image.empty())
    throw UsageError("burn needs folders or files, --image FILE, or --session ID for a session already uploaded");
  if (cmd->bit == kBlank) {
    inv.blankMode = n == 1 ? inv.operands[0] : "fast";
    if (inv.blankMode != "all" && inv.blankMode != "fast" && inv.blankMode != "session")
      throw UsageError("blank takes all, fast or session, not \"" + inv.blankMode + "\"");
  }
  if (inv.reserveOffline && (inv.multi || inv.offline))
    throw UsageError("--reserve-offline goes with neither --multi nor --offline");
  // --ca and --insecure contradict each other: the one given at the higher
  // level wins (an option over a remembered setting).
  if (inv.insecure && !inv.caFile.empty()) {
    if (caLevel == insecureLevel) throw UsageError("--insecure and --ca exclude each other");
    if (caLevel < insecureLevel)
      inv.caFile.clear();
    else
      inv.insecure = false;
  }
  if (!inv.passwordFile.empty() && inv.user.empty()) throw UsageError("--password-file needs --user");
  if ((cmd->bit == kPasswd || cmd->bit == kRemove) && inv.user.empty())
    throw UsageError(inv.command + " needs --user: it acts on an account");
  return inv;
}

// Kept by hand next to the tables: a new command, option, remembered key or default port has to be
// entered here too. A closing bracket directly followed by a double quote inside the text would
// end the literal early.
std::string usageText() {
  return R"(usage: ardburn [OPTIONS] COMMAND [ARGUMENTS]

Writes CDs and DVDs on an ARDserver over the network.

Commands:
  upload DIR|FILE...        upload into a session; a folder's contents go to
                            the top of the disc, a file under its own name
  burn DIR|FILE...          upload and burn; with --session ID and no files,
                            burn a session uploaded before
  burn --image FILE         burn a disc image (ISO 9660, UDF) as it is
  sessions [-l]             list your sessions; -l with size, files, tracks
                            and date
  session-info ID           the numbers of files and tracks of a session
  ls ID                     what a session holds
  rm ID                     remove one of your sessions
  projects                  list your projects
  list [DIR]                list the server's export folder
  blank [all|fast|session]  blank a rewritable medium (default fast); on a
                            terminal it asks first (--yes does not)
  copy                      copy a CD from the server's reading drive
  drives [--inspect]        the drives, what they are doing and the medium
                            last seen in each; --inspect looks at the media
                            in idle drives first
  jobs                      the jobs running, waiting and ended lately, and
                            the queue
  status JOB                one job: its state and result, also after it
                            ended
  wait JOB                  follow a job (one started with --offline) to its
                            end, with progress; the exit status is the job's
  cancel JOB                cancel a job (your own; an administrator's
                            account any job); needs --user
  cancel --force JOB        stop the job's tools at once, also while a
                            disc is written (that disc is lost); on a
                            terminal it asks first (--yes does not)
  passwd                    change your account's password

Connection:
  --host H                  server (default 127.0.0.1; IPv6 works)
  --port P                  port (default 12411, with --tls 12412)
  --user U                  log in as U; without it ardburn works anonymously
  --password-file F         the password is the first line of F; without it
                            ardburn asks on the terminal
  --no-ardp                 wait out the server's ten-second sniff instead
                            of announcing the protocol
  --tls                     encrypt the connection (TLS), to the server's TLS
                            port (default 12412). The server's certificate
                            must be vouched for by this system's authorities
                            or those of --ca; a self-signed one is shown the
                            first time, and once you answer yes, remembered
                            in ~/.config/ardburn/known_hosts and required
                            from then on (a changed one is refused)
  --ca FILE                 check the server's certificate against the
                            certificates in FILE only (implies --tls)
  --insecure                encrypt, but do not check who the server is:
                            whoever sits in between can read and change
                            everything, passwords included (implies --tls)
  --timeout S               seconds the server may stay silent (default 300,
                            0 for none); uploads wait up to an hour, as the
                            server holds them back while a drive burns, and
                            burning waits without limit
  -v, --verbose             show the protocol and the tools' output
  -h, --help                this text

upload and burn:
  --session ID              a session of your own that stays on the server
                            (needs --user: the server removes anonymous and
                            unnamed sessions when the connection ends); burn
                            it later with burn --session ID. Later uploads
                            add files to it; a disc holds files or audio
                            tracks, so audio goes into a session of its own
  --audio                   .wav, .mp3 and .ogg files become audio tracks
  --image FILE              the session is this image

burn, copy and blank:
  --copies N                number of copies (burn, copy); each copy's drive
                            and outcome are shown
  --speed N                 writing speed
  --medium TYPE             CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW
  --verify                  compare the disc with its source (burn, copy)
  --drive N                 use drive N only (the number ardburn drives and
                            the status page show)
  --multi                   leave the disc open for another session
  --offline                 leave once a writer holds the medium; the
                            server burns on
  --reserve-offline         leave at once; the server burns on
  --key ID                  write the user ID ID into the disc
  --accept-key ID           append to (or blank) discs carrying the user ID
                            ID; the ID is also written into a new session
  --volume-id ID            the disc's volume name
  --no-joliet, --no-rock-ridge
                            leave out the Joliet or Rock Ridge names
  -y, --yes                 blank without asking

cancel:
  --force                   stop the job's tools at once (see cancel)
  -y, --yes                 cancel by force without asking

drives, jobs, status, sessions:
  --json                    the server's JSON as it is (docs/api.md);
                            sessions: an array of objects

passwd:
  --new-password-file F     the new password is the first line of F; without
                            it ardburn asks twice on the terminal

Settings: host, port, user, password-file, tls, ca, insecure and timeout
may also come from the environment (ARDBURN_HOST, ARDBURN_PORT,
ARDBURN_USER, ARDBURN_PASSWORD_FILE, ARDBURN_TLS, ARDBURN_CA,
ARDBURN_INSECURE, ARDBURN_TIMEOUT) and from the configuration file
$XDG_CONFIG_HOME/ardburn/config (~/.config/ardburn/config, or the file
named by ARDBURN_CONFIG), one "key = value" line each; tls and insecure
take yes or no. An option beats the environment, which beats the file.

Ctrl-C during a job asks the server to cancel it: a wait for a writer or a
medium and a verification stop at once, a disc being written is finished
first. A second Ctrl-C leaves at once (a disc being written is still
finished).

The burn, copy and blank commands print the job's number ("job 17");
ardburn wait, status and cancel take it.

Exit status: 0 done, 1 the server refused or the job failed (its text is
shown), 2 a usage error, 3 the connection failed or timed out, 130
interrupted or cancelled (a cancelled verification included). wait ends
with the job's: 0 done, 1 failed, 130 cancelled.
)";
}

}  // namespace ardclient
