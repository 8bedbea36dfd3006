// The burn engine's own rules: the drive scan, the records, the end of a run,
// the first-partition check and the loop file.
#include "BurnEngine.h"
#include "FakeLibrary.h"
#include "TestSupport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace vorlane::engine {
// Test access to the engine's run state.
struct EngineAccess {
    // Under the state mutex, puts every checked record into Running with inRun set and marks the
    // run open and active, as a started burn would. Callbacks can then be fed without the library.
    static void StartRun(BurnEngine& e) {
        std::lock_guard<std::mutex> guard(e.m_state);
        for (DriveRecord& r : e.m_records)
            if (r.checked) {
                r.state = DriveState::Running;
                r.inRun = true;
            }
        e.m_runOpen = true;
        e.m_runActive = true;
    }
    // Sets capacityMB by position in the records; any extra values or extra records are left
    // alone.
    static void SetCapacities(BurnEngine& e, const std::vector<int>& mib) {
        std::lock_guard<std::mutex> guard(e.m_state);
        for (size_t i = 0; i < e.m_records.size() && i < mib.size(); ++i)
            e.m_records[i].capacityMB = mib[i];
    }
    static void ReadLoopFile(BurnEngine& e) { e.ReadLoopFile(); }
    // As if the library had accepted the image (the tests' image is not one).
    static void AcceptImage(BurnEngine& e, const std::string& path) {
        std::lock_guard<std::mutex> guard(e.m_state);
        e.m_strImagePath = path;
        e.m_imageAccepted = true;
    }
};
} // namespace vorlane::engine

namespace vorlane::test {
namespace {

using namespace vorlane::engine;

constexpr uint64_t kMiB = 1024 * 1024;

// Collects everything the engine reports through the observer. The mutex guards the vectors
// because the callbacks of a full run can arrive from the per-card threads.
struct Recorder : BurnObserver {
    std::mutex lock;
    std::vector<bool> ends;
    std::vector<std::string> messages;
    std::vector<std::string> statuses;
    void AddMessage(const std::string& line) override {
        std::lock_guard<std::mutex> g(lock);
        messages.push_back(line);
    }
    void RunEnded(bool success) override {
        std::lock_guard<std::mutex> g(lock);
        ends.push_back(success);
    }
    void StatusLine(const std::string& text) override {
        std::lock_guard<std::mutex> g(lock);
        statuses.push_back(text);
    }
};

class EngineTest : public VorlaneTest {
  protected:
    // The engine's runtime files go under the test's scratch root.
    void SetUp() override {
        VorlaneTest::SetUp();
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
    }
    // An initialised engine over the virtual cards made so far.
    std::unique_ptr<BurnEngine> Engine() {
        // Returns null after a failed Initalize, so callers check with ASSERT_TRUE before use.
        // RefreshDrive fills the records from the virtual cards made so far.
        auto e = std::make_unique<BurnEngine>(&m_recorder);
        int r = e->Initalize(false);
        EXPECT_EQ(0, r);
        if (r != 0) return nullptr;
        e->RefreshDrive();
        return e;
    }
    // Linear search by drive letter; returns null when the letter is not listed.
    static const DriveRecord* Find(const std::vector<DriveRecord>& records, char letter) {
        for (const DriveRecord& r : records)
            if (r.letter == letter) return &r;
        return nullptr;
    }
    Recorder m_recorder;
};

TEST_F(EngineTest, ScanListsEachPhysicalCardOnceWithItsCapacity) {
    // Capacity is taken from the last block address: 0xFFFFFF * 512 bytes is 8192 MiB less 512
    // bytes, which truncates to 8191. F's 64 MiB gives 63 the same way, and H's two blocks give
    // 512 bytes, listed as 0.
    std::string e = MakeVirtualCard('E', 0x1000000ull * 512); // last block 0xFFFFFF
    MakeVirtualCard('F', 64 * kMiB);
    MakeVirtualCard('G', 0);    // no medium
    MakeVirtualCard('H', 1024); // last block address 1: listed as 0M
    // The same card named again (a path, a hard link) keeps its one letter.
    char again = VpDriveAssign(0, e.c_str());
    EXPECT_EQ('E', again);
    std::string link = m_root + "/E-link.card";
    ASSERT_EQ(0, ::link(e.c_str(), link.c_str()));
    EXPECT_EQ('E', VpDriveAssign(0, link.c_str()));
    // A hard link inside the cards directory is the same physical card, so the scan must not give
    // it the letter I.
    ASSERT_EQ(0, ::link(e.c_str(), (m_cards + "/I.card").c_str())); // a hard link among the cards
    auto engine = Engine();
    ASSERT_TRUE(engine);
    std::vector<DriveRecord> records = engine->Drives();
    ASSERT_NE(nullptr, Find(records, 'E'));
    EXPECT_EQ(8191, Find(records, 'E')->capacityMB);
    EXPECT_EQ(63, Find(records, 'F')->capacityMB);
    EXPECT_EQ(nullptr, Find(records, 'G'));
    ASSERT_NE(nullptr, Find(records, 'H'));
    EXPECT_EQ(0, Find(records, 'H')->capacityMB);
    EXPECT_EQ(nullptr, Find(records, 'I')) << "one card listed twice";
    // Rows are numbered in list order, and every drive seen for the first time starts checked and
    // white.
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(static_cast<int>(i), records[i].row);
        EXPECT_EQ(1, records[i].checked);
        EXPECT_EQ(kColourWhite, records[i].colour);
    }
    // Releases the extra assignment made at the top of the test.
    VpDriveUnassign(again);
}

TEST_F(EngineTest, CheckMarksAndColoursSurviveARescan) {
    MakeVirtualCard('E', 64 * kMiB);
    MakeVirtualCard('F', 64 * kMiB);
    auto engine = Engine();
    ASSERT_TRUE(engine);
    // F is unchecked and E fails during a run; the rescan that follows then meets a new card, G.
    ASSERT_TRUE(engine->SetChecked('F', false));
    EngineAccess::StartRun(*engine);
    EXPECT_EQ(0, engine->MessageCallBackFunc('E', "broken", CardMessageFailed));
    MakeVirtualCard('G', 64 * kMiB); // seen for the first time: checked
    engine->RefreshDrive();
    std::vector<DriveRecord> records = engine->Drives();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(1, Find(records, 'E')->checked);
    EXPECT_EQ(kColourFailed, Find(records, 'E')->colour) << "a failed drive stays red";
    EXPECT_EQ(0, Find(records, 'F')->checked);
    EXPECT_EQ(1, Find(records, 'G')->checked);
    // Get drive letters: every row white again, states kept.
    engine->ResetColoursAndRescan();
    EXPECT_EQ(kColourWhite, Find(engine->Drives(), 'E')->colour);
    EXPECT_EQ(DriveState::Failed, Find(engine->Drives(), 'E')->state);
}

TEST_F(EngineTest, ExactlyOneCallbackEndsARun) {
    MakeVirtualCard('E', 64 * kMiB);
    MakeVirtualCard('F', 64 * kMiB);
    MakeVirtualCard('G', 64 * kMiB);
    auto engine = Engine();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->SetChecked('G', false));
    EngineAccess::StartRun(*engine);

    // Progress at 100% only updates the bar and the colour; the drive stays Running until a done
    // message arrives.
    EXPECT_EQ(0, engine->MessageCallBackFunc('E', "100%", CardMessageProgress));
    EXPECT_EQ(DriveState::Running, Find(engine->Drives(), 'E')->state) << "100% is not done";
    EXPECT_EQ(100, Find(engine->Drives(), 'E')->progress);
    EXPECT_EQ(kColourRunning, Find(engine->Drives(), 'E')->colour);
    // Text30 and Text50 messages are not passed to the observer. Only plain text and failure lines
    // reach messages, each prefixed with the drive letter.
    EXPECT_EQ(0, engine->MessageCallBackFunc('E', "hidden", CardMessageText30));
    EXPECT_EQ(0, engine->MessageCallBackFunc('E', "hidden", CardMessageText50));
    EXPECT_EQ(0, engine->MessageCallBackFunc('E', "writing boot0", CardMessageText));
    // E now fails, but the run stays open while F is still running. G was unchecked before
    // StartRun, so it was never part of the run.
    EXPECT_EQ(0, engine->MessageCallBackFunc('E', "card too small", CardMessageFailed));
    EXPECT_TRUE(m_recorder.ends.empty()) << "F is still running";
    // An unchecked drive or an unknown letter changes nothing.
    EXPECT_EQ(kCallbackUnknownDrive, engine->MessageCallBackFunc('G', "ok", CardMessageDone));
    EXPECT_EQ(kCallbackUnknownDrive, engine->MessageCallBackFunc('Q', "ok", CardMessageDone));
    EXPECT_TRUE(m_recorder.ends.empty());
    // The last drive decides the success of the cycle.
    EXPECT_EQ(0, engine->MessageCallBackFunc('F', "100%", CardMessageDone));
    ASSERT_EQ(1u, m_recorder.ends.size());
    EXPECT_TRUE(m_recorder.ends[0]);
    // Late or repeated results do not end the run a second time.
    EXPECT_EQ(0, engine->MessageCallBackFunc('F', "100%", CardMessageDone));
    EXPECT_EQ(0, engine->MessageCallBackFunc('E', "again", CardMessageFailed));
    EXPECT_EQ(0, engine->MessageCallBackFunc('F', "50%", CardMessageProgress));
    EXPECT_EQ(1u, m_recorder.ends.size());
    EXPECT_EQ(DriveState::Done, Find(engine->Drives(), 'F')->state);
    EXPECT_FALSE(engine->Busy());

    std::vector<std::string> expected = {"E: writing boot0", "E: card too small", "E: again"};
    EXPECT_EQ(expected, m_recorder.messages);
}

TEST_F(EngineTest, ACycleFailsWhenTheLastDriveFails) {
    MakeVirtualCard('E', 64 * kMiB);
    MakeVirtualCard('F', 64 * kMiB);
    auto engine = Engine();
    ASSERT_TRUE(engine);
    EngineAccess::StartRun(*engine);
    // Here E succeeds and F, finishing last, fails. The single end therefore reports false, and F
    // keeps the failure text as its reason.
    engine->MessageCallBackFunc('E', "ok", CardMessageDone);
    engine->MessageCallBackFunc('F', "broken", CardMessageFailed);
    ASSERT_EQ(1u, m_recorder.ends.size());
    EXPECT_FALSE(m_recorder.ends[0]);
    EXPECT_EQ("broken", Find(engine->Drives(), 'F')->failReason);
}

TEST_F(EngineTest, FirstPartitionSizeIsCheckedAgainstEveryDrive) {
    MakeVirtualCard('E', 64 * kMiB);
    auto engine = Engine();
    ASSERT_TRUE(engine);
    // The option file lives in the home directory. activeFirstPartSize turns the check on and
    // FirstPartSize is set to 2048.
    std::string option = HomePath("option.cfg");
    WritePrivateProfileStringA("OPTION", "activeFirstPartSize", "1", option.c_str());
    WritePrivateProfileStringA("OPTION", "FirstPartSize", "2048", option.c_str());
    EXPECT_EQ(1, engine->IsControlActive());
    struct Case {
        int capacityMB;
        bool refused;
    };
    // With FirstPartSize 2048, a drive of 3072 MiB or less is refused and one of 3073 MiB or more
    // passes. So 3000, 3072 and 900 return E, while 3073 and 3100 return 0.
    for (const Case& c : {Case{3000, true}, Case{3072, true}, Case{3073, false}, Case{3100, false},
                          Case{900, true}}) {
        EngineAccess::SetCapacities(*engine, {c.capacityMB});
        EXPECT_EQ(c.refused ? 'E' : 0, engine->CheckFirstPartSize()) << c.capacityMB;
    }
    // Burn refuses with text 33 naming the drive; nothing starts.
    // A rejected image is refused first: nothing to burn.
    engine->SetImagePath(m_root + "/any.img");
    m_capture.Clear();
    // The image was set but not accepted, so Burn stops at the image before the partition check
    // runs.
    EXPECT_EQ(kCmdNoImage, engine->Burn());
    EngineAccess::AcceptImage(*engine, m_root + "/any.img");
    EngineAccess::SetCapacities(*engine, {3000});
    m_capture.Clear();
    // With an accepted image and a 3000 MiB card, the partition check refuses: it shows one box
    // naming E and leaves the engine idle.
    EXPECT_EQ(kCmdFirstPartTooLarge, engine->Burn());
    ASSERT_EQ(1u, m_capture.Boxes().size());
    EXPECT_NE(std::string::npos, m_capture.Boxes()[0].text.find('E')) << m_capture.Boxes()[0].text;
    EXPECT_FALSE(engine->Busy());
    // Off: no check at all.
    WritePrivateProfileStringA("OPTION", "activeFirstPartSize", "0", option.c_str());
    // With the check switched off, IsControlActive reports 0.
    EXPECT_EQ(0, engine->IsControlActive());
}

TEST_F(EngineTest, LoopFileFirstLineGivesTheCycles) {
    MakeVirtualCard('E', 64 * kMiB);
    auto engine = Engine();
    ASSERT_TRUE(engine);
    struct Case {
        const char* text;
        bool active;
        int cycles;
    };
    // Only the leading integer of the first line counts. Text after the number is ignored;
    // garbage, negative and empty input give 0; a number too large is capped at 1000000. Only a
    // missing file leaves looping inactive.
    const Case cases[] = {{"3\n", true, 3},       {"12 cycles\n", true, 12},
                          {"garbage\n", true, 0}, {"-5\n", true, 0},
                          {"", true, 0},          {"99999999999999999999\n", true, 1000000},
                          {nullptr, false, 0}};
    for (const Case& c : cases) {
        unlink(HomePath("loop.txt").c_str());
        if (c.text) WriteFile(HomePath("loop.txt"), std::string(c.text));
        // total and left both start at the cycle count that was read.
        EngineAccess::ReadLoopFile(*engine);
        LoopState s = engine->Loop();
        EXPECT_EQ(c.active, s.active) << (c.text ? c.text : "(none)");
        if (c.active) {
            EXPECT_EQ(c.cycles, s.total) << c.text;
            EXPECT_EQ(c.cycles, s.left) << c.text;
        }
    }
}

TEST_F(EngineTest, BurnWithoutImageShowsText24) {
    MakeVirtualCard('E', 64 * kMiB);
    auto engine = Engine();
    ASSERT_TRUE(engine);
    m_capture.Clear();
    // Without any image, Burn shows exactly one box with text 24, and that text must not be empty.
    EXPECT_EQ(kCmdNoImage, engine->Burn());
    ASSERT_EQ(1u, m_capture.Boxes().size());
    EXPECT_EQ(engine->GetText(24), m_capture.Boxes()[0].text);
    EXPECT_FALSE(engine->GetText(24).empty());
}

// A whole run through the engine (preparation, one thread per card, the
// callbacks) over a stand-in library whose cards end in every possible way:
// every card gets exactly one result and the run ends exactly once.
TEST_F(EngineTest, EveryCardEndsWithOneResultEvenWhenTheLibraryGivesNone) {
    const std::string real =
        std::getenv("VORLANE_MODULE_DIR") ? std::getenv("VORLANE_MODULE_DIR") : "";
    const FakeLibrary fake = UseFakeCardFun(real, m_root);
    if (fake == FakeLibrary::RealLoaded)
        GTEST_SKIP() << "the real library is loaded in this process (ctest runs each test alone)";
    ASSERT_EQ(FakeLibrary::Ready, fake);
    for (char letter : {'E', 'F', 'G', 'H'})
        MakeVirtualCard(letter, 64 * kMiB);

    auto engine = Engine();
    ASSERT_TRUE(engine);
    ASSERT_EQ(0, engine->SetImagePath(m_root + "/any.img"));
    engine->SetKind(CardKind::Product);
    ASSERT_EQ(0, engine->Burn());
    // WaitIdle must return true within its 120000 limit. VORLANE_MODULE_DIR is then set back to
    // the value read at the start.
    ASSERT_TRUE(engine->WaitIdle(120000));
    setenv("VORLANE_MODULE_DIR", real.c_str(), 1);

    std::vector<DriveRecord> records = engine->Drives();
    ASSERT_EQ(4u, records.size());
    // Expected outcomes by letter: E reported done but then failed on its partition table; F never
    // got a result and is failed by the engine; G succeeded; H failed with the too-small reason.
    // The run still ends only once.
    EXPECT_EQ(DriveState::Failed, Find(records, 'E')->state)
        << "done, then its partition table failed";
    EXPECT_NE(std::string::npos, Find(records, 'E')->failReason.find("partition table"));
    EXPECT_EQ(kColourFailed, Find(records, 'E')->colour);
    EXPECT_EQ(DriveState::Failed, Find(records, 'F')->state) << "no result at all";
    EXPECT_NE(std::string::npos, Find(records, 'F')->failReason.find("without a result"));
    EXPECT_EQ(DriveState::Done, Find(records, 'G')->state);
    EXPECT_EQ(kColourDone, Find(records, 'G')->colour);
    EXPECT_EQ(DriveState::Failed, Find(records, 'H')->state);
    EXPECT_EQ("the card is too small", Find(records, 'H')->failReason);
    EXPECT_EQ(1u, m_recorder.ends.size());
    EXPECT_FALSE(engine->Busy());
    // After the run the engine is neither busy nor blocking close.
    EXPECT_TRUE(engine->CanClose());
}

// A damaged image writes no card at all: the engine checks it once before
// the preparation formats any card, and says which item is damaged.
TEST_F(EngineTest, DamagedImageStopsTheRunBeforeAnyCardIsTouched) {
    const std::string real =
        std::getenv("VORLANE_MODULE_DIR") ? std::getenv("VORLANE_MODULE_DIR") : "";
    const FakeLibrary fake = UseFakeCardFun(real, m_root);
    if (fake == FakeLibrary::RealLoaded)
        GTEST_SKIP() << "the real library is loaded in this process (ctest runs each test alone)";
    ASSERT_EQ(FakeLibrary::Ready, fake);
    const std::string card = MakeVirtualCard('G', 64 * kMiB);

    auto engine = Engine();
    ASSERT_TRUE(engine);
    // SetImagePath accepts damaged.img; the damage is found when Burn checks the items once,
    // before preparing any card.
    ASSERT_EQ(0, engine->SetImagePath(m_root + "/damaged.img"));
    engine->SetKind(CardKind::Product);
    ASSERT_EQ(0, engine->Burn());
    ASSERT_TRUE(engine->WaitIdle(120000));
    setenv("VORLANE_MODULE_DIR", real.c_str(), 1);

    ASSERT_EQ(1u, m_recorder.ends.size());
    // The run ends once, with failure, and at least one message names the damaged item by its main
    // and sub type.
    EXPECT_FALSE(m_recorder.ends[0]);
    bool named = false;
    for (const std::string& m : m_recorder.messages)
        named = named || m.find("RFSFAT16/SYSTEM_FEX000000 is damaged") != std::string::npos;
    EXPECT_TRUE(named);
    // The card was created all zeros, so every byte still being zero shows it was neither
    // formatted nor written.
    const std::vector<uint8_t> bytes = ReadFile(card);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), std::ptrdiff_t(bytes.size()))
        << "the card was formatted or written";
    // G must not be left Running, and the engine must end idle.
    EXPECT_NE(DriveState::Running, Find(engine->Drives(), 'G')->state);
    EXPECT_FALSE(engine->Busy());
}

} // namespace
} // namespace vorlane::test
