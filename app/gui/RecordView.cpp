/*
 * Turns the run record into text for the main window. TodayCountsText gives a one-line count of
 * today's cards. ShowRecordReport opens a modal, read-only report that it builds by asking the
 * record's table to stream its summary into a string.
 */
#include "RecordView.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <cstring>
#include <string>

namespace vorlane::gui {

QString TodayCountsText(const engine::RunRecord& record) {
    RecordCounts counts;
    // When the counts cannot be had, the empty string leaves the window's label blank.
    if (!record.TodayCounts(&counts)) return QString();
    return QStringLiteral("Today on %1: %2 done, %3 failed, %4 verify-failed")
        .arg(QString::fromStdString(record.Station()))
        .arg(counts.done)
        .arg(counts.failed)
        .arg(counts.verifyFailed);
}

void ShowRecordReport(QWidget* parent, const engine::RunRecord& record) {
    std::string text;
    if (!record.Active()) {
        text = "No production record is kept: Annalix.so is missing or the record file "
               "cannot be opened (see the log).";
    } else {
        RecordFilter filter;
        // The filter is zeroed and its size set, so the table reads only the fields this struct
        // has; useLine asks for the line server's data.
        std::memset(&filter, 0, sizeof filter);
        filter.size = sizeof filter;
        filter.useLine = 1;
        // Each piece the report produces is appended to the string passed as context; returning 0
        // lets the report go on.
        auto append = [](const char* piece, void* context) {
            *static_cast<std::string*>(context) += piece;
            return 0;
        };
        int r = record.Table()->Report(&filter, RecordSummaryText, append, &text);
        // On a non-zero code, any text already appended is replaced by the message with that code.
        if (r != 0) text = "The record cannot be read (code " + std::to_string(r) + ").";
    }
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("recordReport"));
    dialog.setWindowTitle(QStringLiteral("Report"));
    auto* view = new QPlainTextEdit(&dialog);
    view->setReadOnly(true);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setPlainText(QString::fromUtf8(text.c_str()));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(view);
    layout->addWidget(buttons);
    dialog.resize(760, 520);
    dialog.exec();
}

} // namespace vorlane::gui
