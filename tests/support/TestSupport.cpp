/*
 * Sets up the shared test scaffolding: temporary directories under TMPDIR or /tmp, whole-file
 * reads and writes, CRC-32, seeded random bytes, little-endian field helpers and shell commands
 * with captured output. Capture installs itself as the debug hook and the message-box handler for
 * its whole lifetime. It records every call under one mutex and answers each box with m_answer.
 * VorlaneTest gives each test a fresh root with home and cards subdirectories and points the
 * VORLANE_* variables there. It refreshes the drives and clears the capture before the test body
 * runs, and it deletes the root afterwards unless a failing test asked to keep it. PluginCenter
 * opens Hubrix.so once, and LoadTable registers plugins through the table it gets from there.
 */
#include "TestSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace vorlane::test {

std::string MakeTempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern goes into a writable,
    // NUL-terminated buffer. An empty TMPDIR counts as unset, so tag "test" gives a directory such
    // as /tmp/vorlane-test-Ab12Cd.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorlane-" + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // An empty string means failure, and SetUp asserts on it.
    if (!mkdtemp(buffer.data())) return "";
    return buffer.data();
}

void RemoveTree(const std::string& path) {
    // Anything shorter than 8 characters or without "/vorlane-" is refused, so rm -rf only runs on
    // paths shaped like MakeTempDir results. The path is single-quoted for the shell.
    if (path.size() < 8 || path.find("/vorlane-") == std::string::npos) return;
    RunCommand("rm -rf '" + path + "'");
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    // One read of the whole file: a byte-wise stream copy of a 64 MiB card
    // takes tens of seconds in the sanitizer build.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // The stream is opened at its end (ate), so tellg is the file size. A failed open returns an
    // empty vector.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Shrinks to the bytes actually read, in case the file got shorter between sizing and reading.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

bool FileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
    // The 256-entry table is built on the first call and reused afterwards.
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Each entry is the CRC of one byte value after eight shift-and-xor steps of the
            // reflected CRC-32 polynomial.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    // Inverting on entry and exit lets calls chain: passing a previous result as crc continues
    // that checksum, and 0 starts a fresh one.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    // The same seed always yields the same bytes. Each byte is the low 8 bits of one mt19937
    // output.
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void PutLE16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Byte i receives bits 8i to 8i+7, so 0x11223344 is stored as 44 33 22 11. There is no bounds
    // check, so b must already hold at+4 bytes.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void PutLE64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int RunCommand(const std::string& command, std::string* output) {
    // stderr is merged into the captured text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    std::string text;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = text;
    // Gives the command's exit code, or -1 when popen fails or the child did not exit normally,
    // for example when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& name) {
    // command -v succeeds only when the shell can resolve the name. Its output is discarded.
    return RunCommand("command -v " + name + " >/dev/null") == 0;
}

Capture::Capture() {
    // Passing this as the context lets the static callbacks reach the instance. The destructor
    // unhooks both callbacks, so no call arrives after destruction.
    VpSetDebugHook(&Capture::OnDebug, this);
    VpSetMessageBoxHandler(&Capture::OnBox, this);
}

Capture::~Capture() {
    VpSetDebugHook(nullptr, nullptr);
    VpSetMessageBoxHandler(nullptr, nullptr);
}

void Capture::OnDebug(const char* text, void* self) {
    auto* c = static_cast<Capture*>(self);
    std::lock_guard<std::mutex> lock(c->m_lock);
    c->m_debug.emplace_back(text);
}

int Capture::OnBox(HWND, const char* text, const char* caption, unsigned type, void* self) {
    auto* c = static_cast<Capture*>(self);
    std::lock_guard<std::mutex> lock(c->m_lock);
    // The box is recorded and answered with m_answer; nothing is shown.
    c->m_boxes.push_back({text, caption, type});
    return c->m_answer;
}

std::vector<std::string> Capture::Debug() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_debug;
}

bool Capture::DebugContains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& line : m_debug)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::vector<Capture::Box> Capture::Boxes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_boxes;
}

void Capture::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_debug.clear();
    m_boxes.clear();
}

void VorlaneTest::SetUp() {
    m_root = MakeTempDir("test");
    ASSERT_FALSE(m_root.empty());
    m_home = m_root + "/home";
    m_cards = m_root + "/cards";
    mkdir(m_home.c_str(), 0755);
    mkdir(m_cards.c_str(), 0755);
    // These overwrite inherited values, so the library under test only sees this test's home and
    // cards directories. VORLANE_MODULE_DIR is set only when absent, which leaves an outside
    // setting in force.
    setenv("VORLANE_HOME", m_home.c_str(), 1);
    setenv("VORLANE_CARDS_DIR", m_cards.c_str(), 1);
    setenv("VORLANE_CARDS_ONLY", "1", 1);
    if (!std::getenv("VORLANE_MODULE_DIR")) setenv("VORLANE_MODULE_DIR", VORLANE_TEST_MODULE_DIR, 1);
    // The drives are refreshed after the environment changes, and the capture is cleared
    // afterwards so the test starts with no recorded output.
    VpDriveRefresh();
    m_capture.Clear();
}

void VorlaneTest::TearDown() {
    const char* keep = std::getenv("VORLANE_KEEP_TEMP");
    // The tree is kept only when VORLANE_KEEP_TEMP is exactly "1" and the test has failed.
    if (!(keep && std::strcmp(keep, "1") == 0 && HasFailure())) RemoveTree(m_root);
}

std::string VorlaneTest::MakeVirtualCard(char letter, uint64_t bytes) {
    std::string path = m_cards + "/" + letter + ".card";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        // ftruncate sizes the card to the requested byte count without writing data. If it fails,
        // the returned path is empty.
        if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) path.clear();
        close(fd);
    }
    VpDriveRefresh();
    return path;
}

std::string VorlaneTest::ModulePath(const std::string& name) const {
    const char* dir = std::getenv("VORLANE_MODULE_DIR");
    return std::string(dir && *dir ? dir : VORLANE_TEST_MODULE_DIR) + "/" + name;
}

const PluginManTable* PluginCenter() {
    // This static lambda runs once per process, so Hubrix.so is opened a single time and stays
    // loaded. A failed dlopen or a missing GetPluginMan leaves nullptr cached for the rest of the
    // run.
    static const PluginManTable* table = [] {
        const char* dir = std::getenv("VORLANE_MODULE_DIR");
        std::string path = std::string(dir && *dir ? dir : VORLANE_TEST_MODULE_DIR) + "/Hubrix.so";
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return static_cast<const PluginManTable*>(nullptr);
        auto get = reinterpret_cast<GetPluginManFn>(dlsym(lib, "GetPluginMan"));
        return get ? get() : nullptr;
    }();
    return table;
}

void* LoadTable(const char* id, const char* file) {
    const PluginManTable* man = PluginCenter();
    if (!man) return nullptr;
    PluginLoadRecord record{};
    // The record starts zeroed and only size-1 bytes are copied, so over-long ids and paths are
    // cut and still end in NUL.
    std::strncpy(record.id, id, sizeof record.id - 1);
    std::strncpy(record.path, file, sizeof record.path - 1);
    if (!man->LoadPlugin(&record)) return nullptr;
    // Gives null when the hub is unavailable or LoadPlugin fails; otherwise whatever interface the
    // hub reports for id.
    return man->GetPluginInterface(id);
}

} // namespace vorlane::test
