// The read-back record and the capacity probe of the card layer, on virtual
// card files and (where the machine offers them) loop devices.
#include "CardRecord.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace vorlane::test;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class CardRecordTest : public VorlaneTest {
  protected:
    void TearDown() override {
        for (char l = 'D'; l <= 'Z'; ++l)
            VpVerifyEnd(l);
        VpSetVerifyHook(nullptr, nullptr);
        VorlaneTest::TearDown();
    }

    // A card file pre-filled with a pattern, so that any byte the card layer
    // gets wrong shows.
    std::string PatternCard(char letter, uint64_t bytes) {
        std::string path = MakeVirtualCard(letter, bytes);
        WriteFile(path, RandomBytes(static_cast<size_t>(bytes), 7));
        return path;
    }

    static void Write(char letter, uint64_t offset, const std::vector<uint8_t>& data) {
        VpCard* card = VpCardOpen(letter, 1, nullptr, 0);
        ASSERT_NE(nullptr, card);
        EXPECT_EQ(0, VpCardWrite(card, offset, data.data(), data.size()));
        EXPECT_EQ(0, VpCardClose(card));
    }

    static void Poke(const std::string& path, uint64_t offset) {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned char byte = 0;
        ASSERT_EQ(1, pread(fd, &byte, 1, static_cast<off_t>(offset)));
        byte ^= 0x10;
        ASSERT_EQ(1, pwrite(fd, &byte, 1, static_cast<off_t>(offset)));
        close(fd);
    }

    static std::string Verify(char letter, int* code = nullptr) {
        char reason[512] = "";
        int r = VpVerifyCard(letter, nullptr, nullptr, reason, sizeof reason);
        if (code) *code = r;
        return r == 0 ? std::string() : std::string(reason);
    }
};

// The sector digests are computed four sectors at a time: each must be the
// CRC-32C of its own sector (the standard check value, and a changed byte
// changes only its sector's digest, also in the sectors past the last four).
TEST(SectorDigests, AreTheCrc32cOfEachSector) {
    EXPECT_EQ(0xE3069283u, vorlane::platform::Crc32c("123456789", 9));
    std::vector<uint8_t> data = RandomBytes(9 * 512, 7);
    uint32_t bulk[9];
    vorlane::platform::SectorDigests(data.data(), 9, bulk);
    for (size_t s = 0; s < 9; ++s)
        EXPECT_EQ(vorlane::platform::Crc32c(data.data() + s * 512, 512), bulk[s]) << s;
    for (size_t changed : {2u, 8u}) {
        std::vector<uint8_t> other = data;
        other[changed * 512 + 100] ^= 0x10;
        uint32_t again[9];
        vorlane::platform::SectorDigests(other.data(), 9, again);
        for (size_t s = 0; s < 9; ++s)
            EXPECT_EQ(s == changed, again[s] != bulk[s]) << changed << " " << s;
    }
}

TEST_F(CardRecordTest, EveryWrittenSectorIsReadBackAndTheLastWriteCounts) {
    std::string path = PatternCard('E', 8 * kMiB);
    VpVerifyBegin('E');
    VpVerifyNameRegion('E', 4096, 4096, "system");
    // Odd sizes and offsets: partial sectors at both ends, a rewrite of part
    // of an earlier write, a write through a second handle.
    Write('E', 1000, RandomBytes(70000, 1));
    Write('E', 3 * kMiB + 7, RandomBytes(997, 2));
    Write('E', 1200, RandomBytes(513, 3));
    Write('E', 2 * kMiB, RandomBytes(kMiB, 4));
    EXPECT_EQ(0, VpVerifyResult('E', nullptr, 0)); // none made yet
    EXPECT_EQ(Verify('E'), "");
    EXPECT_GT(VpVerifyRecordedSectors('E'), 2048u);
    char result[256] = "";
    ASSERT_EQ(1, VpVerifyResult('E', result, sizeof result));
    EXPECT_EQ("ok: " + std::to_string(VpVerifyRecordedSectors('E')) + " sectors read back",
              std::string(result));

    // Bytes the record covers, changed behind its back: the first bad sector
    // and its region are named; a byte outside every write is not compared.
    Poke(path, 7 * kMiB);
    EXPECT_EQ(Verify('E'), "");
    Poke(path, 2 * kMiB + 5000);
    int code = 0;
    EXPECT_EQ(Verify('E', &code), "verify: sector 4105 (system) differs from what was written");
    EXPECT_EQ(code, VP_VERIFY_MISMATCH);
    ASSERT_EQ(1, VpVerifyResult('E', result, sizeof result));
    EXPECT_STREQ(result, "verify: sector 4105 (system) differs from what was written");
    Poke(path, 1000 + 600); // sector 3, a partly written first sector
    EXPECT_EQ(Verify('E'), "verify: sector 3 differs from what was written");
    VpVerifyForget('E', 0, 8);
    EXPECT_EQ(Verify('E'), "verify: sector 4105 (system) differs from what was written");

    // Without a record nothing is compared.
    VpVerifyEnd('E');
    EXPECT_FALSE(VpVerifyActive('E'));
    EXPECT_EQ(Verify('E'), "");
}

TEST_F(CardRecordTest, TheRecordStaysUnderOnePercentOfTheBytesWritten) {
    MakeVirtualCard('E', 128 * kMiB);
    VpVerifyBegin('E');
    std::vector<uint8_t> block = RandomBytes(kMiB + 4096, 5);
    VpCard* card = VpCardOpen('E', 1, nullptr, 0);
    ASSERT_NE(nullptr, card);
    uint64_t written = 0;
    // Large writes, and the small scattered ones of table and FAT updates.
    for (uint64_t at = 0; at + block.size() <= 96 * kMiB; at += block.size() + 65536) {
        ASSERT_EQ(0, VpCardWrite(card, at, block.data(), block.size()));
        ASSERT_EQ(0, VpCardWrite(card, at + block.size() + 4096, block.data(), 16384));
        written += block.size() + 16384;
    }
    ASSERT_EQ(0, VpCardClose(card));
    EXPECT_LE(VpVerifyRecordBytes('E'), written / 100);
    EXPECT_EQ(Verify('E'), "");
}

TEST_F(CardRecordTest, WriteAndFlushErrorsFailTheVerification) {
    MakeVirtualCard('E', kMiB);
    VpVerifyBegin('E');
    VpCard* card = VpCardOpen('E', 1, nullptr, 0);
    ASSERT_NE(nullptr, card);
    std::vector<uint8_t> data(4096, 1);
    EXPECT_NE(0, VpCardWrite(card, kMiB - 512, data.data(), data.size())); // past the end
    VpCardClose(card);
    int code = 0;
    EXPECT_EQ(Verify('E', &code), "verify: writing sector 2047 failed: No space left on device");
    EXPECT_EQ(code, VP_VERIFY_WRITE_FAILED);
}

struct PokeAfterCaching {
    std::string device, backing;
    uint64_t offset;
};

// Runs between the flush and the read-back: the device's page cache is filled
// with the card's present bytes, then the medium changes under it.
void CacheThenChangeBehind(char, void* context) {
    auto* p = static_cast<PokeAfterCaching*>(context);
    std::vector<uint8_t> cached = ReadFile(p->device);
    ASSERT_FALSE(cached.empty());
    int fd = open(p->backing.c_str(), O_RDWR | O_DIRECT);
    if (fd < 0) fd = open(p->backing.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* block = nullptr;
    ASSERT_EQ(0, posix_memalign(&block, 4096, 4096));
    off_t at = static_cast<off_t>(p->offset & ~uint64_t(4095));
    ASSERT_EQ(4096, pread(fd, block, 4096, at));
    static_cast<unsigned char*>(block)[p->offset - static_cast<uint64_t>(at)] ^= 0x40;
    ASSERT_EQ(4096, pwrite(fd, block, 4096, at));
    fsync(fd);
    close(fd);
    std::free(block);
}

TEST_F(CardRecordTest, VerificationReadsTheDeviceNotThePageCache) {
    if (geteuid() != 0 || !HaveTool("losetup")) GTEST_SKIP() << "needs root and losetup";
    std::string backing = m_root + "/loop.img";
    WriteFile(backing, RandomBytes(4 * kMiB, 9));
    std::string device;
    if (RunCommand("losetup --find --show '" + backing + "'", &device) != 0 || device.empty())
        GTEST_SKIP() << "no loop device available: " << device;
    device.erase(device.find_last_not_of("\r\n ") + 1);
    char letter = VpDriveAssign('K', device.c_str());
    ASSERT_EQ('K', letter);
    // The probe on a block device: passes and leaves the medium as it was.
    std::vector<uint8_t> before = ReadFile(backing);
    char reason[256] = "";
    EXPECT_EQ(0, VpCardProbe('K', reason, sizeof reason)) << reason;
    EXPECT_TRUE(ReadFile(backing) == before);
    VpVerifyBegin('K');
    Write('K', 65536, RandomBytes(512 * 1024, 10));
    EXPECT_EQ(Verify('K'), "");
    PokeAfterCaching poke{device, backing, 65536 + 300 * 512 + 17};
    VpSetVerifyHook(CacheThenChangeBehind, &poke);
    EXPECT_EQ(Verify('K'), "verify: sector 428 differs from what was written");
    VpSetVerifyHook(nullptr, nullptr);
    VpDriveUnassign('K');
    RunCommand("losetup -d '" + device + "'");
}

// Gathered buffers of zeros are cleared on the card (a zeroed range or hole
// in a card file, BLKZEROOUT on a block device) instead of written: the card
// must hold exactly the zeros and the data around them, nothing else may
// change, and the read-back must agree.
TEST_F(CardRecordTest, ZerosAreClearedExactlyWhereTheyWereWritten) {
    std::vector<std::pair<char, std::string>> cards = {{'L', PatternCard('L', 16 * kMiB)}};
    std::string device;
    if (geteuid() == 0 && HaveTool("losetup")) {
        std::string backing = m_root + "/zero-loop.img";
        WriteFile(backing, RandomBytes(16 * kMiB, 11));
        if (RunCommand("losetup --find --show '" + backing + "'", &device) == 0 &&
            !device.empty()) {
            device.erase(device.find_last_not_of("\r\n ") + 1);
            ASSERT_EQ('M', VpDriveAssign('M', device.c_str()));
            cards.push_back({'M', backing});
        }
    }
    // 64 KiB of data, 4 MiB of zeros, 64 KiB of data, in the card tool's
    // 64 KiB calls, from an offset that is no multiple of the gathering.
    const uint64_t at = kMiB + 512;
    std::vector<uint8_t> data = RandomBytes(64 * 1024 * 2 + 4 * kMiB, 12);
    std::fill(data.begin() + 64 * 1024, data.end() - 64 * 1024, 0);
    for (const auto& [letter, file] : cards) {
        SCOPED_TRACE(file);
        std::vector<uint8_t> expected = ReadFile(file);
        std::copy(data.begin(), data.end(), expected.begin() + at);
        VpVerifyBegin(letter);
        VpCard* card = VpCardOpen(letter, 1, nullptr, 0);
        ASSERT_NE(nullptr, card);
        for (size_t done = 0; done < data.size(); done += 65536)
            ASSERT_EQ(0, VpCardWrite(card, at + done, data.data() + done, 65536));
        ASSERT_EQ(0, VpCardClose(card));
        EXPECT_TRUE(ReadFile(file) == expected);
        EXPECT_EQ(Verify(letter), "");
    }
    if (!device.empty()) {
        VpDriveUnassign('M');
        RunCommand("losetup -d '" + device + "'");
    }
}

// The read-back reads the next 4 MiB batch while it checks the one before:
// a changed sector in any batch is found, and of two the first one is named.
TEST_F(CardRecordTest, ReadBackOverSeveralBatchesNamesTheFirstChangedSector) {
    std::string path = PatternCard('N', 16 * kMiB);
    VpVerifyBegin('N');
    Write('N', kMiB, RandomBytes(11 * kMiB, 13));
    EXPECT_EQ(Verify('N'), "");
    const uint64_t late = kMiB + 10 * kMiB + 3 * 512 + 7, early = kMiB + 5 * kMiB + 512;
    Poke(path, late);
    EXPECT_EQ(Verify('N'),
              "verify: sector " + std::to_string(late / 512) + " differs from what was written");
    Poke(path, early);
    EXPECT_EQ(Verify('N'),
              "verify: sector " + std::to_string(early / 512) + " differs from what was written");
}

TEST_F(CardRecordTest, ProbePassesAHealthyCardAndLeavesItAsItWas) {
    for (uint64_t bytes :
         {uint64_t(8 * kMiB), uint64_t(8 * kMiB + 4096 * 3 + 512), uint64_t(8192)}) {
        std::string path = PatternCard('E', bytes);
        std::vector<uint8_t> before = ReadFile(path);
        char reason[256] = "";
        EXPECT_EQ(0, VpCardProbe('E', reason, sizeof reason)) << bytes << ": " << reason;
        EXPECT_TRUE(ReadFile(path) == before) << bytes;
    }
}

TEST_F(CardRecordTest, SwitchesComeFromTheOptionFileUnlessOverridden) {
    EXPECT_EQ(1, VpCardCheckEnabled("verify")); // no option file: on
    WriteFile(HomePath("option.cfg"), std::string("[OPTION]\nverify = 0\nprobe = 1\n"));
    EXPECT_EQ(0, VpCardCheckEnabled("verify"));
    EXPECT_EQ(1, VpCardCheckEnabled("probe"));
    VpCardCheckOverride("verify", 1);
    VpCardCheckOverride("probe", 0);
    EXPECT_EQ(1, VpCardCheckEnabled("verify"));
    EXPECT_EQ(0, VpCardCheckEnabled("probe"));
    VpCardCheckOverride("verify", -1);
    VpCardCheckOverride("probe", -1);
    EXPECT_EQ(0, VpCardCheckEnabled("verify"));
}

} // namespace
