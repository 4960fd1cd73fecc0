// LZW codec: exact streams, the dictionary reset, round trips, and streams
// that are cut, damaged or expand too far.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "buffer.h"
#include "mzip.h"

namespace {

std::string zip(const std::string& in) {
    ByteBuffer* b = bufferCreate();
    EXPECT_EQ(Mzip(in.data(), static_cast<int64_t>(in.size()), b), 0);
    std::string out(bufferGetstart(b), bufferGetsize(b));
    bufferDelete(b);
    return out;
}

int unzip(const std::string& in, std::string* out, int64_t limit = -1) {
    ByteBuffer* b = bufferCreate();
    int r = limit < 0 ? Munzip(in.data(), static_cast<int64_t>(in.size()), b)
                      : MunzipLimit(in.data(), static_cast<int64_t>(in.size()), b, limit);
    out->assign(bufferGetstart(b), bufferGetsize(b));
    bufferDelete(b);
    return r;
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int c : list) s.push_back(static_cast<char>(c));
    return s;
}

// The codes of a stream, read with the reader's widths: 9 bits while the next
// free code is at most 510, then 10, 11 and 12; the first code after the start
// or a reset adds no entry.
struct CodeList {
    std::vector<int> codes;
    std::vector<int> widths;
    int64_t bits = 0;   // bits up to and including the end code
    bool ended = false;
};

CodeList listCodes(const std::string& s) {
    CodeList list;
    int g = 258;
    bool first = true;
    for (;;) {
        int width = g <= 510 ? 9 : g <= 1022 ? 10 : g <= 2046 ? 11 : 12;
        if (list.bits + width > static_cast<int64_t>(s.size()) * 8) break;
        int code = 0;
        for (int i = 0; i < width; i++, list.bits++)
            code = code << 1 | ((static_cast<unsigned char>(s[list.bits / 8]) >> (7 - list.bits % 8)) & 1);
        list.codes.push_back(code);
        list.widths.push_back(width);
        if (code == 257) {
            list.ended = true;
            break;
        }
        if (code == 256) {
            g = 258;
            first = true;
            continue;
        }
        if (!first && g < 4096) g++;
        first = false;
    }
    return list;
}

// A stream from Mzip ends with the end code, then zero bits up to the byte.
void expectWellFormed(const std::string& stream) {
    CodeList list = listCodes(stream);
    ASSERT_TRUE(list.ended);
    EXPECT_EQ(static_cast<int64_t>(stream.size()), (list.bits + 7) / 8);
    if (list.bits % 8) {
        EXPECT_EQ(static_cast<unsigned char>(stream.back()) & ((1 << (8 - list.bits % 8)) - 1), 0);
    }
    for (size_t i = 0; i + 1 < list.codes.size(); i++) {
        if (list.codes[i] == 256) {
            EXPECT_LT(list.codes[i + 1], 256) << "after the reset at " << i;
        }
    }
}

std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string runs(std::mt19937& rng, size_t n) {
    std::string s;
    while (s.size() < n) s.append(std::min<size_t>(1 + rng() % 300, n - s.size()), static_cast<char>(rng()));
    return s;
}

std::string text(std::mt19937& rng, size_t n) {
    static const char* words[] = {"the", "program", "file", "is", "packed", "with", "a", "dictionary",
                                  "of", "codes", "and", "unpacked", "again", "by", "loader", "\n"};
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 16];
        s += ' ';
    }
    s.resize(n);
    return s;
}

// Few symbols make the reader meet the code it is about to define.
std::string twoSymbols(std::mt19937& rng, size_t n) {
    std::string s(n, 'a');
    for (auto& c : s) c = "ab"[rng() % 2];
    return s;
}

}  // namespace

TEST(Mzip, KnownStreams) {
    struct Case {
        std::string plain;
        std::string packed;
    } cases[] = {
        {"", bytes({0x80, 0x80})},
        {"abc", bytes({0x30, 0x98, 0x8C, 0x70, 0x10})},
        {"aaaa", bytes({0x30, 0xC0, 0x8C, 0x30, 0x10})},   // 258 reaches the reader before it has it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(zip(c.plain), c.packed);
        std::string out;
        EXPECT_EQ(unzip(c.packed, &out), 0);
        EXPECT_EQ(out, c.plain);
    }
}

namespace {

// The program file format is the greedy parse: each code is the longest
// string in the dictionary, as a plain map finds it.
std::string greedyZip(const std::string& in) {
    std::string out;
    uint32_t bits = 0;
    int nbits = 0;
    auto put = [&](int code, int width) {
        bits = bits << width | uint32_t(code);
        for (nbits += width; nbits >= 8; nbits -= 8) out.push_back(char(bits >> (nbits - 8)));
        bits &= (1u << nbits) - 1;
    };
    auto width = [](int f) { return f <= 511 ? 9 : f <= 1023 ? 10 : f <= 2047 ? 11 : 12; };
    std::map<std::pair<int, int>, int> sons;
    int next = 258, current = -1;
    for (unsigned char byte : in) {
        auto son = current < 0 ? sons.end() : sons.find({current, byte});
        if (current >= 0 && son == sons.end()) {
            put(current, width(next));
            if (next >= 4096) {
                put(256, 12);
                sons.clear();
                next = 258;
            } else {
                sons[{current, byte}] = next++;
            }
        }
        current = son != sons.end() ? son->second : byte;
    }
    if (current >= 0) put(current, width(next++));
    put(257, width(next));
    if (nbits > 0) out.push_back(char(bits << (8 - nbits)));
    return out;
}

}  // namespace

TEST(Mzip, WritesTheGreedyParse) {
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < 300000) text += "fun f" + std::to_string(rng() % 5000) + " x = x + " + std::to_string(rng() % 97) + ";;\n";
    for (const std::string& in : {randomBytes(rng, 30000), twoSymbols(rng, 100000), text}) {
        std::string packed = zip(in);
        ASSERT_EQ(packed, greedyZip(in));
        std::string out;
        EXPECT_EQ(unzip(packed, &out), 0);
        EXPECT_EQ(out, in);
    }
}

TEST(Mzip, AppendsToTheBuffer) {
    ByteBuffer* b = bufferCreate();
    bufferAddstr(b, "xy", 2);
    EXPECT_EQ(Mzip("abc", 3, b), 0);
    EXPECT_EQ(std::string(bufferGetstart(b), bufferGetsize(b)), "xy" + bytes({0x30, 0x98, 0x8C, 0x70, 0x10}));
    EXPECT_EQ(Munzip(bufferGetstart(b) + 2, 5, b), 0);
    EXPECT_EQ(std::string(bufferGetstart(b) + 7, bufferGetsize(b) - 7), "abc");
    bufferDelete(b);
}

TEST(Mzip, NegativeLengthIsRefused) {
    ByteBuffer* b = bufferCreate();
    EXPECT_EQ(Mzip("abc", -1, b), -1);
    EXPECT_EQ(Munzip("abc", -1, b), -1);
    EXPECT_EQ(MunzipLimit("\x80\x80", 2, b, 100), 0);
    EXPECT_EQ(bufferGetsize(b), 0);
    bufferDelete(b);
}

// Bytes past the end read as 0xFF; the code that needs them is still decoded.
TEST(Munzip, EndOfInput) {
    struct Case {
        const char* name;
        std::string packed;
        int result;
        std::string plain;
    } cases[] = {
        {"empty input reads code 511 with no history", "", -1, ""},
        {"end code completed by the padding", bytes({0x80}), 0, ""},
        {"end code cut", bytes({0x30, 0x98, 0x8C, 0x70}), -1, "abc"},
        {"last code completed by the padding", bytes({0x30, 0x98, 0x8C, 0x60}), -1, "abc\x0f"},
        {"undefined first code", bytes({0x81, 0x00}), -1, ""},
        {"code beyond the next free one", bytes({0x30, 0xFF, 0x80}), -1, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(unzip(c.packed, &out), c.result);
        EXPECT_EQ(out, c.plain);
    }
}

TEST(Mzip, FullDictionaryIsReset) {
    std::mt19937 rng(1);
    std::string plain = randomBytes(rng, 20000);
    std::string packed = zip(plain);
    expectWellFormed(packed);
    CodeList list = listCodes(packed);
    // 3838 codes fill entries 258 to 4095; the next one is written in 12
    // bits, then the reset, then the writer is back to 9 bits.
    ASSERT_GT(list.codes.size(), 3841u);
    EXPECT_EQ(list.codes[3839], 256);
    EXPECT_EQ(list.widths[3838], 12);
    EXPECT_EQ(list.widths[3839], 12);
    EXPECT_EQ(list.widths[3840], 9);
    for (int i = 0; i < 3839; i++) ASSERT_NE(list.codes[i], 256) << i;
    std::string out;
    EXPECT_EQ(unzip(packed, &out), 0);
    EXPECT_EQ(out, plain);
}

// One repeated byte gives the longest strings the dictionary can hold.
TEST(Mzip, LongestStrings) {
    std::string plain(3838 * 3839 / 2 + 100000, 'z');
    std::string packed = zip(plain);
    expectWellFormed(packed);
    CodeList list = listCodes(packed);
    EXPECT_EQ(list.codes[3839], 256);
    EXPECT_EQ(list.codes[3838], 4095);
    std::string out;
    EXPECT_EQ(unzip(packed, &out), 0);
    EXPECT_TRUE(out == plain);
}

TEST(Mzip, RoundTrips) {
    std::string (*generators[])(std::mt19937&, size_t) = {randomBytes, runs, text, twoSymbols};
    const size_t sizes[] = {0, 1, 2, 3, 7, 100, 4096, 5000, 65536, 300000};
    std::mt19937 rng(2);
    for (int g = 0; g < 4; g++) {
        for (size_t n : sizes) {
            SCOPED_TRACE(::testing::Message() << "generator " << g << " size " << n);
            std::string plain = generators[g](rng, n);
            std::string packed = zip(plain);
            expectWellFormed(packed);
            std::string out;
            EXPECT_EQ(unzip(packed, &out), 0);
            EXPECT_TRUE(out == plain);
        }
    }
}

// Cut at every length, a stream gives -1 (or 0 when the padding happens to
// complete an end code), never more than one code's worth of extra output.
TEST(Munzip, TruncatedStreams) {
    std::mt19937 rng(3);
    std::string plain = text(rng, 2500) + randomBytes(rng, 2500);
    std::string packed = zip(plain);
    for (size_t n = 0; n < packed.size(); n++) {
        std::string out;
        int r = unzip(packed.substr(0, n), &out);
        ASSERT_TRUE(r == 0 || r == -1) << n;
        ASSERT_LE(out.size(), plain.size() + 4096) << n;
    }
}

// With every entry used, the all-ones codes read past the end are valid codes:
// the decoder must stop on its own.
TEST(Munzip, CutWithAFullDictionary) {
    std::mt19937 rng(4);
    std::string packed = zip(randomBytes(rng, 20000));
    CodeList list = listCodes(packed);
    int64_t bit = 0;
    for (int i = 0; i < 3839; i++) bit += list.widths[i];
    ASSERT_EQ(list.codes[3839], 256);
    for (int64_t cut : {bit / 8, bit / 8 - 1}) {
        std::string out;
        EXPECT_EQ(unzip(packed.substr(0, cut), &out), -1) << cut;
        EXPECT_LT(out.size(), 20000u) << cut;
    }
}

TEST(Munzip, DamagedStreams) {
    std::mt19937 rng(5);
    std::string plain = text(rng, 20000) + runs(rng, 5000);
    std::string packed = zip(plain);
    for (int i = 0; i < 300; i++) {
        std::string bad = packed;
        for (int k = 0, n = 1 + rng() % 4; k < n; k++) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
        std::string out;
        int r = unzip(bad, &out);
        ASSERT_TRUE(r == 0 || r == -1);
        if (r == 0) {
            std::string again;
            EXPECT_EQ(unzip(zip(out), &again), 0);
            EXPECT_TRUE(again == out);
        }
    }
}

TEST(Munzip, OutputLimit) {
    std::string plain(100000, 'q');
    std::string packed = zip(plain);
    std::string out;
    EXPECT_EQ(unzip(packed, &out, plain.size()), 0);
    EXPECT_TRUE(out == plain);
    EXPECT_EQ(unzip(packed, &out, plain.size() - 1), -1);
    EXPECT_LT(out.size(), plain.size());
    EXPECT_EQ(unzip(packed, &out, 0), -1);
    EXPECT_EQ(out, "");
}

// A few kilobytes that would unpack to gigabytes: 4095 repeated once the
// dictionary holds a string of 3839 bytes there.
TEST(Munzip, DefaultLimit) {
    std::string packed = zip(std::string(3838 * 3839 / 2 + 100000, 'z'));
    CodeList list = listCodes(packed);
    ASSERT_EQ(list.codes[3838], 4095);
    int64_t bit = 0;
    for (int i = 0; i < 3839; i++) bit += list.widths[i];
    // Keep the codes up to that 4095, then only one bits: 4095 again and again.
    std::string bomb = packed.substr(0, (bit + 7) / 8);
    if (bit % 8) bomb.back() = static_cast<char>(bomb.back() | ((1 << (8 - bit % 8)) - 1));
    bomb.append(180000, '\xFF');
    ByteBuffer* b = bufferCreate();
    EXPECT_EQ(Munzip(bomb.data(), static_cast<int64_t>(bomb.size()), b), -1);
    EXPECT_LE(bufferGetsize(b), 256 << 20);
    EXPECT_GT(bufferGetsize(b), (256 << 20) - 4096);
    bufferDelete(b);
}
