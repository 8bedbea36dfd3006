// The card-functions library's parts over the real outside services: card
// preparation, partition tables, restore, the image check, the per-drive
// script, the card-tool run and the message relay.
#include "CardFunFixture.h"
#include "CardFunLog.h"
#include "ImageWriter.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

namespace vorlane::test {
namespace {

using namespace vorlane::cardfun;

constexpr uint64_t kMiB = 1024 * 1024;

// The test's device layout: small partitions so that small cards serve.
std::vector<FixturePartition> SmallLayout() {
    // Each entry is name, start and length in sectors. The device area ends at UDISK's start,
    // 0x20000, which with the boot start of 40960 gives sector 172,032.
    return {{"boot", 0x8000, 0x8000}, {"system", 0x10000, 0x10000}, {"UDISK", 0x20000, 0}};
}

class CardPrepTest : public CardFunFixture {};

// ---- product card -------------------------------------------------------------

TEST_F(CardPrepTest, ProductCardGetsOneFat32PartitionBehindTheImageCopy) {
    // Without both tools the test is skipped, not failed.
    if (!HaveTool("sfdisk") || !HaveTool("fsck.fat")) GTEST_SKIP() << "sfdisk/fsck.fat missing";
    struct Case {
        uint64_t cardBytes;
        uint32_t part1End; // start(1) + size(1)
        int64_t imageBytes;
    } const cases[] = {
        // 15,523,840 sectors, image of 512,000,000 bytes: S = 1,070,960, N = 14,450,832.
        {15523840ull * 512, 30000, 512000000},
        // An image above 4 GiB counts in full (its low 32 bits would put S inside it).
        {16000000ull * 512, 30000, 5000000000ll},
    };
    for (const Case& c : cases) {
        std::string card = MakeVirtualCard('E', c.cardBytes);
        // Zeroing sector 0 removes any partition table left on the card file.
        FillSectors(card, 0, 1, 0); // a fresh card
        WriteTables({{"boot", 10000, 10000},
                     {"system", 20000, c.part1End - 20000},
                     {"UDISK", c.part1End, 0}});
        // Mode 0 is the product card; PrepareScriptWritesTheCardKind pairs modes 0, 1 and 2 with
        // "product", "bromrun" and "burnkey".
        m_lib->m_WriteMode = 0;
        m_lib->m_imageSize = c.imageBytes;
        ASSERT_EQ(m_lib->FormatToProCard('E'), 0);
        // Start is the end of the last device partition, plus the boot start 40960, plus the
        // image's sectors. For the second case, 5,000,000,000 bytes are 9,765,625 sectors, so S =
        // 9,836,585 and N = 16,000,000 - S - 2048 = 6,161,367. The low 32 bits, 705,032,704 bytes,
        // would count only 1,377,017 image sectors.
        uint64_t s = c.part1End + 40960 + uint64_t(c.imageBytes) / 512;
        uint64_t n = c.cardBytes / 512 - s - 2048;
        if (c.imageBytes == 512000000) {
            EXPECT_EQ(s, 1070960u);
            EXPECT_EQ(n, 14450832u);
        }
        auto parts = SfdiskPartitions(card);
        ASSERT_EQ(parts.size(), 1u);
        // Type "c" is the FAT32 LBA partition id as sfdisk prints it.
        EXPECT_EQ(parts[0].type, "c");
        EXPECT_EQ(parts[0].start, s);
        EXPECT_EQ(parts[0].size, n);
        // The data partition is a valid FAT32 volume.
        std::string volume = m_root + "/volume.img";
        // The partition is copied to a file so that fsck.fat -n can check it without changing
        // anything.
        ASSERT_TRUE(ExtractRange(card, s * 512, n * 512, volume));
        std::string out;
        EXPECT_EQ(RunCommand("fsck.fat -n '" + volume + "'", &out), 0) << out;
        unlink(volume.c_str());
        // The data volume file is left in the work directory.
        EXPECT_TRUE(FileExists(HomePath("thisdata.fex")));
        unlink(card.c_str());
    }
}

TEST_F(CardPrepTest, ProductCardTooSmallForTheImageIsRefusedUntouched) {
    // 64 MiB is 131,072 sectors, while the 100 MiB image alone needs 204,800.
    std::string card = MakeVirtualCard('E', 64 * kMiB);
    FillSectors(card, 0, 32, 0xA5);
    WriteTables(SmallLayout());
    m_lib->m_WriteMode = 0;
    m_lib->m_imageSize = 100 * kMiB;
    // Code page 1252 selects the English error text checked below; the variable is removed right
    // after, so later cases get the default.
    setenv("VORLANE_CODEPAGE", "1252", 1);
    EXPECT_EQ(m_lib->FormatCard('E'), 1739);
    unsetenv("VORLANE_CODEPAGE");
    EXPECT_NE(m_lib->TakeErrorText('E').find("E: the card is too small"), std::string::npos);
    // Only the old data partition's first sectors may have been cleared (P = 0xA5A5A5A5 is
    // beyond the card, so nothing at all).
    EXPECT_TRUE(AllBytes(ReadSectors(card, 0, 32), 0xA5));
}

// Room behind the image copy, but not enough for a FAT32 data partition: the
// card is refused with both sizes before any table is written.
TEST_F(CardPrepTest, ProductCardTooSmallForTheDataPartitionSaysSo) {
    // With no image, the start is 0x20000 + 40960 = 172,032. That leaves 1,024,000 - 172,032 -
    // 2048 = 849,920 sectors, about 415 MiB, which is short of the 513 MiB needed.
    std::string card = MakeVirtualCard('E', 500 * kMiB);
    WriteTables(SmallLayout());
    m_lib->m_WriteMode = 0;
    m_lib->m_imageSize = 0;
    setenv("VORLANE_CODEPAGE", "1252", 1);
    EXPECT_EQ(m_lib->FormatCard('E'), 1739);
    unsetenv("VORLANE_CODEPAGE");
    std::string text = m_lib->TakeErrorText('E');
    EXPECT_NE(
        text.find("E: the card is too small for its FAT32 data partition (needs 513 MiB, has "),
        std::string::npos)
        << text;
    std::vector<uint8_t> mbr = ReadSectors(card, 0, 1);
    // A written MBR would end with the 0x55 0xAA signature at bytes 510 and 511.
    EXPECT_FALSE(mbr[510] == 0x55 && mbr[511] == 0xAA) << "a table was written";
}

TEST_F(CardPrepTest, ProductCardRetriesAFailedWriteAndGivesUpAfterTwenty) {
    // 1200 MiB leaves room for the data partition, so only the forced I/O failures can stop the
    // format.
    std::string card = MakeVirtualCard('E', 1200 * kMiB);
    WriteTables(SmallLayout());
    m_lib->m_WriteMode = 0;
    m_lib->m_imageSize = 0;
    auto& probe = CardOpsProbe::Get();
    probe.failWriteCall = 0; // the first clearing write fails once
    EXPECT_EQ(m_lib->FormatCard('E'), 0);
    // One failed write costs one more open: the card is reopened and the write retried.
    EXPECT_EQ(probe.openCalls, 2);
    probe.Reset();
    probe.failReads = true;
    // When every read fails, the format stops with 6 after 20 opens.
    EXPECT_EQ(m_lib->FormatCard('E'), 6);
    EXPECT_EQ(probe.openCalls, 20);
}

// ---- opening with retries -----------------------------------------------------

TEST_F(CardPrepTest, OpenRetriesTwentyTimesThenFailsWithTheOperationsCode) {
    MakeVirtualCard('E', 64 * kMiB);
    WriteTables(SmallLayout());
    m_lib->m_WriteMode = 1;
    m_lib->m_userData = 1;
    auto& probe = CardOpsProbe::Get();
    struct Case {
        int (CCardFacade::*op)(char);
        int code;
    } const cases[] = {{&CCardFacade::FormatCard, 1507},
                       {&CCardFacade::SetGpt, 1407},
                       {&CCardFacade::ClearDosPartitionTableData, 2021}};
    for (const Case& c : cases) {
        probe.Reset();
        // -1 makes every open fail.
        probe.openFailures = -1;
        // Each operation is called through its member pointer and must return its own code.
        EXPECT_EQ((m_lib.get()->*c.op)('E'), c.code);
        EXPECT_EQ(probe.openCalls, 21); // the first call and 20 retries
        // Nothing may be written when the card never opens.
        EXPECT_TRUE(probe.writes.empty());
    }
    // A card that comes back after a few tries is used.
    probe.Reset();
    // Five opens fail, and the sixth succeeds.
    probe.openFailures = 5;
    EXPECT_EQ(m_lib->ClearDosPartitionTableData('E'), 0);
    EXPECT_EQ(probe.openCalls, 6);
    // WriteDosPartitions does not retry and says so.
    probe.Reset();
    probe.openFailures = 1;
    // A single failed open is enough to fail it.
    EXPECT_EQ(m_lib->WriteDosPartitions('E'), 1801);
}

// ---- startup and key cards ------------------------------------------------------

TEST_F(CardPrepTest, StartupCardTooSmallShowsTheSizeAndWritesNothing) {
    // Last device partition at 7,000,000, boot start 40960, card of 7,000,000 sectors.
    std::string card = MakeVirtualCard('E', 7000000ull * 512);
    // Sectors 0 to 15 are marked with 0x5A, so any write to them shows.
    FillSectors(card, 0, 16, 0x5A);
    WriteTables({{"boot", 40000, 1000}, {"UDISK", 7000000, 0}});
    m_lib->m_WriteMode = 1;
    // The Chinese code pages keep their text; every other one gets English words.
    const std::pair<const char*, const char*> texts[] = {
        {"936", "请更换卡大于 3.4 G"},
        {"950", "请更换卡大于 3.4 G"},
        {"1252", "E: the card is too small for the image (needs 3.4 GiB, has 3.3 GiB); use a "
                 "larger card"}};
    // The card's 3,584,000,000 bytes (3.34 GiB, shown as 3.3) fall short of the last partition's
    // start plus the boot start: 7,040,960 sectors, or 3.36 GiB, shown as 3.4.
    for (const auto& [codePage, text] : texts) {
        setenv("VORLANE_CODEPAGE", codePage, 1);
        EXPECT_EQ(m_lib->FormatCard('E'), 1739);
        EXPECT_EQ(m_lib->TakeErrorText('E'), text) << codePage;
    }
    unsetenv("VORLANE_CODEPAGE");
    EXPECT_EQ(m_lib->TakeErrorText('E'), ""); // emptied once taken
    // The refusal comes before any card operation: no write is recorded and the marked sectors are
    // intact.
    EXPECT_TRUE(CardOpsProbe::Get().writes.empty());
    EXPECT_TRUE(AllBytes(ReadSectors(card, 0, 16), 0x5A));
}

TEST_F(CardPrepTest, DevicePartitionsAreClearedInBlocksExceptUdisk) {
    std::string card = MakeVirtualCard('E', 256 * kMiB);
    // 1000 sectors: 2000 cleared (15 x 128 + 80); 100,000 sectors: 64 x 128 + 64.
    WriteTables({{"boot", 0x8000, 1000},
                 {"system", 0x9000, 100000},
                 {"UDISKDATA", 0x30000, 5000},
                 {"UDISK", 0x40000, 0}});
    // 2001 sectors are marked, so the one just past the 2000 cleared shows where clearing stops.
    FillSectors(card, 40960 + 0x8000, 2001, 0xEE);
    m_lib->m_WriteMode = 2; // key card: no sector 1-14 clearing, only the partitions
    m_lib->m_userData = 1;
    ASSERT_EQ(m_lib->FormatCard('E'), 0);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    // Partitions are cleared from their start plus the 40960 boot start, in 128-sector writes with
    // a shorter last one; UDISKDATA and UDISK get no writes.
    for (int b = 0; b < 15; ++b)
        expected.emplace_back(40960 + 0x8000 + 128 * b, 128);
    expected.emplace_back(40960 + 0x8000 + 1920, 80);
    for (int b = 0; b < 64; ++b)
        expected.emplace_back(40960 + 0x9000 + 128 * b, 128);
    expected.emplace_back(40960 + 0x9000 + 8192, 64);
    EXPECT_EQ(CardOpsProbe::Get().writes, expected);
    // The cleared range reads back as zeros, and the next sector keeps its mark.
    EXPECT_TRUE(AllBytes(ReadSectors(card, 40960 + 0x8000, 2000), 0));
    EXPECT_TRUE(AllBytes(ReadSectors(card, 40960 + 0x8000 + 2000, 1), 0xEE));
    // With the user-data option the data volume is a 4096-byte placeholder.
    EXPECT_EQ(ReadFile(HomePath("thisdata.fexE")), std::vector<uint8_t>(4096, 0));
}

TEST_F(CardPrepTest, ClearingNeverWritesPastTheCardsEnd) {
    // The last partition's clearing block (2 x 4000 sectors) would run past the card.
    uint64_t sectors = 40960 + 0x8000 + 2048 + 100;
    // The card has 75,876 sectors and the partition starts at 73,728, so only 2,148 of the 8,000
    // sectors of its block lie on the card.
    std::string card = MakeVirtualCard('E', sectors * 512);
    WriteTables({{"boot", 0x8000, 4000}});
    m_lib->m_WriteMode = 2;
    m_lib->m_userData = 1;
    ASSERT_EQ(m_lib->FormatCard('E'), 0);
    // Every recorded write must end at or before the card's end.
    for (auto [first, count] : CardOpsProbe::Get().writes)
        EXPECT_LE(first + count, sectors);
}

TEST_F(CardPrepTest, StartupCardDataVolumeIsFat32OfTheFreeArea) {
    if (!HaveTool("fsck.fat")) GTEST_SKIP();
    std::string card = MakeVirtualCard('E', 256 * kMiB);
    WriteTables(SmallLayout());
    m_lib->m_WriteMode = 1;
    ASSERT_EQ(m_lib->FormatCard('E'), 0);
    // The volume file holds the metadata of a volume of C - L - 2048 sectors.
    std::string volume = HomePath("thisdata.fex");
    // 256 MiB is 524,288 sectors, so the volume is 524,288 - 172,032 - 2048 = 350,208 sectors.
    uint64_t d = 256 * kMiB / 512 - (0x20000 + 40960) - 2048;
    // The file holds only the volume's metadata; extending it to the full size lets fsck.fat check
    // the whole volume.
    ASSERT_EQ(truncate(volume.c_str(), off_t(d * 512)), 0);
    std::string out;
    EXPECT_EQ(RunCommand("fsck.fat -n '" + volume + "'", &out), 0) << out;
}

// ---- DOS partition table ----------------------------------------------------------

TEST_F(CardPrepTest, StartupCardDosTableShowsDevicePartitionsAndFreeArea) {
    if (!HaveTool("sfdisk")) GTEST_SKIP();
    std::string card = MakeVirtualCard('E', 256 * kMiB);
    WriteTables(SmallLayout());
    m_lib->m_WriteMode = 1;
    ASSERT_EQ(m_lib->WriteDosPartitions('E'), 0);
    std::string raw;
    auto parts = SfdiskPartitions(card, &raw);
    // c is the card size in sectors and l the end of the device area, 172,032.
    uint64_t c = 256 * kMiB / 512, l = 0x20000 + 40960;
    ASSERT_GE(parts.size(), 4u) << raw;
    // FAT32 free area, the first device partition (FAT16, bootable), the
    // extended partition and the second device partition inside it.
    EXPECT_EQ(parts[0].type, "b");
    EXPECT_EQ(parts[0].start, l);
    EXPECT_EQ(parts[0].size, c - l - 2048);
    EXPECT_EQ(parts[1].type, "6");
    // Device partitions appear at their start plus the boot start: 0x8000 + 40960 = 73,728 and
    // 0x10000 + 40960 = 106,496.
    EXPECT_EQ(parts[1].start, 0x8000u + 40960);
    EXPECT_EQ(parts[1].size, 0x8000u);
    // Types 85 and 83 are the Linux extended and Linux partition ids.
    EXPECT_EQ(parts[2].type, "85");
    EXPECT_EQ(parts[2].start, 1u);
    EXPECT_EQ(parts[3].type, "83");
    EXPECT_EQ(parts[3].start, 0x10000u + 40960);
    EXPECT_EQ(parts[3].size, 0x10000u);
    // sfdisk's JSON output is searched for the "bootable" key. Skipping the colon and spaces after
    // its 10 characters must reach the value true.
    size_t bootable = raw.find("\"bootable\"");
    ASSERT_NE(bootable, std::string::npos) << raw;
    EXPECT_EQ(raw.compare(raw.find_first_not_of(": ", bootable + 10), 4, "true"), 0) << raw;
}

TEST_F(CardPrepTest, DosTableSectorsFollowTheCardKindAndTheFourteenLimit) {
    MakeVirtualCard('E', 512 * kMiB);
    std::vector<FixturePartition> parts;
    // Twenty partitions of 0x1000 sectors each, more than the table takes.
    for (int i = 0; i < 20; ++i)
        parts.push_back({"p" + std::to_string(i), uint32_t(0x1000 * (i + 1)), 0x1000});
    WriteTables(parts);
    auto& probe = CardOpsProbe::Get();
    for (int mode : {0, 2}) {
        probe.Reset();
        m_lib->m_WriteMode = mode;
        EXPECT_EQ(m_lib->WriteDosPartitions('E'), 0);
        // Product and key cards write no DOS table sectors at all.
        EXPECT_TRUE(probe.tableSectors.empty()) << mode;
    }
    probe.Reset();
    m_lib->m_WriteMode = 1;
    EXPECT_EQ(m_lib->WriteDosPartitions('E'), 0);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 14; ++i)
        expected.push_back(i);
    // A startup card writes sectors 0 to 13, fourteen in all, however many partitions there are.
    EXPECT_EQ(probe.tableSectors, expected);
}

TEST_F(CardPrepTest, MissingWorkFilesAreReportedNotCalled) {
    MakeVirtualCard('E', 64 * kMiB);
    m_lib->m_WriteMode = 1;
    // No WriteTables here, so the work files are missing; each call reports its own code, and none
    // reaches the card.
    EXPECT_EQ(m_lib->FormatCard('E'), 1508);
    EXPECT_EQ(m_lib->SetGpt('E'), 1408);
    EXPECT_EQ(m_lib->WriteDosPartitions('E'), 1802);
    EXPECT_TRUE(CardOpsProbe::Get().writes.empty());
    // No card-operations service at all.
    m_lib->m_cardOps = nullptr;
    // With no card-operations service the calls return 3.
    EXPECT_EQ(m_lib->FormatCard('E'), 3);
    EXPECT_EQ(m_lib->ClearDosPartitionTableData('E'), 3);
}

// ---- GPT ----------------------------------------------------------------------------

TEST_F(CardPrepTest, GptWithBackupPassesSgdisk) {
    if (!HaveTool("sgdisk")) GTEST_SKIP();
    // The GPT needs the table-conversion plug-in, so its absence fails the test instead of
    // skipping it.
    ASSERT_NE(m_lib->m_conversion, nullptr) << "Caldrin.so missing";
    for (int mode : {1, 0}) {
        std::string card = MakeVirtualCard('E', 128 * kMiB);
        FillSectors(card, 0, 16, 0x77);
        WriteTables(SmallLayout());
        m_lib->m_WriteMode = mode;
        ASSERT_EQ(m_lib->SetGpt('E'), 0);
        std::string out;
        RunCommand("sgdisk -v '" + card + "'", &out);
        // sgdisk -v verifies headers and tables in both startup and product modes.
        EXPECT_NE(out.find("No problems found"), std::string::npos) << mode << ": " << out;
        // The backup header sits in the last sector.
        auto last = ReadSectors(card, 128 * kMiB / 512 - 1, 1);
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(std::string(last.begin(), last.begin() + 8), "EFI PART");
        unlink(card.c_str());
    }
}

// ---- restore ------------------------------------------------------------------------

TEST_F(CardPrepTest, RestoreClearsTheLastSixteenSectors) {
    // 64 MiB is 131,072 sectors; the last 40 sectors and sector 0 are marked with 0xCC.
    uint64_t sectors = 64 * kMiB / 512;
    std::string card = MakeVirtualCard('E', sectors * 512);
    FillSectors(card, sectors - 40, 40, 0xCC);
    FillSectors(card, 0, 1, 0xCC);
    EXPECT_EQ(m_lib->ClearDosPartitionTableData('E'), 0);
    // Only the last 16 sectors are cleared: the 24 before them and sector 0 keep their marks.
    EXPECT_TRUE(AllBytes(ReadSectors(card, sectors - 16, 16), 0));
    EXPECT_TRUE(AllBytes(ReadSectors(card, sectors - 40, 24), 0xCC));
    EXPECT_TRUE(AllBytes(ReadSectors(card, 0, 1), 0xCC));
    auto& probe = CardOpsProbe::Get();
    probe.Reset();
    probe.failReads = true;
    // A failed read gives 2034; a failed fourth write call (the probe counts from 0) gives 2044.
    EXPECT_EQ(m_lib->ClearDosPartitionTableData('E'), 2034);
    probe.Reset();
    probe.failWriteCall = 3;
    EXPECT_EQ(m_lib->ClearDosPartitionTableData('E'), 2044);
}

// ---- image check, per-drive script ------------------------------------------------------

class ImageCheckTest : public CardFunFixture {
  protected:
    void SetUp() override {
        CardFunFixture::SetUp();
        // The image decoder gets the tables of both decoder plug-ins.
        auto* d32 =
            static_cast<const Decoder32Table*>(m_center->GetPluginInterface(VORLANE_IID_DECODER32));
        auto* d64 =
            static_cast<const Decoder64Table*>(m_center->GetPluginInterface(VORLANE_IID_DECODER64));
        m_lib->m_imageDec = std::make_unique<ImageDecMan>(d32, d64);
        // Each work item's main and sub name, matching what PackImage stores, so CheckImageFile
        // finds the items.
        const char* names[][3] = {{"card", "12345678", "CARDTOOL00000000"},
                                  {"script", "12345678", "1234567890SCRIPT"},
                                  {"mbr", "12345678", "1234567890___MBR"},
                                  {"gpt", "12345678", "1234567890___GPT"},
                                  {"dlinfo", "12345678", "1234567890DLINFO"}};
        ItemName* fields[] = {&m_lib->m_config.card, &m_lib->m_config.script, &m_lib->m_config.mbr,
                              &m_lib->m_config.gpt, &m_lib->m_config.dlinfo};
        for (int i = 0; i < 5; ++i) {
            snprintf(fields[i]->main, sizeof fields[i]->main, "%s", names[i][1]);
            snprintf(fields[i]->sub, sizeof fields[i]->sub, "%s", names[i][2]);
        }
        // Marks the configuration as loaded, so the check does not read it from a file.
        m_lib->m_configLoaded = 1;
    }
    // Packs an image with the work items; `skip` leaves one out.
    std::string PackImage(const std::string& script, const std::vector<FixturePartition>& parts,
                          const std::vector<FixtureDownload>& downloads,
                          const std::string& skip = "", uint32_t version = 2) {
        image::Writer w;
        if (skip != "script") w.AddData("12345678", "1234567890SCRIPT", script);
        if (skip != "card")
            w.AddData("12345678", "CARDTOOL00000000", std::string("TOOL-FROM-IMAGE"));
        if (skip != "mbr") w.AddData("12345678", "1234567890___MBR", BuildLargeTable(parts));
        if (skip != "gpt") w.AddData("12345678", "1234567890___GPT", std::string("gpt"));
        if (skip != "dlinfo")
            w.AddData("12345678", "1234567890DLINFO", BuildLargeDownload(downloads));
        std::string path = HomePath("test.img");
        std::string error;
        EXPECT_TRUE(w.Write(path, version, &error)) << error;
        struct stat st;
        stat(path.c_str(), &st);
        snprintf(m_lib->m_imagePath, sizeof m_lib->m_imagePath, "%s", path.c_str());
        // The library's image fields are set directly; the sector count rounds down, so a
        // 1,000-byte image is 1 sector.
        m_lib->m_imageSize = st.st_size;
        m_lib->m_imageSectors = st.st_size / 512;
        return path;
    }
    std::string ScriptValue(const std::string& file, const char* section, const char* key) {
        char value[256] = {};
        GetPrivateProfileStringA(section, key, "<none>", value, sizeof value,
                                 HomePath(file).c_str());
        return value;
    }
};

TEST_F(ImageCheckTest, StartposFollowsTheLastDownloadPartitionAndTheBootStart) {
    struct Case {
        std::string script;
        std::vector<FixtureDownload> downloads;
        int index;
        uint32_t boot;
    } const cases[] = {
        // No [card_boot]: boot start 40960. The last partition has no download: index 1.
        {"[process]\r\nversion = 300\r\n", DefaultDownloads(), 1, 40960},
        // The last partition receives data: index = partCount.
        {"[card_boot]\r\nstart = 32768\r\n[process]\r\nversion = 300\r\n",
         {{"boot", "B"}, {"UDISK", "U"}},
         3,
         32768},
    };
    for (const Case& c : cases) {
        std::string image = PackImage(c.script, DefaultPartitions(), c.downloads);
        ASSERT_EQ(m_lib->CheckImageFile(), 0);
        EXPECT_EQ(m_lib->m_thisDataIndex, c.index);
        EXPECT_EQ(m_lib->m_bootStart, c.boot);
        auto parts = DefaultPartitions();
        // Expected startpos: the end of the partition at the index, or nothing when the index
        // equals the partition count of 3, plus the image's sectors and the boot start.
        uint64_t start = (c.index < 3 ? parts[c.index].start + parts[c.index].length : 0) +
                         m_lib->m_imageSectors + c.boot;
        EXPECT_EQ(ScriptValue("script.cfg", "process", "startpos"), std::to_string(start));
        // The image carries a gpt item, so the GPT flag is set.
        EXPECT_EQ(m_lib->m_gptFlag, 1);
    }
}

TEST_F(ImageCheckTest, EveryMissingWorkItemHasItsCodeAndText) {
    struct Case {
        std::string skip;
        int code;
        size_t boxes;
    } const cases[] = {
        {"script", 218, 1}, {"card", 218, 1}, {"mbr", 218, 1}, {"dlinfo", 218, 1}, {"gpt", 0, 0}};
    // Each case leaves out one item. Four items are refused with 218 and one message box each; a
    // missing gpt is accepted with the flag cleared.
    for (const Case& c : cases) {
        m_capture.Clear();
        PackImage("[process]\r\n", DefaultPartitions(), DefaultDownloads(), c.skip);
        EXPECT_EQ(m_lib->CheckImageFile(), c.code) << c.skip;
        EXPECT_EQ(m_capture.Boxes().size(), c.boxes) << c.skip;
        if (c.skip == "gpt") {
            EXPECT_EQ(m_lib->m_gptFlag, 0);
            // An empty gpt.fex is still created in the work directory.
            EXPECT_TRUE(FileExists(HomePath("gpt.fex")));
            EXPECT_TRUE(ReadFile(HomePath("gpt.fex")).empty());
        } else {
            EXPECT_EQ(m_lib->m_imagePath[0], '\0') << "a refused image is forgotten";
        }
    }
    // Without the configuration the first step stops with its own code.
    m_lib->m_configLoaded = 0;
    // With the configuration marked unloaded, the first step returns 634.
    EXPECT_EQ(m_lib->GetFileFromImage(), 634);
}

TEST_F(ImageCheckTest, UnwritableWorkDirectoryRefusesTheImage) {
    std::string image = PackImage("[process]\r\n", DefaultPartitions(), DefaultDownloads());
    // A regular file named plain makes plain/work impossible to create.
    WriteFile(HomePath("plain"), std::string("x"));
    setenv("VORLANE_HOME", (m_home + "/plain/work").c_str(), 1);
    m_capture.Clear();
    // The image is refused with 146 and one box, and the card tool stays unloaded.
    EXPECT_EQ(m_lib->SetImagePath(image.c_str()), 146);
    ASSERT_EQ(m_capture.Boxes().size(), 1u);
    EXPECT_EQ(m_capture.Boxes()[0].caption, "VorlaneCard");
    EXPECT_EQ(m_lib->m_sarnet, nullptr);
    // Restores the fixture's home for later tests.
    setenv("VORLANE_HOME", m_home.c_str(), 1);
}

TEST_F(ImageCheckTest, ToolSourceFromOptionsReplacesTheImagesCardTool) {
    PackImage("[process]\r\n", DefaultPartitions(), DefaultDownloads());
    // One rule with the settings: a file of the work directory named as
    // typed; "img" in any letter case is the image's own tool.
    struct Case {
        std::string option;
        bool createTool;
        int result;
        std::string card;
    } const cases[] = {
        {"[option]\r\nToolsrc = img\r\nactiveToolsrc = 1\r\n", false, 0, "TOOL-FROM-IMAGE"},
        {"[option]\r\nToolsrc = IMG\r\nactiveToolsrc = 1\r\n", false, 0, "TOOL-FROM-IMAGE"},
        {"[option]\r\nToolsrc = My Tool.scj\r\nactiveToolsrc = 1\r\n", true, 0, "MY-TOOL"},
        {"[option]\r\nToolsrc = MyTool.scj\r\nactiveToolsrc = 0\r\n", true, 0, "TOOL-FROM-IMAGE"},
        // A chosen tool that cannot be read is an error, never the image's tool.
        {"[option]\r\nToolsrc = gone.scj\r\nactiveToolsrc = 1\r\n", false, 607, ""},
        {"[option]\r\nToolsrc = MYTOOL.SCJ\r\nactiveToolsrc = 1\r\n", true, 607, ""},
    };
    for (const Case& c : cases) {
        // Both files are removed first, so a tool file or card.scj left by an earlier case cannot
        // satisfy this one.
        unlink(HomePath("MyTool.scj").c_str());
        unlink(HomePath("card.scj").c_str());
        if (c.createTool) WriteFile(HomePath("MyTool.scj"), std::string("MY-TOOL"));
        WriteFile(HomePath("option.cfg"), c.option);
        // The options are read again from option.cfg for each case.
        m_lib->ReadOptions();
        m_capture.Clear();
        // The last case shows the name is matched with its letter case: MYTOOL.SCJ does not find
        // MyTool.scj.
        ASSERT_EQ(m_lib->GetFileFromImage(), c.result) << c.option;
        if (c.result != 0) {
            ASSERT_EQ(m_capture.Boxes().size(), 1u) << c.option;
            // A refusal shows one box saying the tool cannot be read.
            EXPECT_NE(m_capture.Boxes()[0].text.find("cannot be read"), std::string::npos);
            continue;
        }
        auto bytes = ReadFile(HomePath("card.scj"));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.card) << c.option;
    }
}

TEST_F(ImageCheckTest, PrepareScriptWritesTheCardKind) {
    // The work script already has a startpos of 5, which each per-drive copy must keep.
    WriteFile(HomePath("script.cfg"),
              std::string("[process]\r\nversion = 300\r\nstartpos = 5\r\n"));
    struct Case {
        int mode;
        std::string word, data;
    } const cases[] = {{0, "product", "0"}, {1, "bromrun", "<none>"}, {2, "burnkey", "0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(m_lib->PrepareScript('F', c.mode), 0);
        EXPECT_EQ(ScriptValue("script.cfgF", "process", "mode"), c.word);
        EXPECT_EQ(ScriptValue("script.cfgF", "process", "data"), c.data);
        EXPECT_EQ(ScriptValue("script.cfgF", "process", "startpos"), "5");
        EXPECT_EQ(m_lib->m_WriteMode, c.mode);
    }
}

// ---- card tool run, message relay ---------------------------------------------------------

// A card tool stand-in: sends the codes it is told to, records concurrency.
struct FakeTool {
    // The notification codes that Entry sends, in order.
    std::vector<int> codes;
    // How many calls are inside Entry now, and the most seen at once.
    std::atomic<int> running{0}, maxRunning{0};
    std::mutex lock;
    std::condition_variable arrived;
    int waitingForPartner = 0; // entries wait up to this many ms for a second one
    std::function<void()> during; // called while the tool runs
    // Copies of the last parameter block and its interface list, which the tests read afterwards.
    ToolParam seen = {};
    InterfaceEntry seenInterfaces[6] = {};
    // One shared instance, since the table entry is a plain function.
    static FakeTool& Get() {
        static FakeTool tool;
        return tool;
    }
    static int Entry(ToolParam* p) {
        auto& t = Get();
        {
            std::unique_lock<std::mutex> guard(t.lock);
            // The copies, the count and the maximum are updated under one lock, so maxRunning
            // never misses an overlap.
            t.seen = *p;
            memcpy(t.seenInterfaces, p->interfaces, sizeof t.seenInterfaces);
            int now = ++t.running;
            t.maxRunning = std::max(t.maxRunning.load(), now);
            t.arrived.notify_all();
            // The wait ends early once a second entry is counted. A lone entry waits the full
            // time, which leaves a second thread that window to overlap.
            if (t.waitingForPartner)
                t.arrived.wait_for(guard, std::chrono::milliseconds(t.waitingForPartner),
                                   [&] { return t.maxRunning.load() >= 2; });
        }
        // Called outside the lock, so the callback can call into the library while the tool counts
        // as running.
        if (t.during) t.during();
        for (int code : t.codes) {
            snprintf(p->message, sizeof p->message, "tool says %d", code);
            p->progress = 50;
            // SendMessageA delivers synchronously, so each code reaches the library's
            // MessageCallBack before the next one is sent, with progress 50 and a text naming the
            // code.
            SendMessageA(p->notifyWindow, WM_CARD_NOTIFY, WPARAM(code), LPARAM(p));
        }
        --t.running;
        return 0;
    }
};
const SarnetTable kFakeTool = {FakeTool::Entry, nullptr};

CardManFunc* g_windowLib = nullptr;
// Relays only the card notification to the library under test; other messages return 0.
LRESULT ForwardToLibrary(HWND window, unsigned message, WPARAM w, LPARAM l, void*) {
    if (message == WM_CARD_NOTIFY && g_windowLib)
        return g_windowLib->MessageCallBack(window, int(w), reinterpret_cast<ToolParam*>(l));
    return 0;
}

class BurnRunTest : public CardFunFixture {
  protected:
    void SetUp() override {
        CardFunFixture::SetUp();
        g_windowLib = m_lib.get();
        // The window routes tool messages through ForwardToLibrary.
        m_window = VpCreateWindow(ForwardToLibrary, nullptr);
        m_lib->SetMainWindow(m_window);
        auto& tool = FakeTool::Get();
        tool.codes.clear();
        tool.running = 0;
        tool.maxRunning = 0;
        tool.waitingForPartner = 0;
        tool.during = nullptr;
        m_lib->m_sarnet = &kFakeTool;
        m_lib->m_burnMutex = CreateMutexA(nullptr, 0, "CArdFace");
        WriteTables(SmallLayout());
        WriteFile(HomePath("script.cfg"), std::string("[process]\r\nversion = 300\r\n"));
        m_lib->m_userData = 1;
    }
    void TearDown() override {
        // Cleared before the window goes, so no late message reaches the library being torn down.
        g_windowLib = nullptr;
        VpDestroyWindow(m_window);
        CardFunFixture::TearDown();
    }
    HWND m_window = nullptr;
};

TEST_F(BurnRunTest, MessageCallBackRelaysTheCodes) {
    ToolParam block = {};
    block.drive = 'G';
    block.progress = 100;
    snprintf(block.message, sizeof block.message, "hello");
    struct Case {
        int code;
        std::string text;
        bool relayed;
    } const cases[] = {{10, "100%", true},  {20, "100%", true},  {30, "hello", true},
                       {40, "hello", true}, {50, "hello", true}, {60, "hello", true},
                       {15, "", false},     {0, "", false}};
    // Codes 10 and 20 relay the progress as a percentage, codes 30 to 60 relay the message text,
    // and 15 and 0 are not relayed.
    for (const Case& c : cases) {
        Messages().clear();
        EXPECT_EQ(m_lib->MessageCallBack(nullptr, c.code, &block), 0);
        if (!c.relayed) {
            EXPECT_TRUE(Messages().empty()) << c.code;
            continue;
        }
        ASSERT_EQ(Messages().size(), 1u) << c.code;
        EXPECT_EQ(Messages()[0].letter, 'G');
        EXPECT_EQ(Messages()[0].text, c.text);
        EXPECT_EQ(Messages()[0].code, c.code);
    }
    // A null block is refused with 272.
    EXPECT_EQ(m_lib->MessageCallBack(nullptr, 10, nullptr), 272);
    // A message without terminator is relayed cut at its field.
    memset(block.message, 'x', sizeof block.message);
    Messages().clear();
    m_lib->MessageCallBack(nullptr, 40, &block);
    EXPECT_EQ(Messages().at(0).text.size(), sizeof block.message);
}

TEST_F(BurnRunTest, EveryBurnEndsWithExactlyOneFinalCallback) {
    struct Case {
        const char* what;
        std::vector<int> toolCodes;
        bool toolLoaded;
        bool cardPresent;
        int gptFlag;
        int result;
        int finalCode;
        std::string textPart;
    } const cases[] = {
        {"tool done", {40, 20, 10}, true, true, 0, 0, 10, "100%"},
        {"tool failed", {40, 50, 60}, true, true, 0, 257, 60, "tool says 60"},
        {"tool silent", {40}, true, true, 0, 257, 60, "without reporting"},
        {"tool missing", {}, false, true, 0, 257, 60, "not loaded"},
        {"card missing", {10}, true, false, 0, 257, 60, "1507 (the card cannot be opened)"},
        // A key card never gets the GPT: it would cover the magic block.
        {"key card with a GPT", {10}, true, true, 1, 0, 10, "100%"},
    };
    // Mode 2 is the key card. Each case must produce exactly one final callback, 10 on success and
    // 60 on failure, and it must be the last message.
    for (const Case& c : cases) {
        Messages().clear();
        std::string card = m_cards + "/G.card";
        if (c.cardPresent)
            MakeVirtualCard('G', 256 * kMiB);
        else {
            unlink(card.c_str());
            // The drive list is refreshed so that the removed card is gone for the library.
            VpDriveRefresh();
        }
        FakeTool::Get().codes = c.toolCodes;
        m_lib->m_sarnet = c.toolLoaded ? &kFakeTool : nullptr;
        m_lib->m_gptFlag = c.gptFlag;
        // Without the table-conversion service SetGpt fails after the card tool.
        auto* conversion = m_lib->m_conversion;
        // Without the conversion service a GPT would fail; the key card must succeed anyway,
        // because it gets none.
        if (c.gptFlag) m_lib->m_conversion = nullptr;
        EXPECT_EQ(m_lib->BurnCard('G', 2), c.result) << c.what;
        auto finals = Finals('G');
        ASSERT_EQ(finals.size(), 1u) << c.what;
        EXPECT_EQ(finals[0].code, c.finalCode) << c.what;
        EXPECT_NE(finals[0].text.find(c.textPart), std::string::npos)
            << c.what << ": " << finals[0].text;
        // The final callback is the last one.
        EXPECT_EQ(Messages().back().code, c.finalCode) << c.what;
        m_lib->m_conversion = conversion;
    }
    // A startup card's GPT that cannot be built fails the card after the card tool.
    {
        Messages().clear();
        MakeVirtualCard('G', 256 * kMiB);
        FakeTool::Get().codes = {10};
        m_lib->m_sarnet = &kFakeTool;
        m_lib->m_gptFlag = 1;
        auto* conversion = m_lib->m_conversion;
        m_lib->m_conversion = nullptr;
        // Mode 1 with the GPT flag set and no conversion service: the tool reports 10, yet the
        // card fails with 257 and the text carries code 1409.
        EXPECT_EQ(m_lib->BurnCard('G', 1), 257);
        m_lib->m_conversion = conversion;
        m_lib->m_gptFlag = 0;
        auto finals = Finals('G');
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].code, 60);
        EXPECT_NE(finals[0].text.find("G: writing the partition table failed"), std::string::npos)
            << finals[0].text;
        EXPECT_NE(finals[0].text.find("1409"), std::string::npos) << finals[0].text;
    }
    // An unknown card kind touches nothing and fails once.
    Messages().clear();
    // Mode 7 is not a card kind: there is one message, and it is the final one.
    EXPECT_EQ(m_lib->BurnCard('G', 7), 257);
    EXPECT_EQ(Finals('G').size(), 1u);
    EXPECT_EQ(Messages().size(), 1u);
    // Outside a burn the card tool's done is relayed at once.
    ToolParam block = {};
    block.drive = 'G';
    Messages().clear();
    // Code 10 outside a burn is itself a final callback.
    m_lib->MessageCallBack(nullptr, 10, &block);
    EXPECT_EQ(Finals('G').size(), 1u);
}

// While a card is being written the image and the library stay as they are;
// afterwards an image that cannot be opened is refused, not replaced.
TEST_F(BurnRunTest, ImageAndReleaseAreRefusedWhileACardRuns) {
    std::string card = MakeVirtualCard('G', 256 * kMiB);
    FakeTool::Get().codes = {10};
    int imageResult = -1, releaseResult = -1;
    // Called while the tool runs: both calls must be refused with kCardsRunning.
    FakeTool::Get().during = [&] {
        imageResult = m_lib->SetImagePath(card.c_str());
        releaseResult = m_lib->Release();
    };
    EXPECT_EQ(m_lib->BurnCard('G', 1), 0);
    FakeTool::Get().during = nullptr;
    EXPECT_EQ(imageResult, kCardsRunning);
    EXPECT_EQ(releaseResult, kCardsRunning);
    EXPECT_NE(m_lib->m_sarnet, nullptr) << "the card tool was unloaded under the card";
    ASSERT_EQ(Finals('G').size(), 1u);
    EXPECT_EQ(Finals('G')[0].code, 10);
    m_capture.Clear();
    // After the burn, a missing image is refused with kImageRejected and the path stays empty.
    EXPECT_EQ(m_lib->SetImagePath((m_root + "/missing.img").c_str()), kImageRejected);
    EXPECT_EQ(m_lib->m_imagePath[0], '\0') << "an earlier image is kept";
    // A 300-character path is refused as well.
    std::string deep(300, 'x');
    EXPECT_EQ(m_lib->SetImagePath(deep.c_str()), kImageRejected);
}

// The card's copy of the work script cannot be written: the card fails
// before anything is written to it.
TEST_F(BurnRunTest, FailedScriptCopyFailsTheCard) {
    std::string card = MakeVirtualCard('G', 256 * kMiB);
    // A directory in place of script.cfgG makes the per-drive copy of the script fail.
    ASSERT_EQ(mkdir(HomePath("script.cfgG").c_str(), 0755), 0);
    FakeTool::Get().codes = {10};
    EXPECT_EQ(m_lib->BurnCard('G', 0), 257);
    rmdir(HomePath("script.cfgG").c_str());
    auto finals = Finals('G');
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].code, 60);
    EXPECT_NE(finals[0].text.find("script.cfgG"), std::string::npos) << finals[0].text;
    EXPECT_NE(finals[0].text.find("(code 151)"), std::string::npos) << finals[0].text;
    EXPECT_EQ(FakeTool::Get().maxRunning, 0) << "the card tool must not run";
    struct stat st;
    ASSERT_EQ(stat(card.c_str(), &st), 0);
    // The card file has no blocks allocated, so nothing was written to it.
    EXPECT_EQ(st.st_blocks, 0);
}

TEST_F(BurnRunTest, CardTooSmallShowsItsSizeText) {
    // 32 MiB is 65,536 sectors. The device area ends at sector 172,032, which is 88,080,384 bytes
    // and shown as 0.1 G.
    MakeVirtualCard('G', 32 * kMiB);
    FakeTool::Get().codes = {10};
    // Code page 936 selects the Chinese text.
    setenv("VORLANE_CODEPAGE", "936", 1);
    EXPECT_EQ(m_lib->BurnCard('G', 1), 257);
    unsetenv("VORLANE_CODEPAGE");
    auto finals = Finals('G');
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].code, 60);
    EXPECT_EQ(finals[0].text, "请更换卡大于 0.1 G");
    EXPECT_EQ(FakeTool::Get().maxRunning, 0) << "the card tool must not run";
}

TEST_F(BurnRunTest, RestoreReportsItsOutcome) {
    MakeVirtualCard('G', 64 * kMiB);
    // Mode 3 restores the card; success ends with code 10 and the text "ok".
    EXPECT_EQ(m_lib->BurnCard('G', 3), 0);
    ASSERT_EQ(Finals('G').size(), 1u);
    EXPECT_EQ(Finals('G')[0].code, 10);
    EXPECT_EQ(Finals('G')[0].text, "ok");
    Messages().clear();
    unlink((m_cards + "/G.card").c_str());
    VpDriveRefresh();
    // With the card gone, the restore returns 2021 and the final text carries that code.
    EXPECT_EQ(m_lib->BurnCard('G', 3), 2021);
    ASSERT_EQ(Finals('G').size(), 1u);
    EXPECT_EQ(Finals('G')[0].code, 60);
    EXPECT_NE(Finals('G')[0].text.find("2021"), std::string::npos);
}

TEST_F(BurnRunTest, BigImagesRunStartupCardToolsOneAtATime) {
    struct Case {
        int mode;
        int64_t imageBytes;
        int64_t threshold;
        int maxRunning;
    } const cases[] = {
        {1, 2000, 1000, 1},
        {1, 500, 1000, 2},
        {0, 2000, 1000, 2},
        // The full 64-bit size counts: 4 GiB + 1000 bytes is a big image.
        {1, (int64_t(1) << 32) + 1000, kBigImageBytes, 1},
    };
    // Startup cards (mode 1) with an image larger than the threshold run their tools one at a
    // time; a smaller image or a product card lets both run.
    for (const Case& c : cases) {
        auto& tool = FakeTool::Get();
        tool.maxRunning = 0;
        // Where the two tools may overlap, each waits up to 10 s for its partner and returns as
        // soon as the partner arrives. Where they must not overlap, 300 ms gives an overlap time
        // to show.
        tool.waitingForPartner = c.maxRunning == 2 ? 10000 : 300;
        m_lib->m_WriteMode = c.mode;
        m_lib->m_imageSize = c.imageBytes;
        m_lib->m_bigImageBytes = c.threshold;
        // Two drives start at once on their own threads; maxRunning records whether their tools
        // overlapped.
        std::thread a([&] { EXPECT_EQ(m_lib->StartCardThread('G'), 0); });
        std::thread b([&] { EXPECT_EQ(m_lib->StartCardThread('H'), 0); });
        a.join();
        b.join();
        EXPECT_EQ(tool.maxRunning, c.maxRunning) << c.mode << " " << c.imageBytes;
    }
}

TEST_F(BurnRunTest, ToolParamCarriesTheDriveAndItsServices) {
    auto* d64 = m_center->GetPluginInterface(VORLANE_IID_DECODER64);
    auto* d32 =
        static_cast<const Decoder32Table*>(m_center->GetPluginInterface(VORLANE_IID_DECODER32));
    // The decoder gets only the 32-bit table, and opening a version-1 image through it makes that
    // decoder the one passed to the tool.
    m_lib->m_imageDec = std::make_unique<ImageDecMan>(d32, nullptr);
    image::Writer w;
    w.AddData("A", "B", std::string("x"));
    std::string error;
    ASSERT_TRUE(w.Write(HomePath("v1.img"), 1, &error));
    m_lib->m_imageDec->GetImageItem("A", "B", HomePath("v1.img").c_str(), HomePath("o").c_str());
    struct Case {
        int mode;
        std::string option;
        uint32_t extension, res;
    } const cases[] = {
        {1, "[option]\r\nactiveFirstPartSize = 1\r\nFirstPartSize = 100\r\n", 100, 0x11},
        {1, "[option]\r\nactiveFirstPartSize = 1\r\nFirstPartSize = 0\r\n", 0, 0},
        {0, "[option]\r\nactiveFirstPartSize = 1\r\nFirstPartSize = 100\r\n", 0, 0},
    };
    // With activeFirstPartSize on, a startup card passes FirstPartSize as Extension and 0x11 as
    // res. A size of 0, or a product card, passes 0 for both.
    for (const Case& c : cases) {
        WriteFile(HomePath("option.cfg"), c.option);
        m_lib->m_WriteMode = c.mode;
        ASSERT_EQ(m_lib->StartCardThread('K'), 0);
        const ToolParam& p = FakeTool::Get().seen;
        // The block's own size, version 0x0100, the "card" magic and burn mode 2 are the same in
        // every case.
        EXPECT_EQ(p.size, sizeof(ToolParam));
        EXPECT_EQ(p.version, 0x0100);
        EXPECT_EQ(memcmp(&p.magic, "card", 4), 0);
        EXPECT_EQ(p.burnMode, 2);
        EXPECT_EQ(p.drive, 'K');
        // The work path and the script copy are named after the drive letter.
        EXPECT_EQ(std::string(p.workPath), m_home + "/K");
        EXPECT_EQ(std::string(p.scriptPath), m_home + "/script.cfgK");
        EXPECT_EQ(p.notifyWindow, m_window);
        EXPECT_EQ(p.interfaceCount, 6u);
        EXPECT_EQ(p.Extension, c.extension);
        EXPECT_EQ(p.res, c.res);
        // The tool must receive exactly these six interfaces, in this order.
        const char* ids[] = {VORLANE_IID_CHECKSUM,      VORLANE_IID_DECODER64,
                             VORLANE_IID_CARD_DEVICE,   VORLANE_IID_OSTRAND,
                             VORLANE_IID_CONFIG_PARSER, VORLANE_IID_SUM};
        for (int i = 0; i < 6; ++i)
            EXPECT_STREQ(FakeTool::Get().seenInterfaces[i].id, ids[i]);
        // The image decoder entry is the decoder that opened the image (here the 32-bit one).
        EXPECT_EQ(FakeTool::Get().seenInterfaces[1].table, static_cast<const void*>(d32));
        EXPECT_NE(FakeTool::Get().seenInterfaces[1].table, d64);
    }
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

// Texts 35 of the language file are formats filled with a letter and a code:
// any other conversion must never reach printf.
TEST(CardFunTexts, FailureFormatsAreCheckedBeforeUse) {
    struct Case {
        const char* format;
        std::string expected;
    } const cases[] = {
        {"%c: writing the card failed (error %d)", "E: writing the card failed (error 257)"},
        {"100%% %c %5d", "100% E   257"},
        {"%s %d", "Drive E failed: 257"},
        {"%c %d %d", "Drive E failed: 257"},
        {"%d %c", "Drive E failed: 257"},
        {"%c %n", "Drive E failed: 257"},
        {"trailing %", "Drive E failed: 257"},
        {nullptr, "Drive E failed: 257"},
    };
    // Only a %c followed by a %d is used, with flags and width allowed and %% as a literal. Any
    // other format, a missing one included, gives the fixed "Drive E failed: 257".
    for (const Case& c : cases) {
        char out[128];
        cardfun::FormatLetterCode(out, sizeof out, c.format, 'E', 257);
        EXPECT_EQ(std::string(out), c.expected) << (c.format ? c.format : "(null)");
    }
}

TEST(CardFunPaths, WorkPathsThatDoNotFitAreErrorsNotCutPaths) {
    char out[VORLANE_MAX_PATH];
    // A null name or a null output gives 869.
    EXPECT_EQ(cardfun::CCardFacade::ModuleFilePath(nullptr, out), 869);
    EXPECT_EQ(cardfun::CCardFacade::ModuleFilePath("x", nullptr), 869);
    std::string home = MakeTempDir("cfpath");
    setenv("VORLANE_HOME", home.c_str(), 1);
    EXPECT_EQ(cardfun::CCardFacade::ModuleFilePath("script.cfg", out), 0);
    EXPECT_EQ(std::string(out), home + "/script.cfg");
    // A name as long as the whole buffer cannot fit after the home path, so the call gives 871 and
    // the output is emptied, not cut.
    std::string longName(VORLANE_MAX_PATH, 'a');
    EXPECT_EQ(cardfun::CCardFacade::ModuleFilePath(longName.c_str(), out), 871);
    EXPECT_EQ(out[0], '\0');
    RemoveTree(home);
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

// Without the plug-in centre (an empty module directory) the library object
// still builds, Initialize says why it cannot work, texts never become null
// and a burn ends with one failure callback.
class CardFunNoPlugins : public VorlaneTest {};

std::vector<std::pair<int, std::string>> g_noPluginMessages;
// Records each callback's code and text; a null text is kept as empty.
int RecordNoPlugin(char, const char* text, int code) {
    g_noPluginMessages.push_back({code, text ? text : ""});
    return 0;
}

TEST_F(CardFunNoPlugins, MissingPluginCentreIsAClearFailure) {
    std::string saved = getenv("VORLANE_MODULE_DIR") ? getenv("VORLANE_MODULE_DIR") : "";
    std::string empty = m_root + "/modules";
    mkdir(empty.c_str(), 0755);
    // An empty module directory leaves the library with no plug-ins.
    setenv("VORLANE_MODULE_DIR", empty.c_str(), 1);
    cardfun::CardManFunc lib;
    lib.LoadAtStartup();
    // Both construction and Initialize report 2.
    EXPECT_EQ(lib.ConstructionError(), 2);
    EXPECT_EQ(lib.Initialize(), 2);
    // These text ids must still give non-empty text.
    for (int id : {21, 22, 23, 26, 35, 44, 45, 46}) {
        ASSERT_NE(lib.GetText(id), nullptr);
        EXPECT_NE(lib.GetText(id)[0], '\0') << id;
    }
    lib.SetMessageCallBack(RecordNoPlugin);
    g_noPluginMessages.clear();
    // The burn fails with 257 and exactly one final code, 60, which is also the last message.
    EXPECT_EQ(lib.BurnCard('E', 1), 257);
    int finals = 0;
    for (auto& m : g_noPluginMessages)
        finals += m.first == 10 || m.first == 60;
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(g_noPluginMessages.back().first, 60);
    // Setting an image fails with 146, the same code as an unwritable work directory.
    EXPECT_EQ(lib.SetImagePath(HomePath("none.img").c_str()), 146);
    // Restores the saved module directory.
    setenv("VORLANE_MODULE_DIR", saved.c_str(), 1);
}

} // namespace
} // namespace vorlane::test
