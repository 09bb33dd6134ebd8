/*
 * Turns the relay's command line into Settings, tests whether those settings fit together, and
 * derives the connection caps from them. A single option table drives both the parser and the help
 * text, so an entry added there shows up in both. parseCommandLine hands each value to the setter
 * of its entry, in argument order, so a repeated option keeps its last value. Setters judge one
 * option alone; rules that span several wait for Settings::check, which parsing does not call, so
 * a caller has to run it once parsing is done.
 */
#include "relay/settings.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <vector>

#include "base/duration.h"
#include "relay/redis.h"

namespace qm::relay {
namespace {

Result<uint64_t> parseCount(std::string_view name, std::string_view text, uint64_t max) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that doesn't fit: "12x" yields 12 with end at the x,
  // and only the comparison of end turns that into an error. A number too large for 64 bits comes
  // back as an error code, a smaller one above max is caught by the last test; max itself passes.
  // Signs and leading spaces fail too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n > max) {
    return Error::make("--" + std::string(name) + " needs a whole number up to " +
                       std::to_string(max) + ", not \"" + std::string(text) + "\"");
  }
  return n;
}

Result<double> parseRate(std::string_view name, std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars reads "inf" and "nan" as valid doubles, hence the isfinite test. Fractions such as
  // 0.5 pass, zero and negative numbers do not, and 1e6 is the highest value let through.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(d) ||
      d <= 0 || d > 1e6) {
    return Error::make("--" + std::string(name) + " needs a positive number, not \"" +
                       std::string(text) + "\"");
  }
  return d;
}

// "25s", "500ms" or a bare number of seconds.
Result<Duration> parseDuration(std::string_view name, std::string_view text) {
  std::string_view digits = text;
  // Nanoseconds in one unit; a second unless the suffix says otherwise, so a bare 25 means 25s.
  int64_t unit = 1'000'000'000;
  // "ms" has to be tried before "s", because "500ms" ends with both; the other order would leave
  // "500m", which parseCount refuses.
  if (digits.ends_with("ms")) {
    digits.remove_suffix(2);
    unit = 1'000'000;
  } else if (digits.ends_with("s")) {
    digits.remove_suffix(1);
  }
  // The bound applies to the number as typed, before the unit: 1000 days in seconds, one day in
  // milliseconds. It also keeps the product below in range, as 86'400'000 * 1'000'000'000 is
  // 8.64e16 and an int64_t holds about 9.2e18.
  auto n = parseCount(name, digits, 86'400'000);
  // parseCount's own error is dropped, since it would quote the digits without their suffix; this
  // one quotes what was typed.
  if (!n || *n == 0) {
    return Error::make("--" + std::string(name) + " needs a duration such as 25s or 500ms, not \"" +
                       std::string(text) + "\"");
  }
  return Duration(static_cast<int64_t>(*n) * unit);
}

// "host:port", "[v6]:port" or ":port" (loopback).
Status parseListen(std::string_view text, Settings& s) {
  auto bad = [&] {
    return Error::make(
        "--listen needs host:port (for example 127.0.0.1:8080 or [::1]:8080), not \"" +
        std::string(text) + "\"");
  };
  // The last colon separates the port, because a bracketed IPv6 host has colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad();
    // The brackets belong to the command line only. listenHost keeps the bare "::1", the form
    // make_address reads in isLoopback.
    host = host.substr(1, host.size() - 2);
  }
  auto port = parseCount("listen", text.substr(colon + 1), 65535);
  if (!port) return bad();
  s.listenHost = host.empty() ? "127.0.0.1" : std::string(host);
  s.listenPort = static_cast<uint16_t>(*port);
  return ok();
}

// One row of the option table. The name is stored without its dashes, since parseCommandLine
// strips them before it compares.
struct Option {
  std::string_view name;
  std::string_view value;  // empty: a flag without value
  std::string_view help;
  // Checks the text and stores it in the settings; an error ends the parsing. A flag's setter gets
  // an empty view.
  std::function<Status(Settings&, std::string_view)> set;
};

// Built on the first call and kept for the life of the process, so the Option pointer that
// parseCommandLine holds stays valid. The order of the rows is the order in the help text.
const std::vector<Option>& options() {
  static const std::vector<Option> options = {
      {"listen", "HOST:PORT", "Address to listen on (default 127.0.0.1:8080; port 0 picks one).",
       [](Settings& s, std::string_view v) { return parseListen(v, s); }},
      {"tls-cert", "FILE", "PEM certificate chain; serve HTTPS and WSS.",
       [](Settings& s, std::string_view v) {
         s.tlsCert = v;
         return ok();
       }},
      {"tls-key", "FILE", "PEM private key for --tls-cert.",
       [](Settings& s, std::string_view v) {
         s.tlsKey = v;
         return ok();
       }},
      {"behind-proxy", "",
       "A TLS proxy that sets X-Forwarded-For is in front: allow plain HTTP on any address.",
       [](Settings& s, std::string_view) {
         s.behindProxy = true;
         return ok();
       }},
      {"db", "FILE", "SQLite file holding the registered computers (default quillmoor-relay.db).",
       [](Settings& s, std::string_view v) {
         s.database = v;
         return ok();
       }},
      {"redis", "URL",
       "Share registrations and computers with the other relays on this Redis: "
       "redis://[:password@]host[:port][/db] or unix:///path.",
       [](Settings& s, std::string_view v) -> Status {
         // The parsed address is thrown away; parsing here only makes a malformed URL fail at the
         // command line. The settings keep the text.
         if (auto a = RedisAddress::parse(v); !a) return a.error();
         s.redisURL = v;
         return ok();
       }},
      {"redis-lease", "DURATION",
       "How long the computers of a relay that vanished still count as connected (default 15s).",
       [](Settings& s, std::string_view v) -> Status {
         auto d = parseDuration("redis-lease", v);
         if (!d) return d.error();
         if (*d < std::chrono::milliseconds(300)) {
           return Error::make("--redis-lease needs at least 300ms");
         }
         s.redisLease = *d;
         return ok();
       }},
      {"import-db", "FILE", "Copy the registrations of this SQLite file into --redis, then exit.",
       [](Settings& s, std::string_view v) {
         s.importDatabase = v;
         return ok();
       }},
      {"push-sink", "log|webhook",
       "Where pushes go: one log line each, or a POST to --webhook-url.",
       [](Settings& s, std::string_view v) -> Status {
         // Settings::check treats whatever is not "webhook" as a sink without a URL, so a misspelt
         // name has to be stopped here.
         if (v != "log" && v != "webhook") {
           return Error::make("--push-sink must be \"log\" or \"webhook\", not \"" +
                              std::string(v) + "\"");
         }
         s.pushSink = v;
         return ok();
       }},
      {"webhook-url", "URL", "http:// or https:// URL that receives each push as JSON.",
       [](Settings& s, std::string_view v) {
         s.webhookURL = v;
         return ok();
       }},
      {"answer-timeout", "DURATION", "How long a phone waits for its computer (default 25s).",
       [](Settings& s, std::string_view v) -> Status {
         auto d = parseDuration("answer-timeout", v);
         if (!d) return d.error();
         s.answerTimeout = *d;
         return ok();
       }},
      {"max-pending", "N", "Requests waiting per computer before 503 (default 32).",
       [](Settings& s, std::string_view v) -> Status {
         auto n = parseCount("max-pending", v, 100000);
         // parseCount limits only the top of the range, so zero needs its own test.
         if (!n || *n == 0)
           return Error::make("--max-pending needs a whole number from 1 to 100000");
         s.maxPending = *n;
         return ok();
       }},
      {"connect-rate", "N", "New connections per second per address (default 5).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("connect-rate", v);
         if (!r) return r.error();
         s.connectRate = *r;
         return ok();
       }},
      {"connect-burst", "N", "Connections an address may open at once (default 30).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("connect-burst", v);
         // parseRate lets a burst of 0.5 through; Settings::check is what insists on at least 1.
         if (!r) return r.error();
         s.connectBurst = *r;
         return ok();
       }},
      {"request-rate", "N", "Phone requests per second per address (default 5).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("request-rate", v);
         if (!r) return r.error();
         s.requestRate = *r;
         return ok();
       }},
      {"request-burst", "N", "Phone requests an address may send at once (default 30).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("request-burst", v);
         if (!r) return r.error();
         s.requestBurst = *r;
         return ok();
       }},
      {"machine-request-rate", "N",
       "Phone requests per second to one computer, all addresses together (default 5).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("machine-request-rate", v);
         if (!r) return r.error();
         s.machineRequestRate = *r;
         return ok();
       }},
      {"machine-request-burst", "N", "Phone requests one computer may get at once (default 30).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("machine-request-burst", v);
         if (!r) return r.error();
         s.machineRequestBurst = *r;
         return ok();
       }},
      {"max-connections", "N",
       "Open connections in all (default: nine tenths of the descriptor limit).",
       [](Settings& s, std::string_view v) -> Status {
         auto n = parseCount("max-connections", v, 10'000'000);
         // Zero must not get through: in Settings it means "derive the cap from the descriptor
         // limit", so a typed 0 would select the default instead of a cap.
         if (!n || *n == 0)
           return Error::make("--max-connections needs a whole number from 1 to 10000000");
         s.maxConnections = *n;
         return ok();
       }},
      {"max-connections-per-address", "N",
       "Open connections from one address or IPv6 /64 (default: 1% of --max-connections, "
       "at least 16).",
       [](Settings& s, std::string_view v) -> Status {
         auto n = parseCount("max-connections-per-address", v, 10'000'000);
         if (!n || *n == 0) {
           return Error::make(
               "--max-connections-per-address needs a whole number from 1 to 10000000");
         }
         s.maxConnectionsPerAddress = *n;
         return ok();
       }},
      {"notify-rate", "N", "Push notifications per minute per computer (default 30).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("notify-rate", v);
         if (!r) return r.error();
         s.notifiesPerMinute = *r;
         return ok();
       }},
      {"card-rate", "N", "Lock-screen card updates per minute per computer (default 60).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("card-rate", v);
         if (!r) return r.error();
         s.cardsPerMinute = *r;
         return ok();
       }},
      {"register-rate", "N", "New computers per hour per address (default 20).",
       [](Settings& s, std::string_view v) -> Status {
         auto r = parseRate("register-rate", v);
         if (!r) return r.error();
         s.registrationsPerHour = *r;
         return ok();
       }},
      {"forget-after", "DURATION",
       "Forget registered computers not seen for this long (default 4320h, 180 days).",
       [](Settings& s, std::string_view v) -> Status {
         // The qm:: is needed: the parseDuration above hides the one from base, takes other
         // arguments and knows no hours. An exact 1h is accepted.
         std::optional<std::chrono::nanoseconds> d = qm::parseDuration(v);
         if (!d || *d < std::chrono::hours(1)) {
           return Error::make(
               "--forget-after needs a duration of at least 1h, such as 4320h, "
               "not \"" +
               std::string(v) + "\"");
         }
         s.forgetAfter = *d;
         return ok();
       }},
  };
  return options;
}

}  // namespace

bool isLoopback(std::string_view host) {
  // make_address reads numeric addresses and resolves no names, so "localhost" needs this
  // comparison. Every other host name ends in the error branch below and counts as not loopback.
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

Status Settings::check() const {
  // This comes first because tls() looks at the certificate only; once past this line, tls() being
  // true means that a key was given as well.
  if (tlsCert.empty() != tlsKey.empty()) {
    return Error::make("--tls-cert and --tls-key go together; give both or neither");
  }
  if (!tls() && !behindProxy && !isLoopback(listenHost)) {
    return Error::make(
        "refusing to serve plain HTTP on " + listenHost +
        ": agent secrets and phone requests would cross the network unencrypted; "
        "give --tls-cert and --tls-key, or --behind-proxy when a TLS proxy is in front");
  }
  if (pushSink == "webhook") {
    if (!webhookURL.starts_with("http://") && !webhookURL.starts_with("https://")) {
      return Error::make("--push-sink webhook needs --webhook-url with an http:// or https:// URL");
    }
  } else if (!webhookURL.empty()) {
    return Error::make("--webhook-url is used only with --push-sink webhook");
  }
  // The default is a real name, so this catches an explicit "--db=" with nothing behind it.
  if (database.empty()) return Error::make("--db needs a file name");
  if (!importDatabase.empty() && redisURL.empty()) {
    return Error::make("--import-db copies into Redis; give --redis too");
  }
  // These rates are also their bursts; below one nothing would ever pass.
  if (notifiesPerMinute < 1 || cardsPerMinute < 1 || registrationsPerHour < 1) {
    return Error::make("--notify-rate, --card-rate and --register-rate need at least 1");
  }
  // The matching rates may stay below 1: 0.5 refills one token in two seconds. The bucket still
  // has to hold a whole token.
  if (connectBurst < 1 || requestBurst < 1 || machineRequestBurst < 1) {
    return Error::make("bursts need at least 1");
  }
  return ok();
}

ConnectionLimits connectionLimits(const Settings& s, uint64_t descriptors) {
  // With 1024 descriptors a tenth is 102, so total is 922; its hundredth, 9, is raised to 16 per
  // address. Taking a tenth away, rather than multiplying by nine, can't overflow for any limit.
  // The floor of 1 matters when descriptors is 0.
  ConnectionLimits limits;
  // A tenth of the descriptors stays free for the listener, the store and
  // pushes, so that a full house never starves them.
  limits.total = s.maxConnections != 0
                     ? s.maxConnections
                     : std::max<size_t>(1, static_cast<size_t>(descriptors - descriptors / 10));
  // The outer min keeps the floor of 16 from exceeding a small total: with 10 connections in all,
  // the default per address is 10. An explicit setting is used as given and not compared with the
  // total.
  limits.perAddress = s.maxConnectionsPerAddress != 0
                          ? s.maxConnectionsPerAddress
                          : std::min(limits.total, std::max<size_t>(16, limits.total / 100));
  return limits;
}

Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help, so a bad argument behind it still fails the whole line.
      cl.help = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      return Error::make("unexpected argument \"" + std::string(arg) + "\" (see --help)");
    }
    std::string_view name = arg.substr(2);
    // An optional keeps "--db=" (a value, though empty) apart from "--db" (no value yet, take the
    // next argument).
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* opt = nullptr;
    for (const Option& o : options()) {
      if (o.name == name) opt = &o;
    }
    if (opt == nullptr) {
      return Error::make("unknown option --" + std::string(name) + " (see --help)");
    }
    if (opt->value.empty()) {
      if (value) return Error::make("--" + std::string(name) + " takes no value");
    } else if (!value) {
      if (i + 1 >= args.size()) return Error::make("--" + std::string(name) + " needs a value");
      // The next argument is consumed as it stands, even when it starts with "--". Advancing i
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (auto st = opt->set(cl.settings, value.value_or("")); !st) return st.error();
  }
  return cl;
}

std::string helpText() {
  std::string text =
      "Usage: quillmoor-relay [options]\n"
      "\n"
      "Relays requests from paired iPhones to computers that keep a WebSocket\n"
      "open to it, and hands their push requests to a push sink.\n"
      "\n"
      "Options:\n";
  for (const Option& o : options()) {
    std::string head = "  --" + std::string(o.name);
    if (!o.value.empty()) head += " " + std::string(o.value);
    // Help starts in column 30. "  --listen HOST:PORT" has 20 characters and is padded; "
    // --max-connections-per-address N" has 33, so its help moves to an indented line of its own. A
    // head of exactly 30 also wraps, or it would touch its help.
    if (head.size() < 30)
      head.resize(30, ' ');
    else
      head += "\n" + std::string(30, ' ');
    text += head + std::string(o.help) + "\n";
  }
  // Not in the table, because parseCommandLine handles --help before it looks options up; the
  // spacing matches the 30 columns above by hand.
  text += "  --help                      Show this text.\n";
  return text;
}

}  // namespace qm::relay
