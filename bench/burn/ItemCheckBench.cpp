// The image decoder's item check (VerifyImage of Unspool64.so / Unspool32.so,
// called through its table as the engine does) next to zlib's crc32 over the
// same number of bytes read from the same file with pread. The runs are
// interleaved (decoder, zlib, decoder, zlib, ...) because the machine is
// shared; the median of the per-pair ratios is printed.
//
//   item_check_bench [--runs N] [--bytes N] [--module-dir DIR] IMAGE
//
// --bytes defaults to the file size; pass the sum of the item sizes
// (`vorlane-img list`) to compare exactly the bytes the check reads. Output
// (one `key value` per line, for scripts):
//   bytes N / decoder_s S / zlib_s S / ratio R   (R = zlib time / decoder time)
// Exit codes: 0 done, 1 the decoder or image could not be opened or the
// check failed, 2 bad arguments.
#include "Interfaces.h"
#include "PluginCenter.h"
#include "ServiceTables.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both decoders have VerifyImage in slot 6 and OpenImage/CloseImage in 0/5.
struct Decoder {
    void* (*open)(const char*) = nullptr;
    int (*close)(void*) = nullptr;
    int (*verify)(void*, char*, uint32_t) = nullptr;
};

bool LoadDecoder(const std::string& dir, const char* file, const char* iid, Decoder* out) {
    const std::string path = dir + "/" + file;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "item_check_bench: %s\n", dlerror());
        return false;
    }
    auto get = reinterpret_cast<GetInterfaceFn>(dlsym(library, "GetInterface"));
    const void* table = get ? get(iid) : nullptr;
    if (!table) return false;
    if (std::strcmp(iid, VORLANE_IID_DECODER64) == 0) {
        auto t = static_cast<const Decoder64Table*>(table);
        *out = {t->OpenImage, t->CloseImage, t->VerifyImage};
    } else {
        auto t = static_cast<const Decoder32Table*>(table);
        *out = {t->OpenImage, t->CloseImage, t->VerifyImage};
    }
    return out->open && out->close && out->verify;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "item_check_bench: %s\n"
                 "usage: item_check_bench [--runs N] [--bytes N] [--module-dir DIR] IMAGE\n",
                 why);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    uint64_t bytes = 0;
    std::string moduleDir;
    if (const char* env = std::getenv("VORLANE_MODULE_DIR")) moduleDir = env;
    if (moduleDir.empty()) moduleDir = ITEM_CHECK_BENCH_MODULE_DIR;
    const char* image = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--runs" || a == "--bytes" || a == "--module-dir") && i + 1 < argc) {
            const char* v = argv[++i];
            if (a == "--runs")
                runs = std::atoi(v);
            else if (a == "--bytes")
                bytes = std::strtoull(v, nullptr, 10);
            else
                moduleDir = v;
        } else if (!a.empty() && a[0] != '-' && !image) {
            image = argv[i];
        } else {
            return Usage(("unexpected argument " + a).c_str());
        }
    }
    if (!image) return Usage("an IMAGE is needed");
    if (runs < 1 || runs > 1000) return Usage("--runs is 1 ... 1000");

    const int fd = open(image, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "item_check_bench: %s: %s\n", image, std::strerror(errno));
        return 1;
    }
    if (bytes == 0 || bytes > uint64_t(st.st_size)) bytes = uint64_t(st.st_size);

    // The 64-bit decoder reads version 2 images, the 32-bit one version 1.
    Decoder decoder;
    void* handle = nullptr;
    const char* used = nullptr;
    for (auto [file, iid] : {std::pair{"Unspool64.so", VORLANE_IID_DECODER64},
                             std::pair{"Unspool32.so", VORLANE_IID_DECODER32}}) {
        if (LoadDecoder(moduleDir, file, iid, &decoder) && (handle = decoder.open(image))) {
            used = file;
            break;
        }
    }
    if (!handle) {
        std::fprintf(stderr, "item_check_bench: no decoder in %s opens %s\n", moduleDir.c_str(),
                     image);
        return 1;
    }

    constexpr size_t kBuffer = 4u << 20;
    std::vector<uint8_t> buffer(kBuffer);
    auto zlibPass = [&]() -> bool {
        uLong crc = crc32(0, nullptr, 0);
        for (uint64_t done = 0; done < bytes;) {
            const size_t want = size_t(std::min<uint64_t>(kBuffer, bytes - done));
            const ssize_t n = pread(fd, buffer.data(), want, off_t(done));
            if (n <= 0) return false;
            crc = crc32(crc, buffer.data(), uInt(n));
            done += uint64_t(n);
        }
        volatile uLong sink = crc; // keep the loop
        (void)sink;
        return true;
    };
    auto decoderPass = [&]() -> bool {
        char reason[512];
        const int rc = decoder.verify(handle, reason, sizeof reason);
        if (rc != 0) std::fprintf(stderr, "item_check_bench: VerifyImage %d: %s\n", rc, reason);
        return rc == 0;
    };

    // One untimed pass of each puts the file in the page cache and the code
    // in the instruction cache.
    if (!zlibPass() || !decoderPass()) return 1;
    std::vector<double> tDecoder, tZlib, ratios;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        if (!decoderPass()) return 1;
        tDecoder.push_back(Seconds(t0));
        t0 = Clock::now();
        if (!zlibPass()) return 1;
        tZlib.push_back(Seconds(t0));
        ratios.push_back(tZlib.back() / tDecoder.back());
    }
    decoder.close(handle);
    close(fd);
    std::printf("decoder %s\nbytes %llu\ndecoder_s %.6f\nzlib_s %.6f\nratio %.3f\n", used,
                static_cast<unsigned long long>(bytes), Median(tDecoder), Median(tZlib),
                Median(ratios));
    return 0;
}
