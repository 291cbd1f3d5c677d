// The token store: the SQLite database file and its one table.
#pragma once

#include <memory>

#include <sqlite3.h>

#include "platform/base/error.hpp"

namespace oauth_voq {

class Store {
public:
    virtual ~Store() = default;
    virtual platform::Error Close() = 0;
    virtual platform::Error Open() = 0;
};

struct SqliteCloser {
    // Only for a handle that failed on the way to being opened, or was never closed: its close
    // error has no one to go to. An opened store is closed by Close, which returns it.
    void operator()(sqlite3* db) const { (void)sqlite3_close_v2(db); }
};

struct dbStore : Store {
    std::unique_ptr<sqlite3, SqliteCloser> db;

    platform::Error Close() override;
    platform::Error Open() override;
};

extern const char* const schema;

// The code of Open's error when the file opened but its table could not be made: without it the
// store is unusable, and the process ends with its own exit status.
inline constexpr int schema_failed = 2;

}  // namespace oauth_voq
