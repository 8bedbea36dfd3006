// The window's view of the production record: today's counts under the
// message list and the Report window of the ☰ menu.
#pragma once

#include "RunRecord.h"

#include <QString>

class QWidget;

namespace vorlane::gui {

// "Today on <station>: 12 done, 1 failed, 0 verify-failed", or empty
// without a record.
QString TodayCountsText(const engine::RunRecord& record);

// A modal window with the same summary as `vorlane report` (the line's,
// when a line server is set and reachable).
void ShowRecordReport(QWidget* parent, const engine::RunRecord& record);

} // namespace vorlane::gui
