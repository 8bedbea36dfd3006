// `vorlane verify --image IMG CARD...`: checks cards written earlier against
// the image.
#pragma once

#include <string>
#include <vector>

namespace vorlane::cli {

// `cards` are device paths or card files. Returns the exit status: 0 when
// every checked item matches on every card, 1 when one differs or a card
// cannot be read, 2 when the image cannot be used.
int RunVerify(const std::string& image, const std::vector<std::string>& cards, bool json);

} // namespace vorlane::cli
