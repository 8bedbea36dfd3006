// End-to-end runs of `vorlane` as a user would start it: sample images, two
// virtual cards at once, every card checked with independent tools.
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vorlane::test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kCardBytes = 1024 * kMiB; // room for the product card's FAT32 data partition
// Layout of the sample image (sectors on the card).
constexpr uint64_t kTableSector = 40960;
constexpr uint64_t kBootSector = kTableSector + 32768;
constexpr uint64_t kSystemSector = kTableSector + 98304;
constexpr uint64_t kSystemBytes = 256 * kMiB;
constexpr uint64_t kBootPackageSector = 32800;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return GetLE32(&b[at]);
}

// The additive header sum as the target's loader checks it.
bool headerSumValid(const std::vector<uint8_t>& b, size_t base, size_t lengthAt, size_t sumAt) {
    uint32_t length = le32(b, base + lengthAt);
    if (length == 0 || base + length > b.size()) return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length / 4; ++i)
        sum += (base + 4 * i == base + sumAt) ? 0x5F0A6C39u : le32(b, base + 4 * i);
    return sum == le32(b, base + sumAt);
}

struct Partition {
    uint64_t start, size;
    std::string type;
};

// The value after `"key":` from position `at` on (digits or a quoted word).
std::string JsonValue(const std::string& json, const std::string& key, size_t& at) {
    size_t k = json.find("\"" + key + "\":", at);
    if (k == std::string::npos) return "";
    size_t v = json.find_first_not_of(" \t\n", k + key.size() + 3);
    if (v == std::string::npos) return "";
    size_t end = json[v] == '"' ? json.find('"', v + 1) : json.find_first_of(",}\n", v);
    at = end == std::string::npos ? json.size() : end;
    return json[v] == '"' ? json.substr(v + 1, end - v - 1) : json.substr(v, end - v);
}

// The partitions of `sfdisk --json` output.
std::vector<Partition> Partitions(const std::string& json) {
    std::vector<Partition> parts;
    size_t at = json.find("\"partitions\"");
    while (at != std::string::npos && at < json.size()) {
        std::string start = JsonValue(json, "start", at);
        if (start.empty()) break;
        std::string size = JsonValue(json, "size", at);
        std::string type = JsonValue(json, "type", at);
        parts.push_back({std::stoull(start), std::stoull(size), type});
    }
    return parts;
}

class CliTest : public VorlaneTest {
  protected:
    void SetUp() override {
        VorlaneTest::SetUp();
        m_bin = ModulePath("");
    }

    int Vorlane(const std::string& args, std::string* out = nullptr, const std::string& env = "") {
        std::string output;
        int rc = RunCommand("XDG_RUNTIME_DIR='" + m_root + "' " + env + " '" + m_bin +
                                "/vorlane' --cards-dir '" + m_cards + "' " + args + " </dev/null",
                            &output);
        if (out) *out = output;
        return rc;
    }

    std::string Sample(const std::string& flags) {
        std::string path = m_root + "/sample" + std::to_string(m_samples++) + ".img";
        std::string out;
        EXPECT_EQ(0,
                  RunCommand("'" + m_bin + "/vorlane-img' sample -o '" + path + "' " + flags, &out))
            << out;
        return path;
    }

    std::string Extract(const std::string& image, const std::string& main, const std::string& sub) {
        std::string path = m_root + "/" + sub + ".item";
        std::string out;
        EXPECT_EQ(0, RunCommand("'" + m_bin + "/vorlane-img' extract '" + image + "' " + main +
                                    " " + sub + " '" + path + "'",
                                &out))
            << out;
        return path;
    }

    std::vector<uint8_t> Sectors(const std::string& card, uint64_t sector, size_t bytes) {
        std::vector<uint8_t> data(bytes);
        FILE* f = std::fopen(card.c_str(), "rb");
        EXPECT_NE(nullptr, f);
        if (!f) return data;
        fseeko(f, static_cast<off_t>(sector * 512), SEEK_SET);
        size_t n = std::fread(data.data(), 1, bytes, f);
        std::fclose(f);
        data.resize(n);
        return data;
    }

    // Copies a card region into its own (sparse) file for a checker.
    std::string Region(const std::string& card, uint64_t sector, uint64_t sectors) {
        std::string path = m_root + "/region-" + std::to_string(sector) + ".bin";
        EXPECT_EQ(0, RunCommand("dd if='" + card + "' of='" + path +
                                "' bs=512 skip=" + std::to_string(sector) +
                                " count=" + std::to_string(sectors) + " conv=sparse status=none"));
        return path;
    }

    bool SameBytes(const std::string& card, uint64_t sector, const std::string& file,
                   uint64_t bytes) {
        return RunCommand("cmp -n " + std::to_string(bytes) + " -i " +
                          std::to_string(sector * 512) + ":0 '" + card + "' '" + file + "'") == 0;
    }

    void ExpectMagic(const std::string& card) {
        std::vector<uint8_t> magic = Sectors(card, 14, 512);
        EXPECT_EQ("VORLANE_CARD_IMG", std::string(magic.begin(), magic.begin() + 16)) << card;
    }

    // The u-boot inside the boot package on the card: its work mode, and
    // both header sums hold.
    uint32_t CardWorkMode(const std::string& card) {
        std::vector<uint8_t> pkg = Sectors(card, kBootPackageSector, 256 * 1024);
        EXPECT_TRUE(headerSumValid(pkg, 0, 36, 20)) << "boot package sum on " << card;
        for (uint32_t i = 0; i < le32(pkg, 32) && i < 8; ++i) {
            size_t entry = 64 + 368 * i;
            if (std::string(reinterpret_cast<const char*>(&pkg[entry])) != "u-boot") continue;
            uint32_t at = le32(pkg, entry + 64);
            EXPECT_EQ(0, std::memcmp(&pkg[at + 4], "uboot\0", 6));
            EXPECT_TRUE(headerSumValid(pkg, at, 20, 12)) << "u-boot sum on " << card;
            return le32(pkg, at + 224);
        }
        ADD_FAILURE() << "no u-boot on " << card;
        return 0;
    }

    std::string SfdiskJson(const std::string& card) {
        std::string out;
        EXPECT_EQ(0, RunCommand("sfdisk --json '" + card + "'", &out)) << out;
        return out;
    }

    std::string Command(const std::string& args, const std::string& env = "") {
        return "XDG_RUNTIME_DIR='" + m_root + "' " + env + " '" + m_bin +
               "/vorlane' --cards-dir '" + m_cards + "' " + args + " </dev/null";
    }

    // Starts `args` in the background, waits until its output shows `pattern`,
    // sends `signals` (e.g. "INT" or "INT INT", each after the program said
    // it was interrupted, since equal pending signals merge) and returns its
    // exit status;
    // `out` receives its output.
    int SignalWhen(const std::string& args, const std::string& pattern, const std::string& signals,
                   std::string* out) {
        // A fresh log per run: the wait must never see an earlier run's output.
        std::string log = m_root + "/bg" + std::to_string(m_samples++) + ".out",
                    script = m_root + "/bg.sh";
        WriteFile(script,
                  Command(args) + " >'" + log + "' 2>&1 &\npid=$!\ni=0\nwhile ! grep -qF '" +
                      pattern + "' '" + log +
                      "'; do sleep 0.05; i=$((i+1)); [ $i -gt 2400 ] && break; done\nfor s in " +
                      signals + "; do kill -$s $pid; j=0; while ! grep -qF interrupted '" + log +
                      "'; do sleep 0.02; j=$((j+1)); [ $j -gt 250 ] && break; done; done\n"
                      "wait $pid\necho rc=$?\n");
        std::string status;
        RunCommand("sh '" + script + "'", &status);
        *out = ReadText(log);
        size_t at = status.rfind("rc=");
        return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 3);
    }

    std::string ReadText(const std::string& path) {
        std::vector<uint8_t> bytes = ReadFile(path);
        return std::string(bytes.begin(), bytes.end());
    }

    std::string Md5(const std::string& path) {
        std::string out;
        RunCommand("md5sum < '" + path + "'", &out);
        return out;
    }

    bool NeedTools(std::initializer_list<const char*> tools) {
        for (const char* t : tools)
            if (!HaveTool(t)) return false;
        return true;
    }

    std::string m_bin;
    int m_samples = 0;
};

TEST_F(CliTest, SampleImageItemsAreValid) {
    if (!NeedTools({"simg2img", "fsck.fat"})) GTEST_SKIP() << "simg2img or fsck.fat missing";
    std::string image = Sample("--gpt --secure");
    std::string listed;
    ASSERT_EQ(0, RunCommand("'" + m_bin + "/vorlane-img' list '" + image + "'", &listed));
    for (const char* sub :
         {"CARDTOOL00000000", "1234567890SCRIPT", "1234567890___MBR", "1234567890DLINFO",
          "1234567890___GPT", "1234567890BOOT_0", "TOC0_00000000000", "BOOTPKG-00000000"})
        EXPECT_NE(std::string::npos, listed.find(std::string("12345678  ") + sub)) << listed;
    // The partition table: four 16 KiB copies, each with its CRC over bytes 4 ... 16383.
    std::vector<uint8_t> mbr = ReadFile(Extract(image, "12345678", "1234567890___MBR"));
    ASSERT_EQ(4u * 16384, mbr.size());
    for (size_t copy = 0; copy < 4; ++copy) {
        const uint8_t* c = &mbr[copy * 16384];
        EXPECT_EQ(Crc32(c + 4, 16384 - 4), GetLE32(c)) << "copy " << copy;
        EXPECT_EQ(0, std::memcmp(c + 8, "qelvo411", 8));
        EXPECT_EQ(3u, GetLE32(c + 24));
    }
    const char* names[] = {"boot", "system", "UDISK"};
    const uint32_t lengths[] = {65536, 524288, 0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(names[i], reinterpret_cast<const char*>(&mbr[32 + 128 * i + 32]));
        EXPECT_EQ(lengths[i], GetLE32(&mbr[32 + 128 * i + 12]));
    }
    // The download list names the partition items, which the image holds.
    std::vector<uint8_t> dl = ReadFile(Extract(image, "12345678", "1234567890DLINFO"));
    ASSERT_GE(dl.size(), 32u + 3 * 72);
    EXPECT_STREQ("boot", reinterpret_cast<const char*>(&dl[32]));
    EXPECT_EQ("BOOT_FEX00000000", std::string(reinterpret_cast<const char*>(&dl[32 + 32]), 16));
    EXPECT_STREQ("system", reinterpret_cast<const char*>(&dl[32 + 72]));
    EXPECT_EQ(0, dl[32 + 2 * 72]) << "the list ends after two entries";
    // Boot loaders with valid header sums.
    std::vector<uint8_t> boot0 = ReadFile(Extract(image, "12345678", "1234567890BOOT_0"));
    EXPECT_TRUE(headerSumValid(boot0, 0, 16, 12));
    std::vector<uint8_t> toc0 = ReadFile(Extract(image, "12345678", "TOC0_00000000000"));
    EXPECT_TRUE(headerSumValid(toc0, 0, 28, 12));
    std::vector<uint8_t> pkg = ReadFile(Extract(image, "12345678", "BOOTPKG-00000000"));
    EXPECT_TRUE(headerSumValid(pkg, 0, 36, 20));
    ASSERT_EQ(3u, le32(pkg, 32));
    EXPECT_STREQ("scp", reinterpret_cast<const char*>(&pkg[64]));
    EXPECT_STREQ("u-boot", reinterpret_cast<const char*>(&pkg[64 + 368]));
    EXPECT_STREQ("dtb", reinterpret_cast<const char*>(&pkg[64 + 2 * 368]));
    uint32_t uboot = le32(pkg, 64 + 368 + 64);
    EXPECT_EQ(0, std::memcmp(&pkg[uboot + 4], "uboot\0", 6));
    EXPECT_TRUE(headerSumValid(pkg, uboot, 20, 12));
    // The system partition expands to its full 256 MiB; the boot partition is FAT.
    std::string raw = m_root + "/system.raw", out;
    ASSERT_EQ(0, RunCommand("simg2img '" + Extract(image, "RFSFAT16", "SYSTEM_FEX000000") + "' '" +
                                raw + "'",
                            &out))
        << out;
    struct stat st;
    ASSERT_EQ(0, stat(raw.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(kSystemBytes), st.st_size);
    EXPECT_EQ(
        0, RunCommand("fsck.fat -n '" + Extract(image, "RFSFAT16", "BOOT_FEX00000000") + "'", &out))
        << out;
    struct stat img;
    ASSERT_EQ(0, stat(image.c_str(), &img));
    EXPECT_LT(img.st_size, 100 * static_cast<off_t>(kMiB));
}

TEST_F(CliTest, ProductBurnOfTwoCardsPassesTheIndependentCheckers) {
    if (!NeedTools({"sfdisk", "fsck.fat"})) GTEST_SKIP() << "sfdisk or fsck.fat missing";
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes), f = MakeVirtualCard('F', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "' --kind product", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("E:")) << out;
    std::string boot = Extract(image, "RFSFAT16", "BOOT_FEX00000000");
    for (const std::string& card : {e, f}) {
        std::vector<Partition> parts = Partitions(SfdiskJson(card));
        ASSERT_EQ(1u, parts.size());
        EXPECT_EQ("c", parts[0].type);
        uint64_t start = parts[0].start, size = parts[0].size;
        EXPECT_LE(start + size, kCardBytes / 512);
        // The per-card data volume and the boot partition are real FAT volumes.
        std::string checked;
        if (card == e) { // one full check of the data volume is enough (it is large)
            EXPECT_EQ(0, RunCommand("fsck.fat -n '" + Region(card, start, size) + "'", &checked))
                << checked;
        }
        EXPECT_TRUE(SameBytes(card, kBootSector, boot, 4 * kMiB)) << card;
        EXPECT_EQ(0, RunCommand("fsck.fat -n '" + Region(card, kBootSector, 8192) + "'", &checked))
            << checked;
        EXPECT_EQ(0x11u, CardWorkMode(card));
        ExpectMagic(card);
    }
}

TEST_F(CliTest, StartupBurnWritesTheSparseSystemPartitionAndTheTables) {
    if (!NeedTools({"sfdisk", "sgdisk", "simg2img", "fsck.fat"}))
        GTEST_SKIP() << "partition or sparse tools missing";
    struct Case {
        const char* flags;
        bool gpt;
    };
    for (const Case& c : {Case{"", false}, Case{"--gpt", true}}) {
        SCOPED_TRACE(c.flags);
        std::string image = Sample(c.flags);
        std::string e = MakeVirtualCard('E', kCardBytes), f = MakeVirtualCard('F', kCardBytes);
        std::string out;
        ASSERT_EQ(0, Vorlane("--json burn --image '" + image + "' --kind startup E F", &out))
            << out;
        EXPECT_NE(std::string::npos, out.find("{\"type\":\"summary\",\"card\":null,\"ok\":true"))
            << out;
        std::string raw = m_root + "/system.raw";
        ASSERT_EQ(0, RunCommand("simg2img '" + Extract(image, "RFSFAT16", "SYSTEM_FEX000000") +
                                "' '" + raw + "'"));
        for (const std::string& card : {e, f}) {
            EXPECT_TRUE(SameBytes(card, kSystemSector, raw, kSystemBytes)) << card;
            std::string checked;
            EXPECT_EQ(0,
                      RunCommand("fsck.fat -n '" + Region(card, kBootSector, 8192) + "'", &checked))
                << checked;
            if (c.gpt) {
                EXPECT_EQ(0, RunCommand("sgdisk -v '" + card + "' | grep -q 'No problems found'",
                                        &checked))
                    << checked;
            } else {
                bool system = false;
                for (const Partition& p : Partitions(SfdiskJson(card)))
                    system = system || (p.start == kSystemSector && p.size == kSystemBytes / 512 &&
                                        p.type == "83");
                EXPECT_TRUE(system);
            }
            EXPECT_EQ(0u, CardWorkMode(card)); // the image's own value for a startup card
            ExpectMagic(card);
        }
    }
}

TEST_F(CliTest, SecureProductCardCarriesThePlainBoot0Copy) {
    std::string image = Sample("--secure");
    std::string e = MakeVirtualCard('E', kCardBytes), f = MakeVirtualCard('F', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "'", &out)) << out;
    for (const std::string& card : {e, f}) {
        std::vector<uint8_t> toc0 = Sectors(card, 16, 64 * 1024);
        EXPECT_EQ(0x11u, le32(toc0, 1140)) << card;
        EXPECT_TRUE(headerSumValid(toc0, 0, 28, 12)) << card;
        std::vector<uint8_t> boot0 = Sectors(card, 256, 48 * 1024);
        EXPECT_EQ(0x80000000u, le32(boot0, 204) & 0x80000000u) << card;
        EXPECT_TRUE(headerSumValid(boot0, 0, 16, 12)) << card;
        ExpectMagic(card);
    }
}

TEST_F(CliTest, RestoreLeavesOneExfatPartition) {
    if (!NeedTools({"sfdisk", "fsck.exfat"})) GTEST_SKIP() << "sfdisk or fsck.exfat missing";
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes), f = MakeVirtualCard('F', 256 * kMiB);
    std::string out;
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "' E", &out)) << out;
    ASSERT_EQ(0, Vorlane("restore E F", &out)) << out;
    for (const auto& [card, bytes] :
         {std::make_pair(e, kCardBytes), std::make_pair(f, 256 * kMiB)}) {
        std::vector<Partition> parts = Partitions(SfdiskJson(card));
        ASSERT_EQ(1u, parts.size());
        EXPECT_EQ(2048u, parts[0].start);
        EXPECT_EQ(bytes / 512 - 2048, parts[0].size);
        EXPECT_EQ("7", parts[0].type);
        std::vector<uint8_t> boot = Sectors(card, 2048, 512);
        EXPECT_EQ("EXFAT   ", std::string(boot.begin() + 3, boot.begin() + 11)) << card;
        std::string checked;
        if (card == f) { // the small card gets the full check
            EXPECT_EQ(0,
                      RunCommand("fsck.exfat -n '" + Region(card, 2048, bytes / 512 - 2048) + "'",
                                 &checked))
                << checked;
        }
        EXPECT_EQ(std::vector<uint8_t>(512, 0), Sectors(card, 14, 512))
            << "magic block left on " << card;
    }
    // sfdisk and mkfs.exfat succeeded: their output is logged, not as errors.
    std::string logs, errors;
    RunCommand("cat '" + HomePath("log_directory") + "'/*.log", &logs);
    RunCommand("cat '" + HomePath("log_directory") +
                   "'/*.log | grep -F '|E(' | grep -F 'Process ['",
               &errors);
    EXPECT_NE(std::string::npos, logs.find("End Run cmd: [sfdisk")) << logs;
    EXPECT_NE(std::string::npos, logs.find("]Process [")) << logs;
    EXPECT_EQ("", errors);
}

TEST_F(CliTest, LoopTestRunsThreeCyclesAlternatingTheKind) {
    std::string image = Sample("");
    MakeVirtualCard('E', kCardBytes);
    std::string e = MakeVirtualCard('F', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "' --loop 3 --loop-pause 0", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Loop Test (1/3) success(1)")) << out;
    EXPECT_NE(std::string::npos, out.find("Loop Test (2/3) success(2)")) << out;
    EXPECT_NE(std::string::npos, out.find("Loop Test (3/3) success(3)")) << out;
    EXPECT_EQ(std::string::npos, out.find("Loop Test (4/3)")) << out;
    EXPECT_FALSE(FileExists(HomePath("loop.txt")));
    // product, startup, product: the last cycle leaves a product card.
    EXPECT_EQ(0x11u, CardWorkMode(e));
    // A loop file of the user's with garbage in it: one cycle, and the file stays.
    WriteFile(HomePath("loop.txt"), std::string("many\n"));
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "' --loop-pause 0", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Loop Test (1/0) success(1)")) << out;
    EXPECT_EQ(std::string::npos, out.find("Loop Test (2/0)")) << out;
    EXPECT_TRUE(FileExists(HomePath("loop.txt")));
}

TEST_F(CliTest, FailingCardBesideAGoodOne) {
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    MakeVirtualCard('F', 64 * kMiB); // too small for the image
    std::string out;
    EXPECT_EQ(1, Vorlane("--json burn --image '" + image + "'", &out)) << out;
    size_t done = out.find("{\"type\":\"done\",\"card\":\"E\"");
    ASSERT_NE(std::string::npos, done) << out;
    // The bytes that reached the card: at least the image's items.
    EXPECT_GT(std::stoull(JsonValue(out, "bytes", done)), ReadFile(image).size() / 2) << out;
    size_t failed = out.find("{\"type\":\"failed\",\"card\":\"F\"");
    ASSERT_NE(std::string::npos, failed) << out;
    size_t at = failed;
    EXPECT_FALSE(JsonValue(out, "code", at).empty()) << out;
    EXPECT_FALSE(JsonValue(out, "reason", failed).empty()) << out;
    size_t progress = out.find("{\"type\":\"progress\",\"card\":\"E\"");
    ASSERT_NE(std::string::npos, progress) << out;
    for (const char* key : {"percent", "bytes", "total", "rate"}) {
        size_t k = progress;
        EXPECT_FALSE(JsonValue(out, key, k).empty()) << key << "\n" << out;
    }
    EXPECT_NE(std::string::npos, out.find("\"card\":\"F\",\"device\"")) << out;
    ExpectMagic(e);
    // The log names the failed card and its reason at the error level; the
    // good card leaves no such line.
    std::string logs;
    RunCommand("cat '" + HomePath("log_directory") + "'/*.log", &logs);
    size_t line = logs.find("F: the card failed (code ");
    ASSERT_NE(std::string::npos, line) << logs;
    EXPECT_NE(std::string::npos, logs.rfind("|E(", line)) << "not at the error level";
    EXPECT_EQ(std::string::npos, logs.find("E: the card failed"));
}

// The production record of a run as `vorlane report` shows it, with a line
// server that cannot be reached: the cards are not held up, their records
// wait in the station's file.
TEST_F(CliTest, ReportShowsTheRunsCardsAndRefusesBadPeriods) {
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    MakeVirtualCard('F', 64 * kMiB); // too small for the image
    std::string out;
    EXPECT_EQ(1,
              Vorlane("--record postgresql://127.0.0.1:1/line burn --image '" + image + "'", &out))
        << out;
    ASSERT_EQ(0, Vorlane("report --local", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("2 cards: 1 done, 1 failed, 0 verify-failed")) << out;
    EXPECT_NE(std::string::npos, out.find("Reasons that cost the most cards")) << out;
    ASSERT_EQ(0, Vorlane("report --csv --card '" + e + "'", &out)) << out;
    EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
    EXPECT_NE(std::string::npos, out.find(",done\n")) << out;
    ASSERT_EQ(0, Vorlane("report --since today --until today --json", &out)) << out;
    EXPECT_EQ(2, std::count(out.begin(), out.end(), '{')) << out;
    ASSERT_EQ(0, Vorlane("report --until 2000-01-01", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("0 cards")) << out;
    if (HaveTool("sqlite3")) {
        EXPECT_EQ(0, RunCommand("sqlite3 '" + HomePath("record.db") +
                                    "' 'SELECT count(*) FROM records WHERE sent = 0'",
                                &out));
        EXPECT_EQ("2\n", out) << "kept for the line server";
    }
    for (const char* bad :
         {"report --since 2026-13-01", "report --since yesterday --until 2000-01-01",
          "report --card", "report --bogus", "report extra", "burn --record"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(2, Vorlane(bad, &out)) << out;
    }
}

TEST_F(CliTest, BadInputIsRefusedAndNothingIsWritten) {
    std::string image = Sample("");
    std::string corrupt = m_root + "/corrupt.img";
    std::vector<uint8_t> bytes = ReadFile(image);
    bytes.resize(bytes.size() / 2); // cut: the stored size no longer matches
    WriteFile(corrupt, bytes);
    // Files people mistake for images: a compressed image, a raw disk image.
    std::string gz = m_root + "/gz.img", raw = m_root + "/raw.img";
    ASSERT_EQ(0, RunCommand("gzip -c '" + image + "' > '" + gz + "'"));
    std::vector<uint8_t> mbr(4096, 0);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    WriteFile(raw, mbr);
    std::string e = MakeVirtualCard('E', kCardBytes);
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"burn --image '" + m_root + "/missing.img'", 2, "missing.img"},
        {"burn --image '" + corrupt + "'", 1, "the image is damaged or cut short"},
        {"burn --image '" + gz + "'", 1,
         "this is not a VorlaneCard image (it looks like a gzip file; unpack it first)"},
        {"burn --image '" + raw + "'", 1, "it looks like a raw disk image; write it with dd"},
        {"burn --image '" + image + "' Q", 2, "Q"},
        {"burn --image '" + image + "' '" + m_root + "/none.card'", 2, "none.card"},
        {"burn --image '" + image + "' --kind key", 2, "--kind"},
        {"burn", 2, "--image"},
        {"restore --loop many", 2, "--loop"},
        {"frobnicate", 2, "frobnicate"},
        {"list E", 2, "E"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.status, Vorlane(c.args, &out)) << c.args << "\n" << out;
        EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << "\n" << out;
    }
    struct stat st;
    ASSERT_EQ(0, stat(e.c_str(), &st));
    EXPECT_EQ(0, st.st_blocks) << "a refused command wrote to the card";
}

// The command line as a user types it, from a directory of their own: every
// line with its exit status and what it prints where.
TEST_F(CliTest, CommandLineTable) {
    std::string sub = m_root + "/sub";
    ASSERT_EQ(0,
              RunCommand("mkdir -p '" + sub + "' '" + m_root + "/empty' '" + m_root + "/extra'"));
    std::string image = Sample("");
    std::string relImage = "../" + image.substr(m_root.size() + 1);
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string extra = m_root + "/extra/X.card";
    ASSERT_EQ(0, RunCommand("truncate -s " + std::to_string(kCardBytes) + " '" + extra + "'"));
    std::string longImage = "../" + std::string(300, 'x') + ".img";
    struct Case {
        std::string args;
        int status;
        std::string out; // stdout contains
        std::string err; // stderr contains ("" = stderr empty)
        std::string env = "";
    };
    const Case cases[] = {
        {"--help", 0, "commands:", ""},
        {"-h", 0, "--cards-dir=DIR", ""},
        {"burn --help", 0, "--image=FILE", ""},
        {"help restore", 0, "vorlane [OPTIONS] restore", ""},
        {"restore -h", 0, "--loop=N", ""},
        {"--version", 0, "vorlane ", ""},
        {"burn -V", 0, "vorlane ", ""},
        {"", 2, "", "no command given"},
        {"frobnicate", 2, "", "unknown command frobnicate"},
        {"help frobnicate", 2, "", "unknown command frobnicate"},
        {"restore --kind startup", 2, "", "unknown option --kind for restore"},
        {"restore --kind=startup", 2, "", "unknown option --kind for restore"},
        {"list --image=x.img", 2, "", "unknown option --image for list"},
        {"settings --loop 2", 2, "", "unknown option --loop for settings"},
        {"burn --bogus --image=x.img", 2, "", "unknown option --bogus for burn"},
        {"burn -q", 2, "", "unknown option -q"},
        {"burn --image", 2, "", "option --image needs a value"},
        {"burn -i", 2, "", "option -i needs a value"},
        {"burn", 2, "", "burn needs --image FILE"},
        {"burn -i x.img -k key", 2, "", "--kind is product or startup"},
        {"burn -i x.img --loop=0", 2, "", "--loop needs a number"},
        {"--cards-dir", 2, "", "needs a value"},
        {"list E", 2, "", "unexpected argument E"},
        {"burn --image=" + longImage, 2, "", "bytes long; at most 259 fit"},
        {"burn --image=missing.img", 2, "", sub + "/missing.img"},
        {"-d ../empty --json list", 0, "[]\n", ""},
        {"--json list", 0, "\"card\":\"E\"", "", "VORLANE_CARDS_DIR=../cards"},
        {"list", 2, "", "VORLANE_CARDS_DIR is", "VORLANE_CARDS_DIR=" + std::string(300, 'c')},
        {"--cards-dir=../cards list --json", 0, "[{\"card\":\"E\"", ""},
        // Relative image, cards directory and card file; options after the cards.
        {"-d ../cards burn E ../extra/X.card --image=" + relImage + " --yes --kind product", 0,
         "done", ""},
    };
    for (const Case& c : cases) {
        std::string out, err;
        std::string errFile = m_root + "/stderr.txt";
        int rc = RunCommand("{ cd '" + sub + "' && env XDG_RUNTIME_DIR='" + m_root + "' " + c.env +
                                " '" + m_bin + "/vorlane' " + c.args + " </dev/null 2>'" + errFile +
                                "'; }",
                            &out);
        std::vector<uint8_t> errBytes = ReadFile(errFile);
        err.assign(errBytes.begin(), errBytes.end());
        EXPECT_EQ(c.status, rc) << c.args << "\n" << out << err;
        EXPECT_NE(std::string::npos, out.find(c.out)) << c.args << "\n" << out;
        if (c.err.empty()) {
            EXPECT_EQ("", err) << c.args;
        } else {
            EXPECT_NE(std::string::npos, err.find(c.err)) << c.args << "\n" << err;
        }
        if (c.status == 2) {
            EXPECT_EQ("", out) << c.args << ": usage errors go to stderr only";
        }
    }
    ExpectMagic(e);
    ExpectMagic(extra);
}

TEST_F(CliTest, ListShowsTheCards) {
    MakeVirtualCard('E', kCardBytes);
    MakeVirtualCard('G', 0x1000000ull * 512); // last block 0xFFFFFF
    MakeVirtualCard('H', 0);                  // no medium: not listed
    std::string out;
    ASSERT_EQ(0, Vorlane("list", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("1023M")) << out;
    EXPECT_NE(std::string::npos, out.find("8191M")) << out;
    EXPECT_EQ(std::string::npos, out.find("H:")) << out;
}

TEST_F(CliTest, SettingsWritesTheOptionFileAsTheDialogDoes) {
    const std::string option = HomePath("option.cfg");
    auto value = [&](const char* key) {
        char buffer[260];
        GetPrivateProfileStringA("OPTION", key, "<missing>", buffer, sizeof buffer, option.c_str());
        return std::string(buffer);
    };
    std::string out;
    ASSERT_EQ(0, Vorlane("settings --first-part-size '1 0 2 4'", &out)) << out;
    EXPECT_EQ("1024", value("FirstPartSize"));
    EXPECT_EQ("1", value("activeFirstPartSize"));
    EXPECT_EQ("0", value("activeToolsrc"));
    EXPECT_EQ(2, Vorlane("settings --first-part-size -5", &out)) << out;
    EXPECT_EQ(2, Vorlane("settings --first-part-size 12a", &out)) << out;
    EXPECT_EQ("1024", value("FirstPartSize"));
    // Switching the option off keeps the size and drops the rewritten table.
    WriteFile(HomePath("mbr_new.fex"), std::string("table"));
    ASSERT_EQ(0, Vorlane("settings --no-first-part-size", &out)) << out;
    EXPECT_EQ("0", value("activeFirstPartSize"));
    EXPECT_EQ("1024", value("FirstPartSize"));
    EXPECT_FALSE(FileExists(HomePath("mbr_new.fex")));
    // A plug-in file must exist in the work directory under its spaceless
    // name, letter case as typed; "img" names the image's own tool.
    EXPECT_EQ(2, Vorlane("settings --tool-source 'No Such.so'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("NoSuch.so")) << out;
    WriteFile(HomePath("MyTool.so"), ReadFile(ModulePath("Sarnet.so")));
    EXPECT_EQ(2, Vorlane("settings --tool-source 'mytool.so'", &out)) << out;
    ASSERT_EQ(0, Vorlane("settings --tool-source 'My Tool.so'", &out)) << out;
    EXPECT_EQ("MyTool.so", value("Toolsrc"));
    EXPECT_EQ("1", value("activeToolsrc"));
    ASSERT_EQ(0, Vorlane("settings --tool-source IMG", &out)) << out;
    EXPECT_EQ("IMG", value("Toolsrc"));
}

TEST_F(CliTest, FirstPartitionSizeTooLargeForACardStopsTheBurn) {
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("settings --first-part-size 100", &out)) << out;
    EXPECT_EQ(1, Vorlane("burn --image '" + image + "' --kind startup", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("E")) << out;
    struct stat st;
    ASSERT_EQ(0, stat(e.c_str(), &st));
    EXPECT_EQ(0, st.st_blocks) << out;
}

// The same burn onto a loop device gives the bytes of a virtual card.
TEST_F(CliTest, LoopDeviceGetsTheBytesOfAVirtualCard) {
    if (geteuid() != 0 || !HaveTool("losetup")) GTEST_SKIP() << "needs root and losetup";
    std::string backing = m_root + "/loop.backing";
    ASSERT_EQ(0, RunCommand("truncate -s " + std::to_string(kCardBytes) + " '" + backing + "'"));
    std::string device;
    if (RunCommand("losetup -f --show '" + backing + "'", &device) != 0) GTEST_SKIP() << device;
    device.erase(device.find_last_not_of("\n") + 1);
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string out;
    // A real disk is written only when confirmed: without --yes and without
    // a terminal nothing is written to either card.
    int refused = Vorlane("burn --image '" + image + "' E " + device, &out, "VORLANE_ALLOW_LOOP=1");
    struct stat st;
    bool untouched = stat(backing.c_str(), &st) == 0 && st.st_blocks == 0 &&
                     stat(e.c_str(), &st) == 0 && st.st_blocks == 0;
    int rc =
        Vorlane("--yes burn --image '" + image + "' E " + device, &out, "VORLANE_ALLOW_LOOP=1");
    RunCommand("losetup -d " + device);
    EXPECT_EQ(2, refused);
    EXPECT_TRUE(untouched);
    ASSERT_EQ(0, rc) << out;
    // Only the volume serial numbers (random) may differ: the exFAT boot
    // regions left by the preparation and the FAT32 boot sector and its backup.
    std::vector<Partition> parts = Partitions(SfdiskJson(e));
    ASSERT_EQ(1u, parts.size());
    uint64_t data = parts[0].start;
    std::string diff;
    RunCommand("cmp -l '" + e + "' '" + backing + "' | awk '{print int(($1-1)/512)}' | sort -un",
               &diff);
    std::istringstream sectors(diff);
    for (uint64_t s; sectors >> s;) {
        bool serial = (s >= 2048 && s < 2048 + 24) || s == data || s == data + 6;
        EXPECT_TRUE(serial) << "sector " << s << " differs";
    }
}

// A card whose partition is mounted where the desktop mounts it, at a path
// with a space: the burn unmounts it (the mount table escapes the space)
// and writes the card.
TEST_F(CliTest, MountedPartitionWithASpaceIsUnmountedAndBurnt) {
    if (geteuid() != 0 || !NeedTools({"losetup", "sfdisk", "mkfs.ext4", "mount"}))
        GTEST_SKIP() << "needs root, losetup, sfdisk, mkfs.ext4 and mount";
    std::string backing = m_root + "/mounted.backing";
    ASSERT_EQ(0, RunCommand("truncate -s " + std::to_string(kCardBytes) + " '" + backing +
                            "' && echo 'start=2048, type=c' | sfdisk -q '" + backing + "'"));
    std::string device;
    if (RunCommand("losetup -P -f --show '" + backing + "'", &device) != 0) GTEST_SKIP() << device;
    device.erase(device.find_last_not_of("\n") + 1);
    // Where the kernel does not scan loop partitions (some containers), the
    // file system spans the whole device, as on a card without a table.
    std::string name = device.substr(device.rfind('/') + 1);
    std::string fsDevice = device;
    struct stat st;
    if (stat(("/sys/class/block/" + name + "p1").c_str(), &st) == 0) fsDevice = device + "p1";
    std::string mountPoint = m_root + "/media/My Card";
    std::string out;
    // ext4: the file system every Linux kernel has (vfat may be a missing module).
    int mounted = RunCommand("udevadm settle >/dev/null 2>&1; mkfs.ext4 -q -F '" + fsDevice +
                                 "' >/dev/null && mkdir -p '" + mountPoint + "' && mount '" +
                                 fsDevice + "' '" + mountPoint + "'",
                             &out);
    std::string image = Sample("");
    // On a terminal the prompt names what will be unmounted; a wrong answer writes nothing.
    std::string prompt;
    int refused = -1;
    if (mounted == 0 && HaveTool("script"))
        refused =
            RunCommand("echo no | script -qec \"env XDG_RUNTIME_DIR='" + m_root +
                           "' VORLANE_ALLOW_LOOP=1 '" + m_bin + "/vorlane' --cards-dir '" +
                           m_cards + "' burn --image '" + image + "' " + device + "\" /dev/null",
                       &prompt);
    int rc = mounted == 0 ? Vorlane("--yes burn --image '" + image + "' " + device, &out,
                                    "VORLANE_ALLOW_LOOP=1")
                          : -1;
    std::string still;
    RunCommand("findmnt -n -o TARGET --source '" + fsDevice + "'", &still);
    RunCommand("umount '" + mountPoint + "'; losetup -d " + device);
    ASSERT_EQ(0, mounted) << out;
    if (refused != -1) {
        EXPECT_EQ(1, refused) << prompt;
        EXPECT_NE(std::string::npos, prompt.find("will be unmounted first")) << prompt;
        EXPECT_NE(std::string::npos, prompt.find(fsDevice + " (ext4) on " + mountPoint)) << prompt;
        EXPECT_NE(std::string::npos, prompt.find("nothing written")) << prompt;
    }
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("", still) << "still mounted";
    ExpectMagic(backing);
}

// A read-only disk fails with its reason; the card beside it is written.
TEST_F(CliTest, ReadOnlyDiskFailsWithItsReason) {
    if (geteuid() != 0 || !HaveTool("losetup")) GTEST_SKIP() << "needs root and losetup";
    std::string backing = m_root + "/ro.backing";
    ASSERT_EQ(0, RunCommand("truncate -s " + std::to_string(kCardBytes) + " '" + backing + "'"));
    std::string device;
    if (RunCommand("losetup -r -f --show '" + backing + "'", &device) != 0) GTEST_SKIP() << device;
    device.erase(device.find_last_not_of("\n") + 1);
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string out;
    int rc =
        Vorlane("--yes burn --image '" + image + "' E " + device, &out, "VORLANE_ALLOW_LOOP=1");
    RunCommand("losetup -d " + device);
    EXPECT_EQ(1, rc) << out;
    ExpectMagic(e);
    size_t row = out.find(device + " ");
    ASSERT_NE(std::string::npos, out.find("FAILED", row)) << out;
    EXPECT_NE(std::string::npos, out.find("read-only", row)) << out;
    struct stat st;
    ASSERT_EQ(0, stat(backing.c_str(), &st));
    EXPECT_EQ(0, st.st_blocks);
}

// The empty first partition moves the device partitions; the startup card's
// data volume is sized, placed, described and checked with that one layout,
// and a product cycle before it leaves nothing that shapes its tables.
TEST_F(CliTest, StartupCardWithEmptyFirstPartitionHasOneLayout) {
    if (!NeedTools({"sfdisk", "sgdisk", "fsck.fat"})) GTEST_SKIP() << "partition tools missing";
    constexpr uint64_t kCard = 2048 * kMiB, kSectors = kCard / 512;
    // 64 MiB first partition: system and UDISK move by 65536 - 32768 sectors.
    constexpr uint64_t kData = kTableSector + 32768 + 131072 + 524288;
    std::string out;
    ASSERT_EQ(0, Vorlane("settings --first-part-size 64", &out)) << out;
    for (bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "DOS");
        std::string image = Sample(gpt ? "--gpt" : "");
        std::string before = Md5(image);
        std::string e = MakeVirtualCard('E', kCard);
        ASSERT_EQ(0, Vorlane("burn --image '" + image + "' --kind startup", &out)) << out;
        std::string json = SfdiskJson(e);
        std::vector<Partition> parts = Partitions(json);
        bool dataPartition = false, bootPartition = false;
        for (const Partition& p : parts) {
            EXPECT_LE(p.start + p.size, kSectors) << json;
            if (p.start == kData) {
                dataPartition = true;
                // The volume lies inside its partition and the card.
                std::vector<uint8_t> boot = Sectors(e, kData, 512);
                uint32_t volume = GetLE32(&boot[32]);
                EXPECT_LE(volume, p.size);
                EXPECT_EQ(kSectors - kData - 2048, volume);
                std::string checked;
                EXPECT_EQ(0, RunCommand("fsck.fat -n '" + Region(e, kData, volume) + "'", &checked))
                    << checked;
            }
            bootPartition = bootPartition || (p.start == kBootSector && p.size == 131072);
        }
        EXPECT_TRUE(dataPartition) << json;
        EXPECT_TRUE(bootPartition) << json;
        if (gpt) {
            EXPECT_EQ(0, RunCommand("sgdisk -v '" + e + "' | grep -q 'No problems found'", &out))
                << out;
        }
        ExpectMagic(e);
        EXPECT_EQ(before, Md5(image));
    }
    // Product then startup in one loop: the startup card's GPT names the
    // device's partitions, not the product card's rewritten table.
    ASSERT_EQ(0, Vorlane("settings --no-first-part-size", &out)) << out;
    std::string image = Sample("--gpt");
    std::string e = MakeVirtualCard('E', kCardBytes);
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "' --loop 2 --loop-pause 0", &out)) << out;
    std::string json = SfdiskJson(e);
    EXPECT_EQ(std::string::npos, json.find("thisfile")) << json;
    EXPECT_NE(std::string::npos, json.find("\"system\"")) << json;
    EXPECT_EQ(0, RunCommand("sgdisk -v '" + e + "' | grep -q 'No problems found'", &out)) << out;
    ExpectMagic(e);
}

// A product card from an image with a GPT keeps the DOS table of its data
// partition and the magic block: a PC and the device find the volume.
TEST_F(CliTest, ProductCardFromAGptImageKeepsItsDataPartitionAndMagicBlock) {
    if (!NeedTools({"sfdisk", "sgdisk", "fsck.fat"})) GTEST_SKIP() << "partition tools missing";
    std::string image = Sample("--gpt");
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "' --kind product", &out)) << out;
    std::string json = SfdiskJson(e);
    EXPECT_NE(std::string::npos, json.find("\"dos\"")) << json;
    std::vector<Partition> parts = Partitions(json);
    ASSERT_EQ(1u, parts.size()) << json;
    EXPECT_EQ("c", parts[0].type);
    EXPECT_LE(parts[0].start + parts[0].size, kCardBytes / 512);
    std::string checked;
    EXPECT_EQ(
        0, RunCommand("fsck.fat -n '" + Region(e, parts[0].start, parts[0].size) + "'", &checked))
        << checked;
    EXPECT_EQ(0, RunCommand("sgdisk -v '" + e + "'", &checked)) << checked;
    EXPECT_NE(std::string::npos, checked.find("No problems found")) << checked;
    EXPECT_EQ(0x11u, CardWorkMode(e));
    ExpectMagic(e);
}

// A rejected image is an error and never falls back to the remembered one.
TEST_F(CliTest, RejectedImageIsAnErrorNotTheRememberedOne) {
    std::string a = Sample(""), b = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("burn --image '" + a + "'", &out)) << out;
    std::string card = Md5(e);
    // A path the library cannot take (longer than its 260-byte buffer).
    std::string deep = m_root;
    while (deep.size() < 300)
        deep += "/" + std::string(40, 'd');
    ASSERT_EQ(0, RunCommand("mkdir -p '" + deep + "' && cp '" + b + "' '" + deep + "/x.img'"));
    // The command line refuses such a path before anything starts.
    EXPECT_EQ(2, Vorlane("burn --image '" + deep + "/x.img'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("at most 259")) << out;
    EXPECT_EQ(card, Md5(e)) << "the card was written from another image";
    // A file the library refuses: an error, and the remembered image is not burned.
    std::string junk = m_root + "/junk.img";
    WriteFile(junk, RandomBytes(70000, 9));
    EXPECT_EQ(1, Vorlane("burn --image '" + junk + "'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("not a VorlaneCard image")) << out;
    EXPECT_EQ(card, Md5(e)) << "the card was written from another image";
    // The remembered image is damaged; a run with another image is fine and
    // says nothing about the remembered one.
    ASSERT_EQ(0, truncate(a.c_str(), 4096));
    if (HaveTool("sfdisk") && HaveTool("mkfs.exfat")) {
        ASSERT_EQ(0, Vorlane("restore", &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("cannot be extracted")) << out;
    }
    std::string image = Md5(b);
    ASSERT_EQ(0, Vorlane("burn --image '" + b + "'", &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("cannot be extracted")) << out;
    EXPECT_EQ(image, Md5(b));
    ExpectMagic(e);
}

// The alternative card tool takes effect, and a chosen tool that is gone is
// an error, never the image's tool in silence.
TEST_F(CliTest, AlternativeCardToolTakesEffectOrFails) {
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string out;
    WriteFile(HomePath("Broken.scj"), std::string("not a card tool"));
    ASSERT_EQ(0, Vorlane("settings --tool-source Broken.scj", &out)) << out;
    EXPECT_EQ(1, Vorlane("burn --image '" + image + "'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("card tool")) << out;
    unlink(HomePath("Broken.scj").c_str());
    EXPECT_EQ(1, Vorlane("burn --image '" + image + "'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Broken.scj chosen in the settings cannot be read"))
        << out;
    std::vector<uint8_t> magic = Sectors(e, 14, 16);
    EXPECT_NE("VORLANE_CARD_IMG", std::string(magic.begin(), magic.end()));
    ASSERT_EQ(0, Vorlane("settings --tool-source img", &out)) << out;
    ASSERT_EQ(0, Vorlane("burn --image '" + image + "'", &out)) << out;
    ExpectMagic(e);
}

// A failed preparation ends that card failed with its reason; the others go on.
TEST_F(CliTest, FailedPreparationFailsTheCardWithItsReason) {
    if (!NeedTools({"sfdisk", "mkfs.exfat", "fsck.exfat"})) GTEST_SKIP() << "exfatprogs missing";
    std::string e = MakeVirtualCard('E', 256 * kMiB), f = MakeVirtualCard('F', 2 * kMiB);
    std::string out;
    EXPECT_EQ(1, Vorlane("restore", &out)) << out;
    size_t row = out.find(f + " ");
    ASSERT_NE(std::string::npos, row) << out;
    EXPECT_NE(std::string::npos, out.find("FAILED", row)) << out;
    EXPECT_NE(std::string::npos, out.find("too small", row)) << out;
    EXPECT_NE(std::string::npos, out.find("(code 1402)", row)) << out;
    std::string checked;
    EXPECT_EQ(0, RunCommand("fsck.exfat -n '" + Region(e, 2048, 256 * 2048 - 2048) + "'", &checked))
        << checked;
    // The programs missing: named in the card's line, the card not restored.
    EXPECT_EQ(1, Vorlane("restore E", &out, "PATH=/nonexistent")) << out;
    EXPECT_NE(std::string::npos, out.find("sfdisk was not found")) << out;
    EXPECT_NE(std::string::npos, out.find("(code 1403)")) << out;
    EXPECT_EQ(std::string::npos, out.find("E: done")) << out;
    // A work directory without room for the temporary file system.
    if (geteuid() == 0) {
        std::string small = m_root + "/small";
        ASSERT_EQ(0, RunCommand("mkdir -p '" + small + "' && mount -t tmpfs -o size=1m tmpfs '" +
                                small + "'"));
        WriteFile(small + "/config.cfg", ReadFile(HomePath("config.cfg")));
        MakeVirtualCard('H', 8192 * kMiB);
        int rc = Vorlane("restore H", &out, "VORLANE_HOME='" + small + "'");
        RunCommand("umount '" + small + "'");
        EXPECT_EQ(1, rc) << out;
        EXPECT_NE(std::string::npos, out.find("No space left on device")) << out;
    }
}

// The image, the disk it is stored on and the work files are never cards;
// a file outside the cards directory needs a confirmation.
TEST_F(CliTest, ImageAndWorkFilesAreNeverCards) {
    std::string image = Sample("");
    std::string before = Md5(image);
    std::string linked = m_cards + "/G.card";
    ASSERT_EQ(0, link(image.c_str(), linked.c_str()));
    std::string outside = m_root + "/outside.card";
    WriteFile(outside, std::string());
    ASSERT_EQ(0, truncate(outside.c_str(), kCardBytes));
    WriteFile(HomePath("work.card"), std::string());
    ASSERT_EQ(0, truncate(HomePath("work.card").c_str(), kCardBytes));
    struct Case {
        std::string args;
        int status;
        const char* says;
    } const cases[] = {
        {"burn --image '" + image + "' '" + image + "'", 2, "is the image file"},
        {"--yes burn --image '" + image + "' G", 2, "is the image file"},
        {"--yes burn --image '" + image + "' '" + HomePath("work.card") + "'", 2, "work directory"},
        {"burn --image '" + image + "' '" + outside + "'", 2, "outside the cards directory"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.status, Vorlane(c.args, &out)) << c.args << "\n" << out;
        EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << "\n" << out;
    }
    EXPECT_EQ(before, Md5(image));
    struct stat st;
    ASSERT_EQ(0, stat(outside.c_str(), &st));
    EXPECT_EQ(0, st.st_blocks);
    ASSERT_EQ(0, stat(HomePath("work.card").c_str(), &st));
    EXPECT_EQ(0, st.st_blocks);
    std::string out;
    ASSERT_EQ(0, Vorlane("--yes burn --image '" + image + "' '" + outside + "'", &out)) << out;
    ExpectMagic(outside);
    // A loop device over the image.
    if (geteuid() == 0 && HaveTool("losetup")) {
        std::string device;
        // The image is no whole number of sectors: losetup warns on stderr.
        if (RunCommand("{ losetup -f --show '" + image + "' 2>/dev/null; }", &device) == 0 &&
            device.compare(0, 9, "/dev/loop") == 0) {
            device.erase(device.find_last_not_of("\n") + 1);
            int rc = Vorlane("--yes burn --image '" + image + "' " + device, &out,
                             "VORLANE_ALLOW_LOOP=1");
            std::string detached;
            int d = RunCommand("losetup -d " + device, &detached);
            EXPECT_EQ(0, d) << device << ": " << detached;
            EXPECT_EQ(2, rc) << out;
            EXPECT_NE(std::string::npos, out.find("loop device over the image")) << out;
        }
    }
    EXPECT_EQ(before, Md5(image));
}

// One writer per work directory: a second burn and a settings change are
// refused while a burn runs; listing works; the burn is not disturbed.
TEST_F(CliTest, OneWorkDirectoryHasOneWriter) {
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    std::string log = m_root + "/first.out", script = m_root + "/first.sh";
    WriteFile(script, Command("burn --image '" + image + "' --loop 2 --loop-pause 2000") + " >'" +
                          log + "' 2>&1 &\npid=$!\ni=0\nwhile ! grep -qF 'Loop Test (1/2)' '" +
                          log + "'; do sleep 0.05; i=$((i+1)); [ $i -gt 2400 ] && break; done\n" +
                          "'" + m_bin + "/vorlane' --cards-dir '" + m_cards +
                          "' list; echo list=$?\nXDG_RUNTIME_DIR=/tmp '" + m_bin +
                          "/vorlane' --cards-dir '" + m_cards + "' burn --image '" + image +
                          "' </dev/null; echo burn=$?\n'" + m_bin +
                          "/vorlane' settings --first-part-size 5; echo settings=$?\n" +
                          "wait $pid\necho first=$?\n");
    std::string out;
    RunCommand("sh '" + script + "'", &out);
    EXPECT_NE(std::string::npos, out.find("list=0")) << out;
    EXPECT_NE(std::string::npos, out.find(e)) << out;
    EXPECT_NE(std::string::npos, out.find("burn=1")) << out;
    EXPECT_NE(std::string::npos, out.find("settings=1")) << out;
    EXPECT_NE(std::string::npos, out.find("using this work directory")) << out;
    EXPECT_NE(std::string::npos, out.find("first=0")) << out << ReadText(log);
    char value[32];
    GetPrivateProfileStringA("OPTION", "FirstPartSize", "none", value, sizeof value,
                             HomePath("option.cfg").c_str());
    EXPECT_STREQ("none", value);
    ExpectMagic(e);
}

// Interrupting: no further card or cycle, the summary, the user's loop file
// back, 128 + the signal; a second signal ends at once.
TEST_F(CliTest, InterruptEndsTheRunCleanly) {
    std::string image = Sample("");
    std::string e = MakeVirtualCard('E', kCardBytes);
    WriteFile(HomePath("loop.txt"), std::string("7\n"));
    std::string out;
    int rc = SignalWhen("burn --image '" + image + "' --loop 3 --loop-pause 3000",
                        "Loop Test (1/3)", "INT", &out);
    EXPECT_EQ(130, rc) << out;
    EXPECT_NE(std::string::npos, out.find("interrupted")) << out;
    EXPECT_EQ(std::string::npos, out.find("Loop Test (2/3)")) << out;
    EXPECT_NE(std::string::npos, out.find("RESULT")) << "no summary: " << out;
    EXPECT_EQ("7\n", ReadText(HomePath("loop.txt")));
    ExpectMagic(e);
    // SIGTERM while the card is being written: it finishes, 143.
    rc = SignalWhen("burn --image '" + image + "' --loop 2", "[BOOT0]Is Burning", "TERM", &out);
    EXPECT_EQ(143, rc) << out;
    EXPECT_NE(std::string::npos, out.find("E: done")) << out;
    EXPECT_EQ("7\n", ReadText(HomePath("loop.txt")));
    // Two signals while a big partition is written: at once, the loop file
    // still restored, the card without a magic block.
    std::string big = Sample("--system-data-mib 160");
    rc = SignalWhen("burn --image '" + big + "' --loop 2", "[system]Is Burning", "INT INT", &out);
    EXPECT_EQ(130, rc) << out;
    EXPECT_NE(std::string::npos, out.find("stopped at once")) << out;
    EXPECT_EQ("7\n", ReadText(HomePath("loop.txt")));
    // A card stopped midway never looks written.
    std::vector<uint8_t> magic = Sectors(e, 14, 16);
    if (out.find("E: done") == std::string::npos) {
        EXPECT_NE("VORLANE_CARD_IMG", std::string(magic.begin(), magic.end())) << out;
    }
}

} // namespace
} // namespace vorlane::test
