// The engine tests' stand-in card-functions library (FakeCardFun.cpp), put
// in place of the real one in a module directory of the test's own.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vorlane::test {

enum class FakeLibrary { Ready, RealLoaded, Failed };

// Makes `root`/modules hold links to every module of `real` except
// VorlaneCardFun.so, which is the stand-in, and points VORLANE_MODULE_DIR
// at it. RealLoaded when this process has already loaded the real library
// (a test then skips: ctest runs each test in its own process).
inline FakeLibrary UseFakeCardFun(const std::string& real, const std::string& root) {
    if (dlopen((real + "/VorlaneCardFun.so").c_str(), RTLD_NOW | RTLD_NOLOAD))
        return FakeLibrary::RealLoaded;
    const std::string modules = root + "/modules";
    if (mkdir(modules.c_str(), 0755) != 0) return FakeLibrary::Failed;
    DIR* dir = opendir(real.c_str());
    if (!dir) return FakeLibrary::Failed;
    bool linked = true;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] == '.' || name == "VorlaneCardFun.so") continue;
        linked =
            linked && symlink((real + "/" + name).c_str(), (modules + "/" + name).c_str()) == 0;
    }
    closedir(dir);
    if (!linked || symlink(ENGINE_FAKE_CARDFUN, (modules + "/VorlaneCardFun.so").c_str()) != 0)
        return FakeLibrary::Failed;
    setenv("VORLANE_MODULE_DIR", modules.c_str(), 1);
    return FakeLibrary::Ready;
}

} // namespace vorlane::test
