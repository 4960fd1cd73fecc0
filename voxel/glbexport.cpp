/*
 * Builds a binary glTF 2.0 file: a JSON chunk describing one mesh per material under a root node
 * that scales by scale times unit, and a binary chunk with each mesh's positions, normals and
 * triangle indices. glbPlan does everything that fixes sizes first: it dispatches triangles to
 * materials, splits each material into six direction lists, counts vertices and triangles, and
 * writes the JSON offsets from those counts. glbWrite then fills a buffer of exactly the planned
 * length, walking the same GlbMesh lists in the same order, so it must follow glbPlan on the same
 * Export and GlbFile. glbExport writes into e->main; dvexelGlbExport passes glbWrite to
 * exportResultDirect.
 */
#include "glbexport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct GlbMesh {
    ExportTri* lists[6];   // the material's polygons by direction
    // Vertices are counted once per direction list, so a pixel shared by two directions counts
    // twice and can carry each direction's normal.
    int64_t vertices, triangles;
    float min[3], max[3];
};

// Splits a material's polygons by direction; counts its vertices (numbered
// per direction) and triangles and bounds its positions.
void glbCount(ExportMat* m, GlbMesh* mesh) {
    exportSplit(m->tris, mesh->lists);
    // The triangles now live only in the six lists, which glbWriteMesh walks later.
    m->tris = nullptr;
    // The material's first pixel seeds min and max, whatever the zeroed GlbMesh held.
    bool first = true;
    for (ExportTri* list : mesh->lists) {
        ExportPixel* marked = dvexelMarkPixels(list);
        for (ExportPixel* p = marked; p; p = p->marked, first = false) {
            float v[3] = {(float)p->x, (float)p->y, (float)p->z};
            for (int a = 0; a < 3; a++) {
                if (first || v[a] < mesh->min[a]) mesh->min[a] = v[a];
                if (first || v[a] > mesh->max[a]) mesh->max[a] = v[a];
            }
            mesh->vertices++;
        }
        // Marks are cleared before the next direction, so a pixel reached again there is counted
        // again.
        dvexelClearSubPixels(marked);
        for (ExportTri* t = list; t; t = t->next) mesh->triangles++;
    }
}

// Positions, normals and indices of one material from pos on; gives the end.
unsigned char* glbWriteMesh(const GlbMesh* mesh, unsigned char* pos) {
    // A mesh's bytes are positions (12 per vertex), then normals (12 per vertex), then indices (12
    // per triangle): with 4 vertices and 2 triangles, normals start at 48 and indices at 96, and
    // the mesh ends at 120, the 24V + 12T that glbPlan reserved.
    unsigned char *nor = pos + 12 * mesh->vertices, *idx = nor + 12 * mesh->vertices;
    int next = 0;
    for (int d = 0; d < 6; d++) {
        ExportPixel* marked = dvexelMarkPixels(mesh->lists[d]);
        // Numbering carries on from the previous direction, so a mesh's vertices run from 0 up to
        // its vertex count.
        next = dvexelEnumerateSubPixels(marked, next);
        for (ExportPixel* p = marked; p; p = p->marked) {
            pos = exportPutFloat(pos, (float)p->x);
            pos = exportPutFloat(pos, (float)p->y);
            pos = exportPutFloat(pos, (float)p->z);
            for (int a = 0; a < 3; a++) nor = exportPutFloat(nor, (float)NORMALS[d][a]);
        }
        for (ExportTri* t = mesh->lists[d]; t; t = t->next) {
            // The corners are written p[2], p[1], p[0], reversing the polygon's order.
            idx = exportPut32(idx, (uint32_t)t->p[2]->number);
            idx = exportPut32(idx, (uint32_t)t->p[1]->number);
            idx = exportPut32(idx, (uint32_t)t->p[0]->number);
        }
        dvexelClearSubPixels(marked);
    }
    return idx;
}

// Material k is named mat<k>, with its base colour from exportDiffuse and alpha 1; this order
// matches the material index k that glbPlan gives mesh k.
void glbWriteMat(Export* e, StringBuffer* json) {
    int k = 0;
    for (ExportMat* m = e->mats; m; m = m->next, k++)
        strbufPrintf(json,
                     "%s{\"pbrMetallicRoughness\":{\"baseColorFactor\":[%g,%g,%g,1.0],\"metallicFactor\":0.1},"
                     "\"name\":\"mat%d\"}",
                     k ? "," : "", (double)exportDiffuse(m->colour, 0), (double)exportDiffuse(m->colour, 1),
                     (double)exportDiffuse(m->colour, 2), k);
}

// The file's JSON part and meshes, counted before anything is written so
// that the binary part goes where it stays.
struct GlbFile {
    StringBuffer* json;
    std::vector<GlbMesh> meshes;
    int64_t binary;   // the binary part's length
};

// Counts the meshes and writes the JSON part; gives the file's length, -1
// when it cannot be made.
int64_t glbPlan(Export* e, GlbFile* f) {
    // The meshes and the binary length are set before the null check, so a failed plan still
    // leaves f consistent for the caller.
    StringBuffer* json = f->json = strbufNew();
    int M = e->matCount;
    f->meshes.assign((size_t)M, GlbMesh{});
    f->binary = 0;
    if (!json) return -1;
    // The root matrix is diagonal s, so positions stay in grid units: scale 2 and unit 0.001 put
    // 0.002 on the diagonal.
    float s = e->scale * e->unit;
    strbufAddStr(json, "{\"asset\":{\"generator\":\"3ZIDAVU\",\"version\":\"2.0\"},\"scene\":0,"
                       "\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{");
    // An empty model has no meshes: empty lists and a zero-length buffer are not valid glTF.
    if (M) {
        strbufAddStr(json, "\"children\":[");
        // Node 0 is the root and node k+1 holds mesh k, so two materials give children [1,2].
        for (int k = 1; k <= M; k++) strbufPrintf(json, k > 1 ? ",%d" : "%d", k);
        strbufAddStr(json, "],");
    }
    strbufPrintf(json, "\"matrix\":[%g,0.0,0.0,0.0,0.0,%g,0.0,0.0,0.0,0.0,%g,0.0,0.0,0.0,0.0,1.0]}", (double)s,
                 (double)s, (double)s);
    for (int k = 0; k < M; k++) strbufPrintf(json, ",{\"mesh\":%d}", k);
    strbufAddStr(json, "]");
    if (M) {
        strbufAddStr(json, ",\"meshes\":[");
        // Mesh k uses accessor 3k for positions, 3k+1 for normals and 3k+2 for indices; mesh 1
        // uses 3, 4 and 5.
        for (int k = 0; k < M; k++)
            strbufPrintf(json,
                         "%s{\"primitives\":[{\"attributes\":{\"NORMAL\":%d,\"POSITION\":%d},\"indices\":%d,"
                         "\"mode\":4,\"material\":%d}],\"name\":\"Mesh%d\"}",
                         k ? "," : "", 3 * k + 1, 3 * k, 3 * k + 2, k, k);
        strbufAddStr(json, "],\"materials\":[");
        glbWriteMat(e, json);
        // glbCount reads m->tris, so the triangles are dispatched to their materials and the
        // pixels cleared before counting.
        triDispatchInMat(e);
        dvexelClearPixels(e);
        int k = 0;
        for (ExportMat* m = e->mats; m; m = m->next, k++) glbCount(m, &f->meshes[(size_t)k]);
        strbufAddStr(json, "],\"accessors\":[");
        // Positions and normals share buffer view 2k, with normals starting 12V bytes in; the
        // position accessor carries min and max, which glTF requires for positions.
        for (k = 0; k < M; k++) {
            const GlbMesh& g = f->meshes[(size_t)k];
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
        // View 2k spans positions and normals (24V bytes, stride 12) and view 2k+1 the indices; o
        // runs on, so a first mesh of 4 vertices and 2 triangles has views at 0 and 96, and the
        // next mesh starts at 120.
        int64_t o = 0;
        for (k = 0; k < M; k++) {
            const GlbMesh& g = f->meshes[(size_t)k];
            strbufPrintf(json,
                         "%s{\"buffer\":0,\"byteOffset\":%lld,\"byteLength\":%lld,\"byteStride\":12,"
                         "\"target\":34962},",
                         k ? "," : "", (long long)o, (long long)(24 * g.vertices));
            strbufPrintf(json, "{\"buffer\":0,\"byteOffset\":%lld,\"byteLength\":%lld,\"target\":34963}",
                         (long long)(o + 24 * g.vertices), (long long)(12 * g.triangles));
            o += 24 * g.vertices + 12 * g.triangles;
        }
        strbufPrintf(json, "],\"buffers\":[{\"byteLength\":%lld}]", (long long)o);
        f->binary = o;   // whole words: no padding
    }
    strbufAddStr(json, "}");
    while (strbufLen(json) % 4) strbufAddChar(json, ' ');
    // 12 header bytes, 8 for the JSON chunk header, the JSON, and, when there are meshes, 8 more
    // for the binary chunk header plus the data: JSON 400 and binary 240 give 668. The GLB length
    // field is 32 bits, so anything larger gives -1.
    int64_t total = 12 + 8 + strbufLen(json) + (M ? 8 + f->binary : 0);
    return json->failed || total > 0xFFFFFFFFLL ? -1 : total;
}

void glbWrite(const Export* e, unsigned char* p, void* file) {
    const GlbFile* f = static_cast<const GlbFile*>(file);
    int64_t J = strbufLen(f->json);
    std::memcpy(p, "glTF", 4);
    p = exportPut32(p + 4, 2);
    p = exportPut32(p, (uint32_t)(12 + 8 + J + (e->matCount ? 8 + f->binary : 0)));
    p = exportPut32(p, (uint32_t)J);
    std::memcpy(p, "JSON", 4);
    std::memcpy(p + 4, strbufData(f->json), (size_t)J);
    p += 4 + J;
    if (!e->matCount) return;
    p = exportPut32(p, (uint32_t)f->binary);
    // The four bytes copied include the string's terminating zero, giving the chunk type BIN
    // followed by a zero byte.
    std::memcpy(p, "BIN", 4);
    p += 4;
    // Each mesh ends where the next begins, matching the running offsets of glbPlan.
    for (const GlbMesh& g : f->meshes) p = glbWriteMesh(&g, p);
}

}  // namespace

Export* glbExport(const ExportInput* in) {
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    GlbFile f;
    int64_t n = glbPlan(e, &f);
    // A failed plan or extension marks e->main failed; the JSON buffer is released either way.
    if (auto* p = reinterpret_cast<unsigned char*>(n < 0 ? nullptr : strbufExtend(e->main, n)))
        glbWrite(e, p, &f);
    else
        e->main->failed = true;
    strbufRelease(f.json);
    return e;
}

int dvexelGlbExport(Thread* th, void*) {
    ExportInput in;
    if (!exportArgs(th, 7, &in, valueToInt(stackGet(th, 0)))) return stackResult(th, 7, NIL);
    // Any value other than false in slot 1 turns loose on.
    in.loose = !valueIsFalse(stackGet(th, 1));
    in.colour = true;
    Export* e = dvexelExportCreate(&in);
    GlbFile f{};
    // n is -1 when the Export could not be made; the JSON buffer is released after
    // exportResultDirect returns.
    int64_t n = e ? glbPlan(e, &f) : -1;
    int r = exportResultDirect(th, 7, e, n, glbWrite, &f);
    strbufRelease(f.json);
    return r;
}
