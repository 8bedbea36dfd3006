// VorlaneCardFun.so loaded through the plug-in centre exactly as the main
// program loads it, driving the real card tool (Sarnet.so packed into the
// image as its card tool) on virtual cards; the cards are checked with
// sfdisk, fsck.fat and sgdisk.
#include "CardFunFixture.h"
#include "ImageWriter.h"
#include "LibraryTables.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

namespace vorlane::test {
namespace {

// Byte count of one MiB; card sizes below are multiples of it, and a card's sector count is its
// size divided by 512.
constexpr uint64_t kMiB = 1024 * 1024;

// Three device partitions, each starting where the previous one ends (0x8000 + 0x800 = 0x8800,
// 0x8800 + 0x1000 = 0x9800); UDISK has length 0. The tests read these numbers as sectors counted
// from the script's card_boot start of 40960.
std::vector<FixturePartition> Layout() {
    return {{"boot", 0x8000, 0x800}, {"system", 0x8800, 0x1000}, {"UDISK", 0x9800, 0}};
}

// Final callbacks per drive letter as (code, text) pairs. Burn threads add to it at the same time,
// so every change holds the lock.
struct Finals {
    std::mutex lock;
    std::map<char, std::vector<std::pair<int, std::string>>> byLetter;
};
// A function-local static, so the callback and the test body share one instance.
Finals& TheFinals() {
    static Finals finals;
    return finals;
}
// Records only codes 10 and 60, which the tests treat as the single success or failure that ends a
// card. A null text is stored as an empty string, and the return value is always 0.
int OnMessage(char letter, const char* text, int code) {
    if (code == 10 || code == 60) {
        std::lock_guard<std::mutex> lock(TheFinals().lock);
        TheFinals().byLetter[letter].push_back({code, text ? text : ""});
    }
    return 0;
}

// Set in SetUp and read by MainWindowProc, which has no other way to reach the library's table.
const VorlaneCardFunTable* g_table = nullptr;
// Hands WM_CARD_NOTIFY to the library, with w as an int and l as a ToolParam pointer. Any other
// message, or one that arrives before the table is known, returns 0.
LRESULT MainWindowProc(HWND window, unsigned message, WPARAM w, LPARAM l, void*) {
    if (message == WM_CARD_NOTIFY && g_table)
        return g_table->MessageCallBack(window, int(w), reinterpret_cast<ToolParam*>(l));
    return 0;
}

class CardFunLibraryTest : public VorlaneTest {
  protected:
    // The order matters: the config is copied before the plug-in loads, and Initialize comes
    // before the window and callback are registered. Recorded finals are cleared last.
    void SetUp() override {
        VorlaneTest::SetUp();
        setenv("VORLANE_CODEPAGE", "1252", 1);
        const PluginManTable* center = PluginCenter();
        ASSERT_NE(center, nullptr);
        // The library's own configuration, as shipped.
        WriteFile(HomePath("config.cfg"), ReadFile(ModulePath("config.cfg")));
        PluginLoadRecord record = {};
        snprintf(record.id, sizeof record.id, "%s", "B6DAA905_5803_4442_AE61_896D1B2E5A81");
        snprintf(record.path, sizeof record.path, "%s", ModulePath("VorlaneCardFun.so").c_str());
        // LoadPlugin reports success with a nonzero value.
        ASSERT_NE(center->LoadPlugin(&record), 0);
        g_table = static_cast<const VorlaneCardFunTable*>(
            center->GetPluginInterface("B6DAA905_5803_4442_AE61_896D1B2E5A81"));
        ASSERT_NE(g_table, nullptr);
        ASSERT_EQ(g_table->Initialize(), 0);
        EXPECT_EQ(g_table->GetVersion(), 100);
        m_window = VpCreateWindow(MainWindowProc, nullptr);
        EXPECT_EQ(g_table->SetMainWindow(m_window), 0);
        EXPECT_EQ(g_table->GetMainWindow(), m_window);
        EXPECT_EQ(g_table->SetMessageCallBack(OnMessage), 0);
        // Drops finals left over from an earlier test, because the store is static.
        TheFinals().byLetter.clear();
    }
    void TearDown() override {
        if (g_table) g_table->Release();
        VpDestroyWindow(m_window);
        unsetenv("VORLANE_CODEPAGE");
        VorlaneTest::TearDown();
    }

    // Packs a version-2 image: a script whose card_boot start is 40960, Sarnet.so as the card
    // tool, the MBR built from Layout(), an optional GPT item, and a download list that maps boot
    // and system to two random items. The random items use seeds 1 and 2, so tests can rebuild the
    // same bytes.
    std::string PackImage(bool withGpt) {
        image::Writer w;
        w.AddData("12345678", "1234567890SCRIPT",
                  std::string("[process]\r\nversion = 300\r\nmode = null\r\n\r\n"
                              "[card_boot]\r\nstart = 40960\r\n"));
        w.AddFile("12345678", "CARDTOOL00000000", ModulePath("Sarnet.so"));
        w.AddData("12345678", "1234567890___MBR", BuildLargeTable(Layout()));
        if (withGpt) w.AddData("12345678", "1234567890___GPT", std::string("gpt"));
        w.AddData(
            "12345678", "1234567890DLINFO",
            BuildLargeDownload({{"boot", "BOOT_FEX00000000"}, {"system", "SYSTEM_FEX000000"}}));
        // 70000 and 100001 bytes are not multiples of 512, so each item ends in a partial sector.
        w.AddData("RFSFAT16", "BOOT_FEX00000000", RandomBytes(70000, 1));
        w.AddData("RFSFAT16", "SYSTEM_FEX000000", RandomBytes(100001, 2));
        std::string path = HomePath(withGpt ? "gpt.img" : "dos.img");
        std::string error;
        EXPECT_TRUE(w.Write(path, 2, &error)) << error;
        return path;
    }

    // Burns `letters` at once (one thread each) and expects exactly one final
    // callback of code 10 for each.
    void BurnAll(const std::string& letters, int mode) {
        TheFinals().byLetter.clear();
        std::vector<std::thread> threads;
        for (char letter : letters)
            threads.emplace_back([=] { g_table->BurnCard(letter, mode, 0); });
        // Every thread is joined before the finals are read, so no callback arrives after the
        // checks.
        for (auto& t : threads)
            t.join();
        for (char letter : letters) {
            auto& finals = TheFinals().byLetter[letter];
            // More than one final would mean a card reported twice; ASSERT leaves only this
            // helper.
            ASSERT_EQ(finals.size(), 1u) << letter;
            EXPECT_EQ(finals[0].first, 10) << letter << ": " << finals[0].second;
        }
    }

    HWND m_window = nullptr;
};

TEST_F(CardFunLibraryTest, ProductCardsInParallel) {
    if (!HaveTool("sfdisk") || !HaveTool("fsck.fat")) GTEST_SKIP();
    std::string image = PackImage(false);
    ASSERT_EQ(g_table->SetImagePath(image.c_str()), 0);
    char recorded[512] = {};
    // SetImagePath is expected to store the path under [Img File] path in config.cfg.
    GetPrivateProfileStringA("Img File", "path", "", recorded, sizeof recorded,
                             HomePath("config.cfg").c_str());
    EXPECT_EQ(std::string(recorded), image);
    for (char letter : {'E', 'F'})
        MakeVirtualCard(letter, 1100 * kMiB);
    BurnAll("EF", 0);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    auto parts = Layout();
    // Behind the image copy, its last partial sector included.
    uint64_t s = parts[1].start + parts[1].length + 40960 + (uint64_t(st.st_size) + 511) / 512;
    // The data partition runs from s to the card's end, keeping 2048 sectors free there: 2252800 −
    // s − 2048.
    uint64_t n = 1100 * kMiB / 512 - s - 2048;
    for (char letter : {'E', 'F'}) {
        std::string card = m_cards + "/" + letter + ".card";
        auto dos = SfdiskPartitions(card);
        ASSERT_EQ(dos.size(), 1u) << letter;
        EXPECT_EQ(dos[0].type, "c");
        EXPECT_EQ(dos[0].start, s);
        EXPECT_EQ(dos[0].size, n);
        // fsck.fat needs the volume as a file of its own, so it is cut out of the card first.
        std::string volume = m_root + "/volume.img";
        ASSERT_TRUE(ExtractRange(card, s * 512, n * 512, volume));
        std::string out;
        EXPECT_EQ(RunCommand("fsck.fat -n '" + volume + "'", &out), 0) << out;
        unlink(volume.c_str());
    }
    // The drives' work files are gone.
    EXPECT_FALSE(FileExists(HomePath("script.cfgE")));
    EXPECT_FALSE(FileExists(HomePath("thisdata.fexF")));
}

TEST_F(CardFunLibraryTest, StartupCardsInParallelThenRestore) {
    if (!HaveTool("sfdisk")) GTEST_SKIP();
    std::string image = PackImage(false);
    ASSERT_EQ(g_table->SetImagePath(image.c_str()), 0);
    for (char letter : {'E', 'F'})
        MakeVirtualCard(letter, 256 * kMiB);
    BurnAll("EF", 1);
    auto parts = Layout();
    // c = 524288 sectors; l = 0x9800 + 40960 = 79872, the UDISK start on the card.
    uint64_t c = 256 * kMiB / 512, l = parts[2].start + 40960;
    for (char letter : {'E', 'F'}) {
        std::string raw;
        auto dos = SfdiskPartitions(m_cards + "/" + letter + ".card", &raw);
        // Four entries are expected: UDISK (b), boot (6), an entry of type 85, and system (83).
        ASSERT_GE(dos.size(), 4u) << raw;
        EXPECT_EQ(dos[0].type, "b");
        EXPECT_EQ(dos[0].start, l);
        EXPECT_EQ(dos[0].size, c - l - 2048);
        EXPECT_EQ(dos[1].type, "6");
        EXPECT_EQ(dos[1].start, parts[0].start + 40960);
        EXPECT_EQ(dos[1].size, parts[0].length);
        EXPECT_EQ(dos[2].type, "85");
        EXPECT_EQ(dos[3].type, "83");
        EXPECT_EQ(dos[3].start, parts[1].start + 40960);
        EXPECT_EQ(dos[3].size, parts[1].length);
    }
    // The card tool wrote the partitions' data behind the partition table.
    auto boot = RandomBytes(70000, 1);
    auto written =
        ReadSectors(m_cards + "/F.card", 40960 + parts[0].start, (boot.size() + 511) / 512);
    ASSERT_GE(written.size(), boot.size());
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), written.begin()));
    // Restore one card: its last sixteen sectors are cleared.
    std::string card = m_cards + "/E.card";
    // 0xAB marks these sectors, so the all-zero check after the restore shows they were cleared.
    FillSectors(card, c - 16, 16, 0xAB);
    TheFinals().byLetter.clear();
    // Mode 3 restores the card. It returns 0 and ends with exactly one final of code 10.
    EXPECT_EQ(g_table->BurnCard('E', 3, 0), 0);
    ASSERT_EQ(TheFinals().byLetter['E'].size(), 1u);
    EXPECT_EQ(TheFinals().byLetter['E'][0].first, 10);
    EXPECT_TRUE(AllBytes(ReadSectors(card, c - 16, 16), 0));
}

TEST_F(CardFunLibraryTest, StartupCardWithGptPassesSgdisk) {
    if (!HaveTool("sgdisk")) GTEST_SKIP();
    std::string image = PackImage(true);
    ASSERT_EQ(g_table->SetImagePath(image.c_str()), 0);
    MakeVirtualCard('E', 256 * kMiB);
    BurnAll("E", 1);
    std::string out;
    RunCommand("sgdisk -v '" + m_cards + "/E.card'", &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
}

TEST_F(CardFunLibraryTest, RefusedImagesAndCardsEndWithOneFailure) {
    // An image the decoders refuse.
    std::string junk = HomePath("junk.img");
    WriteFile(junk, RandomBytes(8192, 4));
    // 146 is the code for an image the decoders refuse, and a message box is expected as well.
    EXPECT_EQ(g_table->SetImagePath(junk.c_str()), 146);
    EXPECT_FALSE(m_capture.Boxes().empty());
    // A card smaller than the device partitions.
    std::string image = PackImage(false);
    ASSERT_EQ(g_table->SetImagePath(image.c_str()), 0);
    // 16 MiB is 32768 sectors, fewer than the table start of 40960 alone.
    MakeVirtualCard('G', 16 * kMiB);
    TheFinals().byLetter.clear();
    setenv("VORLANE_CODEPAGE", "1252", 1);
    // BurnCard fails with 257, and its final of code 60 names the drive in its text.
    EXPECT_EQ(g_table->BurnCard('G', 1, 0), 257);
    unsetenv("VORLANE_CODEPAGE");
    auto& finals = TheFinals().byLetter['G'];
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].first, 60);
    EXPECT_NE(finals[0].second.find("G: the card is too small for the image"), std::string::npos)
        << finals[0].second;
    // A direct call with code 10 and a null parameter is expected to return 272.
    EXPECT_EQ(g_table->MessageCallBack(nullptr, 10, nullptr), 272);
}

} // namespace
} // namespace vorlane::test

namespace vorlane::test {
namespace {

// Flips one byte inside the data of the item that starts with `marker`.
void DamageItem(const std::string& path, const std::vector<uint8_t>& marker) {
    // The marker is the first 32 bytes of the item, so the byte 100 past its start lies inside the
    // item's data.
    std::vector<uint8_t> bytes = ReadFile(path);
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    at[100] ^= 0x40;
    WriteFile(path, bytes);
}

// A damaged image writes no card: the library's image check (slot 9, what
// the engine calls before it formats any card) names the damaged item, and
// BurnCard fails every card kind with that reason before touching the card.
TEST_F(CardFunLibraryTest, DamagedImageWritesNoCardAndNamesTheItem) {
    std::string image = PackImage(false);
    ASSERT_EQ(g_table->SetImagePath(image.c_str()), 0);
    // CheckImage is an optional slot, so it is checked for null before being called.
    ASSERT_NE(g_table->CheckImage, nullptr);
    char reason[512] = {};
    EXPECT_EQ(g_table->CheckImage(reason, sizeof reason), 0) << reason;
    const std::vector<uint8_t> system = RandomBytes(100001, 2);
    DamageItem(image, std::vector<uint8_t>(system.begin(), system.begin() + 32));
    // 4603 is the damaged-image code; the reason names the item as main/sub.
    EXPECT_EQ(g_table->CheckImage(reason, sizeof reason), 4603);
    EXPECT_NE(std::string(reason).find("RFSFAT16/SYSTEM_FEX000000"), std::string::npos) << reason;
    EXPECT_NE(std::string(reason).find("damaged"), std::string::npos) << reason;

    for (char letter : {'E', 'F'})
        MakeVirtualCard(letter, 64 * kMiB);
    TheFinals().byLetter.clear();
    // One product and one startup burn run at once against the damaged image.
    std::thread product([] { g_table->BurnCard('E', 0, 0); });
    std::thread startup([] { g_table->BurnCard('F', 1, 0); });
    product.join();
    startup.join();
    for (char letter : {'E', 'F'}) {
        auto& finals = TheFinals().byLetter[letter];
        ASSERT_EQ(finals.size(), 1u) << letter;
        EXPECT_EQ(finals[0].first, 60) << letter;
        EXPECT_NE(finals[0].second.find("SYSTEM_FEX000000"), std::string::npos) << finals[0].second;
        const std::vector<uint8_t> card = ReadFile(m_cards + "/" + letter + ".card");
        // The card must still be all zero bytes, the state it is expected to have before any burn.
        EXPECT_EQ(std::count(card.begin(), card.end(), 0), std::ptrdiff_t(card.size()))
            << letter << ": the card was written";
    }
}

} // namespace
} // namespace vorlane::test
