#include "LocalStore.h"

#include "VorlanePlatform.h"

#include <sqlite3.h>

namespace vorlane::record {

LocalStore::~LocalStore() {
    Close();
}

// Runs one or more SQL statements that return no rows. A failure is logged with the file path and
// becomes kRecordStatement.
int LocalStore::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) == SQLITE_OK) return 0;
    VpDebugPrintf(1024, "record %s: %s\n", m_path.c_str(), error ? error : "?");
    sqlite3_free(error);
    return kRecordStatement;
}

// A store that is already open returns 0 and keeps its first path. Any failure after the file
// opens closes it again, so IsOpen is false afterwards.
int LocalStore::Open(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_db) return 0;
    m_path = path;
    sqlite3* db = nullptr;
    // FULLMUTEX makes SQLite serialise use of this connection itself. The file is created when
    // missing.
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so it is closed here. Closing a
        // null handle does nothing.
        VpDebugPrintf(1024, "record %s: %s\n", path.c_str(), db ? sqlite3_errmsg(db) : "?");
        sqlite3_close(db);
        return kRecordOpenFailed;
    }
    m_db = db;
    // A reader or a second program may hold the file briefly.
    sqlite3_busy_timeout(m_db, 10000);
    // WAL: readers see the committed cards while a run writes; FULL: a
    // committed card survives a crash of the program and of the machine.
    if (Exec("PRAGMA journal_mode=WAL") || Exec("PRAGMA synchronous=FULL")) {
        Close();
        return kRecordOpenFailed;
    }
    // Migrations: user_version is the number of the schema in the file.
    if (Exec("BEGIN IMMEDIATE")) {
        Close();
        return kRecordOpenFailed;
    }
    int version = 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    const auto& migrations = LocalMigrations();
    // A file with a newer schema is rolled back untouched and refused with kRecordSchemaNewer.
    if (version > static_cast<int>(migrations.size())) {
        VpDebugPrintf(1024, "record %s: schema %d is newer than this program's %zu\n", path.c_str(),
                      version, migrations.size());
        Exec("ROLLBACK");
        Close();
        return kRecordSchemaNewer;
    }
    // Each migration and its user_version bump run in the one open transaction, and any failure
    // rolls all of them back. Example: a new file has version 0, so migrations[0] runs and
    // user_version becomes 1.
    for (size_t v = static_cast<size_t>(version); v < migrations.size(); ++v) {
        std::string bump = "PRAGMA user_version = " + std::to_string(v + 1);
        if (Exec(migrations[v]) || Exec(bump.c_str())) {
            Exec("ROLLBACK");
            Close();
            return kRecordOpenFailed;
        }
    }
    if (Exec("COMMIT")) {
        Close();
        return kRecordOpenFailed;
    }
    return 0;
}

// Takes no lock because Open calls it while already holding m_lock, and std::mutex is not
// recursive.
void LocalStore::Close() {
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// sent is left to its default of 0, so the new card counts as unsent. An id already in the file
// makes INSERT OR IGNORE skip the row, and the call still returns 0.
int LocalStore::Insert(const Row& row) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_db) return kRecordNotOpen;
    std::string sql = "INSERT OR IGNORE INTO records (" + ColumnList() + ") VALUES (";
    for (int c = 0; c < ColumnCount; ++c)
        sql += c ? ", ?" : "?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        VpDebugPrintf(1024, "record %s: %s\n", m_path.c_str(), sqlite3_errmsg(m_db));
        return kRecordStatement;
    }
    // Integer columns are bound as int64 through Row::Int, so "1500" is stored as the number 1500.
    // NULLs stay NULL.
    for (int c = 0; c < ColumnCount; ++c) {
        if (row.null[c])
            sqlite3_bind_null(st, c + 1);
        else if (kColumns[c].integer)
            sqlite3_bind_int64(st, c + 1, row.Int(static_cast<Column>(c)));
        else
            sqlite3_bind_text(st, c + 1, row.value[c].c_str(), -1, SQLITE_TRANSIENT);
    }
    // One statement outside a transaction: committed when step returns.
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        VpDebugPrintf(1024, "record %s: %s\n", m_path.c_str(), sqlite3_errmsg(m_db));
        return kRecordStatement;
    }
    return 0;
}

// The caller must hold m_lock. Every parameter is bound as text. Comparing one with an integer
// column such as ended_ms applies numeric affinity, so "1000" compares as 1000.
int LocalStore::Query(const std::string& sql, const std::vector<std::string>& params,
                      std::vector<Row>& rows) {
    if (!m_db) return kRecordNotOpen;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        VpDebugPrintf(1024, "record %s: %s\n", m_path.c_str(), sqlite3_errmsg(m_db));
        return kRecordStatement;
    }
    for (size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < ColumnCount; ++c) {
            // Values come back as text: a stored 1500 reads as "1500", and NULL reads as an empty
            // string with null set.
            row.null[c] = sqlite3_column_type(st, c) == SQLITE_NULL;
            const unsigned char* text = sqlite3_column_text(st, c);
            row.value[c] = text ? reinterpret_cast<const char*>(text) : "";
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    // A step error after some rows leaves those rows appended but returns kRecordStatement.
    if (rc != SQLITE_DONE) {
        VpDebugPrintf(1024, "record %s: %s\n", m_path.c_str(), sqlite3_errmsg(m_db));
        return kRecordStatement;
    }
    return 0;
}

int LocalStore::Select(const RecordFilter& filter, std::vector<Row>& rows) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> params;
    std::string sql = "SELECT " + ColumnList() + " FROM records" +
                      WhereClause(filter, false, params) + " ORDER BY ended_ms, id";
    return Query(sql, params, rows);
}

// Returns rows in the same column order and oldest-first order as Select, at most max of them. The
// sent column itself is not returned.
int LocalStore::Unsent(size_t max, std::vector<Row>& rows) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string sql = "SELECT " + ColumnList() +
                      " FROM records WHERE sent = 0 ORDER BY ended_ms, id LIMIT " +
                      std::to_string(max);
    return Query(sql, {}, rows);
}

// Flags all ids in one transaction, so either all become sent or none do. An id not in the file
// updates nothing and is not an error. An empty list commits an empty transaction.
int LocalStore::MarkSent(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_db) return kRecordNotOpen;
    if (Exec("BEGIN IMMEDIATE")) return kRecordStatement;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, "UPDATE records SET sent = 1 WHERE id = ?1", -1, &st, nullptr) !=
        SQLITE_OK) {
        Exec("ROLLBACK");
        return kRecordStatement;
    }
    int result = 0;
    for (const std::string& id : ids) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) result = kRecordStatement;
        // The reset lets the single prepared statement be bound again for the next id.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (result) {
        Exec("ROLLBACK");
        return result;
    }
    return Exec("COMMIT");
}

// Returns -1 when the file is not open or the count cannot be read.
int LocalStore::CountUnsent() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_db) return -1;
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM records WHERE sent = 0", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

} // namespace vorlane::record
