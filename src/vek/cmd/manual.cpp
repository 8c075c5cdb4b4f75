/*
 * Builds a whole manual page as one string of roff source, section by section. Two sorts of text
 * flow through it: plain text, which RoffText must escape exactly once, and finished roff (request
 * lines, font changes), which must not pass through it again. The command sections come from a
 * recursive walk of the command tree; environment and files mix hand-written sentences with values
 * of the built-in configuration. Each helper returns or appends text that ends in a newline, so
 * the next request starts at the beginning of a line, where roff needs it. The page is returned to
 * the caller; no state is kept between calls.
 */
#include "vek/cmd/manual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "vek/actions/install.hpp"
#include "vek/actions/status_metrics.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/run_lock.hpp"
#include "vek/runtime/daemon.hpp"
#include "vek/state/cache.hpp"

namespace vek::cmd {
namespace {

// The two halves are treated differently: entries escapes Text but copies Term as it is, so a Term
// has to be built with bold, italic or plain punctuation. Escaping a Term again would print its
// font changes as literal text.
struct Entry {
  std::string Term;  // already roff
  std::string Text;  // plain
};

// Escapes the text before wrapping it, so the backslashes of the font changes themselves stay
// active: "--set" becomes "\fB\-\-set\fR". Callers pass plain text and must not escape the result
// again.
std::string bold(const std::string& text) { return "\\fB" + RoffText(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + RoffText(text) + "\\fR"; }

// A tagged paragraph per entry.
std::string entries(const std::vector<Entry>& list) {
  // The line right after .TP is the tag and what follows is the indented body, so a Term must stay
  // on a single line. An empty list gives an empty string.
  std::string out;
  for (const auto& e : list) out += ".TP\n" + e.Term + "\n" + RoffText(e.Text) + "\n";
  return out;
}

// Returns plain text, which entries escapes later. Whether the option is required is passed in,
// because that is recorded on the command and not in the option's own spec.
std::string optionText(const OptionSpec& spec, bool required) {
  std::string text = spec.Help;
  // Help texts are mostly written without a final period; one is added so that the sentences
  // appended below read on properly. "Proxy username" becomes "Proxy username." and an empty help
  // stays empty.
  if (!text.empty() && text.back() != '.') text += ".";
  if (spec.Kind == OptionKind::StringList)
    text += " May be given more than once; one occurrence may also hold several values separated by commas.";
  if (spec.Kind == OptionKind::StringArray) text += " May be given more than once.";
  // A default of "false" says no more than that a switch is off unless given, so it is left out
  // like an empty one. A default of "3" adds: Default: "3".
  if (!spec.Default.empty() && spec.Default != "false") text += fmt::format(" Default: \"{}\".", spec.Default);
  if (required) text += " Required.";
  return text;
}

// Sorted by name, so the order in which a command declares its options does not show on the page.
// withHelp is set for the root alone: -h and --help are described once, among the global options,
// and not under each command.
std::vector<Entry> optionEntries(const Command& cmd, bool withHelp) {
  std::vector<Entry> list;
  for (const auto& spec : SortedByName(cmd.Options)) {
    if (spec.Hidden) continue;
    // The comma belongs to the second branch, so it appears only with a short name: "-o, --output"
    // against plain "--settle". A value name follows for options of a kind other than Bool, since
    // a switch is given without one.
    std::string term = spec.Short.empty() ? "" : bold("-" + spec.Short) + ", ";
    term += bold("--" + spec.Long);
    if (spec.Kind != OptionKind::Bool) term += " " + italic(ValueName(spec.Kind));
    // Required holds long names without the leading dashes, so spec.Long is compared as it is.
    bool required = std::find(cmd.Required.begin(), cmd.Required.end(), spec.Long) != cmd.Required.end();
    list.push_back({term, optionText(spec, required)});
  }
  if (withHelp) list.push_back({bold("-h") + ", " + bold("--help"), "Show the help of the command and run nothing."});
  return list;
}

// Writes one subsection: the usage line, the description, then the options indented beneath it.
// The path is the full command line up to this command, such as "vek-installer bundle push", and
// is quoted in the heading because it contains spaces.
std::string commandSection(const Command& cmd, const std::string& path) {
  std::string out = fmt::format(".SS \"{}\"\n", RoffText(path));
  std::string usage;
  // A command that runs itself shows "path [options]", a pure group shows "path command", and one
  // that does both shows the two forms joined by " | ".
  if (cmd.Run) usage += bold(path) + " [" + italic("options") + "]";
  if (!cmd.Commands.empty()) usage += std::string(usage.empty() ? "" : " | ") + bold(path) + " " + italic("command");
  // The break keeps the usage on a line of its own; without it roff would fill the description
  // into the same line.
  out += usage + "\n.br\n";
  // The longer Manual text wins when there is one; otherwise the one-line Short stands in, so a
  // command without its own manual text still gets a description.
  out += RoffText(cmd.Manual.empty() ? cmd.Short : cmd.Manual) + "\n";
  if (!cmd.Options.empty()) out += ".RS\n" + entries(optionEntries(cmd, false)) + ".RE\n";
  return out;
}

// Walks the tree depth first and appends a command before its subcommands, siblings in order of
// name. The command passed in gets no section itself, which is why ManualPage can start at the
// root. The path grows by one name a level: "vek-installer", then "vek-installer bundle", then
// "vek-installer bundle push".
void commandSections(const Command& cmd, const std::string& path, std::string& out) {
  for (const auto* sub : SortedByName(cmd.Commands)) {
    std::string subPath = path + " " + sub->Name;
    out += commandSection(*sub, subPath);
    commandSections(*sub, subPath, out);
  }
}

// The list is kept by hand: a new variable shows on the page only once an entry is added here.
// Values joined with builtIn follow the configuration, while defaults written inside a sentence,
// such as 3m and 10s, have to be changed along with the code that sets them.
std::vector<Entry> environment(const state::Configuration& c) {
  auto var = [](const char* name) { return bold(name); };
  // Starts with a space because it is appended to a finished sentence.
  auto builtIn = [](const std::string& value) { return fmt::format(" Built-in value: \"{}\".", value); };
  // General and Docker are dereferenced unchecked, and so is DockerVersions further down, so the
  // settings passed in must hold all three.
  const auto& g = *c.General;
  const auto& d = *c.Docker;
  return {
      {var("VEK_DEBUG"),
       "The default of --debug: 1, t, T, TRUE, true or True writes debug entries to the log; any other value does "
       "not."},
      {var("VEK_INSTALLER_MODE"),
       "Set to \"local\", lets a user other than root run the program. When present, whatever its value, export also "
       "writes .env and docker-compose.yaml."},
      {var("VEK_TOKEN"),
       "The one-time token of install and uninstall when --token is not given; unlike --token it does not show in "
       "the process list. Not handed on to docker compose."},
      {var("VEK_DEBUG_KILL_AFTER"),
       "A debugging aid: install kills itself with SIGKILL right after it recorded the named step (enrolled, pulled, "
       "started, verified or finished), as a power cut would, to try how the next run continues."},
      {var("VEK_WAIT_TIMEOUT") + ", " + var("VEK_WAIT_SETTLE"),
       "The defaults of --wait-timeout (3m) and --settle (10s): how long install, update, start, proxy and rollback "
       "wait for the services after starting them, and how long each must stay up without a restart."},
      {var("VEK_PROXY_URL"), "The proxy read by --proxy-input env, in the form http://host:port or https://host:port."},
      {var("VEK_PROXY_USERNAME") + ", " + var("VEK_PROXY_PASSWORD"),
       "The proxy's user name and password read by --proxy-input env."},
      {var("VEK_NO_PROXY"),
       "The default of --no-proxy (install, proxy): host names, addresses and CIDRs, comma-separated, that the Docker "
       "engine reaches without the proxy, beside localhost, 127.0.0.0/8, ::1 and the checkpoint's subnet, which are "
       "always in its NO_PROXY."},
      {var("VEK_REGISTRY_USERNAME") + ", " + var("VEK_REGISTRY_PASSWORD"),
       "The login for the image registry; the user name defaults to \"vek-service\". Never written to the log. "
       "install asks the registry whether it takes the login before it enrols the station, so a wrong one does not "
       "spend the token."},
      {var("VEK_MIRROR_USERNAME") + ", " + var("VEK_MIRROR_PASSWORD"),
       "The login for a site's mirror (bundle push, install and update --mirror); the user name defaults to the "
       "registry's. Never written to the log."},
      {var("VEK_GENERAL_URL"), "The service's API address." + builtIn(g.VEKURL)},
      {var("VEK_GENERAL_REGISTRY_URL"), "The image registry's address." + builtIn(g.RegistryURL)},
      {var("VEK_GENERAL_CACHE_FOLDER"), "The folder of the installer's cache." + builtIn(g.CacheFolder)},
      {var("VEK_GENERAL_CONFIG_FOLDER"), "The checkpoint's configuration folder." + builtIn(g.ConfigFolder)},
      {var("VEK_DOCKER_TIMEOUT_CHECK"),
       "The time limit of the Docker engine check, a duration such as \"5s\"." + builtIn(d.TimeoutCheck)},
      {var("VEK_DOCKER_VERSION_API"),
       "The oldest Docker engine API version accepted." + builtIn(d.DockerVersions->API)},
      {var("VEK_DOCKER_VERSION_ENGINE"),
       "The oldest Docker engine version accepted." + builtIn(d.DockerVersions->Engine)},
      {var("VEK_DOCKER_VERSION_CONTAINERD"),
       "The oldest containerd version accepted." + builtIn(d.DockerVersions->Containerd)},
      {var("DOCKER_HOST"), "The Docker engine's address; by default the local socket unix:///var/run/docker.sock."},
      {var("DOCKER_API_VERSION"), "The engine API version spoken, never negotiated. Default: \"1.41\"."},
      {var("DOCKER_CERT_PATH") + ", " + var("DOCKER_TLS_VERIFY"),
       "The client certificate folder and the TLS check for an engine reached over TCP."},
      {var("VEK_RUN_FOLDER"),
       "The folder of the run lock and of the private runtime folder instead of /run, when set and not empty."},
      {var("NO_COLOR"), "When present, the output has no colours."},
      {var("TERM"), "A value of \"dumb\" turns colours off."},
  };
}

// Paths come from constants and the built-in configuration where the program has them; the
// descriptions are written by hand. The entries stand in the order given here and are not sorted.
// Only General is read, and it must be set.
std::vector<Entry> files(const state::Configuration& c) {
  const auto& g = *c.General;
  auto path = [](const std::string& p) { return bold(p); };
  return {
      {path(base::kLogFile),
       "The log, appended to by every run, one key=value line per entry, mode 0600. Secrets are shown as \"***\"."},
      {path(std::string("/run/") + base::kLockFileName),
       "The run lock of every command that changes the checkpoint (status, check and doctor take none): while it "
       "exists, no second such run can start. A run that was killed outright leaves it behind; the next run takes "
       "it over once that run's process is gone, and first ends the commands (compose) that run left going."},
      {path("/run/vek-installer/"),
       "The runs' private scratch folders (mode 0700): the rendered files a plan compares and the registry login of "
       "a swarm deploy. Each is removed when its run ends; one whose run was killed outright goes with the next run."},
      {path(g.CacheFolder + "/" + state::kCacheFileName),
       "The cache, mode 0600: the station's tunnel and secret, the proxy, the current values and the last three that "
       "updates replaced, and the install's journal (the last step done, the station token, the values, subnet and "
       "network), from which a second install continues an unfinished one."},
      {path(g.ConfigFolder),
       "The checkpoint's configuration folder, removed by uninstall but for trusted-keys/, the site's trusted "
       "keys for signed bundles, which stay."},
      {path(g.AppPath),
       "The application folder: the rendered .env and docker-compose.yaml while a command runs, "
       "seleniumProxy/browsers.json, krb5.conf and krb5.conf.d."},
      {path(std::string(runtime::kDockerConfigFolder) + "/daemon.json"),
       "The Docker daemon's settings (log driver and log rotation), replaced by install."},
      {path(g.DockerProxyPath),
       "The service manager's drop-in that gives the Docker daemon the proxy: it names the environment file beside "
       "it, written by install and proxy only when the proxy changes."},
      {path(runtime::ProxyEnvironmentPath(g.DockerProxyPath)),
       "The proxy variables of the Docker daemon, credentials included, mode 0600 (root's only)."},
      {path(std::string("/var/lib/prometheus/node-exporter/") + actions::kMetricsFileName),
       "The checkpoint's status for node_exporter's textfile collector, written by status --textfile. The package's "
       "vek-installer-metrics.timer (disabled until enabled with systemctl enable --now vek-installer-metrics.timer) "
       "writes it every minute. A rule that alerts on a checkpoint degraded for five minutes: "
       "alert: VekCheckpointDegraded, expr: vek_checkpoint_state{state=\"degraded\"} == 1, for: 5m."},
  };
}

// Paragraphs; the first names the program at its start.
const std::vector<std::string> kDescription = {
    " installs an on-premise checkpoint of the VEK monitoring service on this host and looks after it. It checks "
    "the host, enrols the station with the service using a one-time token, renders a docker-compose deployment from "
    "the built-in values and the operator's own, pulls the images, starts the checkpoint through the Docker engine "
    "and docker compose, verifies it and reports back. Later it updates, starts, stops, re-proxies, exports and "
    "uninstalls the checkpoint.",
    "Every command must be run as root. Every command except version, and any command line asking for help, "
    "takes the run lock first, so only one installer works on the host at a time. The terminal shows one line per "
    "step; the details go to the log.",
    "Images already on the engine, under any of their tags, are not pulled again. A pull that fails in a way that "
    "may pass (a connection refused, reset or stalled, a 5xx or 429 answer) is tried again up to five times with "
    "growing pauses, about half a minute in all; refused credentials, an unknown image or tag, a refused "
    "certificate, a proxy that asks for credentials and a full disk are not, and each is shown with its cause and "
    "remedy. --parallel (install, update, rollback) sets how many images are pulled at a time (1 to 16, default "
    "3).",
    "While the services are waited for, a terminal shows a table of them (state, health, restarts, time up and what "
    "each one still waits for) drawn again in place every second; elsewhere each change is one line. Install, "
    "update, rollback and start end with a summary: the warnings and errors of the run, the station and how many of "
    "the checkpoint's services run, and, after a failure, the command to run next.",
    "With --engine swarm the checkpoint runs as the stack \"vek\" of the Docker Swarm this host manages: the same "
    "values, resolved by docker compose config and deployed with docker stack deploy --with-registry-auth on an "
    "attachable overlay network. Services that share a volume or a socket, publish a port or bind the application "
    "folder stay on this manager; the other agents are spread over every node. The install records the engine, "
    "which later commands use without --engine; status shows the nodes and where each task runs.",
    "Deployment values are given with --values (YAML files or URLs) and --set expressions such as "
    "key1=val1,key2.sub=val2; the later ones win over the earlier ones, and all of them over the built-in values "
    "and those saved by the installation.",
};

// Already roff, so ManualPage inserts it unescaped; RoffText would turn its requests into visible
// text. The raw string starts with .TP right after the opening bracket and ends with a newline,
// which keeps the sections around it on lines of their own.
constexpr const char* kExitStatus = R"(.TP
.B 0
The command did what it was asked.
.TP
.B 1
The run failed: the log could not be opened, the user is not root, the host check or the preparation failed, the command failed, or the operator declined to go on with an older installer.
.TP
.B 128+N
The run was ended by signal N (SIGINT, SIGTERM or SIGHUP) after releasing the run lock; a command under way (docker compose, systemctl) got the same signal and was stopped.
)";

// Takes the program's name so that the sample commands match the name the page documents. Both
// halves of a pair are plain text and are escaped when written out.
std::string examples(const std::string& program) {
  std::vector<std::pair<std::string, std::string>> list = {
      {"Install a checkpoint with the one-time token shown in the service's console:",
       program + " install --token TOKEN"},
      {"The same with the token kept out of the process list:", "VEK_TOKEN=TOKEN " + program + " install"},
      {"Install behind a proxy, read from the environment:",
       "VEK_PROXY_URL=http://proxy.example:3128 " + program + " install --token TOKEN --proxy --proxy-input env"},
      {"Install on the Docker Swarm this host manages (docker swarm init first):",
       program + " install --engine swarm --token TOKEN"},
      {"Update the checkpoint with a values file and one more value:",
       program + " update -f values.yaml --set global.assets.keepOk=true"},
      {"Change the proxy later, or clear it:",
       program + " proxy --proxy-url http://proxy.example:3128\n" + program + " proxy --rm"},
      {"Finish an installation that failed or was interrupted after the enrolment (no token needed):",
       program + " install"},
      {"Return to the values that the last update replaced:", program + " rollback"},
      {"Write the deployment files into a folder:", program + " export --output /root/checkpoint"},
      {"Remove the checkpoint with its data and images, telling the service with the recorded station token:",
       program + " uninstall --prune"},
  };
  // Each command is indented (.RS) and set without filling (.nf), so its line breaks survive: the
  // proxy example holds two commands parted by a newline and prints as two lines. The .fi and .RE
  // after it must stay paired with them, or the rest of the page would be unfilled and indented
  // too.
  std::string out;
  for (const auto& [what, how] : list)
    out += ".PP\n" + RoffText(what) + "\n.PP\n.RS\n.nf\n" + RoffText(how) + "\n.fi\n.RE\n";
  return out;
}

}  // namespace

// Works in one pass, character by character, and is not idempotent: a second call would escape the
// backslashes of the first. The start of the text counts as the start of a line even when the
// caller puts it mid-line; the extra mark has no width, so it does no harm there.
std::string RoffText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool lineStart = true;
  for (char c : text) {
    // The zero-width "\&" comes before the dot or quote, so roff no longer sees it as the first
    // character of the line: ".env" becomes "\&.env". A dot further along, as in "values.yaml", is
    // left alone.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    // The backslash is written as "\e", roff's printable escape character, and "-" as "\-", so
    // option names show a real minus sign that can be searched for and copied.
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    // Newlines are kept, so each line of a multi-line text gets the same check at its start.
    lineStart = c == '\n';
  }
  return out;
}

// Puts the sections together in the customary order of a manual page. facts.Settings must not be
// null, as it is dereferenced for the ENVIRONMENT and FILES sections.
std::string ManualPage(const Command& root, const ManualFacts& facts) {
  const std::string& program = facts.Program;
  std::string upper = program;
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string out;
  // Title, section 1, date, source and manual name, each in quotes so that one with spaces stays a
  // single argument. The date goes in as it is, the other facts through RoffText.
  out += fmt::format(".TH \"{}\" 1 \"{}\" \"{} {}\" \"User Commands\"\n", RoffText(upper), facts.Date,
                     RoffText(program), RoffText(facts.Version));
  // Left-adjusted and unhyphenated: option names, paths and addresses stay whole.
  out += ".ad l\n.nh\n";
  // The literal part is already roff, with its hyphens escaped by hand; only the program's name
  // needs RoffText.
  out += ".SH NAME\n" + RoffText(program) + " \\- install and look after an on\\-premise VEK monitoring checkpoint\n";
  out += ".SH SYNOPSIS\n" + bold(program) + " [" + italic("global options") + "] " + italic("command") + " [" +
         italic("options") + "]\n";
  out += ".SH DESCRIPTION\n";
  // The first paragraph begins with a space and continues the sentence that the bold name opens,
  // so it has no .PP before it. The others are separated by .PP.
  out += bold(program) + RoffText(kDescription.front()) + "\n";
  for (std::size_t i = 1; i < kDescription.size(); ++i) out += ".PP\n" + RoffText(kDescription[i]) + "\n";
  out += ".SH COMMANDS\n";
  // The root's own options are not printed by this walk; they follow under GLOBAL OPTIONS,
  // together with the help option.
  commandSections(root, program, out);
  out += ".SH GLOBAL OPTIONS\nThese options are accepted before or after the command.\n";
  out += entries(optionEntries(root, true));
  out += ".SH ENVIRONMENT\n" + entries(environment(*facts.Settings));
  out += ".SH FILES\n" + entries(files(*facts.Settings));
  out += ".SH EXIT STATUS\n" + std::string(kExitStatus);
  out += ".SH EXAMPLES\n" + examples(program);
  out += ".SH SEE ALSO\n" + bold("docker") + "(1), " + bold("docker-compose") + "(1)\n";
  return out;
}

}  // namespace vek::cmd
