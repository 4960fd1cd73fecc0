#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "restricted_child.h"
#include "temp_dir.h"
#include "stdlib_files.h"
#include "test_stdlib_fixture.h"

namespace {

struct FilesVm : NativeVm {
    FilesVm() {
        EXPECT_EQ(stdlibFiles(m), 0);
        base = th()->top;
    }
};

Value I(int32_t n) { return valueFromInt(n); }

// How many MiB fn adds to the peak memory of a child that runs it (255 at
// most; 255 too when the child does not end normally or fn fails).
template <typename Fn>
int peakGrowthMib(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);   // the peak starts at what the child holds
        bool ok = fn();
        getrusage(RUSAGE_SELF, &after);
        long mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
        _exit(!ok || mib > 255 ? 255 : (int)mib);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
    return WEXITSTATUS(status);
}

struct PathCase {
    const char* native;
    std::vector<const char*> args;   // nullptr is nil
    const char* expected;            // show() of the result
};

}  // namespace

// The path model's rules as the natives see them, with the current directory
// /home/u/: reverse solidus, folding, refusal above the root, the kinds of
// path, "C:/" as absolute, and the current directory of the model only.
TEST(StdlibFiles, PathTables) {
    FilesVm vm;
    ASSERT_EQ(show(vm.call("setcurrentdir", {vm.str("/home/u/")})), "1");
    const std::vector<PathCase> cases = {
        {"realpath", {"a\\b.txt"}, "\"/home/u/a/b.txt\""},
        {"realpath", {"../x"}, "\"/home/x\""},
        {"realpath", {"../../../x"}, "nil"},
        {"realpath", {"d/"}, "\"/home/u/d/\""},
        {"realpath", {""}, "\"/home/u/\""},
        {"realpath", {"C:/data/f"}, "\"C:/data/f\""},
        {"realpath", {"/a/./b/../c"}, "\"/a/./b/../c\""},   // absolute: used as it is
        {"realpath", {"a/./b/../../c/"}, "\"/home/u/c/\""},
        {"realpath", {"x/.."}, "\"/home/u/x/..\""},           // a trailing "/.." stays
        {"realpath", {nullptr}, "nil"},
        // A file path must not end with "/": nil (refused) is not -1 (failed).
        {"filedelete", {"d/"}, "nil"},
        {"filedelete", {""}, "nil"},
        {"dirdelete", {"d/"}, "nil"},
        {"fileinfo_timewrite", {"d/"}, "nil"},
        // No reverse solidus conversion and no kind for fullpath.
        {"fullpath", {"a\\b"}, "\"/home/u/a\\\\b\""},
        {"fullpath", {"x/../y/"}, "\"/home/u/y/\""},
        {"fullpath", {"/abs/../z"}, "\"/abs/../z\""},
        {"fullpath", {"../../../q"}, "nil"},
        {"fullpath", {""}, "\"/home/u/\""},
        {"dirfrompath", {"a/b/c.txt"}, "\"a/b/\""},
        {"dirfrompath", {"c.txt"}, "\"\""},
        {"dirfrompath", {"/x"}, "\"/\""},
        {"dirfrompath", {""}, "\"\""},
        {"dirfrompath", {"a\\b"}, "\"\""},
        {"dirfrompath", {nullptr}, "nil"},
        {"copyfile", {"a", "b"}, "nil"},
        {"userdir", {}, "nil"},   // this VM was made without one
        {"setcurrentdir", {"sub"}, "0"},
        {"setcurrentdir", {"../../../../"}, "0"},
        {"getcurrentdir", {}, "\"/home/u/\""},
        {"setcurrentdir", {"sub/"}, "1"},
        {"getcurrentdir", {}, "\"/home/u/sub/\""},
        {"setcurrentdir", {"..\\v/"}, "1"},
        {"getcurrentdir", {}, "\"/home/u/v/\""},
        {"setcurrentdir", {""}, "1"},
        {"getcurrentdir", {}, "\"/home/u/v/\""},
        {"setcurrentdir", {nullptr}, "nil"},
        {"setcurrentdir", {"C:/w/"}, "1"},
        {"getcurrentdir", {}, "\"C:/w/\""},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const PathCase& c = cases[i];
        std::vector<Value> args;
        for (const char* a : c.args) args.push_back(a ? vm.str(a) : NIL);
        EXPECT_EQ(show(vm.call(c.native, args)), c.expected) << c.native << " case " << i;
        vm.reset();
    }
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_NE(std::string(cwd), "/home/u") << "the process's directory is not changed";
}

// A NUL byte inside a path is refused with each native's failure result, and
// touches nothing: C would have cut "a.txt\0.bak" to "a.txt".
TEST(StdlibFiles, PathsWithNulAreRefused) {
    FilesVm vm;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    dir.write("a.txt", "keep");
    mkdir((dir.path + "d").c_str(), 0777);
    std::string nul = dir.path + std::string("a.txt\0.bak", 10);
    std::string nulDir = dir.path + std::string("d\0x", 3);
    const std::vector<std::pair<const char*, std::vector<Value>>> cases = {
        {"load", {vm.str(nul)}},           {"filesign", {vm.str(nul)}},         {"filesize", {vm.str(nul)}},
        {"fileOpenR", {vm.str(nul)}},      {"fileOpenW", {vm.str(nul)}},        {"fileOpenA", {vm.str(nul)}},
        {"filedelete", {vm.str(nul)}},     {"dirdelete", {vm.str(nulDir)}},     {"realpath", {vm.str(nul)}},
        {"fullpath", {vm.str(nul)}},       {"fileinfo_timewrite", {vm.str(nul)}},
        {"fileset_timewrite", {vm.str(nul), I(5)}},
        {"listoffiles", {vm.str(dir.path + std::string("\0/", 2))}},
        {"listofsubdir", {vm.str(dir.path + std::string("\0/", 2))}},
    };
    for (auto& [native, args] : cases) EXPECT_EQ(show(vm.call(native, args)), "nil") << native;
    EXPECT_EQ(show(vm.call("save", {vm.str("gone"), vm.str(nul)})), "-1");
    EXPECT_EQ(show(vm.call("append", {vm.str("gone"), vm.str(nul)})), "-1");
    EXPECT_EQ(show(vm.call("setcurrentdir", {vm.str(nulDir + "/")})), "0");
    std::ifstream in(dir.path + "a.txt");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    struct stat info;
    EXPECT_EQ(stat((dir.path + "d").c_str(), &info), 0);
    EXPECT_EQ(stat((dir.path + "a.txt").c_str(), &info), 0);
    EXPECT_NE(info.st_mtime, 5);
}

// Closing a File or losing the last reference to it detaches it from the log
// channel first; nothing is ever written through a freed record.
TEST(StdlibFiles, LogFilesAreDetachedWhenReleased) {
    FilesVm vm;
    TempDir dir;
    Value f = vm.call("fileOpenW", {vm.str(dir.path + "user.log")});
    ASSERT_NE(_fileGet(f), nullptr);
    EXPECT_EQ(vm.call("echouserfile", {f}), f);
    EXPECT_EQ(vm.term->userFile, _fileGet(f));
    termWrite(vm.term, LOG_USER, "one\n", 4);
    vm.call("fileClose", {f});
    EXPECT_EQ(_fileGet(f), nullptr);
    EXPECT_EQ(vm.term->userFile, nullptr);
    EXPECT_EQ(show(vm.call("fileGetc", {f})), "nil");
    EXPECT_EQ(show(vm.call("fileClose", {f})), "0");
    vm.reset();

    // Replaced as the system log and dropped: the collector closes it.
    Value g = vm.call("fileOpenW", {vm.str(dir.path + "sys.log")});
    vm.call("echosystemfile", {g});
    EXPECT_EQ(vm.term->sysFile, _fileGet(g));
    vm.call("echosystemfile", {NIL});
    EXPECT_EQ(vm.term->sysFile, nullptr);
    termSetlogsysfile(vm.term, vm.log);   // the fixture's log again, to see the collector's line
    vm.reset();
    memoryFullGC(vm.m);
    memoryFullGC(vm.m);
    std::string log = vm.logText();
    size_t first = log.find("Forget file");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Forget file", first + 1), std::string::npos) << log;
    std::ifstream in(dir.path + "user.log");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "one\n");
}

// Long inputs under the collector (stress mode collects at every
// allocation): a listing of thousands of entries, whole-file loads, the open
// natives and fileRead of more than is there.
TEST(StdlibFiles, LongInputsUnderCollection) {
    FilesVm vm;
    TempDir dir;
    const int entries = 3000;
    for (int i = 0; i < entries; i++) {
        int fd = open((dir.path + "f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 13 + i / 251);
    dir.write("big.bin", big);
    std::string prefix = dir.path;
    Value files = vm.call("listoffiles", {vm.str(prefix)});
    std::vector<Value> items = listItems(files);
    ASSERT_EQ(items.size(), (size_t)entries + 1);
    for (Value v : items) ASSERT_EQ(bytesOf(v).rfind(prefix, 0), 0u);
    EXPECT_EQ(show(vm.call("listofsubdir", {vm.str(prefix)})), "nil");
    EXPECT_EQ(bytesOf(vm.call("load", {vm.str(prefix + "big.bin")})), big);
    Value f = vm.call("fileOpenR", {vm.str(prefix + "big.bin")});
    EXPECT_EQ(bytesOf(vm.call("fileRead", {f, I(1000)})), big.substr(0, 1000));
    // n only bounds the read: far more than the file holds is not allocated.
    EXPECT_EQ(bytesOf(vm.call("fileRead", {f, I((1 << 30) - 1)})), big.substr(1000));
    EXPECT_EQ(show(vm.call("fileRead", {f, I(1)})), "nil");
    Value w = vm.call("fileOpenW", {vm.str(prefix + "copy.bin")});
    EXPECT_EQ(show(vm.call("fileWrite", {w, vm.str(big)})), "0");
    vm.call("fileClose", {w});
    EXPECT_EQ(show(vm.call("filesize", {vm.str(prefix + "copy.bin")})), std::to_string(big.size()));
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}

// Sizes a VM integer cannot hold give nil, not a wrapped number; content
// past the longest string gives nil without being read (sparse files).
TEST(StdlibFiles, SizesBeyondTheIntegers) {
    FilesVm vm;
    TempDir dir;
    auto sparse = [&](const char* name, int64_t size) {
        int fd = open((dir.path + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate64(fd, size), 0);
        close(fd);
    };
    sparse("below", (1 << 30) - 1);
    sparse("at", 1 << 30);
    sparse("huge", BINARY_MAX_LENGTH + 1);
    sparse("3g", 3LL << 30);
    sparse("past4g", (5LL << 30) + 3);   // cut to 32 bits: 1 GiB + 3
    EXPECT_EQ(show(vm.call("filesize", {vm.str(dir.path + "below")})), std::to_string((1 << 30) - 1));
    EXPECT_EQ(show(vm.call("filesize", {vm.str(dir.path + "at")})), "nil");
    EXPECT_EQ(show(vm.call("filesize", {vm.str(dir.path + "huge")})), "nil");
    EXPECT_EQ(show(vm.call("filesize", {vm.str(dir.path + "3g")})), "nil");
    EXPECT_EQ(show(vm.call("filesize", {vm.str(dir.path + "past4g")})), "nil");
    // Not read at all: reading would take 1 GiB (and seconds).
    EXPECT_LT(peakGrowthMib([&] {
                  return vm.call("load", {vm.str(dir.path + "at")}) == NIL &&
                         vm.call("load", {vm.str(dir.path + "huge")}) == NIL;
              }),
              64);
    EXPECT_EQ(show(vm.call("filesize", {vm.str(dir.path.substr(0, dir.path.size() - 1))})), "nil");

    // A stream without end stops one byte past the limit instead of taking
    // all memory; content of exactly the limit is whole.
    File* file = fileCreate(vm.paths);
    int64_t size = -1;
    ASSERT_EQ(fileOpenread(file, "/dev/zero"), 0);
    EXPECT_EQ(fileGetcontentUpto(file, &size, 100000), nullptr);
    dir.write("exact", std::string(5000, 'x'));
    ASSERT_EQ(fileOpenread(file, (dir.path + "exact").c_str()), 0);
    char* content = fileGetcontentUpto(file, &size, 5000);
    EXPECT_NE(content, nullptr);
    EXPECT_EQ(size, 5000);
    std::free(content);
    ASSERT_EQ(fileOpenread(file, (dir.path + "exact").c_str()), 0);
    EXPECT_EQ(fileGetcontentUpto(file, &size, 4999), nullptr);
    fileDelete(file);
}
