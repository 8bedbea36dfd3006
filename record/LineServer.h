// The line's PostgreSQL server: the same records from every station. Each
// record is inserted by its id with ON CONFLICT DO NOTHING, so a record
// sent twice (a lost reply, a killed station) is stored once.
#pragma once

#include "Schema.h"

#include <string>
#include <vector>

struct pg_conn;

namespace vorlane::record {

class LineServer {
  public:
    explicit LineServer(std::string url) : m_url(std::move(url)) {}
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Connects (at most `timeoutSeconds`) and brings the schema up to date;
    // 0 or a RecordCode. Keeps the connection for the next calls.
    int Connect(int timeoutSeconds);
    void Disconnect();
    // Stores the rows in one transaction; 0 when the server has all of them.
    int Upsert(const std::vector<Row>& rows);
    int Select(const RecordFilter& filter, std::vector<Row>& rows);

  private:
    int Exec(const char* sql);

    std::string m_url;
    pg_conn* m_conn = nullptr;
};

} // namespace vorlane::record
