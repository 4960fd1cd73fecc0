// Includes interpreter.h before the GL headers, whose Xlib macros (None,
// Success) would rewrite its names.
#include "interpreter.h"

#include "host_gl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "host.h"
#include "host_bitmap.h"
#include "host_unix_window.h"
#include "native.h"
#include "stdlib_core.h"

// The GL entry points every native calls through; glInit fills it with the linked functions only
// while glClear is unset, so entries put in before glInit stay.
GlApi zlkgl;

void glApiDefault(GlApi* api) {
// ZLK_GL_FUNCTIONS names each entry point once; every field gets the global function of its own
// name.
#define ZLK_GL_FILL(name) api->name = &::name;
    ZLK_GL_FUNCTIONS(ZLK_GL_FILL)
#undef ZLK_GL_FILL
}

// ---------------------------------------------------------------- state

enum GlKind { GLK_TEXTURE, GLK_LIST, GLK_SHADER, GLK_PROGRAM, GLK_BUFFER, GLK_FRAMEBUFFER };

// A GL name waiting for its owner context to be current again.
struct GlPending {
    // name2 is used only by framebuffers, for their depth renderbuffer, which deleteOne removes
    // before the framebuffer itself.
    GlPending* next;
    int kind;
    GLuint name, name2;
};

// NONE means no data, so an enabled array fails every draw; SCRATCH is a copy in GlState; FLOATS
// points into a rooted Floats; BUFFER is an offset into a GL buffer.
enum ArrayData { DATA_NONE, DATA_SCRATCH, DATA_FLOATS, DATA_BUFFER };

// Where one client array or generic attribute reads from.
struct GlArray {
    int enabled;
    int data;            // ArrayData
    Block* floats;       // the rooted Floats of DATA_FLOATS
    GLuint buffer;       // the buffer of DATA_BUFFER
    // -1 for DATA_BUFFER: that length is looked up in the BufferLink list when a draw is checked.
    int64_t length;      // floats in the data
    int size, stride;    // stride in floats, 0 when packed
    int64_t offset;      // in floats
};

// The order of the fixed arrays that fixed[], scratch[] and setPointer share.
enum { ARRAY_VERTEX, ARRAY_COLOR, ARRAY_NORMAL, ARRAY_TEXCOORD, FIXED_ARRAYS };
// Only attribute indexes 0..15 are tracked and checked; attribState still passes other indexes to
// GL unrecorded.
constexpr int GL_ATTRIBS = 16;

// What the binding knows of one live GLX context.
struct GlContext {
    // One record per GLX context, linked from GlState and made by contextCurrent the first time a
    // native needs it.
    GlContext* next;
    GLXContext glx;
    GlArray fixed[FIXED_ARRAYS];
    GlArray attrib[GL_ATTRIBS];
    // Kept by mglBindBuffer; while it is non-zero, the client-array natives refuse, since GL would
    // read their pointer as a buffer offset.
    GLuint arrayBuffer;     // bound to GL_ARRAY_BUFFER
    Block* feedback;        // the rooted buffer OpenGL writes in feedback mode
    GlPending* pending;
};

struct GlState {
    // Compared with each window's generation in mglDrawFrame to tell a window's first frame.
    int generation;
    // Per kind, the scratch array belongs to GlState and so is one buffer for every context; it
    // starts at 32 floats and doubles as pointerTable needs.
    float* scratch[FIXED_ARRAYS];
    int64_t capacity[FIXED_ARRAYS];
    int64_t used[FIXED_ARRAYS];
    Memory* memory;
    GlContext* contexts;
    struct BufferLink* buffers;
};

// Every GL object record starts with these.
struct GlObject {
    // The state lets a ForgetFn find its context list; owner is the context current when the
    // object was made, possibly none.
    GlState* state;
    GLXContext owner;
};

struct TextureRec {
    GlObject object;
    // The RGBA copy from the last upload, freed at the next upload or when the record is
    // forgotten.
    uint8_t* copy;
    GLuint name;
};
struct NameRec {   // lists, shaders, programs
    GlObject object;
    GLuint name;
};
struct BufferRec {
    GlObject object;
    GLuint name;
    int64_t length;   // floats of the last glBufferData
};
struct FramebufferRec {
    GlObject object;
    GLuint framebuffer, renderbuffer;
};
// The count and the floats OpenGL writes, kept as the record's own block.
struct FeedbackRec {
    float count;
    int n;
    float values[1];
};

// A linear walk; a null context matches nothing.
static GlContext* contextFind(GlState* s, GLXContext glx) {
    if (!glx) return nullptr;
    for (GlContext* c = s->contexts; c; c = c->next)
        if (c->glx == glx) return c;
    return nullptr;
}

// The record of the current context, made on first use; NULL with none current.
static GlContext* contextCurrent(GlState* s) {
    // The record is pushed at the head of the list and starts with every array disabled and
    // without data.
    GLXContext glx = zlkgl.glXGetCurrentContext();
    if (!glx) return nullptr;
    GlContext* c = contextFind(s, glx);
    if (c) return c;
    c = static_cast<GlContext*>(std::calloc(1, sizeof(GlContext)));
    if (!c) return nullptr;
    c->glx = glx;
    c->next = s->contexts;
    s->contexts = c;
    return c;
}

// The pointer is cleared even when it held nothing.
static void unroot(Memory* m, Block** b) {
    if (*b) memoryRemoveroot(m, *b);
    *b = nullptr;
}

// Unrooting lets the collector reclaim a Floats no array reads any more; enabled is kept, so an
// enabled array without data fails later draws.
static void arrayClear(Memory* m, GlArray* a) {
    unroot(m, &a->floats);
    a->data = DATA_NONE;
}

// Every call here needs the owning context to be current, which is why only contextFlush calls it.
static void deleteOne(int kind, GLuint name, GLuint name2) {
    switch (kind) {
    case GLK_TEXTURE: zlkgl.glDeleteTextures(1, &name); break;
    case GLK_LIST: zlkgl.glDeleteLists(name, 1); break;
    case GLK_SHADER: zlkgl.glDeleteShader(name); break;
    case GLK_PROGRAM: zlkgl.glDeleteProgram(name); break;
    case GLK_BUFFER: zlkgl.glDeleteBuffers(1, &name); break;
    case GLK_FRAMEBUFFER:
        zlkgl.glDeleteRenderbuffers(1, &name2);
        zlkgl.glDeleteFramebuffers(1, &name);
        break;
    }
}

// Deletes what the collector forgot for this context, which is current.
static void contextFlush(GlContext* c) {
    // Deletes in reverse order of forgetting, since each name is pushed at the head.
    while (GlPending* p = c->pending) {
        c->pending = p->next;
        deleteOne(p->kind, p->name, p->name2);
        std::free(p);
    }
}

// Makes no GL call: pending names are just freed because their context is gone or the package is
// being released.
static void contextFree(Memory* m, GlContext* c) {
    for (GlArray& a : c->fixed) arrayClear(m, &a);
    for (GlArray& a : c->attrib) arrayClear(m, &a);
    unroot(m, &c->feedback);
    while (GlPending* p = c->pending) {
        c->pending = p->next;
        std::free(p);
    }
    std::free(c);
}

// The window package destroys a context: its names die with it.
static void contextGone(void* user, Display* display, void* glx) {
    GlState* s = static_cast<GlState*>(user);
    GLXContext g = static_cast<GLXContext>(glx);
    // A context about to be destroyed is detached first if it is current.
    if (zlkgl.glXGetCurrentContext() == g) zlkgl.glXMakeCurrent(display, None, nullptr);
    // Returns at the first match; contextCurrent searches before creating, so each context has at
    // most one record.
    for (GlContext** p = &s->contexts; *p; p = &(*p)->next)
        if ((*p)->glx == g) {
            GlContext* c = *p;
            *p = c->next;
            contextFree(s->memory, c);
            return;
        }
}

// A ForgetFn never calls OpenGL: a collector step may fall between glBegin
// and glEnd, or while another context is current.
static void forgetName(GlObject* o, int kind, GLuint name, GLuint name2) {
    // When the owner has no record (destroyed, never used by a native, or none current at
    // creation) or the name is 0, nothing is queued; a failed allocation drops the name too.
    GlContext* c = contextFind(o->state, o->owner);
    if (!c || !name) return;
    GlPending* p = static_cast<GlPending*>(std::malloc(sizeof(GlPending)));
    if (!p) return;
    p->kind = kind;
    p->name = name;
    p->name2 = name2;
    p->next = c->pending;
    c->pending = p;
}

static void objectInit(GlObject* o, GlState* s) {
    o->state = s;
    // The owner decides which pending list receives the name later, so objects should be made with
    // their target context current.
    o->owner = zlkgl.glXGetCurrentContext();
}

// Queues the texture name for its context and frees the record with its RGBA copy; GL is not
// called here.
static void mglTextureForget(Memory* m, void* pointer, int) {
    TextureRec* r = static_cast<TextureRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "Forget Texture %d\n", (int)(intptr_t)r);
    forgetName(&r->object, GLK_TEXTURE, r->name, 0);
    std::free(r->copy);
    std::free(r);
}
static void mglListForget(Memory* m, void* pointer, int) {
    NameRec* r = static_cast<NameRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "Forget openGL List %d\n", (int)(intptr_t)r);
    forgetName(&r->object, GLK_LIST, r->name, 0);
    std::free(r);
}
// Holds no GL name, only memory; while a context's feedback root holds the block, this is not
// reached.
static void feedbackBufferForget(Memory* m, void* pointer, int) {
    memoryPrintf(m, LOG_DEBUG, "Forget feedbackBuffer %d\n", (int)(intptr_t)pointer);
    std::free(pointer);
}
static void mglShaderForget(Memory* m, void* pointer, int) {
    NameRec* r = static_cast<NameRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "Forget openGL Shader %d\n", (int)(intptr_t)r);
    forgetName(&r->object, GLK_SHADER, r->name, 0);
    std::free(r);
}
static void mglProgramForget(Memory* m, void* pointer, int) {
    NameRec* r = static_cast<NameRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "Forget openGL Program %d\n", (int)(intptr_t)r);
    forgetName(&r->object, GLK_PROGRAM, r->name, 0);
    std::free(r);
}
static void mglBufferForget(Memory* m, void* pointer, int) {
    BufferRec* r = static_cast<BufferRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "Forget openGL Buffer %d\n", (int)(intptr_t)r);
    forgetName(&r->object, GLK_BUFFER, r->name, 0);
    std::free(r);
}
static void mglFramebufferForget(Memory* m, void* pointer, int) {
    FramebufferRec* r = static_cast<FramebufferRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "Forget Framebuffer %d\n", (int)(intptr_t)r);
    forgetName(&r->object, GLK_FRAMEBUFFER, r->framebuffer, r->renderbuffer);
    std::free(r);
}

// ---------------------------------------------------------------- arguments

// Argument i of a native taking n (0 is the first).
static Value arg(Thread* th, int n, int i) { return stackGet(th, n - 1 - i); }
static int iarg(Thread* th, int n, int i) { return valueToInt(arg(th, n, i)); }
static float farg(Thread* th, int n, int i) { return valueToFloat(arg(th, n, i)); }
// Both replace the n arguments with one result, 0 or nil.
static int done(Thread* th, int n) { return stackResult(th, n, valueFromInt(0)); }
static int nil(Thread* th, int n) { return stackResult(th, n, NIL); }

static Block* floatsArg(Value v) { return valueBinary(v); }
// A Floats is a binary read as packed floats; trailing bytes are ignored, so 10 bytes hold 2
// floats.
static int64_t floatsLength(Block* b) { return binaryLength(b) / 4; }
static float* floatsData(Block* b) { return reinterpret_cast<float*>(binaryBytes(b)); }

// ---------------------------------------------------------------- plain forwarders

#define FWD0(name)                                                                                                   \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name();                                                                                                \
        return done(th, 0);                                                                                          \
    }
#define FWDI(name)                                                                                                   \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(iarg(th, 1, 0));                                                                                  \
        return done(th, 1);                                                                                          \
    }
#define FWDII(name)                                                                                                  \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(iarg(th, 2, 0), iarg(th, 2, 1));                                                                  \
        return done(th, 2);                                                                                          \
    }
#define FWDIII(name)                                                                                                 \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(iarg(th, 3, 0), iarg(th, 3, 1), iarg(th, 3, 2));                                                  \
        return done(th, 3);                                                                                          \
    }
#define FWDIIII(name)                                                                                                \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(iarg(th, 4, 0), iarg(th, 4, 1), iarg(th, 4, 2), iarg(th, 4, 3));                                  \
        return done(th, 4);                                                                                          \
    }
#define FWDI8(name)                                                                                                  \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(iarg(th, 8, 0), iarg(th, 8, 1), iarg(th, 8, 2), iarg(th, 8, 3), iarg(th, 8, 4), iarg(th, 8, 5),  \
                   iarg(th, 8, 6), iarg(th, 8, 7));                                                                  \
        return done(th, 8);                                                                                          \
    }
#define FWDF(name)                                                                                                   \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(farg(th, 1, 0));                                                                                  \
        return done(th, 1);                                                                                          \
    }
#define FWDFF(name)                                                                                                  \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(farg(th, 2, 0), farg(th, 2, 1));                                                                  \
        return done(th, 2);                                                                                          \
    }
#define FWDFFF(name)                                                                                                 \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(farg(th, 3, 0), farg(th, 3, 1), farg(th, 3, 2));                                                  \
        return done(th, 3);                                                                                          \
    }
#define FWDFFFF(name)                                                                                                \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(farg(th, 4, 0), farg(th, 4, 1), farg(th, 4, 2), farg(th, 4, 3));                                  \
        return done(th, 4);                                                                                          \
    }
#define FWDF6(name)                                                                                                  \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(farg(th, 6, 0), farg(th, 6, 1), farg(th, 6, 2), farg(th, 6, 3), farg(th, 6, 4), farg(th, 6, 5)); \
        return done(th, 6);                                                                                          \
    }
#define FWDIF(name)                                                                                                  \
    static int m##name(Thread* th, void*) {                                                                          \
        zlkgl.name(iarg(th, 2, 0), farg(th, 2, 1));                                                                  \
        return done(th, 2);                                                                                          \
    }

// Each line defines the native m<name> used by the FN rows of the table.
FWD0(glEnd)
FWD0(glPushMatrix)
FWD0(glPopMatrix)
FWD0(glLoadIdentity)
FWD0(glEndList)
FWD0(glFlush)
FWD0(glPopAttrib)
FWDI(glClear)
FWDI(glBegin)
FWDI(glEnable)
FWDI(glDisable)
FWDI(glMatrixMode)
FWDI(glShadeModel)
FWDI(glCullFace)
FWDI(glDepthFunc)
FWDI(glDepthMask)
FWDI(glPushAttrib)
FWDI(glActiveTextureARB)
FWDI(glActiveTexture)
FWDI(glFrontFace)
FWDII(glBlendFunc)
FWDII(glHint)
FWDII(glPolygonMode)
FWDII(glColorMaterial)
FWDIII(glTexEnvi)
FWDIII(glTexParameteri)
FWDIIII(glViewport)
FWDIIII(glScissor)
FWDI8(glCopyTexImage2D)
FWDI8(glCopyTexSubImage2D)
FWDF(glLineWidth)
FWDF(glPointSize)
FWDF(glPassThrough)
FWDFF(glVertex2f)
FWDFF(glTexCoord2f)
FWDFF(glRasterPos2f)
FWDFFF(glColor3f)
FWDFFF(glVertex3f)
FWDFFF(glTranslatef)
FWDFFF(glScalef)
FWDFFF(glNormal3f)
FWDFFFF(glClearColor)
FWDFFFF(glRotatef)
FWDFFFF(glColor4f)
FWDF6(glOrtho)
FWDF6(glFrustum)
FWDIF(glAlphaFunc)
FWDIF(glFogf)

static int mglDepthRange(Thread* th, void*) {
    // The two floats widen to the doubles glDepthRange takes.
    zlkgl.glDepthRange(farg(th, 2, 0), farg(th, 2, 1));
    return done(th, 2);
}
static int mglMultiTexCoord2fARB(Thread* th, void*) {
    zlkgl.glMultiTexCoord2fARB(iarg(th, 3, 0), farg(th, 3, 1), farg(th, 3, 2));
    return done(th, 3);
}
static int mglTexParameterf(Thread* th, void*) {
    // The parameter name is read as an int and only the value as a float.
    zlkgl.glTexParameterf(iarg(th, 3, 0), iarg(th, 3, 1), farg(th, 3, 2));
    return done(th, 3);
}
static int mglLightModelfv(Thread* th, void*) {
    // Argument 0 is the parameter name; the four floats after it are packed into the vector the fv
    // call reads.
    float v[4] = {farg(th, 5, 1), farg(th, 5, 2), farg(th, 5, 3), farg(th, 5, 4)};
    zlkgl.glLightModelfv(iarg(th, 5, 0), v);
    return done(th, 5);
}
static int mglLightfv(Thread* th, void*) {
    // Arguments 0 and 1 are the light and parameter names; the last four become the vector.
    float v[4] = {farg(th, 6, 2), farg(th, 6, 3), farg(th, 6, 4), farg(th, 6, 5)};
    zlkgl.glLightfv(iarg(th, 6, 0), iarg(th, 6, 1), v);
    return done(th, 6);
}
static int mglMaterialfv(Thread* th, void*) {
    float v[4] = {farg(th, 6, 2), farg(th, 6, 3), farg(th, 6, 4), farg(th, 6, 5)};
    zlkgl.glMaterialfv(iarg(th, 6, 0), iarg(th, 6, 1), v);
    return done(th, 6);
}

// ---------------------------------------------------------------- client arrays

static GlArray* fixedArray(GlContext* c, GLenum cap) {
    // Other capabilities give null and are not tracked.
    switch (cap) {
    case GL_VERTEX_ARRAY: return &c->fixed[ARRAY_VERTEX];
    case GL_COLOR_ARRAY: return &c->fixed[ARRAY_COLOR];
    case GL_NORMAL_ARRAY: return &c->fixed[ARRAY_NORMAL];
    case GL_TEXTURE_COORD_ARRAY: return &c->fixed[ARRAY_TEXCOORD];
    }
    return nullptr;
}

// The flag is recorded only for the four fixed arrays of a current context, but the GL call is
// made in every case.
static int clientState(Thread* th, void* user, int enable) {
    GlState* s = static_cast<GlState*>(user);
    GLenum cap = (GLenum)iarg(th, 1, 0);
    GlContext* c = contextCurrent(s);
    // The enabled flag is what mglDrawArrays reads to decide which arrays to check.
    if (GlArray* a = c ? fixedArray(c, cap) : nullptr) a->enabled = enable;
    if (enable) zlkgl.glEnableClientState(cap);
    else zlkgl.glDisableClientState(cap);
    return done(th, 1);
}
static int mglEnableClientState(Thread* th, void* user) { return clientState(th, user, 1); }
static int mglDisableClientState(Thread* th, void* user) { return clientState(th, user, 0); }

static int attribState(Thread* th, void* user, int enable) {
    GlState* s = static_cast<GlState*>(user);
    int index = iarg(th, 1, 0);
    GlContext* c = contextCurrent(s);
    if (c && index >= 0 && index < GL_ATTRIBS) c->attrib[index].enabled = enable;
    if (enable) zlkgl.glEnableVertexAttribArray((GLuint)index);
    else zlkgl.glDisableVertexAttribArray((GLuint)index);
    return done(th, 1);
}
static int mglEnableVertexAttribArray(Thread* th, void* user) { return attribState(th, user, 1); }
static int mglDisableVertexAttribArray(Thread* th, void* user) { return attribState(th, user, 0); }

// Calls the GL pointer function of a fixed array.
static void setPointer(int kind, int size, int strideBytes, const void* p) {
    // glNormalPointer takes no size, as normals always have three components.
    switch (kind) {
    case ARRAY_VERTEX: zlkgl.glVertexPointer(size, GL_FLOAT, strideBytes, p); break;
    case ARRAY_COLOR: zlkgl.glColorPointer(size, GL_FLOAT, strideBytes, p); break;
    case ARRAY_NORMAL: zlkgl.glNormalPointer(GL_FLOAT, strideBytes, p); break;
    case ARRAY_TEXCOORD: zlkgl.glTexCoordPointer(size, GL_FLOAT, strideBytes, p); break;
    }
}

static const int fixedSize[FIXED_ARRAYS] = {0, 4, 3, 2};

// The tab F variants: a copy into the kind's scratch array.
static int pointerTable(Thread* th, GlState* s, int kind, int n, int size) {
    // The table is the last argument. A size outside 2..4, no current context or a bound array
    // buffer gives nil before anything is copied.
    Block* t = valueTable(arg(th, n, n - 1));
    GlContext* c = contextCurrent(s);
    if (!t || size < 2 || size > 4 || !c || c->arrayBuffer) return nil(th, n);
    int64_t count = tableSize(t);
    // Doubling from the current capacity: with 32 and 100 floats it goes to 64, then 128. The
    // capacity starts at 32 in glInit, so it never stays 0 here.
    if (count > s->capacity[kind]) {
        int64_t cap = s->capacity[kind];
        while (cap < count) cap *= 2;
        float* p = static_cast<float*>(std::realloc(s->scratch[kind], (size_t)cap * sizeof(float)));
        if (!p) return nil(th, n);
        s->scratch[kind] = p;
        s->capacity[kind] = cap;
    }
    const Value* slots = blockSlots(t);
    for (int64_t i = 0; i < count; i++) {
        // The low 32 bits of each slot are copied as the float's bit pattern.
        uint32_t bits = (uint32_t)slots[i];
        std::memcpy(&s->scratch[kind][i], &bits, 4);
    }
    s->used[kind] = count;
    GlArray* a = &c->fixed[kind];
    // Replacing the source unroots any Floats the array pointed at before.
    arrayClear(s->memory, a);
    a->data = DATA_SCRATCH;
    a->length = count;
    a->size = size;
    a->stride = 0;
    a->offset = 0;
    setPointer(kind, size, 0, s->scratch[kind]);
    // The result is the number of floats copied; an empty table points GL at the scratch array and
    // gives 0.
    return stackResult(th, n, valueFromInt((int32_t)count));
}

static int mglVertexPointer(Thread* th, void* u) {
    // Only vertices take a size argument; the others pass their fixed component count.
    return pointerTable(th, static_cast<GlState*>(u), ARRAY_VERTEX, 2, iarg(th, 2, 0));
}
static int mglColorPointer(Thread* th, void* u) { return pointerTable(th, static_cast<GlState*>(u), ARRAY_COLOR, 1, 4); }
static int mglNormalPointer(Thread* th, void* u) {
    return pointerTable(th, static_cast<GlState*>(u), ARRAY_NORMAL, 1, 3);
}
static int mglTexCoordPointer(Thread* th, void* u) {
    return pointerTable(th, static_cast<GlState*>(u), ARRAY_TEXCOORD, 1, 2);
}

// GL takes the stride in bytes as an int.
constexpr int STRIDE_MAX = INT32_MAX / 4;

// Points an array into a Floats, which stays rooted while the array uses it.
static int pointArray(GlState* s, GlArray* a, Block* f, int size, int stride, int offset) {
    int64_t length = floatsLength(f);
    if (stride < 0 || stride > STRIDE_MAX || offset < 0 || offset > length) return -1;
    if (a->floats != f) {
        if (memoryAddroot(s->memory, f)) return -1;
        unroot(s->memory, &a->floats);
        a->floats = f;
    }
    a->data = DATA_FLOATS;
    a->length = length;
    a->size = size;
    a->stride = stride;
    a->offset = offset;
    return 0;
}

// The Floats variants: (size,) values, stride, offset; n arguments.
static int pointerFloats(Thread* th, GlState* s, int kind, int n, int size, int ivalues, int stride, int offset) {
    // ivalues is the argument index of the Floats; stride and offset are counted in floats and
    // checked by pointArray.
    Block* f = floatsArg(arg(th, n, ivalues));
    GlContext* c = contextCurrent(s);
    if (!f || size < 2 || size > 4 || !c || c->arrayBuffer) return nil(th, n);
    if (pointArray(s, &c->fixed[kind], f, size, stride, offset)) return nil(th, n);
    // The byte stride and a pointer offset floats into the data; GL reads this memory only while
    // the Floats stays rooted.
    setPointer(kind, size, stride * 4, floatsData(f) + offset);
    return stackResult(th, n, valueFromInt((int32_t)floatsLength(f)));
}

static int mglVertexPointerFloats(Thread* th, void* u) {
    // The plain variants read packed floats from the start: stride 0 and offset 0.
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_VERTEX, 2, iarg(th, 2, 0), 1, 0, 0);
}
static int mglColorPointerFloats(Thread* th, void* u) {
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_COLOR, 1, 4, 0, 0, 0);
}
static int mglNormalPointerFloats(Thread* th, void* u) {
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_NORMAL, 1, 3, 0, 0, 0);
}
static int mglTexCoordPointerFloats(Thread* th, void* u) {
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_TEXCOORD, 1, 2, 0, 0, 0);
}
static int mglVertexPointerFloatsEx(Thread* th, void* u) {
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_VERTEX, 4, iarg(th, 4, 0), 1, iarg(th, 4, 2),
                         iarg(th, 4, 3));
}
static int mglColorPointerFloatsEx(Thread* th, void* u) {
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_COLOR, 3, 4, 0, iarg(th, 3, 1), iarg(th, 3, 2));
}
static int mglNormalPointerFloatsEx(Thread* th, void* u) {
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_NORMAL, 3, 3, 0, iarg(th, 3, 1), iarg(th, 3, 2));
}
static int mglTexCoordPointerFloatsEx(Thread* th, void* u) {
    return pointerFloats(th, static_cast<GlState*>(u), ARRAY_TEXCOORD, 3, 2, 0, iarg(th, 3, 1), iarg(th, 3, 2));
}

// glVertexAttribPointer(index, size, normalized, stride, data, offset)
static int mglVertexAttribPointer(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    // With a Floats the data is client memory, refused while a buffer is bound; with nil it must
    // be a bound buffer.
    int index = iarg(th, 6, 0), size = iarg(th, 6, 1), normalized = iarg(th, 6, 2), stride = iarg(th, 6, 3);
    int offset = iarg(th, 6, 5);
    Block* f = floatsArg(arg(th, 6, 4));
    GlContext* c = contextCurrent(s);
    if (!c || index < 0 || index >= GL_ATTRIBS || size < 1 || size > 4 || stride < 0 || stride > STRIDE_MAX ||
        offset < 0)
        return nil(th, 6);
    GlArray* a = &c->attrib[index];
    if (f) {
        // A bound array buffer would make GL read the pointer as an offset, so client floats are
        // refused then.
        if (c->arrayBuffer || pointArray(s, a, f, size, stride, offset)) return nil(th, 6);
        zlkgl.glVertexAttribPointer((GLuint)index, size, GL_FLOAT, (GLboolean)normalized, stride * 4,
                                    floatsData(f) + offset);
        return done(th, 6);
    }
    if (!c->arrayBuffer) return nil(th, 6);
    arrayClear(s->memory, a);
    a->data = DATA_BUFFER;
    a->buffer = c->arrayBuffer;
    // The buffer's length is unknown here; arrayReadable takes it from the BufferLink list at draw
    // time.
    a->length = -1;
    a->size = size;
    a->stride = stride;
    a->offset = offset;
    // With a buffer bound, GL reads the pointer as a byte offset: offset 3 becomes byte 12.
    zlkgl.glVertexAttribPointer((GLuint)index, size, GL_FLOAT, (GLboolean)normalized, stride * 4,
                                reinterpret_cast<const void*>((uintptr_t)offset * 4));
    return done(th, 6);
}

// The whole elements an array holds from its offset.
static int64_t arrayElements(const GlArray* a, int64_t length) {
    // With length 10, offset 1, size 3 and stride 4, 9 floats remain, giving (9 - 3) / 4 + 1 = 2
    // elements, at floats 1 and 5.
    int64_t left = length - a->offset;
    if (left < a->size) return 0;
    int64_t step = a->stride ? a->stride : a->size;
    return (left - a->size) / step + 1;
}

static int64_t bufferLength(GlState* s, GLuint buffer);

static int arrayReadable(GlState* s, const GlArray* a, int64_t end) {
    // Disabled arrays never limit a draw; an enabled array with no data fails it.
    if (!a->enabled) return 1;
    int64_t length;
    switch (a->data) {
    case DATA_SCRATCH: length = a->length; break;
    case DATA_FLOATS: length = a->length; break;
    case DATA_BUFFER: length = bufferLength(s, a->buffer); break;
    default: return 0;
    }
    return end <= arrayElements(a, length);
}

// Before glDrawArrays, every enabled fixed or attribute array of the current context must hold at
// least first + count elements; any short one gives nil and no draw.
static int mglDrawArrays(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    int mode = iarg(th, 3, 0), first = iarg(th, 3, 1), count = iarg(th, 3, 2);
    GlContext* c = contextCurrent(s);
    if (!c || first < 0 || count < 0) return nil(th, 3);
    // The sum is computed in int64, so a large first plus count cannot overflow.
    int64_t end = (int64_t)first + count;
    for (const GlArray& a : c->fixed)
        if (!arrayReadable(s, &a, end)) return nil(th, 3);
    for (const GlArray& a : c->attrib)
        if (!arrayReadable(s, &a, end)) return nil(th, 3);
    zlkgl.glDrawArrays(mode, first, count);
    return done(th, 3);
}

// ---------------------------------------------------------------- buffers

// Buffer sizes, by name, for the arrays that read from them; the records
// are reached through this list while they live.
struct BufferLink {
    BufferLink* next;
    GLXContext owner;
    GLuint name;
    int64_t length;
};

// Finds the record for this owner and name, or with make set adds one of length 0 at the head;
// records stay until glRelease.
static BufferLink* bufferLink(GlState* s, GLXContext owner, GLuint name, int make) {
    for (BufferLink* b = s->buffers; b; b = b->next)
        if (b->owner == owner && b->name == name) return b;
    if (!make) return nullptr;
    BufferLink* b = static_cast<BufferLink*>(std::calloc(1, sizeof(BufferLink)));
    if (!b) return nullptr;
    b->owner = owner;
    b->name = name;
    b->next = s->buffers;
    s->buffers = b;
    return b;
}

static int64_t bufferLength(GlState* s, GLuint buffer) {
    // Looked up under the current context; an unknown buffer has length 0, so only a draw of 0
    // elements passes.
    BufferLink* b = bufferLink(s, zlkgl.glXGetCurrentContext(), buffer, 0);
    return b ? b->length : 0;
}

static int mglGenBuffers(Thread* th, void* u) {
    BufferRec* r = static_cast<BufferRec*>(std::calloc(1, sizeof(BufferRec)));
    if (!r) return nil(th, 0);
    objectInit(&r->object, static_cast<GlState*>(u));
    zlkgl.glGenBuffers(1, &r->name);
    stackPushExternal(th, r, mglBufferForget, nullptr);
    // With no arguments, the pushed value itself is the result.
    return 0;
}

static int mglBindBuffer(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    int target = iarg(th, 2, 0);
    BufferRec* r = static_cast<BufferRec*>(valueExternal(arg(th, 2, 1), mglBufferForget));
    // nil or another value binds 0, which unbinds and lets the client-array natives work again.
    GLuint name = r ? r->name : 0;
    GlContext* c = contextCurrent(s);
    // Only array-buffer bindings are recorded, as only they change how attribute pointers are
    // read.
    if (c && target == GL_ARRAY_BUFFER) c->arrayBuffer = name;
    zlkgl.glBindBuffer(target, name);
    return done(th, 2);
}

static int mglBufferData(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    int target = iarg(th, 3, 0), usage = iarg(th, 3, 2);
    Block* f = floatsArg(arg(th, 3, 1));
    if (!f) return nil(th, 3);
    // Rounded down to whole floats: 10 bytes upload 8.
    int64_t bytes = binaryLength(f) & ~(int64_t)3;
    GlContext* c = contextCurrent(s);
    // A length is recorded only for GL_ARRAY_BUFFER with a buffer bound and a context current;
    // other targets upload without one.
    if (c && target == GL_ARRAY_BUFFER && c->arrayBuffer) {
        if (BufferLink* b = bufferLink(s, c->glx, c->arrayBuffer, 1)) b->length = bytes / 4;
    }
    zlkgl.glBufferData(target, (GLsizeiptr)bytes, binaryBytes(f), usage);
    return done(th, 3);
}

// ---------------------------------------------------------------- uniforms

static int uniformVector(Thread* th, int per, void (*fn)(GLint, GLsizei, const GLfloat*)) {
    // count * per floats must be present, counted in int64: glUniform3fv with count 2 needs 6.
    int location = iarg(th, 3, 0), count = iarg(th, 3, 1);
    Block* f = floatsArg(arg(th, 3, 2));
    if (!f || count < 0 || (int64_t)count * per > floatsLength(f)) return nil(th, 3);
    fn(location, count, floatsData(f));
    return done(th, 3);
}
static int uniformMatrix(Thread* th, int per, void (*fn)(GLint, GLsizei, GLboolean, const GLfloat*)) {
    int location = iarg(th, 4, 0), count = iarg(th, 4, 1), transpose = iarg(th, 4, 2);
    Block* f = floatsArg(arg(th, 4, 3));
    if (!f || count < 0 || (int64_t)count * per > floatsLength(f)) return nil(th, 4);
    fn(location, count, (GLboolean)transpose, floatsData(f));
    return done(th, 4);
}
// per is the component count of one uniform value.
static int mglUniform1fv(Thread* th, void*) { return uniformVector(th, 1, zlkgl.glUniform1fv); }
static int mglUniform2fv(Thread* th, void*) { return uniformVector(th, 2, zlkgl.glUniform2fv); }
static int mglUniform3fv(Thread* th, void*) { return uniformVector(th, 3, zlkgl.glUniform3fv); }
static int mglUniform4fv(Thread* th, void*) { return uniformVector(th, 4, zlkgl.glUniform4fv); }
// per is the floats in one matrix: 4, 9 or 16.
static int mglUniformMatrix2fv(Thread* th, void*) { return uniformMatrix(th, 4, zlkgl.glUniformMatrix2fv); }
static int mglUniformMatrix3fv(Thread* th, void*) { return uniformMatrix(th, 9, zlkgl.glUniformMatrix3fv); }
static int mglUniformMatrix4fv(Thread* th, void*) { return uniformMatrix(th, 16, zlkgl.glUniformMatrix4fv); }
static int mglUniform1i(Thread* th, void*) {
    zlkgl.glUniform1i(iarg(th, 2, 0), iarg(th, 2, 1));
    return done(th, 2);
}

// ---------------------------------------------------------------- windows

static WindowRec* glWindow(Value v) {
    WindowRec* w = _windowGet(v);
    // Only windows with a GLX context and a live X window qualify.
    return w && w->glx && w->window != None ? w : nullptr;
}

static int mglMakeCurrent(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    if (WindowRec* w = glWindow(stackGet(th, 0))) {
        GLXContext glx = static_cast<GLXContext>(w->glx);
        // Once this context is current, the names queued for it are safe to delete.
        if (zlkgl.glXMakeCurrent(w->display, w->window, glx))
            if (GlContext* c = contextCurrent(s)) contextFlush(c);
    }
    // Returning 0 leaves the window argument as the result.
    return 0;
}

static int mglSwapBuffers(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    if (WindowRec* w = glWindow(stackGet(th, 0))) {
        GLXContext glx = static_cast<GLXContext>(w->glx);
        // Pending names are deleted only if this window's context is the current one, as deleteOne
        // requires.
        if (zlkgl.glXGetCurrentContext() == glx)
            if (GlContext* c = contextFind(s, glx)) contextFlush(c);
        zlkgl.glXSwapBuffers(w->display, w->window);
    }
    return 0;
}

static int mglDrawFrame(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    WindowRec* w = glWindow(stackGet(th, 1));
    Window root;
    int x, y;
    unsigned int width, height, border, depth;
    // The window's size comes from the X server; without a GL window or geometry, nil is given and
    // the callback is not run.
    if (!w || !XGetGeometry(w->display, w->window, &root, &x, &y, &width, &height, &border, &depth))
        return nil(th, 2);
    // fresh is 1 when the window's stored generation differs from the state's; updating it makes
    // every later frame 0.
    int fresh = w->generation != s->generation;
    w->generation = s->generation;
    Value callback = stackGet(th, 0);
    int base = th->top;
    stackPush(th, valueFromInt((int)width));
    stackPush(th, valueFromInt((int)height));
    stackPush(th, valueFromInt(fresh));
    stackPush(th, callback);
    // At the stack cap a push may not land; whatever did is dropped so only the two arguments
    // remain.
    if (th->top != base + 4) {   // the stack is at its cap
        stackDrop(th, th->top - base);
        return nil(th, 2);
    }
    // The callback receives width, height and fresh; a non-zero code passes straight back to the
    // interpreter.
    int k = interpreterCallback(th, 3, nullptr);
    if (k) return k;
    return nil(th, 2);
}

// ---------------------------------------------------------------- textures and lists

static int mglGenTextures(Thread* th, void* u) {
    TextureRec* r = static_cast<TextureRec*>(std::calloc(1, sizeof(TextureRec)));
    if (!r) return nil(th, 0);
    objectInit(&r->object, static_cast<GlState*>(u));
    zlkgl.glGenTextures(1, &r->name);
    // With no arguments, the pushed texture is the result.
    stackPushExternal(th, r, mglTextureForget, nullptr);
    return 0;
}

static int mglBindTexture(Thread* th, void*) {
    TextureRec* r = static_cast<TextureRec*>(valueExternal(arg(th, 2, 1), mglTextureForget));
    // nil or another value binds texture 0.
    zlkgl.glBindTexture(iarg(th, 2, 0), r ? r->name : 0);
    return done(th, 2);
}

// n pixels with red and blue exchanged: the bitmap's blue green red alpha to
// OpenGL's red green blue alpha, or back.
static void swapRedBlue(uint8_t* dst, const uint8_t* src, int64_t n) {
    // The same exchange turns bitmap pixels into GL order or back.
    for (int64_t i = 0; i < n; i++) {
        dst[i * 4] = src[i * 4 + 2];
        dst[i * 4 + 1] = src[i * 4 + 1];
        dst[i * 4 + 2] = src[i * 4];
        dst[i * 4 + 3] = src[i * 4 + 3];
    }
}

// The bitmap's pixels as red green blue alpha.
static uint8_t* rgbaCopy(const Bitmap* b) {
    // Reads width * height pixels packed from the start of pixels; an empty bitmap still gets one
    // byte so the copy is non-null.
    size_t n = (size_t)b->width * (size_t)b->height;
    uint8_t* p = static_cast<uint8_t*>(std::malloc(n ? n * 4 : 1));
    if (!p) return nullptr;
    swapRedBlue(p, b->pixels, (int64_t)n);
    return p;
}

// Shared by the two uploads: binds, replaces the copy; NULL on failure.
static TextureRec* textureCopy(Value texture, int target, Bitmap* b) {
    // The texture is bound before copying, so after a failed copy it stays bound with no copy
    // kept.
    TextureRec* r = static_cast<TextureRec*>(valueExternal(texture, mglTextureForget));
    if (!r || !b) return nullptr;
    zlkgl.glBindTexture(target, r->name);
    std::free(r->copy);
    r->copy = rgbaCopy(b);
    return r->copy ? r : nullptr;
}

static int mglTexImage2D(Thread* th, void*) {
    // Arguments are tex, target, level, internal, border and bitmap; -1 when tex or bitmap is
    // missing or the copy fails.
    int target = iarg(th, 6, 1), level = iarg(th, 6, 2), internal = iarg(th, 6, 3), border = iarg(th, 6, 4);
    Bitmap* b = _bitmapGet(arg(th, 6, 5));
    TextureRec* r = textureCopy(arg(th, 6, 0), target, b);
    if (!r) return stackResult(th, 6, valueFromInt(-1));
    zlkgl.glTexImage2D(target, level, internal, b->width, b->height, border, GL_RGBA, GL_UNSIGNED_BYTE, r->copy);
    return done(th, 6);
}

static int mgluBuild2DMipmaps(Thread* th, void*) {
    int target = iarg(th, 4, 1), internal = iarg(th, 4, 2);
    Bitmap* b = _bitmapGet(arg(th, 4, 3));
    TextureRec* r = textureCopy(arg(th, 4, 0), target, b);
    if (!r) return stackResult(th, 4, valueFromInt(-1));
    zlkgl.gluBuild2DMipmaps(target, internal, b->width, b->height, GL_RGBA, GL_UNSIGNED_BYTE, r->copy);
    return done(th, 4);
}

// One list name per record; the record is the result.
static int mglGenLists(Thread* th, void* u) {
    NameRec* r = static_cast<NameRec*>(std::calloc(1, sizeof(NameRec)));
    if (!r) return nil(th, 0);
    objectInit(&r->object, static_cast<GlState*>(u));
    r->name = zlkgl.glGenLists(1);
    stackPushExternal(th, r, mglListForget, nullptr);
    return 0;
}

static int mglNewList(Thread* th, void*) {
    NameRec* r = static_cast<NameRec*>(valueExternal(arg(th, 2, 0), mglListForget));
    if (!r) return nil(th, 2);
    zlkgl.glNewList(r->name, iarg(th, 2, 1));
    return done(th, 2);
}

static int mglCallList(Thread* th, void*) {
    NameRec* r = static_cast<NameRec*>(valueExternal(stackGet(th, 0), mglListForget));
    if (!r) return nil(th, 1);
    zlkgl.glCallList(r->name);
    return done(th, 1);
}

// ---------------------------------------------------------------- feedback

// The float-coded count stays exact up to here.
constexpr int FEEDBACK_MAX = 1 << 24;

// Arguments are type then size; a nil or non-positive size, or one past FEEDBACK_MAX, gives nil.
static int mglFeedbackBuffer(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    int type = iarg(th, 2, 0), size = iarg(th, 2, 1);
    if (arg(th, 2, 1) == NIL || size <= 0 || size > FEEDBACK_MAX) return nil(th, 2);
    size_t bytes = sizeof(FeedbackRec) + (size_t)size * sizeof(float);
    FeedbackRec* r = static_cast<FeedbackRec*>(std::calloc(1, bytes));
    if (!r) return nil(th, 2);
    // count holds the size as a float, exact because size is at most 2^24.
    r->count = (float)size;
    r->n = size;
    Value v = stackPushExternal(th, r, feedbackBufferForget, nullptr);
    // From here the pushed record sits above the two arguments, so failures replace three slots
    // with nil.
    if (v == NIL) return nil(th, 3);
    GlContext* c = contextCurrent(s);
    if (!c) return nil(th, 3);
    // OpenGL keeps the address until feedback mode is left: the record stays
    // rooted until the next buffer of this context or its end.
    if (memoryAddroot(s->memory, valueToBlock(v))) return nil(th, 3);
    unroot(s->memory, &c->feedback);
    c->feedback = valueToBlock(v);
    zlkgl.glFeedbackBuffer(size, type, r->values);
    // The record replaces the two arguments.
    return stackResultTop(th, 2);
}

static int mglFeedbackBufferGet(Thread* th, void*) {
    FeedbackRec* r = static_cast<FeedbackRec*>(valueExternal(arg(th, 2, 0), feedbackBufferForget));
    int i = iarg(th, 2, 1);
    // i must lie in 0..n - 1.
    if (!r || arg(th, 2, 1) == NIL || i < 0 || i >= r->n) return nil(th, 2);
    return stackResult(th, 2, valueFromFloat(r->values[i]));
}

// Leaving feedback mode, GL returns the count of values written, which goes back as an int.
static int mglRenderMode(Thread* th, void*) {
    return stackResult(th, 1, valueFromInt(zlkgl.glRenderMode(iarg(th, 1, 0))));
}

// ---------------------------------------------------------------- pixels

static int mglDrawPixels(Thread* th, void*) {
    // Arguments are bitmap, x, y, w and h; nil w or h reaches the bitmap's edge.
    Bitmap* b = _bitmapGet(arg(th, 5, 0));
    if (!b) return nil(th, 5);
    int x = iarg(th, 5, 1), y = iarg(th, 5, 2);
    int64_t w = arg(th, 5, 3) == NIL ? b->width : iarg(th, 5, 3);
    int64_t h = arg(th, 5, 4) == NIL ? b->height : iarg(th, 5, 4);
    // Negative origins shrink the size: x = -5 with w = 20 becomes x = 0, w = 15.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (h > (int64_t)b->height - y) h = (int64_t)b->height - y;
    if (w > (int64_t)b->width - x) w = (int64_t)b->width - x;
    // Nothing left after clipping gives nil with no GL call.
    if (w <= 0 || h <= 0) return nil(th, 5);
    uint8_t* p = static_cast<uint8_t*>(std::malloc((size_t)w * (size_t)h * 4));
    if (!p) return nil(th, 5);
    for (int64_t j = 0; j < h; j++) {
        // GL takes the bottom row first, so the region's last bitmap row is copied into the first
        // row of the buffer.
        const uint8_t* src = b->pixels + (size_t)(y + h - 1 - j) * (size_t)b->stride + (size_t)x * 4;
        swapRedBlue(p + (size_t)j * (size_t)w * 4, src, w);
    }
    zlkgl.glDrawPixels((GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, p);
    std::free(p);
    return done(th, 5);
}

static int mglReadPixels(Thread* th, void*) {
    Bitmap* b = _bitmapGet(arg(th, 3, 0));
    if (!b) return nil(th, 3);
    // Reads a rectangle of the bitmap's size at (x, y); the extra byte keeps the allocation
    // non-zero for an empty bitmap.
    size_t row = (size_t)b->width * 4;
    uint8_t* p = static_cast<uint8_t*>(std::malloc(row * (size_t)b->height + 1));
    if (!p) return nil(th, 3);
    zlkgl.glReadPixels(iarg(th, 3, 1), iarg(th, 3, 2), b->width, b->height, GL_RGBA, GL_UNSIGNED_BYTE, p);
    for (int j = 0; j < b->height; j++) {
        // GL rows come bottom first and are written into the bitmap top first, swapping red and
        // blue.
        const uint8_t* src = p + (size_t)(b->height - 1 - j) * row;
        swapRedBlue(b->pixels + (size_t)j * (size_t)b->stride, src, b->width);
    }
    std::free(p);
    // The bitmap argument becomes the result.
    return stackResult(th, 3, arg(th, 3, 0));
}

static int mglReadPixel(Thread* th, void*) {
    // Zeroed, so channels GL does not write stay 0.
    uint8_t p[4] = {0, 0, 0, 0};
    zlkgl.glReadPixels(iarg(th, 2, 0), iarg(th, 2, 1), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    stackDrop(th, 2);
    // The four channels are pushed in GL order and become [r g b a]; returning 0 leaves that pair
    // on top.
    for (uint8_t c : p) stackPush(th, valueFromInt(c));
    stackDeftab(th, 4);
    return 0;
}

// ---------------------------------------------------------------- matrices

// The 16 first floats glGetFloatv gives; list-valued names get room for all.
static void matrixGet(GLenum name, float out[16]) {
    // Zeros are given unchanged when no context is current.
    for (int i = 0; i < 16; i++) out[i] = 0;
    if (!zlkgl.glXGetCurrentContext()) return;
    GLenum count = 0;
    switch (name) {
    case GL_COMPRESSED_TEXTURE_FORMATS: count = GL_NUM_COMPRESSED_TEXTURE_FORMATS; break;
    case GL_PROGRAM_BINARY_FORMATS: count = GL_NUM_PROGRAM_BINARY_FORMATS; break;
    case GL_SHADER_BINARY_FORMATS: count = GL_NUM_SHADER_BINARY_FORMATS; break;
    }
    if (!count) {
        // The largest fixed answer is a 4x4 matrix.
        zlkgl.glGetFloatv(name, out);
        return;
    }
    GLint n = 0;
    zlkgl.glGetIntegerv(count, &n);
    // GL writes every format the count reports, so the buffer holds at least that many; only the
    // first 16 are kept.
    size_t slots = n > 16 ? (size_t)n : 16;
    float* p = static_cast<float*>(std::calloc(slots, sizeof(float)));
    if (!p) return;
    zlkgl.glGetFloatv(name, p);
    std::memcpy(out, p, 16 * sizeof(float));
    std::free(p);
}

// _pushTable leaves the table on the stack; -1 when it could not be made.
static int pushFloatTable(Thread* th, const float* v, int n) {
    Block* t = _pushTable(th, n);
    if (!t) return -1;
    for (int i = 0; i < n; i++) memorySet(th->memory, t, i, valueFromFloat(v[i]));
    return 0;
}

static int mglMatrix(Thread* th, void*) {
    float m[16];
    matrixGet((GLenum)iarg(th, 1, 0), m);
    if (pushFloatTable(th, m, 16)) return nil(th, 1);
    return stackResultTop(th, 1);
}

static int mglMultMatrixf(Thread* th, void*) {
    Block* t = valueTable(stackGet(th, 0));
    // The 16 floats go to GL in table order, read as column-major; any other size is ignored and
    // the table stays as the result.
    if (t && tableSize(t) == 16) {
        float m[16];
        for (int i = 0; i < 16; i++) m[i] = valueToFloat(blockSlots(t)[i]);
        zlkgl.glMultMatrixf(m);
    }
    return 0;
}

static int mglProject3d(Thread* th, void*) {
    float mv[16], pr[16];
    matrixGet(GL_MODELVIEW_MATRIX, mv);
    matrixGet(GL_PROJECTION_MATRIX, pr);
    // p is the point with w = 1. Matrices are column-major, so mv[i + 4 * j] is row i, column j; q
    // is modelview times p, r is projection times q.
    float p[4] = {farg(th, 3, 0), farg(th, 3, 1), farg(th, 3, 2), 1}, q[4], r[4];
    for (int i = 0; i < 4; i++) q[i] = mv[i] * p[0] + mv[i + 4] * p[1] + mv[i + 8] * p[2] + mv[i + 12] * p[3];
    for (int i = 0; i < 4; i++) r[i] = pr[i] * q[0] + pr[i + 4] * q[1] + pr[i + 8] * q[2] + pr[i + 12] * q[3];
    // The perspective divide is skipped when w is 0; with identity matrices the result is [x y z].
    if (r[3] != 0)
        for (int i = 0; i < 3; i++) r[i] /= r[3];
    if (pushFloatTable(th, r, 3)) return nil(th, 3);
    return stackResultTop(th, 3);
}

// ---------------------------------------------------------------- shaders

static NameRec* pushName(Thread* th, GlState* s, ForgetFn forget, GLuint name) {
    // Always pushes exactly one value: nil when the record cannot be made, otherwise the record,
    // even for name 0.
    NameRec* r = static_cast<NameRec*>(std::calloc(1, sizeof(NameRec)));
    if (!r) {
        stackPush(th, NIL);
        return nullptr;
    }
    objectInit(&r->object, s);
    r->name = name;
    stackPushExternal(th, r, forget, nullptr);
    return r;
}

static GLuint shaderName(Value v) {
    // 0 for nil or another kind of value; callers treat 0 as missing.
    NameRec* r = static_cast<NameRec*>(valueExternal(v, mglShaderForget));
    return r ? r->name : 0;
}
static NameRec* programRec(Value v) { return static_cast<NameRec*>(valueExternal(v, mglProgramForget)); }
static GLuint programName(Value v) {
    NameRec* r = programRec(v);
    return r ? r->name : 0;
}

static int mglCreateShader(Thread* th, void* u) {
    GLuint name = zlkgl.glCreateShader(iarg(th, 1, 0));
    pushName(th, static_cast<GlState*>(u), mglShaderForget, name);
    // The pushed shader replaces the type argument.
    return stackResultTop(th, 1);
}

static int mglCreateProgram(Thread* th, void* u) {
    pushName(th, static_cast<GlState*>(u), mglProgramForget, zlkgl.glCreateProgram());
    return 0;
}

static int mglShaderSource(Thread* th, void*) {
    GLuint shader = shaderName(arg(th, 2, 0));
    Block* text = valueBinary(arg(th, 2, 1));
    if (!shader || !text) return nil(th, 2);
    const GLchar* source = binaryBytes(text);
    // With a null length array GL reads the source up to its terminating zero byte.
    zlkgl.glShaderSource(shader, 1, &source, nullptr);
    return done(th, 2);
}

static int mglCompileShader(Thread* th, void*) {
    GLuint shader = shaderName(stackGet(th, 0));
    if (!shader) return nil(th, 1);
    zlkgl.glCompileShader(shader);
    GLint ok = 0;
    zlkgl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return done(th, 1);
    GLint length = 0;
    zlkgl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminator, so more than 1 means there is text to log.
    if (length > 1) {
        char* log = static_cast<char*>(std::malloc((size_t)length + 1));
        if (log) {
            GLsizei got = 0;
            zlkgl.glGetShaderInfoLog(shader, length, &got, log);
            // Terminates at the count GL reports, or at the last byte of the buffer GL was given.
            log[got < length ? got : length - 1] = 0;
            memoryPrintf(th->memory, LOG_SYSTEM, "Error compiling shader:\n%s\n", log);
            std::free(log);
        }
    }
    // -1 on failure even when no log was printed.
    return stackResult(th, 1, valueFromInt(-1));
}

static int mglAttachShader(Thread* th, void*) {
    GLuint program = programName(arg(th, 2, 0)), shader = shaderName(arg(th, 2, 1));
    if (!program || !shader) return nil(th, 2);
    zlkgl.glAttachShader(program, shader);
    return done(th, 2);
}

static int mglBindAttribLocation(Thread* th, void*) {
    GLuint program = programName(arg(th, 3, 0));
    Block* name = valueBinary(arg(th, 3, 2));
    if (!program || !name) return nil(th, 3);
    zlkgl.glBindAttribLocation(program, (GLuint)iarg(th, 3, 1), binaryBytes(name));
    return done(th, 3);
}

static int mglLinkProgram(Thread* th, void*) {
    // nil passes program 0 to GL; no check is made.
    zlkgl.glLinkProgram(programName(stackGet(th, 0)));
    return done(th, 1);
}

static int mglUseProgram(Thread* th, void*) {
    zlkgl.glUseProgram(programName(stackGet(th, 0)));
    return done(th, 1);
}

// Shared by uniform and attribute lookups; GL's -1 for an unknown name comes back unchanged.
static int location(Thread* th, GLint (*fn)(GLuint, const GLchar*)) {
    GLuint program = programName(arg(th, 2, 0));
    Block* name = valueBinary(arg(th, 2, 1));
    if (!program || !name) return nil(th, 2);
    return stackResult(th, 2, valueFromInt(fn(program, binaryBytes(name))));
}
static int mglGetUniformLocation(Thread* th, void*) { return location(th, zlkgl.glGetUniformLocation); }
static int mglGetAttribLocation(Thread* th, void*) { return location(th, zlkgl.glGetAttribLocation); }

static int mglGetString(Thread* th, void*) {
    // glGetString is only called with a context current; null gives nil.
    const GLubyte* s = zlkgl.glXGetCurrentContext() ? zlkgl.glGetString(iarg(th, 1, 0)) : nullptr;
    if (!s) return nil(th, 1);
    // Once the string is pushed above the argument, a failure must replace both slots.
    if (stackPushstring(th, reinterpret_cast<const char*>(s)) == NIL) return nil(th, 2);
    return stackResultTop(th, 1);
}

static int mglPrecision(Thread* th, void*) { return done(th, 0); }

// ---------------------------------------------------------------- framebuffers

static int mglGenFramebuffer(Thread* th, void* u) {
    GlState* s = static_cast<GlState*>(u);
    // Both records are made before any GL name, so a failed allocation frees both and makes no GL
    // call.
    int w = iarg(th, 2, 0), h = iarg(th, 2, 1);
    FramebufferRec* f = static_cast<FramebufferRec*>(std::calloc(1, sizeof(FramebufferRec)));
    TextureRec* t = static_cast<TextureRec*>(std::calloc(1, sizeof(TextureRec)));
    if (!f || !t) {
        std::free(f);
        std::free(t);
        return nil(th, 2);
    }
    objectInit(&f->object, s);
    objectInit(&t->object, s);
    // Builds a w x h target: a 16-bit depth renderbuffer and an RGBA texture with nearest
    // filtering, both attached.
    zlkgl.glGenFramebuffers(1, &f->framebuffer);
    zlkgl.glGenRenderbuffers(1, &f->renderbuffer);
    zlkgl.glGenTextures(1, &t->name);
    zlkgl.glBindFramebuffer(GL_FRAMEBUFFER, f->framebuffer);
    zlkgl.glBindRenderbuffer(GL_RENDERBUFFER, f->renderbuffer);
    zlkgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, w, h);
    zlkgl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, f->renderbuffer);
    zlkgl.glBindTexture(GL_TEXTURE_2D, t->name);
    zlkgl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    zlkgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    zlkgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    zlkgl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->name, 0);
    // The framebuffer and renderbuffer are unbound afterwards; the texture stays bound to
    // GL_TEXTURE_2D.
    zlkgl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    zlkgl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
    // Both objects get the current context as owner; the texture is its own value, forgotten on
    // its own.
    stackPushExternal(th, f, mglFramebufferForget, nullptr);
    stackPushExternal(th, t, mglTextureForget, nullptr);
    stackDeftab(th, 2);
    return stackResultTop(th, 2);
}

static int mglBindFramebuffer(Thread* th, void*) {
    FramebufferRec* f = static_cast<FramebufferRec*>(valueExternal(arg(th, 2, 1), mglFramebufferForget));
    // nil binds framebuffer 0, the window's own.
    zlkgl.glBindFramebuffer(iarg(th, 2, 0), f ? f->framebuffer : 0);
    return done(th, 2);
}

// ---------------------------------------------------------------- the table

// Plain forwarders say which GL call they make; constants carry the value of
// the OpenGL constant of the same name.
#define TYPE(t, doc) {nullptr, 0, NATIVE_TYPE, t, doc}
// FN rows make their doc from the GL name.
#define FN(name, n, type) {#name, m##name, n, type, "calls " #name "; 0, never nil"}
#define FND(name, n, type, doc) {#name, m##name, n, type, doc}
// K rows put the constant's value where function rows put the function, and NATIVE_CONST where
// they put the argument count.
#define K(name) {#name, name, NATIVE_CONST, "I", "GL constant"}

// One row per native, in registration order.
static constexpr NativeRow glrows[] = {
    TYPE("glTexture", "an OpenGL texture, deleted when no longer referenced"),
    TYPE("glList", "an OpenGL display list, deleted when no longer referenced"),
    TYPE("glFeedbackBuffer", "the floats OpenGL writes in feedback mode"),
    {"mglMakeCurrent", mglMakeCurrent, 1, "fun[Window]Window",
     "(window): makes the window's GL context current, nothing without one; window (nil for nil)"},
    {"mglSwapBuffers", mglSwapBuffers, 1, "fun[Window]Window",
     "(window): swaps the GL window's buffers, nothing without a GL context; window (nil for nil)"},
    FND(glGenTextures, 0, "fun[]glTexture", "(): a new texture; nil only when memory runs out"),
    FND(glBindTexture, 2, "fun[I glTexture]I", "(target, tex): calls glBindTexture, texture 0 for nil; 0"),
    FND(glTexImage2D, 6, "fun[glTexture I I I I Bitmap]I",
        "(tex, target, level, internal, border, bmp): uploads bmp as RGBA level of tex; 0, -1 when tex or bmp is nil or released"),
    FND(gluBuild2DMipmaps, 4, "fun[glTexture I I Bitmap]I",
        "(tex, target, internal, bmp): uploads bmp as RGBA with all its mipmaps; 0, -1 when tex or bmp is nil or released"),
    FND(glGenLists, 0, "fun[]glList", "(): a new display list; nil only when memory runs out"),
    FND(glNewList, 2, "fun[glList I]I", "(list, mode): calls glNewList; 0, nil for nil or released list"),
    FND(glCallList, 1, "fun[glList]I", "(list): calls glCallList; 0, nil for nil or released list"),
    FND(glDrawPixels, 5, "fun[Bitmap I I I I]I",
        "(bmp, x, y, w, h): draws the part of bmp at (x, y) of size w x h (nil: to its edge) at the raster position; 0, nil when nothing is drawn"),
    {"glFeedbackBuffer", mglFeedbackBuffer, 2, "fun[I I]glFeedbackBuffer",
     "(type, size): a feedback buffer of size floats given to glFeedbackBuffer; nil when size <= 0 or too big, or no current GL context"},
    {"glFeedbackBufferGet", mglFeedbackBufferGet, 2, "fun[glFeedbackBuffer I]F",
     "(buf, i): float i of the feedback buffer; nil for nil buf or i outside it"},
    FND(glVertexPointer, 2, "fun[I tab F]I",
        "(size, tab): copies the vertex coordinates, size (2..4) per vertex, and points GL at them; the float count, nil for nil tab, a bad size, a bound array buffer or no current GL context"),
    FND(glColorPointer, 1, "fun[tab F]I",
        "(tab): copies RGBA colours and points GL at them; the float count, nil for nil tab, a bound array buffer or no current GL context"),
    FND(glNormalPointer, 1, "fun[tab F]I",
        "(tab): copies normals and points GL at them; the float count, nil for nil tab, a bound array buffer or no current GL context"),
    FND(glTexCoordPointer, 1, "fun[tab F]I",
        "(tab): copies texture coordinates (u, v) and points GL at them; the float count, nil for nil tab, a bound array buffer or no current GL context"),
    FND(glProject3d, 3, "fun[F F F][F F F]",
        "(x, y, z): [x y z] of the point through the modelview and projection matrices, divided by w unless 0; nil only when memory runs out"),
    FND(glMatrix, 1, "fun[I]tab F", "(name): the first 16 floats glGetFloatv gives for name, as for a matrix; nil only when memory runs out"),
    FND(glReadPixels, 3, "fun[Bitmap I I]Bitmap",
        "(bmp, x, y): reads the framebuffer rectangle at (x, y) of bmp's size into bmp; bmp, nil for nil or released"),
    FND(glReadPixel, 2, "fun[I I][I I I I]", "(x, y): [r g b a] of one framebuffer pixel; nil only when memory runs out"),
    {"mglDrawFrame", mglDrawFrame, 2, "fun[Window fun[I I I]I]Window",
     "(window, callback): runs callback with (width, height, fresh), fresh 1 on the window's first frame only; nil, the callback not run without a GL window"},
    FND(glVertexPointerFloats, 2, "fun[I Floats]I",
        "(size, floats): points GL at the vertex coordinates in floats, size (2..4) per vertex; the float count, nil for nil floats, a bad size, a bound array buffer or no current GL context"),
    FND(glColorPointerFloats, 1, "fun[Floats]I",
        "(floats): points GL at RGBA colours in floats; the float count, nil for nil floats, a bound array buffer or no current GL context"),
    FND(glNormalPointerFloats, 1, "fun[Floats]I",
        "(floats): points GL at normals in floats; the float count, nil for nil floats, a bound array buffer or no current GL context"),
    FND(glTexCoordPointerFloats, 1, "fun[Floats]I",
        "(floats): points GL at (u, v) texture coordinates in floats; the float count, nil for nil floats, a bound array buffer or no current GL context"),
    FND(glMultMatrixf, 1, "fun[tab F]tab F",
        "(tab): multiplies the current matrix by 16 floats, nothing for another size; tab (nil for nil)"),
    FND(glVertexPointerFloatsEx, 4, "fun[I Floats I I]I",
        "(size, floats, stride, offset): as glVertexPointerFloats, stride and offset counted in floats; nil also for a bad stride or offset"),
    FND(glColorPointerFloatsEx, 3, "fun[Floats I I]I",
        "(floats, stride, offset): as glColorPointerFloats, stride and offset counted in floats; nil also for a bad stride or offset"),
    FND(glNormalPointerFloatsEx, 3, "fun[Floats I I]I",
        "(floats, stride, offset): as glNormalPointerFloats, stride and offset counted in floats; nil also for a bad stride or offset"),
    FND(glTexCoordPointerFloatsEx, 3, "fun[Floats I I]I",
        "(floats, stride, offset): as glTexCoordPointerFloats, stride and offset counted in floats; nil also for a bad stride or offset"),
    TYPE("glShader", "an OpenGL shader, deleted when no longer referenced"),
    TYPE("glProgram", "an OpenGL shader program, deleted when no longer referenced"),
    FND(glCreateShader, 1, "fun[I]glShader", "(type): a new shader of type; nil only when memory runs out"),
    FND(glCreateProgram, 0, "fun[]glProgram", "(): a new shader program; nil only when memory runs out"),
    FND(glCompileShader, 1, "fun[glShader]I",
        "(shader): compiles it, logging the errors; 0, -1 when it failed, nil for nil"),
    FND(glAttachShader, 2, "fun[glProgram glShader]I",
        "(program, shader): calls glAttachShader; 0, nil when either is nil"),
    FND(glShaderSource, 2, "fun[glShader S]I",
        "(shader, source): sets the shader's source text; 0, nil when either is nil"),
    FND(glBindAttribLocation, 3, "fun[glProgram I S]I",
        "(program, index, name): calls glBindAttribLocation; 0, nil when program or name is nil"),
    FND(glVertexAttribPointer, 6, "fun[I I I I Floats I]I",
        "(index, size, normalized, stride, floats, offset): points attribute index at floats, or at the bound array buffer for nil, stride and offset in floats; 0, nil on bad arguments or no current GL context"),
    TYPE("glBuffer", "an OpenGL buffer object, deleted when no longer referenced"),
    FND(glBindBuffer, 2, "fun[I glBuffer]I", "(target, buffer): calls glBindBuffer, buffer 0 for nil; 0"),
    FND(glGenBuffers, 0, "fun[]glBuffer", "(): a new buffer object; nil only when memory runs out"),
    FND(glBufferData, 3, "fun[I Floats I]I",
        "(target, floats, usage): calls glBufferData with the bytes of floats; 0, nil for nil floats"),
    {"mglPrecision", mglPrecision, 0, "fun[]I", "(): 0, no GL call; never nil"},
    TYPE("glFramebuffer", "an OpenGL framebuffer with its depth renderbuffer"),
    {"mglGenFramebuffer", mglGenFramebuffer, 2, "fun[I I][glFramebuffer glTexture]",
     "(w, h): [framebuffer texture] of a w x h render target with a depth buffer and an RGBA colour texture; nil only when memory runs out"},
    FND(glBindFramebuffer, 2, "fun[I glFramebuffer]I",
        "(target, fb): calls glBindFramebuffer, framebuffer 0 for nil; 0"),
    FN(glEnd, 0, "fun[]I"),
    FN(glPushMatrix, 0, "fun[]I"),
    FN(glPopMatrix, 0, "fun[]I"),
    FN(glLoadIdentity, 0, "fun[]I"),
    FN(glEndList, 0, "fun[]I"),
    FN(glFlush, 0, "fun[]I"),
    FN(glPopAttrib, 0, "fun[]I"),
    FN(glClear, 1, "fun[I]I"),
    FN(glBegin, 1, "fun[I]I"),
    FN(glEnable, 1, "fun[I]I"),
    FN(glEnableClientState, 1, "fun[I]I"),
    FN(glDisable, 1, "fun[I]I"),
    FN(glDisableClientState, 1, "fun[I]I"),
    FN(glMatrixMode, 1, "fun[I]I"),
    FN(glShadeModel, 1, "fun[I]I"),
    FN(glCullFace, 1, "fun[I]I"),
    FN(glDepthFunc, 1, "fun[I]I"),
    FN(glDepthMask, 1, "fun[I]I"),
    FN(glPushAttrib, 1, "fun[I]I"),
    FN(glActiveTextureARB, 1, "fun[I]I"),
    FND(glRenderMode, 1, "fun[I]I",
        "(mode): calls glRenderMode; its result, the feedback values written when leaving feedback mode; never nil"),
    FN(glBlendFunc, 2, "fun[I I]I"),
    FN(glHint, 2, "fun[I I]I"),
    FN(glPolygonMode, 2, "fun[I I]I"),
    FN(glColorMaterial, 2, "fun[I I]I"),
    FN(glTexEnvi, 3, "fun[I I I]I"),
    FN(glTexParameteri, 3, "fun[I I I]I"),
    FND(glDrawArrays, 3, "fun[I I I]I",
        "(mode, first, count): calls glDrawArrays; 0, nil when an enabled array is too short or no current GL context"),
    FN(glViewport, 4, "fun[I I I I]I"),
    FN(glScissor, 4, "fun[I I I I]I"),
    FN(glCopyTexImage2D, 8, "fun[I I I I I I I I]I"),
    FN(glCopyTexSubImage2D, 8, "fun[I I I I I I I I]I"),
    FN(glLineWidth, 1, "fun[F]I"),
    FN(glPointSize, 1, "fun[F]I"),
    FN(glPassThrough, 1, "fun[F]I"),
    FN(glVertex2f, 2, "fun[F F]I"),
    FN(glTexCoord2f, 2, "fun[F F]I"),
    FN(glDepthRange, 2, "fun[F F]I"),
    FN(glRasterPos2f, 2, "fun[F F]I"),
    FN(glColor3f, 3, "fun[F F F]I"),
    FN(glVertex3f, 3, "fun[F F F]I"),
    FN(glTranslatef, 3, "fun[F F F]I"),
    FN(glScalef, 3, "fun[F F F]I"),
    FN(glNormal3f, 3, "fun[F F F]I"),
    FN(glClearColor, 4, "fun[F F F F]I"),
    FN(glRotatef, 4, "fun[F F F F]I"),
    FN(glColor4f, 4, "fun[F F F F]I"),
    FN(glOrtho, 6, "fun[F F F F F F]I"),
    FN(glFrustum, 6, "fun[F F F F F F]I"),
    FN(glAlphaFunc, 2, "fun[I F]I"),
    FN(glFogf, 2, "fun[I F]I"),
    FN(glMultiTexCoord2fARB, 3, "fun[I F F]I"),
    FN(glLightModelfv, 5, "fun[I F F F F]I"),
    FN(glTexParameterf, 3, "fun[I I F]I"),
    FN(glLightfv, 6, "fun[I I F F F F]I"),
    FN(glMaterialfv, 6, "fun[I I F F F F]I"),
    K(GL_COLOR_BUFFER_BIT),
    K(GL_TRIANGLES),
    K(GL_LINE_LOOP),
    K(GL_SRC_ALPHA),
    K(GL_ONE_MINUS_SRC_ALPHA),
    K(GL_LINE_SMOOTH_HINT),
    K(GL_DONT_CARE),
    K(GL_LINE_SMOOTH),
    K(GL_BLEND),
    K(GL_TEXTURE_2D),
    K(GL_TEXTURE_MAG_FILTER),
    K(GL_LINEAR),
    K(GL_TEXTURE_MIN_FILTER),
    K(GL_NEAREST),
    K(GL_POLYGON),
    K(GL_FRONT_AND_BACK),
    K(GL_FILL),
    K(GL_LINE),
    K(GL_POINT),
    K(GL_QUADS),
    K(GL_COMPILE),
    K(GL_PROJECTION),
    K(GL_MODELVIEW),
    K(GL_POINTS),
    K(GL_LINES),
    K(GL_LINE_STRIP),
    K(GL_TRIANGLE_STRIP),
    K(GL_QUAD_STRIP),
    K(GL_TRIANGLE_FAN),
    K(GL_FRONT),
    K(GL_BACK),
    K(GL_FLAT),
    K(GL_SMOOTH),
    K(GL_RGB),
    K(GL_RGBA),
    K(GL_LUMINANCE),
    K(GL_CULL_FACE),
    K(GL_DEPTH_TEST),
    K(GL_LESS),
    K(GL_GREATER),
    K(GL_LEQUAL),
    K(GL_GEQUAL),
    K(GL_NOTEQUAL),
    K(GL_EQUAL),
    K(GL_LIGHTING),
    K(GL_LIGHT0),
    K(GL_LIGHT1),
    K(GL_LIGHT2),
    K(GL_LIGHT3),
    K(GL_LIGHT4),
    K(GL_LIGHT5),
    K(GL_LIGHT6),
    K(GL_LIGHT7),
    K(GL_LIGHT_MODEL_AMBIENT),
    K(GL_DIFFUSE),
    K(GL_SPECULAR),
    K(GL_POSITION),
    K(GL_SHININESS),
    K(GL_TEXTURE_WRAP_S),
    K(GL_TEXTURE_WRAP_T),
    K(GL_REPEAT),
    K(GL_CLAMP),
    K(GL_CLAMP_TO_EDGE),
    K(GL_NEAREST_MIPMAP_NEAREST),
    K(GL_NEAREST_MIPMAP_LINEAR),
    K(GL_LINEAR_MIPMAP_NEAREST),
    K(GL_LINEAR_MIPMAP_LINEAR),
    K(GL_TEXTURE_ENV),
    K(GL_TEXTURE_ENV_MODE),
    K(GL_DECAL),
    K(GL_REPLACE),
    K(GL_MODULATE),
    K(GL_ALPHA_TEST),
    K(GL_ALWAYS),
    K(GL_DEPTH_BUFFER_BIT),
    K(GL_ENABLE_BIT),
    K(GL_PERSPECTIVE_CORRECTION_HINT),
    K(GL_NICEST),
    K(GL_DITHER),
    K(GL_FOG),
    K(GL_FOG_HINT),
    K(GL_FOG_MODE),
    K(GL_FOG_START),
    K(GL_FOG_END),
    K(GL_FOG_COLOR),
    K(GL_FASTEST),
    K(GL_ONE),
    K(GL_ZERO),
    K(GL_AMBIENT),
    K(GL_NORMALIZE),
    K(GL_DST_COLOR),
    K(GL_ONE_MINUS_DST_COLOR),
    K(GL_DST_ALPHA),
    K(GL_ONE_MINUS_DST_ALPHA),
    K(GL_SRC_ALPHA_SATURATE),
    K(GL_SRC_COLOR),
    K(GL_ONE_MINUS_SRC_COLOR),
    K(GL_TEXTURE0_ARB),
    K(GL_TEXTURE1_ARB),
    K(GL_COLOR_MATERIAL),
    K(GL_AMBIENT_AND_DIFFUSE),
    K(GL_FEEDBACK),
    K(GL_RENDER),
    K(GL_POLYGON_TOKEN),
    K(GL_POINT_TOKEN),
    K(GL_LINE_TOKEN),
    K(GL_LINE_RESET_TOKEN),
    K(GL_PASS_THROUGH_TOKEN),
    K(GL_2D),
    K(GL_3D),
    K(GL_3D_COLOR),
    K(GL_3D_COLOR_TEXTURE),
    K(GL_4D_COLOR_TEXTURE),
    K(GL_VERTEX_ARRAY),
    K(GL_COLOR_ARRAY),
    K(GL_TEXTURE_COORD_ARRAY),
    K(GL_NORMAL_ARRAY),
    K(GL_SCISSOR_TEST),
    K(GL_MODELVIEW_MATRIX),
    K(GL_PROJECTION_MATRIX),
    K(GL_COLOR_MATERIAL),
    K(GL_TRUE),
    K(GL_FALSE),
    K(GL_VERSION),
    K(GL_FRAGMENT_SHADER),
    K(GL_VERTEX_SHADER),
    K(GL_TEXTURE0),
    K(GL_ARRAY_BUFFER),
    K(GL_STATIC_DRAW),
    K(GL_FRAMEBUFFER),
    K(GL_VENDOR),
    K(GL_RENDERER),
    K(GL_SHADING_LANGUAGE_VERSION),
    K(GL_EXTENSIONS),
    K(GL_CW),
    K(GL_CCW),
    FN(glEnableVertexAttribArray, 1, "fun[I]I"),
    FN(glActiveTexture, 1, "fun[I]I"),
    FN(glDisableVertexAttribArray, 1, "fun[I]I"),
    FN(glFrontFace, 1, "fun[I]I"),
    FND(glUseProgram, 1, "fun[glProgram]I", "(program): calls glUseProgram, 0 (fixed function) for nil; 0"),
    FND(glLinkProgram, 1, "fun[glProgram]I", "(program): calls glLinkProgram, program 0 for nil; 0"),
    FND(glGetString, 1, "fun[I]S",
        "(name): the text glGetString gives for name; nil when none or no current GL context"),
    FND(glGetUniformLocation, 2, "fun[glProgram S]I",
        "(program, name): the location of the uniform; nil when either is nil"),
    FND(glGetAttribLocation, 2, "fun[glProgram S]I",
        "(program, name): the location of the attribute; nil when either is nil"),
    FN(glUniform1i, 2, "fun[I I]I"),
    FND(glUniform1fv, 3, "fun[I I Floats]I",
        "(location, count, floats): calls glUniform1fv on floats in place; 0, nil when floats is nil or short"),
    FND(glUniform2fv, 3, "fun[I I Floats]I",
        "(location, count, floats): calls glUniform2fv on floats in place; 0, nil when floats is nil or short"),
    FND(glUniform3fv, 3, "fun[I I Floats]I",
        "(location, count, floats): calls glUniform3fv on floats in place; 0, nil when floats is nil or short"),
    FND(glUniform4fv, 3, "fun[I I Floats]I",
        "(location, count, floats): calls glUniform4fv on floats in place; 0, nil when floats is nil or short"),
    FND(glUniformMatrix2fv, 4, "fun[I I I Floats]I",
        "(location, count, transpose, floats): calls glUniformMatrix2fv on floats in place; 0, nil when floats is nil or short"),
    FND(glUniformMatrix3fv, 4, "fun[I I I Floats]I",
        "(location, count, transpose, floats): calls glUniformMatrix3fv on floats in place; 0, nil when floats is nil or short"),
    FND(glUniformMatrix4fv, 4, "fun[I I I Floats]I",
        "(location, count, transpose, floats): calls glUniformMatrix4fv on floats in place; 0, nil when floats is nil or short"),
};
#undef TYPE
#undef FN
#undef FND
#undef K
// Pins the row count; adding or removing a row needs this number changed too.
static_assert(std::size(glrows) == 259);

// Frees every context record without GL calls, then the buffer sizes and the scratch arrays.
static void glRelease(void* data) {
    GlState* s = static_cast<GlState*>(data);
    while (GlContext* c = s->contexts) {
        s->contexts = c->next;
        contextFree(s->memory, c);
    }
    while (BufferLink* b = s->buffers) {
        s->buffers = b->next;
        std::free(b);
    }
    for (float* p : s->scratch) std::free(p);
    // The window hook is cleared only while it still points at this state.
    if (HwindowContext* w = hostGetHWindow(s->memory))
        if (w->glUser == s) w->glContextGone = nullptr;
    std::free(s);
}

int glInit(Memory* m) {
    // An entry point table filled before glInit is kept.
    if (!zlkgl.glClear) glApiDefault(&zlkgl);
    GlState* s = static_cast<GlState*>(std::calloc(1, sizeof(GlState)));
    if (!s) return ERR_MEMORY;
    s->generation = 1;
    s->memory = m;
    for (int i = 0; i < FIXED_ARRAYS; i++) {
        // A non-zero start capacity keeps the doubling in pointerTable finite.
        s->capacity[i] = 32;
        s->scratch[i] = static_cast<float*>(std::malloc(32 * sizeof(float)));
        if (!s->scratch[i]) {
            // Entries not yet allocated are still null from calloc, and freeing null is allowed.
            for (float* p : s->scratch) std::free(p);
            std::free(s);
            return ERR_MEMORY;
        }
    }
    // Every native gets s as its user pointer.
    int k = memoryAddNativeTable(m, glrows, s);
    if ((k = hostAddPackage(m, k, glRelease, s))) return k;
    if (HwindowContext* w = hostGetHWindow(m)) {
        // The window package calls contextGone with s before a context is destroyed, so its record
        // goes with it.
        w->glContextGone = contextGone;
        w->glUser = s;
    }
    return 0;
}
