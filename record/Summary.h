// What `vorlane report` and the window's Report show: counts by day, station,
// image and reader slot, the reasons that cost the most cards, and the
// records themselves as CSV or JSON.
#pragma once

#include "Schema.h"

#include <string>
#include <vector>

namespace vorlane::record {

RecordCounts CountRows(const std::vector<Row>& rows);
// The summary as text. `source` names where the records came from.
std::string SummaryText(const std::vector<Row>& rows, const std::string& source);
std::string CsvText(const std::vector<Row>& rows);
std::string JsonText(const std::vector<Row>& rows);

} // namespace vorlane::record
