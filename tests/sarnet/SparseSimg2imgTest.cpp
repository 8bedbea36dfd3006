// The sparse expansion against simg2img, the format's own tool: for a sample
// of inputs (sound images, images with damaged headers and chunks, cut
// images, and the files of a fuzz corpus named by VORLANE_SPARSE_CORPUS)
// either the card tool's expansion fails, or the card holds exactly the
// bytes simg2img produces. The reference model that the sparse fuzz target
// checks the card against is held to simg2img in the same way.
#include "SarnetInternal.h"
#include "SparseFakes.h"
#include "SparseReference.h"
#include "TestSupport.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <random>

namespace vorlane::test {
namespace {

constexpr uint64_t kCardSectors = 64u * 2048u;

std::vector<uint8_t> Flatten(const SectorMap& sectors, uint64_t bytes) {
    std::vector<uint8_t> out(bytes, 0);
    for (const auto& [sector, data] : sectors)
        if (sector * 512 < bytes)
            std::memcpy(&out[sector * 512], data.data(),
                        std::min<uint64_t>(512, bytes - sector * 512));
    return out;
}

std::vector<std::vector<uint8_t>> Sample() {
    std::vector<std::vector<uint8_t>> seeds;
    {
        SparseBuilder b(4096);
        b.Raw(RandomBytes(3 * 4096, 1)).DontCare(7).Fill(2, 0xA1B2C3D4u).Raw(RandomBytes(4096, 2));
        seeds.push_back(b.Image());
    }
    {
        SparseBuilder b(512);
        b.Fill(130, 7).Crc(0x12345678).Raw(RandomBytes(5 * 512, 3)).DontCare(1);
        seeds.push_back(b.Image());
    }
    {
        SparseBuilder b(1024);
        b.DontCare(3).Raw(RandomBytes(70 * 1024, 4));
        seeds.push_back(b.Image());
    }
    seeds.push_back(SparseBuilder(4096).Image(0));
    std::vector<std::vector<uint8_t>> sample = seeds;
    std::mt19937 random(1234);
    for (int n = 0; n < 150; ++n) {
        std::vector<uint8_t> b = seeds[random() % seeds.size()];
        switch (random() % 3) {
        case 0: // damaged header fields and chunk headers
            for (int k = 0, flips = 1 + int(random() % 3); k < flips; ++k)
                b[random() % std::min<size_t>(b.size(), 80)] ^= uint8_t(1u << (random() % 8));
            break;
        case 1: // a cut image
            b.resize(random() % b.size());
            break;
        default: // a damaged byte anywhere
            b[random() % b.size()] = uint8_t(random());
            break;
        }
        sample.push_back(b);
    }
    if (const char* dir = std::getenv("VORLANE_SPARSE_CORPUS")) {
        if (DIR* d = opendir(dir)) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::vector<uint8_t> input = ReadFile(std::string(dir) + "/" + e->d_name);
                if (input.size() > 1 && input.size() < (8u << 20))
                    sample.emplace_back(input.begin() + 1, input.end()); // the fuzzer's first byte
                if (sample.size() > 1000) break;
            }
            closedir(d);
        }
    }
    return sample;
}

class SparseAgainstSimg2img : public VorlaneTest {};

TEST_F(SparseAgainstSimg2img, EitherFailureOrTheBytesOfSimg2img) {
    if (!HaveTool("simg2img")) GTEST_SKIP() << "simg2img (android-sdk-libsparse-utils) missing";
    const std::string in = HomePath("in.simg"), out = HomePath("out.raw");
    int successes = 0;
    const std::vector<std::vector<uint8_t>> sample = Sample();
    for (size_t n = 0; n < sample.size(); ++n) {
        const std::vector<uint8_t>& input = sample[n];
        FakeItem item;
        item.data = input;
        FakeCard card;
        card.sectors = kCardSectors;
        Decoder64Table decoder = FakeDecoder();
        CardDeviceTable table = FakeCardTable();
        const int rc = sarnet::BurnSparseBuffered(&card, nullptr, &item, &decoder, 0, &table, 4096);
        WriteFile(in, input);
        std::remove(out.c_str());
        std::string log;
        const bool toolOk = RunCommand("simg2img '" + in + "' '" + out + "'", &log) == 0;
        uint64_t expandedBytes = 0;
        const auto reference =
            ReferenceExpand(input.data(), input.size(), 0, kCardSectors, &expandedBytes);
        if (reference) {
            ASSERT_TRUE(toolOk) << "input " << n << ": the reference expands what simg2img refuses";
            EXPECT_EQ(Flatten(*reference, expandedBytes), ReadFile(out)) << "input " << n;
        }
        if (rc != 0) continue;
        ++successes;
        ASSERT_TRUE(toolOk) << "input " << n << ": expanded what simg2img refuses\n" << log;
        const std::vector<uint8_t> raw = ReadFile(out);
        EXPECT_EQ(Flatten(card.written, raw.size()), raw) << "input " << n;
        for (const auto& written : card.written)
            EXPECT_LT(written.first * 512, raw.size())
                << "input " << n << ": written past the image";
    }
    EXPECT_GE(successes, 4); // the sound seeds at least
}

} // namespace
} // namespace vorlane::test
