// The image check: the container's header and table checksums are checked
// by the decoder when it opens the image, the CRC of every item's data here,
// once per image and run, before the first card is written. A product card
// carries a copy of the whole image file, which no item check sees: without
// this check a damaged image would end on the card as "done".
#include "ImageCheck.h"

#include "ServiceTables.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace vorlane::cardfun {

namespace {

using FileKey = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>; // dev, ino, size, mtime

struct Outcome {
    bool done = false;
    int code = 0;
    std::string reason;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::map<FileKey, Outcome> g_outcomes;

void Copy(const std::string& text, char* reason, uint32_t size) {
    if (reason && size) std::snprintf(reason, size, "%s", text.c_str());
}

int Verify(const char* path, const Decoder64Table* decoder, std::string* reason) {
    void* image = decoder->OpenImage ? decoder->OpenImage(path) : nullptr;
    if (!image) {
        *reason = std::string("the image ") + path + " cannot be opened";
        return kImageCheckNotOpened;
    }
    int code = 0;
    if (decoder->VerifyImage) {
        char text[512] = {};
        if (decoder->VerifyImage(image, text, sizeof text) != 0) {
            *reason = text[0] ? text : "the image is damaged";
            code = kImageCheckDamaged;
        }
    }
    if (decoder->CloseImage) decoder->CloseImage(image);
    return code;
}

} // namespace

int CheckImageOnce(const char* path, const void* decoderTable, char* reason, uint32_t reasonSize) {
    Copy("", reason, reasonSize);
    struct stat st;
    if (!path || !*path || stat(path, &st) != 0) {
        Copy("no image is selected or it cannot be examined", reason, reasonSize);
        return kImageCheckNoImage;
    }
    // Both decoder forms keep OpenImage, CloseImage and VerifyImage at the
    // same slots with the same signatures.
    const auto* decoder = static_cast<const Decoder64Table*>(decoderTable);
    if (!decoder) {
        Copy("no image decoder", reason, reasonSize);
        return kImageCheckNotOpened;
    }
    const FileKey key{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                      int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
    std::unique_lock<std::mutex> lock(g_lock);
    auto found = g_outcomes.find(key);
    if (found == g_outcomes.end()) {
        g_outcomes[key] = Outcome{}; // this caller checks; the others wait for it
        lock.unlock();
        std::string text;
        const int code = Verify(path, decoder, &text);
        lock.lock();
        Outcome& outcome = g_outcomes[key];
        outcome.done = true;
        outcome.code = code;
        outcome.reason = text;
        g_changed.notify_all();
        Copy(text, reason, reasonSize);
        return code;
    }
    g_changed.wait(lock, [&] { return g_outcomes[key].done; });
    const Outcome& outcome = g_outcomes[key];
    Copy(outcome.reason, reason, reasonSize);
    return outcome.code;
}

void ForgetImageChecks() {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto it = g_outcomes.begin(); it != g_outcomes.end();)
        it = it->second.done ? g_outcomes.erase(it) : std::next(it);
}

} // namespace vorlane::cardfun
