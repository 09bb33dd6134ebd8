/*
 * Talks to Redis through hiredis, one blocking connection per object, and turns its replies into
 * plain values. Commands go through pipeline, which connects when needed and lets runOnce write
 * the batch and read the replies; send and receive split those two halves for a subscriber. They
 * share ctx_, which is null when there is no connection. A failure on the wire frees it and gives
 * an error tagged redisUnavailable, while a refused command leaves it open once the connection is
 * set up. RedisHealth reduces such outcomes to changes between up and down.
 */
#include "relay/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>

namespace qm::relay {

const ErrorType redisUnavailable{"redis unavailable"};

namespace {

// The code of a redisUnavailable error from a connection that failed lately
// and did not try again: it says nothing new about Redis.
constexpr int kNotRetried = 1;

Error unavailable(std::string message) {
  return Error::typed(redisUnavailable, "redis: " + std::move(message));
}

Result<int> parseNumber(std::string_view text, int max) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits within range: "80x" stops early, "-1" parses but is negative,
  // and a number too big for int sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > max)
    return Error::make("not a number");
  return n;
}

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      // Copied by length, so a value may contain zero bytes.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    // Nil, and types not listed above, keep the default kind kNil.
    default:
      break;
  }
  return out;
}

struct ReplyDeleter {
  void operator()(void* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<void, ReplyDeleter>;

timeval toTimeval(std::chrono::milliseconds ms) {
  // For example, 1500 ms become 1 s and 500000 µs.
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Writing to a connection Redis has closed raises SIGPIPE, which would end
// the process. While one lives, the calling thread holds the signal back;
// one that came is taken off so that it never arrives later.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    timespec zero{0, 0};
    sigset_t pending;
    sigpending(&pending);
    // If the thread had already blocked SIGPIPE before, a pending one may be the caller's and is
    // left alone. Otherwise it is taken off here with a zero wait, before the old mask returns,
    // since unblocking it while pending would deliver it.
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&old_, SIGPIPE) == 0) {
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// Queues one command in the context's output buffer; false when hiredis
// refuses it (ctx->errstr says why).
bool appendCommand(redisContext* ctx, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // The lengths go along with the pointers, so arguments may hold spaces or zero bytes. The
  // pointers refer into args and need to last only for this call, which copies the command into
  // the output buffer.
  return redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
         REDIS_OK;
}

}  // namespace

Result<RedisAddress> RedisAddress::parse(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Error::make(
        "--redis needs redis://[:password@]host[:port][/db] or unix:///path, not \"" +
        std::string(url) + "\" (" + std::string(why) + ")");
  };
  RedisAddress a;
  std::string_view rest;
  bool unix = false;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("unix://")) {
    rest = url.substr(7);
    unix = true;
  } else {
    return bad("unknown scheme");
  }
  // The last @ ends the password, so the password may itself contain one: ":p@ss@host" gives
  // "p@ss" and "host".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = user.find(':');
    if (colon == std::string_view::npos) return bad("a user without a password");
    if (colon != 0) return bad("user names are not supported; give :password@");
    a.password = SecretString(std::string(user.substr(colon + 1)));
  }
  std::string_view dbText;
  if (unix) {
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      if (!query.starts_with("db=")) return bad("the only query is db=N");
      dbText = query.substr(3);
    }
    if (!rest.starts_with('/')) return bad("the socket path must be absolute");
    a.socketPath = rest;
  } else {
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      dbText = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
    }
    std::string_view host = rest;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:6380" gives host
    // "::1" and port "6380".
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return bad("unclosed [");
      port = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!port.empty() && !port.starts_with(':')) return bad("bad port");
      if (!port.empty()) port.remove_prefix(1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return bad("no host");
    a.host = host;
    if (!port.empty()) {
      auto p = parseNumber(port, 65535);
      if (!p || *p == 0) return bad("bad port");
      a.port = static_cast<uint16_t>(*p);
    }
  }
  if (!dbText.empty()) {
    auto db = parseNumber(dbText, 1'000'000);
    if (!db) return bad("bad database number");
    a.database = *db;
  }
  return a;
}

std::string RedisAddress::describe() const {
  if (!socketPath.empty()) return socketPath;
  // Puts back the brackets that parse took off, so that the port stays distinct from an IPv6
  // address.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

RedisConnection::RedisConnection(RedisAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

RedisConnection::~RedisConnection() { disconnect(); }

void RedisConnection::disconnect() {
  if (ctx_ != nullptr) redisFree(ctx_);
  ctx_ = nullptr;
}

int RedisConnection::fd() const { return ctx_ == nullptr ? -1 : ctx_->fd; }

Status RedisConnection::connect() {
  if (ctx_ != nullptr) return ok();
  auto now = std::chrono::steady_clock::now();
  // During the pause after a failure, the stored reason is returned without touching the network.
  // The code kNotRetried lets RedisHealth skip this error, as it is no fresh evidence.
  if (now < retryAt_) return Error::typed(redisUnavailable, "redis: " + lastFailure_, kNotRetried);
  auto failed = [&](std::string why) {
    retryAt_ = now + timeout_;
    lastFailure_ = why;
    return unavailable(std::move(why));
  };
  timeval tv = toTimeval(timeout_);
  redisContext* c = address_.socketPath.empty()
                        ? redisConnectWithTimeout(address_.host.c_str(), address_.port, tv)
                        : redisConnectUnixWithTimeout(address_.socketPath.c_str(), tv);
  if (c == nullptr) return failed("out of memory");
  if (c->err != 0) {
    std::string why = c->errstr;
    redisFree(c);
    return failed("can't connect to " + address_.describe() + ": " + why);
  }
  // Set before the setup commands, because runOnce works on ctx_.
  ctx_ = c;
  redisSetTimeout(ctx_, tv);
  if (address_.socketPath.empty()) redisEnableKeepAlive(ctx_);
  std::vector<std::vector<std::string>> setup;
  if (!address_.password.empty()) setup.push_back({"AUTH", address_.password.str()});
  if (address_.database != 0) setup.push_back({"SELECT", std::to_string(address_.database)});
  if (!setup.empty()) {
    // Calls runOnce and not pipeline, which on a lost connection would call connect again from
    // inside connect.
    auto r = runOnce(setup);
    if (!r) {
      // A connection whose AUTH or SELECT failed must not stay, or later commands would run
      // without the login or on the wrong database.
      disconnect();
      return Error::wrap("redis: can't set up the connection", r.error());
    }
  }
  return ok();
}

// Queues all commands first; the first redisGetReply then writes them out together and waits,
// which makes the batch one round trip. Needs a connection, and on a failure of the wire leaves
// none.
Result<std::vector<RedisReply>> RedisConnection::runOnce(
    const std::vector<std::vector<std::string>>& commands) {
  SigpipeGuard noSigpipe;
  for (const auto& args : commands) {
    if (!appendCommand(ctx_, args)) {
      // Copied before disconnect, which frees the context that holds the text.
      std::string why = ctx_->errstr;
      disconnect();
      return unavailable(why);
    }
  }
  std::vector<RedisReply> replies;
  std::optional<Error> refused;
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
      std::string why = ctx_->err != 0 ? ctx_->errstr : "no reply";
      disconnect();
      return unavailable("lost the connection to " + address_.describe() + ": " + why);
    }
    ReplyPtr reply(raw);
    auto* r = static_cast<redisReply*>(raw);
    if (r->type == REDIS_REPLY_ERROR) {
      // Only the first refusal is kept, and the loop reads on: a reply left unread would be taken
      // for the answer to the next command. Of the command itself just the name goes into the
      // message, since the arguments of AUTH hold the password.
      if (!refused) refused = Error::make("redis refused " + commands[i][0] + ": " + r->str);
      replies.emplace_back();
      continue;
    }
    replies.push_back(convert(r));
  }
  if (refused) return *refused;
  return replies;
}

Result<std::vector<RedisReply>> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  // Must be read before connect, which sets ctx_.
  bool fresh = ctx_ == nullptr;
  if (auto st = connect(); !st) return st.error();
  auto r = runOnce(commands);
  // A connection that had been idle may have died with a Redis restart;
  // one more try on a new one tells that from Redis being down.
  if (!r && !fresh && r.error().find(redisUnavailable)) {
    // runOnce has dropped the connection on this kind of error, so this opens a new one. The whole
    // batch then goes out again, not just the commands that got no reply.
    if (auto st = connect(); !st) return st.error();
    r = runOnce(commands);
  }
  return r;
}

Result<RedisReply> RedisConnection::command(const std::vector<std::string>& args) {
  auto r = pipeline({args});
  if (!r) return r.error();
  return std::move(r->front());
}

Status RedisConnection::send(const std::vector<std::string>& args) {
  if (auto st = connect(); !st) return st;
  SigpipeGuard noSigpipe;
  if (!appendCommand(ctx_, args)) {
    disconnect();
    return unavailable("can't send");
  }
  int done = 0;
  // One write may take only part of the buffer; done becomes nonzero when it is empty.
  while (done == 0) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
      std::string why = ctx_->errstr;
      disconnect();
      return unavailable("can't send: " + why);
    }
  }
  return ok();
}

Result<std::optional<RedisReply>> RedisConnection::receive(std::chrono::milliseconds wait) {
  // Does not connect by itself: a new connection would carry none of the subscriptions made on the
  // old one.
  if (ctx_ == nullptr) return unavailable("not connected");
  auto take = [&]() -> Result<std::optional<RedisReply>> {
    void* raw = nullptr;
    if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) {
      std::string why = ctx_->errstr;
      disconnect();
      return unavailable("bad reply: " + why);
    }
    if (raw == nullptr) return std::optional<RedisReply>();
    ReplyPtr reply(raw);
    auto* r = static_cast<redisReply*>(raw);
    if (r->type == REDIS_REPLY_ERROR) return Error::make(std::string("redis refused: ") + r->str);
    return std::optional<RedisReply>(convert(r));
  };
  auto buffered = take();
  // Replies already read into the buffer come first, because poll watches the socket alone and
  // would not wake for them.
  if (!buffered || *buffered) return buffered;
  pollfd p{ctx_->fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A time-out and a failed poll both count as nothing arrived yet, and the connection stays.
  if (n <= 0) return std::optional<RedisReply>();
  if (redisBufferRead(ctx_) != REDIS_OK) {
    std::string why = ctx_->errstr;
    disconnect();
    return unavailable("lost the connection to " + address_.describe() + ": " + why);
  }
  // The read may have brought just part of a reply. Then this gives nullopt, and the part stays
  // buffered for the next call.
  return take();
}

void RedisHealth::report(const Status& outcome) {
  std::optional<Error> away = outcome ? std::nullopt : outcome.error().find(redisUnavailable);
  // Leaves the state as it is: a connection in its pause has not asked Redis again, so it can
  // confirm neither up nor down.
  if (away && away->code() == kNotRetried) return;
  bool nowUp = !away;
  {
    std::lock_guard lock(mu_);
    // Only a change passes. As up_ starts true, a first success is silent and a first failure is
    // reported.
    if (nowUp == up_) return;
    up_ = nowUp;
  }
  // Called after the lock is released, so the callback may call up() without a deadlock.
  onChange_(nowUp, nowUp ? std::string() : outcome.error().message());
}

bool RedisHealth::up() const {
  std::lock_guard lock(mu_);
  return up_;
}

}  // namespace qm::relay
