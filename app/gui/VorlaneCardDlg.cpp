/*
 * Runs the main window: it builds the controls, registers each under a numeric id, and forwards
 * commands to a burn engine that it owns. The engine reports back through observer methods that
 * can run on other threads (the image thread calls AddMessage). Each of these copies its data and
 * uses Queue to run the work on the window's thread. Command buttons combine two inputs: m_wanted,
 * which holds what was last asked for, and the engine's Busy and ImageAccepted state.
 * ApplyCommandState joins the two, polls every 150 ms while the engine is busy, and runs a
 * deferred rescan once it settles. When VORLANE_CONTROL_MAP is set, the window's control positions
 * are written to that file.
 */
#include "VorlaneCardDlg.h"

#include "AboutDlg.h"
#include "ConfirmDialog.h"
#include "GuiPlatform.h"
#include "HotPlug.h"
#include "RecordView.h"
#include "ImageKind.h"
#include "SettingDialog.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace vorlane::gui {

using engine::CardKind;
using engine::DriveRecord;

namespace {

// Each of these helpers returns an empty string when the platform call reports failure, so callers
// test for empty.
std::string DirPath(int (*get)(char*, size_t)) {
    char buffer[VORLANE_MAX_PATH];
    return get(buffer, sizeof buffer) == 0 ? std::string(buffer) : std::string();
}

std::string WorkFile(const char* name) {
    char buffer[VORLANE_MAX_PATH];
    return VpWorkPath(buffer, sizeof buffer, name) == 0 ? std::string(buffer) : std::string();
}

std::string ModuleFile(const char* name) {
    char buffer[VORLANE_MAX_PATH];
    return VpModulePath(buffer, sizeof buffer, name) == 0 ? std::string(buffer) : std::string();
}

// The eight command controls, enabled and disabled together.
const int kCommandIds[] = {1000, 1005, 1019, 1006, 1007, 1010, 1013, 1014};

} // namespace

// A queued call runs f later in the event loop of this object's thread, never inside the caller,
// so anything it captures must be a copy.
template <typename F> void CVorlaneCardDlg::Queue(F&& f) {
    QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::QueuedConnection);
}

CVorlaneCardDlg::CVorlaneCardDlg(QWidget* parent)
    : QDialog(parent), m_engine(std::make_unique<engine::BurnEngine>(this)) {
    setObjectName(QStringLiteral("102"));
    setWindowIcon(QIcon(QString::fromStdString(ModuleFile("vorlanecard.svg"))));
    BuildLayout();
    setAcceptDrops(true);
    m_hotPlug = new HotPlug(this);
    connect(m_hotPlug, &HotPlug::RescanWanted, this, &CVorlaneCardDlg::OnRescanWanted);
    // While the engine is busy this timer re-runs ApplyCommandState, which starts and stops it.
    m_busyPoll.setInterval(150);
    connect(&m_busyPoll, &QTimer::timeout, this, &CVorlaneCardDlg::ApplyCommandState);
}

CVorlaneCardDlg::~CVorlaneCardDlg() {
    // The image thread calls into the engine, so it is joined before the engine is destroyed.
    if (m_imageThread.joinable()) m_imageThread.join();
    // The engine waits for its threads; their reports to this window are
    // dropped with it.
    m_engine.reset();
}

QWidget* CVorlaneCardDlg::Control(int id) const {
    auto it = m_controls.find(id);
    // An unknown id gives null; callers check for it before use.
    return it == m_controls.end() ? nullptr : it->second;
}

QString CVorlaneCardDlg::Text(int id) const {
    return FromSystemText(m_engine->GetText(id));
}

void CVorlaneCardDlg::BuildLayout() {
    // Each control is stored by id and named with it; this is how SetCaptions, ControlEnabled and
    // WriteControlMap find it.
    auto named = [this](QWidget* w, int id) {
        w->setObjectName(QString::number(id));
        m_controls[id] = w;
        return w;
    };
    auto button = [&](int id, const char* caption) {
        auto* b = new QPushButton(QString::fromUtf8(caption), this);
        // Buttons are not auto-default, so Enter in the dialog does not press a command button.
        b->setAutoDefault(false);
        named(b, id);
        return b;
    };

    // Image row.
    m_btnImage = button(1000, "固件");
    m_editImage = new QLineEdit(this);
    m_editImage->setReadOnly(true);
    named(m_editImage, 1001);
    m_menuButton = new QToolButton(this);
    m_menuButton->setObjectName(QStringLiteral("menu"));
    m_menuButton->setText(QStringLiteral("☰"));
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menu = new QMenu(this);
    m_menu->addAction(QStringLiteral("关于 VorlaneCard(&A)..."), this, &CVorlaneCardDlg::OnAbout);
    m_menu->addAction(QStringLiteral("Setting"), this, &CVorlaneCardDlg::OnSetting);
    m_menu->addAction(QStringLiteral("Report"), this, &CVorlaneCardDlg::OnReport);
    m_menuButton->setMenu(m_menu);
    auto* imageRow = new QHBoxLayout;
    imageRow->addWidget(m_btnImage);
    imageRow->addWidget(m_editImage, 1);
    imageRow->addWidget(m_menuButton);

    // Drive list group.
    auto* driveGroup = new QGroupBox(
        QStringLiteral("列表  (请确保值插入需要烧写的卡，并拔出其他移动存储设备）"), this);
    named(driveGroup, 1002);
    m_driveList = new CXListCtrl(driveGroup);
    named(m_driveList, 1004);
    auto* driveLayout = new QVBoxLayout(driveGroup);
    driveLayout->addWidget(m_driveList);

    // Card kind group and the command buttons beside the list.
    auto* kindGroup = new QGroupBox(QStringLiteral("制作卡的种类"), this);
    named(kindGroup, 1009);
    m_radioProduct = new QRadioButton(QStringLiteral("量产卡"), kindGroup);
    named(m_radioProduct, 1006);
    m_radioStartup = new QRadioButton(QStringLiteral("启动卡"), kindGroup);
    named(m_radioStartup, 1007);
    m_radioKey = new QRadioButton(QStringLiteral("烧Key卡"), kindGroup);
    named(m_radioKey, 1008);
    // ControlEnabled never touches id 1008, so no request from the engine enables this button
    // again.
    m_radioKey->setEnabled(false); // key cards are never made
    m_radioProduct->setChecked(true);
    auto* kindLayout = new QVBoxLayout(kindGroup);
    kindLayout->addWidget(m_radioProduct);
    kindLayout->addWidget(m_radioStartup);
    kindLayout->addWidget(m_radioKey);

    auto* btnBurn = button(1005, "烧卡");
    auto* btnRestore = button(1010, "恢复卡");
    m_btnStop = button(1012, "Stop");
    // Stays hidden until ControlEnabled(1012, true) shows it.
    m_btnStop->hide();
    auto* btnGetDrives = button(1019, "获取盘符");
    auto* side = new QVBoxLayout;
    side->addWidget(kindGroup);
    side->addSpacing(6);
    side->addWidget(btnBurn);
    side->addWidget(btnRestore);
    side->addWidget(m_btnStop);
    side->addWidget(btnGetDrives);
    side->addStretch(1);
    auto* middle = new QHBoxLayout;
    middle->addWidget(driveGroup, 1);
    middle->addLayout(side);

    // Message list group.
    auto* messageGroup = new QGroupBox(QStringLiteral("输出信息"), this);
    named(messageGroup, 1011);
    m_messageList = new QTreeWidget(messageGroup);
    named(m_messageList, 1015);
    m_messageList->setColumnCount(1);
    m_messageList->setHeaderLabels({QStringLiteral("Message")});
    m_messageList->header()->setDefaultAlignment(Qt::AlignCenter);
    m_messageList->header()->setStretchLastSection(true);
    m_messageList->setRootIsDecorated(false);
    m_messageList->setUniformRowHeights(true);
    auto* messageLayout = new QVBoxLayout(messageGroup);
    messageLayout->addWidget(m_messageList);
    m_today = new QLabel(messageGroup);
    m_today->setObjectName(QStringLiteral("recordToday"));
    messageLayout->addWidget(m_today);

    // Status line and the small commands.
    m_status = new QLabel(this);
    named(m_status, 1016);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("summary"));
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long failure reason must not widen the window: the line is cut, and
    // its tooltip holds the whole text.
    m_summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* btnClear = button(1013, "清除消息");
    auto* btnUpdate = button(1014, "版本更新");
    auto* btnHelp = button(1017, "帮助");
    auto* btnClose = button(1018, "关闭");
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_status);
    bottom->addWidget(m_summary, 1);
    bottom->addWidget(btnClear);
    bottom->addWidget(btnUpdate);
    bottom->addWidget(btnHelp);
    bottom->addWidget(btnClose);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(imageRow);
    layout->addLayout(middle, 3);
    layout->addWidget(messageGroup, 2);
    layout->addLayout(bottom);

    // The drive list: No. / drive / capacity / progress in the ratio 1:1:2:6;
    // default headings until the language texts are set.
    m_driveList->InsertColumn(0, QString(), Qt::AlignLeft, 1);
    m_driveList->InsertColumn(1, QString(), Qt::AlignCenter, 1);
    m_driveList->InsertColumn(2, QString(), Qt::AlignCenter, 2);
    m_driveList->InsertColumn(3, QString(), Qt::AlignCenter, 6);

    // 519 x 393 dialog units of the default font; resizable.
    QFontMetrics fm(font());
    int baseX = fm.horizontalAdvance(
                    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                52;
    // This uses the same dialog-unit conversion as the settings dialog: a 7-pixel average width
    // and a 16-pixel font give about 908 × 786 pixels.
    resize(519 * baseX / 4, 393 * fm.height() / 8);
    setSizeGripEnabled(true);
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);

    connect(m_btnImage, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnImage);
    connect(btnBurn, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnBurn);
    connect(btnRestore, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnRestore);
    connect(m_btnStop, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnStop);
    connect(btnGetDrives, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnGetDrives);
    connect(btnClear, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnClear);
    connect(btnUpdate, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnUpdate);
    connect(btnHelp, &QPushButton::clicked, this, &CVorlaneCardDlg::OnBnClickedBtnHelp);
    connect(btnClose, &QPushButton::clicked, this, &CVorlaneCardDlg::TryClose);
    // toggled also fires for the button that loses the check, so only the button turning on sets
    // the kind.
    connect(m_radioProduct, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_engine->SetKind(CardKind::Product);
    });
    connect(m_radioStartup, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_engine->SetKind(CardKind::Startup);
    });
    connect(m_driveList, &CXListCtrl::ItemClicked, this, &CVorlaneCardDlg::OnDriveListClicked);
}

void CVorlaneCardDlg::SetCaptions() {
    setWindowTitle(Text(16));
    static const int kIds[][2] = {{1000, 0},  {1005, 5},  {1002, 1},  {1006, 2},  {1007, 3},
                                  {1008, 4},  {1009, 7},  {1010, 6},  {1011, 12}, {1013, 13},
                                  {1014, 14}, {1017, 17}, {1018, 18}, {1019, 20}};
    // Each pair is a control id and a text id; an empty text keeps the built-in caption.
    for (const auto& pair : kIds) {
        QWidget* w = Control(pair[0]);
        QString text = Text(pair[1]);
        if (text.isEmpty()) continue;
        // Buttons take the text as caption and group boxes as title; any other control is left as
        // it is.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
        if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(text);
    }
    // The four column headings come from texts 8 to 11.
    for (int column = 0; column < 4; ++column)
        m_driveList->Model()->SetHeading(column, Text(8 + column));
}

int CVorlaneCardDlg::Initalize() {
    // The engine starts first; on failure nothing else is set up, and Run returns without showing
    // the window.
    int r = m_engine->Initalize(false);
    if (r != 0) {
        // A second instance has said so already; anything else is a missing
        // or broken component, which the operator must be told about.
        if (r != engine::kInitAlreadyRunning) {
            std::string text = StartupFailureText(r);
            OutputDebugStringA((text + "\n").c_str());
            MessageBoxA(nullptr, text.c_str(), "VorlaneCard", MB_OK | MB_ICONEXCLAMATION);
        }
        return r;
    }
    // From here the engine is up: captions, kind, image path and today's counts are filled in,
    // then hot-plug starts and a first scan is requested, so drive reports arrive after the
    // controls are ready.
    MarshalWindowToGui(m_engine->Window());
    SetCaptions();
    m_radioProduct->setChecked(true);
    m_engine->SetKind(CardKind::Product);
    ShowImagePath(QString::fromStdString(m_engine->ImagePath()));
    m_today->setText(TodayCountsText(m_engine->Record()));
    m_hotPlug->Start();
    m_engine->RequestRefresh();
    return 0;
}

void CVorlaneCardDlg::ShowImagePath(const QString& path) {
    m_editImage->setText(path);
}

std::string CVorlaneCardDlg::StartupFailureText(int code) {
    std::string why;
    // Each known start code names the missing file by its full path; any other code gets a general
    // reason, giving "VorlaneCard cannot start (code N): ...".
    switch (code) {
    case engine::kInitNoPluginCenter:
        why = "the plug-in centre " + ModuleFile("Hubrix.so") + " is missing or unusable.";
        break;
    case engine::kInitCardFunNotLoaded:
        why = "the card-functions library " + ModuleFile("VorlaneCardFun.so") +
              " could not be loaded.";
        break;
    case engine::kInitLanguageNotLoaded:
        why = "the language plug-in " + ModuleFile("Vocabraex.so") + " could not be loaded.";
        break;
    case engine::kInitLanguageFile:
        why = "the language file " + ModuleFile("VorlaneCard.lan") + " could not be loaded.";
        break;
    case engine::kInitCardFunMissing:
        why = "the card-functions library " + ModuleFile("VorlaneCardFun.so") +
              " offers no function table.";
        break;
    case engine::kInitCardFunFailed:
        why = "the card-functions library could not start: its service plug-ins or "
              "config.cfg are missing (the log names which).";
        break;
    case engine::kInitConfigParser:
        why = WorkFile("config.cfg") + " cannot be read or written.";
        break;
    default:
        why = "a component could not be loaded.";
        break;
    }
    return "VorlaneCard cannot start (code " + std::to_string(code) + "): " + why;
}

void CVorlaneCardDlg::SetWanted(int id, bool enable) {
    // This only records the wish; ApplyCommandState turns it into the control's state.
    m_wanted[id] = enable;
}

void CVorlaneCardDlg::ApplyCommandState() {
    bool busy = m_engine->Busy();
    for (int id : kCommandIds) {
        // An id that was never asked for counts as disabled.
        bool enable = m_wanted.count(id) && m_wanted[id];
        // Burn needs an accepted image; neither Burn nor Restore can start
        // while a run or a pending loop cycle holds the engine.
        if (id == 1005) enable = enable && m_engine->ImageAccepted() && !busy;
        if (id == 1010) enable = enable && !busy;
        if (QWidget* w = Control(id)) w->setEnabled(enable);
    }
    // While the engine is busy the poll keeps running, so the buttons follow the engine without
    // any further reports.
    if (busy) {
        if (!m_busyPoll.isActive()) m_busyPoll.start();
        return;
    }
    // settled is true only on the first idle pass after a busy spell, so this pass writes the map
    // once rather than on every call.
    bool settled = m_busyPoll.isActive();
    m_busyPoll.stop();
    if (settled) WriteControlMap();
    // Cards that came or went during the run are picked up now.
    if (m_rescanPending) {
        m_rescanPending = false;
        m_engine->RequestRefresh();
    }
}

// ---- Observer ------------------------------------------------------------------------------

void CVorlaneCardDlg::DriveListChanged(const std::vector<DriveRecord>& records) {
    // records is copied into the lambda, so the engine's vector may change as soon as this
    // returns.
    Queue([this, records] { ShowDrives(records); });
}

void CVorlaneCardDlg::RowChanged(const DriveRecord& record) {
    Queue([this, record] { PaintRow(record); });
}

void CVorlaneCardDlg::Progress(char letter, int percent) {
    Queue([this, letter, percent] {
        // A letter with no row, as after the list was rebuilt, is ignored.
        int row = RowOf(letter);
        if (row < 0) return;
        const XCell* cell = m_driveList->Cell(row, 3);
        // The bar is reset at 0% or when none is shown yet, so a new write starts from an empty
        // bar.
        if (percent == 0 || !cell || !cell->progressShown) m_driveList->ResetProgress(row);
        m_driveList->SetProgress(row, percent);
        ShowProgressText(row, letter, percent);
    });
}

void CVorlaneCardDlg::ShowProgressText(int row, char letter, int percent) {
    // The read-back runs the bar again from 0, in its own colour.
    if (m_verifying[letter]) {
        // operator[] adds false for a letter not yet seen, so this branch is taken only after
        // PaintRow has marked the read-back's start.
        m_driveList->SetProgressFill(row, engine::kColourVerifying);
        m_driveList->SetProgressText(row, percent > 0 ? QStringLiteral("verifying %1%").arg(percent)
                                                      : QStringLiteral("verifying"));
        return;
    }
    if (percent <= 0) {
        // 0% starts this letter's clock, and later calls measure from it.
        m_writeClock[letter].start();
        m_driveList->SetProgressText(row, QString());
        return;
    }
    auto clock = m_writeClock.find(letter);
    qint64 ms =
        clock != m_writeClock.end() && clock->second.isValid() ? clock->second.elapsed() : 0;
    // There is no estimate in the first second or at 100%.
    if (percent >= 100 || ms < 1000) {
        m_driveList->SetProgressText(row, QString());
        return;
    }
    // The card tool's percentage follows the image's data; the rate is an
    // estimate from the image file's size.
    qint64 eta = ms * (100 - percent) / percent / 1000;
    // The remaining time scales the elapsed time by the part still to do: 25% after 30 s gives
    // 30000 × 75 / 25 / 1000 = 90 s, shown as "1:30 left".
    QString text = QStringLiteral("%1%  ").arg(percent);
    qint64 imageBytes = QFileInfo(QString::fromStdString(m_engine->ImagePath())).size();
    // The rate is the written share of the image file per second: a 1024 MiB image at 25% after 30
    // s gives about "~8.5 MiB/s".
    if (imageBytes > 0)
        text += QStringLiteral("~%1 MiB/s  ")
                    .arg(imageBytes / 1048576.0 * percent / 100 / (ms / 1000.0), 0, 'f', 1);
    text += QStringLiteral("%1:%2 left").arg(eta / 60).arg(eta % 60, 2, 10, QChar('0'));
    m_driveList->SetProgressText(row, text);
}

void CVorlaneCardDlg::AddMessage(const std::string& line) {
    // The text is converted on the caller's thread, and only the QString goes into the queue.
    QString text = FromSystemText(line);
    Queue([this, text] {
        new QTreeWidgetItem(m_messageList, QStringList{text});
        m_messageList->scrollToBottom();
    });
}

void CVorlaneCardDlg::MessagesCleared() {
    Queue([this] {
        m_messageList->clear();
        m_summary->clear(); // a new run starts
        // The write clocks are cleared, so each card's next 0% starts a fresh clock.
        m_writeClock.clear();
    });
}

void CVorlaneCardDlg::CommandsEnabled(bool enable) {
    Queue([this, enable] {
        for (int id : kCommandIds)
            SetWanted(id, enable);
        // All eight wishes change together and are applied in one pass.
        ApplyCommandState();
    });
}

void CVorlaneCardDlg::ControlEnabled(int id, bool enable) {
    Queue([this, id, enable] {
        QWidget* w = Control(id);
        if (!w) return;
        // Stop changes visibility; commands go through the wishes so that Busy and the image still
        // gate them; 1008 is never enabled; any other control is enabled directly.
        if (id == 1012) {
            w->setVisible(enable); // Stop is shown and hidden
        } else if (std::find(std::begin(kCommandIds), std::end(kCommandIds), id) !=
                   std::end(kCommandIds)) {
            SetWanted(id, enable);
            ApplyCommandState();
        } else if (id != 1008) {
            w->setEnabled(enable);
        }
    });
}

void CVorlaneCardDlg::StatusLine(const std::string& text) {
    QString t = FromSystemText(text);
    Queue([this, t] { m_status->setText(t); });
}

void CVorlaneCardDlg::KindChanged(CardKind kind) {
    Queue([this, kind] {
        // Checking a radio fires its toggled handler, which passes the same kind to the engine's
        // SetKind.
        if (kind == CardKind::Startup) m_radioStartup->setChecked(true);
        if (kind == CardKind::Product) m_radioProduct->setChecked(true);
    });
}

void CVorlaneCardDlg::RunEnded(bool success) {
    Queue([this, success] {
        // The summary reads the engine's drive records as they stand when this queued call runs.
        m_summary->setText(RunSummary());
        m_summary->setToolTip(m_summary->text());
        // Counted for the runs line of the control map.
        ++m_runCount;
        // The engine may still be finishing the run (a burn thread returning,
        // the next loop cycle pending): the poll re-applies the commands and
        // runs a rescan that hot-plug asked for once it is idle.
        ApplyCommandState();
        emit RunFinished(success);
        // The map is written here, and again by ApplyCommandState when its poll sees the engine
        // settle.
        WriteControlMap();
    });
}

void CVorlaneCardDlg::CardRecorded(char) {
    Queue([this] { m_today->setText(TodayCountsText(m_engine->Record())); });
}

void CVorlaneCardDlg::ScanFinished(const std::string& letters) {
    QString l = QString::fromStdString(letters);
    Queue([this, l] {
        // Get drive letters stays available when nothing was found: it is
        // the operator's way to look again.
        if (l.isEmpty() && !m_engine->Busy()) {
            // Only an empty scan forces this button on, and only while no run holds the engine.
            SetWanted(1019, true);
            ApplyCommandState();
        }
        emit ScanDone(l);
        WriteControlMap();
    });
}

// ---- Drive list ----------------------------------------------------------------------------

void CVorlaneCardDlg::ShowDrives(const std::vector<DriveRecord>& records) {
    // The rows and m_rowLetters are rebuilt together, because RowOf relies on them staying in
    // step.
    m_driveList->DeleteAllItems();
    m_rowLetters.clear();
    for (size_t i = 0; i < records.size(); ++i) {
        const DriveRecord& r = records[i];
        int row = m_driveList->InsertItem(static_cast<int>(i), QString::number(i + 1), 0x000000,
                                          0xFFFFFF);
        // A row that could not be inserted is skipped and gets no entry in m_rowLetters.
        if (row < 0) continue;
        m_rowLetters.push_back(r.letter);
        m_driveList->SetCheckbox(row, r.checked ? 1 : 0);
        QString name = QFileInfo(QString::fromStdString(r.device)).fileName();
        // Column 1 shows the letter and the device name, for example "C  sdb" for /dev/sdb; the
        // full path and the model go into the tooltip.
        m_driveList->SetItemText(row, 1, QStringLiteral("%1  %2").arg(QChar(r.letter), name));
        m_driveList->SetItemText(row, 2, QStringLiteral("%1M").arg(r.capacityMB));
        QString tip = QString::fromStdString(r.device);
        if (!r.model.empty()) tip += QStringLiteral(" (") + FromSystemText(r.model) + ")";
        m_driveList->SetItemToolTip(row, 1, tip);
        // Unchecked drives are painted 0xFFFFFF, while checked ones take the record's colour.
        for (int column = 1; column <= 3; ++column)
            m_driveList->SetItemColors(column, row, r.checked ? r.colour : 0xFFFFFF);
    }
    m_driveList->RedrawItems();
}

int CVorlaneCardDlg::RowOf(char letter) const {
    // A linear search that returns -1 when the letter has no row.
    for (size_t i = 0; i < m_rowLetters.size(); ++i)
        if (m_rowLetters[i] == letter) return static_cast<int>(i);
    return -1;
}

void CVorlaneCardDlg::PaintRow(const DriveRecord& record) {
    int row = RowOf(record.letter);
    if (row < 0) return;
    // The box is written only when it differs, so an unchanged record leaves the list's state
    // alone.
    if (m_driveList->GetCheckbox(row) != (record.checked ? 1 : 0))
        m_driveList->SetCheckbox(row, record.checked ? 1 : 0);
    // The row's tooltip: the device and the card's last message.
    QString tip = QString::fromStdString(record.device);
    if (!record.model.empty()) tip += QStringLiteral(" (") + FromSystemText(record.model) + ")";
    // A failure reason is shown in place of the last message.
    const std::string& last = record.failReason.empty() ? record.lastMessage : record.failReason;
    if (!last.empty()) tip += QStringLiteral("\n") + FromSystemText(last);
    for (int column = 1; column <= 3; ++column) {
        m_driveList->SetItemColors(column, row, record.colour);
        m_driveList->SetItemToolTip(row, column, tip);
    }
    // The capacity probe began or ended (before the card's first write).
    bool& probing = m_probing[record.letter];
    // m_probing and m_verifying keep the last state seen for each letter, so the bar is restyled
    // only on a change, not on every report.
    if (probing != record.probing) {
        probing = record.probing;
        m_driveList->SetProgressFill(row, probing ? int64_t(engine::kColourProbing) : -1);
        m_driveList->SetProgressText(row, probing ? QStringLiteral("probing capacity") : QString());
    }
    // The read-back began or ended (verified, done or failed).
    bool& verifying = m_verifying[record.letter];
    if (verifying != record.verifying) {
        verifying = record.verifying;
        if (verifying) {
            // The read-back's bar starts again from 0.
            m_driveList->ResetProgress(row);
            ShowProgressText(row, record.letter, 0);
        } else {
            m_driveList->SetProgressText(row, QString());
            m_driveList->SetProgressFill(row, -1);
        }
    }
    m_driveList->RedrawItems();
}

QString CVorlaneCardDlg::RunSummary() const {
    int done = 0, failed = 0;
    QStringList reasons;
    for (const DriveRecord& d : m_engine->Drives()) {
        // Only drives that take part in the run are counted.
        if (!d.inRun) continue;
        if (d.state == engine::DriveState::Done) ++done;
        if (d.state != engine::DriveState::Failed) continue;
        ++failed;
        const std::string& why = d.failReason.empty() ? d.lastMessage : d.failReason;
        reasons << QStringLiteral("%1: %2").arg(QChar(d.letter), FromSystemText(why));
    }
    // Empty when no drive ended either done or failed.
    if (done == 0 && failed == 0) return QString();
    QString text = QStringLiteral("%1 done").arg(done);
    // Two done and one failed give "2 done, 1 failed (D: reason)".
    if (failed > 0)
        text +=
            QStringLiteral(", %1 failed (%2)").arg(failed).arg(reasons.join(QStringLiteral("; ")));
    return text;
}

void CVorlaneCardDlg::OnDriveListClicked(int row, int column) {
    // Only clicks on the check-box column of an existing row change the selection.
    if (column != 0 || row < 0 || row >= static_cast<int>(m_rowLetters.size())) return;
    // The list has toggled the box already; the records follow the rows.
    m_engine->SetChecked(m_rowLetters[row], m_driveList->GetCheckbox(row) == 1);
}

void CVorlaneCardDlg::OnRescanWanted() {
    if (m_engine->Busy()) {
        // Scans pause while cards are prepared or written; the poll runs
        // the rescan when the engine is idle again.
        m_rescanPending = true;
        // The rescan is deferred, and ApplyCommandState runs it on the first idle pass.
        ApplyCommandState();
        return;
    }
    m_engine->RequestRefresh();
}

// ---- Commands ------------------------------------------------------------------------------

void CVorlaneCardDlg::OnBnClickedBtnImage() {
    // The file dialog opens in the folder of the current image.
    QString path =
        QFileDialog::getOpenFileName(this, QString(), QFileInfo(m_editImage->text()).absolutePath(),
                                     QStringLiteral("Image Files (*.img);;All Files (*)"));
    if (path.isEmpty()) return;
    SelectImage(path);
}

void CVorlaneCardDlg::SelectImage(const QString& path) {
    // A previous check is waited for, so only one image check runs at a time and m_imageThread can
    // be reused.
    if (m_imageThread.joinable()) m_imageThread.join();
    ShowImagePath(path);
    // Commands are disabled directly, bypassing the wishes, until the check's result applies them
    // again.
    for (int id : kCommandIds)
        if (QWidget* w = Control(id)) w->setEnabled(false);
    // The library extracts the work files from the image: off the GUI thread.
    std::string image = path.toStdString();
    m_imageThread = std::thread([this, image] {
        // SetImagePath runs on this worker thread, and AddMessage queues its text to the window's
        // thread.
        int r = m_engine->SetImagePath(image);
        if (r != 0) {
            // Why, in words: a compressed file, a damaged image, a full work directory.
            char work[VORLANE_MAX_PATH] = "";
            VpWorkDir(work, sizeof work);
            AddMessage(image + ": " + vorlane::engine::DescribeRejectedImage(image, work) +
                       " (code " + std::to_string(r) + ")");
        }
        Queue([this, r] {
            bool anyChecked = false;
            for (const DriveRecord& d : m_engine->Drives())
                anyChecked = anyChecked || d.checked;
            // With no drive checked, only the image button and the scan button are wanted.
            for (int id : kCommandIds)
                SetWanted(id, anyChecked || id == 1000 || id == 1019);
            ApplyCommandState(); // Burn only with the accepted image
            // A rejected image leaves the path field empty.
            if (r != 0) m_editImage->clear();
            emit ImageChecked(r);
            WriteControlMap();
        });
    });
}

bool CVorlaneCardDlg::ConfirmBlockDevices() {
    std::vector<DriveRecord> disks;
    for (const DriveRecord& d : m_engine->Drives())
        if (d.checked && d.blockDevice) disks.push_back(d);
    // No dialog is shown when no checked block device is in the run, or when don't-ask was ticked
    // earlier in this window's life.
    if (disks.empty() || m_dontConfirm) return true;
    CConfirmDialog dialog(
        disks, [this](int id) { return m_engine->GetText(id); }, this);
    if (dialog.exec() != QDialog::Accepted) return false;
    // The choice lasts for this window's lifetime; it is not written anywhere.
    m_dontConfirm = dialog.DontAskAgain();
    return true;
}

void CVorlaneCardDlg::OnBnClickedBtnBurn() {
    // While the engine is busy, text 36 is shown and the buttons are brought back in line with the
    // engine.
    if (m_engine->Busy()) {
        MessageBoxA(nullptr, m_engine->GetText(36).c_str(), "VorlaneCard", MB_OK);
        ApplyCommandState();
        return;
    }
    if (!ConfirmBlockDevices()) return;
    // The kind is read again from the radios at start; with neither checked it is None.
    m_engine->SetKind(m_radioStartup->isChecked()   ? CardKind::Startup
                      : m_radioProduct->isChecked() ? CardKind::Product
                                                    : CardKind::None);
    m_engine->Burn();
}

void CVorlaneCardDlg::OnBnClickedBtnRestore() {
    if (m_engine->Busy()) {
        MessageBoxA(nullptr, m_engine->GetText(36).c_str(), "VorlaneCard", MB_OK);
        ApplyCommandState();
        return;
    }
    if (!ConfirmBlockDevices()) return;
    m_engine->Restore();
}

void CVorlaneCardDlg::OnBnClickedBtnStop() {
    m_engine->StopLoop();
}

void CVorlaneCardDlg::OnBnClickedBtnClear() {
    m_messageList->clear();
}

void CVorlaneCardDlg::OnBnClickedBtnGetDrives() {
    m_engine->ResetColoursAndRescan();
}

void CVorlaneCardDlg::OnBnClickedBtnHelp() {
    // Text 19 names the help file, which is looked up in the module directory and opened with
    // xdg-open; nothing happens if the path cannot be formed.
    std::string help = ModuleFile(m_engine->GetText(19).c_str());
    if (!help.empty())
        QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(help)});
}

bool CVorlaneCardDlg::WriteTimeRecord(const std::string& path) {
    QDateTime now = QDateTime::currentDateTime();
    QDate d = now.date();
    QTime t = now.time();
    // Eight 16-bit fields: year, month, weekday with Sunday as 0 (Qt's 7 modulo 7), day, hour,
    // minute, second and a zero.
    const uint16_t fields[8] = {
        static_cast<uint16_t>(d.year()),          static_cast<uint16_t>(d.month()),
        static_cast<uint16_t>(d.dayOfWeek() % 7), static_cast<uint16_t>(d.day()),
        static_cast<uint16_t>(t.hour()),          static_cast<uint16_t>(t.minute()),
        static_cast<uint16_t>(t.second()),        0};
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        // Each field is written low byte first, so 0x0102 is written as 02 01.
        bytes[2 * i] = static_cast<unsigned char>(fields[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(fields[i] >> 8);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes;
    // fclose is called after every successful open; the result is true only when both the write
    // and the close succeed.
    return std::fclose(f) == 0 && ok;
}

void CVorlaneCardDlg::OnBnClickedBtnUpdate() {
    // The time file is written before the updater starts, whether or not the write succeeds.
    WriteTimeRecord(WorkFile("timstamp.tmm"));
    std::string updater = ModuleFile("Newelt");
    // Only an executable updater is started; otherwise text 38 is shown with the path filled in.
    if (!updater.empty() && QFileInfo(QString::fromStdString(updater)).isExecutable()) {
        QProcess::startDetached(QString::fromStdString(updater), {});
        return;
    }
    MessageBoxA(nullptr, FillString(m_engine->GetText(38), updater).c_str(), "VorlaneCard", MB_OK);
}

void CVorlaneCardDlg::OnAbout() {
    CAboutDlg about(this);
    about.setWindowIcon(windowIcon());
    about.exec();
}

void CVorlaneCardDlg::OnReport() {
    ShowRecordReport(this, m_engine->Record());
}

void CVorlaneCardDlg::OnSetting() {
    // Busy covers the preparation and the run: the library reads the
    // options while it prepares each card.
    if (m_engine->Busy()) {
        // Options cannot change while the engine is busy.
        MessageBoxA(nullptr, m_engine->GetText(35).c_str(), "VorlaneCard", MB_OK);
        return;
    }
    // The work directory is passed as the place where the plug-in file must exist.
    CSettingDialog dialog(
        WorkFile("option.cfg"), DirPath(&VpWorkDir),
        [this](int id) { return m_engine->GetText(id); }, this);
    dialog.exec();
}

bool CVorlaneCardDlg::TryClose() {
    // The engine decides; while it refuses, text 15 is shown and the window stays open.
    if (!m_engine->CanClose()) {
        MessageBoxA(nullptr, m_engine->GetText(15).c_str(), "VorlaneCard", MB_OK);
        return false;
    }
    // This lets closeEvent accept the close that follows.
    m_allowClose = true;
    QDialog::done(QDialog::Accepted);
    return true;
}

void CVorlaneCardDlg::keyPressEvent(QKeyEvent* event) {
    // Escape never closes the window.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CVorlaneCardDlg::reject() {
    // Reached by Escape shortcuts of the dialog: swallowed like the key.
}

void CVorlaneCardDlg::closeEvent(QCloseEvent* event) {
    if (m_allowClose) {
        event->accept();
        return;
    }
    // Every other close request goes through the check in TryClose.
    event->ignore();
    TryClose();
}

void CVorlaneCardDlg::contextMenuEvent(QContextMenuEvent* event) {
    // A right click anywhere in the window opens the same menu as ☰.
    m_menu->exec(event->globalPos());
}

namespace {

// The one local file of a drag, or empty.
QString DroppedFile(const QMimeData* mime) {
    // Only a drag of exactly one URL is accepted; several files or none give an empty result.
    if (!mime || !mime->hasUrls() || mime->urls().size() != 1) return QString();
    const QUrl url = mime->urls().first();
    if (!url.isLocalFile()) return QString();
    QString path = url.toLocalFile();
    // Directories and missing paths are refused.
    return QFileInfo(path).isFile() ? path : QString();
}

} // namespace

void CVorlaneCardDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // 300 ms after each show the map is written, so it holds the geometry of the shown window.
    QTimer::singleShot(300, this, &CVorlaneCardDlg::WriteControlMap);
}

void CVorlaneCardDlg::WriteControlMap() {
    const char* path = std::getenv("VORLANE_CONTROL_MAP");
    // Without the variable, nothing is written.
    if (!path || !*path) return;
    // Written whole under a temporary name, then renamed: a reader never
    // sees half a map.
    std::string temp = std::string(path) + ".new";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return;
    auto line = [f](const QString& name, QWidget* w) {
        QPoint at = w->mapToGlobal(QPoint(0, 0));
        // Each line holds the name, the global x and y, the width, the height, and 1 only when the
        // control is both enabled and visible.
        std::fprintf(f, "%s %d %d %d %d %d\n", name.toUtf8().constData(), at.x(), at.y(),
                     w->width(), w->height(), w->isEnabled() && w->isVisible() ? 1 : 0);
    };
    line(QStringLiteral("window"), this);
    for (const auto& [id, w] : m_controls)
        line(QString::number(id), w);
    line(QStringLiteral("menu"), m_menuButton);
    // The map ends with the row count, the number of runs ended so far and the summary text.
    std::fprintf(f, "rows %d\nruns %d\nsummary %s\n", m_driveList->GetItemCount(), m_runCount,
                 m_summary->text().toUtf8().constData());
    std::fclose(f);
    std::rename(temp.c_str(), path);
}

void CVorlaneCardDlg::dragEnterEvent(QDragEnterEvent* event) {
    // Like the Firmware button: only while that button is available.
    if (m_btnImage->isEnabled() && !DroppedFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void CVorlaneCardDlg::dropEvent(QDropEvent* event) {
    QString path = DroppedFile(event->mimeData());
    // Checked again here, because the button may have been disabled between the drag's enter and
    // the drop.
    if (path.isEmpty() || !m_btnImage->isEnabled()) return;
    event->acceptProposedAction();
    SelectImage(path);
}

} // namespace vorlane::gui
