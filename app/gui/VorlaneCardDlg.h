// CVorlaneCardDlg: the main window, a view over the burn engine. Engine
// reports arrive on any thread and are queued to the GUI thread; the engine
// window is served on the GUI thread, so WM_CARD_NOTIFY reaches the
// library's MessageCallBack there.
#pragma once

#include "BurnEngine.h"
#include "XListCtrl.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;
class QTreeWidget;
class QMenu;

namespace vorlane::gui {

class HotPlug;

class CVorlaneCardDlg : public QDialog, public engine::BurnObserver {
    Q_OBJECT
  public:
    explicit CVorlaneCardDlg(QWidget* parent = nullptr);
    ~CVorlaneCardDlg() override;

    // Loads the components (engine Initalize), serves the engine window on
    // the GUI thread, sets the language texts, shows the stored image and
    // requests the first scan. 0 or the engine's start-up code.
    int Initalize();

    engine::BurnEngine& Engine() { return *m_engine; }
    CXListCtrl* DriveList() const { return m_driveList; }
    QTreeWidget* MessageList() const { return m_messageList; }
    QWidget* Control(int id) const;
    QString Text(int id) const;

    // Commands (the buttons call these).
    void OnBnClickedBtnImage();
    // Image selection without the file dialog (also used by it). The
    // library's check runs on a worker; ImageChecked reports the result.
    void SelectImage(const QString& path);
    void OnBnClickedBtnBurn();
    void OnBnClickedBtnRestore();
    void OnBnClickedBtnStop();
    void OnBnClickedBtnClear();
    void OnBnClickedBtnGetDrives();
    void OnBnClickedBtnHelp();
    void OnBnClickedBtnUpdate();
    void OnAbout();
    void OnSetting();
    // The ☰ menu's Report: the production record's summary.
    void OnReport();
    // The close rule: closes when no burn thread runs, else shows text 15.
    bool TryClose();

    // Writes the 16-byte time record "timstamp.tmm" into `path`.
    static bool WriteTimeRecord(const std::string& path);

    // What the operator reads when the components cannot be loaded: names
    // the missing part for a start-up code of the engine.
    static std::string StartupFailureText(int code);
    // The run summary of the status line, e.g. "4 done, 1 failed (G: reason)";
    // empty before the first run.
    QString RunSummary() const;
    // Asks before a run that writes block devices; true to go on.
    bool ConfirmBlockDevices();

  signals:
    void ImageChecked(int result);
    void RunFinished(bool success);
    void ScanDone(const QString& letters);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    // BurnObserver (any thread): each queues its update to the GUI thread.
    void DriveListChanged(const std::vector<engine::DriveRecord>& records) override;
    void RowChanged(const engine::DriveRecord& record) override;
    void Progress(char letter, int percent) override;
    void AddMessage(const std::string& line) override;
    void MessagesCleared() override;
    void CommandsEnabled(bool enable) override;
    void ControlEnabled(int id, bool enable) override;
    void StatusLine(const std::string& text) override;
    void KindChanged(engine::CardKind kind) override;
    void RunEnded(bool success) override;
    void ScanFinished(const std::string& letters) override;
    void CardRecorded(char letter) override;

    void BuildLayout();
    void SetCaptions();
    void ShowDrives(const std::vector<engine::DriveRecord>& records);
    void PaintRow(const engine::DriveRecord& record);
    int RowOf(char letter) const;
    void OnDriveListClicked(int row, int column);
    void OnRescanWanted();
    void ShowImagePath(const QString& path);
    // Applies the wanted states of the command controls, with Burn only
    // while an accepted image is loaded and Burn and Restore only while the
    // engine is idle; starts a pending rescan once it is.
    void ApplyCommandState();
    void SetWanted(int id, bool enable);
    void ShowProgressText(int row, char letter, int percent);
    // For tests that drive the program from outside (X events): with
    // VORLANE_CONTROL_MAP set, the screen rectangles and states of the
    // controls, the run count and the summary are written to that file.
    void WriteControlMap();
    template <typename F> void Queue(F&& f);

    std::unique_ptr<engine::BurnEngine> m_engine;
    std::map<int, QWidget*> m_controls;
    QPushButton* m_btnImage;
    QLineEdit* m_editImage;
    CXListCtrl* m_driveList;
    QRadioButton* m_radioProduct;
    QRadioButton* m_radioStartup;
    QRadioButton* m_radioKey;
    QPushButton* m_btnStop;
    QTreeWidget* m_messageList;
    QLabel* m_status;
    QLabel* m_summary;
    QLabel* m_today; // today's counts of this station, under the message list
    QToolButton* m_menuButton;
    QMenu* m_menu;
    HotPlug* m_hotPlug;
    std::vector<char> m_rowLetters;
    std::thread m_imageThread;
    bool m_rescanPending = false;
    bool m_allowClose = false;
    bool m_dontConfirm = false;   // "don't ask again" for this session
    std::map<int, bool> m_wanted; // command states as the engine asked for them
    QTimer m_busyPoll;            // re-applies the command states until the engine is idle
    std::map<char, QElapsedTimer> m_writeClock; // per drive, from its first progress
    std::map<char, bool> m_verifying;           // per drive: its read-back runs
    std::map<char, bool> m_probing;             // per drive: its capacity probe runs
    int m_runCount = 0;
};

} // namespace vorlane::gui
