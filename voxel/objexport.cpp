#include "objexport.h"

static void objFlushTri(Export* e, ExportTri* t, bool newestFirst) {
    (void)newestFirst;
    StringBuffer* b = e->main;
    int nidx = t->row[3] + 1;
    if (t->p[3])
        strbufPrintf(b, "f %d//%d %d//%d %d//%d %d//%d\n", t->p[0]->number + 1, nidx, t->p[3]->number + 1, nidx,
                     t->p[2]->number + 1, nidx, t->p[1]->number + 1, nidx);
    else
        strbufPrintf(b, "f %d//%d %d//%d %d//%d\n", t->p[0]->number + 1, nidx, t->p[2]->number + 1, nidx,
                     t->p[1]->number + 1, nidx);
}

static void objFlushMat(Export* e) {
    triDispatchInMat(e);
    for (ExportMat* m = e->mats; m; m = m->next) {
        double kd[3];
        for (int c = 0; c < 3; c++) kd[c] = exportDiffuse(m->colour, c);
        strbufPrintf(e->mtl, "newmtl mat%d\n", m->id);
        strbufPrintf(e->mtl, "Ka %g %g %g\n", kd[0] / 2, kd[1] / 2, kd[2] / 2);
        strbufPrintf(e->mtl, "Kd %g %g %g\n", kd[0], kd[1], kd[2]);
        strbufAddStr(e->mtl, "Ks 0 0 0\n");
        strbufPrintf(e->main, "usemtl mat%d\n", m->id);
        for (ExportTri* t = m->tris; t; t = t->next) objFlushTri(e, t, false);
    }
}

Export* objExport(const ExportInput* in) {
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    pixelReverse(e);
    float s = e->scale;
    for (ExportPixel* p = e->pixels; p; p = p->next)
        strbufPrintf(e->main, "v %g %g %g\n", (double)((float)p->z * s), (double)((float)p->x * s),
                     (double)((float)p->y * s));
    strbufAddStr(e->main, "vn 0 -1 0\nvn 0 0 -1\nvn -1 0 0\nvn 0 1 0\nvn 0 0 1\nvn 1 0 0\n");
    if (e->colour) {
        objFlushMat(e);
    } else {
        for (ExportTri* t = e->tris; t; t = t->next) objFlushTri(e, t, true);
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
