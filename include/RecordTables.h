// The production record component (Annalix.so): one record per card and run,
// kept in a SQLite file in the work directory and, for a line of stations,
// sent on to a PostgreSQL server. Fetched with GetInterface(VORLANE_RECORD_TABLE).
//
// Codes (0 success):
//   1901  no record file is open (Open not called or failed)
//   1902  the record file cannot be opened or created
//   1903  the record file's schema is newer than this program knows
//   1904  a statement on the record file failed (text in the debugger output)
//   1905  a bad argument (null record, wrong size field)
//   1906  the image file cannot be read for its digest
//   1907  the line server cannot be reached or refused the records
//   1908  the line server's schema is newer than this program knows
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORLANE_RECORD_TABLE "Annalix"

enum RecordCode {
    kRecordNotOpen = 1901,
    kRecordOpenFailed = 1902,
    kRecordSchemaNewer = 1903,
    kRecordStatement = 1904,
    kRecordBadArgument = 1905,
    kRecordImageUnreadable = 1906,
    kRecordLineUnreachable = 1907,
    kRecordLineSchemaNewer = 1908,
};

// One card of one run. Texts are UTF-8, null for "unknown"; they need to
// stay valid only during the call.
typedef struct CardRecord {
    uint32_t size;     // sizeof(CardRecord)
    char id[40];       // a UUID; Write fills it when empty
    int64_t startedMs; // wall clock, milliseconds since 1970 (UTC)
    int64_t endedMs;
    int64_t durationMs; // from the thread's start to the card's end
    const char* station;
    char letter;
    const char* device;       // /dev/sdX or the card file
    const char* readerSerial; // udev ID_SERIAL
    const char* readerPath;   // udev ID_PATH (the reader's port)
    const char* cardCid;      // SD/MMC registers where the kernel shows them
    const char* cardSerial;
    const char* cardManfid;
    const char* cardOemid;
    const char* cardName;
    const char* cardDate;
    uint64_t capacityBytes;
    const char* kind; // "product", "startup", "key", "restore"
    const char* imagePath;
    uint64_t imageSize;
    const char* imageSha256; // 64 hex digits
    const char* toolVersion;
    const char* result; // "done" or "failed"
    int32_t code;       // the library's return code (0 when done)
    const char* reason; // why it failed; empty when done
    uint64_t bytesWritten;
    const char* verify; // the read-back result, null when none was made
} CardRecord;

// Which records a report covers. Times in milliseconds since 1970; 0 = open.
typedef struct RecordFilter {
    uint32_t size; // sizeof(RecordFilter)
    int64_t sinceMs;
    int64_t untilMs;     // exclusive
    const char* station; // null: every station
    const char* card;    // null: every card; else a card serial, CID, device or file
    int useLine;         // in: read the line server when one is set; out: 1 when it was read
} RecordFilter;

typedef struct RecordCounts {
    uint32_t total, done, failed, verifyFailed; // failed excludes verify-failed
} RecordCounts;

enum RecordFormat { RecordSummaryText = 0, RecordCsv = 1, RecordJson = 2 };

// Receives the report's text piece by piece; a non-zero result stops it.
typedef int (*RecordTextFn)(const char* text, void* context);

typedef struct AnnalixTable {
    // Opens (creating and migrating) the record file; `lineUrl` (null or
    // empty: none) names the line's PostgreSQL server. Records not yet sent
    // are sent from a background thread; no call waits for the network
    // except Send and Report with useLine.
    int (*Open)(const char* databasePath, const char* lineUrl); // 0
    // Stores one ended card (committed before it returns).
    int (*Write)(CardRecord* record); // 1
    // Sends the records not yet on the line server, waiting at most
    // `timeoutMs`; 0 when none is left.
    int (*Send)(unsigned timeoutMs); // 2
    // Ends the sender (one last try of at most `timeoutMs`) and closes.
    int (*Close)(unsigned timeoutMs);                                                 // 3
    int (*Report)(RecordFilter* filter, int format, RecordTextFn out, void* context); // 4
    int (*Counts)(const RecordFilter* filter, RecordCounts* counts); // 5 (local file)
    // SHA-256 of a file as 64 hex digits, and its size.
    int (*DigestFile)(const char* path, char* hex65, uint64_t* size); // 6
    // Records not yet sent to the line server (0 without one); -1 on error.
    int (*Pending)(void); // 7
} AnnalixTable;

typedef void* (*AnnalixGetInterfaceFn)(const char* name);

#ifdef __cplusplus
}
static_assert(offsetof(AnnalixTable, Pending) == 7 * sizeof(void*), "AnnalixTable");
#endif
