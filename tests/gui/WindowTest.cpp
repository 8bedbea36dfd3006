// The main window on virtual cards: start-up, the drive list and its enabling
// rules, hot-plug, the single-instance rule, and burn and restore runs
// through the buttons.
#include "ConfirmDialog.h"
#include "GuiPlatform.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "VorlaneCardDlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QDialog>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

namespace vorlane::test {
namespace {

using engine::DriveRecord;
using gui::CVorlaneCardDlg;

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint8_t> FirstSector(const std::string& path) {
    std::vector<uint8_t> b(512, 0xEE);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    size_t n = std::fread(b.data(), 1, b.size(), f);
    std::fclose(f);
    b.resize(n);
    return b;
}

class WindowTest : public VorlaneTest {
  protected:
    void SetUp() override {
        VorlaneTest::SetUp();
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1); // a private single-instance marker
        ASSERT_EQ(0, chdir(m_home.c_str()));
        m_bin = ModulePath("");
    }
    void TearDown() override {
        if (m_dlg) {
            WaitFor([&] { return !m_dlg->Engine().Busy(); }, 120000);
            m_dlg.reset();
        }
        VorlaneTest::TearDown();
    }
    // Opens the window and waits for its first scan.
    CVorlaneCardDlg& Open() {
        m_dlg = std::make_unique<CVorlaneCardDlg>();
        QObject::connect(m_dlg.get(), &CVorlaneCardDlg::ScanDone, [this] { ++m_scans; });
        QObject::connect(m_dlg.get(), &CVorlaneCardDlg::RunFinished,
                         [this](bool ok) { m_runs.push_back(ok); });
        EXPECT_EQ(0, m_dlg->Initalize());
        m_dlg->show();
        EXPECT_TRUE(WaitFor([&] { return m_scans >= 1; }));
        return *m_dlg;
    }
    bool Enabled(int id) { return m_dlg->Control(id)->isEnabled(); }
    void Click(int id) {
        QTest::mouseClick(m_dlg->Control(id), Qt::LeftButton);
        QApplication::processEvents();
    }
    void ClickCheckBox(int row) {
        auto* list = m_dlg->DriveList();
        QRect r = list->visualRect(list->Model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
        QApplication::processEvents();
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> lines;
        auto* list = m_dlg->MessageList();
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            lines.push_back(list->topLevelItem(i)->text(0).toStdString());
        return lines;
    }
    std::string Config(const char* key) {
        char value[1024];
        GetPrivateProfileStringA("Img File", key, "<missing>", value, sizeof value,
                                 HomePath("config.cfg").c_str());
        return value;
    }
    std::string Text(int id) { return m_dlg->Engine().GetText(id); }
    uint32_t RowColour(int row) { return m_dlg->DriveList()->Cell(row, 1)->background; }
    std::string Sample() {
        std::string path = m_root + "/sample.img", out;
        EXPECT_EQ(0, RunCommand("'" + m_bin + "/vorlane-img' sample -o '" + path + "'", &out))
            << out;
        return path;
    }
    void SelectImage(const std::string& path, int expected) {
        int result = -1;
        auto c = QObject::connect(m_dlg.get(), &CVorlaneCardDlg::ImageChecked,
                                  [&](int r) { result = r; });
        m_dlg->SelectImage(QString::fromStdString(path));
        ASSERT_TRUE(WaitFor([&] { return result != -1; }, 60000));
        QObject::disconnect(c);
        if (expected == 0)
            EXPECT_EQ(0, result);
        else
            EXPECT_NE(0, result);
    }
    // The engine idle and the window's commands following it (they are
    // re-applied by a short poll once the engine is idle).
    bool WaitIdle() {
        if (!WaitFor([&] { return !m_dlg->Engine().Busy(); }, 60000)) return false;
        QTest::qWait(400);
        return true;
    }
    bool WaitRuns(size_t n) {
        return WaitFor([&] { return m_runs.size() >= n; }, 240000);
    }

    std::string m_bin;
    std::unique_ptr<CVorlaneCardDlg> m_dlg;
    int m_scans = 0;
    std::vector<bool> m_runs;
};

const int kCommands[] = {1005, 1010, 1013, 1014, 1006, 1007};

TEST_F(WindowTest, StartUpWithoutCardsOrStoredImage) {
    Open();
    EXPECT_EQ("VorlaneCard", m_dlg->windowTitle().toStdString());
    EXPECT_EQ(Text(5), qobject_cast<QAbstractButton*>(m_dlg->Control(1005))->text().toStdString());
    EXPECT_EQ(Text(11),
              m_dlg->DriveList()->model()->headerData(3, Qt::Horizontal).toString().toStdString());
    EXPECT_EQ("", m_dlg->findChild<QLineEdit*>("1001")->text().toStdString());
    EXPECT_EQ("", Config("path")); // the section is created with an empty path
    EXPECT_EQ(0, m_dlg->DriveList()->GetItemCount());
    EXPECT_EQ(std::vector<std::string>{Text(21)}, Messages());
    for (int id : kCommands)
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(Enabled(1000));
    EXPECT_TRUE(Enabled(1019));
    EXPECT_FALSE(Enabled(1008));
    EXPECT_FALSE(m_dlg->Control(1012)->isVisible());
    EXPECT_TRUE(qobject_cast<QRadioButton*>(m_dlg->Control(1006))->isChecked());
    // Escape is swallowed.
    QTest::keyClick(m_dlg.get(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(m_dlg->isVisible());
}

TEST_F(WindowTest, StoredImageIsRestoredOrCleared) {
    MakeVirtualCard('E', 256 * kMiB);
    std::string good = Sample();
    std::string garbage = m_root + "/garbage.img";
    WriteFile(garbage, RandomBytes(70000, 5));
    struct Case {
        std::string stored;
        std::string shown; // edit 1001
        std::string kept;  // "path" in config.cfg afterwards
    };
    const Case cases[] = {
        {m_root + "/deleted.img", "", ""},
        {garbage, garbage, ""},
        {good, good, good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // The shipped configuration with the stored image.
        WriteFile(HomePath("config.cfg"), ReadFile(ModulePath("config.cfg")));
        WritePrivateProfileStringA("Img File", "path", c.stored.c_str(),
                                   HomePath("config.cfg").c_str());
        m_scans = 0;
        Open();
        EXPECT_EQ(c.shown, m_dlg->findChild<QLineEdit*>("1001")->text().toStdString());
        EXPECT_EQ(c.kept, Config("path"));
        // Burn is armed only by the image the library accepted.
        EXPECT_EQ(c.stored == good, Enabled(1005));
        m_dlg.reset();
    }
}

TEST_F(WindowTest, CheckBoxClicksFollowTheEnablingRules) {
    MakeVirtualCard('E', 256 * kMiB);
    Open();
    auto* list = m_dlg->DriveList();
    ASSERT_EQ(1, list->GetItemCount());
    EXPECT_EQ("1", list->GetItemText(0, 0).toStdString());
    EXPECT_EQ("E  E.card", list->GetItemText(0, 1).toStdString());
    EXPECT_EQ("255M", list->GetItemText(0, 2).toStdString()); // last block address >> 11
    EXPECT_EQ(1, list->GetCheckbox(0));
    EXPECT_EQ(Text(22) + "E ", Messages().back());
    for (int id : kCommands) // Burn waits for an accepted image
        EXPECT_EQ(id != 1005, Enabled(id)) << id;

    ClickCheckBox(0); // off: only the image and rescan buttons stay
    WaitFor([&] { return !Enabled(1005); }, 2000);
    EXPECT_EQ(0, list->GetCheckbox(0));
    EXPECT_EQ(0, m_dlg->Engine().Drives().at(0).checked);
    for (int id : kCommands)
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(Enabled(1000));
    EXPECT_TRUE(Enabled(1019));

    ClickCheckBox(0); // on again, but no image is chosen: still disabled
    QTest::qWait(100);
    EXPECT_EQ(1, m_dlg->Engine().Drives().at(0).checked);
    EXPECT_FALSE(Enabled(1005));

    ClickCheckBox(0);
    QTest::qWait(100);
    Click(1019); // an unchecked drive stays unchecked across a rescan
    ASSERT_TRUE(WaitFor([&] { return m_scans >= 2; }));
    ASSERT_EQ(1, list->GetItemCount());
    EXPECT_EQ(0, list->GetCheckbox(0));
    EXPECT_FALSE(Enabled(1010));
}

TEST_F(WindowTest, CardsAddedAndRemovedWhileTheWindowIsOpen) {
    std::string e = MakeVirtualCard('E', 256 * kMiB);
    Open();
    auto* list = m_dlg->DriveList();
    ASSERT_EQ(1, list->GetItemCount());
    MakeVirtualCard('G', 300 * kMiB);
    ASSERT_TRUE(WaitFor([&] { return list->GetItemCount() == 2; }));
    EXPECT_EQ("299M", list->GetItemText(1, 2).toStdString());
    ASSERT_EQ(0, std::remove(e.c_str()));
    ASSERT_TRUE(WaitFor([&] { return list->GetItemCount() == 1; }));
    EXPECT_EQ('G', list->GetItemText(0, 1).toStdString()[0]);
    EXPECT_EQ("1", list->GetItemText(0, 0).toStdString());
    ASSERT_EQ(0, std::remove((m_cards + "/G.card").c_str()));
    ASSERT_TRUE(WaitFor([&] { return list->GetItemCount() == 0; }));
    EXPECT_FALSE(Enabled(1010));
}

TEST_F(WindowTest, ADirectoryOfThirtyCardFiles) {
    // Every letter D-Z, and files that name no drive.
    for (char l = 'D'; l <= 'Z'; ++l)
        MakeVirtualCard(l, 8 * kMiB);
    for (const char* name : {"A.card", "AB.card", "1.card", "e.txt", ".card", "x", "Q.card.bak"})
        WriteFile(m_cards + "/" + name, "x");
    Open();
    EXPECT_EQ(23, m_dlg->DriveList()->GetItemCount());
    EXPECT_EQ("23", m_dlg->DriveList()->GetItemText(22, 0).toStdString());
}

TEST_F(WindowTest, ASecondInstanceEndsWithItsMessage) {
    Open();
    CVorlaneCardDlg second;
    EXPECT_EQ(engine::kInitAlreadyRunning, second.Initalize());
    auto boxes = m_capture.Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("The VorlaneCard Application has been runing.", boxes[0].text);
    EXPECT_FALSE(second.isVisible());
}

// Without its components the program says what is missing in a message box
// (which waits for the operator: the run is ended by the time-out).
TEST_F(WindowTest, TheProgramNamesItsMissingComponents) {
    std::string empty = MakeTempDir("gui-empty");
    std::string out;
    int rc = RunCommand("cp '" + m_bin + "/vorlanecard' '" + empty +
                            "/' && QT_QPA_PLATFORM=offscreen VORLANE_DEBUG=1 "
                            "XDG_RUNTIME_DIR='" +
                            m_root + "' VORLANE_MODULE_DIR='" + empty + "' timeout 8 '" + empty +
                            "/vorlanecard' 2>&1",
                        &out);
    EXPECT_EQ(124, rc) << out; // the box stays until it is answered
    EXPECT_NE(std::string::npos, out.find("LoadPluginCenter Error")) << out;
    EXPECT_NE(std::string::npos, out.find("cannot start (code 1105)")) << out;
    EXPECT_NE(std::string::npos, out.find(empty + "/Hubrix.so")) << out;
    RemoveTree(empty);

    // In the window's own start-up, each code names its part.
    for (int code : {engine::kInitNoPluginCenter, engine::kInitCardFunNotLoaded,
                     engine::kInitLanguageNotLoaded, engine::kInitLanguageFile}) {
        std::string text = CVorlaneCardDlg::StartupFailureText(code);
        const char* part = code == engine::kInitNoPluginCenter      ? "Hubrix.so"
                           : code == engine::kInitCardFunNotLoaded  ? "VorlaneCardFun.so"
                           : code == engine::kInitLanguageNotLoaded ? "Vocabraex.so"
                                                                    : "VorlaneCard.lan";
        EXPECT_NE(std::string::npos, text.find(part)) << text;
    }
}

TEST_F(WindowTest, BurnAndCommandChecks) {
    MakeVirtualCard('E', 256 * kMiB);
    Open();
    EXPECT_FALSE(Enabled(1005)); // no image
    EXPECT_EQ(engine::kCmdNoImage, m_dlg->Engine().Burn());
    ASSERT_EQ(1u, m_capture.Boxes().size());
    EXPECT_EQ(Text(24), m_capture.Boxes()[0].text);
    EXPECT_FALSE(m_dlg->Engine().Busy());

    // A rejected image never arms Burn: not by a check-box click, not by a
    // rescan; the engine refuses it as well, before any card is touched.
    std::string garbage = m_root + "/corrupt.img";
    WriteFile(garbage, RandomBytes(4096, 9));
    SelectImage(garbage, 1);
    EXPECT_EQ(garbage + ": this is not a VorlaneCard image (code 146)", Messages().back());
    EXPECT_EQ("", m_dlg->findChild<QLineEdit*>("1001")->text().toStdString());
    EXPECT_FALSE(Enabled(1005));
    EXPECT_TRUE(Enabled(1010));
    ClickCheckBox(0);
    ClickCheckBox(0);
    QTest::qWait(100);
    EXPECT_EQ(1, m_dlg->DriveList()->GetCheckbox(0));
    EXPECT_FALSE(Enabled(1005));
    int scans = m_scans;
    Click(1019);
    ASSERT_TRUE(WaitFor([&] { return m_scans > scans; }));
    QTest::qWait(100);
    EXPECT_FALSE(Enabled(1005));
    EXPECT_TRUE(Enabled(1010));
    m_capture.Clear();
    EXPECT_EQ(engine::kCmdNoImage, m_dlg->Engine().Burn());
    ASSERT_EQ(1u, m_capture.Boxes().size());
    EXPECT_EQ(Text(37), m_capture.Boxes()[0].text);
    EXPECT_FALSE(m_dlg->Engine().Busy());
    EXPECT_EQ(std::vector<uint8_t>(512, 0), FirstSector(m_cards + "/E.card"));

    // The first partition must leave 1024 MiB of the card.
    WriteFile(HomePath("option.cfg"), "[OPTION]\nactiveFirstPartSize = 1\nFirstPartSize = 100\n");
    SelectImage(Sample(), 0);
    m_capture.Clear();
    Click(1005);
    ASSERT_EQ(1u, m_capture.Boxes().size());
    EXPECT_NE(std::string::npos, m_capture.Boxes()[0].text.find('E')) << m_capture.Boxes()[0].text;
    EXPECT_FALSE(m_dlg->Engine().Busy());
}

TEST_F(WindowTest, TimeRecordIsSixteenBytes) {
    Open();
    m_dlg->OnBnClickedBtnUpdate();
    std::vector<uint8_t> b = ReadFile(HomePath("timstamp.tmm"));
    ASSERT_EQ(16u, b.size());
    int year = b[0] | (b[1] << 8), month = b[2] | (b[3] << 8), weekday = b[4] | (b[5] << 8);
    QDate today = QDate::currentDate();
    EXPECT_EQ(today.year(), year);
    EXPECT_EQ(today.month(), month);
    EXPECT_EQ(today.dayOfWeek() % 7, weekday);
    EXPECT_EQ(0, b[14] | (b[15] << 8));
}

// Both runs through the buttons: a product burn with a good and a too-small
// card, then a restore of both.
TEST_F(WindowTest, BurnOneGreenOneRedThenRestore) {
    std::string e = MakeVirtualCard('E', 1024 * kMiB);
    MakeVirtualCard('F', 64 * kMiB); // too small for the image
    Open();
    SelectImage(Sample(), 0);
    ASSERT_TRUE(Enabled(1005));
    Click(1005);
    EXPECT_TRUE(m_dlg->Engine().Busy());
    EXPECT_TRUE(WaitFor([&] { return !Enabled(1005); }, 10000));
    m_dlg->OnSetting(); // refused while the run is prepared
    ASSERT_FALSE(m_capture.Boxes().empty());
    EXPECT_EQ(Text(35), m_capture.Boxes().back().text);
    // Close is refused while burn threads run.
    if (WaitFor([&] { return !m_dlg->Engine().CanClose() || !m_runs.empty(); }, 60000) &&
        !m_dlg->Engine().CanClose()) {
        EXPECT_FALSE(m_dlg->TryClose());
        EXPECT_EQ(Text(15), m_capture.Boxes().back().text);
        EXPECT_TRUE(m_dlg->isVisible());
    }
    ASSERT_TRUE(WaitRuns(1));
    QTest::qWait(300); // no second end of the run arrives
    EXPECT_EQ(1u, m_runs.size());
    ASSERT_TRUE(WaitIdle());
    auto* list = m_dlg->DriveList();
    ASSERT_EQ(2, list->GetItemCount());
    EXPECT_EQ(0x00FF00u, RowColour(0));
    EXPECT_EQ(100, list->Cell(0, 3)->percent);
    EXPECT_EQ(0x0000FFu, RowColour(1));
    bool failLine = false;
    for (const std::string& line : Messages())
        failLine = failLine || line.rfind("F: ", 0) == 0;
    EXPECT_TRUE(failLine);
    for (int id : kCommands)
        EXPECT_TRUE(Enabled(id)) << id;
    EXPECT_TRUE(list->isEnabled());
    // The production record: today's counts under the message list, the
    // summary from the menu.
    auto* today = m_dlg->findChild<QLabel*>(QStringLiteral("recordToday"));
    ASSERT_NE(nullptr, today);
    EXPECT_TRUE(
        WaitFor([&] { return today->text().contains(QStringLiteral("1 done, 1 failed")); }, 10000))
        << today->text().toStdString();
    QString report;
    QTimer::singleShot(0, [&] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            if (auto* view = dialog->findChild<QPlainTextEdit*>()) report = view->toPlainText();
            dialog->reject();
        }
    });
    m_dlg->OnReport();
    EXPECT_TRUE(report.contains(QStringLiteral("2 cards: 1 done, 1 failed")))
        << report.toStdString();

    Click(1010);
    ASSERT_TRUE(WaitRuns(2));
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(m_runs[1]);
    EXPECT_TRUE(
        WaitFor([&] { return today->text().contains(QStringLiteral("3 done, 1 failed")); }, 10000))
        << today->text().toStdString();
    EXPECT_EQ(0x00FF00u, RowColour(0));
    EXPECT_EQ(0x00FF00u, RowColour(1));
    if (HaveTool("sfdisk")) {
        std::string out;
        ASSERT_EQ(0, RunCommand("sfdisk --dump '" + e + "'", &out)) << out;
        EXPECT_NE(std::string::npos, out.find("start=        2048")) << out;
        EXPECT_NE(std::string::npos, out.find("type=7")) << out;
    }
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

// Loop test through the window: restore cycles, the status line, Stop.
TEST_F(WindowTest, LoopTestCountsCyclesAndStopEndsIt) {
    MakeVirtualCard('E', 64 * kMiB);
    Open();
    m_dlg->Engine().SetLoopPause(50);
    auto* status = m_dlg->findChild<QLabel*>("1016");

    WriteFile(HomePath("loop.txt"), "2\n");
    Click(1010);
    ASSERT_TRUE(WaitFor([&] { return m_dlg->Control(1012)->isVisible(); }, 10000));
    ASSERT_TRUE(WaitRuns(2));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ("Loop Test (2/2) success(2)", status->text().toStdString());
    EXPECT_FALSE(m_dlg->Control(1012)->isVisible());

    WriteFile(HomePath("loop.txt"), "3\n");
    Click(1010);
    ASSERT_TRUE(WaitFor([&] { return m_dlg->Control(1012)->isVisible(); }, 10000));
    Click(1012); // the current cycle finishes, no further one starts
    EXPECT_FALSE(m_dlg->Control(1012)->isVisible());
    ASSERT_TRUE(WaitRuns(3));
    ASSERT_TRUE(WaitIdle());
    QTest::qWait(300);
    EXPECT_EQ(3u, m_runs.size());
    // Stopped before the first cycle ended: the line keeps its text from the start.
    EXPECT_EQ("", status->text().toStdString());
    EXPECT_TRUE(Enabled(1010));
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

const int kAllCommands[] = {1000, 1005, 1019, 1006, 1007, 1010, 1013, 1014};

// Two cards burned through the buttons, first as product cards, then as
// startup cards: both rows green after each run, the per-card message lines
// in order, and the commands locked while the cards are written.
TEST_F(WindowTest, TwoCardsBurnedAsProductThenStartupCards) {
    MakeVirtualCard('E', 1024 * kMiB);
    MakeVirtualCard('F', 1024 * kMiB);
    Open();
    SelectImage(Sample(), 0);
    auto* list = m_dlg->DriveList();
    ASSERT_EQ(2, list->GetItemCount());

    struct Run {
        int radio;
        engine::CardKind kind;
    };
    const Run runs[] = {{1006, engine::CardKind::Product}, {1007, engine::CardKind::Startup}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.radio);
        Click(run.radio);
        ASSERT_TRUE(qobject_cast<QRadioButton*>(m_dlg->Control(run.radio))->isChecked());
        size_t before = m_runs.size();
        Click(1005);
        // A row in the running colour means cards are being written: then
        // every command and the list are locked. A run may be over before
        // such a row is seen; the check is then skipped.
        bool sawRunning = false;
        std::set<int> enabledWhileRunning;
        ASSERT_TRUE(WaitFor(
            [&] {
                if (m_runs.size() > before) return true;
                bool running = false;
                for (int row = 0; row < list->GetItemCount(); ++row)
                    running = running || RowColour(row) == engine::kColourRunning;
                if (running) {
                    sawRunning = true;
                    for (int id : kAllCommands)
                        if (Enabled(id)) enabledWhileRunning.insert(id);
                    if (list->isEnabled()) enabledWhileRunning.insert(1004);
                }
                return false;
            },
            240000));
        EXPECT_TRUE(enabledWhileRunning.empty()) << ::testing::PrintToString(enabledWhileRunning);
        if (!sawRunning) std::printf("[ INFO ] the run ended before a running row was seen\n");
        ASSERT_TRUE(WaitIdle());
        QApplication::processEvents();
        ASSERT_EQ(before + 1, m_runs.size());
        EXPECT_TRUE(m_runs.back());
        EXPECT_EQ(run.kind, m_dlg->Engine().Kind());

        ASSERT_EQ(2, list->GetItemCount());
        for (int row = 0; row < 2; ++row) {
            for (int column = 1; column <= 3; ++column)
                EXPECT_EQ(engine::kColourDone, list->Cell(row, column)->background)
                    << row << "/" << column;
            EXPECT_EQ(100, list->Cell(row, 3)->percent) << row;
        }
        for (int id : kAllCommands)
            EXPECT_TRUE(Enabled(id)) << "after the run: " << id;
        EXPECT_TRUE(list->isEnabled());

        // The message list was cleared at the start of the run; each card's
        // lines open with the start and end with the end of its burn, and
        // progress and the final "100%" leave no line.
        std::vector<std::string> lines = Messages();
        for (char letter : {'E', 'F'}) {
            SCOPED_TRACE(letter);
            std::string prefix = std::string(1, letter) + ": ";
            std::vector<std::string> own;
            for (const std::string& line : lines)
                if (line.rfind(prefix, 0) == 0) own.push_back(line.substr(prefix.size()));
            ASSERT_GE(own.size(), 2u) << ::testing::PrintToString(lines);
            auto start = std::find(own.begin(), own.end(), "Start Burning...");
            auto end = std::find(own.begin(), own.end(), "Burn End...");
            ASSERT_NE(own.end(), start) << ::testing::PrintToString(lines);
            ASSERT_NE(own.end(), end) << ::testing::PrintToString(lines);
            EXPECT_LT(start - own.begin(), end - own.begin());
            for (const std::string& text : own)
                EXPECT_TRUE(text.empty() || text.back() != '%') << text;
        }
    }

    // Codes 30 and 50 stay out of the message list; code 40 and the failure
    // code 60 are shown as "%c: %s" (the finished row keeps its colour).
    struct Event {
        int code;
        const char* text;
        bool shown;
    };
    const Event events[] = {{30, "code thirty", false},
                            {50, "code fifty", false},
                            {40, "code forty", true},
                            {60, "code sixty", true}};
    for (const Event& event : events)
        m_dlg->Engine().MessageCallBackFunc('F', event.text, event.code);
    auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    WaitFor([&] { return has(Messages(), "F: code sixty"); }, 10000);
    std::vector<std::string> lines = Messages();
    for (const Event& event : events)
        EXPECT_EQ(event.shown, has(lines, std::string("F: ") + event.text)) << event.code;
    EXPECT_EQ(engine::kColourDone, RowColour(1));
}

// A loop test of three burn cycles: the status line after each cycle, the
// card kind alternating product -> startup -> product, Stop hidden at the end.
TEST_F(WindowTest, LoopTestOfThreeBurnCyclesAlternatesTheKind) {
    MakeVirtualCard('E', 1024 * kMiB);
    Open();
    SelectImage(Sample(), 0);
    m_dlg->Engine().SetLoopPause(50);
    auto* status = m_dlg->findChild<QLabel*>("1016");
    auto* product = qobject_cast<QRadioButton*>(m_dlg->Control(1006));
    auto* startup = qobject_cast<QRadioButton*>(m_dlg->Control(1007));
    ASSERT_TRUE(product->isChecked());

    // What the window shows when each cycle has ended: the status line, the
    // kind radio, and the kind the engine burned with (its next-kind mark:
    // -1 after a product cycle, 0 after a startup cycle).
    struct Seen {
        std::string status;
        bool product;
        bool startup;
        int nextKind;
    };
    std::vector<Seen> seen;
    QObject receiver; // ends the connection with the test's locals
    QObject::connect(m_dlg.get(), &CVorlaneCardDlg::RunFinished, &receiver, [&](bool) {
        seen.push_back({status->text().toStdString(), product->isChecked(), startup->isChecked(),
                        m_dlg->Engine().Loop().nextKind});
    });

    WriteFile(HomePath("loop.txt"), "3");
    Click(1005);
    ASSERT_TRUE(
        WaitFor([&] { return m_dlg->Control(1012)->isVisible() || !m_runs.empty(); }, 10000));
    ASSERT_TRUE(WaitRuns(3));
    ASSERT_TRUE(WaitIdle());
    QTest::qWait(300); // no fourth cycle starts
    EXPECT_EQ(3u, m_runs.size());
    ASSERT_EQ(3u, seen.size());
    const Seen expected[] = {{"Loop Test (1/3) success(1)", true, false, -1},
                             {"Loop Test (2/3) success(2)", false, true, 0},
                             {"Loop Test (3/3) success(3)", true, false, -1}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_TRUE(m_runs[i]);
        EXPECT_EQ(expected[i].status, seen[i].status);
        EXPECT_EQ(expected[i].product, seen[i].product);
        EXPECT_EQ(expected[i].startup, seen[i].startup);
        EXPECT_EQ(expected[i].nextKind, seen[i].nextKind);
    }
    EXPECT_EQ("Loop Test (3/3) success(3)", status->text().toStdString());
    EXPECT_FALSE(m_dlg->Control(1012)->isVisible());
    EXPECT_EQ(engine::kColourDone, RowColour(0));
    for (int id : kAllCommands)
        EXPECT_TRUE(Enabled(id)) << id;
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

// Holds chosen burn threads at a phase (0: before the library's BurnCard,
// 1: after it returned) until released. The state is shared with the hook:
// a burn thread keeps its copy of the hook after the gate is gone.
class ThreadGate {
  public:
    ThreadGate(engine::BurnEngine& engine, const std::string& letters, int phase)
        : m_engine(engine), m_state(std::make_shared<State>()) {
        auto state = m_state;
        engine.SetBurnThreadHook([state, letters, phase](char letter, int at) {
            if (at != phase || letters.find(letter) == std::string::npos) return;
            std::unique_lock<std::mutex> lock(state->lock);
            ++state->held;
            state->wake.wait(lock, [&] { return state->open; });
        });
    }
    ~ThreadGate() {
        Open();
        m_engine.SetBurnThreadHook(nullptr);
    }
    int Held() {
        std::lock_guard<std::mutex> lock(m_state->lock);
        return m_state->held;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->open = true;
        m_state->wake.notify_all();
    }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        int held = 0;
        bool open = false;
    };
    engine::BurnEngine& m_engine;
    std::shared_ptr<State> m_state;
};

// A restore's membership is fixed at its start: a drive unticked while its
// thread runs still ends the run, and the drive list is locked meanwhile.
TEST_F(WindowTest, ARestoreEndsWhateverTheCheckBoxesDoMeanwhile) {
    MakeVirtualCard('E', 64 * kMiB);
    MakeVirtualCard('F', 64 * kMiB);
    Open();
    auto* list = m_dlg->DriveList();
    ASSERT_EQ(2, list->GetItemCount());
    {
        ThreadGate gate(m_dlg->Engine(), "E", 0);
        Click(1010);
        ASSERT_TRUE(WaitFor([&] { return gate.Held() == 1; }, 60000));
        QApplication::processEvents();
        EXPECT_FALSE(list->isEnabled()); // locked as during a burn
        ClickCheckBox(0);
        EXPECT_EQ(1, list->GetCheckbox(0));
        // What an unlocked list did: the running drive loses its tick.
        ASSERT_TRUE(m_dlg->Engine().SetChecked('E', false));
        ASSERT_TRUE(m_dlg->Engine().SetChecked('F', false));
        EXPECT_TRUE(m_runs.empty());
    }
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(m_runs[0]);
    EXPECT_EQ(engine::DriveState::Done, m_dlg->Engine().Drives().at(0).state);
    EXPECT_EQ(engine::DriveState::Done, m_dlg->Engine().Drives().at(1).state);
    EXPECT_TRUE(list->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return Enabled(1019) && Enabled(1000); }, 5000));
    // Not stuck: hot-plug is served again.
    MakeVirtualCard('G', 64 * kMiB);
    EXPECT_TRUE(WaitFor([&] { return list->GetItemCount() == 3; }));
}

// A card inserted while the run ends (the last thread still returning) is
// listed once the engine is idle.
TEST_F(WindowTest, ACardInsertedDuringARunIsListedAfterIt) {
    MakeVirtualCard('E', 64 * kMiB);
    Open();
    auto* list = m_dlg->DriveList();
    {
        ThreadGate gate(m_dlg->Engine(), "E", 1);
        Click(1010);
        ASSERT_TRUE(WaitFor([&] { return gate.Held() == 1 && !m_runs.empty(); }, 60000));
        EXPECT_TRUE(m_dlg->Engine().Busy());
        MakeVirtualCard('G', 64 * kMiB);
        QTest::qWait(800); // the hot-plug settle time has passed: the rescan is pending
        EXPECT_EQ(1, list->GetItemCount());
    }
    EXPECT_TRUE(WaitFor([&] { return list->GetItemCount() == 2; }, 10000));
}

// Burn and Restore are disabled while the engine is busy, including the
// pause between loop cycles; pressed anyway, they say why.
TEST_F(WindowTest, CommandsAreLockedWhileTheNextLoopCycleIsPending) {
    MakeVirtualCard('E', 64 * kMiB);
    Open();
    SelectImage(Sample(), 0);
    m_dlg->Engine().SetLoopPause(60000);
    WriteFile(HomePath("loop.txt"), "2\n");
    Click(1010);
    ASSERT_TRUE(WaitRuns(1));
    QTest::qWait(400);
    EXPECT_TRUE(m_dlg->Engine().Busy());
    EXPECT_FALSE(Enabled(1005));
    EXPECT_FALSE(Enabled(1010));
    m_capture.Clear();
    m_dlg->OnBnClickedBtnRestore();
    m_dlg->OnBnClickedBtnBurn();
    ASSERT_EQ(2u, m_capture.Boxes().size());
    EXPECT_EQ(Text(36), m_capture.Boxes()[0].text);
    EXPECT_EQ(Text(36), m_capture.Boxes()[1].text);
    Click(1012); // Stop ends the pause: the window is idle again
    ASSERT_TRUE(WaitFor([&] { return Enabled(1005) && Enabled(1010); }, 10000));
    EXPECT_FALSE(m_dlg->Engine().Busy());
    EXPECT_EQ(1u, m_runs.size());
    // The next ordinary run leaves no loop line behind.
    std::remove(HomePath("loop.txt").c_str());
    EXPECT_EQ("Loop Test (1/2) success(1)",
              m_dlg->findChild<QLabel*>("1016")->text().toStdString());
    Click(1010);
    ASSERT_TRUE(WaitRuns(2));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ("", m_dlg->findChild<QLabel*>("1016")->text().toStdString());
}

// A restore whose card fails (here: the failure arrives before the library's
// own result, as a failed preparation reports it) is red with its reason,
// in the row's tooltip and in the run summary.
TEST_F(WindowTest, AFailedRestoreIsRedWithItsReason) {
    MakeVirtualCard('E', 64 * kMiB);
    MakeVirtualCard('F', 64 * kMiB);
    Open();
    const char* reason = "F: preparing the card failed: mkfs.exfat exited with 1";
    m_dlg->Engine().SetBurnThreadHook([&](char letter, int phase) {
        if (letter == 'F' && phase == 0)
            m_dlg->Engine().MessageCallBackFunc('F', reason, CardMessageFailed);
    });
    Click(1010);
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitIdle());
    m_dlg->Engine().SetBurnThreadHook(nullptr);
    EXPECT_EQ(engine::kColourDone, RowColour(0));
    EXPECT_EQ(engine::kColourFailed, RowColour(1));
    std::string shown = reason + 3; // the letter is not doubled
    auto lines = Messages();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "F: " + shown))
        << ::testing::PrintToString(lines);
    for (const std::string& line : lines)
        EXPECT_EQ(std::string::npos, line.find("F: F:")) << line;
    EXPECT_NE(-1, m_dlg->DriveList()->Cell(1, 1)->toolTip.indexOf(QString::fromStdString(shown)));
    EXPECT_EQ("1 done, 1 failed (F: " + shown + ")",
              m_dlg->findChild<QLabel*>("summary")->text().toStdString());
}

// Between the flush and the read-back of card F: a byte of its boot
// partition changes on the card, as a card that loses a write would show it.
void FlipBehindTheRecord(char letter, void* context) {
    if (letter != 'F') return;
    const auto* path = static_cast<const std::string*>(context);
    const off_t offset = (40960 + 32768) * 512 + 1024 * 1024 + 3;
    int fd = open(path->c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char b = 0;
    ASSERT_EQ(1, pread(fd, &b, 1, offset));
    b ^= 0x01;
    ASSERT_EQ(1, pwrite(fd, &b, 1, offset));
    close(fd);
}

// The read-back as the rows show it: "verifying" in its own fill while the
// library reads the cards back, then green for the card that came back
// right and red, with the sector named, for the one that did not.
TEST_F(WindowTest, TheProbeAndTheReadBackShowInTheRowsAndAFailedOneNamesTheSector) {
    MakeVirtualCard('E', 1024 * kMiB);
    std::string f = MakeVirtualCard('F', 1024 * kMiB);
    Open();
    SelectImage(Sample(), 0);
    Click(1006);
    auto* list = m_dlg->DriveList();
    ASSERT_EQ(2, list->GetItemCount());
    // Every state the progress cells pass through, as the window updates them.
    struct Seen {
        QString text;
        int64_t fill;
        int percent;
        uint32_t row;
    };
    std::vector<Seen> seen[2];
    QColor painted; // the bar of E as drawn, once the read-back is under way
    auto c = QObject::connect(
        list->Model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& index) {
            if (index.column() != 3 || index.row() > 1) return;
            const gui::XCell* cell = list->Cell(index.row(), 3);
            seen[index.row()].push_back(
                {cell->progressText, cell->progressFill, cell->percent, RowColour(index.row())});
            if (index.row() == 0 && !painted.isValid() && cell->percent >= 20 &&
                cell->progressText.startsWith(QStringLiteral("verifying"))) {
                QRect r = list->visualRect(list->Model()->index(0, 3));
                painted = list->viewport()->grab().toImage().pixelColor(r.left() + 4, r.top() + 3);
            }
        });
    VpSetVerifyHook(FlipBehindTheRecord, &f);
    Click(1005);
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitIdle());
    VpSetVerifyHook(nullptr, nullptr);
    QObject::disconnect(c);

    const char letters[] = {'E', 'F'};
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(letters[row]);
        // The write's bar, then the read-back's from 0 in its own colour;
        // the phase text is never shown in the writing fill.
        auto first = std::find_if(seen[row].begin(), seen[row].end(), [](const Seen& s) {
            return s.text.startsWith(QStringLiteral("verifying"));
        });
        ASSERT_NE(seen[row].end(), first);
        // Before the first write the capacity probe shows in its own fill.
        auto probed = std::find_if(seen[row].begin(), first, [](const Seen& s) {
            return s.text == QStringLiteral("probing capacity");
        });
        ASSERT_NE(first, probed);
        EXPECT_EQ(int64_t(engine::kColourProbing), probed->fill);
        EXPECT_EQ(QStringLiteral("verifying"), first->text);
        EXPECT_EQ(engine::kColourRunning, first->row);
        EXPECT_TRUE(std::any_of(seen[row].begin(), first,
                                [](const Seen& s) { return s.fill == -1 && s.percent >= 90; }));
        bool fromZero = false, climbing = false;
        for (const Seen& s : seen[row]) {
            if (s.text.startsWith(QStringLiteral("verifying"))) {
                EXPECT_EQ(int64_t(engine::kColourVerifying), s.fill) << s.text.toStdString();
            }
            fromZero = fromZero || (s.fill >= 0 && s.percent == 0);
            climbing = climbing || (s.percent > 0 && s.percent < 100 &&
                                    s.text == QStringLiteral("verifying %1%").arg(s.percent));
        }
        EXPECT_TRUE(fromZero);
        EXPECT_TRUE(climbing);
        // The end: the usual fill and no phase text.
        const gui::XCell* cell = list->Cell(row, 3);
        EXPECT_EQ(-1, cell->progressFill);
        EXPECT_TRUE(cell->progressText.isEmpty()) << cell->progressText.toStdString();
    }
    EXPECT_EQ(gui::FromColorRef(engine::kColourVerifying), painted);
    EXPECT_EQ(engine::kColourDone, RowColour(0));
    EXPECT_EQ(100, list->Cell(0, 3)->percent);
    EXPECT_EQ(engine::kColourFailed, RowColour(1));

    const std::string reason = "verify: sector 75776 (boot) differs from what was written";
    auto lines = Messages();
    for (const char* line : {"E: verifying", "E: verified", "F: verifying"})
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line))
            << line << ::testing::PrintToString(lines);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "F: " + reason))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), "F: verified"));
    EXPECT_NE(-1, list->Cell(1, 3)->toolTip.indexOf(QString::fromStdString(reason)))
        << list->Cell(1, 3)->toolTip.toStdString();
    EXPECT_EQ("1 done, 1 failed (F: " + reason + ")",
              m_dlg->findChild<QLabel*>("summary")->text().toStdString());
}

// The small things an operator sees: the icon, built-in texts without the
// language file, the updater's absence, progress with rate and time left.
TEST_F(WindowTest, BuiltInTextsIconUpdaterAndProgressText) {
    // A program directory without "VorlaneCard.lan".
    std::string dir = MakeTempDir("gui-nolan");
    std::string out;
    ASSERT_EQ(0, RunCommand("for f in '" + m_bin +
                                "'/*; do [ \"${f##*/}\" = VorlaneCard.lan ] || "
                                "ln -s \"$f\" '" +
                                dir + "/'; done",
                            &out))
        << out;
    setenv("VORLANE_MODULE_DIR", dir.c_str(), 1);
    MakeVirtualCard('E', 64 * kMiB);
    Open();
    EXPECT_EQ("VorlaneCard", m_dlg->windowTitle().toStdString());
    EXPECT_EQ("Burn", qobject_cast<QAbstractButton*>(m_dlg->Control(1005))->text().toStdString());
    EXPECT_EQ("Restore card",
              qobject_cast<QAbstractButton*>(m_dlg->Control(1010))->text().toStdString());
    for (int column = 0; column < 4; ++column)
        EXPECT_FALSE(
            m_dlg->DriveList()->model()->headerData(column, Qt::Horizontal).toString().isEmpty())
            << column;
    for (int id = 0; id <= 41; ++id)
        EXPECT_FALSE(Text(id).empty()) << id;
    EXPECT_EQ(Text(22) + "E ", Messages().back());

    EXPECT_FALSE(m_dlg->windowIcon().pixmap(32, 32).isNull()); // needs the Qt SVG plug-in

    m_capture.Clear();
    Click(1014);
    ASSERT_EQ(1u, m_capture.Boxes().size());
    EXPECT_NE(std::string::npos, m_capture.Boxes()[0].text.find(dir + "/Newelt"))
        << m_capture.Boxes()[0].text;

    // Progress of a card being written: rate and time left once a second has passed.
    auto& engine = m_dlg->Engine();
    engine.MessageCallBackFunc('E', "0", CardMessageProgress);
    QTest::qWait(1100);
    engine.MessageCallBackFunc('E', "25%", CardMessageProgress);
    ASSERT_TRUE(WaitFor([&] { return m_dlg->DriveList()->Cell(0, 3)->percent == 25; }, 5000));
    QString label = m_dlg->DriveList()->Cell(0, 3)->progressText;
    EXPECT_TRUE(label.startsWith(QStringLiteral("25%"))) << label.toStdString();
    EXPECT_TRUE(label.endsWith(QStringLiteral("left"))) << label.toStdString();
    engine.MessageCallBackFunc('E', "done", CardMessageDone);
    ASSERT_TRUE(WaitFor([&] { return m_dlg->DriveList()->Cell(0, 3)->percent == 100; }, 5000));
    EXPECT_TRUE(m_dlg->DriveList()->Cell(0, 3)->progressText.isEmpty());
    m_dlg.reset();
    RemoveTree(dir);
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

// Answers every confirmation dialog that opens, through its widgets.
struct ConfirmAnswer {
    bool ok = false;
    bool dontAsk = false;
    int shown = 0;
    std::vector<QStringList> rows;
};

void AnswerConfirmations(QObject* owner, ConfirmAnswer* answer) {
    auto* timer = new QTimer(owner);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [answer] {
        auto* dialog = qobject_cast<gui::CConfirmDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        ++answer->shown;
        answer->rows.clear();
        auto* disks = dialog->findChild<QTreeWidget*>("disks");
        for (int i = 0; disks && i < disks->topLevelItemCount(); ++i) {
            QStringList row;
            for (int c = 0; c < disks->columnCount(); ++c)
                row << disks->topLevelItem(i)->text(c);
            answer->rows.push_back(row);
        }
        if (answer->dontAsk)
            QTest::keyClick(dialog->findChild<QCheckBox*>("dontAsk"), Qt::Key_Space);
        auto* box = dialog->findChild<QDialogButtonBox*>();
        QTest::mouseClick(box->button(answer->ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel),
                          Qt::LeftButton);
    });
    timer->start();
}

// A run that includes a block device (a loop device here, with a mounted
// file system) asks once, listing it; virtual cards are not listed.
TEST_F(WindowTest, RunsOnBlockDevicesAreConfirmedOnce) {
    if (geteuid() != 0 || !HaveTool("losetup")) GTEST_SKIP() << "needs root and losetup";
    std::string backing = m_root + "/loop.img", out;
    WriteFile(backing, "");
    ASSERT_EQ(0, truncate(backing.c_str(), 64 * kMiB));
    if (RunCommand("losetup -f --show '" + backing + "'", &out) != 0)
        GTEST_SKIP() << "no loop device: " << out;
    std::string loop = out.substr(0, out.find('\n'));
    std::string mnt = m_root + "/mnt";
    mkdir(mnt.c_str(), 0755);
    bool mounted =
        RunCommand("mkfs.ext4 -q -F " + loop + " && mount " + loop + " '" + mnt + "'", &out) == 0;
    struct Cleanup {
        std::string loop, mnt;
        ~Cleanup() {
            VpDriveUnassign('G');
            RunCommand("umount '" + mnt + "' 2>/dev/null; losetup -d " + loop);
        }
    } cleanup{loop, mnt};
    ASSERT_EQ('G', VpDriveAssign('G', loop.c_str())); // the loop device as drive G
    MakeVirtualCard('E', 64 * kMiB);
    Open();
    ASSERT_EQ(2, m_dlg->DriveList()->GetItemCount());
    if (mounted) {
        EXPECT_EQ(std::vector<std::string>{mnt}, gui::MountedFileSystems(loop));
    }

    ConfirmAnswer answer; // first: Cancel
    AnswerConfirmations(m_dlg.get(), &answer);
    Click(1010);
    EXPECT_EQ(1, answer.shown);
    ASSERT_EQ(1u, answer.rows.size()); // only the block device
    EXPECT_EQ("G:", answer.rows[0][0].toStdString());
    EXPECT_EQ(loop, answer.rows[0][1].toStdString());
    EXPECT_EQ("63 MiB", answer.rows[0][3].toStdString());
    if (mounted) {
        EXPECT_EQ(gui::FillString(Text(41), mnt), answer.rows[0][4].toStdString());
    }
    QTest::qWait(200);
    EXPECT_FALSE(m_dlg->Engine().Busy());
    EXPECT_TRUE(m_runs.empty());
    if (mounted) {
        EXPECT_EQ(1u, gui::MountedFileSystems(loop).size()) << "nothing was unmounted";
    }

    answer.ok = true; // then: go on, and don't ask again
    answer.dontAsk = true;
    Click(1010);
    EXPECT_EQ(2, answer.shown);
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(m_runs[0]);
    EXPECT_TRUE(gui::MountedFileSystems(loop).empty());

    Click(1010); // not asked again in this session
    ASSERT_TRUE(WaitRuns(2));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(2, answer.shown);
}

TEST_F(WindowTest, MountedFileSystemsFollowTheDeviceAndItsPartitions) {
    std::string mounts = m_root + "/mounts";
    WriteFile(mounts, "/dev/sdx1 /media/a\\040b vfat rw 0 0\n"
                      "/dev/sdx /mnt/whole ext4 rw 0 0\n"
                      "/dev/sdxy1 /mnt/other ext4 rw 0 0\n"
                      "/dev/loop93p2 /mnt/lp ext4 rw 0 0\n"
                      "/dev/loop931 /mnt/notours ext4 rw 0 0\n"
                      "tmpfs /tmp tmpfs rw 0 0\n");
    EXPECT_EQ((std::vector<std::string>{"/media/a b", "/mnt/whole"}),
              gui::MountedFileSystems("/dev/sdx", mounts));
    EXPECT_EQ(std::vector<std::string>{"/mnt/lp"}, gui::MountedFileSystems("/dev/loop93", mounts));
}

// Dropping one image file on the window selects it as the Firmware button does.
TEST_F(WindowTest, DroppingAnImageFileSelectsIt) {
    MakeVirtualCard('E', 64 * kMiB);
    Open();
    std::string image = Sample();
    auto drop = [&](const QList<QUrl>& urls) {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(m_dlg.get(), &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent event(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_dlg.get(), &event);
        return event.isAccepted();
    };
    QUrl file = QUrl::fromLocalFile(QString::fromStdString(image));
    EXPECT_FALSE(drop({file, file}));                                          // two files
    EXPECT_FALSE(drop({QUrl::fromLocalFile(QString::fromStdString(m_root))})); // a folder
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.org/a.img"))}));
    EXPECT_FALSE(Enabled(1005));

    int result = -1;
    QObject::connect(m_dlg.get(), &CVorlaneCardDlg::ImageChecked, [&](int r) { result = r; });
    ASSERT_TRUE(drop({file}));
    ASSERT_TRUE(WaitFor([&] { return result != -1; }, 60000));
    EXPECT_EQ(0, result);
    EXPECT_EQ(image, m_dlg->findChild<QLineEdit*>("1001")->text().toStdString());
    EXPECT_TRUE(WaitFor([&] { return Enabled(1005); }, 5000));
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

// A card whose preparation fails is red with its reason; the run waits for
// the other card and ends once.
TEST_F(WindowTest, APreparationFailureEndsTheRunOnceWithTheOthers) {
    MakeVirtualCard('E', 2 * kMiB); // too small for an exFAT partition
    MakeVirtualCard('F', 64 * kMiB);
    Open();
    Click(1010);
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitIdle());
    QTest::qWait(300);
    EXPECT_EQ(1u, m_runs.size());
    EXPECT_EQ(engine::kColourFailed, RowColour(0));
    EXPECT_EQ(engine::kColourDone, RowColour(1));
    std::string summary = m_dlg->findChild<QLabel*>("summary")->text().toStdString();
    EXPECT_EQ(0u, summary.rfind("1 done, 1 failed (E: preparing the card failed: ", 0)) << summary;
    EXPECT_TRUE(Enabled(1010));
}

} // namespace
} // namespace vorlane::test
