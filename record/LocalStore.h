// The station's own record: one SQLite file in the work directory, in WAL
// mode so that readers (the window, `vorlane report`, the sqlite3 command)
// never wait for a run, and committed per card so that a killed program
// loses no ended card.
#pragma once

#include "Schema.h"

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace vorlane::record {

class LocalStore {
  public:
    ~LocalStore();
    int Open(const std::string& path); // 0 or a RecordCode
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    int Insert(const Row& row);
    // Records matching the filter, oldest first.
    int Select(const RecordFilter& filter, std::vector<Row>& rows);
    // Up to `max` records the line server does not have yet.
    int Unsent(size_t max, std::vector<Row>& rows);
    int MarkSent(const std::vector<std::string>& ids);
    int CountUnsent();

  private:
    int Exec(const char* sql);
    int Query(const std::string& sql, const std::vector<std::string>& params,
              std::vector<Row>& rows);

    std::mutex m_lock;
    sqlite3* m_db = nullptr;
    std::string m_path;
};

} // namespace vorlane::record
