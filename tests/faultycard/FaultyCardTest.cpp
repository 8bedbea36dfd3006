// Cards that lie, served by the faultycard FUSE file system: one that wraps
// at a smaller real size, one that flips a bit in one write, one that drops
// writes to a range, one whose fsync fails. The probe and the read-back must
// end each of them failed with a reason while a healthy card beside them in
// the same run ends done.
#include "TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

using namespace vorlane::test;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kCardBytes = 1024 * kMiB;
constexpr uint64_t kBootSector = 40960 + 32768; // the sample image's boot partition

struct Mount {
    pid_t pid = -1;
    std::string dir;
    std::string backing; // the stored card, behind the file system
    std::string card() const { return dir + "/card"; }
    std::string control() const { return dir + "/control"; }
};

class FaultyCardTest : public VorlaneTest {
  protected:
    void SetUp() override {
        VorlaneTest::SetUp();
        if (std::strlen(FAULTYCARD_PATH) == 0) GTEST_SKIP() << "built without libfuse3";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    }
    void TearDown() override {
        for (Mount& m : m_mounts) {
            umount2(m.dir.c_str(), MNT_DETACH);
            int status = 0;
            if (m.pid > 0) {
                for (int i = 0; i < 100 && waitpid(m.pid, &status, WNOHANG) == 0; ++i)
                    usleep(20000);
                kill(m.pid, SIGTERM);
                waitpid(m.pid, &status, 0);
            }
        }
        for (char l = 'D'; l <= 'Z'; ++l)
            VpVerifyEnd(l);
        VpSetVerifyHook(nullptr, nullptr);
        VorlaneTest::TearDown();
    }

    // Mounts a faulty card of `bytes` bytes with the given faults; skips the
    // test (with the reason) where FUSE cannot be mounted.
    const Mount* Faulty(const std::vector<std::string>& faults, uint64_t bytes = kCardBytes) {
        Mount m;
        m.dir = m_root + "/fuse" + std::to_string(m_mounts.size());
        mkdir(m.dir.c_str(), 0755);
        std::string backing = m_root + "/backing" + std::to_string(m_mounts.size());
        m.backing = backing;
        std::vector<std::string> args = {FAULTYCARD_PATH, backing, m.dir, "--size",
                                         std::to_string(bytes)};
        args.insert(args.end(), faults.begin(), faults.end());
        m.pid = fork();
        if (m.pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        m_mounts.push_back(m);
        struct stat st;
        for (int i = 0; i < 250; ++i) {
            if (stat(m.card().c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == bytes)
                return &m_mounts.back();
            int status = 0;
            if (waitpid(m.pid, &status, WNOHANG) == m.pid) {
                m_mounts.back().pid = -1;
                return nullptr;
            }
            usleep(20000);
        }
        return nullptr;
    }

    std::deque<Mount> m_mounts; // stable addresses for the pointers handed out
};

#define FAULTY_OR_SKIP(var, ...)                                                                   \
    const Mount* var = Faulty(__VA_ARGS__);                                                        \
    if (!var) GTEST_SKIP() << "the faulty card could not be mounted (FUSE not usable here)"

std::string Verify(char letter) {
    char reason[512] = "";
    int r = VpVerifyCard(letter, nullptr, nullptr, reason, sizeof reason);
    return r == 0 ? std::string() : std::string(reason);
}

void WriteThrough(char letter, uint64_t offset, const std::vector<uint8_t>& data,
                  int closeResult = 0) {
    VpCard* card = VpCardOpen(letter, 1, nullptr, 0);
    ASSERT_NE(nullptr, card);
    EXPECT_EQ(0, VpCardWrite(card, offset, data.data(), data.size()));
    EXPECT_EQ(closeResult, VpCardClose(card));
}

TEST_F(FaultyCardTest, ProbeFindsACardThatWrapsAtItsRealSize) {
    FAULTY_OR_SKIP(wraps, {"--wrap", std::to_string(256 * kMiB)});
    ASSERT_EQ('P', VpDriveAssign('P', wraps->card().c_str()));
    char reason[256] = "";
    EXPECT_EQ(VP_PROBE_CAPACITY, VpCardProbe('P', reason, sizeof reason));
    EXPECT_STREQ(reason, "the card does not hold its stated capacity (data at sector 524288 came "
                         "back from sector 0)");
    FAULTY_OR_SKIP(healthy, {}, 64 * kMiB);
    ASSERT_EQ('Q', VpDriveAssign('Q', healthy->card().c_str()));
    EXPECT_EQ(0, VpCardProbe('Q', reason, sizeof reason)) << reason;
}

TEST_F(FaultyCardTest, ReadBackFindsFlippedDroppedAndUnflushedWrites) {
    const uint64_t at = 3 * kMiB;
    FAULTY_OR_SKIP(flips, {"--flip", std::to_string(at + 70000)}, 16 * kMiB);
    FAULTY_OR_SKIP(drops, {"--drop", std::to_string(at + kMiB) + ":4096"}, 16 * kMiB);
    FAULTY_OR_SKIP(unsynced, {"--fail-fsync"}, 16 * kMiB);
    struct Case {
        char letter;
        const Mount* mount;
        int closeResult;
        std::string reason;
    } cases[] = {
        {'P', flips, 0, "verify: sector 6280 (data) differs from what was written"},
        {'Q', drops, 0, "verify: sector 8192 (data) differs from what was written"},
        {'R', unsynced, EIO, "verify: flushing the card failed: Input/output error"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.letter, VpDriveAssign(c.letter, c.mount->card().c_str()));
        VpVerifyBegin(c.letter);
        VpVerifyNameRegion(c.letter, at / 512, 4 * kMiB / 512, "data");
        WriteThrough(c.letter, at, RandomBytes(2 * kMiB, 3), c.closeResult);
        EXPECT_EQ(Verify(c.letter), c.reason) << c.letter;
    }
}

// The card layer gathers the 64 KiB writes and writes them behind the
// caller, so the card refuses a block in the middle of one large write and
// the error reaches the writer at a later call: it must still name the
// block the card refused, and nothing after it may be reported written.
TEST_F(FaultyCardTest, AWriteErrorInsideAGatheredWriteNamesTheRefusedSector) {
    const uint64_t at = kMiB, refused = at + 1536 * 1024 + 3 * 512;
    FAULTY_OR_SKIP(failing, {"--fail-write", std::to_string(refused) + ":512"}, 16 * kMiB);
    ASSERT_EQ('P', VpDriveAssign('P', failing->card().c_str()));
    VpVerifyBegin('P');
    std::vector<uint8_t> data = RandomBytes(4 * kMiB, 5);
    const uint64_t before = VpCardBytesWritten('P');
    VpCard* card = VpCardOpen('P', 1, nullptr, 0);
    ASSERT_NE(nullptr, card);
    int first = 0;
    for (size_t done = 0; done < data.size() && first == 0; done += 65536)
        first = VpCardWrite(card, at + done, data.data() + done, 65536);
    int closed = VpCardClose(card);
    EXPECT_EQ(EIO, first ? first : closed) << "the error surfaces at a later write or the close";
    uint64_t offset = 0;
    EXPECT_EQ(EIO, VpCardWriteFailure('P', &offset));
    EXPECT_EQ(refused, offset);
    EXPECT_EQ(Verify('P'), "verify: writing sector " + std::to_string(refused / 512) +
                               " failed: Input/output error");
    EXPECT_LE(VpCardBytesWritten('P') - before, refused - at)
        << "bytes behind the refused one counted";
}

struct Behind {
    std::string card, control;
    uint64_t offset;
};

// Between the flush and the read-back: the card's page cache is filled with
// the written bytes, then the stored byte changes behind it.
void CacheThenPoke(char, void* context) {
    auto* b = static_cast<Behind*>(context);
    std::vector<uint8_t> cached = ReadFile(b->card);
    ASSERT_FALSE(cached.empty());
    std::string line = "poke " + std::to_string(b->offset) + "\n";
    int fd = open(b->control.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(line.size()), write(fd, line.data(), line.size()));
    close(fd);
}

TEST_F(FaultyCardTest, ReadBackAsksTheCardNotThePageCache) {
    FAULTY_OR_SKIP(card, {}, 8 * kMiB);
    ASSERT_EQ('P', VpDriveAssign('P', card->card().c_str()));
    VpVerifyBegin('P');
    WriteThrough('P', kMiB, RandomBytes(kMiB, 4));
    EXPECT_EQ(Verify('P'), "");
    Behind behind{card->card(), card->control(), kMiB + 4096 + 3};
    VpSetVerifyHook(CacheThenPoke, &behind);
    EXPECT_EQ(Verify('P'), "verify: sector 2056 differs from what was written");
}

// The value after `"key":"` from `at` on.
std::string JsonText(const std::string& json, const std::string& key, size_t at) {
    size_t k = json.find("\"" + key + "\":\"", at);
    if (k == std::string::npos) return "";
    size_t v = k + key.size() + 4;
    return json.substr(v, json.find('"', v) - v);
}

// The whole path: the failing card's reason names the sector the card
// refused, not the sector of the 64 KiB write that happened to return the
// error, whether the library's preparation or the card tool wrote it; the
// healthy card beside it ends done.
TEST_F(FaultyCardTest, ABurnNamesTheCardAndTheSectorItRefused) {
    struct Case {
        uint64_t sector;
        const char* writer;
        const char* kind;
        const char* flags;
        const char* says; // what the reason says before the sector
    } cases[] = {{kBootSector + kMiB / 512 + 5, "the library's preparation", "startup", "",
                  "writing sector "},
                 {32800 + 3, "the card tool (boot package)", "startup", "", "writing sector "},
                 // The first MiB, cleared by the program before the library's table;
                 // no read-back or probe to fall back on.
                 {5, "the program's preparation", "product", " --no-verify --no-probe",
                  "clearing the card failed at sector "}};
    std::string image = m_root + "/sample.img";
    std::string bin = ModulePath(""), out;
    ASSERT_EQ(0, RunCommand("'" + bin + "/vorlane-img' sample -o '" + image + "'", &out)) << out;
    MakeVirtualCard('E', kCardBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        FAULTY_OR_SKIP(failing, {"--fail-write", std::to_string(c.sector * 512) + ":512"});
        int rc = RunCommand("XDG_RUNTIME_DIR='" + m_root + "' '" + bin + "/vorlane' --cards-dir '" +
                                m_cards + "' --json --yes burn --kind " + c.kind + c.flags +
                                " --image '" + image + "' E '" + failing->card() + "' </dev/null",
                            &out);
        EXPECT_EQ(1, rc) << out;
        EXPECT_NE(std::string::npos, out.find("{\"type\":\"done\",\"card\":\"E\"")) << out;
        size_t summary = out.find("{\"type\":\"summary\"");
        ASSERT_NE(std::string::npos, summary) << out;
        size_t card = out.find("\"device\":\"" + failing->card() + "\"", summary);
        ASSERT_NE(std::string::npos, card) << out;
        EXPECT_EQ("failed", JsonText(out, "result", card));
        const std::string message = JsonText(out, "message", card);
        EXPECT_NE(std::string::npos, message.find(c.says + std::to_string(c.sector))) << message;
    }
}

TEST_F(FaultyCardTest, EachLyingCardFailsWithItsReasonBesideAHealthyOne) {
    const uint64_t boot = kBootSector * 512;
    FAULTY_OR_SKIP(wraps, {"--wrap", std::to_string(256 * kMiB)});
    FAULTY_OR_SKIP(flips, {"--flip", std::to_string(boot + kMiB + 3)});
    FAULTY_OR_SKIP(drops, {"--drop", std::to_string(boot + kMiB) + ":65536"});
    // The dropped range holds a pattern, so that losing the zeros the burn
    // writes there shows.
    {
        int fd = open(drops->backing.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> pattern(65536, 0xA5);
        ASSERT_EQ(65536, pwrite(fd, pattern.data(), pattern.size(), boot + kMiB));
        close(fd);
    }
    FAULTY_OR_SKIP(unsynced, {"--fail-fsync"});
    std::string image = m_root + "/sample.img";
    std::string bin = ModulePath(""), out;
    ASSERT_EQ(0, RunCommand("'" + bin + "/vorlane-img' sample -o '" + image + "'", &out)) << out;
    std::string healthy = MakeVirtualCard('E', kCardBytes);
    std::string cards = "E '" + wraps->card() + "' '" + flips->card() + "' '" + drops->card() +
                        "' '" + unsynced->card() + "'";
    int rc = RunCommand("XDG_RUNTIME_DIR='" + m_root + "' '" + bin + "/vorlane' --cards-dir '" +
                            m_cards + "' --json --yes burn --image '" + image + "' " + cards +
                            " </dev/null",
                        &out);
    EXPECT_EQ(1, rc) << out;
    EXPECT_NE(std::string::npos, out.find("{\"type\":\"done\",\"card\":\"E\"")) << out;
    std::map<std::string, std::string> expected = {
        {wraps->card(), "the card does not hold its stated capacity (data at sector 524288 came "
                        "back from sector 0)"},
        {flips->card(), "verify: sector 75776 (boot) differs from what was written"},
        {drops->card(), "verify: sector 75776 (boot) differs from what was written"},
        {unsynced->card(), "flushing the card failed"},
    };
    size_t summary = out.find("{\"type\":\"summary\"");
    ASSERT_NE(std::string::npos, summary) << out;
    for (const auto& [device, reason] : expected) {
        size_t at = out.find("\"device\":\"" + device + "\"", summary);
        ASSERT_NE(std::string::npos, at) << device << "\n" << out;
        EXPECT_EQ("failed", JsonText(out, "result", at)) << device;
        EXPECT_NE(std::string::npos, JsonText(out, "message", at).find(reason))
            << device << ": " << JsonText(out, "message", at);
    }
    // The healthy card holds what the image prescribes: vorlane verify agrees.
    EXPECT_EQ(
        0,
        RunCommand("'" + bin + "/vorlane' verify --image '" + image + "' '" + healthy + "'", &out))
        << out;
}

} // namespace
