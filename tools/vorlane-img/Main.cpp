// vorlane-img: packs, lists, verifies and extracts firmware images, and makes
// the sample image. Exit status: 0 success, 1 failure, 2 usage error. Every
// failure is one line "vorlane-img: <what>: <why>" on standard error.
#include "Container.h"
#include "ImageWriter.h"
#include "Manifest.h"
#include "Sample.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef VORLANE_VERSION
// Used only by the --version output; the build can define VORLANE_VERSION to replace this
// fallback.
#define VORLANE_VERSION "unknown"
#endif

namespace {

using vorlane::image::Container;
using vorlane::image::Item;

// Prints the "vorlane-img: " prefix, the formatted message and a newline to standard error. It
// returns 1 so that callers can write `return Fail(...)` as their failure exit. The format
// attribute lets the compiler check the arguments against the format string.
__attribute__((format(printf, 1, 2))) int Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("vorlane-img: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 1;
}

// Shared by Usage, which prints it to standard error, and by the help path in main, which prints
// it to standard output.
const char kUsage[] = "usage: vorlane-img pack MANIFEST -o OUT [--format 1|2]\n"
                      "       vorlane-img list IMAGE\n"
                      "       vorlane-img verify IMAGE\n"
                      "       vorlane-img extract IMAGE MAIN SUB OUT\n"
                      "       vorlane-img sample -o FILE [--gpt] [--secure]\n"
                      "       vorlane-img --help | --version\n"
                      "\n"
                      "Packs, lists, verifies and extracts firmware images; makes the sample\n"
                      "image. See vorlane-img(1) for the manifest format.\n";

// A usage error: the problem and the usage on standard error, exit status 2.
int Usage(const char* why = nullptr) {
    if (why) std::fprintf(stderr, "vorlane-img: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

// Owns one read-only descriptor and the Container parsed from it. Open sets fd before any check,
// so the destructor closes it even when Open fails partway.
struct OpenImage {
    int fd = -1;
    Container container;
    ~OpenImage() {
        if (fd >= 0) close(fd);
    }
    bool Open(const std::string& path, std::string* error) {
        // If open fails, fd stays negative and the short-circuit skips fstat, so errno still holds
        // open's error for strerror.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        // Only regular files pass this check, so the st_size handed to Load is the file's length.
        if (!S_ISREG(st.st_mode)) {
            *error = "not a regular file";
            return false;
        }
        // The lambda captures this copy of the descriptor by value, so it reads through the same
        // fd that Stream later uses.
        const int file = fd;
        // Open's result is Load's result; on failure Load is expected to fill *error.
        return container.Load(
            [file](uint64_t offset, void* buffer, size_t length) {
                return vorlane::image::ReadFully(file, offset, buffer, length);
            },
            static_cast<uint64_t>(st.st_size), 0, error);
    }
    // Streams an item through `sink` in 1 MiB blocks; returns its CRC-32.
    template <class Sink> bool Stream(const Item& item, uint32_t* crc, Sink sink) {
        // The buffer is at most 1 MiB. For example, a 2.5 MiB item is read as 1 MiB, 1 MiB and 0.5
        // MiB blocks. A zero-size item gets an empty buffer, skips the loop and reports CRC 0.
        std::vector<uint8_t> buffer(std::min<uint64_t>(item.size, 1 << 20));
        uint32_t value = 0;
        for (uint64_t done = 0; done < item.size;) {
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(buffer.size(), item.size - done));
            if (!vorlane::image::ReadFully(fd, item.offset + done, buffer.data(), n)) return false;
            // The CRC is chained: each block's call starts from the value returned for the
            // previous blocks.
            value = vorlane::image::Crc32(value, buffer.data(), n);
            // A read or sink failure returns false before *crc is written.
            if (!sink(buffer.data(), n)) return false;
            done += n;
        }
        *crc = value;
        return true;
    }
};

// Gives "main/sub", the form used for items in error messages.
std::string Name(const Item& item) {
    return item.mainType + "/" + item.subType;
}

// Parses options, then takes exactly one positional argument, the manifest.
int Pack(int argc, char** argv) {
    std::string manifest, out;
    uint32_t version = 2;
    static const struct option longs[] = {{"output", required_argument, nullptr, 'o'},
                                          {"format", required_argument, nullptr, 'f'},
                                          {nullptr, 0, nullptr, 0}};
    // opterr = 0 stops getopt from printing its own messages. optind = 0 makes glibc getopt
    // reinitialise, and argv[0] here is the command word "pack".
    opterr = 0;
    optind = 0;
    int c;
    // The leading ':' makes a missing option value return ':' instead of '?', so the two errors
    // get different messages.
    while ((c = getopt_long(argc, argv, ":o:", longs, nullptr)) != -1) {
        // Holds the argument just consumed. Cutting it at '=' turns "--outptu=x" into "unknown
        // option --outptu".
        const std::string spelled = argv[optind - 1];
        if (c == 'o') {
            out = optarg;
        } else if (c == 'f') {
            const std::string value = optarg;
            if (value != "1" && value != "2") return Usage("--format must be 1 or 2");
            version = value == "1" ? 1 : 2;
        } else if (c == ':') {
            return Usage(
                ("option " + spelled.substr(0, spelled.find('=')) + " needs a value").c_str());
        } else {
            return Usage(("unknown option " + spelled.substr(0, spelled.find('='))).c_str());
        }
    }
    // GNU getopt moves non-options to the end, so the manifest may come before or after -o. A
    // second positional argument is rejected.
    for (int i = optind; i < argc; ++i) {
        if (!manifest.empty()) return Usage("pack takes one manifest");
        manifest = argv[i];
    }
    if (manifest.empty() || out.empty()) return Usage("pack needs MANIFEST and -o OUT");
    std::vector<vorlane::img::ManifestItem> items;
    std::string error;
    if (!vorlane::img::ReadManifest(manifest, &items, &error)) return Fail("%s", error.c_str());
    if (items.empty()) return Fail("%s: no items (one section per item)", manifest.c_str());
    vorlane::image::Writer writer;
    // Items are added in manifest order.
    for (const auto& item : items)
        writer.AddFile(item.mainType, item.subType, item.file);
    if (!writer.Write(out, version, &error)) return Fail("%s", error.c_str());
    std::printf("%s: %zu items, version %u\n", out.c_str(), writer.Count(), version);
    return 0;
}

// argv[0] is "list", so argc must be exactly 2.
int List(int argc, char** argv) {
    if (argc != 2) return Usage("list takes one image");
    OpenImage image;
    std::string error;
    if (!image.Open(argv[1], &error)) return Fail("%s: %s", argv[1], error.c_str());
    // Prints a summary line, then one row per item: size and offset in decimal, CRC as eight hex
    // digits.
    std::printf("version %u, %zu items, alignment %u\n", image.container.Version(),
                image.container.Items().size(), image.container.Alignment());
    std::printf("%-8s  %-16s  %14s  %14s  %-8s\n", "main", "sub", "size", "offset", "crc");
    for (const Item& item : image.container.Items())
        std::printf("%-8s  %-16s  %14" PRIu64 "  %14" PRIu64 "  %08" PRIX32 "\n",
                    item.mainType.c_str(), item.subType.c_str(), item.size, item.offset, item.crc);
    return 0;
}

// Reads every item's data, discards the bytes and compares the computed CRC with the stored one.
// It stops at the first read error or mismatch.
int Verify(int argc, char** argv) {
    if (argc != 2) return Usage("verify takes one image");
    OpenImage image;
    std::string error;
    if (!image.Open(argv[1], &error)) return Fail("%s: %s", argv[1], error.c_str());
    for (const Item& item : image.container.Items()) {
        uint32_t crc = 0;
        // The sink never fails, so Stream can only fail here on a read error.
        if (!image.Stream(item, &crc, [](const uint8_t*, size_t) { return true; }))
            return Fail("%s: item %s: read error", argv[1], Name(item).c_str());
        if (crc != item.crc)
            return Fail("%s: item %s: CRC mismatch (stored %08" PRIX32 ", data %08" PRIX32 ")",
                        argv[1], Name(item).c_str(), item.crc, crc);
    }
    std::printf("%s: %zu items, all CRCs correct\n", argv[1], image.container.Items().size());
    return 0;
}

// Writes the item to a temporary file next to OUT and renames it over OUT only after the write,
// fsync and CRC check succeed. OUT is therefore left untouched on any failure.
int Extract(int argc, char** argv) {
    if (argc != 5) return Usage("extract takes IMAGE MAIN SUB OUT");
    OpenImage image;
    std::string error;
    if (!image.Open(argv[1], &error)) return Fail("%s: %s", argv[1], error.c_str());
    const Item* item = image.container.Find(argv[2], argv[3]);
    if (!item) return Fail("%s: no item %s/%s", argv[1], argv[2], argv[3]);
    const std::string out = argv[4];
    // For example, "rootfs.bin" becomes "rootfs.bin.tmp-4321". Keeping it in the same directory
    // keeps the rename on one filesystem.
    const std::string temp = out + ".tmp-" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("%s: %s", temp.c_str(), std::strerror(errno));
    uint32_t crc = 0;
    bool ok = image.Stream(*item, &crc, [fd](const uint8_t* data, size_t n) {
        // Loops over short writes. EINTR retries, and a zero-byte write counts as failure so the
        // loop cannot spin.
        while (n > 0) {
            ssize_t w = write(fd, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    });
    const int savedErrno = errno;
    // fsync runs only after a successful stream. The close below is evaluated before `&& ok`, so
    // the descriptor is closed on every path.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        return Fail("%s: item %s: %s", out.c_str(), Name(*item).c_str(), std::strerror(savedErrno));
    }
    // The CRC is known only after all data has gone through the sink, so the check comes after the
    // file is written; a mismatch discards it.
    if (crc != item->crc) {
        unlink(temp.c_str());
        return Fail("%s: item %s: CRC mismatch (stored %08" PRIX32 ", data %08" PRIX32 ")", argv[1],
                    Name(*item).c_str(), item->crc, crc);
    }
    // rename replaces any existing OUT in one step, so readers see either the old file or the
    // complete new one.
    if (rename(temp.c_str(), out.c_str()) != 0) {
        const int e = errno;
        unlink(temp.c_str());
        return Fail("%s: %s", out.c_str(), std::strerror(e));
    }
    return 0;
}

} // namespace

// Handles --version and help first, then passes argv shifted by one to the command. Each command
// therefore sees its own name as argv[0].
int main(int argc, char** argv) {
    if (argc < 2) return Usage("no command given");
    const std::string command = argv[1];
    // Recognised only as the first argument.
    if (command == "-V" || command == "--version") {
        std::printf("vorlane-img %s\n", VORLANE_VERSION);
        return 0;
    }
    // Help, also after a command, goes to standard output.
    for (int i = 1; i < argc; ++i) {
        // The bare word "help" counts only as the command itself. For example, "extract img main
        // help out" keeps "help" as an item name.
        const std::string a = argv[i];
        if (a == "-h" || a == "--help" || (i == 1 && a == "help")) {
            std::fputs(kUsage, stdout);
            // Exits 1 if flushing standard output fails, for example when it is a full disk.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    if (command == "pack") return Pack(argc - 1, argv + 1);
    if (command == "list") return List(argc - 1, argv + 1);
    if (command == "verify") return Verify(argc - 1, argv + 1);
    if (command == "extract") return Extract(argc - 1, argv + 1);
    if (command == "sample") return SampleMain(argc - 1, argv + 1);
    // The message names the unrecognised command word.
    return Usage(("unknown command " + command).c_str());
}
