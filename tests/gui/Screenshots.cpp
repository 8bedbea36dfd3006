// The confirmation dialog for the documentation, on a loop device given to
// the window as drive G in-process (the program itself lists every loop
// device of the machine, which makes a poor picture on a shared machine):
//   VORLANE_SCREENSHOT_DIR=docs xvfb-run build/tests/gui_screenshots
// (as root; the other screenshots come from the XvfbWindowTest.sh run).
#include "ConfirmDialog.h"
#include "GuiTestSupport.h"
#include "VorlaneCardDlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using vorlane::gui::CConfirmDialog;
using vorlane::gui::CVorlaneCardDlg;
using vorlane::test::WaitFor;

namespace {

// Runs a shell command through popen and returns its standard output with trailing newlines
// removed. It returns an empty string when popen fails or the command exits non-zero, so callers
// treat an empty result as failure, as main does with the losetup output.
std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p))
        out += buffer;
    // A non-zero exit discards whatever output was already read.
    if (pclose(p) != 0) return std::string();
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const char* outDir = std::getenv("VORLANE_SCREENSHOT_DIR");
    std::string out = outDir ? outDir : ".";
    char tmpl[] = "/tmp/vorlane-shots-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string home = root + "/home", cards = root + "/cards", mnt = root + "/mnt";
    for (const std::string& d : {home, cards, mnt})
        mkdir(d.c_str(), 0755);
    setenv("VORLANE_HOME", home.c_str(), 1);
    setenv("VORLANE_CARDS_DIR", cards.c_str(), 1);
    setenv("VORLANE_CARDS_ONLY", "1", 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    setenv("VORLANE_MODULE_DIR", VORLANE_BIN_DIR, 1);
    VpEnterWorkDir();
    std::string card = cards + "/E.card";
    Run("touch '" + card + "'");
    // The card file is sized to 1024 MiB (1024 << 20 bytes) by truncation, so no data is written
    // into it.
    if (truncate(card.c_str(), 1024ll << 20) != 0) return 1;
    std::string backing = root + "/loop.img";
    std::string loop =
        Run("truncate -s 256M '" + backing + "' && losetup -f --show '" + backing + "'");
    if (loop.empty()) return std::fprintf(stderr, "no loop device\n"), 1;
    // The result is not checked, so the picture is taken whether or not the file system got
    // mounted.
    Run("mkfs.ext4 -q -F " + loop + " && mount " + loop + " '" + mnt + "' && echo ok");
    int result = 1;
    {
        CVorlaneCardDlg dlg;
        // The picture is taken only when the window starts up (Initalize returns 0) and the loop
        // device is accepted as drive G.
        if (dlg.Initalize() == 0 && VpDriveAssign('G', loop.c_str()) == 'G') {
            int scans = 0;
            QObject::connect(&dlg, &CVorlaneCardDlg::ScanDone, [&] { ++scans; });
            dlg.resize(908, 687);
            dlg.show();
            // Waits for the first scan to list both the card file E and drive G; the outcome of
            // WaitFor is not checked.
            WaitFor([&] { return scans >= 1 && dlg.DriveList()->GetItemCount() == 2; }, 20000);
            // The dialog over the window; Cancel once the picture is taken.
            QTimer timer;
            timer.setInterval(100);
            // The restore click below opens the modal dialog, and its event loop fires this timer.
            // Stopping the timer on the first hit means only one picture is taken; processEvents
            // lets the dialog finish painting before the grab.
            QObject::connect(&timer, &QTimer::timeout, [&] {
                auto* box = qobject_cast<CConfirmDialog*>(QApplication::activeModalWidget());
                if (!box) return;
                timer.stop();
                QApplication::processEvents();
                QPixmap window = dlg.grab();
                QPixmap dialog = box->grab();
                {
                    QPainter painter(&window);
                    // Centres the dialog on the window. For example, a 908-pixel-wide window and a
                    // 400-pixel-wide dialog give x = 254.
                    painter.drawPixmap((window.width() - dialog.width()) / 2,
                                       (window.height() - dialog.height()) / 2, dialog);
                }
                // The exit status becomes 0 only when the PNG is actually saved.
                if (window.save(QString::fromStdString(out + "/confirmation.png"))) result = 0;
                // Rejecting the dialog ends its modal loop, so OnBnClickedBtnRestore returns
                // without a run.
                box->reject();
            });
            timer.start();
            dlg.OnBnClickedBtnRestore();
        }
        // Drive G is unassigned even when the assignment or the start-up failed.
        VpDriveUnassign('G');
    }
    // Runs after the window is destroyed at the end of the block, and releases the mount and the
    // loop device before the temporary tree is removed.
    Run("umount '" + mnt + "'; losetup -d " + loop);
    Run("rm -rf '" + root + "'");
    return result;
}
