#include "relay/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/random.h"

namespace qm::relay {
namespace {

constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

Error sqlError(sqlite3* db, std::string_view what) {
  return Error::make("relay store: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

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

Bytes saltedHash(const Bytes& salt, std::string_view secret) {
  Bytes out(kHashSize);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kHashSize) {
    fatal("SHA-256 failed");
  }
  return out;
}

}  // namespace

bool validMachineId(std::string_view id) {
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
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::make("relay store: " + path + " is not a regular file");
  }
  fd.reset();

  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<MachineStore> store(new MachineStore(db));  // closes db on every path
  if (rc != SQLITE_OK) return sqlError(db, "open " + path);
  sqlite3_busy_timeout(db, 2000);
  for (std::string_view sql : {
           std::string_view("PRAGMA journal_mode=WAL"),
           std::string_view("CREATE TABLE IF NOT EXISTS machines ("
                            " machine_id TEXT PRIMARY KEY,"
                            " salt BLOB NOT NULL,"
                            " secret_hash BLOB NOT NULL,"
                            " registered_at INTEGER NOT NULL)"),
       }) {
    auto stmt = prepare(db, sql);
    if (!stmt) return stmt.error();
    int step = sqlite3_step(stmt->get());
    if (step != SQLITE_DONE && step != SQLITE_ROW) return sqlError(db, "set up");
  }
  return store;
}

MachineStore::~MachineStore() { sqlite3_close_v2(db_); }

Result<Admission> MachineStore::admit(std::string_view machineId, std::string_view secret) {
  auto select = prepare(db_, "SELECT salt, secret_hash FROM machines WHERE machine_id = ?1");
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
    Bytes hash = saltedHash(salt, secret);
    bool same =
        stored.size() == hash.size() && CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) == 0;
    return same ? Admission::kAccepted : Admission::kRejected;
  }
  if (rc != SQLITE_DONE) return sqlError(db_, "look up");

  Bytes salt = randomBytes(kSaltSize);
  Bytes hash = saltedHash(salt, secret);
  // OR IGNORE plus the re-check below keeps a racing registration from a
  // second process from being overwritten.
  auto insert =
      prepare(db_,
              "INSERT OR IGNORE INTO machines (machine_id, salt, secret_hash, registered_at)"
              " VALUES (?1, ?2, ?3, strftime('%s','now'))");
  if (!insert) return insert.error();
  sqlite3_bind_text(insert->get(), 1, machineId.data(), static_cast<int>(machineId.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert->get(), 2, salt.data(), static_cast<int>(salt.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert->get(), 3, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(insert->get()) != SQLITE_DONE) return sqlError(db_, "register");
  if (sqlite3_changes(db_) == 0) {
    auto again = admit(machineId, secret);
    if (!again) return again.error();
    return *again == Admission::kRejected ? Admission::kRejected : Admission::kAccepted;
  }
  return Admission::kRegistered;
}

}  // namespace qm::relay
