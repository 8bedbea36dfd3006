// Which selected cards `vorlane` may write: never the image itself, the disk
// it is stored on, or the work directory's files; a plain file outside the
// cards directory only when the user confirms it like a disk.
#pragma once

#include "BurnEngine.h"

#include <string>
#include <vector>

namespace vorlane::cli {

// 0, or the exit status after a message on standard error: 2 for a card that
// is never written (or an unconfirmed file without a terminal), 1 when the
// user did not confirm. `image` may be empty (restore).
int CheckCardTargets(const std::vector<engine::DriveRecord>& selected, const std::string& image,
                     bool yes);

} // namespace vorlane::cli
