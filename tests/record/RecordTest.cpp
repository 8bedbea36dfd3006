// The record component through its table: the image digest against
// sha256sum, the record file against the sqlite3 command, the report's
// counts for a fixture of records, resending and a line server out of reach;
// and the card identity read from a sysfs and udev fixture.
#include "CardIdentity.h"
#include "RecordTables.h"
#include "TestSupport.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

namespace vorlane::test {
namespace {

constexpr int64_t kDay = 24LL * 3600 * 1000;

// Loads Annalix.so from VORLANE_MODULE_DIR once and keeps the table pointer in a function-local
// static, so every test shares it. If the library, the GetInterface symbol or the interface is
// missing, the pointer is null, and SetUp fails each test.
const AnnalixTable* Table() {
    static const AnnalixTable* table = [] {
        std::string path = std::string(std::getenv("VORLANE_MODULE_DIR")) + "/Annalix.so";
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get =
            lib ? reinterpret_cast<AnnalixGetInterfaceFn>(dlsym(lib, "GetInterface")) : nullptr;
        return get ? static_cast<const AnnalixTable*>(get(VORLANE_RECORD_TABLE)) : nullptr;
    }();
    return table;
}

// Local noon `daysAgo` days back, in milliseconds.
int64_t Noon(int daysAgo) {
    time_t now = std::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // mktime normalises a negative or zero day into the previous month. For example, on the 1st,
    // daysAgo 1 gives tm_mday 0, which becomes the last day of the month before. Setting tm_isdst
    // to -1 lets mktime decide whether daylight saving applies, so the result stays at local noon.
    t.tm_hour = 12, t.tm_min = 0, t.tm_sec = 0, t.tm_mday -= daysAgo, t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

// One fixture row. daysAgo goes through Noon to set when the record ended.
struct Fixture {
    const char* station;
    char letter;
    const char* serial;
    const char* image;
    const char* sha;
    const char* result;
    const char* reason;
    int daysAgo;
};

// Two stations, two images, four reader slots, three days.
const Fixture kRecords[] = {
    {"st1", 'E', "0xaa01", "/img/a.img", "aaaa1111", "done", "", 0},
    {"st1", 'E', "0xaa02", "/img/a.img", "aaaa1111", "done", "", 0},
    {"st1", 'F', "0xaa03", "/img/a.img", "aaaa1111", "failed", "the card is too small", 0},
    {"st1", 'F', "0xaa04", "/img/a.img", "aaaa1111", "failed", "the card is too small", 0},
    {"st1", 'F', "0xaa05", "/img/a.img", "aaaa1111", "failed", "verify: sector 9 differs", 0},
    {"st2", 'E', "0xbb01", "/img/b.img", "bbbb2222", "done", "", 1},
    {"st2", 'G', "0xbb02", "/img/b.img", "bbbb2222", "failed", "writing sector 40960 failed", 1},
    {"st2", 'G', "0xaa01", "/img/a.img", "aaaa1111", "done", "", 2},
};

class RecordTest : public VorlaneTest {
  protected:
    void SetUp() override {
        VorlaneTest::SetUp();
        ASSERT_NE(nullptr, Table());
        m_db = HomePath("record.db");
    }
    void TearDown() override {
        if (Table()) Table()->Close(0);
        VorlaneTest::TearDown();
    }
    // The memset leaves every pointer and number not set below at zero or null. size carries the
    // struct size, and the table checks it: a size of 12 is expected to be refused with
    // kRecordBadArgument.
    static CardRecord Make(const Fixture& f) {
        CardRecord r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        // Each record ends at local noon of its day and lasts one minute, so day and period
        // filters fall cleanly around it.
        r.endedMs = Noon(f.daysAgo);
        r.startedMs = r.endedMs - 60000;
        r.durationMs = 60000;
        r.station = f.station;
        r.letter = f.letter;
        r.device = "/dev/sdx";
        // Only slot E gets a reader path. That is why the path row for st1 counts just its two E
        // cards, both done.
        r.readerPath = f.letter == 'E' ? "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0" : nullptr;
        r.cardSerial = f.serial;
        r.kind = "product";
        r.imagePath = f.image;
        r.imageSha256 = f.sha;
        r.result = f.result;
        // Any result other than "done" gets code 257. The JSON check below accepts only 0 or 257.
        r.code = std::strcmp(f.result, "done") == 0 ? 0 : 257;
        r.reason = f.reason;
        return r;
    }
    // Report delivers its output in pieces through the callback. The lambda appends each piece to
    // the string passed as context and returns 0.
    std::string Report(RecordFilter& filter, int format) {
        std::string text;
        auto append = [](const char* piece, void* context) {
            *static_cast<std::string*>(context) += piece;
            return 0;
        };
        EXPECT_EQ(0, Table()->Report(&filter, format, append, &text));
        return text;
    }
    // A filter that is all zero apart from size. The tests expect it to cover all eight records.
    static RecordFilter Filter() {
        RecordFilter f;
        std::memset(&f, 0, sizeof f);
        f.size = sizeof f;
        return f;
    }
    std::string m_db;
};

TEST_F(RecordTest, ImageDigestMatchesSha256sum) {
    if (!HaveTool("sha256sum")) GTEST_SKIP() << "sha256sum missing";
    // Sizes around the 64-byte block and its 56-byte padding limit, and one
    // beyond the read buffer.
    for (size_t size : {size_t(0), size_t(55), size_t(56), size_t(64), size_t(119),
                        size_t((1 << 20) + 70000 + 997)}) {
        SCOPED_TRACE(size);
        std::string path = m_root + "/img" + std::to_string(size);
        WriteFile(path, RandomBytes(size, 7));
        // Room for 64 hex digits plus the terminator. bytes starts at 1 so that the size-0 case
        // shows the count really was written.
        char hex[65] = "";
        uint64_t bytes = 1;
        ASSERT_EQ(0, Table()->DigestFile(path.c_str(), hex, &bytes));
        std::string expected;
        // cut keeps the 64 digits and adds a newline, which is why the comparison appends "\n".
        ASSERT_EQ(0, RunCommand("sha256sum '" + path + "' | cut -c1-64", &expected));
        EXPECT_EQ(expected, std::string(hex) + "\n");
        EXPECT_EQ(size, bytes);
    }
    // A missing image is expected to give kRecordImageUnreadable, with a null byte count accepted.
    char hex[65];
    EXPECT_EQ(kRecordImageUnreadable,
              Table()->DigestFile((m_root + "/none").c_str(), hex, nullptr));
}

TEST_F(RecordTest, ReportCountsTheFixtureByDayStationImageAndSlot) {
    ASSERT_EQ(0, Table()->Open(m_db.c_str(), nullptr));
    for (const Fixture& f : kRecords) {
        CardRecord r = Make(f);
        ASSERT_EQ(0, Table()->Write(&r));
        // Write fills in r.id, and the test expects 36 characters.
        EXPECT_EQ(36u, std::strlen(r.id));
    }
    RecordFilter everything = Filter();
    std::string all = Report(everything, RecordSummaryText);
    // Of the eight rows, four are done and four failed. The one whose reason starts with "verify:"
    // is expected to count as verify-failed rather than failed.
    EXPECT_NE(std::string::npos,
              all.find("8 cards: 4 done, 3 failed, 1 verify-failed (this station's record file)"))
        << all;
    // Rows: cards, done, failed, verify-failed, yield (spacing aside).
    std::string flat;
    // Drops the spaces at the start of each line and squeezes runs of spaces to one, so the rows
    // match whatever the column widths are.
    for (char ch : all)
        if (ch != ' ' || (!flat.empty() && flat.back() != ' ' && flat.back() != '\n')) flat += ch;
    char day[16];
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    // Columns are cards, done, failed, verify-failed and yield. For example, st1 today has 5
    // cards, 2 done, 2 failed and 1 verify-failed, so its yield is 2/5 = 40.0%. a.img has 6 cards
    // with 3 done, giving 50.0%.
    for (std::string row :
         {std::string(day) + " 5 2 2 1 40.0%", std::string("st1 5 2 2 1 40.0%"),
          std::string("st2 3 2 1 0 66.7%"), std::string("a.img aaaa1111 6 3 2 1 50.0%"),
          std::string("b.img bbbb2222 2 1 1 0 50.0%"), std::string("st1 F: 3 0 2 1 0.0%"),
          std::string("st2 G: 2 1 1 0 50.0%"),
          std::string("st1 pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0 2 2 0 0 100.0%"),
          std::string("2 the card is too small"), std::string("1 writing sector 40960 failed")})
        EXPECT_NE(std::string::npos, flat.find("\n" + row + "\n")) << row << "\n" << all;
    // The reason shared by two cards is expected before the reason seen on one card.
    EXPECT_LT(all.find("the card is too small"), all.find("writing sector 40960"))
        << "the costliest reason first";

    // Today on station 1 only, and one card's history across stations.
    RecordFilter today = Filter();
    // About local midnight plus 1 ms today, which leaves out the st2 records from earlier days.
    today.sinceMs = Noon(0) - 12 * 3600 * 1000 + 1;
    today.station = "st1";
    RecordCounts c{};
    ASSERT_EQ(0, Table()->Counts(&today, &c));
    EXPECT_EQ(5u, c.total);
    EXPECT_EQ(2u, c.done);
    EXPECT_EQ(2u, c.failed);
    EXPECT_EQ(1u, c.verifyFailed);
    RecordFilter period = Filter();
    // Only the record ending at Noon(2) matches. The st2 record ending exactly at Noon(1) falls
    // outside because until is exclusive.
    period.sinceMs = Noon(2);
    period.untilMs = Noon(1);
    ASSERT_EQ(0, Table()->Counts(&period, &c));
    EXPECT_EQ(1u, c.total) << "until is exclusive";
    RecordFilter card = Filter();
    card.card = "0xaa01";
    // 0xaa01 appears on st1 today and on st2 two days ago. The CSV is a header line plus two rows,
    // so it has three newlines.
    std::string history = Report(card, RecordCsv);
    EXPECT_EQ(3, std::count(history.begin(), history.end(), '\n')) << history;
    EXPECT_EQ(0u, history.find("id,started_ms,ended_ms,")) << history;
    EXPECT_NE(std::string::npos, history.find(",st2,G,")) << history;
    EXPECT_NE(std::string::npos, history.find(",st1,E,")) << history;

    // JSON: one object per record, null where nothing is known.
    std::string json = Report(everything, RecordJson);
    // Counting '{' works because no fixture string contains a brace.
    EXPECT_EQ(8, std::count(json.begin(), json.end(), '{'));
    EXPECT_NE(std::string::npos, json.find("\"verify\":null"));
    EXPECT_NE(std::string::npos, json.find("\"outcome\":\"verify-failed\""));
    if (HaveTool("python3")) {
        std::string path = m_root + "/r.json", out;
        WriteFile(path, json);
        EXPECT_EQ(0, RunCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                "assert len(d)==8 and d[0][\"code\"] in (0,257)' '" +
                                    path + "' 2>&1",
                                &out))
            << out;
    }
}

TEST_F(RecordTest, ARecordWrittenAgainIsStoredOnce) {
    if (!HaveTool("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
    ASSERT_EQ(0, Table()->Open(m_db.c_str(), nullptr));
    CardRecord r = Make(kRecords[0]);
    ASSERT_EQ(0, Table()->Write(&r));
    // r now holds the id from the first Write, so it is stored only once. A fresh Make gets a new
    // id, so the expected count is 2.
    ASSERT_EQ(0, Table()->Write(&r)) << "the same id again";
    CardRecord other = Make(kRecords[0]);
    ASSERT_EQ(0, Table()->Write(&other));
    std::string out;
    ASSERT_EQ(0, RunCommand("sqlite3 '" + m_db + "' 'SELECT count(*) FROM records'", &out));
    EXPECT_EQ("2\n", out);
    CardRecord bad = Make(kRecords[0]);
    bad.size = 12;
    EXPECT_EQ(kRecordBadArgument, Table()->Write(&bad));
}

TEST_F(RecordTest, AFileOfANewerSchemaIsLeftAlone) {
    if (!HaveTool("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
    ASSERT_EQ(0, Table()->Open(m_db.c_str(), nullptr));
    Table()->Close(0);
    // user_version 7 marks the file as newer. Open refuses it and the table stays closed, so Write
    // reports kRecordNotOpen.
    ASSERT_EQ(0, RunCommand("sqlite3 '" + m_db + "' 'PRAGMA user_version = 7'"));
    EXPECT_EQ(kRecordSchemaNewer, Table()->Open(m_db.c_str(), nullptr));
    CardRecord r = Make(kRecords[0]);
    EXPECT_EQ(kRecordNotOpen, Table()->Write(&r));
    // A parent directory that does not exist gives kRecordOpenFailed.
    std::string dir = m_root + "/nodir/record.db";
    EXPECT_EQ(kRecordOpenFailed, Table()->Open(dir.c_str(), nullptr));
}

// A line server that is not there: cards are recorded locally at once and
// wait for it; a report falls back to the local file.
TEST_F(RecordTest, RecordsWaitLocallyForALineServerOutOfReach) {
    // Nothing listens on loopback port 1, and connect_timeout=1 keeps each attempt short.
    ASSERT_EQ(0, Table()->Open(m_db.c_str(), "postgresql://127.0.0.1:1/line?connect_timeout=1"));
    for (int i = 0; i < 3; ++i) {
        CardRecord r = Make(kRecords[i]);
        ASSERT_EQ(0, Table()->Write(&r));
    }
    // All three records stay pending because Send fails with kRecordLineUnreachable.
    EXPECT_EQ(3, Table()->Pending());
    EXPECT_EQ(kRecordLineUnreachable, Table()->Send(200));
    RecordFilter f = Filter();
    // The report is expected to clear useLine, fall back to the local file and say that the server
    // cannot be reached.
    f.useLine = 1;
    std::string text = Report(f, RecordSummaryText);
    EXPECT_EQ(0, f.useLine);
    EXPECT_NE(std::string::npos, text.find("3 cards: 2 done, 1 failed")) << text;
    EXPECT_NE(std::string::npos, text.find("line server cannot be reached")) << text;
    EXPECT_EQ(3, Table()->Pending());
}

// sysfs and udev as the kernel shows a card in a native SD host and a card
// behind a USB reader.
TEST(CardIdentityTest, ReadsTheCardRegistersAndTheReaderFromFixtures) {
    std::string root = MakeTempDir("identity");
    auto put = [&](const std::string& path, const std::string& text) {
        // Creates the parent directory of each fixture file, cutting the path at its last '/'.
        RunCommand("mkdir -p '" + root + "/" + path.substr(0, path.rfind('/')) + "'");
        WriteFile(root + "/" + path, text);
    };
    put("sys/dev/block/179:0/device/type", "SD\n");
    put("sys/dev/block/179:0/device/cid", "035344534433324780a1b2c3d4015a00\n");
    put("sys/dev/block/179:0/device/serial", "0xa1b2c3d4\n");
    put("sys/dev/block/179:0/device/manfid", "0x000003\n");
    put("sys/dev/block/179:0/device/oemid", "0x5344\n");
    put("sys/dev/block/179:0/device/name", "SD32G\n");
    put("sys/dev/block/179:0/device/date", "10/2021\n");
    put("udev/b179:0", "S:disk/by-path/platform-mmc\nE:ID_PATH=platform-fe340000.mmc\n"
                       "E:ID_NAME=SD32G\n");
    // With a type other than SD, the card registers must not be read, even though a cid file
    // exists. The expected cid is empty.
    put("sys/dev/block/8:16/device/type", "0\n"); // a SCSI disk: no card registers
    put("sys/dev/block/8:16/device/cid", "must not be read\n");
    put("udev/b8:16", "E:ID_SERIAL=Generic_STORAGE_DEVICE_000000000819-0:0\n"
                      "E:ID_PATH=pci-0000:00:14.0-usb-0:3:1.0-scsi-0:0:0:0\n");

    VpCardIdentityInfo sd{}, usb{};
    platform::ReadBlockIdentity(179, 0, root + "/sys", root + "/udev", &sd);
    EXPECT_STREQ("035344534433324780a1b2c3d4015a00", sd.cid);
    EXPECT_STREQ("0xa1b2c3d4", sd.serial);
    EXPECT_STREQ("0x000003", sd.manfid);
    EXPECT_STREQ("0x5344", sd.oemid);
    EXPECT_STREQ("SD32G", sd.name);
    EXPECT_STREQ("10/2021", sd.date);
    EXPECT_STREQ("platform-fe340000.mmc", sd.readerPath);
    // This udev file has no ID_SERIAL, so the reader serial stays empty.
    EXPECT_STREQ("", sd.readerSerial);

    platform::ReadBlockIdentity(8, 16, root + "/sys", root + "/udev", &usb);
    EXPECT_STREQ("Generic_STORAGE_DEVICE_000000000819-0:0", usb.readerSerial);
    EXPECT_STREQ("pci-0000:00:14.0-usb-0:3:1.0-scsi-0:0:0:0", usb.readerPath);
    EXPECT_STREQ("", usb.cid);
    EXPECT_STREQ("", usb.serial);

    VpCardIdentityInfo none{};
    // Missing roots are expected to leave the zero-initialised fields empty rather than fail.
    platform::ReadBlockIdentity(1, 1, root + "/missing", root + "/missing", &none);
    EXPECT_STREQ("", none.readerPath);
    RemoveTree(root);
}

} // namespace
} // namespace vorlane::test
