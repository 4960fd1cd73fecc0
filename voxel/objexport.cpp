/*
 * Writes an Export as Wavefront OBJ text into e->main: a v line for each pixel in e->pixels, six
 * fixed vn lines, then an f line per triangle or quad naming each corner's vertex and one normal.
 * With colour on, faces go out grouped under usemtl lines, and each material's Ka, Kd and Ks lines
 * go into e->mtl.
 */
#include "objexport.h"

#include <initializer_list>

namespace {

// A corner "a//n": vertex number a + 1, normal number n.
char* putCorner(char* p, const ExportPixel* v, int nidx) {
    *p++ = ' ';
    p = exportPutInt(p, v->number + 1);
    *p++ = '/';
    *p++ = '/';
    return exportPutInt(p, nidx);
}

// Each face takes at most 128 bytes and is skipped when strbufRoom gives none. row[3] + 1 picks
// one of the six vn lines counted from 1; corners go out as p0, p3 for a quad, p2, p1.
void objFlushTri(Export* e, ExportTri* t) {
    char* p = strbufRoom(e->main, 128);
    if (!p) return;
    int nidx = t->row[3] + 1;
    *p++ = 'f';
    p = putCorner(p, t->p[0], nidx);
    if (t->p[3]) p = putCorner(p, t->p[3], nidx);
    p = putCorner(p, t->p[2], nidx);
    p = putCorner(p, t->p[1], nidx);
    *p++ = '\n';
    strbufCommit(e->main, p);
}

void objFlushMat(Export* e) {
    triDispatchInMat(e);
    for (ExportMat* m = e->mats; m; m = m->next) {
        double kd[3];
        for (int c = 0; c < 3; c++) kd[c] = exportDiffuse(m->colour, c);
        strbufPrintf(e->mtl, "newmtl mat%d\n", m->id);
        // Ka is half of Kd: a diffuse of 0.8 writes Ka 0.4.
        strbufPrintf(e->mtl, "Ka %g %g %g\n", kd[0] / 2, kd[1] / 2, kd[2] / 2);
        strbufPrintf(e->mtl, "Kd %g %g %g\n", kd[0], kd[1], kd[2]);
        strbufAddStr(e->mtl, "Ks 0 0 0\n");
        strbufPrintf(e->main, "usemtl mat%d\n", m->id);
        for (ExportTri* t = m->tris; t && !e->main->failed; t = t->next) objFlushTri(e, t);
    }
}

}  // namespace

Export* objExport(const ExportInput* in) {
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    pixelReverse(e);
    ExportCoordTexts texts;
    exportCoordTextsInit(&texts, e->scale, e->G);
    for (ExportPixel* v = e->pixels; v; v = v->next) {
        char* p = strbufRoom(e->main, 96);
        if (!p) break;
        *p++ = 'v';
        // Coordinates are written in the order z, x, y.
        for (int k : {v->z, v->x, v->y}) {
            *p++ = ' ';
            p = exportPutCoord(p, &texts, k);
        }
        *p++ = '\n';
        strbufCommit(e->main, p);
    }
    exportCoordTextsRelease(&texts);
    strbufAddStr(e->main, "vn 0 -1 0\nvn 0 0 -1\nvn -1 0 0\nvn 0 1 0\nvn 0 0 1\nvn 1 0 0\n");
    if (e->colour) {
        objFlushMat(e);
    } else {
        for (ExportTri* t = e->tris; t && !e->main->failed; t = t->next) objFlushTri(e, t);
    }
    return e;
}

int dvexelObjExport(Thread* th, void*) {
    ExportInput in;
    if (!exportArgs(th, 7, &in, 0)) return stackResult(th, 7, NIL);
    // The top two arguments are loose (depth 1) and colour (depth 0), each on unless valueIsFalse
    // holds.
    in.loose = !valueIsFalse(stackGet(th, 1));
    in.colour = !valueIsFalse(stackGet(th, 0));
    in.quadsAllowed = true;
    return exportResult(th, 7, objExport(&in), true);
}
