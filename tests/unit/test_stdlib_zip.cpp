// Whole-buffer compression, checksums and the scrambler: zlib streams and
// CRCs as Python's zlib makes them, the traces on standard output, limits,
// LZW packing through the natives, the 8-bit checksum and scrambler.
#include <zlib.h>

#include <random>
#include <sstream>

#include "stdlib_strzip.h"
#include "test_stdlib_fixture.h"

namespace {

std::string unhex(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

std::vector<std::vector<std::string>> vectors(const char* kind) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : testDataLines("zlib_vectors.txt")) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (!words.empty() && words[0] == kind) rows.push_back(words);
    }
    return rows;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char& c : s) c = (char)rng();
    return s;
}

// A native on one string: its result's bytes, or "nil"; standard output, where
// the zlib traces go, through out.
std::string call1(NativeVm& vm, const char* native, const std::string& arg, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    Value r = vm.call(native, {vm.str(arg)});
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    std::string bytes = r == NIL ? "nil" : bytesOf(r);
    vm.reset();
    return bytes;
}

}  // namespace

TEST(Zlib, DeflateMatchesPython) {
    NativeVm vm;
    std::string version = vectors("version").at(0).at(1);
    auto rows = vectors("deflate");
    EXPECT_GE(rows.size(), 7u);
    for (auto& row : rows) {
        std::string in = unhex(row[1]), printed;
        std::string z = call1(vm, "deflate", in, &printed);
        EXPECT_EQ(printed, "output " + std::to_string(z.size()) + " bytes\n");
        // The same library makes the same stream; another one, one that reads back.
        if (version == zlibVersion()) EXPECT_EQ(z, unhex(row[2])) << row[1];
        EXPECT_EQ(call1(vm, "inflate", z), in);
    }
    EXPECT_EQ(call1(vm, "deflate", "").size(), 8u);
}

TEST(Zlib, InflateMatchesPython) {
    NativeVm vm;
    std::string text = unhex(vectors("text").at(0).at(1));
    auto rows = vectors("inflate");
    EXPECT_GE(rows.size(), 25u);
    for (auto& row : rows) {
        std::string printed;
        std::string got = call1(vm, "inflate", unhex(row[1]), &printed);
        if (row[2] == "error") {
            EXPECT_EQ(got, "") << row[1];
            EXPECT_NE(printed.find("error "), std::string::npos) << row[1];
        } else {
            EXPECT_EQ(got, row[2] == "text" ? text : unhex(row[2])) << row[1];
            EXPECT_EQ(printed.find("error"), std::string::npos) << row[1] << printed;
        }
    }
    std::string printed;
    EXPECT_EQ(call1(vm, "inflate", "abc", &printed), "");
    EXPECT_EQ(printed, "error -3\n");
}

// Only exactly one whole stream is taken: cut short (as strleft would cut it),
// with a wrong check value or with bytes behind its end, it gives the empty
// string and zlib's code: -5 for data that stops inside the stream, -3 for
// bad data.
TEST(Zlib, InflateTakesOnlyOneWholeStream) {
    NativeVm vm;
    std::string z = call1(vm, "deflate", "hello world hello world");
    std::string badCheck = z;
    badCheck.back() ^= 1;
    const struct {
        std::string data;
        const char* printed;
    } cases[] = {
        {z.substr(0, 10), "error -5\n"},
        {z.substr(0, z.size() / 2), "error -5\n"},
        {z.substr(0, z.size() - 4), "error -5\n"},
        {z.substr(0, z.size() - 1), "error -5\n"},
        {"", "error -5\n"},
        {badCheck, "error -3\n"},
        {z + "x", "error -3\n"},
        {z + z, "error -3\n"},
    };
    for (const auto& c : cases) {
        std::string printed;
        EXPECT_EQ(call1(vm, "inflate", c.data, &printed), "") << testing::PrintToString(c.data);
        EXPECT_EQ(printed, c.printed) << testing::PrintToString(c.data);
    }
    std::string printed;
    EXPECT_EQ(call1(vm, "inflate", z, &printed), "hello world hello world");
    EXPECT_EQ(printed, "output 23 bytes\n");
}

// 2^30 zeros, a stream of about 1 MB, are one byte too many for a string:
// inflate gives the empty string instead of a length strlen cannot hold.
// The stream is one compressed MiB repeated: each part decodes to zeros in
// a window of zeros.
TEST(Zlib, InflatePastTheLongestString) {
    if (!heavyRuns()) GTEST_SKIP() << "a gigabyte of output: release builds on 64 bits only";
    std::string mib(1 << 20, 0), part, stream;
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    std::vector<char> out(1 << 20);
    for (int i = 0; i < 2; i++) {
        z.next_in = reinterpret_cast<Bytef*>(mib.data());
        z.avail_in = (uInt)mib.size();
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = (uInt)out.size();
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        part.assign(out.data(), out.size() - z.avail_out);
        stream += part;   // the first part holds the header
    }
    deflateEnd(&z);
    for (int i = 2; i < 1024; i++) stream += part;
    uint32_t adler = (uint32_t)(((uint64_t(1) << 30) % 65521) << 16) | 1;   // n zeros: (n mod 65521, 1)
    stream += std::string("\x03\x00", 2);   // the last block, empty
    for (int i = 3; i >= 0; i--) stream += (char)(adler >> (8 * i));
    NativeVm vm;
    std::string printed;
    EXPECT_EQ(call1(vm, "inflate", stream, &printed), "");
    // -4: the limit, not bad data (-3).
    ASSERT_GE(printed.size(), 9u);
    EXPECT_EQ(printed.substr(printed.size() - 9), "error -4\n");
}

// The traces in order: each call's output, the buffer's doublings.
TEST(Zlib, InflateTraces) {
    NativeVm vm;
    std::string z = call1(vm, "deflate", std::string(40000, 'x')), printed;
    EXPECT_EQ(call1(vm, "inflate", z, &printed), std::string(40000, 'x'));
    EXPECT_EQ(printed, "output 16384 bytes\nrealloc 32768\noutput 16384 bytes\nrealloc 65536\noutput 7232 bytes\n");
}

// Output past the limit gives nothing and error -4; big data round-trips.
TEST(Zlib, LimitsAndSize) {
    std::string zeros(16 << 20, 0);
    size_t n = 1;
    testing::internal::CaptureStdout();
    char* bomb = gzipDeflate(zeros.data(), zeros.size(), &n);
    size_t out = 1;
    char* back = gzipInflate(bomb, n, &out, 1 << 20);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, 0u);
    EXPECT_NE(printed.find("error -4\n"), std::string::npos);
    gzipRelease(back);
    back = gzipInflate(bomb, n, &out, zeros.size());
    EXPECT_EQ(out, zeros.size());
    gzipRelease(back);
    gzipRelease(bomb);
    NativeVm vm;
    std::string data = randomBytes(heavyRuns() ? 64 << 20 : 1 << 20, 3);
    testing::internal::CaptureStdout();
    Value z = vm.call("deflate", {vm.str(data)});
    Value again = vm.call("inflate", {z});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bytesOf(again) == data);
}

TEST(Zlib, Crc32MatchesPython) {
    NativeVm vm;
    auto rows = vectors("crc32");
    EXPECT_GE(rows.size(), 16u);
    for (auto& row : rows) {
        uint32_t crc = (uint32_t)std::stoul(row[3], nullptr, 16);
        Value r = vm.call("crc32", {vm.str(unhex(row[1])), vm.str(row[2] == "-" ? "" : row[2])});
        std::string want = "[";
        for (int i = 0; i < 4; i++) want += (i ? " " : "") + std::to_string((crc >> (8 * i)) & 255);
        EXPECT_EQ(show(r), want + "]") << row[1] << " " << row[2];
        vm.reset();
    }
    EXPECT_EQ(show(vm.call("crc32", {vm.str("123456789"), vm.str("0")})), "[38 57 244 203]");
}

TEST(Zip, PackedStreams) {
    NativeVm vm;
    const std::pair<std::string, std::string> known[] = {
        {"", std::string("\x80\x80", 2)},
        {"abc", std::string("\x30\x98\x8C\x70\x10", 5)},
        {"aaaa", std::string("\x30\xC0\x8C\x30\x10", 5)},
    };
    for (const auto& k : known) {
        EXPECT_EQ(call1(vm, "zip", k.first), k.second);
        EXPECT_EQ(call1(vm, "unzip", k.second), k.first);
    }
    vm.clearLog();
    EXPECT_EQ(call1(vm, "unzip", "garbage, no LZW stream"), "nil");
    EXPECT_EQ(call1(vm, "unzip", ""), "nil");
    EXPECT_EQ(call1(vm, "zip", "abc"), known[1].second);
    EXPECT_EQ(vm.logWithout({"#GC", "force gc", "## bigger"}),
              "decrunching result : bad format\ndecrunching result : bad format\ncrunching result :5/3\n");
    std::string text;
    for (int i = 0; text.size() < (heavyRuns() ? 8u << 20 : 200u << 10); i++) text += std::to_string(i * 7919 % 10007) + " ";
    text += randomBytes(heavyRuns() ? 1 << 20 : 10000, 5);
    EXPECT_TRUE(call1(vm, "unzip", call1(vm, "zip", text)) == text);
}

TEST(Checks, Strcheck) {
    NativeVm vm;
    const struct {
        std::string data;
        int32_t init;
        int32_t value;
    } cases[] = {
        {"", 300, 44},
        {"\xff\x02", 0, 2},
        {"\xff", 1, 1},
        {"\xff\xff\xff", 0, 255},
        {"abc", -1, (0xFF + 'a' + 'b' + 'c') % 255},
        {std::string(70000, '\xff'), 0, 255},
        {std::string(1 << 24, '\x80'), 0, (int32_t)(((uint64_t)(1 << 24) * 0x80) % 255)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(vm.call("strcheck", {vm.str(c.data), vm.num(c.init)})), std::to_string(c.value));
        vm.reset();
    }
}

TEST(Checks, ScramblerMatchesItsDefinition) {
    NativeVm vm;
    for (int i = 0; i < 128; i++) EXPECT_EQ((inv8[i] * (2 * i + 1)) & 255, 1) << i;
    auto rows = vectors("scramble");
    EXPECT_GE(rows.size(), 4u);
    for (auto& row : rows) {
        Value r = vm.call("strcrypt8", {vm.str(unhex(row[1])), vm.num(std::stoi(row[2])), vm.num(std::stoi(row[3]))});
        EXPECT_EQ(show(r), show(vm.tuple({vm.str(unhex(row[4])), vm.num(std::stoi(row[5]))}))) << row[1];
        vm.reset();
    }
}

// Odd keys: what strcrypt8 scrambles, struncrypt8 restores, also in pieces
// that pass the state on; an even key loses the first byte.
TEST(Checks, ScramblerRoundTrips) {
    NativeVm vm;
    std::string data = randomBytes(3000, 9);
    for (int32_t key : {1, 3, 7, 255, 0x12345, -1}) {
        for (int32_t add : {0, 5, -3, 1000}) {
            Value whole = vm.call("strcrypt8", {vm.str(data), vm.num(key), vm.num(add)});
            std::vector<Value> w = tableItems(whole);
            std::vector<Value> u = tableItems(vm.call("struncrypt8", {w[0], vm.num(key), vm.num(add)}));
            EXPECT_TRUE(bytesOf(u[0]) == data);
            EXPECT_EQ(u[1], w[1]);
            // The same in pieces, each call starting from the last state.
            std::string scrambled, restored;
            Value state = vm.num(key), back = vm.num(key);
            for (size_t at = 0; at < data.size(); at += 700) {
                std::vector<Value> p = tableItems(vm.call("strcrypt8", {vm.str(data.substr(at, 700)), state, vm.num(add)}));
                std::vector<Value> q = tableItems(vm.call("struncrypt8", {p[0], back, vm.num(add)}));
                scrambled += bytesOf(p[0]);
                restored += bytesOf(q[0]);
                state = p[1];
                back = q[1];
            }
            EXPECT_TRUE(scrambled == bytesOf(w[0]));
            EXPECT_TRUE(restored == data);
            vm.reset();
        }
    }
    Value even = tableItems(vm.call("strcrypt8", {vm.str("AB"), vm.num(4), vm.num(0)}))[0];
    EXPECT_NE(bytesOf(tableItems(vm.call("struncrypt8", {even, vm.num(4), vm.num(0)}))[0])[0], 'A');
    EXPECT_EQ(show(vm.call("strcrypt8", {vm.str(""), vm.num(0x1FF), vm.num(0)})), "[\"\" 255]");
    EXPECT_EQ(show(vm.call("struncrypt8", {vm.str(""), vm.num(-2), vm.num(0)})), "[\"\" 254]");
}
