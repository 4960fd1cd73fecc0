/*
 * Writes triangles as binary STL, either into the export's main buffer or directly as a script
 * result. stlLength sizes the output, and stlWrite fills the 80-byte header, the count and one
 * 50-byte record per triangle.
 */
#include "stlexport.h"

#include <cstring>

static void stlPutTri(const Export* e, const ExportTri* t, unsigned char* r) {
    const int* n = t->row;
    exportPutFloat(r, (float)n[2]);
    exportPutFloat(r + 4, (float)n[0]);
    exportPutFloat(r + 8, (float)n[1]);
    // Corners 1 and 2 are swapped, which reverses the winding, and each coordinate is written in
    // z, x, y order.
    const ExportPixel* corners[3] = {t->p[0], t->p[2], t->p[1]};
    for (int c = 0; c < 3; c++) {
        exportPutFloat(r + 12 + 12 * c, (float)corners[c]->z * e->scale);
        exportPutFloat(r + 16 + 12 * c, (float)corners[c]->x * e->scale);
        exportPutFloat(r + 20 + 12 * c, (float)corners[c]->y * e->scale);
    }
    uint32_t w = 0;
    if (e->colour) {
        uint32_t c = (uint32_t)t->mat->colour;
        // Keeps the top 5 bits of each byte of the colour. For example, 0xFF8000 packs to 0x7E00.
        w = ((c >> 19) & 31) << 10 | ((c >> 11) & 31) << 5 | ((c >> 3) & 31);
    }
    r[48] = (unsigned char)w;
    r[49] = (unsigned char)(w >> 8);
}

static int64_t stlLength(const Export* e) {
    // A count that does not fit the 32-bit field gives -1, which the callers treat as failure.
    return e->triCount > 0xFFFFFFFF ? -1 : 84 + 50 * e->triCount;
}

static void stlWrite(const Export* e, unsigned char* p, void*) {
    std::memset(p, ' ', 80);
    std::memcpy(p, "Exported from 3D Vexel", 22);
    p = exportPut32(p + 80, (uint32_t)e->triCount);
    // The record pointer advances 50 bytes for each triangle in the list.
    for (ExportTri* t = e->tris; t; t = t->next, p += 50) stlPutTri(e, t, p);
}

Export* stlExport(const ExportInput* in) {
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    int64_t n = stlLength(e);
    if (auto* p = reinterpret_cast<unsigned char*>(n < 0 ? nullptr : strbufExtend(e->main, n)))
        stlWrite(e, p, nullptr);
    else
        e->main->failed = true;
    return e;
}

int dvexelStlExport(Thread* th, void*) {
    ExportInput in;
    if (!exportArgs(th, 6, &in, 0)) return stackResult(th, 6, NIL);
    // The colour flag is the top stack argument, and any value other than false enables it.
    in.colour = !valueIsFalse(stackGet(th, 0));
    Export* e = dvexelExportCreate(&in);
    return exportResultDirect(th, 6, e, e ? stlLength(e) : -1, stlWrite, nullptr);
}
