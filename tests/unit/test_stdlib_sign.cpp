/*
 * Tests the signature natives and the line and word text formats through a NativeVm, which calls
 * natives by name and is reset between cases. Signatures are checked against fixed vectors,
 * against themselves when fed in chunks, from files and pipes, and against read failures. The
 * format tests pin lineextr and wordextr to tables of expected shows. They then check that
 * wordbuild and linebuild write what the readers read back, that oversized results are nil with no
 * allocation, and that long texts survive a collection at every allocation. Random inputs come
 * from fixed seeds, so a failure repeats.
 */
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

#include "file.h"
#include "sign.h"
#include "test_stdlib_fixture.h"

namespace {

// Signs a whole string in one signProcess call, asking for the text only; text has room for the 16
// characters the vectors show and the terminating NUL that the conversion to std::string reads up
// to.
std::string signText(const std::string& bytes) {
    SignState st;
    signInit(&st);
    char text[17];
    signProcess(&st, bytes.data(), (int64_t)bytes.size(), text, nullptr);
    return text;
}

// Each byte is the low byte of one 32-bit draw, so the same seed and sizes give the same bytes.
std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, 0);
    for (auto& c : s) c = (char)rng();
    return s;
}

// A text case: the native, its argument, the result shown with lists to depth.
struct TextCase {
    const char* native;
    std::string text;
    // When set, the native gets nil in place of text.
    bool nil;
    // show() of the result, to depth 2 for wordextr and depth 1 for lineextr.
    const char* expected;
};

}  // namespace

// ---------------------------------------------------------------- signature

TEST(StdlibSign, Vectors) {
    NativeVm vm;
    EXPECT_EQ(bytesOf(vm.call("strsign", {vm.str("abc")})), "ft1qssce7m8351gq");
    // strsigni gives the 32-bit value read as signed: 0xDE04003C is 3724804156, and less 2^32 that
    // is -570163140, the value checked directly at the end of this test.
    EXPECT_EQ(vm.call("strsigni", {vm.str("abc")}), valueFromInt(-570163140));
    // The empty string signs to sixteen zeros and the value 0; nil gives nil from both natives.
    EXPECT_EQ(bytesOf(vm.call("strsign", {vm.str("")})), "0000000000000000");
    EXPECT_EQ(vm.call("strsigni", {vm.str("")}), valueFromInt(0));
    EXPECT_EQ(vm.call("strsign", {NIL}), NIL);
    EXPECT_EQ(vm.call("strsigni", {NIL}), NIL);
    // signProcess fills the text, the value, both or neither; here only the value, for the same
    // three bytes.
    SignState st;
    signInit(&st);
    uint32_t value;
    signProcess(&st, "abc", 3, nullptr, &value);
    EXPECT_EQ(value, 0xDE04003Cu);
}

// Positions restart at each call, so chunks that are multiples of 16 bytes
// give the signature of the whole; bits 8 to 15 of the value are always 0.
TEST(StdlibSign, ChunksOfSixteenBytesAddUp) {
    std::mt19937 rng(3);
    for (int round = 0; round < 50; round++) {
        std::string bytes = randomBytes(rng, rng() % 200);
        SignState st;
        signInit(&st);
        size_t done = 0;
        while (done < bytes.size()) {
            // Chunk sizes are 0, 16, 32 or 48 bytes, cut to what remains, so only the last chunk
            // can be shorter than a multiple of 16; a zero size makes an empty call, and the loop
            // ends once nonzero sizes cover the bytes.
            size_t n = std::min(bytes.size() - done, (size_t)(16 * (rng() % 4)));
            signProcess(&st, bytes.data() + done, (int64_t)n, nullptr, nullptr);
            done += n;
        }
        char text[17];
        uint32_t value;
        // A final call with no bytes reads text and value out of the state, so the result must not
        // depend on bytes arriving in the same call.
        signProcess(&st, nullptr, 0, text, &value);
        EXPECT_EQ(text, signText(bytes));
        // 0xFF00 masks bits 8 to 15, which are zero here as in 0xDE04003C.
        EXPECT_EQ(value & 0xFF00u, 0u);
    }
}

TEST(StdlibSign, FileSignatureEqualsStringSignature) {
    PathModel* paths = filesystemCreate(nullptr, "");
    std::mt19937 rng(5);
    // mkstemp replaces the six X with a unique suffix and creates the file; the descriptor is
    // closed at once because each round rewrites the file by name.
    char name[] = "/tmp/zlk-sign-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    // Sizes cover the empty file, one byte, exactly 0x20000 bytes, 0x20000 plus 17, and three
    // times 0x20000 plus 5.
    for (size_t size : {0, 1, 0x20000, 0x20000 + 17, 3 * 0x20000 + 5}) {
        std::string bytes = randomBytes(rng, size);
        std::FILE* f = std::fopen(name, "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        File* file = fileCreate(paths);
        // fileOpenread returns 0 on success; signFile returns 0 with text filled, and -1 on
        // failure as the last cases show.
        ASSERT_EQ(fileOpenread(file, name), 0);
        char text[17];
        EXPECT_EQ(signFile(file, text), 0);
        EXPECT_EQ(std::string(text), signText(bytes)) << size;
        fileDelete(file);
    }
    std::remove(name);

    // A pipe delivers the bytes in small pieces.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::string bytes = randomBytes(rng, 0x20000 + 999);
    // The writer needs its own thread because a pipe buffers a bounded amount, so writing
    // everything before reading could block for good. Writes of 1 to 5000 bytes make short reads,
    // and closing the write end gives the reader its end of file.
    std::thread writer([&] {
        for (size_t done = 0; done < bytes.size();) {
            size_t n = std::min(bytes.size() - done, (size_t)(1 + rng() % 5000));
            ssize_t put = write(pipeFds[1], bytes.data() + done, n);
            if (put <= 0) break;
            done += (size_t)put;
        }
        close(pipeFds[1]);
    });
    // The File is built from its two fields: the path model and a stdio stream over the read end
    // of the pipe.
    File piped = {paths, fdopen(pipeFds[0], "rb")};
    char text[17];
    EXPECT_EQ(signFile(&piped, text), 0);
    // Joined only after signFile has drained the pipe, since until then the writer may be blocked
    // on a full buffer.
    writer.join();
    EXPECT_EQ(std::string(text), signText(bytes));
    fileClose(&piped);

    // A read error (a directory read as a file) gives no signature.
    File dir = {paths, std::fopen("/tmp", "rb")};
    ASSERT_NE(dir.stream, nullptr);
    EXPECT_EQ(signFile(&dir, text), -1);
    fileClose(&dir);
    // A File with no stream also gives -1.
    File closed = {paths, nullptr};
    EXPECT_EQ(signFile(&closed, text), -1);
    filesystemDelete(paths);
}

// ---------------------------------------------------------------- lines and words

TEST(StdlibSign, LineAndWordFormats) {
    NativeVm vm;
    // lineextr splits at LF and CRLF. An empty line is nil, and the piece after the last line end
    // is kept even when empty, so "a\nb\n" gives three items. Empty and nil text give nil, and NUL
    // bytes stay inside their line.
    const TextCase cases[] = {
        {"lineextr", "a\nb", false, "(\"a\" \"b\")"},
        {"lineextr", "a\nb\n", false, "(\"a\" \"b\" \"\")"},
        {"lineextr", "a\n\nb", false, "(\"a\" nil \"b\")"},
        {"lineextr", "a\r\nb", false, "(\"a\" \"b\")"},
        {"lineextr", "a\rb", false, "(\"a\" \"b\")"},
        {"lineextr", "\n", false, "(nil \"\")"},
        {"lineextr", "\r", false, "(\"\")"},
        {"lineextr", "\r\n\r\n", false, "(nil nil \"\")"},
        {"lineextr", std::string("x\0y", 3), false, "(\"x\\x00y\")"},
        {"lineextr", "", false, "nil"},
        {"lineextr", "", true, "nil"},
        {"wordextr", "a b\n\nc\n", false, "((\"a\" \"b\") nil (\"c\"))"},
        {"wordextr", " ", false, "nil"},
        {"wordextr", " \t\r ", false, "nil"},
        {"wordextr", " \n", false, "(nil)"},
        {"wordextr", "\\?x", false, "((nil \"x\"))"},
        {"wordextr", "\\_\\_ \\?", false, "((\"\" \"\" nil))"},
        {"wordextr", "\\65\\$41", false, "((\"AA\"))"},
        {"wordextr", "\\1234 \\999", false, "((\"{4\" \"\\xe7\"))"},
        {"wordextr", "\\$4 \\$4G \\$", false, "((\"\\x04\" \"\\x04G\" \"\\x00\"))"},
        {"wordextr", "\\$g!\\$ x", false, "((\"\\x00!\\x00x\"))"},   // the byte behind is consumed
        {"wordextr", "\\n\\z\\\\\\ \\?\\_", false, "((\"\\x0a\\x00\\\\ ?_\"))"},
        {"wordextr", "a\\", false, "((\"a\\\\\"))"},
        {"wordextr", "a\\\tb\\\n", false, "((\"a\\\\\" \"b\\\\\"))"},
        {"wordextr", "a\tb\r\nc", false, "((\"a\" \"b\") (\"c\"))"},
        {"wordextr", "x\\?y \\e9", false, "((\"x?y\" \"e9\"))"},
        {"wordextr", "", false, "nil"},
        {"wordextr", "", true, "nil"},
    };
    for (const TextCase& c : cases) {
        // Lists of words nest one level deeper than lists of lines.
        int depth = c.native[0] == 'w' ? 2 : 1;
        Value r = vm.call(c.native, {c.nil ? NIL : vm.str(c.text)});
        EXPECT_EQ(show(r, depth), c.expected) << c.native << " " << show(vm.str(c.text));
        // memoryVerify must report no heap fault after each native.
        EXPECT_EQ(memoryVerify(vm.m), nullptr);
        vm.reset();
    }

    // linebuild ends every line with a single LF and writes nil as an empty line.
    EXPECT_EQ(bytesOf(vm.call("linebuild", {vm.list({vm.str("a"), NIL, vm.str("b")})})), "a\n\nb\n");
    EXPECT_EQ(bytesOf(vm.call("linebuild", {vm.list({vm.str("")})})), "\n");
    EXPECT_EQ(vm.call("linebuild", {NIL}), NIL);

    // wordbuild escapes what wordextr reads specially: the space in "a b" as \space, the empty
    // string as \_, a nil word as \?, and a nil line as an empty line.
    Value words = vm.list({vm.list({vm.str("a b"), vm.str("")}), NIL, vm.list({NIL})});
    Value text = vm.call("wordbuild", {words});
    EXPECT_EQ(bytesOf(text), "a\\ b \\_\n\n\\?\n");
    EXPECT_EQ(show(vm.call("wordextr", {text}), 2), "((\"a b\" \"\") nil (nil))");
    // 0x7f and ~ pass unchanged, while 0xe9, 0x01, CR and tab become \$ with two hex digits; LF
    // becomes \n, NUL becomes \z, and backslash and space each get a backslash.
    Value bytes = vm.list({vm.list({vm.str(std::string("\xe9\x7f\x01\n\r\t\\ \0~", 10))})});
    EXPECT_EQ(bytesOf(vm.call("wordbuild", {bytes})), "\\$e9\x7f\\$01\\n\\$0d\\$09\\\\\\ \\z~\n");
    // Unlike linebuild, wordbuild gives an empty string for nil.
    Value empty = vm.call("wordbuild", {NIL});
    ASSERT_TRUE(isString(empty));
    EXPECT_EQ(bytesOf(empty), "");
}

// wordextr(wordbuild(x)) is x for any list of lists of strings; lines come
// back from linebuild with a final empty string, and empty lines as nil.
TEST(StdlibSign, FormatsRoundTrip) {
    NativeVm vm;
    std::mt19937 rng(9);
    // One word in eight is nil, one empty, one the two bytes \?; the others have 1 to 6 bytes, two
    // thirds of them from the 13 characters the escapes involve.
    auto word = [&]() -> Value {
        switch (rng() % 8) {
            case 0: return NIL;
            case 1: return vm.str("");
            case 2: return vm.str("\\?");
            default: {
                std::string s;
                for (int n = 1 + (int)(rng() % 6); n > 0; n--)
                    s += rng() % 3 ? "ab \\\n\r\t$?_019"[rng() % 13] : (char)rng();
                return vm.str(s);
            }
        }
    };
    for (int round = 0; round < 300; round++) {
        std::vector<Value> lines;
        for (int n = (int)(rng() % 6); n > 0; n--) {
            std::vector<Value> ws;
            for (int k = (int)(rng() % 4); k > 0; k--) ws.push_back(word());
            lines.push_back(vm.list(ws));
        }
        Value x = vm.list(lines);
        Value text = vm.call("wordbuild", {x});
        // The round loop stops at the first mismatch and prints the written text.
        ASSERT_EQ(show(vm.call("wordextr", {text}), 2), show(x, 2)) << show(text);

        std::vector<Value> plain;
        std::string expected;
        for (int n = (int)(rng() % 6); n > 0; n--) {
            std::string s;
            // Lines draw from a, b, space, tab, NUL and 0xff, never LF or CR, so lineextr splits
            // only where linebuild ended a line.
            for (int k = (int)(rng() % 4); k > 0; k--) s += "ab \t\0\xff"[rng() % 6];
            Value v = rng() % 5 ? vm.str(s) : NIL;
            plain.push_back(v);
            // Empty and nil lines both come back as nil; the trailing space separates items as
            // show does, leaving room for the final "" after the last LF.
            expected += (v == NIL || s.empty() ? "nil" : show(v)) + " ";
        }
        Value back = vm.call("lineextr", {vm.call("linebuild", {vm.list(plain)})});
        // An empty list of lines reads back as nil.
        ASSERT_EQ(show(back, 1), plain.empty() ? "nil" : "(" + expected + "\"\")");
        vm.reset();
    }
}

// Any text reads without harm.
TEST(StdlibSign, ArbitraryTextReads) {
    NativeVm vm;
    std::mt19937 rng(13);
    for (int round = 0; round < 500; round++) {
        std::string s;
        // Up to 39 bytes, half from the escape and line-end characters and half of any value.
        for (int n = (int)(rng() % 40); n > 0; n--) s += rng() % 2 ? "\\$?_ \n\r\t0a"[rng() % 10] : (char)rng();
        Value v = vm.str(s);
        Value words = vm.call("wordextr", {v});
        Value lines = vm.call("lineextr", {v});
        // What wordextr reads, wordbuild writes so that it reads the same.
        Value again = vm.call("wordextr", {vm.call("wordbuild", {words})});
        ASSERT_EQ(show(again, 2), show(words, 2)) << show(v);
        // lineextr gives nil only for the empty text.
        ASSERT_EQ(lines == NIL, s.empty());
        vm.reset();
    }
}

TEST(StdlibSign, TextsBeyondTheLongestStringAreNil) {
    NativeVm vm;
    // 2100 references to one 1 MiB string make 2100 MiB, more than 2^31 bytes, beyond what a
    // signed 32-bit length holds.
    Value mega = vm.str(std::string(1 << 20, 'a'));
    std::vector<Value> items(2100, mega);
    Value l = vm.list(items);
    Value ll = vm.list({l});
    // Heap words before the calls; fewer than 64 more afterwards means no buffer was allocated for
    // the oversized texts.
    int64_t words = vm.m->wordCount;
    EXPECT_EQ(vm.call("linebuild", {l}), NIL);
    EXPECT_EQ(vm.call("wordbuild", {ll}), NIL);
    EXPECT_LT(vm.m->wordCount - words, 64);
}

// Every allocation collects the whole heap.
TEST(StdlibSign, LongTextsUnderCollection) {
    NativeVm vm;
    vm.m->stress = 1;
    std::string lines, words;
    // Lines are "0" to "1499"; the 500 with i divisible by 3 end with CRLF, the rest with LF.
    for (int i = 0; i < 1500; i++) lines += std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    for (int i = 0; i < 100; i++) {
        // Words with k = 0, 4 and 8 end in a backslash and two spaces: the escaped space joins the
        // word and the second space separates it, so word 990 reads "w990 ".
        for (int k = 0; k < 10; k++) words += "w" + std::to_string(i * 10 + k) + (k % 4 ? " " : "\\  ");
        words += "\n";
    }
    Value l = vm.call("lineextr", {vm.str(lines)});
    std::vector<Value> items = listItems(l);
    // 1500 lines plus the final empty piece.
    ASSERT_EQ(items.size(), 1501u);
    for (int i = 0; i < 1500; i++) ASSERT_EQ(bytesOf(items[i]), std::to_string(i));
    Value w = vm.call("wordextr", {vm.str(words)});
    std::vector<Value> ws = listItems(w);
    ASSERT_EQ(ws.size(), 100u);
    EXPECT_EQ(show(listItems(ws[99])[0]), "\"w990 \"");
    EXPECT_EQ(show(vm.call("wordextr", {vm.call("wordbuild", {w})}), 2), show(w, 2));
    // linebuild writes LF only, dropping the 500 CRs, and the final empty item adds one more LF.
    EXPECT_EQ(bytesOf(vm.call("linebuild", {l})).size(), lines.size() - 500 + 1);
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}
