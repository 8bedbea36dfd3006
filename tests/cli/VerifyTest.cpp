// The read-back as a user of `vorlane` meets it: "verifying" / "verified" in a
// burn, --no-verify, and `vorlane verify` on cards from a drawer.
#include "TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vorlane::test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kCardBytes = 1024 * kMiB;
constexpr uint64_t kBootSector = 40960 + 32768;   // the sample image's boot partition
constexpr uint64_t kSystemSector = 40960 + 98304; // its system partition (sparse item)

class VerifyTest : public VorlaneTest {
  protected:
    int Vorlane(const std::string& args, std::string* out) {
        return RunCommand("XDG_RUNTIME_DIR='" + m_root + "' '" + ModulePath("") +
                              "/vorlane' --cards-dir '" + m_cards + "' " + args + " </dev/null",
                          out);
    }
    std::string Sample() {
        std::string path = m_root + "/sample.img", out;
        EXPECT_EQ(0,
                  RunCommand("'" + ModulePath("") + "/vorlane-img' sample -o '" + path + "'", &out))
            << out;
        return path;
    }
    static void FlipByte(const std::string& path, uint64_t offset) {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned char b = 0;
        ASSERT_EQ(1, pread(fd, &b, 1, static_cast<off_t>(offset)));
        b ^= 0x01;
        ASSERT_EQ(1, pwrite(fd, &b, 1, static_cast<off_t>(offset)));
        close(fd);
    }
};

TEST_F(VerifyTest, BurnReadsEveryCardBackUnlessTurnedOff) {
    std::string image = Sample();
    MakeVirtualCard('E', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("--json burn --image '" + image + "'", &out)) << out;
    size_t verifying = out.find("{\"event\":\"message\",\"card\":\"E\",\"text\":\"verifying\"}");
    size_t verified = out.find("{\"event\":\"message\",\"card\":\"E\",\"text\":\"verified\"}");
    size_t done = out.find("{\"event\":\"done\",\"card\":\"E\"}");
    ASSERT_NE(std::string::npos, verifying) << out;
    // The verify pass runs the bar again from 0 after the burn reached 100.
    EXPECT_NE(std::string::npos,
              out.find("{\"event\":\"progress\",\"card\":\"E\",\"percent\":0}", verifying))
        << out;
    EXPECT_LT(verifying, verified);
    EXPECT_LT(verified, done);
    ASSERT_EQ(0, Vorlane("--json burn --no-verify --no-probe --image '" + image + "'", &out))
        << out;
    EXPECT_EQ(std::string::npos, out.find("verif")) << out;
    EXPECT_NE(std::string::npos, out.find("{\"event\":\"done\",\"card\":\"E\"}")) << out;
}

TEST_F(VerifyTest, VerifyFindsAFlippedByteAndPassesAnUntouchedCard) {
    std::string image = Sample();
    std::string e = MakeVirtualCard('E', kCardBytes), f = MakeVirtualCard('F', kCardBytes);
    std::string out;
    ASSERT_EQ(0, Vorlane("burn --kind startup --image '" + image + "' E", &out)) << out;
    ASSERT_EQ(0, Vorlane("burn --kind product --image '" + image + "' F", &out)) << out;

    ASSERT_EQ(0, Vorlane("verify --image '" + image + "' E '" + f + "'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("(startup card)")) << out;
    EXPECT_NE(std::string::npos, out.find("(product card)")) << out;
    EXPECT_NE(std::string::npos, out.find("checked      system at sector 139264")) << out;
    EXPECT_NE(std::string::npos, out.find("checked      image copy")) << out;
    EXPECT_NE(std::string::npos, out.find("not checked  per-card data volume")) << out;

    struct Case {
        std::string card;
        uint64_t offset;
        std::string expected;
    } cases[] = {
        {e, kSystemSector * 512 + 1030, "sector 139266 (system) differs from the image"},
        {f, kBootSector * 512 + kMiB + 3, "sector 75776 (boot) differs from the image"},
    };
    for (const Case& c : cases) {
        FlipByte(c.card, c.offset);
        EXPECT_EQ(1, Vorlane("--json verify --image '" + image + "' '" + c.card + "'", &out))
            << out;
        EXPECT_NE(std::string::npos, out.find("\"ok\":false,\"message\":\"" + c.expected)) << out;
        FlipByte(c.card, c.offset);
        EXPECT_EQ(0, Vorlane("verify --image '" + image + "' '" + c.card + "'", &out)) << out;
    }
    EXPECT_EQ(1, Vorlane("verify --image '" + image + "' '" + m_root + "/missing.card'", &out));
    EXPECT_EQ(2, Vorlane("verify --image '" + image + "'", &out)) << out;
}

} // namespace
} // namespace vorlane::test
