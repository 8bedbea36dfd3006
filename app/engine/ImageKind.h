// Why a file was refused as an image, in words a person can act on: a
// compressed file, an archive, a raw disk image, a damaged container, a full
// work directory.
#pragma once

#include <string>

namespace vorlane::engine {

// The reason `path` was not accepted as an image (the decoders' code aside).
// `workDir` is where the image's items are extracted; when it is full, that
// is the reason, not the image.
std::string DescribeRejectedImage(const std::string& path, const std::string& workDir);

// What the first bytes of a file say it is ("a gzip file; unpack it first"),
// or an empty string for a file that starts like an image or is unknown.
std::string ForeignFileKind(const unsigned char* head, size_t length);

} // namespace vorlane::engine
