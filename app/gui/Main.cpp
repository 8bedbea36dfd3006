// vorlanecard: the main window of VorlaneCard.
#include "CVorlaneCardApp.h"

#include "GuiPlatform.h"
#include "VorlaneCardDlg.h"

#include <QApplication>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VORLANE_VERSION
#define VORLANE_VERSION "unknown"
#endif

namespace vorlane::gui {

int CVorlaneCardApp::Run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VorlaneCard"));
    QApplication::setDesktopFileName(QStringLiteral("vorlanecard"));
    // A relative cards directory means the one where the program was started.
    const char* cards = std::getenv("VORLANE_CARDS_DIR");
    char resolved[PATH_MAX];
    if (cards && *cards && cards[0] != '/' && realpath(cards, resolved))
        setenv("VORLANE_CARDS_DIR", resolved, 1);
    // Work files are found by their relative names from here on.
    VpEnterWorkDir();
    InstallMessageBoxHandler();
    CVorlaneCardDlg dialog;
    if (dialog.Initalize() != 0) return 0; // second instance or missing components
    dialog.show();
    app.exec();
    return 0;
}

} // namespace vorlane::gui

int main(int argc, char** argv) {
    // Answered before Qt starts: they need no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("vorlanecard %s\n", VORLANE_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: vorlanecard [--version] [--help] [Qt options]\n"
                        "The VorlaneCard window; writing cards needs root (pkexec vorlanecard).\n"
                        "See vorlanecard(1).\n");
            return 0;
        }
    }
    return vorlane::gui::CVorlaneCardApp::Run(argc, argv);
}
