// Whole cards written by SarnetEntry of Sarnet.so (loaded by the plug-in
// centre) with the real checksum, image-decoder and card-device services,
// from an image packed in the test; every check reads the card bytes.
#include "Fixtures.h"
#include "ImageWriter.h"
#include "Interfaces.h"
#include "LibraryTables.h"
#include "ServiceTables.h"
#include "TestSupport.h"
#include "ToolParam.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

using namespace vorlane::test;
using namespace vorlane::test::burn;

namespace {

// A zero-filled table of sixteen pointers handed to the run as the table for two interface ids;
// the shown tests never fill it in.
void* g_unused[16] = {};

// One card run's state: the parameter block passed to SarnetEntry, its interface list, and the
// notifications that arrive through the window created for it. It must outlive the SarnetEntry
// call, because param.interfaces points into entries and param.notifyWindow is this run's window.
struct CardRun {
    ToolParam param{};
    InterfaceEntry entries[6]{};
    std::mutex lock;
    std::vector<std::pair<int, std::string>> notes;
    HWND window = nullptr;
    // Window procedure given to VpCreateWindow together with the run as `self`. It ignores every
    // message but WM_CARD_NOTIFY, whose w is the notification code and whose l points at a
    // ToolParam. The message text is copied when the notification arrives, so each note keeps the
    // text as it was at that moment.
    static LRESULT Proc(HWND, unsigned message, WPARAM w, LPARAM l, void* self) {
        if (message != WM_CARD_NOTIFY) return 0;
        auto* r = static_cast<CardRun*>(self);
        // The lock guards notes against pushes from whichever thread delivers the notification;
        // the tests read notes only after SarnetEntry has returned.
        std::lock_guard<std::mutex> g(r->lock);
        r->notes.push_back({int(w), reinterpret_cast<ToolParam*>(l)->message});
        return 0;
    }
    // Destroys the notification window only if Prepare created one.
    ~CardRun() {
        if (window) VpDestroyWindow(window);
    }
};

// Device layout: table at 40960; boot, system, UDISK relative to it.
constexpr uint32_t kTable = 40960;
// Starts and lengths here are in sectors, relative to kTable, so boot occupies absolute sectors
// 73728-75775 and system begins at 40960 + 34816 = 75776.
constexpr uint32_t kBootStart = 32768, kBootLength = 2048;
constexpr uint32_t kSystemStart = 34816, kSystemLength = 4096;
constexpr uint32_t kUdiskStart = 38912;
// Absolute sector that the scripts give as startpos; in product mode the data file is expected
// there.
constexpr uint32_t kDataStartProduct = 90000;

class SarnetCardRun : public VorlaneTest {
  protected:
    // Loads the four services and builds every input item. SetUp then packs test.img once, so each
    // test starts from the same image.
    void SetUp() override {
        VorlaneTest::SetUp();
        setenv("VORLANE_CODEPAGE", "1252", 1);
        // The ASSERT below checks all four loads together; if it fails, gtest skips the test body.
        m_sarnet = static_cast<const SarnetTable*>(LoadTable(VORLANE_IID_SARNET, "Sarnet.so"));
        m_crc = LoadTable(VORLANE_IID_CHECKSUM, "crc32.so");
        m_decoder = LoadTable(VORLANE_IID_DECODER64, "Unspool64.so");
        m_device = LoadTable(VORLANE_IID_CARD_DEVICE, "Quillon.so");
        ASSERT_TRUE(m_sarnet && m_crc && m_decoder && m_device);

        m_toc0 = MakeToc0(8192, 3, 1);
        m_boot0 = MakeBoot0(98304, 2);
        m_uboot = MakeUboot(2048, 0x22, 3);
        m_package = MakeBootPackage(
            {{"scp", RandomBytes(700, 4)}, {"u-boot", m_uboot}, {"dtb", RandomBytes(900, 5)}});
        // MakeMbr takes partition starts and lengths in sectors relative to kTable; UDISK is given
        // length 0.
        m_mbr = MakeMbr({{"boot", kBootStart, kBootLength},
                         {"system", kSystemStart, kSystemLength},
                         {"UDISK", kUdiskStart, 0}},
                        4);
        m_bootPart = RandomBytes(300001, 6); // plain, not a whole number of sectors
        m_systemSparse = MakeSparse(
            4096, {{0xCAC1, 40, 0}, {0xCAC3, 100, 0}, {0xCAC2, 16, 0x5AA55AA5u}, {0xCAC1, 5, 0}}, 7,
            &m_systemExpanded);
        // mbr.fex and dlinfo.fex go into the home directory beside the image; dlinfo pairs the
        // partitions boot and system with the image items that hold their data.
        WriteFile(HomePath("mbr.fex"), m_mbr);
        WriteFile(HomePath("dlinfo.fex"),
                  MakeDlinfo({{"boot", "BOOT_FEX00000000"}, {"system", "SYSTEM_FEX000000"}}));
        // thisdata.fex is the data file that the product and startup tests look for on the card.
        m_data = RandomBytes(7000, 8);
        WriteFile(HomePath("thisdata.fex"), m_data);

        Pack();
    }
    // Packs test.img from the fixture's items; `system` and `mbr` replace
    // the system partition's item and the table (also written as mbr.fex).
    void Pack(const std::vector<uint8_t>* system = nullptr,
              const std::vector<uint8_t>* mbr = nullptr) {
        // mbr.fex is rewritten together with the packed MBR item, so the two tables always agree.
        if (mbr) WriteFile(HomePath("mbr.fex"), *mbr);
        vorlane::image::Writer w;
        w.AddData("12345678", "TOC0_00000000000", m_toc0);
        w.AddData("12345678", "1234567890BOOT_0", m_boot0);
        w.AddData("12345678", "BOOTPKG-00000000", m_package);
        w.AddData("12345678", "1234567890___MBR", mbr ? *mbr : m_mbr);
        w.AddData("RFSFAT16", "BOOT_FEX00000000", m_bootPart);
        w.AddData("RFSFAT16", "SYSTEM_FEX000000", system ? *system : m_systemSparse);
        std::string error;
        // A failed ASSERT here returns only from Pack, and the caller carries on; gtest still
        // records the failure.
        ASSERT_TRUE(w.Write(HomePath("test.img"), 2, &error)) << error;
        // The image is read back because the product card must hold a byte-exact copy of the whole
        // file.
        m_imageBytes = ReadFile(HomePath("test.img"));
    }
    void TearDown() override {
        unsetenv("VORLANE_CODEPAGE");
        VorlaneTest::TearDown();
    }

    // One script step section. start is an absolute card sector, and sectors, type and the eight
    // params are always 0.
    static std::string Step(const char* name, const char* sub, uint32_t start) {
        std::string s = std::string("[") + name + "]\nmain = 12345678\nsub = " + sub +
                        "\nstart = " + std::to_string(start) + "\nsectors = 0\ntype = 1\n";
        for (int i = 0; i < 8; ++i)
            s += "param" + std::to_string(i) + " = 0\n";
        return s + "commen = " + name + "\ncommchs = " + name + "\n\n";
    }
    // The name script.cfg plus the drive letter matches the scriptPath that Prepare builds, so
    // each drive reads its own script.
    void WriteScript(char drive, const std::string& mode) {
        WriteFile(HomePath(std::string("script.cfg") + drive),
                  "[process]\nversion = 300\nmode = " + mode +
                      "\nstartpos = " + std::to_string(kDataStartProduct) + "\n\n" +
                      Step("toc0", "TOC0_00000000000", 16) +
                      Step("bootpkg", "BOOTPKG-00000000", 32800) +
                      "[card_boot]\nstart = " + std::to_string(kTable) + "\n");
    }
    // Creates a fresh 64 MiB virtual card (131072 sectors) and fills run.param for it. The run
    // needs a new card on every call, because any earlier card on that drive is replaced.
    void Prepare(CardRun& run, char drive) {
        MakeVirtualCard(drive, 64ull << 20);
        run.window = VpCreateWindow(CardRun::Proc, &run);
        ToolParam& p = run.param;
        p.version = TOOLPARAM_VERSION;
        p.size = sizeof(ToolParam);
        p.magic = TOOLPARAM_MAGIC;
        p.burnMode = 2;
        // workPath, imagePath and scriptPath are truncated by snprintf if they are too long for
        // their buffers.
        std::snprintf(p.workPath, sizeof p.workPath, "%s/%c", m_home.c_str(), drive);
        std::snprintf(p.imagePath, sizeof p.imagePath, "%s", HomePath("test.img").c_str());
        std::snprintf(p.scriptPath, sizeof p.scriptPath, "%s/script.cfg%c", m_home.c_str(), drive);
        p.drive = drive;
        p.notifyWindow = run.window;
        const char* ids[] = {VORLANE_IID_CHECKSUM,      VORLANE_IID_DECODER64,
                             VORLANE_IID_CARD_DEVICE,   VORLANE_IID_OSTRAND,
                             VORLANE_IID_CONFIG_PARSER, VORLANE_IID_SUM};
        // The order must match ids: entries[2] is the card device, which the hostile test swaps
        // for a failing copy. The last id gets no table.
        void* tables[] = {m_crc, m_decoder, m_device, g_unused, g_unused, nullptr};
        for (int i = 0; i < 6; ++i) {
            // Only the id characters are copied, with no terminator. This works because entries
            // was value-initialised, so the rest of each id buffer is zero.
            std::memcpy(run.entries[i].id, ids[i], std::strlen(ids[i]));
            run.entries[i].table = tables[i];
        }
        p.interfaces = run.entries;
        p.interfaceCount = 6;
    }
    // Reads the backing file of the virtual card for a drive; it holds the whole card, starting at
    // sector 0.
    std::vector<uint8_t> CardFile(char drive) {
        return ReadFile(m_cards + "/" + std::string(1, drive) + ".card");
    }
    // Rounds up to whole sectors with zero fill, because a partial last sector is written with
    // zeros after the data. For example, 300001 bytes round to 586 sectors, which is 300032 bytes.
    static std::vector<uint8_t> Padded(std::vector<uint8_t> b) {
        b.resize((b.size() + 511) / 512 * 512, 0);
        return b;
    }

    // The four table copies: identical, each with its CRC-32.
    static std::vector<uint8_t> CheckTableCopies(const std::vector<uint8_t>& card) {
        // Each copy is 16384 bytes, or 32 sectors, and copy k starts 32·k sectors after kTable.
        // Together the copies fill the 128 sectors that StartupLayout reserves.
        std::vector<uint8_t> first = CardBytes(card, kTable, 16384);
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> copy = CardBytes(card, kTable + 32 * k, 16384);
            EXPECT_EQ(copy, first) << "copy " << k;
            // The first word of a copy must be the CRC-32 of its remaining 16380 bytes.
            EXPECT_EQ(GetLE32(copy.data()), Crc32(copy.data() + 4, 16380)) << "copy " << k;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&first[8]), 8), "qelvo411");
        return first;
    }
    // Entry i begins at byte 32 + 128·i of the table, and its name takes at most 16 bytes starting
    // 32 bytes into the entry. strnlen stops the name at the first NUL.
    static std::string PartName(const std::vector<uint8_t>& table, int i) {
        const char* p = reinterpret_cast<const char*>(&table[32 + 128 * i + 32]);
        return std::string(p, strnlen(p, 16));
    }
    // The magic block is the 1024 bytes at sector 14, that is sectors 14 and 15, just before toc0
    // at sector 16.
    void CheckMagic(const std::vector<uint8_t>& card, uint16_t count, uint16_t mode) {
        std::vector<uint8_t> magic = CardBytes(card, 14, 1024);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(magic.data()), 16), "VORLANE_CARD_IMG");
        EXPECT_EQ(GetLE32(&magic[16]), 0x00200100u);
        // count goes in the low half-word and mode in the high one: count 6 in mode 1 gives
        // 0x00010006.
        EXPECT_EQ(GetLE32(&magic[20]), uint32_t(count) | uint32_t(mode) << 16);
        // Everything after the first 24 bytes must be zero.
        EXPECT_EQ(std::vector<uint8_t>(magic.begin() + 24, magic.end()),
                  std::vector<uint8_t>(1000, 0));
    }

    const SarnetTable* m_sarnet = nullptr;
    void *m_crc = nullptr, *m_decoder = nullptr, *m_device = nullptr;
    std::vector<uint8_t> m_toc0, m_boot0, m_uboot, m_package, m_mbr, m_bootPart, m_systemSparse,
        m_systemExpanded, m_data, m_imageBytes;
};

// Product mode: the loaders are patched, boot0 is copied to sector 256, the second partition is
// replaced by the image file itself, and the data file goes to startpos.
TEST_F(SarnetCardRun, ProductCard) {
    CardRun run;
    Prepare(run, 'E');
    WriteScript('E', "product");
    ASSERT_EQ(m_sarnet->SarnetEntry(&run.param), 0);
    ASSERT_FALSE(run.notes.empty());
    EXPECT_EQ(run.notes.back().first, NotifyDone);
    EXPECT_EQ(run.param.progress, 96); // 12 additions of 100 / (2 x 6)
    const std::vector<uint8_t> card = CardFile('E');

    // TOC0 at 16: work mode 0x11 at 1172 (three items), header sum.
    std::vector<uint8_t> toc0 = CardBytes(card, 16, m_toc0.size());
    EXPECT_EQ(GetLE32(&toc0[1172]), 0x11u);
    EXPECT_EQ(GetLE32(&toc0[12]), ExpectedSum(toc0.data(), GetLE32(&toc0[28]), 12));
    // The plain boot0 copy at 256 with bit 31 of its word at 204.
    std::vector<uint8_t> boot0 = CardBytes(card, 256, m_boot0.size());
    // Only the product card sets bit 31 of this word; the startup card leaves sector 256 all zero.
    EXPECT_EQ(GetLE32(&boot0[204]), GetLE32(&m_boot0[204]) | 0x80000000u);
    EXPECT_EQ(GetLE32(&boot0[12]), ExpectedSum(boot0.data(), GetLE32(&boot0[16]), 12));
    // The boot package: u-boot patched, both sums.
    std::vector<uint8_t> pkg = CardBytes(card, 32800, m_package.size());
    // The word at byte 496 of the package gives where u-boot begins inside it; the patched mode
    // and u-boot's own sum are read relative to that offset.
    const uint32_t ubootAt = GetLE32(&pkg[64 + 368 + 64]);
    EXPECT_EQ(GetLE32(&pkg[ubootAt + 224]), 0x11u);
    EXPECT_EQ(GetLE32(&pkg[ubootAt + 12]),
              ExpectedSum(&pkg[ubootAt], GetLE32(&pkg[ubootAt + 20]), 12));
    EXPECT_EQ(GetLE32(&pkg[20]), ExpectedSum(pkg.data(), GetLE32(&pkg[36]), 20));
    // The table: the partition behind the first one is named "thisfile".
    std::vector<uint8_t> table = CheckTableCopies(card);
    EXPECT_EQ(PartName(table, 0), "boot");
    EXPECT_EQ(PartName(table, 1), "thisfile");
    EXPECT_EQ(PartName(table, 2), "UDISK");
    // The first partition's data, the image file behind it, the data file.
    EXPECT_EQ(CardBytes(card, kTable + kBootStart, Padded(m_bootPart).size()), Padded(m_bootPart));
    // The image copy begins at 40960 + 32768 + 2048 = 75776, the sector where the image's system
    // partition would begin.
    EXPECT_EQ(CardBytes(card, kTable + kBootStart + kBootLength, Padded(m_imageBytes).size()),
              Padded(m_imageBytes));
    EXPECT_EQ(CardBytes(card, kDataStartProduct, Padded(m_data).size()), Padded(m_data));
    // toc0, bootpkg, table, first partition, image file, data file.
    CheckMagic(card, 6, 1);
}

// Startup (bromrun) mode: the loaders are written unchanged and the image's own table is kept. The
// sparse system item is expanded into its partition, and the data file goes to UDISK's start.
TEST_F(SarnetCardRun, StartupCard) {
    CardRun run;
    Prepare(run, 'E');
    WriteScript('E', "bromrun");
    ASSERT_EQ(m_sarnet->SarnetEntry(&run.param), 0);
    const std::vector<uint8_t> card = CardFile('E');
    // The boot loaders keep the mode they carry; their sums stay right.
    EXPECT_EQ(CardBytes(card, 16, m_toc0.size()), m_toc0);
    EXPECT_EQ(CardBytes(card, 32800, m_package.size()), m_package);
    EXPECT_EQ(CardBytes(card, 256, m_boot0.size()), std::vector<uint8_t>(m_boot0.size(), 0));
    // The image's own table, every partition, the data file behind the last one.
    std::vector<uint8_t> table = CheckTableCopies(card);
    // The card's table must be the first 16384 bytes of the image's MBR, unaltered.
    EXPECT_EQ(table, std::vector<uint8_t>(m_mbr.begin(), m_mbr.begin() + 16384));
    EXPECT_EQ(CardBytes(card, kTable + kBootStart, Padded(m_bootPart).size()), Padded(m_bootPart));
    EXPECT_EQ(CardBytes(card, kTable + kSystemStart, m_systemExpanded.size()), m_systemExpanded);
    EXPECT_EQ(CardBytes(card, kTable + kUdiskStart, Padded(m_data).size()), Padded(m_data));
    // When the simg2img tool is present, it cross-checks the test's own expansion of the sparse
    // image against an independent one.
    if (HaveTool("simg2img")) {
        WriteFile(HomePath("system.simg"), m_systemSparse);
        ASSERT_EQ(RunCommand("simg2img " + HomePath("system.simg") + " " + HomePath("system.raw")),
                  0);
        EXPECT_EQ(CardBytes(card, kTable + kSystemStart, m_systemExpanded.size()),
                  ReadFile(HomePath("system.raw")));
    }
    // toc0, bootpkg, table, two partitions, data file.
    CheckMagic(card, 6, 2);
}

// Cards written at the same time on several threads equal a card written alone.
TEST_F(SarnetCardRun, ConcurrentProductRunsGiveTheSameCards) {
    std::vector<uint8_t> alone;
    {
        CardRun run;
        Prepare(run, 'E');
        WriteScript('E', "product");
        ASSERT_EQ(m_sarnet->SarnetEntry(&run.param), 0);
        alone = CardFile('E');
    }
    // Each thread gets its own drive, run, notification window and script, and all of them share
    // the one test.img.
    const char drives[] = {'E', 'F', 'G'};
    CardRun runs[3];
    for (int i = 0; i < 3; ++i) {
        Prepare(runs[i], drives[i]); // a fresh card
        WriteScript(drives[i], "product");
    }
    // -7 is never a success code, so a thread that never stored its result still fails the check
    // below.
    int results[3] = {-7, -7, -7};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { results[i] = m_sarnet->SarnetEntry(&runs[i].param); });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], 0) << drives[i];
        EXPECT_TRUE(CardFile(drives[i]) == alone) << drives[i];
    }
}

} // namespace

// ---- Hostile images and scripts --------------------------------------------------
// Every case ends the card with code 60 and a reason that names the item,
// with a code of its own; no magic block is written and no sector outside
// the card's planned layout changes (the card is pre-filled with a pattern).

namespace {

const CardDeviceTable* g_realDevice = nullptr;
std::atomic<int> g_closes{0};
// The first close (the capacity probe) succeeds, every later flush fails.
int FailingClose(void* device) {
    // The real close always runs first, so the device is released even when EIO is reported.
    const int r = g_realDevice->CloseDevice(device);
    return ++g_closes >= 2 ? EIO : r;
}

// The fill byte depends on both the sector and the position inside it, so a write that is shifted
// or misplaced still changes the bytes. Byte 513, for example, gives 0xC3 ^ 1 ^ 11 = 0xC9.
uint8_t PatternByte(size_t at) {
    return uint8_t(0xC3 ^ (at / 512) ^ (at % 251));
}

struct Range {
    uint64_t first, sectors;
};

} // namespace

class SarnetHostileRun : public SarnetCardRun {
  protected:
    static constexpr uint64_t kCardBytes = 64ull << 20;

    // Built once, on first use, and shared by every case.
    static const std::vector<uint8_t>& Pattern() {
        static const std::vector<uint8_t> pattern = [] {
            std::vector<uint8_t> b(kCardBytes);
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = PatternByte(i);
            return b;
        }();
        return pattern;
    }
    // This must come after Prepare, because MakeVirtualCard there creates the card file that this
    // overwrites.
    void PrefillCard(char drive) {
        WriteFile(m_cards + "/" + std::string(1, drive) + ".card", Pattern());
    }
    static std::string StepText(const char* name, const char* sub, int64_t start) {
        std::string s = std::string("[") + name + "]\nmain = 12345678\nsub = " + sub +
                        "\nstart = " + std::to_string(start) + "\nsectors = 0\ntype = 1\n";
        for (int i = 0; i < 8; ++i)
            s += "param" + std::to_string(i) + " = 0\n";
        return s + "commen = " + name + "\ncommchs = " + name + "\n\n";
    }
    static std::string Script(const std::string& mode, int64_t toc0, int64_t bootpkg,
                              const std::string& version = "300") {
        return "[process]\nversion = " + version + "\nmode = " + mode +
               "\nstartpos = " + std::to_string(kDataStartProduct) + "\n\n" +
               StepText("toc0", "TOC0_00000000000", toc0) +
               StepText("bootpkg", "BOOTPKG-00000000", bootpkg) +
               "[card_boot]\nstart = " + std::to_string(kTable) + "\n";
    }
    // The startup card's planned layout.
    std::vector<Range> StartupLayout() const {
        // Only the toc0, package and data file are counted by their own size. The table, boot and
        // system ranges are the full sizes reserved for them; boot0 is not included, since startup
        // mode leaves it alone.
        auto sectors = [](size_t bytes) { return uint64_t((bytes + 511) / 512); };
        return {{16, sectors(m_toc0.size())},
                {32800, sectors(m_package.size())},
                {kTable, 128},
                {kTable + kBootStart, kBootLength},
                {kTable + kSystemStart, kSystemLength},
                {kTable + kUdiskStart, sectors(m_data.size())}};
    }
    // Bytes outside `allowed` (and the magic block, always) still hold the pattern.
    void ExpectOnlyPlannedSectorsChanged(char drive, const std::vector<Range>& allowed,
                                         const std::string& what) {
        const std::vector<uint8_t> card = CardFile(drive);
        ASSERT_EQ(card.size(), kCardBytes) << what;
        // One flag per sector of the card; ranges that run past the end are cut at 131072.
        std::vector<bool> mayChange(kCardBytes / 512, false);
        for (const Range& r : allowed)
            for (uint64_t s = r.first; s < r.first + r.sectors && s < mayChange.size(); ++s)
                mayChange[s] = true;
        const std::vector<uint8_t>& pattern = Pattern();
        size_t changed = 0, firstChanged = 0;
        for (size_t s = 0; s < mayChange.size(); ++s) {
            // A sector counts only if it is not planned and differs from the pattern; just the
            // first such sector is reported.
            if (mayChange[s] || std::memcmp(&card[s * 512], &pattern[s * 512], 512) == 0) continue;
            if (changed++ == 0) firstChanged = s;
        }
        EXPECT_EQ(changed, 0u) << what
                               << ": first changed sector outside the plan: " << firstChanged;
        // Checked separately, so the magic block must stay untouched even if a range covered it.
        EXPECT_EQ(std::memcmp(&card[14 * 512], &pattern[14 * 512], 1024), 0)
            << what << ": the magic block area was written";
    }
};

TEST_F(SarnetHostileRun, EveryCaseFailsTheCardNamesTheItemAndKeepsToThePlan) {
    // The system partition's sparse image: RAW 40 blocks, DONT_CARE 100,
    // FILL 16, RAW 5 (blocks of 4096 bytes); chunk headers at these offsets.
    const size_t chunk0 = 28, chunk1 = 28 + 12 + 40 * 4096;
    auto patched = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> b = m_systemSparse;
        // At chunk0 + 8 is the chunk's total-size field, which counts the header plus data; 12 +
        // 40·4096 + 1 makes it claim one byte too many.
        PutLE32(b, at, value);
        return b;
    };
    std::vector<uint8_t> tooLong;
    std::vector<uint8_t> expanded;
    // 541 blocks of 8 sectors make 4328 sectors, so the partition would need sectors 75776-80103,
    // while it ends at 79871.
    tooLong = MakeSparse(4096, {{0xCAC1, 40, 0}, {0xCAC3, 500, 0}, {0xCAC1, 1, 0}}, 9, &expanded);
    std::vector<uint8_t> understated = tooLong;
    // At byte 16 is the header's total block count. Chunk 1, the 500 skipped blocks, starts at
    // 75776 + 320 = 76096 and would end at 80095.
    PutLE32(understated, 16, 100); // the header claims 100 blocks
    // Keeps the header, chunk 0's header and only 1000 of its 163840 data bytes.
    std::vector<uint8_t> cut(m_systemSparse.begin(), m_systemSparse.begin() + chunk0 + 12 + 1000);
    // 75776 + 100000 − 1 = 175775, which lies past the card's last sector, 131071.
    const std::vector<uint8_t> wideTable = MakeMbr({{"boot", kBootStart, kBootLength},
                                                    {"system", kSystemStart, 100000},
                                                    {"UDISK", kUdiskStart, 0}},
                                                   4);
    // 40960 + 200000 is already past the card's end.
    const std::vector<uint8_t> farUdisk = MakeMbr({{"boot", kBootStart, kBootLength},
                                                   {"system", kSystemStart, kSystemLength},
                                                   {"UDISK", 200000, 0}},
                                                  4);

    struct Case {
        const char* what;
        std::vector<uint8_t> system; // empty = the good one
        std::vector<uint8_t> mbr;    // empty = the good one
        std::string script;          // empty = no script file
        int code;
        // Compared as a prefix, so a reason may end at the point where its text varies.
        std::string reason; // the start of the text behind "Burn Failed <code>: "
        // true means the run must fail before writing anything, so no sector may change; false
        // allows writes inside StartupLayout.
        bool writesNothing;
        bool failingFlush = false;
    };
    const std::string good = Script("bromrun", 16, 32800);
    const std::vector<Case> cases = {
        {"RAW chunk whose total size lies",
         patched(chunk0 + 8, 12 + 40 * 4096 + 1),
         {},
         good,
         3894,
         "system: sparse RAW chunk 0 says",
         false},
        {"data cut inside a RAW chunk",
         cut,
         {},
         good,
         3905,
         "system: sparse RAW chunk 0 is cut",
         false},
        {"unknown chunk type",
         patched(chunk1, 0x0000CAFF | (0u << 16)),
         {},
         good,
         3997,
         "system: sparse chunk 1 has the unknown type 0xcaff",
         false},
        {"expansion longer than the partition",
         tooLong,
         {},
         good,
         4554,
         "system: sectors 75776-80103 do not fit its partition (it ends at sector 79871)",
         true},
        {"header understates, a chunk crosses the partition end",
         understated,
         {},
         good,
         3889,
         "system: sparse chunk 1 runs past the partition end (sector 80095 > 79871)",
         false},
        {"script of another version",
         {},
         {},
         Script("bromrun", 16, 32800, "200"),
         4562,
         "script: version 200",
         true},
        {"no script", {}, {}, "", 78, "script: ", true},
        {"script without sections",
         {},
         {},
         "version = 300\nmode = bromrun\n",
         4561,
         "script: section [process] has no key \"version\"",
         true},
        {"script with only its process section",
         {},
         {},
         "[process]\nversion = 300\nmode = bromrun\n",
         4564,
         "script: it has 1 sections",
         true},
        {"item at sector 0",
         {},
         {},
         Script("bromrun", 0, 32800),
         4550,
         "toc0: starts at sector 0, inside the partition table and magic block",
         true},
        {"item over the magic block",
         {},
         {},
         Script("bromrun", 14, 32800),
         4550,
         "toc0: starts at sector 14",
         true},
        {"item past the card's end",
         {},
         {},
         Script("bromrun", 16, 131070),
         4552,
         "bootpkg: sectors 131070-",
         true},
        {"partition longer than the card",
         {},
         wideTable,
         good,
         4556,
         "partition table: partition system (sectors 75776-175775) lies past the card end",
         true},
        {"partition starting behind the card",
         {},
         farUdisk,
         good,
         4556,
         "partition table: partition UDISK",
         true},
        {"item over the boot0 copy",
         {},
         {},
         Script("product", 16, 300),
         4555,
         "bootpkg: sectors 300-",
         true},
        {"flush after the first item fails",
         {},
         {},
         good,
         4592,
         "toc0: closing the card failed (error 5)",
         false,
         true},
    };
    g_realDevice = static_cast<const CardDeviceTable*>(m_device);
    CardDeviceTable failing = *g_realDevice;
    failing.CloseDevice = FailingClose;
    for (const Case& c : cases) {
        // Passing &m_mbr rather than null restores mbr.fex after a case that replaced the table.
        Pack(c.system.empty() ? nullptr : &c.system, c.mbr.empty() ? &m_mbr : &c.mbr);
        CardRun run;
        Prepare(run, 'E');
        PrefillCard('E');
        // The old script is removed first, so "no script" really finds none, and each case reads
        // only its own text.
        std::remove(HomePath("script.cfgE").c_str());
        if (!c.script.empty()) WriteFile(HomePath("script.cfgE"), c.script);
        // Reset for every case, so FailingClose's first close is again the probe.
        g_closes = 0;
        // entries[2] is the card device, in the order Prepare uses.
        if (c.failingFlush) run.entries[2].table = &failing;
        const int rc = m_sarnet->SarnetEntry(&run.param);
        EXPECT_EQ(rc, c.code) << c.what;
        ASSERT_FALSE(run.notes.empty()) << c.what;
        EXPECT_EQ(run.notes.back().first, NotifyBurnFailed) << c.what;
        const std::string prefix = "Burn Failed " + std::to_string(c.code) + ": ";
        EXPECT_EQ(run.notes.back().second.substr(0, prefix.size() + c.reason.size()),
                  prefix + c.reason)
            << c.what;
        ExpectOnlyPlannedSectorsChanged(
            'E', c.writesNothing ? std::vector<Range>{} : StartupLayout(), c.what);
    }
}

// The image copy's last partial sector: a data file whose start the script
// puts at the sector where the copy ends rounded down moves behind the copy
// instead of overwriting its last bytes (the container's item table).
TEST_F(SarnetCardRun, DataFileNeverOverwritesTheImageCopysLastPartialSector) {
    // The check is only meaningful when the copy ends partway through a sector.
    ASSERT_NE(m_imageBytes.size() % 512, 0u); // the packed image ends inside a sector
    const uint32_t copyStart = kTable + kBootStart + kBootLength;
    // This is the sector that holds the copy's last bytes; the script asks for the data file to
    // start there.
    const uint32_t roundedDown = copyStart + uint32_t(m_imageBytes.size() / 512);
    CardRun run;
    Prepare(run, 'E');
    WriteFile(HomePath("script.cfgE"), "[process]\nversion = 300\nmode = product\nstartpos = " +
                                           std::to_string(roundedDown) + "\n\n" +
                                           Step("toc0", "TOC0_00000000000", 16) +
                                           "[card_boot]\nstart = " + std::to_string(kTable) + "\n");
    ASSERT_EQ(m_sarnet->SarnetEntry(&run.param), 0);
    const std::vector<uint8_t> card = CardFile('E');
    EXPECT_EQ(CardBytes(card, copyStart, m_imageBytes.size()), m_imageBytes);
    // The data file must begin at the next sector instead.
    EXPECT_EQ(CardBytes(card, roundedDown + 1, m_data.size()), m_data);
}
