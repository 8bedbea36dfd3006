/*
 * Removes every space from the typed tool name, takes an empty name or "img" in any letter case as
 * the image's own tool, and otherwise reports File only for a readable regular file in the work
 * directory.
 */
#include "ToolSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

namespace vorlane {

ToolSource ResolveToolSource(const std::string& typed, const std::string& workDir,
                             std::string* name, std::string* fullPath) {
    std::string stripped;
    for (char c : typed)
        if (c != ' ') stripped += c;
    if (name) *name = stripped;
    if (fullPath) fullPath->clear();
    if (stripped.empty() || strcasecmp(stripped.c_str(), "img") == 0) return ToolSource::Image;
    std::string path = workDir;
    // The slash is added only when missing, so "/work" and "/work/" with "tool" both give
    // "/work/tool".
    if (path.empty() || path.back() != '/') path += '/';
    path += stripped;
    if (fullPath) *fullPath = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0)
        return ToolSource::Missing;
    return ToolSource::File;
}

} // namespace vorlane
