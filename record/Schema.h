// The record's columns, shared by the local SQLite file and the line's
// PostgreSQL server, and one record as this component holds it.
#pragma once

#include "RecordTables.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorlane::record {

enum Column {
    ColId,
    ColStartedMs,
    ColEndedMs,
    ColDurationMs,
    ColStation,
    ColLetter,
    ColDevice,
    ColReaderSerial,
    ColReaderPath,
    ColCardCid,
    ColCardSerial,
    ColCardManfid,
    ColCardOemid,
    ColCardName,
    ColCardDate,
    ColCapacityBytes,
    ColKind,
    ColImagePath,
    ColImageSize,
    ColImageSha256,
    ColToolVersion,
    ColResult,
    ColCode,
    ColReason,
    ColBytesWritten,
    ColVerify,
    ColumnCount
};

struct ColumnInfo {
    const char* name;
    bool integer; // BIGINT; else TEXT
};
extern const ColumnInfo kColumns[ColumnCount];

// "id, started_ms, ..." in column order.
std::string ColumnList();

// One record: every value as text, integers in decimal; `null` marks SQL NULL.
struct Row {
    std::string value[ColumnCount];
    bool null[ColumnCount] = {};
    int64_t Int(Column c) const;
};

Row FromCardRecord(const CardRecord& record);

enum class Outcome { Done, Failed, VerifyFailed };
// A failed card counts as verify-failed when its read-back found the fault
// (reason "verify: ..." or a verify result that is not a pass).
Outcome Classify(const Row& row);

// The schema of each version, applied in order; the last one is current.
// The local file carries one column more, `sent` (1 once the line server
// has the record).
const std::vector<const char*>& LocalMigrations();
const std::vector<const char*>& LineMigrations();

} // namespace vorlane::record

namespace vorlane::record {
// " WHERE ..." for a filter (empty when it has no condition) with its
// parameters in order; placeholders are "?N" (SQLite) or "$N" (PostgreSQL).
std::string WhereClause(const RecordFilter& filter, bool postgres,
                        std::vector<std::string>& params);
} // namespace vorlane::record
