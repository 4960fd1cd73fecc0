#include "objexport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Appends the decimal text of v, as "%d" writes it; gives the new end.
char* putInt(char* p, int v) {
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    if (v < 0) *p++ = '-';
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (n) *p++ = digits[--n];
    return p;
}

// A corner "a//n": vertex number a + 1, normal number n.
char* putCorner(char* p, const ExportPixel* v, int nidx) {
    *p++ = ' ';
    p = putInt(p, v->number + 1);
    *p++ = '/';
    *p++ = '/';
    return putInt(p, nidx);
}

// The "%g" texts of the scaled integer coordinates, made once per value:
// a model's vertices take few distinct coordinates, and formatting each of
// them anew dominated the writer.
struct CoordTexts {
    float scale;
    int limit;     // values 0..limit are cached; others are formatted in place
    char (*text)[24];
    unsigned char* length;   // 0: not made yet
};

constexpr int COORD_CACHE_MAX = 1 << 16;

void coordTextsInit(CoordTexts* c, float scale, int G) {
    c->scale = scale;
    c->limit = G <= COORD_CACHE_MAX ? G : -1;
    c->text = nullptr;
    c->length = nullptr;
    if (c->limit >= 0) {
        c->text = static_cast<char(*)[24]>(std::malloc(sizeof(*c->text) * (size_t)(c->limit + 1)));
        c->length = static_cast<unsigned char*>(std::calloc((size_t)c->limit + 1, 1));
        if (!c->text || !c->length) c->limit = -1;
    }
}

void coordTextsRelease(CoordTexts* c) {
    std::free(c->text);
    std::free(c->length);
}

char* putCoord(char* p, CoordTexts* c, int v) {
    *p++ = ' ';
    if (v >= 0 && v <= c->limit) {
        if (!c->length[v])
            c->length[v] = (unsigned char)std::snprintf(c->text[v], sizeof c->text[v], "%g",
                                                        (double)((float)v * c->scale));
        std::memcpy(p, c->text[v], c->length[v]);
        return p + c->length[v];
    }
    return p + std::snprintf(p, 24, "%g", (double)((float)v * c->scale));
}

void objFlushTri(Export* e, ExportTri* t) {
    char line[128];
    char* p = line;
    int nidx = t->row[3] + 1;
    *p++ = 'f';
    p = putCorner(p, t->p[0], nidx);
    if (t->p[3]) p = putCorner(p, t->p[3], nidx);
    p = putCorner(p, t->p[2], nidx);
    p = putCorner(p, t->p[1], nidx);
    *p++ = '\n';
    strbufAddBin(e->main, line, p - line);
}

void objFlushMat(Export* e) {
    triDispatchInMat(e);
    for (ExportMat* m = e->mats; m; m = m->next) {
        double kd[3];
        for (int c = 0; c < 3; c++) kd[c] = exportDiffuse(m->colour, c);
        strbufPrintf(e->mtl, "newmtl mat%d\n", m->id);
        strbufPrintf(e->mtl, "Ka %g %g %g\n", kd[0] / 2, kd[1] / 2, kd[2] / 2);
        strbufPrintf(e->mtl, "Kd %g %g %g\n", kd[0], kd[1], kd[2]);
        strbufAddStr(e->mtl, "Ks 0 0 0\n");
        strbufPrintf(e->main, "usemtl mat%d\n", m->id);
        for (ExportTri* t = m->tris; t; t = t->next) objFlushTri(e, t);
    }
}

}  // namespace

Export* objExport(const ExportInput* in) {
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    pixelReverse(e);
    CoordTexts texts;
    coordTextsInit(&texts, e->scale, e->G);
    for (ExportPixel* v = e->pixels; v; v = v->next) {
        char line[96];
        char* p = line;
        *p++ = 'v';
        p = putCoord(p, &texts, v->z);
        p = putCoord(p, &texts, v->x);
        p = putCoord(p, &texts, v->y);
        *p++ = '\n';
        strbufAddBin(e->main, line, p - line);
    }
    coordTextsRelease(&texts);
    strbufAddStr(e->main, "vn 0 -1 0\nvn 0 0 -1\nvn -1 0 0\nvn 0 1 0\nvn 0 0 1\nvn 1 0 0\n");
    if (e->colour) {
        objFlushMat(e);
    } else {
        for (ExportTri* t = e->tris; t; t = t->next) objFlushTri(e, t);
    }
    return e;
}

int dvexelObjExport(Thread* th, void*) {
    ExportInput in;
    if (!exportArgs(th, 7, &in, 0)) return stackResult(th, 7, NIL);
    in.loose = !valueIsFalse(stackGet(th, 1));
    in.colour = !valueIsFalse(stackGet(th, 0));
    in.quadsAllowed = true;
    return exportResult(th, 7, objExport(&in), true);
}
