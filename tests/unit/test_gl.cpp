// The gl package's checks on client memory, against a fake OpenGL that
// computes the bytes each call reads by GL's rules (tests/tools/glfake.h):
// pointer natives, glDrawArrays, buffers, uniforms, feedback and glMatrix,
// including arrays whose Floats the program dropped before the draw.
// gtest before the GL headers, whose Xlib macros (None) would rewrite its names.
#include "test_stdlib_fixture.h"

#include "glfake.h"
#include "host_bitmap.h"
#include "stdlib_buf.h"
#include "stdlib_float.h"

namespace {

// The fake GL is installed before any package, and the packages load in the order their rows need:
// Float, then B, then Bitmap and Window, then gl. The base field records the stack depth after
// setup.
struct GlVm : NativeVm {
    GlVm() {
        glfake::install(m);
        EXPECT_EQ(stdlibFloat(m), 0);
        EXPECT_EQ(stdlibBuf(m), 0);      // B, which the bitmap rows name
        EXPECT_EQ(bitmapInit(m), 0);   // Bitmap and Window, which the GL rows name
        EXPECT_EQ(glInit(m), 0);
        base = th()->top;
    }
    // This resets zlkgl to its default table, so the fake does not stay installed after the test.
    ~GlVm() { glApiDefault(&zlkgl); }
    // The floats are packed as i/8 in the machine's byte order, so n = 2 gives 0.0 and 0.125 in 8
    // bytes.
    Value floats(int n) {
        std::string bytes((size_t)n * 4, '\0');
        for (int i = 0; i < n; i++) {
            float f = (float)i / 8;
            std::memcpy(&bytes[(size_t)i * 4], &f, 4);
        }
        return str(bytes);
    }
    // keep holds the block, so it survives being dropped from the stack; slot i is set to the
    // float i.
    Value table(int n) {
        Value t = keep(stackPushmalloc(th(), n, BlockKind::Table));
        stackDrop(th(), 1);
        for (int i = 0; i < n; i++) memorySet(m, valueToBlock(t), i, valueFromFloat((float)i));
        return t;
    }
    Value I(int n) { return valueFromInt(n); }
    // Results are turned into strings, so the expectations can be written as "nil" or a decimal
    // number.
    std::string result(Value v) { return v == NIL ? "nil" : std::to_string(valueToInt(v)); }
};

const Value N = NIL;

// One pointer set-up, then draws of (first, count) with their expected results.
struct ArrayCase {
    const char* name;
    int floats;                // length of the Floats (or table slots)
    const char* pointer;       // which native
    int size, stride, offset;  // as the native takes them
    const char* expected;      // the pointer native's result
    struct Draw {
        int first, count;
        const char* expected;
    } draws[3];
};

// The pointer natives answer the data's length, or nil when they refuse it; stride and offset
// count floats. For "stride and offset", vertex k spans floats 2+5k to 4+5k, so a third vertex
// would need floats 12 to 14 of 12. A stride of 0x20000000 floats is 0x80000000 bytes, which is
// past INT_MAX. Only sizes 2 to 4 are accepted here.
const ArrayCase arrayCases[] = {
    {"packed pairs", 6, "floats", 2, 0, 0, "6", {{0, 3, "0"}, {0, 4, "nil"}, {1, 2, "0"}}},
    {"a partial element", 7, "floats", 2, 0, 0, "7", {{0, 3, "0"}, {0, 4, "nil"}, {3, 1, "nil"}}},
    {"stride and offset", 12, "ex", 3, 5, 2, "12", {{0, 2, "0"}, {0, 3, "nil"}, {1, 1, "0"}}},
    {"stride below the size", 4, "ex", 2, 1, 0, "4", {{0, 3, "0"}, {2, 1, "0"}, {0, 4, "nil"}}},
    {"offset at the end", 6, "ex", 2, 0, 6, "6", {{0, 0, "0"}, {0, 1, "nil"}, {-1, 1, "nil"}}},
        // A refused pointer leaves the enabled array without data: nothing is drawn.
    {"offset past the end", 6, "ex", 2, 0, 7, "nil", {{0, 0, "nil"}, {0, 1, "nil"}, {0, -1, "nil"}}},
    {"negative stride", 6, "ex", 2, -1, 0, "nil", {{0, 1, "nil"}, {0, 0, "nil"}, {0, 0, "nil"}}},
    {"negative offset", 6, "ex", 2, 0, -2, "nil", {{0, 1, "nil"}, {0, 0, "nil"}, {0, 0, "nil"}}},
    {"a stride past GL's int", 6, "ex", 2, 0x20000000, 0, "nil", {{0, 1, "nil"}, {0, 0, "nil"}, {0, 0, "nil"}}},
    {"size 1", 6, "floats", 1, 0, 0, "nil", {{0, 1, "nil"}, {0, 0, "nil"}, {0, 0, "nil"}}},
    {"size 5", 6, "floats", 5, 0, 0, "nil", {{0, 1, "nil"}, {0, 0, "nil"}, {0, 0, "nil"}}},
    {"a 40-slot table", 40, "table", 2, 0, 0, "40", {{0, 20, "0"}, {0, 21, "nil"}, {19, 1, "0"}}},
    {"a 3-slot table of triples", 3, "table", 3, 0, 0, "3", {{0, 1, "0"}, {0, 2, "nil"}, {1, 0, "0"}}},
    {"a huge first", 6, "floats", 2, 0, 0, "6", {{0x3FFFFFF0, 0x3FFFFFF0, "nil"}, {2, 0x3FFFFFFF, "nil"}, {0, 3, "0"}}},
};

// Each case gets a fresh VM. The fake counts every GL call that would read past the bytes it was
// given.
TEST(Gl, ArraysDrawOnlyWhatTheirDataHolds) {
    for (const ArrayCase& c : arrayCases) {
        GlVm vm;
        Value data = c.pointer == std::string("table") ? vm.table(c.floats) : vm.floats(c.floats);
        Value r;
        if (c.pointer == std::string("floats")) r = vm.call("glVertexPointerFloats", {vm.I(c.size), data});
        else if (c.pointer == std::string("ex"))
            r = vm.call("glVertexPointerFloatsEx", {vm.I(c.size), data, vm.I(c.stride), vm.I(c.offset)});
        else r = vm.call("glVertexPointer", {vm.I(c.size), data});
        EXPECT_EQ(vm.result(r), c.expected) << c.name;
        vm.call("glEnableClientState", {vm.I(GL_VERTEX_ARRAY)});
        // Nothing but the draws keeps the data: the binding must.
        vm.reset();
        // After this full collection, only the binding itself can keep the data alive for the
        // draws.
        memoryFullGC(vm.m);
        for (const auto& d : c.draws)
            EXPECT_EQ(vm.result(vm.call("glDrawArrays", {vm.I(GL_TRIANGLES), vm.I(d.first), vm.I(d.count)})),
                      d.expected)
                << c.name << " draw " << d.first << " " << d.count;
        EXPECT_EQ(glfake::state().failures, 0) << c.name << ": " << glfake::state().first;
    }
}

// A draw is bounded by the shortest enabled array: once colours are enabled, 4 colours cap a draw
// at 4 vertices, even though there are 10 vertices.
TEST(Gl, EveryEnabledArrayBoundsTheDraw) {
    GlVm vm;
    vm.call("glVertexPointerFloats", {vm.I(3), vm.floats(30)});   // 10 vertices
    vm.call("glColorPointerFloats", {vm.floats(16)});               // 4 colours
    vm.call("glTexCoordPointerFloatsEx", {vm.floats(9), vm.I(2), vm.I(1)});   // 4 pairs
    vm.call("glEnableClientState", {vm.I(GL_VERTEX_ARRAY)});
    auto draw = [&](int count) { return vm.result(vm.call("glDrawArrays", {vm.I(GL_POINTS), vm.I(0), vm.I(count)})); };
    EXPECT_EQ(draw(10), "0");
    vm.call("glEnableClientState", {vm.I(GL_COLOR_ARRAY)});
    EXPECT_EQ(draw(5), "nil");
    EXPECT_EQ(draw(4), "0");
    vm.call("glEnableClientState", {vm.I(GL_TEXTURE_COORD_ARRAY)});
    EXPECT_EQ(draw(4), "0");
    vm.call("glDisableClientState", {vm.I(GL_COLOR_ARRAY)});
    vm.call("glDisableClientState", {vm.I(GL_TEXTURE_COORD_ARRAY)});
    EXPECT_EQ(draw(10), "0");
    // An enabled array that was never given data.
    vm.call("glEnableClientState", {vm.I(GL_NORMAL_ARRAY)});
    EXPECT_EQ(draw(1), "nil");
    // Only the four draws that answered 0 reached the fake; draws refused with nil never call GL.
    EXPECT_EQ(glfake::state().draws, 4);
    EXPECT_EQ(glfake::state().failures, 0) << glfake::state().first;
}

TEST(Gl, AttributesFromBuffersAndClientMemory) {
    GlVm vm;
    auto draw = [&](int first, int count) {
        return vm.result(vm.call("glDrawArrays", {vm.I(GL_TRIANGLES), vm.I(first), vm.I(count)}));
    };
    // keep holds the buffer name for the rest of the test.
    Value buffer = vm.keep(vm.call("glGenBuffers", {}));
    // No buffer bound: nil data would make GL read the address offset x 4.
    EXPECT_EQ(vm.result(vm.call("glVertexAttribPointer", {vm.I(0), vm.I(2), vm.I(0), vm.I(0), N, vm.I(0)})), "nil");
    vm.call("glBindBuffer", {vm.I(GL_ARRAY_BUFFER), buffer});
    EXPECT_EQ(vm.result(vm.call("glBufferData", {vm.I(GL_ARRAY_BUFFER), vm.floats(12), vm.I(GL_STATIC_DRAW)})), "0");
    // This sets attribute 0 to size 2 at offset 2 over 12 floats, so vertex k spans floats 2+2k to
    // 3+2k. Five vertices end at float 11, and a sixth would need floats 12 and 13.
    EXPECT_EQ(vm.result(vm.call("glVertexAttribPointer", {vm.I(0), vm.I(2), vm.I(0), vm.I(0), N, vm.I(2)})), "0");
    vm.call("glEnableVertexAttribArray", {vm.I(0)});
    EXPECT_EQ(draw(0, 5), "0");
    EXPECT_EQ(draw(0, 6), "nil");
    // A client array while a buffer is bound: GL would take the address for an offset.
    EXPECT_EQ(vm.result(vm.call("glVertexAttribPointer", {vm.I(1), vm.I(2), vm.I(0), vm.I(0), vm.floats(4), vm.I(0)})),
              "nil");
    EXPECT_EQ(vm.result(vm.call("glVertexPointerFloats", {vm.I(2), vm.floats(4)})), "nil");
    EXPECT_EQ(vm.result(vm.call("glVertexPointer", {vm.I(2), vm.table(4)})), "nil");
    // The buffer shrinks under the pointer.
    vm.call("glBufferData", {vm.I(GL_ARRAY_BUFFER), vm.floats(6), vm.I(GL_STATIC_DRAW)});
    EXPECT_EQ(draw(0, 5), "nil");
    EXPECT_EQ(draw(0, 2), "0");
    // Unbinding the buffer allows client memory again.
    vm.call("glBindBuffer", {vm.I(GL_ARRAY_BUFFER), N});
    // Client memory for attribute 1, enabled alongside.
    EXPECT_EQ(vm.result(vm.call("glVertexAttribPointer", {vm.I(1), vm.I(4), vm.I(0), vm.I(0), vm.floats(8), vm.I(0)})),
              "0");
    vm.call("glEnableVertexAttribArray", {vm.I(1)});
    vm.reset();
    memoryFullGC(vm.m);
    EXPECT_EQ(draw(0, 2), "0");
    EXPECT_EQ(draw(1, 2), "nil");
    // An index of 16 and, below, a size of 0 are both refused.
    EXPECT_EQ(vm.result(vm.call("glVertexAttribPointer", {vm.I(16), vm.I(2), vm.I(0), vm.I(0), vm.floats(8), vm.I(0)})),
              "nil");
    EXPECT_EQ(vm.result(vm.call("glVertexAttribPointer", {vm.I(2), vm.I(0), vm.I(0), vm.I(0), vm.floats(8), vm.I(0)})),
              "nil");
    EXPECT_EQ(glfake::state().failures, 0) << glfake::state().first;
}

// A uniform needs count × components floats, or count × n² for an n × n matrix. For example,
// Matrix2 with count 3 needs 12 floats but has only 11. A count of 0x40000000 times 4 overflows 32
// bits.
TEST(Gl, UniformsReadOnlyTheirFloats) {
    GlVm vm;
    struct {
        const char* name;
        int count, floats;
        const char* expected;
    } cases[] = {
        {"glUniform1fv", 3, 3, "0"},        {"glUniform1fv", 4, 3, "nil"},      {"glUniform4fv", 2, 8, "0"},
        {"glUniform4fv", 2, 7, "nil"},      {"glUniform3fv", -1, 9, "nil"},     {"glUniform2fv", 0, 0, "0"},
        {"glUniformMatrix4fv", 1, 16, "0"}, {"glUniformMatrix4fv", 1, 15, "nil"},
        {"glUniformMatrix3fv", 2, 18, "0"}, {"glUniformMatrix2fv", 3, 11, "nil"},
        {"glUniform4fv", 0x40000000, 8, "nil"},
    };
    for (auto& c : cases) {
        bool matrix = std::strstr(c.name, "Matrix");
        // Matrix natives take the extra transpose argument between count and data.
        Value r = matrix ? vm.call(c.name, {vm.I(0), vm.I(c.count), vm.I(0), vm.floats(c.floats)})
                         : vm.call(c.name, {vm.I(0), vm.I(c.count), vm.floats(c.floats)});
        EXPECT_EQ(vm.result(r), c.expected) << c.name << " " << c.count << " " << c.floats;
    }
    EXPECT_EQ(vm.result(vm.call("glUniform1fv", {vm.I(0), vm.I(1), N})), "nil");
    EXPECT_EQ(glfake::state().failures, 0) << glfake::state().first;
}

TEST(Gl, FeedbackBufferOutlivesTheProgramsReference) {
    GlVm vm;
    // Sizes 0 and (1 << 24) + 1 are refused.
    EXPECT_EQ(vm.call("glFeedbackBuffer", {vm.I(GL_3D), vm.I(0)}), NIL);
    EXPECT_EQ(vm.call("glFeedbackBuffer", {vm.I(GL_3D), vm.I((1 << 24) + 1)}), NIL);
    EXPECT_NE(vm.call("glFeedbackBuffer", {vm.I(GL_3D), vm.I(100)}), NIL);
    // After this, only the feedback binding keeps the 100-float buffer.
    vm.reset();
    memoryFullGC(vm.m);
    vm.call("glRenderMode", {vm.I(GL_FEEDBACK)});
    // Leaving feedback mode answers the number of values the fake wrote.
    EXPECT_EQ(vm.result(vm.call("glRenderMode", {vm.I(GL_RENDER)})), "11");
    // A new buffer releases the old one.
    Value b = vm.keep(vm.call("glFeedbackBuffer", {vm.I(GL_3D), vm.I(5)}));
    vm.call("glRenderMode", {vm.I(GL_FEEDBACK)});
    // The 5-float buffer caps the count at 5, so index 4 is its last readable slot and index 5
    // answers nil.
    EXPECT_EQ(vm.result(vm.call("glRenderMode", {vm.I(GL_RENDER)})), "5");
    EXPECT_EQ(valueToFloat(vm.call("glFeedbackBufferGet", {b, vm.I(4)})), 4.0f);
    EXPECT_EQ(vm.call("glFeedbackBufferGet", {b, vm.I(5)}), NIL);
    EXPECT_EQ(glfake::state().failures, 0) << glfake::state().first;
}

TEST(Gl, MatrixOfAListValuedNameGetsRoomForTheList) {
    GlVm vm;
    // The fake answers a list for this name; the table gets all 16 slots for it, and slot 15 holds
    // 15.
    Value t = vm.call("glMatrix", {vm.I(GL_COMPRESSED_TEXTURE_FORMATS)});
    ASSERT_NE(valueTable(t), nullptr);
    EXPECT_EQ(tableSize(valueTable(t)), 16);
    EXPECT_EQ(valueToFloat(blockSlots(valueTable(t))[15]), 15.0f);
}

}   // namespace
