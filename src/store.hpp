// The token store: the SQLite database file and its one table.
#pragma once

#include <memory>

#include <sqlite3.h>

#include "platform/error.hpp"

class Store {
public:
    virtual ~Store() = default;
    virtual platform::Error Close() = 0;
    virtual platform::Error Open() = 0;
};

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

struct dbStore : Store {
    std::unique_ptr<sqlite3, SqliteCloser> db;

    platform::Error Close() override;
    platform::Error Open() override;
};

extern const char* const schema;

// The code of Open's error when the file opened but its table could not be made: without it the
// store is unusable, and the process ends with its own exit status.
inline constexpr int schemaFailed = 2;
