// CardManFunc: the card-management part of the library object, behind the
// library's function table.
#pragma once

#include "CardFacade.h"

#include <mutex>

namespace vorlane::cardfun {

enum CardManCode : int {
    kImageRejected = 146,
    kCheckRecord = 148, // (own) CheckImageFile: mbr.fex / dlinfo.fex give no partition-table record
    kCardsRunning = 149, // (own) SetImagePath, Release: refused while cards are being written
    kScriptCopy = 151,   // (own) PrepareScript: the card's copy of script.cfg cannot be written
    kBurnFailed = 257,
    kNullBlock = 272,
};

class CardManFunc : public CCardFacade {
  public:
    CardManFunc() = default;
    ~CardManFunc() override;

    int SetImagePath(const char* path);
    // The library's Release: refused (149) while any card of it is being written.
    int Release();
    int CheckImageFile();
    int PrepareScript(char letter, int mode);
    int BurnCard(char letter, int mode);
    // The accepted image's item checksums, verified once per image (see
    // ImageCheck.h): 0, or a code with the damaged item named in `reason`.
    int CheckImage(char* reason, uint32_t reasonSize);
    int MessageCallBack(HWND window, int code, ToolParam* block);
    int SetMessageCallBack(MessageFunc func);
    int SetMainWindow(HWND window);
    HWND GetMainWindow() const { return m_mainWindowCopy; }

    std::string m_imagePathText;
    int64_t m_imageSectors = 0; // the image file's 64-bit size / 512, rounded up
    HWND m_mainWindowCopy = nullptr;
    MessageFunc m_messageFunc = nullptr;
    int m_thisDataIndex = 1;

    void OnCardToolMissing(char letter) override;

  private:
    // Every burn of modes 0-2 ends with exactly one final callback (10 or 60)
    // for its letter. While a burn of a letter runs, the card tool's "done" is
    // held back, because the card is complete only once the partition table
    // after the card tool is written; BurnCard then sends the final callback
    // itself. A "failed" from the card tool is relayed at once and ends the
    // burn's reporting.
    struct BurnState {
        bool active = false;
        bool toolDone = false;   // the card tool sent 10 (held back)
        bool toolFailed = false; // the card tool sent 60 (relayed)
        bool toolMissing = false;
    };
    std::mutex m_stateLock;
    BurnState m_state[256];

    // SetImagePath and Release wait for and exclude the start of a card;
    // m_running counts the cards of BurnCard between start and end.
    std::mutex m_busyLock;
    int m_running = 0;

    int RestoreCard(char letter);
    static const char* TableFailureText(int code);
    // A technician's words for a failure code of the preparation, or null.
    static const char* FailureReason(int code);
    void Notify(char letter, const char* text, int code) const;
    void FailWithCode(char letter, int code);
    int64_t ImageFileSize() const;
};

} // namespace vorlane::cardfun
