// The items pass and its writers, checked from the card bytes and the log
// of WriteSectors calls.
#include "BurnFakes.h"
#include "Fixtures.h"
#include "SarnetInternal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace vorlane::test;
using namespace vorlane::test::burn;
using namespace vorlane::sarnet;

namespace {

// Each test gets a 200000-byte random file as its image, which is what "thisfile" items copy, and
// a 64 MiB virtual card on drive E. TearDown drops the fake image registered at that path.
class SarnetItemsTest : public VorlaneTest {
  protected:
    void SetUp() override {
        VorlaneTest::SetUp();
        ChooseMessageTable(1252);
        m_image = HomePath("image.img");
        m_imageBytes = RandomBytes(200000, 99);
        WriteFile(m_image, m_imageBytes);
        m_card = MakeVirtualCard('E', 64ull << 20);
    }
    void TearDown() override {
        UnregisterImage(m_image);
        VorlaneTest::TearDown();
    }
    std::vector<uint8_t> Card() const { return ReadFile(m_card); }
    std::string m_image, m_card;
    std::vector<uint8_t> m_imageBytes;
};

// Plain streamed copy: 64 KiB, then single sectors, then a zero-padded tail.
TEST_F(SarnetItemsTest, PlainItemOf70000BytesInBothBurnModes) {
    // 70000 bytes at sector 1000: one 128-sector write carries 65536 bytes, and the 4464 left go
    // out as nine single-sector writes at 1128–1136, the last holding 368 bytes. 128 + 9 = 137
    // sectors, hence the 137 × 512 padded expectation.
    const std::vector<uint8_t> data = RandomBytes(70000, 1);
    RegisterImage(m_image, {{"RFSFAT16", "SYSTEM_FEX000000", data}});
    for (int burnMode : {1, 2}) {
        // Emptying and regrowing the card zeroes it between the modes, so the padding check cannot
        // see bytes left by the earlier mode.
        ASSERT_EQ(truncate(m_card.c_str(), 0), 0);
        ASSERT_EQ(truncate(m_card.c_str(), 64 << 20), 0);
        Block block('E', burnMode, m_home, m_image);
        block.items.push_back(MakeItem("RFSFAT16", "SYSTEM_FEX000000", 1000, 1, "system"));
        block.Attach(ScriptModeBromrun);
        ASSERT_EQ(BurnItems(&block.param), 0) << burnMode;
        std::vector<WriteCall> w = Writes('E');
        ASSERT_EQ(w.size(), 10u);
        EXPECT_EQ(w[0].first, 1000u);
        EXPECT_EQ(w[0].count, 128u);
        EXPECT_EQ(w[0].bytes, 65536u);
        for (int i = 1; i < 10; ++i) {
            EXPECT_EQ(w[i].first, uint32_t(1127 + i));
            EXPECT_EQ(w[i].count, 1u);
            EXPECT_EQ(w[i].bytes, 512u);
        }
        std::vector<uint8_t> expected = data;
        expected.resize(137 * 512, 0); // the last sector is zero-padded
        EXPECT_EQ(CardBytes(Card(), 1000, expected.size()), expected);
        const ScriptItem& item = block.items[0];
        // Length and FileCRC are filled only in burn mode 2; mode 1 leaves both at zero.
        if (burnMode == 2) {
            EXPECT_EQ(item.length, 70000u);
            EXPECT_EQ(item.FileCRC, Crc32(data.data(), data.size()));
        } else {
            EXPECT_EQ(item.length, 0u);
            EXPECT_EQ(item.FileCRC, 0u);
        }
        EXPECT_TRUE(block.HasText("[system]Burn Sucess"));
    }
    // Opened twice in burn mode 2 (sparse probe, then the plain copy), once in
    // mode 1, and in both modes once more by the layout check before any write.
    EXPECT_EQ(OpenCount(m_image, "RFSFAT16", "SYSTEM_FEX000000"), 5);
    EXPECT_EQ(OpenHandles(), 0);
}

// Unlike the plain item, a sparse item in mode 2 keeps length and FileCRC at zero. The card from
// sector 2048 must equal the builder's expansion, with don't-care blocks left as the zeroed card
// had them.
TEST_F(SarnetItemsTest, SparseItemIsExpandedAndKeepsItsLength) {
    std::vector<uint8_t> expanded;
    const std::vector<uint8_t> sparse =
        MakeSparse(4096, {{0xCAC1, 3, 0}, {0xCAC3, 2, 0}, {0xCAC2, 1, 0xA1B2C3D4u}}, 5, &expanded);
    RegisterImage(m_image, {{"RFSFAT16", "ROOTFS_FEX000000", sparse}});
    Block block('E', 2, m_home, m_image);
    block.items.push_back(MakeItem("RFSFAT16", "ROOTFS_FEX000000", 2048, 1, "rootfs"));
    block.Attach(ScriptModeBromrun);
    ASSERT_EQ(BurnItems(&block.param), 0);
    EXPECT_EQ(block.items[0].length, 0u);
    EXPECT_EQ(block.items[0].FileCRC, 0u);
    EXPECT_EQ(CardBytes(Card(), 2048, expanded.size()), expanded);
    if (HaveTool("simg2img")) { // the fixture is a sparse image as the platform tools see it
        WriteFile(HomePath("s.simg"), sparse);
        ASSERT_EQ(RunCommand("simg2img " + HomePath("s.simg") + " " + HomePath("s.raw")), 0);
        EXPECT_EQ(ReadFile(HomePath("s.raw")), expanded);
    }
}

// Unlike the plain copy, the boot item's tail is a single write: 70000 − 65536 = 4464 bytes at
// 3128 with count 8. So the exact length lies in bytes, not in count × 512.
TEST_F(SarnetItemsTest, BootItemOf70000BytesIsWrittenWhole) {
    std::vector<uint8_t> uboot = MakeUboot(70000, 0x22, 3);
    RegisterImage(m_image, {{"12345678", "UBOOT_0000000000", uboot}});
    for (int burnMode : {1, 2}) {
        Block block('E', burnMode, m_home, m_image);
        block.items.push_back(MakeItem("12345678", "UBOOT_0000000000", 3000, 1, "uboot"));
        block.Attach(ScriptModeBromrun);
        ASSERT_EQ(BurnItems(&block.param), 0);
        std::vector<WriteCall> w = Writes('E');
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].first, 3000u);
        EXPECT_EQ(w[0].count, 128u);
        EXPECT_EQ(w[1].first, 3128u);
        EXPECT_EQ(w[1].count, 8u);
        EXPECT_EQ(w[1].bytes, 4464u);
        EXPECT_EQ(CardBytes(Card(), 3000, 70000)[224], 0x22); // bromrun keeps the mode
        EXPECT_EQ(block.items[0].length, burnMode == 2 ? 70000u : 0u);
        EXPECT_EQ(block.items[0].FileCRC, 0u); // no CRC for boot items
    }
}

// 3128 (3000 + 128) is where the tail write begins, so only the second write fails. The result is
// 2211, not the card's 77, and the item is still closed.
TEST_F(SarnetItemsTest, BootItemFailureOfTheTailIsReported) {
    RegisterImage(m_image, {{"12345678", "UBOOT_0000000000", MakeUboot(70000, 0x22, 3)}});
    Block block('E', 1, m_home, m_image);
    block.items.push_back(MakeItem("12345678", "UBOOT_0000000000", 3000, 1, "uboot"));
    block.Attach(ScriptModeBromrun);
    FailWritesAt('E', 3128, 77);
    EXPECT_EQ(BurnItems(&block.param), 2211);
    EXPECT_EQ(OpenHandles(), 0);
}

// Product selection with burn mode 2: TOC0 patched, plain boot0 copied to 256.
TEST_F(SarnetItemsTest, Toc0InProductModeWritesTheBoot0Copy) {
    // 49152 bytes is 96 sectors and needs one write at 256. 98304 bytes is 192 sectors, split as
    // 128 at 256 and 64 at 384.
    for (uint32_t boot0Size : {49152u, 98304u}) {
        const std::vector<uint8_t> toc0 = MakeToc0(8192, 3, 20);
        const std::vector<uint8_t> boot0 = MakeBoot0(boot0Size, 21);
        RegisterImage(m_image, {{"12345678", "TOC0_00000000000", toc0},
                                {"12345678", "1234567890BOOT_0", boot0}});
        Block block('E', 2, m_home, m_image);
        block.items.push_back(MakeItem("12345678", "TOC0_00000000000", 16, 1, "toc0"));
        block.Attach(ScriptModeProduct);
        ASSERT_EQ(BurnItems(&block.param), 0) << boot0Size;
        std::vector<WriteCall> w = Writes('E');
        if (boot0Size == 49152) {
            ASSERT_EQ(w.size(), 2u);
            EXPECT_EQ(w[0].first, 256u);
            EXPECT_EQ(w[0].count, 96u);
            EXPECT_EQ(w[0].bytes, 49152u);
        } else {
            ASSERT_EQ(w.size(), 3u);
            EXPECT_EQ(w[0].first, 256u);
            EXPECT_EQ(w[0].count, 128u);
            EXPECT_EQ(w[1].first, 384u);
            EXPECT_EQ(w[1].count, 64u);
            EXPECT_EQ(w[1].bytes, 32768u);
        }
        // The boot0 copy goes out before the TOC0 item at sector 16.
        EXPECT_EQ(w.back().first, 16u); // then the TOC0 item itself
        const std::vector<uint8_t> card = Card();
        std::vector<uint8_t> onCard = CardBytes(card, 256, boot0Size);
        // Before offset 208 only the word at 204 and the sum at 12 are checked; from 208 on, the
        // copy must equal boot0 byte for byte.
        EXPECT_EQ(GetLE32(&onCard[204]), 0x80000005u);
        EXPECT_EQ(GetLE32(&onCard[12]), ExpectedSum(onCard.data(), boot0Size, 12));
        EXPECT_EQ(std::vector<uint8_t>(onCard.begin() + 208, onCard.end()),
                  std::vector<uint8_t>(boot0.begin() + 208, boot0.end()));
        std::vector<uint8_t> t = CardBytes(card, 16, 8192);
        EXPECT_EQ(GetLE32(&t[1172]), 0x11u);
        EXPECT_EQ(GetLE32(&t[12]), ExpectedSum(t.data(), 8192, 12));
        EXPECT_EQ(OpenHandles(), 0);
    }
}

// When the script also lists TOC0_SDCARD00000, the plain TOC0 is never opened, and the card at 16
// holds the sdcard variant unchanged.
TEST_F(SarnetItemsTest, Toc0SdcardReplacesTheOtherToc0) {
    const std::vector<uint8_t> plain = MakeToc0(4096, 2, 30), sdcard = MakeToc0(4096, 2, 31);
    RegisterImage(m_image, {{"12345678", "TOC0_00000000000", plain},
                            {"12345678", "TOC0_SDCARD00000", sdcard}});
    Block block('E', 1, m_home, m_image);
    block.items.push_back(MakeItem("12345678", "TOC0_00000000000", 16, 1, "toc0"));
    block.items.push_back(MakeItem("12345678", "TOC0_SDCARD00000", 16, 1, "toc0 card"));
    block.Attach(ScriptModeBromrun);
    ASSERT_EQ(BurnItems(&block.param), 0);
    EXPECT_EQ(OpenCount(m_image, "12345678", "TOC0_00000000000"), 0);
    EXPECT_EQ(CardBytes(Card(), 16, 4096), sdcard);
    EXPECT_EQ(block.param.progress, 25); // the skipped item is not counted
}

// A is 1048576 bytes, which is 2048 sectors from 40960, so it ends at 43008. A data-file item
// (main "thisdata", type 0) inside A is moved to 43008 rather than refused; thisdata.fexE is its
// source.
TEST_F(SarnetItemsTest, StartCheckRefusesOverlapAndMovesTheDataFile) {
    RegisterImage(m_image, {{"RFSFAT16", "A", RandomBytes(1048576, 40)},
                            {"RFSFAT16", "B", RandomBytes(1000, 41)}});
    WriteFile(m_home + "/thisdata.fexE", RandomBytes(3000, 42));
    struct Case {
        const char* main;
        int32_t start;
        int result;
        int32_t startAfter;
    } cases[] = {
        {"RFSFAT16", 42000, 663, 42000}, // inside A (A ends at 43008)
        {"RFSFAT16", 43008, 0, 43008},   // right behind A
        {"thisdata", 42000, 0, 43008},   // the data file moves behind A
    };
    for (const Case& c : cases) {
        Block block('E', 2, m_home, m_image);
        block.items.push_back(MakeItem("RFSFAT16", "A", 40960, 1, "A part"));
        const bool data = std::string(c.main) == "thisdata";
        block.items.push_back(
            MakeItem(c.main, data ? "thisdata00000000" : "B", c.start, data ? 0 : 1, "B part"));
        block.Attach(ScriptModeBromrun);
        EXPECT_EQ(BurnItems(&block.param), c.result) << c.main << " " << c.start;
        EXPECT_EQ(block.items[1].start, c.startAfter);
        // Only the refused case checks its two messages; the other cases succeed.
        if (c.result == 663) {
            EXPECT_TRUE(block.HasText("Burn ([B part] strar pos = 42000 sec)Error."));
            EXPECT_TRUE(block.HasText("Start pos over the step[A part](start:40960(sec) + "
                                      "length:2048 (sec) = 43008(sec) > 42000 sec.\n"));
        }
    }
}

// Each case must end with its own code and exactly one box captioned "Fail". The capture is
// cleared per case so that boxes from earlier cases do not count.
TEST_F(SarnetItemsTest, DataTypeRuleShowsItsBoxAndFails) {
    RegisterImage(m_image, {});
    struct Case {
        const char* main;
        int32_t type;
        const char* box;
        int code;
    } cases[] = {
        {"thisfile", 1, "DATA_TYPE_l1 Not Support", 1301},
        {"thisdata", 2, "DATA_TYPE_l2 Not Support", 1306},
        {"thisfile", 7, "Not Support", 1311},
        {"RFSFAT16", 0, "DATA_TYPE_RAW Not Support", 1320},
        {"12345678", 2, "DATA_TYPE_l2 Not Support", 1328},
        {"12345678", -1, "Not Support", 1333},
    };
    for (const Case& c : cases) {
        m_capture.Clear();
        Block block('E', 2, m_home, m_image);
        block.items.push_back(MakeItem(c.main, "X", 100, c.type, "x"));
        block.Attach(ScriptModeBromrun);
        EXPECT_EQ(BurnItems(&block.param), c.code) << c.main << " " << c.type;
        auto boxes = m_capture.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_EQ(boxes[0].caption, "Fail");
    }
    // Burn mode 3 returns 1368 for an item that passes in modes 1 and 2.
    Block block('E', 3, m_home, m_image);
    block.items.push_back(MakeItem("RFSFAT16", "X", 100, 1, "x"));
    block.Attach(ScriptModeBromrun);
    EXPECT_EQ(BurnItems(&block.param), 1368);
}

// The per-drive thisdata.fexE wins over the shared thisdata.fex. With neither file the result is
// 3233, and with an empty shared file it is 3225. Copies are padded to whole sectors: 1300 bytes
// become 1536, and 700 become 1024.
TEST_F(SarnetItemsTest, DataFilePrefersThePerDriveFile) {
    RegisterImage(m_image, {});
    const std::vector<uint8_t> perDrive = RandomBytes(1300, 50), shared = RandomBytes(700, 51);
    struct Case {
        bool perDrive, shared;
        bool emptyShared;
        int result;
    } cases[] = {{true, true, false, 0},
                 {false, true, false, 0},
                 {false, false, false, 3233},
                 {false, true, true, 3225}};
    for (const Case& c : cases) {
        // Both files are removed first, so each case sees only the files it writes.
        std::remove((m_home + "/thisdata.fexE").c_str());
        std::remove((m_home + "/thisdata.fex").c_str());
        if (c.perDrive) WriteFile(m_home + "/thisdata.fexE", perDrive);
        if (c.shared)
            WriteFile(m_home + "/thisdata.fex", c.emptyShared ? std::vector<uint8_t>() : shared);
        Block block('E', 1, m_home, m_image);
        block.items.push_back(MakeItem("thisdata", "thisdata00000000", 5000, 0, "DATA File"));
        block.Attach(ScriptModeBromrun);
        EXPECT_EQ(BurnItems(&block.param), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(block.HasText("[DATA File]Burn Fail"));
            continue;
        }
        const std::vector<uint8_t>& src = c.perDrive ? perDrive : shared;
        std::vector<uint8_t> expected = src;
        expected.resize((src.size() + 511) / 512 * 512, 0);
        EXPECT_EQ(CardBytes(Card(), 5000, expected.size()), expected);
    }
}

// 5128 = 5000 + 128 is where a second write begins if the first covers 128 sectors, as with the
// plain item. The card's own error 1234 comes back unchanged, unlike a boot item's 2211.
TEST_F(SarnetItemsTest, DataFileReturnsTheWriteError) {
    RegisterImage(m_image, {});
    WriteFile(m_home + "/thisdata.fex", RandomBytes(70000, 52));
    Block block('E', 2, m_home, m_image);
    block.items.push_back(MakeItem("thisdata", "thisdata00000000", 5000, 0, "DATA File"));
    block.Attach(ScriptModeBromrun);
    FailWritesAt('E', 5128, 1234);
    EXPECT_EQ(BurnItems(&block.param), 1234);
    EXPECT_TRUE(m_capture.DebugContains("Write DiskSector Failed 1234"));
}

// A "thisfile" item copies the image file itself: 200000 bytes padded to 391 sectors (200192
// bytes) at 9000. Mode 2 records 200000 as the length.
TEST_F(SarnetItemsTest, ImageFileIsCopiedWhole) {
    RegisterImage(m_image, {});
    for (int burnMode : {1, 2}) {
        Block block('E', burnMode, m_home, m_image);
        block.items.push_back(MakeItem("thisfile", "1234567890123456", 9000, 0, "IMG File"));
        block.Attach(ScriptModeProduct);
        ASSERT_EQ(BurnItems(&block.param), 0);
        std::vector<uint8_t> expected = m_imageBytes;
        expected.resize((expected.size() + 511) / 512 * 512, 0);
        EXPECT_EQ(CardBytes(Card(), 9000, expected.size()), expected);
        EXPECT_EQ(block.items[0].length, burnMode == 2 ? m_imageBytes.size() : 0u);
        EXPECT_EQ(block.items[0].FileCRC, 0u);
    }
}

// Burn mode 1 counts the image file in 32 bits; a longer file is refused
// instead of being copied cut.
TEST_F(SarnetItemsTest, ImageFileOf4GiBNeedsBurnMode2) {
    const std::string big = HomePath("big.img");
    WriteFile(big, RandomBytes(512, 60));
    // Only the first 512 bytes are written; truncate grows the file to 4 GiB + 4096 without
    // writing the rest.
    ASSERT_EQ(truncate(big.c_str(), (4ll << 30) + 4096), 0); // sparse
    m_card = MakeVirtualCard('E', 8ull << 30);               // room for it
    RegisterImage(big, {});
    Block block('E', 1, m_home, big);
    block.items.push_back(MakeItem("thisfile", "1234567890123456", 9000, 0, "IMG File"));
    block.Attach(ScriptModeProduct);
    EXPECT_EQ(BurnItems(&block.param), 4530);
    EXPECT_TRUE(Writes('E').empty());
    // TearDown unregisters only m_image, so this path is dropped here.
    UnregisterImage(big);
}

// Each Block built for drive E clears earlier failures. A failSector of 0 means none, and any
// other value must be a sector where a write begins, since the fake fails exact matches only. An
// empty item gives the same code as a write error in its mode.
TEST_F(SarnetItemsTest, WriterFailureCodes) {
    const std::vector<uint8_t> data = RandomBytes(5000, 70);
    RegisterImage(m_image, {{"RFSFAT16", "P", data}, {"RFSFAT16", "EMPTY", {}}});
    struct Case {
        const char* what;
        int burnMode;
        const char* sub;
        bool noCard, noCrc;
        uint32_t failSector;
        int code;
    } cases[] = {
        {"mode 1 no card table", 1, "P", true, false, 0, 1930},
        {"mode 1 item missing", 1, "MISSING", false, false, 0, 1941},
        {"mode 1 empty item", 1, "EMPTY", false, false, 0, 2211},
        {"mode 1 write error", 1, "P", false, false, 700, 2211},
        {"mode 2 no checksum table", 2, "P", false, true, 0, 2254},
        {"mode 2 no card table", 2, "P", true, false, 0, 2258},
        {"mode 2 item missing", 2, "MISSING", false, false, 0, 2272},
        {"mode 2 empty item", 2, "EMPTY", false, false, 0, 2886},
        {"mode 2 write error", 2, "P", false, false, 705, 2886},
    };
    for (const Case& c : cases) {
        Block block('E', c.burnMode, m_home, m_image, FakeDecoder(),
                    c.noCard ? nullptr : FakeCardDevice(), c.noCrc ? nullptr : FakeChecksum());
        block.items.push_back(MakeItem("RFSFAT16", c.sub, 700, 1, "p"));
        block.Attach(ScriptModeBromrun);
        if (c.failSector) FailWritesAt('E', c.failSector, 99);
        EXPECT_EQ(BurnItems(&block.param), c.code) << c.what;
        EXPECT_EQ(OpenHandles(), 0) << c.what;
    }
    // A null param gives 594, and a Block that was never attached gives 597. An empty image path
    // gives 605.
    EXPECT_EQ(BurnItems(nullptr), 594);
    Block block('E', 2, m_home, m_image);
    EXPECT_EQ(BurnItems(&block.param), 597);
    block.Attach(ScriptModeBromrun);
    block.param.imagePath[0] = '\0';
    EXPECT_EQ(BurnItems(&block.param), 605);
}

// ---- The partition-table item and the table file ---------------------------

TEST_F(SarnetItemsTest, TableItemComesFromMbrNewInProductSelection) {
    // The table comes from mbr_new.fex in product mode and from the image in bromrun mode. Either
    // way its first 16384 bytes go out four times, 32 sectors apart from 40960, and sector 41088
    // behind them stays zero.
    const std::vector<uint8_t> imageTable = MakeMbr({{"boot", 32768, 65536}}, 4);
    std::vector<uint8_t> newTable = MakeMbr({{"thisfile", 1, 2}}, 4, 100);
    RegisterImage(m_image, {{"12345678", "1234567890___mbr", imageTable}});
    WriteFile(HomePath("mbr_new.fex"), newTable);
    for (int mode : {ScriptModeProduct, ScriptModeBromrun}) {
        // The card is zeroed between modes so that the check of sector 41088 means something.
        ASSERT_EQ(truncate(m_card.c_str(), 0), 0);
        ASSERT_EQ(truncate(m_card.c_str(), 64 << 20), 0);
        Block block('E', 2, m_home, m_image);
        block.items.push_back(MakeItem("12345678", "1234567890___mbr", 40960, 1, "MBR"));
        block.Attach(uint16_t(mode));
        ASSERT_EQ(BurnItems(&block.param), 0);
        const std::vector<uint8_t> card = Card();
        const std::vector<uint8_t>& source = mode == ScriptModeProduct ? newTable : imageTable;
        const std::vector<uint8_t> copy(source.begin(), source.begin() + 16384);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(CardBytes(card, 40960 + 32 * k, 16384), copy) << k;
        EXPECT_EQ(CardBytes(card, 40960 + 128, 512), std::vector<uint8_t>(512, 0));
        // The length is the image table's size in both modes, even when mbr_new.fex supplied the
        // bytes.
        EXPECT_EQ(block.items[0].length, imageTable.size());
        if (mode == ScriptModeProduct) {
            std::vector<WriteCall> w = Writes('E');
            ASSERT_EQ(w.size(), 4u);
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(w[k].first, uint32_t(40960 + 32 * k));
                EXPECT_EQ(w[k].count, 32u);
            }
            // FileCRC chains Crc32 over the four written copies, each starting from the result of
            // the one before.
            uint32_t crc = 0;
            for (int k = 0; k < 4; ++k)
                crc = Crc32(copy.data(), copy.size(), crc);
            EXPECT_EQ(block.items[0].FileCRC, crc);
        }
    }
}

// size_t(-1) stands for no mbr_new.fex at all, which gives 4510. An empty or 16383-byte file,
// short of one 16 KiB copy, gives 4511. Nothing is written and every handle is closed.
TEST_F(SarnetItemsTest, TableItemFailsWithoutAUsableMbrNew) {
    RegisterImage(m_image, {{"12345678", "1234567890___mbr", MakeMbr({}, 4)}});
    for (size_t size : {size_t(0), size_t(16383), size_t(-1)}) {
        std::remove(HomePath("mbr_new.fex").c_str());
        if (size != size_t(-1)) WriteFile(HomePath("mbr_new.fex"), std::vector<uint8_t>(size, 1));
        Block block('E', 2, m_home, m_image);
        block.items.push_back(MakeItem("12345678", "1234567890___mbr", 40960, 1, "MBR"));
        block.Attach(ScriptModeProduct);
        EXPECT_EQ(BurnItems(&block.param), size == size_t(-1) ? 4510 : 4511);
        EXPECT_TRUE(Writes('E').empty());
        EXPECT_EQ(OpenHandles(), 0);
    }
}

// Drives UpdateMbrFexFile, which takes the table from mbr.fex in the home directory and writes
// mbr_new.fex.
class SarnetMbrUpdateTest : public VorlaneTest {
  protected:
    void SetUp() override {
        VorlaneTest::SetUp();
        ChooseMessageTable(1252);
        WriteFile(HomePath("image.img"), RandomBytes(1024, 1));
    }
    std::vector<uint8_t> NewTable() { return ReadFile(HomePath("mbr_new.fex")); }
    // A good table file is `copies` 16 KiB copies. Each begins with the CRC-32 of its other 16380
    // bytes, and each equals the first.
    static void ExpectCopiesWithCrc(const std::vector<uint8_t>& file, size_t copies) {
        ASSERT_EQ(file.size(), copies * 16384);
        for (size_t k = 0; k < copies; ++k) {
            EXPECT_EQ(GetLE32(&file[k * 16384]), Crc32(&file[k * 16384 + 4], 16380)) << k;
            EXPECT_TRUE(std::equal(file.begin(), file.begin() + 16384, file.begin() + k * 16384));
        }
    }
};

// Only the first partition's size changes, from 65536 to 204800, and every later start moves by
// the difference of 139264: 98304 becomes 237568 and 1146880 becomes 1286144. Entry i starts at 32
// + 128 × i, with its start at +4 and its size at +12.
TEST_F(SarnetMbrUpdateTest, EmptyFirstPartitionRepacksTheTable) {
    const std::vector<uint8_t> mbr =
        MakeMbr({{"boot", 32768, 65536}, {"system", 98304, 1048576}, {"UDISK", 1146880, 0}}, 4);
    WriteFile(HomePath("mbr.fex"), mbr);
    Block block('E', 2, m_home, HomePath("image.img"));
    block.param.Extension = 100;
    block.param.res = 0x11;
    ASSERT_EQ(UpdateMbrFexFile(&block.param), 0);
    const std::vector<uint8_t> out = NewTable();
    ExpectCopiesWithCrc(out, 4);
    const uint32_t want[3][2] = {{32768, 204800}, {237568, 1048576}, {1286144, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(GetLE32(&out[32 + 128 * i + 4]), want[i][0]) << i;
        EXPECT_EQ(GetLE32(&out[32 + 128 * i + 12]), want[i][1]) << i;
    }
    // Everything else of the copy is carried unchanged.
    std::vector<uint8_t> a(mbr.begin(), mbr.begin() + 16384), b(out.begin(), out.begin() + 16384);
    // Zeroing the edited fields and the CRC word in both copies leaves only bytes that must match.
    for (int i = 0; i < 3; ++i)
        for (int off : {4, 12})
            PutLE32(a, 32 + 128 * i + off, 0), PutLE32(b, 32 + 128 * i + off, 0);
    PutLE32(a, 0, 0);
    PutLE32(b, 0, 0);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(m_capture.DebugContains("total cnt = 4, mbr back cnt = 4"));
}

// mbr.fex holds two copies plus 7232 bytes (2 × 16384 + 7232 = 40000), and the output keeps the
// two copies. Only the 16-byte name at +32 of entry 3 changes, to "thisfile" padded with zeros.
TEST_F(SarnetMbrUpdateTest, ProductRenamesThePartitionBehindTheFirst) {
    const std::vector<uint8_t> mbr = MakeMbr(
        {{"boot", 100, 10}, {"system", 110, 10}, {"vendor", 120, 10}, {"UDISK", 130, 0}}, 2, 7232);
    WriteFile(HomePath("mbr.fex"), mbr); // 40000 bytes: two copies, the rest dropped
    Block block('E', 2, m_home, HomePath("image.img"));
    block.param.res = 2;
    ASSERT_EQ(UpdateMbrFexFile(&block.param), 0);
    std::vector<uint8_t> out = NewTable();
    ExpectCopiesWithCrc(out, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[32 + 128 * 3 + 32]), 16),
              std::string("thisfile\0\0\0\0\0\0\0\0", 16));
    std::memset(&out[32 + 128 * 3 + 32], 0, 16);
    std::vector<uint8_t> in(mbr.begin(), mbr.begin() + 16384);
    std::memset(&in[32 + 128 * 3 + 32], 0, 16);
    PutLE32(in, 0, 0);
    PutLE32(out, 0, 0);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
}

// A null param gives 4182. A missing mbr.fex, or one shorter than 16384 bytes, gives 4212 and
// leaves an existing mbr_new.fex untouched. Without a checksum table the result is 4258 and
// mbr_new.fex no longer exists afterwards. A checksum that fails to start gives 4265.
TEST_F(SarnetMbrUpdateTest, FailuresLeaveNoUsableTable) {
    Block block('E', 2, m_home, HomePath("image.img"));
    block.param.res = 0;
    EXPECT_EQ(UpdateMbrFexFile(nullptr), 4182);
    EXPECT_EQ(UpdateMbrFexFile(&block.param), 4212); // no mbr.fex at all
    WriteFile(HomePath("mbr.fex"), std::vector<uint8_t>(16383, 0));
    WriteFile(HomePath("mbr_new.fex"), std::string("old"));
    EXPECT_EQ(UpdateMbrFexFile(&block.param), 4212);
    EXPECT_EQ(ReadFile(HomePath("mbr_new.fex")).size(), 3u); // unchanged
    WriteFile(HomePath("mbr.fex"), MakeMbr({{"a", 1, 1}}, 1));
    Block noCrc('E', 2, m_home, HomePath("image.img"), FakeDecoder(), FakeCardDevice(), nullptr);
    EXPECT_EQ(UpdateMbrFexFile(&noCrc.param), 4258);
    EXPECT_FALSE(FileExists(HomePath("mbr_new.fex")));
    Block badCrc('E', 2, m_home, HomePath("image.img"), FakeDecoder(), FakeCardDevice(),
                 FailingChecksum());
    EXPECT_EQ(UpdateMbrFexFile(&badCrc.param), 4265);
}

// Cards of one run update the shared table file while others read it: a
// reader sees the whole file or none, never a cut one.
TEST_F(SarnetMbrUpdateTest, ReadersNeverSeeAPartlyWrittenTable) {
    // The reader opens the file over and over while two threads each update it 100 times. An
    // absent file is skipped, and every opened file must be a full 65536 bytes with a valid
    // first-copy CRC.
    WriteFile(HomePath("mbr.fex"), MakeMbr({{"boot", 100, 10}, {"system", 110, 10}}, 4));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, seen{0};
    std::thread reader([&] {
        while (!stop) {
            std::vector<uint8_t> f;
            FILE* file = std::fopen(HomePath("mbr_new.fex").c_str(), "rb");
            if (!file) continue;
            uint8_t chunk[16384];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
                f.insert(f.end(), chunk, chunk + n);
            std::fclose(file);
            ++seen;
            if (f.size() != 65536 || GetLE32(f.data()) != Crc32(f.data() + 4, 16380)) ++bad;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&] {
            // Each writer thread has its own Block on drive E, so each has its own ToolParam.
            Block block('E', 2, m_home, HomePath("image.img"));
            block.param.res = 0;
            for (int i = 0; i < 100; ++i)
                if (UpdateMbrFexFile(&block.param) != 0) ++failures;
        });
    for (std::thread& w : writers)
        w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad.load(), 0) << "of " << seen.load() << " reads";
    ExpectCopiesWithCrc(NewTable(), 4);
}

// Index and count fields beyond the 120-entry table must not move the edit
// outside the 16 KiB copy.
TEST_F(SarnetMbrUpdateTest, OutOfTableIndicesStayInsideTheCopy) {
    // The partition count at offset 24 is set to 500, above the 120 entries that fit. Everything
    // from 32 + 128 × 120 = 15392 to the end must still equal the input.
    std::vector<uint8_t> mbr = MakeMbr({{"a", 10, 10}}, 1);
    PutLE32(mbr, 24, 500); // partition count above the capacity
    WriteFile(HomePath("mbr.fex"), mbr);
    Block block('E', 2, m_home, HomePath("image.img"));
    block.param.Extension = 1;
    block.param.res = 0x11;
    ASSERT_EQ(UpdateMbrFexFile(&block.param), 0);
    std::vector<uint8_t> out = NewTable();
    ExpectCopiesWithCrc(out, 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 32 + 128 * 120, out.end()),
              std::vector<uint8_t>(mbr.begin() + 32 + 128 * 120, mbr.end()));
    // With Extension 0, res 118 succeeds, while 119 and 0xFFFFFFFF both return 4540.
    for (uint32_t res : {118u, 119u, 0xFFFFFFFFu}) {
        block.param.Extension = 0;
        block.param.res = res;
        EXPECT_EQ(UpdateMbrFexFile(&block.param), res == 118 ? 0 : 4540) << res;
    }
}

} // namespace

namespace {

// A decoder behind the 64-bit table may be the 32-bit one: only the low
// words of its sizes and counts carry meaning.
uint64_t NoisySize(void* image, void* item) {
    // Sets 0xDEAD in the top 16 bits over the fake's real size, and NoisyRead puts 0xBEEF into the
    // high word of each count. Only the low 32 bits stay correct.
    return FakeDecoder()->GetItemSize(image, item) | 0xDEAD000000000000ull;
}
uint64_t NoisyRead(void* image, void* item, void* buffer, uint32_t low, uint32_t high) {
    return FakeDecoder()->ReadItem(image, item, buffer, low, high) | 0xBEEF00000000ull;
}
// 0xF0000000 is 4026531840 bytes, which fits in 32 bits, so the refusal does not depend on how the
// high word is read.
uint64_t HugeSize(void*, void*) {
    return 0xF0000000u;
}

// The 32-bit decoder behind the 64-bit table (its table says 32 or has no
// width slot): its sizes and counts are taken as their low words.
TEST_F(SarnetItemsTest, ResultsOfA32BitDecoderAreTakenAsTheirLowWords) {
    const std::vector<uint8_t> data = RandomBytes(70000, 80);
    RegisterImage(m_image, {{"RFSFAT16", "P", data},
                            {"12345678", "UBOOT_0000000000", MakeUboot(5000, 0x22, 81)}});
    Decoder64Table noisy = *FakeDecoder();
    noisy.GetItemSize = NoisySize;
    noisy.ReadItem = NoisyRead;
    // A table with no width slot is read as 32-bit, so the noise in the high words must be dropped
    // for the card bytes to match.
    noisy.ValueBits = nullptr;
    for (int burnMode : {1, 2}) {
        Block block('E', burnMode, m_home, m_image, &noisy);
        block.items.push_back(MakeItem("12345678", "UBOOT_0000000000", 100, 1, "uboot"));
        block.items.push_back(MakeItem("RFSFAT16", "P", 200, 1, "p"));
        block.Attach(ScriptModeBromrun);
        ASSERT_EQ(BurnItems(&block.param), 0) << burnMode;
        EXPECT_EQ(CardBytes(Card(), 200, 70000), data);
    }
}

// Boot items are held whole in memory: a size beyond the bound is refused
// before anything is allocated or read.
TEST_F(SarnetItemsTest, BootItemSizeIsBoundedBeforeAllocation) {
    // Only the size is replaced, while open, read and close stay the fakes', so OpenHandles still
    // counts. Both modes give 4506 and leave Writes empty.
    RegisterImage(m_image, {{"12345678", "BOOTPKG-00000000", RandomBytes(4096, 82)}});
    Decoder64Table huge = *FakeDecoder();
    huge.GetItemSize = HugeSize;
    m_card = MakeVirtualCard('E', 8ull << 30); // the card could hold it
    for (int burnMode : {1, 2}) {
        Block block('E', burnMode, m_home, m_image, &huge);
        block.items.push_back(MakeItem("12345678", "BOOTPKG-00000000", 100, 1, "pkg"));
        block.Attach(ScriptModeBromrun);
        EXPECT_EQ(BurnItems(&block.param), 4506) << burnMode;
        EXPECT_TRUE(Writes('E').empty());
        EXPECT_EQ(OpenHandles(), 0);
    }
}

TEST_F(SarnetItemsTest, BrokenBootItemsFailTheirItem) {
    std::vector<uint8_t> pkg = MakeBootPackage({{"scp", RandomBytes(600, 83)}});
    RegisterImage(m_image, {{"12345678", "TOC0_00000000000", MakeToc0(1000, 3, 84)},
                            {"12345678", "BOOTPKG-00000000", pkg},
                            {"12345678", "TOC0_SDCARD00000", MakeToc0(4096, 2, 85)}});
    struct Case {
        const char* sub;
        int burnMode;
        int code;
    } cases[] = {
        {"TOC0_00000000000", 2, 4501}, // 1000 bytes: no card_work_mode at 1172
        {"BOOTPKG-00000000", 1, -1},   // no u-boot entry
        {"BOOTPKG-00000000", 2, -1},
        {"TOC0_SDCARD00000", 2, 4504}, // the image has no plain boot0 for the copy
    };
    // Every case must fail before its first write and close whatever it opened.
    for (const Case& c : cases) {
        Block block('E', c.burnMode, m_home, m_image);
        block.items.push_back(MakeItem("12345678", c.sub, 100, 1, "boot"));
        block.Attach(ScriptModeProduct);
        EXPECT_EQ(BurnItems(&block.param), c.code) << c.sub << " " << c.burnMode;
        EXPECT_TRUE(Writes('E').empty()) << c.sub;
        EXPECT_EQ(OpenHandles(), 0) << c.sub;
    }
}

} // namespace

namespace {

// An image item of more than 4 GiB, generated as it is read: every 64 KiB
// block is filled with one byte value and starts with its own 64-bit offset.
constexpr uint64_t kHugeItem = (4ull << 30) + 70000;
// Fill byte of 64 KiB block number `block`, modulo 256: block 0 gives 11 and block 1 gives 48.
uint8_t HugeFill(uint64_t block) {
    return uint8_t(block * 37 + 11);
}
// The first 8 bytes of each block hold the block's start offset, little-endian, and every other
// byte is the block's fill. For at = 65538, in is 2 and the byte is (65536 >> 16) & 0xFF = 1.
uint8_t HugeByte(uint64_t at) {
    const uint64_t in = at % 65536;
    return in < 8 ? uint8_t((at - in) >> (8 * in)) : HugeFill(at / 65536);
}
// An aligned whole-block read is built with memset plus the 8-byte stamp, and any other range goes
// byte by byte. Both paths give the bytes HugeByte defines.
void HugeBytes(uint64_t at, uint8_t* out, size_t n) {
    if (at % 65536 == 0 && n == 65536) {
        std::memset(out, HugeFill(at / 65536), n);
        for (int i = 0; i < 8; ++i)
            out[i] = uint8_t(at >> (8 * i));
        return;
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = HugeByte(at + i);
}

struct HugeItemHandle {
    uint64_t position = 0;
};
void* HugeOpenImage(const char*) {
    static int image;
    return &image;
}
// Only sub "HUGE" opens. Each open gets its own cursor, which HugeClose frees.
void* HugeOpenItem(void*, const char*, const char* sub) {
    return std::strcmp(sub, "HUGE") == 0 ? new HugeItemHandle : nullptr;
}
uint64_t HugeItemSize(void*, void*) {
    return kHugeItem;
}
// Requests are clamped to what is left of kHugeItem, so a read at the end returns 0.
uint64_t HugeRead(void*, void* item, void* buffer, uint32_t low, uint32_t high) {
    auto* h = static_cast<HugeItemHandle*>(item);
    const uint64_t n = std::min<uint64_t>(uint64_t(high) << 32 | low, kHugeItem - h->position);
    HugeBytes(h->position, static_cast<uint8_t*>(buffer), size_t(n));
    h->position += n;
    return n;
}
int HugeClose(void*, void* item) {
    delete static_cast<HugeItemHandle*>(item);
    return 0;
}
int HugeCloseImage(void*) {
    return 0;
}
uint32_t Bits64() {
    return 64;
}

// A card of 8 GiB that checks every write against the generated item
// instead of keeping it.
struct CheckingCard {
    // first is the item's start sector and written sums the bytes. wrong counts mismatching bytes,
    // and lastSector is the highest sector written.
    uint64_t first = 0, written = 0, wrong = 0, lastSector = 0;
};
CheckingCard g_checking;
void* CheckOpen(int, uint32_t, int) {
    return &g_checking;
}
int CheckWrite(void*, uint32_t first, uint32_t count, const void* buffer, uint32_t bytes) {
    // Every write must carry whole sectors; a partial one fails with 22.
    if (bytes != count * 512) return 22;
    const auto* p = static_cast<const uint8_t*>(buffer);
    // at is the write's byte offset within the item. Bytes past kHugeItem must be the zero
    // padding.
    const uint64_t at = (uint64_t(first) - g_checking.first) * 512;
    // Every sector's first bytes (a block's offset stamp, or its fill) and the last byte.
    auto expected = [](uint64_t o) { return o < kHugeItem ? HugeByte(o) : uint8_t(0); };
    for (uint32_t i = 0; i < bytes; i += 512)
        for (uint32_t k = 0; k < 9 && i + k < bytes; ++k)
            if (p[i + k] != expected(at + i + k)) ++g_checking.wrong;
    const uint64_t lastByte = at + bytes - 1;
    if (p[bytes - 1] != expected(lastByte)) ++g_checking.wrong;
    g_checking.written += bytes;
    g_checking.lastSector = std::max<uint64_t>(g_checking.lastSector, first + count - 1);
    return 0;
}
int CheckRead(void*, uint32_t, uint32_t, void*, uint32_t) {
    return 1;
}
int CheckClose(void*) {
    return 0;
}
uint64_t CheckSize(void*) {
    return 8ull << 30;
}

// The checksum of 4 GiB is not what this test is about.
void* NoCrcBegin() {
    // A static, non-null context, so the checksum start succeeds. Finish reports 0.
    static int context;
    return &context;
}
int NoCrcUpdate(void*, const void*, uint32_t) {
    return 0;
}
int NoCrcFinish(void*, uint32_t* crc) {
    *crc = 0;
    return 0;
}
int NoCrcRelease(void*) {
    return 0;
}

} // namespace

// An item of more than 4 GiB behind the 64-bit decoder is written whole (a
// 32-bit length would write its first 70000 bytes only), and its 64-bit
// length, rounded up to whole sectors, bounds the next item.
TEST_F(SarnetItemsTest, ItemsOf4GiBAndMoreAreWrittenWhole) {
    const Decoder64Table decoder = {HugeOpenImage, HugeOpenItem,   HugeItemSize, HugeRead,
                                    HugeClose,     HugeCloseImage, nullptr,      Bits64};
    const CardDeviceTable card = {CheckOpen, CheckWrite, CheckRead, CheckClose, CheckSize};
    const ChecksumTable crc = {NoCrcBegin, NoCrcUpdate, NoCrcFinish, NoCrcRelease};
    // kHugeItem is 4294967296 + 70000 bytes, so sectors = 8388608 + 137 = 8388745, and the last
    // sector written is 100000 + 8388745 − 1 = 8488744. The low 32 bits of the length are 70000.
    const uint64_t sectors = (kHugeItem + 511) / 512;
    for (int burnMode : {1, 2}) {
        g_checking = CheckingCard{};
        g_checking.first = 100000;
        Block block('E', burnMode, m_home, m_image, &decoder, &card, &crc);
        block.items.push_back(MakeItem("RFSFAT16", "HUGE", 100000, 1, "huge"));
        block.Attach(ScriptModeBromrun);
        ASSERT_EQ(BurnItems(&block.param), 0) << burnMode;
        EXPECT_EQ(g_checking.written, sectors * 512) << burnMode;
        EXPECT_EQ(g_checking.wrong, 0u) << burnMode;
        EXPECT_EQ(g_checking.lastSector, 100000 + sectors - 1) << burnMode;
        // ItemLength gives the full 64-bit length in mode 2 only.
        EXPECT_EQ(ItemLength(&block.param, block.items.data(), 0), burnMode == 2 ? kHugeItem : 0)
            << burnMode;
    }
    // An item that starts inside the huge item's last (partial) sector is refused
    // before anything is written.
    g_checking = CheckingCard{};
    Block block('E', 2, m_home, m_image, &decoder, &card, &crc);
    block.items.push_back(MakeItem("RFSFAT16", "HUGE", 100000, 1, "huge"));
    // The second item starts at 8488744, the huge item's last sector, which holds its final 368
    // bytes (70000 − 136 × 512). Both items open the same sub "HUGE".
    block.items.push_back(MakeItem("RFSFAT16", "HUGE", int32_t(100000 + sectors - 1), 1, "next"));
    block.Attach(ScriptModeBromrun);
    EXPECT_EQ(BurnItems(&block.param), 663);
    EXPECT_EQ(g_checking.written, 0u);
    EXPECT_EQ(Reason(&block.param).rfind("next: starts at sector ", 0), 0u) << Reason(&block.param);
}

namespace {

// An item that starts inside an earlier one is refused before the first
// write, also when the items between them are skipped or small.
TEST_F(SarnetItemsTest, OverlapWithAnEarlierItemIsRefusedBeforeAnyWrite) {
    // A is 70000 bytes, 137 sectors at 1000–1136, and B is 600 bytes, 2 sectors at 1200–1201. C at
    // 1100 lies inside a and before b. The reason names b's end 1201, the furthest end so far, so
    // each start is checked against all earlier items, not only its neighbour.
    RegisterImage(m_image, {{"RFSFAT16", "A", RandomBytes(70000, 90)},
                            {"RFSFAT16", "B", RandomBytes(600, 91)},
                            {"RFSFAT16", "C", RandomBytes(600, 92)}});
    Block block('E', 2, m_home, m_image);
    block.items.push_back(MakeItem("RFSFAT16", "A", 1000, 1, "a")); // sectors 1000-1136
    block.items.push_back(MakeItem("RFSFAT16", "B", 1200, 1, "b")); // behind a
    block.items.push_back(MakeItem("RFSFAT16", "C", 1100, 1, "c")); // inside a and b's start
    block.Attach(ScriptModeBromrun);
    EXPECT_EQ(BurnItems(&block.param), 663);
    EXPECT_TRUE(Writes('E').empty());
    EXPECT_EQ(Reason(&block.param),
              "c: starts at sector 1100, inside the items before it (b ends at sector 1201)");
}

} // namespace
