// `vorlane verify`: a technician's check of a card from a drawer. The card is
// compared with what the card tool writes from the image: the partition items
// of the download list at the sectors the script and the partition table give
// them (plain items byte for byte, sparse items chunk by chunk: raw and fill
// chunks compared, don't-care chunks skipped) and, on a product card, the copy
// of the whole image. What is made per card (patched boot loaders, the
// partition table, the per-card data volume, the magic block) is listed as
// not checked. The card is read past the page cache.
#include "Verify.h"

#include "CliObserver.h"
#include "Container.h"
#include "IniParasor.h"
#include "PartionInfo.h"
#include "VorlanePlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace vorlane::cli {
namespace {

using image::Container;
using image::Item;

// Card offsets and partition starts are in 512-byte sectors; for example table sector 40960 plus a
// partition start of 32768 is sector 73728, byte 37748736.
constexpr uint64_t kSector = 512;
constexpr uint32_t kDefaultTableSector = 40960;
// Largest read of the card reader and of each compare step (4 MiB); compares longer than this go
// piece by piece.
constexpr size_t kPiece = 4u << 20;
// Read little-endian from the first four bytes of an item; for example the bytes 3A FF 26 ED give
// this value and mark the item as sparse.
constexpr uint32_t kSparseMagic = 0xED26FF3A;

// Assembles the four bytes least significant first, so the image's fields read the same on any
// host byte order.
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// A card opened for reading from the device, not from the page cache.
class CardReader {
  public:
    // Two descriptors on the same path: the O_DIRECT one bypasses the page cache, and the plain
    // one serves as a fallback and for the size. Either may fail; only the plain one is required
    // by ok().
    explicit CardReader(const std::string& path) {
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        m_direct = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (m_fd >= 0) {
            struct stat st;
            // For a block device fstat gives no useful size, so BLKGETSIZE64 replaces it; a
            // regular card file keeps st_size.
            if (fstat(m_fd, &st) == 0) m_size = static_cast<uint64_t>(st.st_size);
            uint64_t bytes = 0;
            if (S_ISBLK(st.st_mode) && ioctlSize(&bytes)) m_size = bytes;
        }
        // O_DIRECT needs an aligned buffer, offset and length. The extra 8192 bytes hold the
        // rounding on both ends: a 4 MiB read can grow by up to 4095 bytes before and 4095 after.
        if (posix_memalign(&m_buffer, 4096, kPiece + 8192) != 0) m_buffer = nullptr;
    }
    ~CardReader() {
        if (m_fd >= 0) close(m_fd);
        if (m_direct >= 0) close(m_direct);
        std::free(m_buffer);
    }
    // The direct descriptor is not required, because Read falls back to the plain one.
    bool ok() const { return m_fd >= 0 && m_buffer; }
    uint64_t size() const { return m_size; }

    // Reads `length` (≤ 4 MiB) bytes at `offset`; the bytes stay valid until
    // the next read. Null on an error (errno set).
    const unsigned char* Read(uint64_t offset, size_t length) {
        // Offsets come from the image's (untrusted) sparse headers.
        if (length > kPiece || offset > m_size || length > m_size - offset) {
            // The offset is tested before the subtraction, so m_size - offset cannot wrap; an
            // out-of-range request reports ENOSPC instead of reading.
            errno = ENOSPC;
            return nullptr;
        }
        // Widens the request to 4096-byte boundaries; for example offset 5000, length 100 gives
        // first 4096, end 8192, a 4096-byte read, and the caller gets the buffer at 904.
        uint64_t first = offset & ~uint64_t(4095);
        uint64_t end = (offset + length + 4095) & ~uint64_t(4095);
        // The rounded end is clipped to the card's size, so a card whose size is not a multiple of
        // 4096 is not read past its end.
        if (end > m_size) end = m_size;
        if (offset + length > end) {
            errno = ENOSPC;
            return nullptr;
        }
        auto* b = static_cast<unsigned char*>(m_buffer);
        // Loops because pread may return fewer bytes than asked.
        size_t want = static_cast<size_t>(end - first), done = 0;
        while (done < want) {
            ssize_t n;
            if (m_direct >= 0) {
                n = pread(m_direct, b + done, want - done, static_cast<off_t>(first + done));
                // The direct descriptor is dropped for good on EINVAL and the same span is retried
                // at once through the plain one.
                if (n < 0 && errno == EINVAL) {
                    close(m_direct); // no direct reads here (tmpfs): drop the cache instead
                    m_direct = -1;
                    continue;
                }
            } else {
                // Drops any cached pages of the span before reading, so the plain read goes to the
                // device.
                posix_fadvise(m_fd, static_cast<off_t>(first + done),
                              static_cast<off_t>(want - done), POSIX_FADV_DONTNEED);
                n = pread(m_fd, b + done, want - done, static_cast<off_t>(first + done));
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A zero return means the card ended before the span; it is reported as EIO so
                // callers' strerror text is meaningful.
                if (n == 0) errno = EIO;
                return nullptr;
            }
            done += static_cast<size_t>(n);
        }
        // Points past the alignment slack to the requested offset; the pointer is invalidated by
        // the next Read.
        return b + (offset - first);
    }

  private:
    bool ioctlSize(uint64_t* bytes);
    int m_fd = -1, m_direct = -1;
    uint64_t m_size = 0;
    void* m_buffer = nullptr;
};

} // namespace
} // namespace vorlane::cli

#include <linux/fs.h>
#include <sys/ioctl.h>

namespace vorlane::cli {
namespace {

bool CardReader::ioctlSize(uint64_t* bytes) {
    return ioctl(m_fd, BLKGETSIZE64, bytes) == 0;
}

// Result for one card: the first failure stops it, and message keeps only that one text.
struct Outcome {
    bool failed = false;
    std::string message; // first difference or error
    std::vector<std::string> checked, notChecked;
};

// Compares `length` bytes of the image at `imageOffset` with the card at byte
// `cardOffset`; false (with the first differing sector) when they differ.
bool compareRange(int imageFd, uint64_t imageOffset, CardReader& card, uint64_t cardOffset,
                  uint64_t length, const std::string& what, Outcome& out) {
    // One 4 MiB buffer for the image side per call; the card side uses the reader's own buffer.
    std::vector<unsigned char> want(kPiece);
    for (uint64_t done = 0; done < length;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
        // Each piece is at most 4 MiB, matching the card reader's limit, so Read never refuses for
        // length.
        if (!image::ReadFully(imageFd, imageOffset + done, want.data(), piece)) {
            out.failed = true;
            out.message = what + ": the image cannot be read";
            return false;
        }
        const unsigned char* got = card.Read(cardOffset + done, piece);
        if (!got) {
            out.failed = true;
            out.message = what + ": reading the card at sector " +
                          std::to_string((cardOffset + done) / kSector) +
                          " failed: " + std::strerror(errno);
            return false;
        }
        if (std::memcmp(got, want.data(), piece) != 0) {
            size_t at = 0;
            // memcmp already found a difference in this piece, so the scan stops inside it; the
            // sector reported is that of the first differing byte.
            while (got[at] == want[at])
                ++at;
            out.failed = true;
            out.message = "sector " + std::to_string((cardOffset + done + at) / kSector) + " (" +
                          what + ") differs from the image";
            return false;
        }
        done += piece;
    }
    return true;
}

// Checks that every 4-byte word of the card span equals the fill value of a sparse fill chunk,
// piece by piece like compareRange.
bool compareFill(CardReader& card, uint64_t cardOffset, uint64_t length, uint32_t value,
                 const std::string& what, Outcome& out) {
    for (uint64_t done = 0; done < length;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
        const unsigned char* got = card.Read(cardOffset + done, piece);
        if (!got) {
            out.failed = true;
            out.message = what + ": reading the card failed: " + std::strerror(errno);
            return false;
        }
        // The offending sector is computed from the word's offset, so the first differing word
        // decides the message.
        for (size_t i = 0; i + 4 <= piece; i += 4)
            if (le32(got + i) != value) {
                out.failed = true;
                out.message = "sector " + std::to_string((cardOffset + done + i) / kSector) + " (" +
                              what + ") differs from the image";
                return false;
            }
        done += piece;
    }
    return true;
}

// An item written at card sector `sector`: plain, or an Android sparse image
// whose headers are checked before they steer a loop.
bool compareItem(int imageFd, const Item& item, CardReader& card, uint64_t sector,
                 const std::string& what, Outcome& out) {
    // Room for the 28-byte sparse file header; an item shorter than that, or one that cannot be
    // read, is compared as a plain item.
    unsigned char header[28] = {};
    bool sparse = item.size >= sizeof header &&
                  image::ReadFully(imageFd, item.offset, header, sizeof header) &&
                  le32(header) == kSparseMagic;
    const uint64_t base = sector * kSector;
    if (!sparse) return compareRange(imageFd, item.offset, card, base, item.size, what, out);
    // Header fields at fixed offsets: file header size, chunk header size, block size and chunk
    // count. Sizes below the minimum and block sizes not a multiple of 4 are refused, because
    // compareFill works in 4-byte words.
    const uint16_t fileHeader = le16(header + 8), chunkHeader = le16(header + 10);
    const uint32_t blockSize = le32(header + 12), chunks = le32(header + 20);
    if (fileHeader < 28 || chunkHeader < 12 || blockSize == 0 || blockSize % 4 != 0) {
        out.failed = true;
        out.message = what + ": the sparse item's header is damaged";
        return false;
    }
    // at walks the chunk headers in the image, end bounds them to the item, and block counts
    // output blocks written so far.
    uint64_t at = item.offset + fileHeader, end = item.offset + item.size, block = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
        unsigned char ch[12];
        // Only 12 bytes of each chunk header are read; a larger declared chunk header is skipped
        // by adding chunkHeader.
        if (at + chunkHeader > end || !image::ReadFully(imageFd, at, ch, sizeof ch)) {
            out.failed = true;
            out.message = what + ": the sparse item ends inside a chunk header";
            return false;
        }
        const uint16_t type = le16(ch);
        // The 32-bit counts are widened before multiplying, so blocks × blockSize cannot wrap.
        const uint64_t blocks = le32(ch + 4), total = le32(ch + 8);
        const uint64_t bytes = blocks * blockSize;
        // The minimum total keeps total - chunkHeader from wrapping below, and the end test keeps
        // the chunk inside the item.
        if (total < chunkHeader || at + total > end) {
            out.failed = true;
            out.message = what + ": a sparse chunk runs past the item";
            return false;
        }
        const uint64_t data = at + chunkHeader;
        // Bounds block before it is multiplied into a card offset; for a 1 GiB card with 4096-byte
        // blocks, block may reach 262144.
        if (block > card.size() / blockSize) {
            out.failed = true;
            out.message = what + ": the sparse item runs past the card's end";
            return false;
        }
        const uint64_t cardAt = base + block * blockSize;
        bool same = true;
        // A raw chunk's payload must be exactly its blocks of data; it is then compared byte for
        // byte with the card.
        if (type == 0xCAC1) {
            if (total - chunkHeader != bytes) {
                out.failed = true;
                out.message = what + ": a raw sparse chunk has the wrong size";
                return false;
            }
            same = compareRange(imageFd, data, card, cardAt, bytes, what, out);
        } else if (type == 0xCAC2) {
            unsigned char v[4];
            if (total - chunkHeader < 4 || !image::ReadFully(imageFd, data, v, 4)) {
                out.failed = true;
                out.message = what + ": a fill chunk has no value";
                return false;
            }
            same = compareFill(card, cardAt, bytes, le32(v), what, out);
        }
        if (!same) return false;
        block += blocks;
        at += total;
    }
    return true;
}

// Copies at most the first 1 MiB of an item into a new file under /tmp and returns its path, or an
// empty string on any failure (a failed copy is removed).
std::string extractToTemp(int imageFd, const Item* item) {
    char path[] = "/tmp/vorlane-verify-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::string();
    std::vector<unsigned char> data(static_cast<size_t>(std::min<uint64_t>(item->size, 1u << 20)));
    bool ok = image::ReadFully(imageFd, item->offset, data.data(), data.size()) &&
              write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    if (!ok) {
        unlink(path);
        return std::string();
    }
    return path;
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Name of a download entry (its file when `file`, else its partition), cut to 16 characters; empty
// when the table refuses the index.
std::string field16(PartionInfoAW& table, int index, bool file) {
    char text[kPartNameBuffer + 8] = {};
    int rc = file ? table.GetDownloadFile(index, text) : table.GetDownloadPart(index, text);
    if (rc != 0) return std::string();
    text[16] = '\0';
    return text;
}

// A partition's name from the table, cut to 16 characters; empty on an error.
std::string partName(PartionInfoAW& table, int index) {
    char text[kPartNameBuffer + 8] = {};
    if (table.GetPartName(index, text) != 0) return std::string();
    text[16] = '\0';
    return text;
}

// What to compare: product steps (first filled partition and the image copy), startup steps (each
// download entry), and the per-card items listed as not checked.
struct Plan {
    struct Step {
        const Item* item = nullptr;
        uint64_t sector = 0;
        std::string what;
        // A whole-image step has no item and compares the image from byte 0 at its sector.
        bool wholeImage = false;
    };
    std::vector<Step> product, startup;
    std::vector<std::string> notChecked;
};

} // namespace

int RunVerify(const std::string& imagePath, const std::vector<std::string>& cards, bool json) {
    int imageFd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (imageFd < 0 || fstat(imageFd, &st) != 0) {
        std::fprintf(stderr, "vorlane: image %s: %s\n", imagePath.c_str(), std::strerror(errno));
        return 2;
    }
    // Closes the image on every return below.
    struct CloseImage {
        int fd;
        ~CloseImage() { close(fd); }
    } closeImage{imageFd};
    Container container;
    std::string error;
    const uint64_t imageSize = static_cast<uint64_t>(st.st_size);
    if (!container.Load(
            [&](uint64_t offset, void* buffer, size_t length) {
                return image::ReadFully(imageFd, offset, buffer, length);
            },
            imageSize, 0, &error)) {
        std::fprintf(stderr, "vorlane: image %s: %s\n", imagePath.c_str(), error.c_str());
        return 2;
    }
    // The three items that describe the layout; without any of them the card cannot be placed and
    // the run ends with status 2.
    const Item* script = container.Find("12345678", "1234567890SCRIPT");
    const Item* mbr = container.Find("12345678", "1234567890___MBR");
    const Item* dlinfo = container.Find("12345678", "1234567890DLINFO");
    if (!script || !mbr || !dlinfo) {
        std::fprintf(stderr, "vorlane: image %s has no script, partition table or download list\n",
                     imagePath.c_str());
        return 2;
    }
    std::string scriptFile = extractToTemp(imageFd, script);
    std::string mbrFile = extractToTemp(imageFd, mbr);
    std::string dlinfoFile = extractToTemp(imageFd, dlinfo);
    // The table reads from the extracted files; a missing file leaves it null, which is reported
    // after the temporary files are removed.
    std::unique_ptr<PartionInfoAW> table(
        mbrFile.empty() || dlinfoFile.empty()
            ? nullptr
            : CreatePartionInfo(PartionVariant::CardFun, mbrFile.c_str(), dlinfoFile.c_str()));
    Plan plan;
    // Used when the script's last section has no non-empty "start" value.
    uint32_t tableSector = kDefaultTableSector;
    if (!scriptFile.empty()) {
        // The card tool's own reading of the script: the first section is
        // [process], the last one the partition table's, steps in between.
        vorlane::sarnet::IniParasor ini(scriptFile.c_str());
        ini.Load(scriptFile.c_str());
        std::vector<std::string> sections;
        ini.GetSectionNames(sections);
        char value[260] = {};
        if (!sections.empty() &&
            ini.GetValue(sections.back().c_str(), "start", value, sizeof value) == 1 && value[0])
            tableSector = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        // Only sections strictly between the first and the last are listed; with two or fewer
        // sections none are.
        for (size_t i = 1; i + 1 < sections.size(); ++i)
            plan.notChecked.push_back(sections[i] + " (patched for the card kind)");
    }
    // The temporary files are removed once the script and table have read them, on success and on
    // failure alike.
    for (const std::string& f : {scriptFile, mbrFile, dlinfoFile})
        if (!f.empty()) unlink(f.c_str());
    if (!table) {
        std::fprintf(stderr, "vorlane: image %s: the partition table cannot be read\n",
                     imagePath.c_str());
        return 2;
    }
    plan.notChecked.push_back("partition table (written per card)");
    plan.notChecked.push_back("per-card data volume");
    plan.notChecked.push_back("magic block");

    // Partitions beyond the table's capacity are not searched.
    const int parts = std::min(table->GetPartCount(), table->GetCapacity());
    const int downloads = table->GetDownloadCount();
    // Product card: the first partition that the download list fills, then
    // the image copy right behind it.
    int first = -1;
    // Stops at the first partition whose name matches any download entry's partition name,
    // ignoring case.
    for (int i = 0; i < parts && first < 0; ++i)
        for (int j = 0; j < downloads; ++j)
            if (strcasecmp(partName(*table, i).c_str(), field16(*table, j, false).c_str()) == 0) {
                first = i;
                break;
            }
    if (first >= 0) {
        // The product card's item is found by the first download entry's file name in upper case;
        // when it is absent only the image copy is planned.
        std::string file = upper(field16(*table, 0, true));
        uint64_t start = uint64_t(tableSector) + table->GetStart(first);
        if (const Item* item = container.Find("RFSFAT16", file.c_str()))
            plan.product.push_back({item, start, partName(*table, first), false});
        // The image copy starts where that partition ends; for example start 73728 and length
        // 2097152 give sector 2170880.
        plan.product.push_back({nullptr, start + table->GetLength(first), "image copy", true});
    }
    // The startup plan stops at the first entry with an empty file name; entries whose file is not
    // in the image are skipped, not reported.
    for (int k = 0; k < downloads && k < table->GetCapacity(); ++k) {
        std::string file = field16(*table, k, true);
        if (file.empty()) break;
        std::string part = field16(*table, k, false);
        const Item* item = container.Find("RFSFAT16", file.c_str());
        if (!item) continue;
        plan.startup.push_back(
            {item, uint64_t(tableSector) + table->GetStartByName(part.c_str()), part, false});
    }

    bool allGood = true;
    for (const std::string& cardPath : cards) {
        CardReader card(cardPath);
        Outcome out;
        std::string kind = "startup";
        if (!card.ok()) {
            out.failed = true;
            out.message = std::string("cannot be opened: ") + std::strerror(errno);
        } else {
            // A product card carries the image copy; its first sector tells.
            const Plan::Step* copy = nullptr;
            // The last whole-image step of the product plan is the one probed.
            for (const Plan::Step& s : plan.product)
                if (s.wholeImage) copy = &s;
            Outcome probe;
            // Compares only the first 4096 bytes (or the whole image, if smaller); the probe's
            // Outcome is thrown away, so a mismatch just makes the card a startup card.
            if (copy && copy->sector * kSector + 4096 <= card.size() &&
                compareRange(imageFd, 0, card, copy->sector * kSector,
                             std::min<uint64_t>(4096, imageSize), "image copy", probe))
                kind = "product";
            const std::vector<Plan::Step>& steps = kind == "product" ? plan.product : plan.startup;
            for (const Plan::Step& s : steps) {
                bool same =
                    s.wholeImage
                        ? compareRange(imageFd, 0, card, s.sector * kSector, imageSize, s.what, out)
                        : compareItem(imageFd, *s.item, card, s.sector, s.what, out);
                // A card stops at its first difference; only steps that matched before it are
                // listed as checked.
                if (!same) break;
                out.checked.push_back(s.what + " at sector " + std::to_string(s.sector));
            }
        }
        // One failed card makes the exit status 1, but later cards are still checked and reported.
        allGood = allGood && !out.failed;
        if (json) {
            std::string checked, notChecked;
            for (const std::string& c : out.checked)
                checked += (checked.empty() ? "\"" : ",\"") + JsonEscape(c) + "\"";
            for (const std::string& c : plan.notChecked)
                notChecked += (notChecked.empty() ? "\"" : ",\"") + JsonEscape(c) + "\"";
            std::printf("{\"event\":\"verify\",\"card\":\"%s\",\"kind\":\"%s\",\"ok\":%s,"
                        "\"message\":\"%s\",\"checked\":[%s],\"notChecked\":[%s]}\n",
                        JsonEscape(cardPath).c_str(), kind.c_str(), out.failed ? "false" : "true",
                        JsonEscape(out.message).c_str(), checked.c_str(), notChecked.c_str());
        } else {
            std::printf("%s (%s card):\n", cardPath.c_str(), kind.c_str());
            for (const std::string& c : out.checked)
                std::printf("  checked      %s\n", c.c_str());
            for (const std::string& c : plan.notChecked)
                std::printf("  not checked  %s\n", c.c_str());
            std::printf("  %s%s\n", out.failed ? "FAILED: " : "verified",
                        out.failed ? out.message.c_str() : "");
        }
    }
    std::fflush(stdout);
    // A refused image returned 2 earlier; here 0 means every card matched and 1 that at least one
    // did not.
    return allGood ? 0 : 1;
}

} // namespace vorlane::cli
