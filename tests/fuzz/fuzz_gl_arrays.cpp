// Random sequences of the gl package's array, buffer, uniform and feedback
// natives against the fake OpenGL (tests/tools/glfake.h), with Floats and
// tables of random lengths dropped and collected between calls: every byte
// the fake's GL would read must lie in live memory, inside its block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The interpreter before the GL headers, whose Xlib macros (None) would rewrite its names.
#include "interpreter.h"

#include "fuzz_input.h"
#include "fuzz_vm.h"
#include "glfake.h"
#include "host_bitmap.h"
#include "stdlib_buf.h"
#include "stdlib_float.h"

namespace {

struct Input : FuzzInput {
    // Small values mostly, sometimes anywhere in the language's int range.
    int number() {
        uint8_t kind = byte();
        if (kind & 0x80) {
            uint32_t v = word();
            return (int32_t)(v << 1) >> 1;
        }
        return (int)(kind % 24) - 4;
    }
};

const int CAPS[] = {GL_VERTEX_ARRAY, GL_COLOR_ARRAY, GL_NORMAL_ARRAY, GL_TEXTURE_COORD_ARRAY};

struct Driver {
    Memory* m;
    Thread* th;
    int base;

    Value call(const char* name, std::initializer_list<Value> args) {
        Native* n = interpreterFindNative(m->interpreter, name);
        if (!n || n->code != (int)args.size()) abort();
        int before = th->top;
        for (Value v : args) stackPush(th, v);
        if (n->fn(th, n->user) != 0 || th->top != before + 1) abort();
        Value r = stackGet(th, 0);
        stackDrop(th, 1);
        return r;
    }
    // A new Floats or table, kept in a stack slot the input may drop later.
    Value floats(Input& in) {
        int n = in.byte() % 48;
        std::string bytes((size_t)n * 4, '\0');
        Value v = stackPushbinary(th, bytes.data(), (int64_t)bytes.size());
        return v;
    }
    Value table(Input& in) {
        int n = in.byte() % 80;
        Value t = stackPushmalloc(th, n, BlockKind::Table);
        if (Block* b = valueTable(t))
            for (int i = 0; i < n; i++) memorySet(m, b, i, valueFromFloat((float)i));
        return t;
    }
    // One of the kept values, or nil.
    Value kept(Input& in) {
        int n = th->top - base;
        int i = in.byte();
        return n > 0 && i % 8 ? stackGet(th, i % n) : NIL;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzVm vm;
    glfake::install(vm.m);
    // The GL rows name Floats, Bitmap and Window (the bitmap rows, B).
    if (stdlibFloat(vm.m) || stdlibBuf(vm.m) || bitmapInit(vm.m) || glInit(vm.m)) abort();
    Driver d{vm.m, vm.m->current, vm.m->current->top};
    Input in{{data, size}};
    auto I = [](int n) { return valueFromInt(n); };
    Value buffers[2] = {NIL, NIL};
    while (in.at < in.size) {
        switch (in.byte() % 20) {
        case 0: d.floats(in); break;
        case 1: d.table(in); break;
        case 2:   // drop some kept values, then collect
            if (d.th->top > d.base) stackDrop(d.th, 1 + in.byte() % (d.th->top - d.base));
            memoryFullGC(vm.m);
            break;
        case 3: d.call("glVertexPointerFloats", {I(in.number()), d.kept(in)}); break;
        case 4: {
            static const char* names[] = {"glColorPointerFloats", "glNormalPointerFloats", "glTexCoordPointerFloats"};
            d.call(names[in.byte() % 3], {d.kept(in)});
            break;
        }
        case 5: d.call("glVertexPointerFloatsEx", {I(in.number()), d.kept(in), I(in.number()), I(in.number())}); break;
        case 6: {
            static const char* names[] = {"glColorPointerFloatsEx", "glNormalPointerFloatsEx",
                                          "glTexCoordPointerFloatsEx"};
            d.call(names[in.byte() % 3], {d.kept(in), I(in.number()), I(in.number())});
            break;
        }
        case 7: d.call("glVertexPointer", {I(in.number()), d.kept(in)}); break;
        case 8: {
            static const char* names[] = {"glColorPointer", "glNormalPointer", "glTexCoordPointer"};
            d.call(names[in.byte() % 3], {d.kept(in)});
            break;
        }
        case 9: d.call(in.byte() & 1 ? "glEnableClientState" : "glDisableClientState", {I(CAPS[in.byte() % 4])}); break;
        case 10:
            d.call(in.byte() & 1 ? "glEnableVertexAttribArray" : "glDisableVertexAttribArray", {I(in.byte() % 18)});
            break;
        case 11:
            d.call("glVertexAttribPointer",
                   {I(in.byte() % 18), I(in.number()), I(0), I(in.number()), d.kept(in), I(in.number())});
            break;
        case 12: {
            int i = in.byte() & 1;
            if (buffers[i] == NIL) {
                buffers[i] = d.call("glGenBuffers", {});
                memoryAddroot(vm.m, valueToBlock(buffers[i]));
            }
            d.call("glBindBuffer", {I(GL_ARRAY_BUFFER), in.byte() & 1 ? buffers[i] : NIL});
            break;
        }
        case 13: d.call("glBufferData", {I(GL_ARRAY_BUFFER), d.kept(in), I(GL_STATIC_DRAW)}); break;
        case 14:
        case 15: d.call("glDrawArrays", {I(GL_TRIANGLES), I(in.number()), I(in.number())}); break;
        case 16: {
            static const char* names[] = {"glUniform1fv", "glUniform2fv", "glUniform3fv", "glUniform4fv"};
            d.call(names[in.byte() % 4], {I(0), I(in.number()), d.kept(in)});
            break;
        }
        case 17: {
            static const char* names[] = {"glUniformMatrix2fv", "glUniformMatrix3fv", "glUniformMatrix4fv"};
            d.call(names[in.byte() % 3], {I(0), I(in.number()), I(0), d.kept(in)});
            break;
        }
        case 18: d.call("glFeedbackBuffer", {I(GL_3D), I(in.number())}); break;
        case 19:
            d.call("glRenderMode", {I(in.byte() & 1 ? GL_FEEDBACK : GL_RENDER)});
            if (in.byte() & 1) d.call("glMatrix", {I(GL_COMPRESSED_TEXTURE_FORMATS)});
            break;
        }
        if (d.th->top - d.base > 64) stackDrop(d.th, d.th->top - d.base - 64);
    }
    if (glfake::state().failures) {
        fprintf(stderr, "%ld bad reads; first: %s\n", glfake::state().failures, glfake::state().first.c_str());
        abort();
    }
    return 0;
}
