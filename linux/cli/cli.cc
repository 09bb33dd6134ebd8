#include "linux/cli/cli.h"

#include <span>
#include <string_view>

#include "base/brand.h"
#include "linux/cli/sudo_setup.h"
#include "linux/cli/usage.h"

namespace qm {

namespace {

struct Invocation {
  const Commands& commands;
  std::span<const std::string> args;  // after the command's name
  std::ostream& out;
};

struct Tool {
  std::string_view name;
  // The arguments the command takes, as the help text writes them; shown in
  // its usage error.
  std::string_view usage;
  Status (*run)(const Tool& self, const Invocation& in);
};

std::vector<std::string> rest(const Invocation& in) { return {in.args.begin(), in.args.end()}; }

// The single argument of a command that takes exactly one; a wrong count is
// the user's mistake, reported as an ordinary error.
Result<std::string> onlyArgument(const Tool& self, const Invocation& in) {
  if (in.args.size() != 1) {
    return Error::make("usage: " + std::string(Brand::programName) + " " + std::string(self.name) +
                       " " + std::string(self.usage));
  }
  return in.args[0];
}

Status help(const Tool&, const Invocation& in) {
  in.out << usage();
  return ok();
}

Status version(const Tool&, const Invocation& in) {
  in.out << Brand::version << '\n';
  return ok();
}

Status unpair(const Tool& self, const Invocation& in) {
  Result<std::string> name = onlyArgument(self, in);
  if (!name) return name.error();
  return in.commands.unpair(*name);
}

Status setWait(const Tool& self, const Invocation& in) {
  Result<std::string> wait = onlyArgument(self, in);
  if (!wait) return wait.error();
  return in.commands.setWait(*wait);
}

Status setRelay(const Tool& self, const Invocation& in) {
  Result<std::string> url = onlyArgument(self, in);
  if (!url) return url.error();
  return in.commands.setRelay(*url);
}

Status setPassword(const Tool&, const Invocation& in) {
  // Only the exact flag selects standard input; anything else (a misspelt
  // flag too) falls back to asking on the terminal.
  return in.commands.setPassword(!in.args.empty() && in.args[0] == "--stdin");
}

// Matched exactly and case-sensitively against the first argument. `pam` is
// not here: runMain handles it before anything else.
constexpr Tool kTools[] = {
    {"run", "", [](const Tool&, const Invocation& in) { return in.commands.run(); }},
    {"pair", "", [](const Tool&, const Invocation& in) { return in.commands.pair(); }},
    {"status", "", [](const Tool&, const Invocation& in) { return in.commands.status(); }},
    {"devices", "", [](const Tool&, const Invocation& in) { return in.commands.status(); }},
    {"unpair", "<name-or-id>", unpair},
    {"set-relay", "<url>", setRelay},
    {"set-password", "[--stdin]", setPassword},
    {"forget-password", "",
     [](const Tool&, const Invocation& in) { return in.commands.forgetPassword(); }},
    {"set-wait", "30s|1m|5m|15m|until-answered", setWait},
    {"install-service", "",
     [](const Tool&, const Invocation& in) { return in.commands.installService(); }},
    {"enable-sudo", "[options]",
     [](const Tool&, const Invocation& in) { return in.commands.enableSudo(rest(in)); }},
    {"disable-sudo", "",
     [](const Tool&, const Invocation& in) { return in.commands.disableSudo(); }},
    {"version", "", version},
    {"--version", "", version},
    {"help", "", help},
    {"--help", "", help},
    {"-h", "", help},
};

const Tool* findTool(std::string_view name) {
  for (const Tool& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Commands& commands) {
  if (!args.empty() && args[0] == "pam") {
    return commands.checker(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  const Tool* tool = args.empty() ? nullptr : findTool(args[0]);
  if (tool == nullptr) {
    err << usage();
    return kExitUsage;
  }
  // Help after a command only explains it: `disable-sudo --help` must not
  // turn anything off.
  const std::string commandHelp = commandUsage(tool->name);
  for (size_t i = 1; i < args.size() && !commandHelp.empty(); ++i) {
    if (args[i] != "--help" && args[i] != "-h") continue;
    out << commandHelp;
    if (tool->name == "enable-sudo") out << enableSudoOptionList() << '\n';
    return 0;
  }
  Status result = tool->run(*tool, {commands, std::span(args).subspan(1), out});
  if (!result) {
    err << "error: " << result.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace qm
