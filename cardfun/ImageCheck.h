// The check of the accepted image's container checksums, once per image.
#pragma once

#include <cstdint>

namespace vorlane::cardfun {

// Codes:
//   0     the image is sound (or the decoder has no check to offer)
//   4601  no image is selected, or it cannot be examined (stat)
//   4602  no decoder can open the image
//   4603  the decoder's check found a damaged or unreadable item (the reason names it)
enum ImageCheckCode : int {
    kImageCheckNoImage = 4601,
    kImageCheckNotOpened = 4602,
    kImageCheckDamaged = 4603,
};

// Verifies every item's CRC of the image at `path` through `decoder` (a
// decoder table of either form: the slots used have one signature in both).
// The result is kept for the file's device, inode, size and modification
// time, so that the check runs once per image; parallel callers wait for the
// one running check and share its result. `reason` receives the reason of a
// failure (at most `reasonSize` bytes, NUL-terminated).
int CheckImageOnce(const char* path, const void* decoder, char* reason, uint32_t reasonSize);

// Forgets every kept result (tests).
void ForgetImageChecks();

} // namespace vorlane::cardfun
