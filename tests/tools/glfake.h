// A fake OpenGL for the gl package, without a server or a driver. It keeps the
// client-array state OpenGL would keep and, at each call that reads or writes
// client memory, computes the bytes GL's rules make it touch: each must lie in
// a live VM binary (inside its length) or, for other addresses, be touched here
// so that AddressSanitizer (every VM block is a malloc of its own there) sees
// the access. Failures are counted, with the first one described.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host_gl.h"
#include "memory.h"

namespace glfake {

struct Array {
    bool enabled = false;
    const uint8_t* pointer = nullptr;   // client memory, or an offset with a buffer
    GLuint buffer = 0;                  // the buffer read from, 0 for client memory
    int size = 0, stride = 0;           // stride in bytes, 0 packed
};

struct State {
    Memory* memory = nullptr;
    Array fixed[4];                     // vertex, colour, normal, texture coordinates
    Array attrib[16];
    GLuint arrayBuffer = 0, nextName = 1;
    int64_t bufferSize[256] = {};       // by name, bytes of the last glBufferData
    float* feedback = nullptr;
    GLsizei feedbackSize = 0;
    int renderMode = GL_RENDER;
    long failures = 0, draws = 0, reads = 0;
    std::string first;
    volatile uint8_t sink = 0;
};

inline State& state() {
    static State s;
    return s;
}

inline void fail(const std::string& what) {
    State& s = state();
    if (!s.failures++) s.first = what;
}

// The binary block holding p, if any.
inline Block* binaryOf(const uint8_t* p) {
    for (Block* b = state().memory->allBlocks; b; b = b->next) {
        if (blockKind(b) != BlockKind::Binary) continue;
        const uint8_t* lo = reinterpret_cast<const uint8_t*>(binaryBytes(b));
        if (p >= lo && p < lo + blockWords(b) * (int64_t)sizeof(Value)) return b;
    }
    return nullptr;
}

// GL reads (or writes) bytes [p, p + n).
inline void touch(const void* pointer, int64_t n, const char* what) {
    State& s = state();
    s.reads++;
    if (n <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    if (!p) return fail(std::string(what) + ": a null pointer");
    if (Block* b = binaryOf(p)) {
        const uint8_t* lo = reinterpret_cast<const uint8_t*>(binaryBytes(b));
        if (p + n > lo + binaryLength(b))
            fail(std::string(what) + ": " + std::to_string(p + n - (lo + binaryLength(b))) + " bytes past a binary");
        return;
    }
    uint8_t x = 0;
    for (int64_t i = 0; i < n; i++) x ^= p[i];
    s.sink = x;
}

inline void drawArray(const Array& a, int components, GLint first, GLsizei count, const char* what) {
    if (!a.enabled || count <= 0) return;
    int64_t element = (int64_t)components * 4;
    int64_t step = a.stride ? a.stride : element;
    int64_t start = (int64_t)first * step, end = start + (int64_t)(count - 1) * step + element;
    if (a.buffer) {
        uint64_t offset = reinterpret_cast<uintptr_t>(a.pointer);
        if (a.buffer >= 256 || (int64_t)offset + end > state().bufferSize[a.buffer])
            fail(std::string(what) + ": past the buffer");
        return;
    }
    touch(a.pointer + start, end - start, what);
}

inline GLXContext getCurrentContext() { return reinterpret_cast<GLXContext>(0x1000); }
inline void enableClient(GLenum cap) {
    if (cap >= GL_VERTEX_ARRAY && cap <= GL_TEXTURE_COORD_ARRAY) {
        static const int index[] = {0, 2, 1, -1, 3};
        int i = index[cap - GL_VERTEX_ARRAY];
        if (i >= 0) state().fixed[i].enabled = true;
    }
}
inline void disableClient(GLenum cap) {
    if (cap >= GL_VERTEX_ARRAY && cap <= GL_TEXTURE_COORD_ARRAY) {
        static const int index[] = {0, 2, 1, -1, 3};
        int i = index[cap - GL_VERTEX_ARRAY];
        if (i >= 0) state().fixed[i].enabled = false;
    }
}
inline void setFixed(int i, GLint size, GLsizei stride, const void* p) {
    Array& a = state().fixed[i];
    a.pointer = static_cast<const uint8_t*>(p);
    a.buffer = state().arrayBuffer;
    a.size = size;
    a.stride = stride;
}
inline void vertexPointer(GLint size, GLenum, GLsizei stride, const void* p) { setFixed(0, size, stride, p); }
inline void colorPointer(GLint size, GLenum, GLsizei stride, const void* p) { setFixed(1, size, stride, p); }
inline void normalPointer(GLenum, GLsizei stride, const void* p) { setFixed(2, 3, stride, p); }
inline void texCoordPointer(GLint size, GLenum, GLsizei stride, const void* p) { setFixed(3, size, stride, p); }
inline void enableAttrib(GLuint i) {
    if (i < 16) state().attrib[i].enabled = true;
}
inline void disableAttrib(GLuint i) {
    if (i < 16) state().attrib[i].enabled = false;
}
inline void attribPointer(GLuint i, GLint size, GLenum, GLboolean, GLsizei stride, const void* p) {
    if (i >= 16) return fail("attribute index");
    Array& a = state().attrib[i];
    a.pointer = static_cast<const uint8_t*>(p);
    a.buffer = state().arrayBuffer;
    a.size = size;
    a.stride = stride;
}
inline void drawArrays(GLenum, GLint first, GLsizei count) {
    State& s = state();
    s.draws++;
    if (first < 0 || count < 0) return fail("negative first or count reached GL");
    const char* names[] = {"vertex", "colour", "normal", "texture coordinates"};
    for (int i = 0; i < 4; i++) drawArray(s.fixed[i], s.fixed[i].size, first, count, names[i]);
    for (Array& a : s.attrib) drawArray(a, a.size, first, count, "attribute");
}
inline void genBuffers(GLsizei n, GLuint* names) {
    for (GLsizei i = 0; i < n; i++) names[i] = state().nextName++;
}
inline void deleteBuffers(GLsizei, const GLuint*) {}
inline void bindBuffer(GLenum target, GLuint name) {
    if (target == GL_ARRAY_BUFFER) state().arrayBuffer = name;
}
inline void bufferData(GLenum target, GLsizeiptr size, const void* data, GLenum) {
    touch(data, size, "glBufferData");
    if (target == GL_ARRAY_BUFFER && state().arrayBuffer < 256) state().bufferSize[state().arrayBuffer] = size;
}
template <int N>
inline void uniform(GLint, GLsizei count, const GLfloat* v) {
    touch(v, (int64_t)count * N * 4, "glUniform");
}
template <int N>
inline void uniformMatrix(GLint, GLsizei count, GLboolean, const GLfloat* v) {
    touch(v, (int64_t)count * N * N * 4, "glUniformMatrix");
}
inline void feedbackBuffer(GLsizei size, GLenum, GLfloat* buffer) {
    state().feedback = buffer;
    state().feedbackSize = size;
}
// Leaving feedback mode: GL has written into the buffer it was given.
inline GLint renderMode(GLenum mode) {
    State& s = state();
    GLint n = 0;
    if (s.renderMode == GL_FEEDBACK && s.feedback) {
        n = s.feedbackSize < 11 ? s.feedbackSize : 11;
        touch(s.feedback, (int64_t)n * 4, "feedback");
        for (GLint i = 0; i < n; i++) s.feedback[i] = (float)i;
    }
    s.renderMode = (int)mode;
    return n;
}
// A list-valued name fills as many floats as its count query gave.
inline void getFloatv(GLenum name, GLfloat* v) {
    int n = name == GL_COMPRESSED_TEXTURE_FORMATS ? 40 : 16;
    for (int i = 0; i < n; i++) v[i] = (float)i;
}
inline void getIntegerv(GLenum, GLint* v) { *v = 40; }
inline void nothing0() {}
inline void nothing1(GLenum) {}

// Swaps the fake in for the calls the array, buffer, uniform and feedback
// natives make.
inline void install(Memory* m) {
    glApiDefault(&zlkgl);
    State& s = state();
    s = State();
    s.memory = m;
    zlkgl.glXGetCurrentContext = getCurrentContext;
    zlkgl.glEnableClientState = enableClient;
    zlkgl.glDisableClientState = disableClient;
    zlkgl.glVertexPointer = vertexPointer;
    zlkgl.glColorPointer = colorPointer;
    zlkgl.glNormalPointer = normalPointer;
    zlkgl.glTexCoordPointer = texCoordPointer;
    zlkgl.glEnableVertexAttribArray = enableAttrib;
    zlkgl.glDisableVertexAttribArray = disableAttrib;
    zlkgl.glVertexAttribPointer = attribPointer;
    zlkgl.glDrawArrays = drawArrays;
    zlkgl.glGenBuffers = genBuffers;
    zlkgl.glDeleteBuffers = deleteBuffers;
    zlkgl.glBindBuffer = bindBuffer;
    zlkgl.glBufferData = bufferData;
    zlkgl.glUniform1fv = uniform<1>;
    zlkgl.glUniform2fv = uniform<2>;
    zlkgl.glUniform3fv = uniform<3>;
    zlkgl.glUniform4fv = uniform<4>;
    zlkgl.glUniformMatrix2fv = uniformMatrix<2>;
    zlkgl.glUniformMatrix3fv = uniformMatrix<3>;
    zlkgl.glUniformMatrix4fv = uniformMatrix<4>;
    zlkgl.glFeedbackBuffer = feedbackBuffer;
    zlkgl.glRenderMode = renderMode;
    zlkgl.glGetFloatv = getFloatv;
    zlkgl.glGetIntegerv = getIntegerv;
}

}   // namespace glfake
