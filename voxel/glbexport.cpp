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

// Little-endian words gathered in a block and appended to a buffer a block
// at a time: one append call per word was most of the writer's time.
struct WordSink {
    StringBuffer* to;
    int n;
    unsigned char bytes[4096];
};

void sinkFlush(WordSink* s) {
    strbufAddBin(s->to, s->bytes, s->n);
    s->n = 0;
}

void sink32(WordSink* s, uint32_t v) {
    if (s->n == (int)sizeof s->bytes) sinkFlush(s);
    unsigned char* p = s->bytes + s->n;
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
    s->n += 4;
}

void sinkFloat(WordSink* s, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    sink32(s, v);
}

// Positions, normals and indices of one material, numbered per direction.
void glbFlushMat(ExportMat* m, StringBuffer* bin, GlbMesh* mesh) {
    ExportTri* lists[6];
    exportSplit(m->tris, lists);
    m->tris = nullptr;
    StringBuffer* normals = strbufNew();
    StringBuffer* indices = strbufNew();
    if (!normals || !indices) {
        bin->failed = true;
    } else {
        WordSink* out = static_cast<WordSink*>(std::malloc(3 * sizeof(WordSink)));
        if (!out) {
            bin->failed = true;
            strbufRelease(normals);
            strbufRelease(indices);
            return;
        }
        WordSink &pos = out[0], &nor = out[1], &idx = out[2];
        pos.to = bin;
        nor.to = normals;
        idx.to = indices;
        pos.n = nor.n = idx.n = 0;
        int next = 0;
        bool first = true;
        for (int d = 0; d < 6; d++) {
            ExportPixel* marked = dvexelMarkPixels(lists[d]);
            int start = next;
            next = dvexelEnumerateSubPixels(marked, start);
            for (ExportPixel* p = marked; p; p = p->marked) {
                float v[3] = {(float)p->x, (float)p->y, (float)p->z};
                for (int a = 0; a < 3; a++) {
                    sinkFloat(&pos, v[a]);
                    if (first || v[a] < mesh->min[a]) mesh->min[a] = v[a];
                    if (first || v[a] > mesh->max[a]) mesh->max[a] = v[a];
                }
                first = false;
                for (int a = 0; a < 3; a++) sinkFloat(&nor, (float)NORMALS[d][a]);
            }
            for (ExportTri* t = lists[d]; t; t = t->next) {
                sink32(&idx, (uint32_t)t->p[2]->number);
                sink32(&idx, (uint32_t)t->p[1]->number);
                sink32(&idx, (uint32_t)t->p[0]->number);
                mesh->triangles++;
            }
            dvexelClearSubPixels(marked);
        }
        sinkFlush(&pos);
        sinkFlush(&nor);
        sinkFlush(&idx);
        std::free(out);
        mesh->vertices = next;
        if (normals->failed || indices->failed) bin->failed = true;
        strbufAddBin(bin, strbufData(normals), strbufLen(normals));
        strbufAddBin(bin, strbufData(indices), strbufLen(indices));
    }
    strbufRelease(normals);
    strbufRelease(indices);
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
                strbufAddBin(e->main, strbufData(bin), B);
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
