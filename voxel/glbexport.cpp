#include "glbexport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct GlbMesh {
    int64_t vertices, triangles;
    float min[3], max[3];
};

void put32(StringBuffer* b, uint32_t v) {
    unsigned char p[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                          (unsigned char)(v >> 24)};
    strbufAddBin(b, p, 4);
}

// Positions, normals and indices of one material, numbered per direction,
// written where they lie in the buffer: a first pass counts the vertices.
void glbFlushMat(ExportMat* m, StringBuffer* bin, GlbMesh* mesh) {
    ExportTri* lists[6];
    exportSplit(m->tris, lists);
    m->tris = nullptr;
    int64_t vertices = 0, triangles = 0;
    for (int d = 0; d < 6; d++) {
        ExportPixel* marked = dvexelMarkPixels(lists[d]);
        for (ExportPixel* p = marked; p; p = p->marked) vertices++;
        dvexelClearSubPixels(marked);
        for (ExportTri* t = lists[d]; t; t = t->next) triangles++;
    }
    auto* pos = reinterpret_cast<unsigned char*>(strbufExtend(bin, 24 * vertices + 12 * triangles));
    if (!pos) return;
    unsigned char *nor = pos + 12 * vertices, *idx = nor + 12 * vertices;
    int next = 0;
    bool first = true;
    for (int d = 0; d < 6; d++) {
        ExportPixel* marked = dvexelMarkPixels(lists[d]);
        next = dvexelEnumerateSubPixels(marked, next);
        for (ExportPixel* p = marked; p; p = p->marked) {
            float v[3] = {(float)p->x, (float)p->y, (float)p->z};
            for (int a = 0; a < 3; a++) {
                pos = exportPutFloat(pos, v[a]);
                if (first || v[a] < mesh->min[a]) mesh->min[a] = v[a];
                if (first || v[a] > mesh->max[a]) mesh->max[a] = v[a];
            }
            first = false;
            for (int a = 0; a < 3; a++) nor = exportPutFloat(nor, (float)NORMALS[d][a]);
        }
        for (ExportTri* t = lists[d]; t; t = t->next) {
            idx = exportPut32(idx, (uint32_t)t->p[2]->number);
            idx = exportPut32(idx, (uint32_t)t->p[1]->number);
            idx = exportPut32(idx, (uint32_t)t->p[0]->number);
        }
        dvexelClearSubPixels(marked);
    }
    mesh->vertices = vertices;
    mesh->triangles = triangles;
}

void glbWriteMat(Export* e, StringBuffer* json) {
    int k = 0;
    for (ExportMat* m = e->mats; m; m = m->next, k++)
        strbufPrintf(json,
                     "%s{\"pbrMetallicRoughness\":{\"baseColorFactor\":[%g,%g,%g,1.0],\"metallicFactor\":0.1},"
                     "\"name\":\"mat%d\"}",
                     k ? "," : "", (double)exportDiffuse(m->colour, 0), (double)exportDiffuse(m->colour, 1),
                     (double)exportDiffuse(m->colour, 2), k);
}

}  // namespace

Export* glbExport(const ExportInput* in) {
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    StringBuffer* json = strbufNew();
    StringBuffer* bin = strbufNew();
    int M = e->matCount;
    std::vector<GlbMesh> meshes((size_t)M, GlbMesh{});
    if (!json || !bin) {
        e->main->failed = true;
    } else {
        float s = e->scale * e->unit;
        strbufAddStr(json, "{\"asset\":{\"generator\":\"3ZIDAVU\",\"version\":\"2.0\"},\"scene\":0,"
                           "\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{");
        // An empty model has no meshes: empty lists and a zero-length buffer are not valid glTF.
        if (M) {
            strbufAddStr(json, "\"children\":[");
            for (int k = 1; k <= M; k++) strbufPrintf(json, k > 1 ? ",%d" : "%d", k);
            strbufAddStr(json, "],");
        }
        strbufPrintf(json, "\"matrix\":[%g,0.0,0.0,0.0,0.0,%g,0.0,0.0,0.0,0.0,%g,0.0,0.0,0.0,0.0,1.0]}", (double)s,
                     (double)s, (double)s);
        for (int k = 0; k < M; k++) strbufPrintf(json, ",{\"mesh\":%d}", k);
        strbufAddStr(json, "]");
        if (M) {
            strbufAddStr(json, ",\"meshes\":[");
            for (int k = 0; k < M; k++)
                strbufPrintf(json,
                             "%s{\"primitives\":[{\"attributes\":{\"NORMAL\":%d,\"POSITION\":%d},\"indices\":%d,"
                             "\"mode\":4,\"material\":%d}],\"name\":\"Mesh%d\"}",
                             k ? "," : "", 3 * k + 1, 3 * k, 3 * k + 2, k, k);
            strbufAddStr(json, "],\"materials\":[");
            glbWriteMat(e, json);
            triDispatchInMat(e);
            dvexelClearPixels(e);
            int k = 0;
            for (ExportMat* m = e->mats; m; m = m->next, k++) glbFlushMat(m, bin, &meshes[(size_t)k]);
            strbufAddStr(json, "],\"accessors\":[");
            for (k = 0; k < M; k++) {
                const GlbMesh& g = meshes[(size_t)k];
                strbufPrintf(json,
                             "%s{\"bufferView\":%d,\"byteOffset\":0,\"componentType\":5126,\"count\":%lld,"
                             "\"min\":[%.9g,%.9g,%.9g],\"max\":[%.9g,%.9g,%.9g],\"type\":\"VEC3\"},",
                             k ? "," : "", 2 * k, (long long)g.vertices, (double)g.min[0], (double)g.min[1],
                             (double)g.min[2], (double)g.max[0], (double)g.max[1], (double)g.max[2]);
                strbufPrintf(json,
                             "{\"bufferView\":%d,\"byteOffset\":%lld,\"componentType\":5126,\"count\":%lld,"
                             "\"type\":\"VEC3\"},",
                             2 * k, (long long)(12 * g.vertices), (long long)g.vertices);
                strbufPrintf(json,
                             "{\"bufferView\":%d,\"byteOffset\":0,\"componentType\":5125,\"count\":%lld,"
                             "\"type\":\"SCALAR\"}",
                             2 * k + 1, (long long)(3 * g.triangles));
            }
            strbufAddStr(json, "],\"bufferViews\":[");
            int64_t o = 0;
            for (k = 0; k < M; k++) {
                const GlbMesh& g = meshes[(size_t)k];
                strbufPrintf(json,
                             "%s{\"buffer\":0,\"byteOffset\":%lld,\"byteLength\":%lld,\"byteStride\":12,"
                             "\"target\":34962},",
                             k ? "," : "", (long long)o, (long long)(24 * g.vertices));
                strbufPrintf(json, "{\"buffer\":0,\"byteOffset\":%lld,\"byteLength\":%lld,\"target\":34963}",
                             (long long)(o + 24 * g.vertices), (long long)(12 * g.triangles));
                o += 24 * g.vertices + 12 * g.triangles;
            }
            strbufPrintf(json, "],\"buffers\":[{\"byteLength\":%lld}]", (long long)o);
        }
        strbufAddStr(json, "}");
        while (strbufLen(json) % 4) strbufAddChar(json, ' ');
        while (strbufLen(bin) % 4) strbufAddChar(bin, 0);
        int64_t J = strbufLen(json), B = strbufLen(bin);
        int64_t total = 12 + 8 + J + (M ? 8 + B : 0);
        if (json->failed || bin->failed || total > 0xFFFFFFFFLL) {
            e->main->failed = true;
        } else {
            strbufAddStr(e->main, "glTF");
            put32(e->main, 2);
            put32(e->main, (uint32_t)total);
            put32(e->main, (uint32_t)J);
            strbufAddStr(e->main, "JSON");
            strbufAddBin(e->main, strbufData(json), J);
            if (M) {
                put32(e->main, (uint32_t)B);
                strbufAddBin(e->main, "BIN", 4);
                e->tail = bin;
                bin = nullptr;
            }
        }
    }
    strbufRelease(json);
    strbufRelease(bin);
    return e;
}

int dvexelGlbExport(Thread* th, void*) {
    ExportInput in;
    if (!exportArgs(th, 7, &in, valueToInt(stackGet(th, 0)))) return stackResult(th, 7, NIL);
    in.loose = !valueIsFalse(stackGet(th, 1));
    in.colour = true;
    return exportResult(th, 7, glbExport(&in), false);
}
