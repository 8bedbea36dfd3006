// The production record as the engine writes it: one record per ended card
// (done, failed, verify-failed), readable by the sqlite3 command while a run
// is still writing, and kept when the program is killed after a card ended.
#include "BurnEngine.h"
#include "FakeLibrary.h"
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace vorlane::test {
namespace {

using namespace vorlane::engine;

constexpr uint64_t kMiB = 1024 * 1024;

class RecordRunTest : public VorlaneTest {
  protected:
    void SetUp() override {
        VorlaneTest::SetUp();
        // Points XDG_RUNTIME_DIR at the test's root, so anything the engine places there stays
        // inside this test's directory.
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
        // Cleared so that a VORLANE_RECORD value from the caller's environment cannot reach the
        // engine under test.
        unsetenv("VORLANE_RECORD");
        // Keeps the real module directory, or "" when unset, because UseFakeCardFun overwrites
        // VORLANE_MODULE_DIR with root/modules.
        m_real = std::getenv("VORLANE_MODULE_DIR") ? std::getenv("VORLANE_MODULE_DIR") : "";
    }
    void TearDown() override {
        // Puts the real module directory back, undoing what UseFakeCardFun set for this test.
        setenv("VORLANE_MODULE_DIR", m_real.c_str(), 1);
        VorlaneTest::TearDown();
    }
    // A module directory with the stand-in card-functions library.
    bool UseFakeLibrary() { return UseFakeCardFun(m_real, m_root) == FakeLibrary::Ready; }
    std::string Image() {
        std::string path = m_root + "/line.img";
        // Seed 19 gives fixed random content; the second test rewrites the same path with seed 20
        // to change the bytes but not the size.
        WriteFile(path, RandomBytes(3 * kMiB + 997, 19));
        return path;
    }
    // The record file as the sqlite3 command reads it.
    std::string Sql(const std::string& query) {
        std::string out;
        // The query sits inside double quotes, so queries must use only single quotes. On a
        // nonzero exit the output comes back prefixed with "error: ", which makes a failed query
        // show up in the assertion message.
        int rc = RunCommand("sqlite3 -bail -separator '|' '" + HomePath("record.db") + "' \"" +
                                query + "\" 2>&1",
                            &out);
        return rc == 0 ? out : "error: " + out;
    }
    std::string m_real;
};

TEST_F(RecordRunTest, EveryEndedCardHasOneRecordWithItsResultAndImage) {
    if (!HaveTool("sqlite3") || !HaveTool("sha256sum"))
        GTEST_SKIP() << "sqlite3 or sha256sum missing";
    if (!UseFakeLibrary()) GTEST_SKIP() << "the real library is loaded in this process";
    for (char letter : {'E', 'F', 'G', 'H', 'I'})
        MakeVirtualCard(letter, 64 * kMiB);
    WriteFile(HomePath("option.cfg"), std::string("[option]\nstation = line-1 station 4\n"));
    std::string image = Image();
    {
        BurnEngine engine(nullptr);
        ASSERT_EQ(0, engine.Initalize(false));
        engine.RefreshDrive();
        ASSERT_TRUE(engine.Record().Active());
        ASSERT_EQ(0, engine.SetImagePath(image));
        engine.SetKind(CardKind::Startup);
        ASSERT_EQ(0, engine.Burn());
        ASSERT_TRUE(engine.WaitIdle(120000));
        // The expected counts are 5 total = 1 done (G) + 3 failed (E, F, H) + 1 verify-failed (I,
        // whose message starts with "verify:" and whose code is 258).
        RecordCounts today{};
        ASSERT_TRUE(engine.Record().TodayCounts(&today));
        EXPECT_EQ(5u, today.total);
        EXPECT_EQ(1u, today.done);
        EXPECT_EQ(3u, today.failed);
        EXPECT_EQ(1u, today.verifyFailed);
    }
    // Computed after the engine scope closes. cut keeps the 64 hex characters, and the erase below
    // drops the trailing newline.
    std::string sum;
    ASSERT_EQ(0, RunCommand("sha256sum '" + image + "' | cut -c1-64", &sum));
    sum.erase(sum.find_last_not_of("\n") + 1);

    struct Expected {
        char letter;
        const char* result;
        int code;
        const char* reason; // start of it
        uint64_t bytes;
    };
    // Listed in letter order to match ORDER BY letter. The reasons for E and F are the engine's
    // own text, since the library reported done for E and nothing for F.
    const Expected expected[] = {
        {'E', "failed", 257, "writing the partition table failed", 0},
        {'F', "failed", 257, "the card run ended without a result", 0},
        {'G', "done", 0, "", kMiB + 997},
        {'H', "failed", 257, "the card is too small", 0},
        {'I', "failed", 258, "verify: sector 2056", kMiB + 997},
    };
    // Fourteen columns; the last three should read 36 (id length), 0 (nothing sent) and 1
    // (ended_ms is not before started_ms).
    std::string rows = Sql("SELECT letter, result, code, reason, bytes_written, image_sha256, "
                           "image_size, station, kind, card_serial, capacity_bytes, "
                           "length(id), sent, ended_ms >= started_ms FROM records ORDER BY letter");
    std::istringstream lines(rows);
    std::string line;
    for (const Expected& e : expected) {
        ASSERT_TRUE(std::getline(lines, line)) << rows;
        SCOPED_TRACE(line);
        std::vector<std::string> f;
        std::istringstream fields(line);
        // Splits on '|'. G's empty reason still yields an empty field, and the last column is
        // never empty, so the count stays at 14.
        for (std::string v; std::getline(fields, v, '|');)
            f.push_back(v);
        ASSERT_EQ(14u, f.size());
        EXPECT_EQ(std::string(1, e.letter), f[0]);
        EXPECT_EQ(e.result, f[1]);
        EXPECT_EQ(std::to_string(e.code), f[2]);
        // Passes only when the expected text occurs at position 0, that is, as a prefix of the
        // stored reason.
        EXPECT_EQ(0u, f[3].find(e.reason));
        EXPECT_EQ(std::to_string(e.bytes), f[4]);
        EXPECT_EQ(sum, f[5]) << "the image's SHA-256";
        EXPECT_EQ(std::to_string(3 * kMiB + 997), f[6]);
        EXPECT_EQ("line-1 station 4", f[7]);
        EXPECT_EQ("startup", f[8]);
        EXPECT_EQ(m_cards + "/" + e.letter + ".card", f[9]) << "a card file is its own serial";
        EXPECT_EQ(std::to_string(64 * kMiB), f[10]);
        EXPECT_EQ("36", f[11]);
        EXPECT_EQ("0", f[12]) << "no line server: nothing sent";
        EXPECT_EQ("1", f[13]);
    }
    EXPECT_FALSE(std::getline(lines, line)) << "one record per card: " << rows;
    // WAL mode is what lets the sqlite3 command read the file while a run is still writing it, as
    // the kill test relies on.
    EXPECT_EQ("wal\n", Sql("PRAGMA journal_mode"));
    EXPECT_EQ("1\n", Sql("PRAGMA user_version"));
}

// Digests are remembered per image file in the work directory, so that an
// image burned again is not hashed again; an image rewritten in place with
// the same size and its old modification time must still be hashed anew.
TEST_F(RecordRunTest, ARewrittenImageIsHashedAgainEvenWithItsOldTimes) {
    if (!HaveTool("sqlite3") || !HaveTool("sha256sum"))
        GTEST_SKIP() << "sqlite3 or sha256sum missing";
    if (!UseFakeLibrary()) GTEST_SKIP() << "the real library is loaded in this process";
    MakeVirtualCard('G', 64 * kMiB);
    std::string image = Image();
    struct stat old;
    ASSERT_EQ(0, stat(image.c_str(), &old));
    for (int run = 0; run < 3; ++run) {
        // Run 2 writes new bytes of the same size, then restores the atime and mtime taken before
        // run 0.
        if (run == 2) { // same size, same modification time, other bytes
            WriteFile(image, RandomBytes(3 * kMiB + 997, 20));
            const struct timespec times[2] = {old.st_atim, old.st_mtim};
            ASSERT_EQ(0, utimensat(AT_FDCWD, image.c_str(), times, 0));
        }
        // A fresh engine for each run, so any digest reuse must come from state kept on disk, not
        // from memory.
        BurnEngine engine(nullptr);
        ASSERT_EQ(0, engine.Initalize(false));
        engine.RefreshDrive();
        ASSERT_EQ(0, engine.SetImagePath(image));
        engine.SetKind(CardKind::Startup);
        ASSERT_EQ(0, engine.Burn());
        ASSERT_TRUE(engine.WaitIdle(120000));
    }
    std::string sum;
    ASSERT_EQ(0, RunCommand("sha256sum '" + image + "' | cut -c1-64", &sum));
    std::string rows = Sql("SELECT image_sha256 FROM records ORDER BY started_ms");
    std::istringstream lines(rows);
    std::vector<std::string> digests;
    for (std::string line; std::getline(lines, line);)
        digests.push_back(line);
    ASSERT_EQ(3u, digests.size()) << rows;
    EXPECT_EQ(digests[0], digests[1]) << "the unchanged image keeps its digest";
    // sum keeps its trailing newline here, hence the "\n" added to the parsed line.
    EXPECT_EQ(sum, digests[2] + "\n") << "the rewritten image's own digest";
    EXPECT_NE(digests[1], digests[2]);
}

// The run goes on in a child process; the parent reads the record file with
// the sqlite3 command while card K still runs, then kills the child.
TEST_F(RecordRunTest, KilledProgramKeepsTheRecordsOfEndedCards) {
    if (!HaveTool("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
    if (!UseFakeLibrary()) GTEST_SKIP() << "the real library is loaded in this process";
    for (char letter : {'G', 'H', 'K'})
        MakeVirtualCard(letter, 64 * kMiB);
    std::string image = Image();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child is a copy of the test process; _exit ends it without running that process's exit
    // handlers. Codes 3 and 4 tell apart where it stopped.
    if (child == 0) {
        BurnEngine engine(nullptr);
        if (engine.Initalize(false) != 0) _exit(3);
        engine.RefreshDrive();
        if (engine.SetImagePath(image) != 0 || engine.Burn() != 0) _exit(4);
        engine.WaitIdle(120000);
        _exit(0);
    }
    std::string count;
    // Polls for up to 600 × 100 ms. Card K is held back until a release file appears, and no
    // release file is created, so only G and H can have ended.
    for (int i = 0; i < 600; ++i) {
        count = Sql("SELECT group_concat(letter || ':' || result, ',') FROM "
                    "(SELECT letter, result FROM records ORDER BY letter)");
        if (count == "G:done,H:failed\n") break;
        usleep(100000);
    }
    EXPECT_EQ("G:done,H:failed\n", count) << "read while card K is still being written";
    // K has not ended, so it must have no row yet.
    EXPECT_EQ("0\n", Sql("SELECT count(*) FROM records WHERE letter = 'K'"));
    // SIGKILL gives the engine no chance to clean up. WIFSIGNALED then confirms the child was
    // still running when it was killed.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
    // After the kill, the file must still pass the integrity check and keep both ended records.
    EXPECT_EQ("ok\n", Sql("PRAGMA integrity_check"));
    EXPECT_EQ("G:done,H:failed\n", Sql("SELECT group_concat(letter || ':' || result, ',') FROM "
                                       "(SELECT letter, result FROM records ORDER BY letter)"));
}

} // namespace
} // namespace vorlane::test
