// The read-back as a user of `vorlane` meets it: "verifying" / "verified" in a
// burn, --no-verify, and `vorlane verify` on cards from a drawer.
#include "TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vorlane::test {
namespace {

// Sizes in bytes; each virtual card made here is 1 GiB.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kCardBytes = 1024 * kMiB;
// Sector numbers, multiplied by 512 below to get byte offsets: 40960 + 32768 = 73728 for boot and
// 40960 + 98304 = 139264 for system, the figure the verify output prints.
constexpr uint64_t kBootSector = 40960 + 32768;   // the sample image's boot partition
constexpr uint64_t kSystemSector = 40960 + 98304; // its system partition (sparse item)

class VerifyTest : public VorlaneTest {
  protected:
    // Runs the vorlane binary beside the test modules with its runtime and cards directories
    // inside this test's scratch tree, so it sees only the virtual cards made here. Standard input
    // is /dev/null, so no prompt can wait for input. Returns the exit status and leaves the output
    // in out.
    int Vorlane(const std::string& args, std::string* out) {
        return RunCommand("XDG_RUNTIME_DIR='" + m_root + "' '" + ModulePath("") +
                              "/vorlane' --cards-dir '" + m_cards + "' " + args + " </dev/null",
                          out);
    }
    // Builds the tool's sample image in the scratch root. A failed build is reported by EXPECT_EQ,
    // but the path is still returned, so the burn that follows fails too.
    std::string Sample() {
        std::string path = m_root + "/sample.img", out;
        EXPECT_EQ(0,
                  RunCommand("'" + ModulePath("") + "/vorlane-img' sample -o '" + path + "'", &out))
            << out;
        return path;
    }
    // Toggles the lowest bit of one byte in place with pread and pwrite. A second call on the same
    // offset puts the original byte back, which the flipped-byte test relies on to restore each
    // card.
    static void FlipByte(const std::string& path, uint64_t offset) {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned char b = 0;
        ASSERT_EQ(1, pread(fd, &b, 1, static_cast<off_t>(offset)));
        b ^= 0x01;
        ASSERT_EQ(1, pwrite(fd, &b, 1, static_cast<off_t>(offset)));
        close(fd);
    }
};

TEST_F(VerifyTest, BurnReadsEveryCardBackUnlessTurnedOff) {
    std::string image = Sample();
    MakeVirtualCard('E', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("--json burn --image '" + image + "'", &out)) << out;
    // The JSON lines are matched as exact text, so key order and spacing in vorlane's output are
    // part of what is checked.
    size_t verifying = out.find("{\"type\":\"message\",\"card\":\"E\",\"text\":\"verifying\"}");
    size_t verified = out.find("{\"type\":\"message\",\"card\":\"E\",\"text\":\"verified\"}");
    size_t done = out.find("{\"type\":\"done\",\"card\":\"E\"");
    ASSERT_NE(std::string::npos, verifying) << out;
    // The verify pass runs the bar again from 0 after the burn reached 100.
    EXPECT_NE(std::string::npos,
              out.find("{\"type\":\"progress\",\"card\":\"E\",\"percent\":0,", verifying))
        << out;
    // verifying must come before verified, and verified before the card's done record, so the
    // read-back happens inside the burn and not after it reports done.
    EXPECT_LT(verifying, verified);
    EXPECT_LT(verified, done);
    // The same card is burned again with the read-back turned off. The search for verif covers
    // both verifying and verified.
    ASSERT_EQ(0, Vorlane("--json burn --no-verify --no-probe --image '" + image + "'", &out))
        << out;
    EXPECT_EQ(std::string::npos, out.find("verif")) << out;
    EXPECT_NE(std::string::npos, out.find("{\"type\":\"done\",\"card\":\"E\"")) << out;
}

TEST_F(VerifyTest, VerifyFindsAFlippedByteAndPassesAnUntouchedCard) {
    std::string image = Sample();
    std::string e = MakeVirtualCard('E', kCardBytes), f = MakeVirtualCard('F', kCardBytes);
    std::string out;
    // E and F are burned as the two card kinds so that the summary below shows both labels.
    ASSERT_EQ(0, Vorlane("burn --kind startup --image '" + image + "' E", &out)) << out;
    ASSERT_EQ(0, Vorlane("burn --kind product --image '" + image + "' F", &out)) << out;

    // One card is named by its letter and the other by its file path, so verify must accept both
    // forms.
    ASSERT_EQ(0, Vorlane("verify --image '" + image + "' E '" + f + "'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("(startup card)")) << out;
    EXPECT_NE(std::string::npos, out.find("(product card)")) << out;
    EXPECT_NE(std::string::npos, out.find("checked      system at sector 139264")) << out;
    EXPECT_NE(std::string::npos, out.find("checked      image copy")) << out;
    // The per-card data volume is reported as unchecked, so a change there alone cannot fail
    // verify.
    EXPECT_NE(std::string::npos, out.find("not checked  per-card data volume")) << out;

    // Worked offsets: 139264 * 512 + 1030 lies 1030 bytes into the system partition, in its third
    // sector, 139264 + 2 = 139266. For boot, 73728 * 512 + 1 MiB + 3 falls in sector 73728 + 2048
    // = 75776. The messages must name these sectors.
    struct Case {
        std::string card;
        uint64_t offset;
        std::string expected;
    } cases[] = {
        {e, kSystemSector * 512 + 1030, "sector 139266 (system) differs from the image"},
        {f, kBootSector * 512 + kMiB + 3, "sector 75776 (boot) differs from the image"},
    };
    for (const Case& c : cases) {
        FlipByte(c.card, c.offset);
        // A flipped byte makes verify exit 1 with an ok:false record whose message starts with the
        // sector and the partition.
        EXPECT_EQ(1, Vorlane("--json verify --image '" + image + "' '" + c.card + "'", &out))
            << out;
        EXPECT_NE(std::string::npos, out.find("\"ok\":false,\"message\":\"" + c.expected)) << out;
        // Flipping the bit back restores the card, and plain verify must then pass again, so the
        // failure came from that byte alone.
        FlipByte(c.card, c.offset);
        EXPECT_EQ(0, Vorlane("verify --image '" + image + "' '" + c.card + "'", &out)) << out;
    }
    // A card file that does not exist is a failure (1), while leaving out the card entirely is a
    // usage error (2).
    EXPECT_EQ(1, Vorlane("verify --image '" + image + "' '" + m_root + "/missing.card'", &out));
    EXPECT_EQ(2, Vorlane("verify --image '" + image + "'", &out)) << out;
}

// Sparse headers of an image steer vorlane verify's reads: broken ones end
// the check with a reason, never a read outside the card or the item.
TEST_F(VerifyTest, HostileSparseItemsAreRefusedWithAReason) {
    std::string image = Sample();
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string out;
    // E holds a correct startup burn; every case below only changes the image it is compared
    // against.
    ASSERT_EQ(0, Vorlane("burn --kind startup --image '" + image + "' E", &out)) << out;
    // The sample's items, repacked with the system item replaced.
    std::string manifest;
    // Each pair is a main type and a sub type. Every item except system is extracted from the
    // sample into a file and listed again in the manifest, so the repacked image differs from the
    // sample only in its system item.
    const char* items[][2] = {{"12345678", "CARDTOOL00000000"}, {"12345678", "1234567890SCRIPT"},
                              {"12345678", "1234567890___MBR"}, {"12345678", "1234567890DLINFO"},
                              {"12345678", "1234567890BOOT_0"}, {"12345678", "BOOTPKG-00000000"},
                              {"RFSFAT16", "BOOT_FEX00000000"}};
    const std::string tool = "'" + ModulePath("") + "/vorlane-img'";
    for (const auto& item : items) {
        std::string file = m_root + "/" + item[1];
        ASSERT_EQ(0, RunCommand(tool + " extract '" + image + "' " + item[0] + " " + item[1] +
                                    " '" + file + "'",
                                &out))
            << out;
        // Sections are named after the sub type. The system section added after the loop points at
        // system.bad, which each case rewrites before packing.
        manifest += std::string("[") + item[1] + "]\nmain = " + item[0] + "\nsub = " + item[1] +
                    "\nfile = " + file + "\n";
    }
    manifest +=
        "[system]\nmain = RFSFAT16\nsub = SYSTEM_FEX000000\nfile = " + m_root + "/system.bad\n";
    WriteFile(m_root + "/manifest.ini", manifest);
    // Builds a 4136-byte sparse item: a 28-byte file header, one 12-byte chunk header at offset 28
    // and 4096 zero bytes. blockSize goes to offset 12 and the chunk count to 20; the first
    // chunk's type, block count and total size go to 28, 32 and 36.
    auto sparse = [](uint32_t blockSize, uint32_t chunks, uint16_t type, uint32_t blocks,
                     uint32_t total) {
        std::vector<uint8_t> b(28 + 12 + 4096, 0);
        PutLE32(b, 0, 0xED26FF3A);
        PutLE16(b, 4, 1);
        // Offsets 8 and 10 hold 28 and 12, the two header sizes this layout uses.
        PutLE16(b, 8, 28);
        PutLE16(b, 10, 12);
        PutLE32(b, 12, blockSize);
        PutLE32(b, 16, 1000);
        PutLE32(b, 20, chunks);
        PutLE16(b, 28, type);
        PutLE32(b, 32, blocks);
        PutLE32(b, 36, total);
        return b;
    };
    // Worked cases: a raw chunk claiming 0xFFFFFFFF blocks of 4096 bytes against a total of 4108
    // bytes; a one-block chunk whose total of 0xFFFFFFF0 bytes lies far beyond the 4136-byte item;
    // and a block size of 0. The loop reshapes the other two cases.
    struct Case {
        std::vector<uint8_t> item;
        std::string reason;
    } cases[] = {
        {sparse(4096, 1, 0xCAC1, 0xFFFFFFFF, 12 + 4096), "a raw sparse chunk has the wrong size"},
        {sparse(4096, 1, 0xCAC1, 1, 0xFFFFFFF0), "a sparse chunk runs past the item"},
        {sparse(4096, 3, 0xCAC3, 0xFFFFFFFF, 12), "the sparse item ends inside a chunk header"},
        {sparse(0, 1, 0xCAC1, 1, 12 + 4096), "the sparse item's header is damaged"},
        {sparse(4096, 2, 0xCAC3, 0x7FFFFFFF, 12), "the sparse item runs past the card's end"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> item = c.item;
        // Cut to 46 bytes: the header promises 3 chunks, but after the first chunk header only 6
        // bytes of the next one remain.
        if (c.reason.find("inside a chunk header") != std::string::npos) item.resize(28 + 12 + 6);
        // The first chunk's 0x7FFFFFFF blocks of 4096 bytes skip about 8 TiB, far beyond the 1 GiB
        // card, so the raw chunk appended after it would land past the card's end.
        if (c.reason.find("past the card") != std::string::npos) {
            // A second chunk behind a don't-care run far past the card.
            std::vector<uint8_t> second(12 + 4096, 0);
            PutLE16(second, 0, 0xCAC1);
            PutLE32(second, 4, 1);
            PutLE32(second, 8, 12 + 4096);
            // Drops the 4096 data bytes, because the first chunk's total of 12 says it carries no
            // data; the second chunk header must follow directly.
            item.resize(28 + 12);
            item.insert(item.end(), second.begin(), second.end());
        }
        WriteFile(m_root + "/system.bad", item);
        std::string bad = m_root + "/bad.img";
        // The bad system item is packed into a fresh image each time. The pack itself must
        // succeed, so the refusal comes from verify reading the item and not from vorlane-img.
        ASSERT_EQ(0,
                  RunCommand(tool + " pack '" + m_root + "/manifest.ini' -o '" + bad + "'", &out))
            << out;
        EXPECT_EQ(1, Vorlane("--json verify --image '" + bad + "' '" + e + "'", &out)) << out;
        // The reason carries the system prefix of the partition it belongs to.
        EXPECT_NE(std::string::npos, out.find("system: " + c.reason)) << c.reason << "\n" << out;
    }
}

} // namespace
} // namespace vorlane::test
