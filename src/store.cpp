#include "store.hpp"

#include <string>

#include "platform/base/output.hpp"

namespace oauth_voq {

// The column names are the file format of databases made by earlier runs, "refreh_token" with
// them: kept as it is spelt there.
const char* const schema = R"(
CREATE TABLE IF NOT EXISTS auth
(
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	access_token TEXT,
	expire_in TEXT,
	refreh_token TEXT
)
)";

namespace {

constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
static_assert(open_flags == 0x10046);
constexpr int busy_timeout_ms = 5000;

// SQLite's message, followed for failures to open a file and for I/O failures by the
// operating system's text for the error.
platform::Error sqlite_error(sqlite3* db, int code) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int primary = code & 0xff;
    if (db && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
        if (const int err = sqlite3_system_errno(db); err != 0) {
            message += ": " + platform::system_message(err);
        }
    }
    return platform::Error(std::move(message));
}

platform::Error exec(sqlite3* db, const std::string& sql) {
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? platform::Error() : sqlite_error(db, rc);
}

// Opens one connection with the settings every connection gets.
platform::Error connect(std::unique_ptr<sqlite3, SqliteCloser>& out) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2("auth.db", &raw, open_flags, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);  // a failed open still returns a handle
    if (rc != SQLITE_OK) return sqlite_error(db.get(), rc);
    if (const int code = sqlite3_busy_timeout(db.get(), busy_timeout_ms); code != SQLITE_OK)
        return sqlite_error(db.get(), code);
    for (const char* pragma : {"PRAGMA locking_mode = %s;", "PRAGMA synchronous = %s;"}) {
        std::string sql = pragma;
        sql.replace(sql.find("%s"), 2, "NORMAL");
        if (platform::Error e = exec(db.get(), sql)) return e;
    }
    out = std::move(db);
    return {};
}

}  // namespace

platform::Error dbStore::Open() {
    std::unique_ptr<sqlite3, SqliteCloser> conn;
    if (platform::Error e = connect(conn)) return e;
    platform::log("Connected db");
    if (platform::Error e = exec(conn.get(), schema)) return platform::Error(e.message(), schema_failed);
    db = std::move(conn);
    return {};
}

platform::Error dbStore::Close() {
    if (!db) return {};
    const int rc = sqlite3_close_v2(db.get());
    if (rc != SQLITE_OK) return sqlite_error(db.get(), rc);
    (void)db.release();  // closed above: the deleter must not close it again
    return {};
}

}  // namespace oauth_voq
