/*
 * Keeps registered computers in an SQLite table, each with a salted hash of its secret, and runs
 * jobs against a registration store on a thread of its own. MachineStore::open prepares file and
 * schema; admit then compares a secret with the stored hash, or registers an unknown id when
 * allowed. StoreThread collects posted jobs, wraps a batch in begin and commit, and calls back
 * only once the outcome of that commit is known. Jobs and callbacks run on that thread, outside
 * the queue's lock.
 */
#include "relay/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/random.h"

namespace qm::relay {
namespace {

constexpr size_t kSaltSize = kSecretSaltSize;
constexpr size_t kHashSize = kSecretHashSize;
// How stale the last-seen time may grow before an admission writes it.
constexpr int64_t kSeenResolution = 24 * 3600;

// sqlite3_errmsg describes the latest call on the connection, so this has to run before anything
// else touches db.
Error sqlError(sqlite3* db, std::string_view what) {
  return Error::make("relay store: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// Finalizes a statement whichever way a function returns, including the early error returns after
// prepare.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return sqlError(db, "prepare");
  }
  return Stmt(raw);
}

}  // namespace

Bytes saltedSecretHash(const Bytes& salt, std::string_view secret) {
  Bytes out(kHashSize);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  // The salt goes in first and the secret right after it. That order is part of the stored format:
  // swapping it would make every existing row reject its computer. A failure ends in fatal, so
  // callers have no error to handle.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kHashSize) {
    fatal("SHA-256 failed");
  }
  return out;
}

namespace {
Bytes saltedHash(const Bytes& salt, std::string_view secret) {
  return saltedSecretHash(salt, secret);
}
}  // namespace

bool validMachineId(std::string_view id) {
  // From 1 to 100 bytes. The ranges below are spelled out instead of using isalnum, which depends
  // on the locale; bytes outside ASCII fail them.
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<std::unique_ptr<MachineStore>> MachineStore::open(const std::string& path) {
  // SQLite would create the file world-readable; create it 0600 first.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error::make("relay store: can't open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Turns away directories, devices and pipes, which can open without an error but can't hold a
  // database. The check uses the descriptor, so it concerns the very file just opened.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::make("relay store: " + path + " is not a regular file");
  }
  // Closed before SQLite opens the path: on POSIX, closing any descriptor of a file drops the
  // process's locks on it, which would include SQLite's.
  fd.reset();

  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE SQLite never makes the file itself. The empty one created above is
  // a valid empty database.
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<MachineStore> store(new MachineStore(db));  // closes db on every path
  if (rc != SQLITE_OK) return sqlError(db, "open " + path);
  // Waits up to two seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 2000);
  for (std::string_view sql : {
           std::string_view("PRAGMA journal_mode=WAL"),
           std::string_view("CREATE TABLE IF NOT EXISTS machines ("
                            " machine_id TEXT PRIMARY KEY,"
                            " salt BLOB NOT NULL,"
                            " secret_hash BLOB NOT NULL,"
                            " registered_at INTEGER NOT NULL,"
                            " last_seen INTEGER)"),
       }) {
    auto stmt = prepare(db, sql);
    if (!stmt) return stmt.error();
    int step = sqlite3_step(stmt->get());
    if (step != SQLITE_DONE && step != SQLITE_ROW) return sqlError(db, "set up");
  }
  // Files made before computers were forgotten lack the last-seen column;
  // their computers count as seen when they registered.
  auto columns =
      prepare(db, "SELECT 1 FROM pragma_table_info('machines') WHERE name = 'last_seen'");
  if (!columns) return columns.error();
  int found = sqlite3_step(columns->get());
  if (found == SQLITE_DONE) {
    // The new column is NULL in existing rows, which is why the queries below read
    // COALESCE(last_seen, registered_at).
    auto alter = prepare(db, "ALTER TABLE machines ADD COLUMN last_seen INTEGER");
    if (!alter) return alter.error();
    if (sqlite3_step(alter->get()) != SQLITE_DONE) return sqlError(db, "add last_seen");
  } else if (found != SQLITE_ROW) {
    return sqlError(db, "read the table's columns");
  }
  return store;
}

Status MachineStore::begin() {
  // IMMEDIATE takes the write lock now, so a busy database shows up here, before any job of the
  // batch has run.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqlError(db_, "begin");
  return ok();
}

Status MachineStore::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message is copied before the rollback, which would replace it.
    Error e = sqlError(db_, "commit");
    // A COMMIT that fails can leave the transaction open; without the rollback the next BEGIN
    // would fail and later writes would join the abandoned one.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  return ok();
}

Result<size_t> MachineStore::forgetUnseenSince(Time before) {
  // The comparison is strict, so a computer seen exactly at the given second stays.
  auto del = prepare(db_, "DELETE FROM machines WHERE COALESCE(last_seen, registered_at) < ?1");
  if (!del) return del.error();
  sqlite3_bind_int64(del->get(), 1, before.unixSeconds());
  if (sqlite3_step(del->get()) != SQLITE_DONE) return sqlError(db_, "forget");
  return static_cast<size_t>(sqlite3_changes(db_));
}

MachineStore::~MachineStore() { sqlite3_close_v2(db_); }

Result<std::vector<MachineStore::Row>> MachineStore::rows() {
  auto select = prepare(db_,
                        "SELECT machine_id, salt, secret_hash, COALESCE(last_seen, registered_at)"
                        " FROM machines");
  if (!select) return select.error();
  std::vector<Row> out;
  for (;;) {
    int rc = sqlite3_step(select->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlError(db_, "read");
    auto blob = [&](int col) {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select->get(), col));
      // Copied at once, because SQLite's pointer is valid only until the next step. An empty blob
      // comes as a null pointer with size 0 and gives empty Bytes.
      return Bytes(p, p + sqlite3_column_bytes(select->get(), col));
    };
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(select->get(), 0));
    // SQLite allows NULL in a TEXT primary key, and a std::string must not be built from a null
    // pointer.
    out.push_back(Row{id == nullptr ? std::string() : std::string(id), blob(1), blob(2),
                      Time::fromUnix(sqlite3_column_int64(select->get(), 3))});
  }
  return out;
}

// A known id is accepted or rejected by its secret alone, whatever mayRegister says. An unknown
// one is registered if mayRegister is set and otherwise reported as not registered. The last
// parameter is ignored by this store.
Result<Admission> MachineStore::admit(std::string_view machineId, std::string_view secret, Time now,
                                      bool mayRegister, std::string_view) {
  auto select = prepare(db_,
                        "SELECT salt, secret_hash, COALESCE(last_seen, registered_at)"
                        " FROM machines WHERE machine_id = ?1");
  if (!select) return select.error();
  sqlite3_bind_text(select->get(), 1, machineId.data(), static_cast<int>(machineId.size()),
                    SQLITE_TRANSIENT);
  int rc = sqlite3_step(select->get());
  if (rc == SQLITE_ROW) {
    auto blob = [&](int col) {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select->get(), col));
      return Bytes(p, p + sqlite3_column_bytes(select->get(), col));
    };
    Bytes salt = blob(0);
    Bytes stored = blob(1);
    int64_t seen = sqlite3_column_int64(select->get(), 2);
    Bytes hash = saltedHash(salt, secret);
    // Sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides. Its
    // running time doesn't depend on where the bytes differ.
    bool same =
        stored.size() == hash.size() && CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) == 0;
    if (!same) return Admission::kRejected;
    // Reached only with the right secret, so failed attempts don't keep a row alive. With 86'399
    // seconds since the stored time nothing is written, with 86'400 it is; a clock that went back
    // gives a negative difference and no write.
    if (now.unixSeconds() - seen >= kSeenResolution) {
      auto touch = prepare(db_, "UPDATE machines SET last_seen = ?2 WHERE machine_id = ?1");
      if (!touch) return touch.error();
      sqlite3_bind_text(touch->get(), 1, machineId.data(), static_cast<int>(machineId.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(touch->get(), 2, now.unixSeconds());
      if (sqlite3_step(touch->get()) != SQLITE_DONE) return sqlError(db_, "mark as seen");
    }
    return Admission::kAccepted;
  }
  if (rc != SQLITE_DONE) return sqlError(db_, "look up");
  if (!mayRegister) return Admission::kNotRegistered;

  // A fresh salt per registration gives two computers with the same secret different hashes.
  Bytes salt = randomBytes(kSaltSize);
  Bytes hash = saltedHash(salt, secret);
  // OR IGNORE plus the re-check below keeps a racing registration from a
  // second process from being overwritten.
  auto insert = prepare(db_,
                        "INSERT OR IGNORE INTO machines"
                        " (machine_id, salt, secret_hash, registered_at, last_seen)"
                        " VALUES (?1, ?2, ?3, ?4, ?4)");
  if (!insert) return insert.error();
  sqlite3_bind_text(insert->get(), 1, machineId.data(), static_cast<int>(machineId.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert->get(), 2, salt.data(), static_cast<int>(salt.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert->get(), 3, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert->get(), 4, now.unixSeconds());
  if (sqlite3_step(insert->get()) != SQLITE_DONE) return sqlError(db_, "register");
  // No row changed means that the id was registered after the lookup above. The row that won is
  // checked like any other; passing false for mayRegister ends the recursion after one level.
  if (sqlite3_changes(db_) == 0) {
    auto again = admit(machineId, secret, now, false);
    if (!again) return again.error();
    // If that row has vanished again, the second call reports kNotRegistered, which also becomes a
    // rejection.
    return *again == Admission::kAccepted ? Admission::kAccepted : Admission::kRejected;
  }
  return Admission::kRegistered;
}

// The thread starts inside the initializer list and may enter run() at once. Members are built in
// declaration order, so the mutex, queue, condition and flag have to be declared before thread_.
StoreThread::StoreThread(std::unique_ptr<RegistrationStore> store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

StoreThread::~StoreThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Jobs still queued are dropped and their callbacks never run. A batch already taken finishes
    // first, as join waits for it; the destructor must therefore not run on the store's own
    // thread.
    jobs_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void StoreThread::post(Job job) {
  {
    std::lock_guard lock(mu_);
    // A job posted during shutdown is discarded silently, so nobody should wait for its callback.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void StoreThread::run() {
  for (;;) {
    std::deque<Job> batch;
    {
      std::unique_lock lock(mu_);
      // The predicate handles spurious wake-ups as well as jobs posted before the wait began,
      // whose notification nobody heard.
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // Takes everything queued in one go and releases the lock, so post() never waits for the
      // disk.
      batch.swap(jobs_);
    }
    // One transaction for the batch: a burst of registrations costs one
    // flush to disk, not one each. Should it fail, each job runs again on
    // its own.
    std::vector<Done> done;
    // A lone job gains nothing from grouping. If begin fails, grouped is false and the jobs simply
    // run without a shared transaction.
    bool grouped = batch.size() > 1 && store_->begin();
    // The callbacks are held back until the commit, or a computer could be told it is registered
    // and then lose its row to a rollback.
    for (Job& job : batch) done.push_back(job(*store_));
    if (grouped && !store_->commit()) {
      done.clear();
      // Jobs can run twice, so they must leave effects outside the store to the Done they return;
      // the first round's are thrown away uncalled.
      for (Job& job : batch) done.push_back(job(*store_));
    }
    // Called in posting order and without the lock, so a callback may post another job. A slow one
    // holds up the store, and an empty one is skipped.
    for (Done& d : done) {
      if (d) d();
    }
  }
}

}  // namespace qm::relay
