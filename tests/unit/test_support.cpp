// The support records: arena, byte buffer, file handle, path model, log channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "buffer.h"
#include "file.h"
#include "filesystem.h"
#include "term.h"

namespace {

// Copies exactly the buffer's size in bytes from its start, so embedded NUL bytes are kept and no
// terminator is needed for the comparison.
std::string bytesOf(ByteBuffer* b) {
    return std::string(bufferGetstart(b), size_t(bufferGetsize(b)));
}

// Reads the whole file in binary mode in 4096-byte chunks; a file that cannot be opened yields the
// text "<missing>", which no expected content in these tests equals.
std::string readAll(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, got);
    fclose(f);
    return text;
}

// Creates or overwrites the file with exactly the bytes of text, embedded NULs included; only a
// failed open is checked.
void writeAll(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// A path model whose current directory is set by hand.
PathModel* modelAt(const char* current) {
    // The model gets no user directory and an empty guid, then its current directory is set by
    // hand; the check expects 1, which filesystemSetcurrentpath gives only for a directory path
    // ending in a separator.
    PathModel* model = filesystemCreate(nullptr, "");
    EXPECT_EQ(filesystemSetcurrentpath(model, current), 1);
    return model;
}

// Takes ownership of a malloc'd string returned by the code under test, frees it and returns a
// copy; a null result becomes "<null>", so a refusal compares as plain text.
std::string take(char* text) {
    if (!text) return "<null>";
    std::string s(text);
    free(text);
    return s;
}

// Callback for nftw that removes each entry as it is visited; a nonzero result from remove stops
// the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Each test gets a fresh directory under /tmp and a path model whose current directory is that
// directory, so relative paths used by the tests land inside it and are removed with it.
class TempDir : public ::testing::Test {
protected:
    std::string dir;   // ends with "/"
    PathModel* model = nullptr;
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable
        // array, not a string literal.
        char name[] = "/tmp/zlk-support-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        // The trailing separator is needed because filesystemSetcurrentpath refuses a path without
        // one, as the step {"x", 0, ...} in SetcurrentpathTakesOnlyDirectories shows.
        dir = std::string(name) + "/";
        model = modelAt(dir.c_str());
    }
    void TearDown() override {
        filesystemDelete(model);
        // FTW_DEPTH visits a directory's entries before the directory itself, so remove finds each
        // directory already empty; FTW_PHYS keeps the walk from following symbolic links out of
        // the tree, and 16 bounds the descriptors nftw keeps open.
        nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    bool isDirectory(const std::string& path) {
        struct stat info;
        // stat follows symbolic links, and any error, such as a missing path, counts as not a
        // directory.
        return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
};

// The empty subclasses give these tests their own suite names while they share the
// temporary-directory setup.
class PathsOnDisk : public TempDir {};
class Files : public TempDir {};
class LogFiles : public TempDir {};

}  // namespace

// ------------------------------------------------------------------ Alloc

TEST(Alloc, BlocksLiveUntilTheArenaIsDeleted) {
    Alloc* alloc = allocCreate();
    ASSERT_NE(alloc, nullptr);
    std::vector<char*> blocks;
    // Each block is filled to its full size, and even the zero-size request must return a non-null
    // pointer.
    for (size_t size : {0, 1, 7, 4096, 100000}) {
        char* block = static_cast<char*>(allocMalloc(alloc, size));
        ASSERT_NE(block, nullptr);
        memset(block, 0x5a, size);
        blocks.push_back(block);
    }
    // Reads the last byte of the 4096-byte block, which must still hold the fill after the
    // 100000-byte allocation that followed it.
    EXPECT_EQ(blocks[3][4095], 0x5a);
    allocDelete(alloc);   // the leak checker sees anything not freed
    // A null arena is accepted by allocDelete.
    allocDelete(nullptr);
}

TEST(Alloc, PackedBlocksAndReset) {
    Alloc* alloc = allocCreate();
    // Enough small blocks for chunks of every size, and large ones of their own.
    std::vector<int*> blocks;
    for (int i = 0; i < 300000; i++) {
        // Every 5000th request (i = 0, 5000, ...) asks for 200000 bytes, and the others cycle
        // through 4 to 43 bytes: i = 1 asks for 5 and i = 40 for 4. Each packed block must be
        // pointer-aligned.
        int* block = static_cast<int*>(allocMallocPacked(alloc, i % 5000 == 0 ? 200000 : 4 + i % 40));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(void*), 0u);
        *block = i;
        blocks.push_back(block);
    }
    // This second pass runs after all 300000 allocations, so a block that overlapped a later one
    // would have lost its value.
    for (int i = 0; i < 300000; i++) ASSERT_EQ(*blocks[size_t(i)], i);
    // Unlike the packed blocks, allocMalloc must return memory aligned for any standard type, even
    // for a single byte.
    char* aligned = static_cast<char*>(allocMalloc(alloc, 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % alignof(std::max_align_t), 0u);
    // After each reset the arena must still serve a packed block whose full 100 bytes can be
    // written; anything the resets leave unreleased shows up at allocDelete.
    for (int round = 0; round < 3; round++) {
        allocReset(alloc);
        char* block = static_cast<char*>(allocMallocPacked(alloc, 100));
        ASSERT_NE(block, nullptr);
        memset(block, round, 100);
    }
    allocDelete(alloc);   // the leak checker sees anything not freed
}

// ------------------------------------------------------------------ ByteBuffer

TEST(Buffer, PrependAndLargeGrowth) {
    ByteBuffer* b = bufferCreate();
    const int n = 3 << 20;   // past the size where buffers get pages of their own
    // i * 7 is cut to a byte when stored, which gives a pattern that changes from one byte to the
    // next.
    for (int i = 0; i < n; i++) bufferAddchar(b, i * 7);
    bufferPrepend(b, "xyz", 3);
    // A null source with length 0 must leave the buffer unchanged, as the size check below
    // confirms.
    bufferPrepend(b, nullptr, 0);
    ASSERT_EQ(bufferGetsize(b), n + 3);
    EXPECT_EQ(std::string(bufferGetstart(b), 3), "xyz");
    // Samples every 4099th byte after the 3-byte prefix; each must have moved up by exactly 3
    // positions.
    for (int i = 0; i < n; i += 4099) ASSERT_EQ(b->data[3 + i], char(i * 7)) << i;
    EXPECT_EQ(b->data[3 + n - 1], char((n - 1) * 7));
    bufferDelete(b);
}

TEST(Buffer, AddcharDoublesOnlyWhenFull) {
    ByteBuffer* b = bufferCreate();
    EXPECT_EQ(b->capacity, 128);
    // bufferAddchar returns the index where the byte was stored, here 0 through 127.
    for (int i = 0; i < 128; i++) EXPECT_EQ(bufferAddchar(b, i), i);
    EXPECT_EQ(b->capacity, 128);   // byte appends may fill it exactly
    // The 129th byte finds the buffer full, so the capacity doubles to 256 before the byte is
    // stored at index 128.
    EXPECT_EQ(bufferAddchar(b, 0xff), 128);
    EXPECT_EQ(b->capacity, 256);
    for (int i = 0; i < 128; i++) ASSERT_EQ((unsigned char)b->data[i], i);
    EXPECT_EQ((unsigned char)b->data[128], 0xff);
    bufferDelete(b);
}

TEST(Buffer, AddstrKeepsASpareByte) {
    struct Case {
        int before, length, capacity;
    } cases[] = {
        {100, 27, 128},    // ends at 127: one spare byte left
        {100, 28, 256},    // would fill 128 exactly: grows already
        {128, 0, 256},     // full after byte appends: even an empty append grows
        {0, 1000, 1024},   // several doublings at once
        {0, 0, 128},
    };
    // bufferAddstr doubles the capacity until size plus length is below it. For example, 100 + 28
    // = 128 is not below 128, so the capacity becomes 256, and 0 + 1000 passes 128, 256 and 512
    // before stopping at 1024.
    for (const Case& c : cases) {
        ByteBuffer* b = bufferCreate();
        for (int i = 0; i < c.before; i++) bufferAddchar(b, 'a');
        std::string text(size_t(c.length), 'z');
        bufferAddstr(b, text.data(), c.length);
        EXPECT_EQ(b->capacity, c.capacity) << c.before << "+" << c.length;
        // The content must be the bytes added by bufferAddchar followed by the appended text,
        // whatever growth took place.
        EXPECT_EQ(bytesOf(b), std::string(size_t(c.before), 'a') + text);
        bufferDelete(b);
    }
}

TEST(Buffer, IntegersAndJumpsAreLittleEndian) {
    ByteBuffer* b = bufferCreate();
    // 0x01020304 is stored lowest byte first, as 04 03 02 01.
    bufferAddint(b, 0x01020304);
    bufferAddstr(b, "xy", 2);
    EXPECT_EQ(bufferGetsize(b), 6);
    // At position 6 the target 10 is stored as 10 - 6 = 4, followed by -2 as fe ff ff ff, which
    // makes 14 bytes in all.
    bufferAddjump(b, 10);   // counts from the start of its own field
    bufferAddint(b, -2);
    EXPECT_EQ(bytesOf(b), std::string("\x04\x03\x02\x01xy\x04\0\0\0\xfe\xff\xff\xff", 14));

    // Target 0 seen from field position 6 gives 0 - 6 = -6, stored as fa ff ff ff; the int at 0
    // becomes 00 00 00 80, and byte 4 changes from 'x' to 'Q'.
    bufferSetjump(b, 6, 0);   // a backward jump
    bufferSetint(b, 0, int32_t(0x80000000));
    bufferSetchar(b, 4, 'Q');
    EXPECT_EQ(bytesOf(b), std::string("\0\0\0\x80Qy\xfa\xff\xff\xff\xfe\xff\xff\xff", 14));

    // Positions outside the content are ignored instead of corrupting memory.
    bufferSetint(b, 12, 7);
    bufferSetint(b, -1, 7);
    bufferSetjump(b, 1 << 30, 0);
    bufferSetchar(b, 14, 1);
    // Offset 12 is refused even though it starts inside the content, because its four bytes would
    // reach index 15, past size 14. The character write at 14, one past the last byte, is refused
    // too, so the content is unchanged.
    EXPECT_EQ(bytesOf(b), std::string("\0\0\0\x80Qy\xfa\xff\xff\xff\xfe\xff\xff\xff", 14));
    bufferDelete(b);
}

TEST(Buffer, PrintfAppendsAndLeavesTheTerminator) {
    ByteBuffer* b = bufferCreate();
    // bufferPrintf returns the buffer's new size: 5 after "42-ok" and 6 after "!".
    EXPECT_EQ(bufferPrintf(b, "%d-%s", 42, "ok"), 5);
    EXPECT_EQ(bufferPrintf(b, "!"), 6);
    // STREQ relies on the NUL that bufferPrintf leaves after the content.
    EXPECT_STREQ(b->data, "42-ok!");

    // The text must fit below capacity - size - 1: 121 bytes at size 6 do not.
    ByteBuffer* edge = bufferCreate();
    // 126 bytes at size 0 are below 128 - 0 - 1 = 127, so the capacity stays 128.
    bufferPrintf(edge, "%s", std::string(126, 'a').c_str());
    EXPECT_EQ(edge->capacity, 128);
    // One byte at size 126 is not below 128 - 126 - 1 = 1, so the buffer doubles even though the
    // content and its terminator would have fit in 128.
    bufferPrintf(edge, "b");
    EXPECT_EQ(edge->capacity, 256);
    EXPECT_EQ(bytesOf(edge), std::string(126, 'a') + "b");
    // The terminator sits at index 127, right after the 127 bytes of content.
    EXPECT_EQ(edge->data[127], 0);
    bufferDelete(edge);

    std::string longText(100000, 'q');
    // A distinct byte in the middle shows that the whole argument was copied, not a truncated or
    // repeated part.
    longText[5000] = 'X';
    EXPECT_EQ(bufferPrintf(b, "<%s>", longText.c_str()), 6 + 100002);
    // The size reaches 6 + 100002 = 100008. The first doubling of 128 above that is 131072,
    // because 65536 would be too small.
    EXPECT_EQ(b->capacity, 131072);
    EXPECT_EQ(bytesOf(b), "42-ok!<" + longText + ">");
    // The terminator also follows the long text, at data[size], inside the grown capacity.
    EXPECT_EQ(b->data[b->size], 0);

    // A buffer filled exactly by byte appends still takes formatted text.
    ByteBuffer* full = bufferCreate();
    for (int i = 0; i < 128; i++) bufferAddchar(full, '.');
    // The buffer has no room left, yet the five formatted bytes are appended, giving size 133 with
    // a NUL at index 133.
    EXPECT_EQ(bufferPrintf(full, "%05d", 7), 133);
    EXPECT_EQ(bytesOf(full), std::string(128, '.') + "00007");
    EXPECT_EQ(full->data[133], 0);
    bufferDelete(full);
    bufferDelete(b);
}

TEST(Buffer, CutReinitAndPointers) {
    ByteBuffer* b = bufferCreate();
    bufferAddstr(b, "abcdef", 6);
    // A cut to a length above the size, or to a negative length, changes nothing, because
    // bufferCut only shortens.
    bufferCut(b, 8);
    bufferCut(b, -1);
    EXPECT_EQ(bufferGetsize(b), 6);
    bufferCut(b, 2);
    EXPECT_EQ(bytesOf(b), "ab");
    int anchor = 0;
    bufferAddpnt(b, &anchor);
    void* back;
    // bufferAddpnt stores the raw bytes of the pointer; memcpy reads them back because offset 2
    // need not be aligned for a pointer.
    memcpy(&back, b->data + 2, sizeof(back));
    EXPECT_EQ(back, &anchor);
    for (int i = 0; i < 300; i++) bufferAddchar(b, i);
    // bufferReinit empties the buffer but keeps its storage, whose capacity the extra 300 bytes
    // had grown from 128 to 512.
    bufferReinit(b);
    EXPECT_EQ(bufferGetsize(b), 0);
    EXPECT_EQ(b->capacity, 512);
    bufferDelete(b);
    // A null buffer is accepted by bufferDelete.
    bufferDelete(nullptr);
}

// ------------------------------------------------------------------ PathModel

TEST(Paths, ResolveAgainstTheCurrentDirectory) {
    PathModel* model = modelAt("/home/u/");
    // Backslashes become slashes, and a relative path is appended to the current directory and
    // folded. PATH_FILE refuses a trailing separator and PATH_DIRECTORY requires one, except for
    // the empty path; PATH_ANY takes both. A path starting with / or a drive such as C:/ is
    // converted but not folded. For example, "a/b/../../../.." becomes /home/u/a/b/../../../..,
    // which folds to /home/u/a/../../.., then /home/u/../.., then /home/..; the last ".." stays
    // because no separator follows it.
    struct Case {
        int mode;
        const char* path;
        const char* expected;   // nullptr: refused
    } cases[] = {
        {PATH_FILE, "a\\b.txt", "/home/u/a/b.txt"},
        {PATH_FILE, "../x", "/home/x"},
        {PATH_FILE, "../../x", "/x"},
        {PATH_FILE, "../../../x", nullptr},
        {PATH_FILE, "x/../../../../y", nullptr},
        {PATH_FILE, "x/../../../y", "/y"},
        {PATH_FILE, "d/", nullptr},
        {PATH_DIRECTORY, "d/", "/home/u/d/"},
        {PATH_DIRECTORY, "d", nullptr},
        {PATH_ANY, "d", "/home/u/d"},
        {PATH_ANY, "d\\", "/home/u/d/"},
        {PATH_FILE, "C:/data/f", "C:/data/f"},
        {PATH_FILE, "C:\\data\\..\\f", "C:/data/../f"},   // absolute: not cleaned
        {PATH_FILE, "/abs/./x/../y", "/abs/./x/../y"},
        {PATH_FILE, "C:", "/home/u/C:"},
        {PATH_FILE, "./a/./b/./c", "/home/u/a/b/c"},
        {PATH_FILE, "a/./../b", "/home/u/b"},
        {PATH_FILE, "a/b/c/../../d", "/home/u/a/d"},
        {PATH_FILE, "a/.", "/home/u/a/."},   // trailing "/." and "/.." stay
        {PATH_FILE, "a/..", "/home/u/a/.."},
        {PATH_FILE, "..", "/home/u/.."},
        {PATH_FILE, "a/b/../../../..", "/home/.."},
        {PATH_FILE, "../../..", nullptr},   // would end above the root
        {PATH_FILE, "...", "/home/u/..."},
        {PATH_FILE, "a/.../b", "/home/u/a/.../b"},
        {PATH_FILE, "", nullptr},
        {PATH_DIRECTORY, "", "/home/u/"},
        {PATH_ANY, "", "/home/u/"},
        {PATH_FILE, "./", nullptr},
        {PATH_DIRECTORY, "./", "/home/u/"},
        {PATH_DIRECTORY, "../../", "/"},
        {PATH_DIRECTORY, "../../../", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(take(filesystemGetrealpath(model, c.path, c.mode)),
                  c.expected ? c.expected : "<null>")
            << "mode " << c.mode << " path " << c.path;
    }
    // A null path is refused in any mode.
    EXPECT_EQ(filesystemGetrealpath(model, nullptr, PATH_ANY), nullptr);
    // filesystemGetfullpath converts separators and resolves against the current directory like
    // the calls above, but takes no mode.
    EXPECT_EQ(take(filesystemGetfullpath(model, "q\\r")), "/home/u/q/r");
    filesystemDelete(model);
}

TEST(Paths, NothingClimbsAboveTheRoot) {
    PathModel* model = modelAt("/");
    for (const char* path : {"a/../../x", "..", "../x", "a/b/../../..", "./../x", "a/./../.."})
        EXPECT_EQ(filesystemGetrealpath(model, path, PATH_ANY), nullptr) << path;
    EXPECT_EQ(take(filesystemGetrealpath(model, "a/..", PATH_ANY)), "/a/..");
    EXPECT_EQ(take(filesystemGetrealpath(model, "a/../x", PATH_ANY)), "/x");
    // filesystemCleanfullpath takes an already absolute path; the strdup copy is handed to it, and
    // only the text it returns is freed here.
    EXPECT_EQ(take(filesystemCleanfullpath(model, strdup("/a/b/../c"))), "/a/c");
    EXPECT_EQ(take(filesystemCleanfullpath(model, strdup("/./../x"))), "<null>");
    EXPECT_EQ(filesystemCleanfullpath(model, nullptr), nullptr);
    filesystemDelete(model);
}

namespace {

// The folding exactly as described: whole rounds from the start until nothing changes.
std::string foldByRounds(std::string p, bool& refused) {
    // Each round scans from the start, removes the first "/./" (keeping its slash) or the first
    // "/../" together with the component before it, and then starts over. A leading "/../" at any
    // round, or a result of exactly "/..", is a refusal. For example, "/a/b/../c" loses "/b/.." in
    // one round and ends as "/a/c".
    refused = false;
    for (;;) {
        if (p.compare(0, 4, "/../") == 0) {
            refused = true;
            return "";
        }
        // Holds the slash that starts the current component, so a "/../" erases from there through
        // the third character of its own match.
        size_t last = 0;
        bool changed = false;
        for (size_t i = 0; i < p.size() && !changed; i++) {
            if (p[i] != '/') continue;
            if (p.compare(i, 3, "/./") == 0) {
                p.erase(i + 1, 2);
                changed = true;
            } else if (p.compare(i, 4, "/../") == 0) {
                p.erase(last, i + 3 - last);
                changed = true;
            } else {
                last = i;
            }
        }
        if (!changed) break;
    }
    // A lone "/.." cannot fold any further, since nothing follows its dots, and it would name the
    // parent of the root.
    if (p == "/..") refused = true;
    return p;
}

}  // namespace

TEST(Paths, OnePassFoldingMatchesRepeatedRounds) {
    // Every path of up to 11 characters over "/", "." and "a" after a leading "/".
    const char alphabet[] = {'/', '.', 'a'};
    // Builds the paths one length at a time: 3 + 9 + ... + 3^11 = 265719 paths, each compared with
    // the round-based reference.
    std::vector<std::string> level = {"/"};
    long checked = 0;
    for (int length = 1; length <= 11; length++) {
        std::vector<std::string> next;
        for (const std::string& p : level)
            for (char c : alphabet) next.push_back(p + c);
        for (const std::string& p : next) {
            bool refused;
            std::string expected = foldByRounds(p, refused);
            // The model argument is null, so folding depends only on the text it is given.
            std::string got = take(filesystemCleanfullpath(nullptr, strdup(p.c_str())));
            ASSERT_EQ(got, refused ? "<null>" : expected) << p;
            if (!refused) {
                // A result starting with "/../" would lie above the root, so accepted results are
                // checked for it separately.
                ASSERT_NE(got.compare(0, 4, "/../"), 0) << p;
            }
            checked++;
        }
        level.swap(next);
    }
    // When all lengths run, checked is 265719; the bound shows that the enumeration ran to its
    // end.
    EXPECT_GT(checked, 100000);
}

TEST(Paths, LongPathsFoldInLinearTime) {
    std::string path = "/" + std::string(200000, 'a');
    // The 200000 "/b/.." groups must all fold away. Rounds that start over, as foldByRounds does,
    // would rescan the 200001-byte prefix once for each group.
    for (int i = 0; i < 200000; i++) path += "/b/..";
    path += "/./c";
    EXPECT_EQ(take(filesystemCleanfullpath(nullptr, strdup(path.c_str()))),
              "/" + std::string(200000, 'a') + "/c");
}

TEST(Paths, SetcurrentpathTakesOnlyDirectories) {
    // A refused step leaves the current directory as it was. A relative directory is resolved
    // against the current one, so after "C:/w/" the step "k/" gives "C:/w/k/", while an absolute
    // path is stored without folding. The empty path is accepted and changes nothing.
    PathModel* model = modelAt("/home/u/");
    struct Step {
        const char* path;
        int result;
        const char* current;
    } steps[] = {
        {"x", 0, "/home/u/"},
        {"sub/", 1, "/home/u/sub/"},
        {"", 1, "/home/u/sub/"},
        {"../../../../", 0, "/home/u/sub/"},
        {"..\\other\\", 1, "/home/u/other/"},
        {"/abs/./", 1, "/abs/./"},   // absolute: taken as it is
        {"C:/w/", 1, "C:/w/"},
        {"k/", 1, "C:/w/k/"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(filesystemSetcurrentpath(model, s.path), s.result) << s.path;
        EXPECT_STREQ(model->current, s.current) << s.path;
    }
    // A null path is refused.
    EXPECT_EQ(filesystemSetcurrentpath(model, nullptr), 0);
    filesystemDelete(model);
}

TEST(Paths, CreateReadsTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The current directory comes from getcwd, with a separator added when it is missing. The user
    // directory has its backslashes turned into slashes and gets a trailing separator, and the
    // guid is kept as given.
    PathModel* model = filesystemCreate("C:\\Users\\me", "guid-1");
    std::string expected = cwd;
    if (expected.back() != '/') expected += "/";
    EXPECT_EQ(std::string(model->current), expected);
    EXPECT_STREQ(model->user, "C:/Users/me/");
    EXPECT_STREQ(model->guid, "guid-1");
    filesystemDelete(model);

    model = filesystemCreate(nullptr, "");
    // Without a user directory, the field stays null.
    EXPECT_EQ(model->user, nullptr);
    filesystemDelete(model);
}

// Started in a directory that is gone, the model has no current directory:
// a relative path resolves to nothing (never to the root), an absolute one
// as ever, and an absolute setcurrentdir settles it again.
TEST(Paths, NoCurrentDirectoryWhenTheWorkingOneIsGone) {
    char made[] = "/tmp/zlk-gone-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    // Only the forked child removes its own working directory, so the test process keeps its own.
    // Each failed check sets its own bit in the exit status, and 100 and 101 mark a failed setup.
    // _exit skips atexit handlers and stdio flushing in the child.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(made) != 0 || rmdir(made) != 0) _exit(100);
        PathModel* model = filesystemCreate(nullptr, "");
        if (!model) _exit(101);
        int wrong = 0;
        auto check = [&wrong](bool ok, int bit) { wrong |= ok ? 0 : bit; };
        check(model->current == nullptr, 1);
        check(take(filesystemGetrealpath(model, "x.txt", PATH_FILE)) == "<null>", 2);
        check(take(filesystemGetrealpath(model, "", PATH_DIRECTORY)) == "<null>", 4);
        check(take(filesystemGetfullpath(model, "d/x")) == "<null>", 8);
        check(take(filesystemGetrealpath(model, "/abs/x.txt", PATH_FILE)) == "/abs/x.txt", 16);
        // A relative path cannot set the current directory either, since there is nothing to
        // resolve it against.
        check(filesystemSetcurrentpath(model, "sub/") == 0 && model->current == nullptr, 32);
        check(filesystemSetcurrentpath(model, "/tmp/") == 1, 64);
        check(take(filesystemGetrealpath(model, "x.txt", PATH_FILE)) == "/tmp/x.txt", 128);
        filesystemDelete(model);
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child can stop before its rmdir, so the parent removes the directory as well and ignores
    // a failure.
    rmdir(made);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of the checks that failed";
}

TEST_F(PathsOnDisk, MakedirsCreatesTheContainingDirectories) {
    // umask can only be read by setting it, so the mask is set and restored at once; created
    // directories must then have mode 0777 minus that mask.
    mode_t mask = umask(022);
    umask(mask);
    // Only the directories that contain the last component are created; file.txt itself is not.
    EXPECT_EQ(filesystemMakedirs(model, (dir + "a/b/c/file.txt").c_str()), 0);
    EXPECT_TRUE(isDirectory(dir + "a/b/c"));
    EXPECT_FALSE(isDirectory(dir + "a/b/c/file.txt"));
    struct stat info;
    ASSERT_EQ(stat((dir + "a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);

    EXPECT_EQ(filesystemMakedirs(model, (dir + "a/b/c/other").c_str()), -1);   // exists
    EXPECT_EQ(filesystemMakedirs(model, (dir + "x/y/").c_str()), 0);   // trailing separator
    EXPECT_TRUE(isDirectory(dir + "x/y"));
    // A bare name with no separator has no containing directory to create, so the call gives -1.
    EXPECT_EQ(filesystemMakedirs(model, "plainname"), -1);
    EXPECT_EQ(filesystemMakedirs(model, nullptr), -1);

    // Blocked by a regular file: fails at every level, however deep.
    writeAll(dir + "blocker", "");
    std::string deep = dir + "blocker/";
    // The 100000 levels make a path of about 200000 bytes below the regular file.
    for (int i = 0; i < 100000; i++) deep += "d/";
    EXPECT_EQ(filesystemMakedirs(model, deep.c_str()), -1);
}

// ------------------------------------------------------------------ File

TEST_F(Files, NotOpenFileGivesNeutralResults) {
    File* file = fileCreate(model);
    char byte;
    // On a record that was never opened, read, nextchar and seek give -1, while write, size,
    // printf and close give 0.
    EXPECT_EQ(fileRead(file, &byte, 1), -1);
    EXPECT_EQ(fileNextchar(file), -1);
    EXPECT_EQ(fileSeek(file, 0), -1);
    EXPECT_EQ(fileWrite(file, "x", 1), 0);
    EXPECT_EQ(fileSize(file), 0);
    int64_t size = 77;
    EXPECT_EQ(fileGetcontent(file, &size), nullptr);
    // A failing fileGetcontent leaves the size argument untouched.
    EXPECT_EQ(size, 77);
    EXPECT_EQ(filePrintf(file, "x"), 0);
    EXPECT_EQ(fileClose(file), 0);

    EXPECT_EQ(fileOpenread(file, "missing.txt"), -1);
    EXPECT_EQ(fileOpenread(file, "somedir/"), -1);   // not a file path
    EXPECT_EQ(fileOpenread(file, ""), -1);
    // The temporary directory is two levels below the root, so eleven ".." would climb above it
    // and the path is refused.
    EXPECT_EQ(fileOpenread(file, "../../../../../../../../../../../x"), -1);
    EXPECT_EQ(fileOpenwrite(file, "newdir/"), -1);
    // The failed opens leave no stream behind.
    EXPECT_EQ(file->stream, nullptr);
    fileDelete(file);
    fileDelete(nullptr);
}

TEST_F(Files, WriteReadSeekAndAppend) {
    File* file = fileCreate(model);
    // The backslash counts as a separator, and the missing directories are created before the file
    // is opened.
    ASSERT_EQ(fileOpenwrite(file, "sub\\deeper/f.bin"), 0);   // directories made on the way
    EXPECT_TRUE(isDirectory(dir + "sub/deeper"));
    // Each kind of open marks the descriptor close-on-exec, so a program started with exec does
    // not inherit it.
    EXPECT_NE(fcntl(fileno(file->stream), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fileWrite(file, "ab\0cd", 5), 0);
    EXPECT_EQ(readAll(dir + "sub/deeper/f.bin"), std::string("ab\0cd", 5));   // flushed at once
    // fileWrite reports success with 0, whereas filePrintf returns the number of bytes it wrote.
    EXPECT_EQ(filePrintf(file, "%d", 12), 2);
    fileClose(file);

    ASSERT_EQ(fileOpenappend(file, "sub/deeper/f.bin"), 0);
    EXPECT_NE(fcntl(fileno(file->stream), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fileWrite(file, "Z", 1), 0);
    fileClose(file);

    ASSERT_EQ(fileOpenread(file, "sub/deeper/f.bin"), 0);
    EXPECT_NE(fcntl(fileno(file->stream), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fileNextchar(file), 'a');
    // The 8 bytes are "ab\0cd", then "12", then the appended "Z".
    EXPECT_EQ(fileSize(file), 8);
    EXPECT_EQ(fileNextchar(file), 'a');   // the size left the position at the start
    char got[16];
    // A read that asks for more than remains returns the count it read, here 7; at end of file a
    // read returns -1.
    EXPECT_EQ(fileRead(file, got, 16), 7);
    EXPECT_EQ(std::string(got, 7), std::string("b\0cd12Z", 7));
    EXPECT_EQ(fileRead(file, got, 16), -1);
    EXPECT_EQ(fileNextchar(file), -1);
    EXPECT_EQ(fileSeek(file, 3), 0);
    EXPECT_EQ(fileNextchar(file), 'c');

    int64_t size = -1;
    // fileGetcontent rereads from offset 0 even though the position was 4, and it adds a NUL after
    // the content.
    char* content = fileGetcontent(file, &size);   // whole file, from the start
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(std::string(content, 9), std::string("ab\0cd12Z\0", 9));
    free(content);
    EXPECT_EQ(file->stream, nullptr);   // content reading closes
    EXPECT_EQ(fileNextchar(file), -1);

    // Reopening the same record replaces its stream.
    ASSERT_EQ(fileOpenwrite(file, "sub/deeper/f.bin"), 0);
    ASSERT_EQ(fileOpenread(file, "sub/deeper/f.bin"), 0);
    EXPECT_EQ(fileSize(file), 0);
    fileDelete(file);   // closes
}

TEST_F(Files, ContentOfEmptyAndLargeFiles) {
    writeAll(dir + "empty", "");
    std::string big;
    // i * 7 + (i >> 9) varies from byte to byte and from one 512-byte block to the next, so a
    // misplaced chunk would not compare equal.
    for (int i = 0; i < 300000; i++) big += char(i * 7 + (i >> 9));
    writeAll(dir + "big", big);

    File* file = fileCreate(model);
    ASSERT_EQ(fileOpenread(file, "empty"), 0);
    int64_t size = -1;
    char* content = fileGetcontent(file, &size);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(size, 0);
    // An empty file still yields a buffer that holds a single NUL, with size 0.
    EXPECT_EQ(content[0], 0);
    free(content);

    // An absolute path is taken as it is, not joined to the temporary directory.
    ASSERT_EQ(fileOpenread(file, (dir + "big").c_str()), 0);
    // The size argument may be null.
    content = fileGetcontent(file, nullptr);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(std::string(content, big.size()), big);
    EXPECT_EQ(content[big.size()], 0);
    free(content);
    fileDelete(file);
}

TEST_F(Files, ContentOfAFifoIsReadToItsEnd) {
    std::string fifo = dir + "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string sent;
    for (int i = 0; i < 200000; i++) sent += char('a' + i % 26);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
    // thread and fileOpenread provides the reader.
    std::thread writer([&] {
        FILE* f = fopen(fifo.c_str(), "wb");
        if (!f) return;
        for (size_t at = 0; at < sent.size(); at += 1000) {   // several chunks
            fwrite(sent.data() + at, 1, 1000, f);
            fflush(f);
        }
        fclose(f);
    });
    File* file = fileCreate(model);
    ASSERT_EQ(fileOpenread(file, "pipe"), 0);
    int64_t size = -1;
    // A pipe has no size known in advance, so fileGetcontent must read until the writer closes,
    // collecting all 200000 bytes sent in 1000-byte chunks.
    char* content = fileGetcontent(file, &size);
    writer.join();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(size, int64_t(sent.size()));
    EXPECT_EQ(std::string(content, size_t(size)), sent);
    free(content);
    fileDelete(file);
}

TEST_F(Files, ContentOfAProcFile) {
    File* file = fileCreate(model);
    ASSERT_EQ(fileOpenread(file, "/proc/self/status"), 0);
    int64_t size = -1;
    char* content = fileGetcontent(file, &size);
    ASSERT_NE(content, nullptr);
    EXPECT_GT(size, 100);   // seeking would report 0
    // strlen matching the size shows that the content holds no NUL and ends with the added
    // terminator.
    EXPECT_EQ(int64_t(strlen(content)), size);
    EXPECT_NE(strstr(content, "\nPid:"), nullptr);
    EXPECT_EQ(content[size - 1], '\n');
    free(content);
    fileDelete(file);
}

TEST_F(Files, WritesToAFullDiskFail) {
    File* file = fileCreate(model);
    // /dev/full accepts the open but fails every write for lack of space, so the small write, the
    // 100000-byte write and the formatted one must each report -1.
    ASSERT_EQ(fileOpenwrite(file, "/dev/full"), 0);
    EXPECT_EQ(fileWrite(file, "x", 1), -1);
    std::string big(100000, 'y');
    EXPECT_EQ(fileWrite(file, big.data(), int(big.size())), -1);
    EXPECT_EQ(filePrintf(file, "%s", "z"), -1);
    fileDelete(file);
}

// ------------------------------------------------------------------ TermChannel

namespace {

struct Captured {
    std::string out, err;
};

// Runs `body` with the process's standard output and error sent to temporary files.
template <class Body>
Captured captureStd(Body body) {
    // Flushing before the switch keeps text already buffered in stdout or stderr out of the
    // capture.
    fflush(stdout);
    fflush(stderr);
    char outName[] = "/tmp/zlk-out-XXXXXX";
    char errName[] = "/tmp/zlk-err-XXXXXX";
    int outFd = mkstemp(outName), errFd = mkstemp(errName);
    // The original descriptors are duplicated so they can be put back after the body runs.
    int savedOut = dup(1), savedErr = dup(2);
    // dup2 redirects descriptors 1 and 2 beneath the stdout and stderr streams, which stay the
    // same objects.
    dup2(outFd, 1);
    dup2(errFd, 2);
    body();
    // Flushing again before the restore makes text the body left in the stdio buffers land in the
    // temporary files.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(outFd);
    close(errFd);
    // The files are read back by name and then unlinked.
    Captured c{readAll(outName), readAll(errName)};
    unlink(outName);
    unlink(errName);
    return c;
}

}  // namespace

TEST(Term, RoutesByLevelAndMask) {
    TermChannel* term = termCreate();
    // A new channel echoes and admits only LOG_USER.
    EXPECT_EQ(term->echo, 1);
    EXPECT_EQ(termGetmask(term), LOG_USER);
    struct Case {
        int echo, mask, level;
        const char* out;
        const char* err;
    } cases[] = {
        {1, LOG_USER, LOG_DEBUG, "", ""},
        {1, LOG_ALL, LOG_DEBUG, "", "m7"},
        {1, LOG_USER, LOG_USER, "m7", ""},
        {1, LOG_ALL, LOG_USER | LOG_SYSTEM, "m7", "m7"},
        {1, LOG_USER, LOG_USER | LOG_HOST, "m7", "m7"},   // admitted: both destinations
        {1, LOG_COMPILER, LOG_COMPILER, "", "m7"},
        {1, 0, LOG_USER, "", ""},
        {0, LOG_ALL, LOG_USER | LOG_SYSTEM, "", ""},
    };
    // A level is admitted when any of its bits is in the mask. An admitted message then goes to
    // standard output for LOG_USER and to standard error for the other levels used here, so
    // LOG_USER | LOG_HOST under mask LOG_USER reaches both. With echo off, nothing is printed.
    for (const Case& c : cases) {
        termEchoOnoff(term, c.echo);
        termSetmask(term, c.mask);
        Captured got = captureStd([&] {
            termPrintf(term, c.level, "m%d", 7);
            // The empty write must add nothing, so each capture holds "m7" once or not at all.
            termWrite(term, c.level, "", 0);
        });
        EXPECT_EQ(got.out, c.out) << c.mask << " " << c.level;
        EXPECT_EQ(got.err, c.err) << c.mask << " " << c.level;
        // termWrite of the same two bytes must be routed exactly like termPrintf.
        got = captureStd([&] { termWrite(term, c.level, "m7", 2); });
        EXPECT_EQ(got.out, c.out) << c.mask << " " << c.level;
        EXPECT_EQ(got.err, c.err) << c.mask << " " << c.level;
    }
    termDelete(term);
}

TEST(Term, HeldMessagesKeepTheirBytesAndOrder) {
    TermChannel* term = termCreate();
    termSetmask(term, LOG_ALL);
    std::string longText(3000, 'L'), hugeText(100000, 'H');
    Captured got = captureStd([&] {
        // While the hold is on, LOG_COMPILER text is kept in the channel instead of being written;
        // the 3000-byte line and the NUL inside "n\0n" must both survive.
        termHold(term, 1);
        termPrintf(term, LOG_COMPILER, "a%d\n", 1);
        termPrintf(term, LOG_COMPILER, "%s\n", longText.c_str());
        termWrite(term, LOG_COMPILER, "n\0n", 3);
        EXPECT_GT(term->heldSize, 0);
        termPrintf(term, LOG_USER, "u\n");   // any other output writes the held text first
        EXPECT_EQ(term->heldSize, 0);
        termWrite(term, LOG_HOST, hugeText.data(), int(hugeText.size()));
        termPrintf(term, LOG_SYSTEM, "b\n");
        termHold(term, 0);
        // Ending the hold frees the held storage.
        EXPECT_EQ(term->held, nullptr);
    });
    EXPECT_EQ(got.out, "u\n");
    // Standard error holds the held messages first, byte for byte, and then the later LOG_HOST and
    // LOG_SYSTEM text in call order.
    EXPECT_EQ(got.err, "a1\n" + longText + "\n" + std::string("n\0n", 3) + hugeText + "b\n");
    termDelete(term);
}

TEST_F(LogFiles, TakeMessagesUntilDetached) {
    TermChannel* term = termCreate();
    termSetmask(term, LOG_ALL);
    File* sys = fileCreate(model);
    File* user = fileCreate(model);
    ASSERT_EQ(fileOpenwrite(sys, "sys.log"), 0);
    ASSERT_EQ(fileOpenwrite(user, "user.log"), 0);
    // With both files set, text that would go to standard error goes to the system file and
    // LOG_USER text goes to the user file, so nothing reaches the standard streams.
    termSetlogsysfile(term, sys);
    termSetloguserfile(term, user);

    std::string longText(50000, 'L');
    Captured got = captureStd([&] {
        // LOG_USER | LOG_SYSTEM is written to both files, and the 50000-byte argument passes
        // through the formatting intact.
        termPrintf(term, LOG_USER | LOG_SYSTEM, "both%s\n", longText.c_str());
        termWrite(term, LOG_HOST, "a\0b", 3);
        termPrintf(term, LOG_USER, "u\n");
    });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(readAll(dir + "sys.log"), "both" + longText + "\n" + std::string("a\0b", 3));
    EXPECT_EQ(readAll(dir + "user.log"), "both" + longText + "\nu\n");

    File* unrelated = fileCreate(model);
    // Detaching a file that was never set, or null, changes neither role.
    termDetachfile(term, unrelated);
    termDetachfile(term, nullptr);
    EXPECT_EQ(term->sysFile, sys);
    EXPECT_EQ(term->userFile, user);
    fileDelete(unrelated);
    termDetachfile(term, user);
    // With the user file detached, LOG_USER goes back to standard output, while the LOG_DEBUG bit
    // still goes to the system file.
    got = captureStd([&] { termPrintf(term, LOG_USER | LOG_DEBUG, "after\n"); });
    EXPECT_EQ(got.out, "after\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(readAll(dir + "sys.log"), "both" + longText + "\n" + std::string("a\0b", 3) + "after\n");

    // A log file closed but still set falls back to the standard stream.
    fileClose(sys);
    got = captureStd([&] { termPrintf(term, LOG_SYSTEM, "closed\n"); });
    EXPECT_EQ(got.err, "closed\n");

    // Released: detached first, so nothing ever reaches the freed record.
    ASSERT_EQ(fileOpenappend(sys, "sys.log"), 0);
    termDetachfile(term, sys);
    fileDelete(sys);
    got = captureStd([&] { termPrintf(term, LOG_SYSTEM, "gone\n"); });
    EXPECT_EQ(got.err, "gone\n");
    EXPECT_EQ(term->sysFile, nullptr);
    // The user role was already emptied when that file was detached earlier.
    EXPECT_EQ(term->userFile, nullptr);

    // One file for both roles is forgotten in both.
    ASSERT_EQ(fileOpenwrite(user, "user.log"), 0);
    termSetlogsysfile(term, user);
    termSetloguserfile(term, user);
    termDetachfile(term, user);
    EXPECT_EQ(term->sysFile, nullptr);
    EXPECT_EQ(term->userFile, nullptr);
    termSetloguserfile(term, user);
    termSetloguserfile(term, nullptr);   // back to standard output
    got = captureStd([&] { termPrintf(term, LOG_USER, "std\n"); });
    EXPECT_EQ(got.out, "std\n");
    fileDelete(user);
    termDelete(term);
}
