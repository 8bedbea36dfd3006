/*
 * Implements a table control as a model, a header, a delegate and a view over a grid of XCell
 * values. CXListModel owns the column descriptions and one vector of cells per row. CXListCtrl's
 * calls change cells through the model's Cell and then call RedrawCell, which emits dataChanged
 * and repaints that area. CXListDelegate paints straight from the cells, drawing column 3 as a
 * progress bar once that cell is marked as progress. Columns must exist before rows: InsertItem
 * fails with no column, and the progress calls fail with fewer than four.
 */
#include "XListCtrl.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace vorlane::gui {

// The colour value holds red in the low byte, then green, then blue; 0x339933 gives red 0x33,
// green 0x99, blue 0x33.
QColor FromColorRef(uint32_t colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

namespace {

constexpr uint32_t kProgressGrey = 0xE0E0E0;
constexpr uint32_t kCheckFrame = 0x996633;
constexpr uint32_t kCheckTick = 0x339933;
// Inset in pixels on each side of a header section's text.
constexpr int kHeaderMargin = 8;

// A phase text replaces the percentage; with percent 42 and no text the label is "42%".
QString ProgressLabel(const XCell& cell) {
    return cell.progressText.isEmpty() ? QStringLiteral("%1%").arg(cell.percent)
                                       : cell.progressText;
}

} // namespace

// ---- Model ---------------------------------------------------------------------------------

int CXListModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: any valid parent has no rows or columns under it.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CXListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

// Returns nullptr for any row or column out of range, and every caller below relies on that to
// reject bad indexes.
const XCell* CXListModel::Cell(int row, int column) const {
    if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
    return &m_rows[row][column];
}

XCell* CXListModel::Cell(int row, int column) {
    if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
    return &m_rows[row][column];
}

// The display and accessible texts are the same string the delegate paints, so a progress cell
// reports its label rather than its plain text.
QVariant CXListModel::data(const QModelIndex& index, int role) const {
    const XCell* cell = Cell(index.row(), index.column());
    if (!cell) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return cell->progressShown ? ProgressLabel(*cell) : cell->text;
    case Qt::CheckStateRole:
        // A check of -1 means the cell has no box, so no check state is reported.
        if (cell->check < 0) return {};
        return cell->check ? Qt::Checked : Qt::Unchecked;
    case Qt::BackgroundRole:
        return FromColorRef(cell->background);
    case Qt::ForegroundRole:
        return FromColorRef(cell->textColour);
    case Qt::ToolTipRole:
        return cell->toolTip.isEmpty() ? QVariant() : QVariant(cell->toolTip);
    case Qt::TextAlignmentRole:
        return QVariant(ColumnAlignment(index.column()) | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant CXListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal headers carry data, since the vertical header is hidden.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) return m_columns[section].heading;
    if (role == Qt::TextAlignmentRole)
        return QVariant(m_columns[section].alignment | Qt::AlignVCenter);
    return {};
}

// A disabled cell stays selectable but loses ItemIsEnabled; mousePressEvent checks the cell's
// enabled flag on its own before toggling.
Qt::ItemFlags CXListModel::flags(const QModelIndex& index) const {
    const XCell* cell = Cell(index.row(), index.column());
    if (!cell) return Qt::NoItemFlags;
    return cell->enabled ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::ItemIsSelectable;
}

Qt::Alignment CXListModel::ColumnAlignment(int column) const {
    if (column < 0 || column >= columnCount()) return Qt::AlignLeft;
    return m_columns[column].alignment;
}

void CXListModel::CellChanged(int row, int column) {
    QModelIndex i = index(row, column);
    emit dataChanged(i, i);
}

// The position is clamped to [0, columnCount], so -1 inserts first and a too-large value appends.
// Every existing row gets a default cell at that index, which keeps each row as wide as m_columns.
int CXListModel::InsertColumn(int column, const QString& heading, Qt::Alignment alignment) {
    column = std::clamp(column, 0, columnCount());
    beginInsertColumns(QModelIndex(), column, column);
    m_columns.insert(m_columns.begin() + column, Column{heading, alignment});
    for (auto& row : m_rows)
        row.insert(row.begin() + column, XCell());
    endInsertColumns();
    return column;
}

void CXListModel::SetHeading(int column, const QString& heading) {
    if (column < 0 || column >= columnCount()) return;
    m_columns[column].heading = heading;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

// A negative row is rejected with -1 and one past the end appends. The new row gets one default
// cell per column.
int CXListModel::InsertRow(int row) {
    if (row < 0) return -1;
    row = std::min(row, rowCount());
    beginInsertRows(QModelIndex(), row, row);
    m_rows.insert(m_rows.begin() + row, std::vector<XCell>(m_columns.size()));
    endInsertRows();
    return row;
}

// Removes only the rows; columns and headings stay.
void CXListModel::Clear() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

// ---- Header --------------------------------------------------------------------------------

CXHeaderCtrl::CXHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    // Sections cannot be clicked, so the header offers no sorting.
    setSectionsClickable(false);
    setHighlightSections(false);
}

void CXHeaderCtrl::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    const QPalette& pal = palette();
    painter->save();
    painter->fillRect(rect, pal.color(QPalette::Button));
    // A raised edge: highlight on the top and left, shadow on the bottom and right.
    painter->setPen(pal.color(QPalette::Light));
    painter->drawLine(rect.topLeft(), rect.topRight());
    painter->drawLine(rect.topLeft(), rect.bottomLeft());
    painter->setPen(pal.color(QPalette::Dark));
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    painter->drawLine(rect.topRight(), rect.bottomRight());
    QAbstractItemModel* m = model();
    if (m) {
        QString text = m->headerData(logicalIndex, Qt::Horizontal, Qt::DisplayRole).toString();
        QVariant align = m->headerData(logicalIndex, Qt::Horizontal, Qt::TextAlignmentRole);
        // Falls back to left and vertical centre when the model gives no alignment.
        int flags = align.isValid() ? align.toInt() : int(Qt::AlignLeft | Qt::AlignVCenter);
        painter->setPen(pal.color(QPalette::ButtonText));
        QRect textRect = rect.adjusted(kHeaderMargin, 0, -kHeaderMargin, 0);
        // The heading is cut with an ellipsis to fit between the margins.
        painter->drawText(
            textRect, flags | Qt::TextSingleLine,
            painter->fontMetrics().elidedText(text, Qt::ElideRight, textRect.width()));
    }
    painter->restore();
}

// ---- Delegate ------------------------------------------------------------------------------

void CXListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    // Paints from the cell fields directly, not from the model's data roles.
    const XCell* cell = m_model->Cell(index.row(), index.column());
    if (!cell) return;
    // The cached colours of the control: a disabled list (during a run)
    // keeps its colours, so that the progress stays readable.
    QPalette pal = option.palette;
    // Using the Active group keeps the colours of a disabled list the same.
    pal.setCurrentColorGroup(QPalette::Active);
    const QRect r = option.rect;
    painter->save();
    painter->setClipRect(r);
    if (cell->progressShown) {
        // Grey box with a shadow frame; the filled part and the split text.
        QRect box(r.left() + 1, r.top(), r.width() - 1, r.height() - 1);
        painter->fillRect(box, FromColorRef(kProgressGrey));
        painter->setPen(pal.color(QPalette::Dark));
        painter->drawRect(box.adjusted(0, 0, -1, -1));
        int percent = std::clamp(cell->percent, 0, 100);
        // A phase text (such as "verifying") shows from 0 on.
        if (percent > 0 || !cell->progressText.isEmpty()) {
            // With a width of 201 and 50 percent, the bar fills 200 * 50 / 100 = 100 pixels.
            int filled = (r.width() - 1) * percent / 100;
            QRect bar(box.left(), box.top(), filled, box.height());
            // A negative progressFill means no colour was set, so the palette highlight is used.
            // The 64-bit field lets -1 sit apart from every 32-bit colour.
            painter->fillRect(bar, cell->progressFill >= 0
                                       ? FromColorRef(static_cast<uint32_t>(cell->progressFill))
                                       : pal.color(QPalette::Highlight));
            if (cell->progressTextShown) {
                const QString label = ProgressLabel(*cell);
                const int flags = Qt::AlignCenter | Qt::TextSingleLine;
                // The label is drawn twice with different clips: over the bar in the highlighted
                // text colour, and over the rest in the cell's text colour. The label therefore
                // changes colour where the bar's edge crosses it.
                painter->setClipRect(bar.intersected(r));
                painter->setPen(pal.color(QPalette::HighlightedText));
                painter->drawText(box, flags, label);
                // With a zero-width bar (a phase text at 0 percent), bar.right() is box.left() -
                // 1, so this part covers the whole box.
                QRect rest(bar.right() + 1, box.top(), box.right() - bar.right(), box.height());
                painter->setClipRect(rest.intersected(r));
                painter->setPen(FromColorRef(cell->textColour));
                painter->drawText(box, flags, label);
            }
        }
        // Restores before returning, because a progress cell skips the plain text path below.
        painter->restore();
        return;
    }
    painter->fillRect(r, FromColorRef(cell->background));
    QRect textRect = r.adjusted(4, 0, -4, 0);
    if (cell->check >= 0) {
        // The box is a square one pixel shorter than the row, and never smaller than 1.
        const int side = std::max(1, r.height() - 1);
        // With no text the box is centred in the cell; otherwise it sits 9 pixels from the left
        // edge.
        int left = cell->text.isEmpty() ? r.left() + (r.width() - side) / 2 : r.left() + 9;
        QRect box(left, r.top(), side, side);
        painter->fillRect(box, pal.color(QPalette::Base));
        painter->setPen(FromColorRef(kCheckFrame));
        painter->drawRect(box.adjusted(0, 0, -1, -1));
        if (cell->check == 1) {
            QPen tick(FromColorRef(kCheckTick));
            tick.setWidth(2);
            painter->setPen(tick);
            painter->setRenderHint(QPainter::Antialiasing, true);
            // The tick's points are fractions of the side, so the mark keeps its shape at any row
            // height.
            QPointF a(box.left() + side * 0.22, box.top() + side * 0.52);
            QPointF b(box.left() + side * 0.42, box.top() + side * 0.74);
            QPointF c(box.left() + side * 0.80, box.top() + side * 0.28);
            painter->drawLine(a, b);
            painter->drawLine(b, c);
        }
        textRect.setLeft(box.right() + 6);
    }
    if (!cell->text.isEmpty()) {
        painter->setPen(FromColorRef(cell->textColour));
        int align = static_cast<int>(m_model->ColumnAlignment(index.column()));
        // A cell with a box always puts its text left-aligned just after the box, whatever the
        // column's alignment.
        if (cell->check >= 0) align = Qt::AlignLeft;
        painter->drawText(
            textRect, align | Qt::AlignVCenter | Qt::TextSingleLine,
            option.fontMetrics.elidedText(cell->text, Qt::ElideRight, textRect.width()));
    }
    painter->restore();
}

// ---- List control --------------------------------------------------------------------------

CXListCtrl::CXListCtrl(QWidget* parent) : QTableView(parent), m_model(new CXListModel(this)) {
    setModel(m_model);
    setHorizontalHeader(new CXHeaderCtrl(this));
    setItemDelegate(new CXListDelegate(m_model, this));
    // Rows have the fixed height kRowHeight. Fixed section sizes leave the column widths to
    // LayoutColumns, and the horizontal scroll bar stays off because the columns fill the viewport
    // width.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setStretchLastSection(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrap(false);
}

// m_shares stays parallel to the model's columns at the same index. A share below 1 counts as 1,
// so the total is never zero once a column exists.
int CXListCtrl::InsertColumn(int column, const QString& heading, Qt::Alignment alignment,
                             int share) {
    int at = m_model->InsertColumn(column, heading, alignment);
    m_shares.insert(m_shares.begin() + at, std::max(1, share));
    LayoutColumns();
    return at;
}

int CXListCtrl::GetColumns() const {
    return m_model->columnCount();
}

// Sets the text and colours of column 0 only; the row's other cells keep their defaults.
int CXListCtrl::InsertItem(int row, const QString& text, uint32_t textColour, uint32_t background) {
    if (GetColumns() < 1) return -1;
    int at = m_model->InsertRow(row);
    if (at < 0) return -1;
    XCell* cell = m_model->Cell(at, 0);
    cell->text = text;
    cell->textColour = textColour;
    cell->background = background;
    m_model->CellChanged(at, 0);
    return at;
}

int CXListCtrl::GetItemCount() const {
    return m_model->rowCount();
}

bool CXListCtrl::SetItemText(int row, int column, const QString& text) {
    XCell* cell = m_model->Cell(row, column);
    if (!cell) return false;
    cell->text = text;
    RedrawCell(row, column);
    return true;
}

QString CXListCtrl::GetItemText(int row, int column) const {
    const XCell* cell = m_model->Cell(row, column);
    return cell ? cell->text : QString();
}

// Does not repaint; the tooltip is read through ToolTipRole when the pointer hovers.
bool CXListCtrl::SetItemToolTip(int row, int column, const QString& text) {
    XCell* cell = m_model->Cell(row, column);
    if (!cell) return false;
    cell->toolTip = text;
    return true;
}

// Any negative state removes the box, any other nonzero value checks it, and zero clears it.
bool CXListCtrl::SetCheckbox(int row, int state) {
    XCell* cell = m_model->Cell(row, 0);
    if (!cell) return false;
    cell->check = state < 0 ? -1 : (state ? 1 : 0);
    RedrawCell(row, 0);
    return true;
}

int CXListCtrl::GetCheckbox(int row) const {
    const XCell* cell = m_model->Cell(row, 0);
    return cell ? cell->check : -1;
}

// Takes the column before the row, resets the text colour to black and leaves repainting to a
// later RedrawItems or cell update.
void CXListCtrl::SetItemColors(int column, int row, uint32_t background) {
    XCell* cell = m_model->Cell(row, column);
    if (!cell) return;
    cell->textColour = 0x000000;
    cell->background = background;
}

// Column 3 holds the progress. This turns the cell into a bar at 0 percent with no phase text, so
// the label reads "0%"; with fewer than four columns it returns false.
bool CXListCtrl::ResetProgress(int row) {
    if (GetColumns() < 4) return false;
    XCell* cell = m_model->Cell(row, 3);
    if (!cell) return false;
    cell->progressShown = true;
    cell->progressTextShown = true;
    cell->percent = 0;
    cell->progressText.clear();
    RedrawCell(row, 3);
    return true;
}

bool CXListCtrl::SetProgressText(int row, const QString& text) {
    if (GetColumns() < 4) return false;
    XCell* cell = m_model->Cell(row, 3);
    if (!cell) return false;
    cell->progressText = text;
    RedrawCell(row, 3);
    return true;
}

bool CXListCtrl::SetProgressFill(int row, int64_t colour) {
    if (GetColumns() < 4) return false;
    XCell* cell = m_model->Cell(row, 3);
    if (!cell) return false;
    // An unchanged colour returns at once, so calling this again with the same colour never
    // repaints.
    if (cell->progressFill == colour) return true;
    cell->progressFill = colour;
    RedrawCell(row, 3);
    return true;
}

bool CXListCtrl::SetProgress(int row, int percent) {
    if (GetColumns() < 4) return false;
    XCell* cell = m_model->Cell(row, 3);
    if (!cell) return false;
    // Out-of-range values are pinned, so 120 stores 100 and -5 stores 0.
    cell->percent = std::clamp(percent, 0, 100);
    RedrawCell(row, 3);
    return true;
}

void CXListCtrl::DeleteAllItems() {
    m_model->Clear();
}

// With rows and columns present, a dataChanged over the whole range comes first; an empty list
// only has its viewport updated.
void CXListCtrl::RedrawItems() {
    if (GetItemCount() > 0 && GetColumns() > 0)
        emit m_model->dataChanged(m_model->index(0, 0),
                                  m_model->index(GetItemCount() - 1, GetColumns() - 1));
    viewport()->update();
}

void CXListCtrl::RedrawCell(int row, int column) {
    m_model->CellChanged(row, column);
    QRect r = visualRect(m_model->index(row, column));
    // The area is widened by 2 pixels so that frames drawn on the cell's edges are repainted too.
    viewport()->update(r.adjusted(-2, -2, 2, 2));
}

void CXListCtrl::mousePressEvent(QMouseEvent* event) {
    // A disabled list ignores presses completely and emits no ItemClicked.
    if (!isEnabled()) return;
    QModelIndex index = indexAt(event->position().toPoint());
    const bool left = event->button() == Qt::LeftButton;
    if (left && index.isValid()) {
        XCell* cell = m_model->Cell(index.row(), index.column());
        // Only an enabled cell that has a box (check 0 or 1) toggles, in whatever column it is.
        // The change is marked as modified before CheckboxClicked is emitted.
        if (cell && cell->enabled && (cell->check == 0 || cell->check == 1)) {
            cell->check = cell->check ? 0 : 1;
            cell->modified = true;
            RedrawCell(index.row(), index.column());
            emit CheckboxClicked(index.row(), index.column());
        }
    }
    QTableView::mousePressEvent(event);
    // A left press outside every row reports row -1, and the column of an invalid index is also
    // -1.
    if (left) emit ItemClicked(index.isValid() ? index.row() : -1, index.column());
}

void CXListCtrl::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    // Only an empty list gets EmptyText, painted over the viewport's base colour.
    if (GetItemCount() > 0) return;
    QPainter painter(viewport());
    QRect area = viewport()->rect();
    painter.fillRect(area, palette().color(QPalette::Base));
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(area.adjusted(4, 10, -4, 0),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     QString::fromLatin1(EmptyText()));
}

void CXListCtrl::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    LayoutColumns();
}

void CXListCtrl::LayoutColumns() {
    int total = 0;
    for (int s : m_shares)
        total += s;
    // The total is zero only when there are no columns; returning here avoids dividing by it.
    if (total == 0) return;
    // One tenth of the width per share for the 1:1:2:6 drive list; the last
    // column takes what the rounding leaves.
    int width = viewport()->width();
    int unit = width / total;
    int used = 0;
    for (size_t i = 0; i < m_shares.size(); ++i) {
        // For a 505-pixel viewport and shares 1:1:2:6, unit is 50 and the widths are 50, 50 and
        // 100. The last column gets max(300, 505 - 200) = 305.
        int w = (i + 1 == m_shares.size()) ? std::max(unit * m_shares[i], width - used)
                                           : unit * m_shares[i];
        horizontalHeader()->resizeSection(static_cast<int>(i), w);
        used += w;
    }
}

} // namespace vorlane::gui
