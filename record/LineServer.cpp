/*
 * Holds one libpq connection to the line's PostgreSQL server and keeps it between calls. Connect
 * reuses a live connection or opens a new one, then brings the schema up to LineMigrations inside
 * one transaction guarded by an advisory lock. Upsert and Select both need a connection from
 * Connect. They drop it on any error, so the next Connect starts fresh. Exec runs statements whose
 * result rows are not read.
 */
#include "LineServer.h"

#include "VorlanePlatform.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace vorlane::record {

namespace {
// Serialises the schema migration between stations that start together.
constexpr long long kMigrationLock = 0x56524543; // "VREC"
} // namespace

LineServer::~LineServer() {
    Disconnect();
}

void LineServer::Disconnect() {
    if (m_conn) PQfinish(m_conn);
    m_conn = nullptr;
}

// Any status other than command OK or tuples OK counts as failure and is logged. The caller
// decides whether to drop the connection.
int LineServer::Exec(const char* sql) {
    PGresult* r = PQexec(m_conn, sql);
    ExecStatusType status = PQresultStatus(r);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) VpDebugPrintf(1024, "record line server: %s", PQerrorMessage(m_conn));
    PQclear(r);
    return ok ? 0 : kRecordLineUnreachable;
}

int LineServer::Connect(int timeoutSeconds) {
    // A connection that libpq still reports as OK is reused without checking the schema again.
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK) return 0;
    Disconnect();
    // Values under 1 are raised to 1 second, since libpq treats 0 as waiting forever.
    std::string timeout = std::to_string(timeoutSeconds < 1 ? 1 : timeoutSeconds);
    // A short connect time-out, and keepalives and a TCP user time-out so
    // that a server that vanished in the middle of a send (cable, power) is
    // given up within seconds; the URL, given last, may set its own.
    const char* keys[] = {"connect_timeout",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "application_name",
                          "dbname",
                          nullptr};
    // Keepalives start after 10 s idle and send 3 probes 3 s apart, so an idle dead peer is
    // dropped after about 19 s. tcp_user_timeout is in milliseconds and bounds an unacknowledged
    // send to 10 s.
    const char* values[] = {timeout.c_str(),  "10",          "3",    "3", "10000",
                            "vorlane-record", m_url.c_str(), nullptr};
    // expand_dbname is 1, so the dbname value (the URL) is parsed as a connection string rather
    // than taken as a plain name.
    m_conn = PQconnectdbParams(keys, values, 1);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        VpDebugPrintf(1024, "record line server: %s",
                      m_conn ? PQerrorMessage(m_conn) : "out of memory\n");
        Disconnect();
        return kRecordLineUnreachable;
    }
    // A statement never holds a sender longer than this.
    Exec("SET statement_timeout = 15000");
    // The results of these SET statements are not checked; a failure is only logged and connecting
    // goes on.
    Exec("SET client_min_messages = warning");
    if (Exec("BEGIN")) {
        Disconnect();
        return kRecordLineUnreachable;
    }
    // The transaction-level advisory lock is held until COMMIT or until the connection closes, so
    // stations starting together migrate one after the other.
    std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")";
    int version = -1;
    if (Exec(lock.c_str()) == 0 &&
        Exec("CREATE TABLE IF NOT EXISTS record_schema (version INTEGER NOT NULL)") == 0) {
        PGresult* r = PQexec(m_conn, "SELECT max(version) FROM record_schema");
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
            version = PQgetisnull(r, 0, 0) ? 0 : std::atoi(PQgetvalue(r, 0, 0));
        PQclear(r);
    }
    const auto& migrations = LineMigrations();
    // version is still -1 when the lock, the table or the query failed, and that counts as
    // unreachable.
    int result = version < 0 ? kRecordLineUnreachable : 0;
    if (version > static_cast<int>(migrations.size())) {
        VpDebugPrintf(1024, "record line server: schema %d is newer than this program's %zu\n",
                      version, migrations.size());
        result = kRecordLineSchemaNewer;
    }
    // Each migration is followed by a row with its number. From version 0 with one migration,
    // migrations[0] runs and version 1 is stored. PQexec runs all the semicolon-separated
    // statements in a migration string.
    for (size_t v = static_cast<size_t>(version < 0 ? 0 : version);
         result == 0 && v < migrations.size(); ++v) {
        std::string bump =
            "INSERT INTO record_schema (version) VALUES (" + std::to_string(v + 1) + ")";
        if (Exec(migrations[v]) || Exec(bump.c_str())) result = kRecordLineUnreachable;
    }
    if (result == 0) result = Exec("COMMIT");
    // Closing the connection ends the open transaction without a commit, so a partial migration is
    // not kept.
    if (result != 0) {
        Disconnect();
        return result;
    }
    return 0;
}

// Builds one parameterised INSERT, "$1, $2::bigint, ...", with a cast on integer columns because
// every value is sent as text. It runs that INSERT once per row inside one transaction, and a row
// whose id the server already has is skipped.
int LineServer::Upsert(const std::vector<Row>& rows) {
    if (!m_conn) return kRecordLineUnreachable;
    std::string sql = "INSERT INTO records (" + ColumnList() + ") VALUES (";
    for (int c = 0; c < ColumnCount; ++c) {
        sql += c ? ", $" : "$";
        sql += std::to_string(c + 1);
        if (kColumns[c].integer) sql += "::bigint";
    }
    sql += ") ON CONFLICT (id) DO NOTHING";
    if (Exec("BEGIN")) {
        Disconnect();
        return kRecordLineUnreachable;
    }
    for (const Row& row : rows) {
        const char* values[ColumnCount];
        for (int c = 0; c < ColumnCount; ++c)
            values[c] = row.null[c] ? nullptr : row.value[c].c_str();
        PGresult* r =
            PQexecParams(m_conn, sql.c_str(), ColumnCount, nullptr, values, nullptr, nullptr, 0);
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) VpDebugPrintf(1024, "record line server: %s", PQerrorMessage(m_conn));
        PQclear(r);
        // Dropping the connection abandons the transaction, so a failed batch leaves nothing on
        // the server and all its rows stay unsent locally.
        if (!ok) {
            Disconnect();
            return kRecordLineUnreachable;
        }
    }
    if (Exec("COMMIT")) {
        Disconnect();
        return kRecordLineUnreachable;
    }
    return 0;
}

// Appends the matching rows, oldest ended first, with every value as text and each NULL as an
// empty string flagged in row.null.
int LineServer::Select(const RecordFilter& filter, std::vector<Row>& rows) {
    if (!m_conn) return kRecordLineUnreachable;
    std::vector<std::string> params;
    std::string where = WhereClause(filter, true, params);
    // ended_ms is compared as a number: parameters are cast where needed.
    std::string sql = "SELECT " + ColumnList() + " FROM records" + where + " ORDER BY ended_ms, id";
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    PGresult* r = PQexecParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        VpDebugPrintf(1024, "record line server: %s", PQerrorMessage(m_conn));
        PQclear(r);
        Disconnect();
        return kRecordLineUnreachable;
    }
    int n = PQntuples(r);
    for (int i = 0; i < n; ++i) {
        Row row;
        // Columns beyond the fields the result has stay empty and not null.
        for (int c = 0; c < ColumnCount && c < PQnfields(r); ++c) {
            row.null[c] = PQgetisnull(r, i, c) != 0;
            row.value[c] = row.null[c] ? "" : PQgetvalue(r, i, c);
        }
        rows.push_back(std::move(row));
    }
    PQclear(r);
    return 0;
}

} // namespace vorlane::record
