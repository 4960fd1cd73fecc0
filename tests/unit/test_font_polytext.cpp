// polyText_ through a whole VM: the quads of tests/data/font_quads (from
// python3) as language floats, the shrunken tables, a released font, and a
// long text that the collector's stress mode walks at every allocation.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host_font.h"
#include "test_data.h"
#include "vm_fixture.h"

namespace {

// Each test builds its own colour table and system font here, and the destructor releases that
// font, so no font state carries over from one test to the next.
struct FontVm : TestVm {
    FontVm() {
        initcolortab();
        initsystemfont();
    }
    ~FontVm() { releasesystemfont(); }
    // Pushes font, text, right, bottom, x, y and runs polyText_; the result stays on top.
    Value run(Value font, const std::string& text, float x, float y, float right, float bottom, int encoding) {
        Thread* t = th();
        int top = stackTop(t);
        stackPush(t, font);
        stackPushbinary(t, text.data(), (int64_t)text.size());
        stackPush(t, valueFromFloat(right));
        stackPush(t, valueFromFloat(bottom));
        stackPush(t, valueFromFloat(x));
        stackPush(t, valueFromFloat(y));
        polyText_(t, encoding);
        // polyText_ consumes all six arguments and leaves exactly one result, a net gain of one
        // slot.
        EXPECT_EQ(stackTop(t), top + 1);
        return stackGet(t, 0);
    }
};

// Keeps the low 32 bits of each slot, so the tables can be compared word for word with the hex
// words of the data file.
std::vector<uint32_t> words(Block* table) {
    std::vector<uint32_t> w;
    for (int64_t i = 0; i < tableSize(table); i++) w.push_back((uint32_t)blockSlots(table)[i]);
    return w;
}

std::string unhex(const std::string& h) {
    std::string s;
    // A lone "-" stands for an empty text.
    if (h == "-") return s;
    // Each pair of hex digits becomes one byte, so "4142" gives "AB"; an odd trailing digit is
    // ignored by the loop bound.
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return s;
}

TEST(FontPolyText, QuadsAgreeWithPython) {
    FontVm vm;
    int cases = 0;
    for (const std::string& line : testDataLines("font_quads/quads.txt")) {
        std::istringstream in(line);
        std::string hex, colon;
        int encoding;
        float x, y, right, bottom;
        in >> hex >> encoding >> x >> y >> right >> bottom >> colon;
        std::vector<uint32_t> want;
        for (std::string w; in >> w;) want.push_back((uint32_t)std::stoul(w, nullptr, 16));
        // This passes a nil font; the long-text case below measures nil-font runs with systemFont.
        Value r = vm.run(NIL, unhex(hex), x, y, right, bottom, encoding);
        Block* pair = valueTable(r);
        ASSERT_TRUE(pair) << line;
        ASSERT_EQ(tableSize(pair), 2);
        Block* v = valueTable(blockSlots(pair)[0]);
        Block* t = valueTable(blockSlots(pair)[1]);
        ASSERT_TRUE(v && t);
        std::vector<uint32_t> got = words(v), tc = words(t);
        // A quad takes 18 vertex slots and 12 texture slots, so the ratio is 3 to 2: one quad
        // gives 18 × 2 = 12 × 3 = 36.
        EXPECT_EQ(got.size() * 2, tc.size() * 3) << line;
        // The texture words go after the vertex words, matching the order of the single list in
        // each line.
        got.insert(got.end(), tc.begin(), tc.end());
        EXPECT_EQ(got, want) << line;
        stackDrop(vm.th(), 1);
        cases++;
    }
    // This catches a data file that was read short or not found.
    EXPECT_EQ(cases, 7);
}

TEST(FontPolyText, NilTextReleasedFontAndLongText) {
    FontVm vm;
    Thread* t = vm.th();
    int top = stackTop(t);
    stackPush(t, NIL);
    stackPush(t, NIL);
    for (int i = 0; i < 4; i++) stackPush(t, valueFromFloat(1));
    // With a nil text, polyText_ answers nil.
    polyText_(t, 0);
    EXPECT_EQ(stackGet(t, 0), NIL);
    stackDrop(t, 1);

    // A font of its own, then released: the built-in one takes over.
    Font* f = zlkfontCreate();
    const uint8_t data[] = {'F', 'N', 'T', '0', 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9};
    ASSERT_EQ(zlkfontLoad(f, data, sizeof data), 0);
    // The font stays on the stack below each result, and fontForget is its release function.
    stackPushExternal(t, f, fontForget, nullptr);
    Value font = stackGet(t, 0);
    Block* pair = valueTable(vm.run(font, "AB", 0, 0, 100, 100, 0));
    ASSERT_TRUE(pair);
    Block* v = valueTable(blockSlots(pair)[0]);
    // Each quad has 18 slots, so slot 21 is the fourth float of the second quad.
    EXPECT_EQ(valueToFloat(blockSlots(v)[18 + 3]), 6.0f);   // two 3-wide glyphs: the second starts at 3
    stackDrop(t, 1);
    // After the release, the same value draws with the built-in font, which moves this slot from 6
    // to 14.
    memoryExternalRelease(vm.m, valueToBlock(font), 0);
    pair = valueTable(vm.run(font, "AB", 0, 0, 100, 100, 0));
    v = valueTable(blockSlots(pair)[0]);
    EXPECT_EQ(valueToFloat(blockSlots(v)[18 + 3]), 14.0f);
    // This drops the result and the font.
    stackDrop(t, 2);

    // 3000 characters, half of them clipped away: the tables are made twice.
    std::string text;
    // The characters cycle through codes 32 to 255.
    for (int i = 0; i < 3000; i++) text += (char)(32 + i % 224);
    pair = valueTable(vm.run(NIL, text, 0, 0, 7.0f * 1500, 20, 0));
    ASSERT_TRUE(pair);
    v = valueTable(blockSlots(pair)[0]);
    Block* c = valueTable(blockSlots(pair)[1]);
    int quads = 0;
    // This mirrors the clipping: a glyph counts while its start is left of the right edge, and
    // each glyph advances x by its width in systemFont.
    for (int64_t x = 0, i = 0; i < 3000 && x < 7 * 1500; i++) {
        quads++;
        x += zlkfontStringW(systemFont, text.data() + i, 1, 0);
    }
    EXPECT_EQ(tableSize(v), 18 * quads);
    EXPECT_EQ(tableSize(c), 12 * quads);
    // Every vertex slot must be a float; none may be a reference.
    for (int64_t i = 0; i < tableSize(v); i++) ASSERT_FALSE(valueIsRef(blockSlots(v)[i]));
    stackDrop(t, 1);
    EXPECT_EQ(stackTop(t), top);
}

}   // namespace
