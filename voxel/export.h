// The export pipeline shared by the five model writers: a render mesh's face
// quads merged into rectangles, one material per colour, corners shared in an
// integer octree, rectangles triangulated without T-junctions; and the
// growable byte buffer every writer fills.
#pragma once
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "host_3zidavu.h"

struct StringBuffer {
    char* bytes;
    int64_t capacity;
    int64_t length;
    bool failed;     // a growth failed or passed the largest string: the text is incomplete
    bool reserved;   // bytes lie in a reservation of address space for the largest string
};

StringBuffer* strbufNew();
void strbufRelease(StringBuffer* b);
void strbufAddBin(StringBuffer* b, const void* bytes, int64_t n);
// The n bytes added at the end, for the caller to fill; NULL (and the
// buffer failed) when there is no room.
char* strbufExtend(StringBuffer* b, int64_t n);
// Room for n more bytes at the end, for the caller to write there and pass
// its new end to strbufCommit: a line goes straight into the buffer. NULL
// when the buffer failed.
char* strbufRoomSlow(StringBuffer* b, int64_t n);
inline char* strbufRoom(StringBuffer* b, int64_t n) {
    return b->capacity - b->length > n && !b->failed ? b->bytes + b->length : strbufRoomSlow(b, n);
}
inline void strbufCommit(StringBuffer* b, const char* end) { b->length = end - b->bytes; }
void strbufAddStr(StringBuffer* b, const char* s);
void strbufAddChar(StringBuffer* b, char c);
void strbufPrintf(StringBuffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* strbufData(const StringBuffer* b);
int64_t strbufLen(const StringBuffer* b);

// A 32-bit word, least significant byte first, at p; gives the new end.
inline unsigned char* exportPut32(unsigned char* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
    }
    return p + 4;
}
inline unsigned char* exportPutFloat(unsigned char* p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return exportPut32(p, v);
}

// Fast forms of the writers' commonest formats, same bytes: the decimal
// "%d" text of v written at p, giving the new end.
char* exportPutInt(char* p, int v);
// The "%g" texts of the scaled integer coordinates (double)((float)k * scale),
// each made once: a model's vertices take few distinct coordinates, and
// formatting every one anew dominated the text writers.
struct ExportCoordTexts {
    float scale;
    int limit;   // values 0..limit are kept; others are formatted in place
    char (*text)[24];
    unsigned char* length;   // 0: not made yet
};
void exportCoordTextsInit(ExportCoordTexts* c, float scale, int G);
void exportCoordTextsRelease(ExportCoordTexts* c);
char* exportMakeCoord(char* p, ExportCoordTexts* c, int k);
// Writes the text of coordinate k at p; gives the new end. All 24 bytes
// from p may be written: a copy of fixed length costs a few moves where one
// of the text's own length was a call.
inline char* exportPutCoord(char* p, ExportCoordTexts* c, int k) {
    if (k >= 0 && k <= c->limit && c->length[k]) {
        std::memcpy(p, c->text[k], 24);
        return p + c->length[k];
    }
    return exportMakeCoord(p, c, k);
}

// One row per direction: normal, direction, in-plane mask, corner 1 flags, corner 3 flags.
extern const int NORMALS[6][13];
extern const float UnitMeter[5];
float exportUnit(int index);

struct ExportMat;
struct ExportPixel {
    int x, y, z;
    int number;
    ExportPixel* next;
    ExportPixel* marked;
};
struct ExportTri {
    ExportPixel* p[4];   // p[3] NULL for a triangle
    ExportMat* mat;
    const int* row;
    ExportTri* next;
};
struct ExportMat {
    int id;
    int colour;
    ExportTri* tris;
    ExportMat* next;
    ExportMat* chain;
};
struct RawQuad;
struct ExportQuad;
struct PixelOctree;
struct ExportChunk;

struct Export {
    StringBuffer* main;
    StringBuffer* mtl;
    int G, n;
    float scale, unit;
    ExportQuad* quads;
    RawQuad* raw;
    PixelOctree* root;
    ExportPixel* pixels;
    int pixelCount;
    ExportMat* mats;
    int matCount;
    ExportTri* tris;
    int64_t triCount;
    ExportPixel* previous;
    bool colour, loose, quadsAllowed;
    bool failed;            // an allocation failed
    ExportChunk* chunks;    // every record of the pipeline lives in these blocks
    ExportChunk* spare;     // blocks whose records are done with
};

struct ExportInput {
    int n;
    const float* mesh;
    int64_t floats;
    int64_t offsets[7];
    int64_t stride;
    bool loose, colour, quadsAllowed;
    float scale;
    int unitIndex;
};

// Runs the whole pipeline; NULL when memory ran out.
Export* dvexelExportCreate(const ExportInput* in);
const char* dvexelExportData(Export* e, int64_t* length);
const char* dvexelExportMtl(Export* e, int64_t* length);
void dvexelExportRelease(Export* e);
void pixelReverse(Export* e);
void triDispatchInMat(Export* e);
void dvexelClearPixels(Export* e);
ExportPixel* dvexelMarkPixels(ExportTri* polygons);
int dvexelEnumerateSubPixels(ExportPixel* list, int start);
void dvexelClearSubPixels(ExportPixel* list);
void triAdd(Export* e, const int* row, ExportPixel* p0, ExportPixel* p1, ExportPixel* p2, ExportPixel* p3,
            ExportMat* mat);
// The diffuse colour of a material, channel by channel.
float exportDiffuse(int colour, int channel);
// The colour word of a vertex whose r, g, b follow its position.
int exportColour(const float* v);
// Splits a material's polygons into six lists by direction, each newest first.
void exportSplit(ExportTri* tris, ExportTri** lists);

// Reads the shared arguments (n, mesh, offsets, scale, stride, the first five
// of nargs); false when the native must give nil.
bool exportArgs(Thread* th, int nargs, ExportInput* in, int unitIndex);
// The main buffer (and the material buffer when `pair`) as the native's result.
int exportResult(Thread* th, int nargs, Export* e, bool pair);
// The native's result for a file whose length is known first (-1: none can
// be made): a binary that write(e, bytes, context) fills where it stays, not
// a buffer copied.
int exportResultDirect(Thread* th, int nargs, Export* e, int64_t length,
                       void (*write)(const Export*, unsigned char*, void*), void* context);
