/*
 * Reads PAM's arguments in one pass from left to right, overwriting the defaults in
 * CheckerOptions, so the last of a repeated option wins. The first malformed option ends the pass
 * with an error. The timeout's range is checked once after the loop, so only its final value
 * counts: "--timeout=0s --timeout=5s" is accepted.
 */
#include "linux/checker/checker_options.h"

#include <cstdint>

#include "base/duration.h"
#include "base/text.h"

namespace qm {

namespace {

Error badOption(std::string_view what, std::string_view arg) {
  return Error::make(std::string(what) + ": " + std::string(arg));
}

}  // namespace

Result<CheckerOptions> parseCheckerOptions(const std::vector<std::string>& args) {
  CheckerOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    // "---check" leaves "-check" here and "--=x" leaves "=x"; neither is a name.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return badOption("bad option syntax", arg);
    std::optional<std::string_view> value;
    // Only the first "=" splits, so a value may contain more of them; "--socket=" gives an empty
    // value, which is not the same as none.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "allow-remote" || name == "check") {
      bool set = true;
      if (value) {
        auto b = parseBoolean(*value);
        if (!b) return badOption("invalid flag value", arg);
        set = *b;
      }
      (name == "check" ? o.check : o.allowRemote) = set;
      continue;
    }
    if (name != "approvers" && name != "socket" && name != "timeout") {
      // -h and -help included: the checker shows no help.
      return badOption("unknown option", arg);
    }
    if (!value) {
      if (i + 1 >= args.size()) return badOption("option needs a value", arg);
      // Takes the next argument whatever it looks like and steps over it, so the loop does not
      // read it as an option.
      value = args[++i];
    }
    if (name == "approvers") {
      o.approvers = std::string(*value);
    } else if (name == "socket") {
      o.socket = std::string(*value);
    } else {
      auto d = parseDuration(*value);
      if (!d) return badOption("invalid duration", *value);
      o.timeout = *d;
    }
  }
  // Both ends are allowed, and nothing is rounded: 24h passes, 24h1ns does not.
  if (o.timeout < kMinCheckerTimeout || o.timeout > kMaxCheckerTimeout) {
    return Error::make("--timeout must lie between 1s and 24h");
  }
  return o;
}

}  // namespace qm
