// The alternative card tool of "option.cfg" ([OPTION] Toolsrc), one rule for
// the settings dialog, `vorlane settings` and the card-functions library:
// the name is a file in the work directory, spaces removed, letter case as
// typed (Linux file names are case-sensitive); "img" in any letter case
// names the image's own card tool.
#pragma once

#include <string>

namespace vorlane {

enum class ToolSource {
    Image,   // no alternative: the image's card tool (empty name or "img")
    File,    // a readable regular file
    Missing, // no readable regular file under that name
};

// `typed` as entered or stored; `workDir` the work directory. `name`
// receives the name to store (spaces removed), `fullPath` the file's path.
ToolSource ResolveToolSource(const std::string& typed, const std::string& workDir,
                             std::string* name, std::string* fullPath);

} // namespace vorlane
