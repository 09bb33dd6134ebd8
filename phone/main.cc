// quillmoor-phone: a phone on the command line, for trying a computer's
// agent through a relay without an iPhone. It keeps its keys and its one
// pairing in a directory of its own (files readable by the owner only).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AppCore/phone.h"
#include "AppCore/relay_client.h"
#include "base/bytes.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "core/crypto.h"
#include "core/wait.h"

namespace qm::phone {
namespace {

namespace json = boost::json;

constexpr const char* kOptionsUsage =
    "usage: quillmoor-phone [--dir DIR] [--push-token HEX] [--card-secret TEXT] COMMAND\n"
    "  --dir DIR            where the phone keeps its keys and pairing\n"
    "                       (default ~/.config/quillmoor-phone)\n"
    "  --push-token HEX     send this push token (64 to 200 hex digits) with hello;\n"
    "                       an empty one clears the computer's copy\n"
    "  --card-secret TEXT   send the lock-screen card id made from TEXT with hello\n";

// What every hello carries besides the device id.
struct HelloExtras {
  std::optional<std::string> pushToken;
  std::optional<std::string> cardId;
};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

// The 32-byte private scalar of a key we made.
Result<Bytes> privateScalar(const EcKey& key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return Unexpected(Error::make("couldn't read the private key"));
  }
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  Bytes out(32);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) != 32) {
    return Unexpected(Error::make("couldn't read the private key"));
  }
  return out;
}

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  // The phone kept here, made on first use.
  Result<Phone> phone() {
    Result<std::string> text = fs_.readFile(path("phone.json"));
    if (!text) {
      if (!text.error().is(errNotExist)) return Unexpected(text.error());
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      std::string name = std::string("quillmoor-phone on ") + host;
      Result<EcKey> signing = EcKey::generate();
      if (!signing) return Unexpected(signing.error());
      Result<EcKey> passwordKey = EcKey::generate();
      if (!passwordKey) return Unexpected(passwordKey.error());
      Phone p(hexEncode(randomBytes(16)), name.substr(0, 100), *signing, *passwordKey);
      if (Status s = savePhone(p, *signing, *passwordKey); !s) return Unexpected(s.error());
      return p;
    }
    boost::system::error_code ec;
    json::value v = json::parse(*text, ec);
    secureClear(*text);
    if (ec || !v.is_object()) return Unexpected(Error::make(path("phone.json") + " is damaged"));
    const json::object& o = v.as_object();
    auto field = [&](const char* key) -> std::string {
      const json::value* f = o.if_contains(key);
      return f && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    Result<Bytes> scalar = base64Decode(field("signingKey"));
    if (!scalar) return Unexpected(Error::make(path("phone.json") + " is damaged"));
    Result<EcKey> signing = EcKey::fromPrivate(*scalar);
    secureClear(*scalar);
    if (!signing) return Unexpected(signing.error());
    std::optional<EcKey> passwordKey;
    if (std::string pk = field("passwordKey"); !pk.empty()) {
      Result<Bytes> s = base64Decode(pk);
      secureClear(pk);
      if (!s) return Unexpected(Error::make(path("phone.json") + " is damaged"));
      Result<EcKey> k = EcKey::fromPrivate(*s);
      secureClear(*s);
      if (!k) return Unexpected(k.error());
      passwordKey = std::move(*k);
    }
    return Phone(field("deviceId"), field("deviceName"), std::move(*signing),
                 std::move(passwordKey));
  }

  Result<PairingInvite> pairing() {
    Result<std::string> text = fs_.readFile(path("pairing.json"));
    if (!text) {
      if (text.error().is(errNotExist)) {
        return Unexpected(Error::make("not paired: run quillmoor-phone pair <invite> first"));
      }
      return Unexpected(text.error());
    }
    return PairingInvite::fromJSON(*text);
  }
  Status savePairing(const PairingInvite& invite) { return write("pairing.json", invite.toJSON()); }

 private:
  Status savePhone(const Phone& p, const EcKey& signing, const EcKey& passwordKey) {
    Result<Bytes> s = privateScalar(signing);
    if (!s) return Unexpected(s.error());
    Result<Bytes> k = privateScalar(passwordKey);
    if (!k) return Unexpected(k.error());
    json::object o;
    o["deviceId"] = p.deviceId();
    o["deviceName"] = p.deviceName();
    o["signingKey"] = base64Encode(*s);
    o["passwordKey"] = base64Encode(*k);
    secureClear(*s);
    secureClear(*k);
    std::string text = json::serialize(o);
    // The JSON value's copies of the keys go with it; the text is cleared
    // by write.
    return write("phone.json", std::move(text));
  }

  Status write(const char* name, std::string data) {
    if (Status s = fs_.mkdirAll(dir_, 0700); !s) return s;
    Status s = writeFileAtomically(fs_, path(name), data, 0600, TempName::suffix);
    secureClear(data);
    return s;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  RealFileSystem fs_;
};

// The computer's answer: shown when it did what was asked, the error of
// the command (and so a failing exit) when it refused.
Status say(const CommandResponse& r) {
  if (!r.ok) return Unexpected(Error::make("refused: " + r.message));
  std::cout << r.message << "\n";
  return ok();
}

std::string lockText(const std::optional<bool>& locked) {
  if (!locked) return "unknown";
  return *locked ? "locked" : "unlocked";
}

// One line from standard input, read a byte at a time so that nothing is
// buffered past it (watch polls the same descriptor); nullopt at the end.
std::optional<std::string> readLine() {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

Result<CommandResponse> answer(const Phone& phone, const RelayClient& client,
                               const std::string& machineId, const Approval& approval,
                               bool approve) {
  CommandRequest req;
  if (approve) {
    Result<CommandRequest> approved = phone.approve(machineId, approval);
    if (!approved) return Unexpected(approved.error());
    req = std::move(*approved);
  } else {
    req = phone.deny(approval);
  }
  return client.send(req, client.commandTimeout);
}

// Asks the computer every `interval` seconds, shows when its lock changes,
// and asks about each approval once. Stops at the end of standard input.
Status watch(const Phone& phone, const RelayClient& client, const HelloExtras& extras,
             int interval) {
  std::set<std::string> asked;
  std::optional<bool> shownLocked;
  bool reached = true;
  bool first = true;
  std::cout << "Watching; approvals are asked here. End of input (Ctrl-D) stops.\n" << std::flush;
  for (;;) {
    Result<HelloResponse> hello = client.hello(phone.deviceId(), extras.pushToken, extras.cardId);
    if (!hello) {
      if (reached) std::cout << hello.error().message() << "\n";
      reached = false;
    } else {
      if (first || !reached || hello->locked != shownLocked) {
        std::cout << hello->machineName << ": " << lockText(hello->locked) << "\n";
      }
      shownLocked = hello->locked;
      first = false;
      reached = true;
      for (const Approval& a : hello->approvals) {
        if (!asked.insert(a.id).second) continue;
        std::cout << "Approve \"" << a.title << "\""
                  << (a.detail.empty() ? "" : " (" + a.detail + ")") << "? [y/N] " << std::flush;
        std::optional<std::string> reply = readLine();
        if (!reply) return ok();
        bool yes = *reply == "y" || *reply == "Y" || *reply == "yes";
        Result<CommandResponse> r = answer(phone, client, client.machineId(), a, yes);
        // Watching goes on after one answer fails.
        Status said = r ? say(*r) : Status(Unexpected(r.error()));
        if (!said) std::cout << said.error().message() << "\n";
        std::cout << std::flush;
      }
    }
    pollfd in{0, POLLIN, 0};
    int ready = ::poll(&in, 1, interval * 1000);
    if (ready > 0) {
      // Text typed between questions is not an answer to anything; the end
      // of input is the way out.
      if (!readLine()) return ok();
    }
  }
}

// What a command works with. `args` are the words after the command's
// name; `pairing`, `client` and `hello` are there as far as the command's
// Needs asked for them.
struct Session {
  const std::string& name;
  const std::vector<std::string>& args;
  const HelloExtras& extras;
  Store& store;
  Phone& phone;
  std::optional<PairingInvite> pairing;
  std::optional<RelayClient> client;
  std::optional<HelloResponse> hello;
};

// What a command needs before it runs: only the phone, also the pairing
// (and a client for its relay), or also a fresh hello from the computer.
enum class Needs { phone, pairing, hello };

struct Command {
  std::string_view name;
  // How the help shows it; empty for a command shown on another's line.
  std::string_view synopsis;
  // Its help text; "\n" continues it on the next line.
  std::string_view description;
  Needs needs;
  Status (*run)(Session&);
};

Status usageError();

Status pairCommand(Session& s) {
  if (s.args.size() != 1) return usageError();
  Result<PairingInvite> invite = readInvite(s.args[0]);
  if (!invite) return Unexpected(invite.error());
  PairRequest req = s.phone.pairRequest(*invite);
  RelayClient client(*invite);
  std::optional<Bytes> offered;
  if (!req.passwordKey.empty()) offered = s.phone.passwordPublicKey();
  Result<PairResponse> r =
      client.pair(*invite, s.phone.deviceId(), s.phone.deviceName(), s.phone.publicKey(), offered);
  if (!r) return Unexpected(r.error());
  if (Status saved = s.store.savePairing(*invite); !saved) return saved;
  std::cout << "Paired with " << r->machineName << ".\n";
  return ok();
}

Status watchCommand(Session& s) {
  int interval = 2;
  if (s.args.size() > 1) return usageError();
  if (s.args.size() == 1) {
    char* end = nullptr;
    long seconds = std::strtol(s.args[0].c_str(), &end, 10);
    if (s.args[0].empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
      return Unexpected(Error::make("watch needs a whole number of seconds from 1 to 3600"));
    }
    interval = static_cast<int>(seconds);
  }
  return watch(s.phone, *s.client, s.extras, interval);
}

Status helloCommand(Session& s) {
  std::cout << s.hello->machineName << ": " << lockText(s.hello->locked) << ", "
            << s.hello->approvals.size() << " waiting approval(s)\n";
  return ok();
}

// unlock, lock and status: the signed command of that name.
Status signedCommand(Session& s) {
  // Phone answers a sealed-password challenge and offers its password key
  // when the computer asks for one.
  Result<CommandRequest> req = s.phone.command(s.name, *s.hello);
  if (!req) return Unexpected(req.error());
  Result<CommandResponse> r = s.client->send(*req, s.client->commandTimeout);
  if (!r) return Unexpected(r.error());
  return say(*r);
}

Status setWaitCommand(Session& s) {
  if (s.args.size() != 1) return usageError();
  char* end = nullptr;
  long long seconds = std::strtoll(s.args[0].c_str(), &end, 10);
  if (s.args[0].empty() || *end != '\0' || seconds < 0) {
    return Unexpected(
        Error::make("set-wait needs a whole number of seconds: " + offeredWaitsInSeconds()));
  }
  Result<CommandRequest> req = s.phone.setWait(seconds, *s.hello);
  if (!req) return Unexpected(req.error());
  Result<CommandResponse> r = s.client->send(*req, s.client->helloTimeout);
  // The computer's refusal does not say which waits it takes.
  if (!r) {
    return Unexpected(Error::withCause(
        r.error().message() + " The offered waits: " + offeredWaitsInSeconds() + ".", r.error()));
  }
  return say(*r);
}

Status approvalsCommand(Session& s) {
  if (s.hello->approvals.empty()) std::cout << "No approvals waiting.\n";
  for (const Approval& a : s.hello->approvals) {
    std::cout << a.id << "\t" << a.title << "\t" << a.detail << "\t" << a.expiresIn << "s\n";
  }
  return ok();
}

// approve and deny: the answer to one waiting approval.
Status answerCommand(Session& s) {
  if (s.args.size() != 1) return usageError();
  const Approval* found = nullptr;
  for (const Approval& a : s.hello->approvals) {
    if (a.id == s.args[0]) found = &a;
  }
  if (found == nullptr) {
    return Unexpected(Error::make("no approval " + s.args[0] + " is waiting"));
  }
  Result<CommandResponse> r =
      answer(s.phone, *s.client, s.pairing->machineId, *found, s.name == "approve");
  if (!r) return Unexpected(r.error());
  return say(*r);
}

constexpr Command kCommands[] = {
    {"pair", "pair <invite>", "pair with the computer that shows <invite>", Needs::phone,
     pairCommand},
    {"hello", "hello", "ask the computer how it is", Needs::hello, helloCommand},
    {"unlock", "unlock | lock | status", "", Needs::hello, signedCommand},
    {"lock", "", "", Needs::hello, signedCommand},
    {"status", "", "", Needs::hello, signedCommand},
    {"set-wait", "set-wait <seconds>", "change how long the computer waits for approvals",
     Needs::hello, setWaitCommand},
    {"approvals", "approvals", "list the approvals waiting", Needs::hello, approvalsCommand},
    {"approve", "approve <id> | deny <id>", "", Needs::hello, answerCommand},
    {"deny", "", "", Needs::hello, answerCommand},
    {"watch", "watch [seconds]",
     "ask the computer every few seconds (default 2) and\nanswer its approvals here; end of input "
     "stops",
     Needs::pairing, watchCommand},
};

// The whole help: the options, then a line per command (more where its
// description goes on), descriptions lined up in one column.
std::string usage() {
  constexpr size_t kColumn = 23;
  std::string text = std::string(kOptionsUsage) + "commands:\n";
  for (const Command& c : kCommands) {
    if (c.synopsis.empty()) continue;
    std::string line = "  " + std::string(c.synopsis);
    std::string_view description = c.description;
    while (!description.empty()) {
      const size_t nl = description.find('\n');
      line.resize(std::max(line.size() + 1, kColumn), ' ');
      line += description.substr(0, nl);
      description = nl == std::string_view::npos ? "" : description.substr(nl + 1);
      if (!description.empty()) {
        text += line + "\n";
        line.clear();
      }
    }
    text += line + "\n";
  }
  return text;
}

Status usageError() { return Unexpected(Error::make(usage())); }

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Status run(Store& store, const std::vector<std::string>& args, const HelloExtras& extras) {
  const Command* command = findCommand(args[0]);
  if (command == nullptr) return usageError();
  Result<Phone> phone = store.phone();
  if (!phone) return Unexpected(phone.error());
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Session s{args[0], rest, extras, store, *phone};
  if (command->needs != Needs::phone) {
    Result<PairingInvite> pairing = store.pairing();
    if (!pairing) return Unexpected(pairing.error());
    s.pairing = std::move(*pairing);
    s.client.emplace(*s.pairing);
  }
  if (command->needs == Needs::hello) {
    Result<HelloResponse> hello =
        s.client->hello(phone->deviceId(), extras.pushToken, extras.cardId);
    if (!hello) return Unexpected(hello.error());
    s.hello = std::move(*hello);
  }
  return command->run(s);
}

}  // namespace
}  // namespace qm::phone

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  if (const char* home = std::getenv("HOME")) dir = std::string(home) + "/.config/quillmoor-phone";
  qm::phone::HelloExtras extras;
  const auto isHelp = [](const std::string& a) {
    return a == "--help" || a == "-h" || a == "help";
  };
  while (args.size() >= 2 && args[0].starts_with("--") && !isHelp(args[0])) {
    if (args[0] == "--dir") {
      dir = args[1];
    } else if (args[0] == "--push-token") {
      if (!args[1].empty() && !qm::phone::validPushToken(args[1])) {
        std::cerr << "quillmoor-phone: a push token is 64 to 200 hexadecimal digits\n";
        return 2;
      }
      extras.pushToken = args[1];
    } else if (args[0] == "--card-secret") {
      extras.cardId = qm::phone::cardIdOf(args[1]);
    } else {
      break;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  // Help and mistakes are answered before anything is made on disk.
  if (!args.empty() && isHelp(args[0])) {
    std::cout << qm::phone::usage();
    return 0;
  }
  if (!args.empty() && !args[0].starts_with("--") && qm::phone::findCommand(args[0]) == nullptr) {
    std::cerr << "quillmoor-phone: unknown command " << qm::escapeQuoted(args[0]) << "\n"
              << qm::phone::usage();
    return 2;
  }
  if (args.empty() || dir.empty() || args[0].starts_with("--")) {
    std::cerr << qm::phone::usage();
    return 2;
  }
  qm::phone::Store store(dir);
  qm::Status s = qm::phone::run(store, args, extras);
  if (!s) {
    std::cerr << "quillmoor-phone: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}
