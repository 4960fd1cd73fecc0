/*
 * Writes a voxel mesh as a COLLADA document into the Export's main buffer. daeExport builds the
 * Export with dvexelExportCreate, writes the asset header, then the effects and materials, hands
 * each triangle to its material, and daeFlushMat writes one geometry per material followed by the
 * visual scene. Material ids run from 0 to matCount - 1, so the effect, material, geometry and
 * node of one colour all share the number i. A failed append sets the buffer's failed flag, and
 * the writers check that flag as they go.
 */
#include "daeexport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace {

void daeWriteMat(Export* e) {
    StringBuffer* b = e->main;
    strbufAddStr(b, "  <library_effects>\n");
    // The material list runs newest first, so effects come out in descending id order. The
    // materials library below counts up from 0, which matches because each id is a distinct number
    // below matCount.
    for (ExportMat* m = e->mats; m; m = m->next) {
        double kd[3];
        for (int c = 0; c < 3; c++) kd[c] = exportDiffuse(m->colour, c);
        strbufPrintf(b, "    <effect id=\"mat%d-fx\" name=\"mat%d\">\n", m->id, m->id);
        strbufAddStr(b,
                     "      <profile_COMMON>\n"
                     "        <technique sid=\"standard\">\n"
                     "          <phong>\n"
                     "            <emission>\n"
                     "              <color sid=\"emission\">0   0   0   1</color>\n"
                     "            </emission>\n"
                     "            <ambient>\n");
        // Ambient is half the diffuse. A colour 0xFF8000 gives diffuse 1, about 0.502 and 0, and
        // ambient 0.5, about 0.251 and 0.
        strbufPrintf(b, "              <color sid=\"ambient\">%g %g %g   1</color>\n", kd[0] / 2, kd[1] / 2,
                     kd[2] / 2);
        strbufAddStr(b,
                     "            </ambient>\n"
                     "            <diffuse>\n");
        strbufPrintf(b, "              <color sid=\"diffuse\">%g %g %g   1</color>\n", kd[0], kd[1], kd[2]);
        // Opaque: importers read transparency 0 as an invisible material.
        strbufAddStr(b,
                     "            </diffuse>\n"
                     "            <specular>\n"
                     "              <color sid=\"specular\">0   0   0   1</color>\n"
                     "            </specular>\n"
                     "            <shininess>\n"
                     "              <float sid=\"shininess\">0</float>\n"
                     "            </shininess>\n"
                     "            <transparency>\n"
                     "              <float sid=\"transparency\">1</float>\n"
                     "            </transparency>\n"
                     "            <index_of_refraction>\n"
                     "              <float sid=\"index_of_refraction\">1</float>\n"
                     "            </index_of_refraction>\n"
                     "          </phong>\n"
                     "        </technique>\n"
                     "      </profile_COMMON>\n"
                     "    </effect>\n");
    }
    strbufAddStr(b, "  </library_effects>\n  <library_materials>\n");
    for (int i = 0; i < e->matCount; i++)
        strbufPrintf(b, "    <material id=\"mat%d\" name=\"mat%d\">\n      <instance_effect url=\"#mat%d-fx\"/>\n"
                        "    </material>\n",
                     i, i, i);
    strbufAddStr(b, "  </library_materials>\n");
}

// A vertex used by several directions gets one number per direction. The
// marked lists share one link per vertex, so every pass marks them again.
ExportPixel* daeMark(ExportTri** lists, const int* start, int d, int* next) {
    // start[d] is where this direction's numbering begins, and *next becomes start[d] plus its
    // distinct vertices. Take 10 vertices in direction 0, then 4 of them shared by direction 1
    // along with 6 new ones: start becomes 0, 10, 20. Marking takes only vertices whose number is
    // negative.
    ExportPixel* marked = dvexelMarkPixels(lists[d]);
    *next = dvexelEnumerateSubPixels(marked, start[d]);
    return marked;
}

// Closes the open float_array and describes it as count X Y Z triples. It serves both positions
// and normals, whose arrays have the same count.
void daeAccessor(StringBuffer* b, int count, int m, const char* what) {
    strbufPrintf(b,
                 " </float_array>\n"
                 "          <technique_common>\n"
                 "            <accessor count=\"%d\" offset=\"0\" source=\"#meshId%d-%s-array\" stride=\"3\">\n"
                 "              <param name=\"X\" type=\"float\" />\n"
                 "              <param name=\"Y\" type=\"float\" />\n"
                 "              <param name=\"Z\" type=\"float\" />\n"
                 "            </accessor>\n"
                 "          </technique_common>\n"
                 "        </source>\n",
                 count, m, what);
}

void daeFlushMat(Export* e, const char* scene) {
    StringBuffer* b = e->main;
    // Every vertex starts at -1, since dvexelMarkPixels takes only vertices with a negative
    // number.
    dvexelClearPixels(e);
    ExportCoordTexts texts;
    exportCoordTextsInit(&texts, e->scale, e->G);
    if (e->matCount) strbufAddStr(b, "  <library_geometries>\n");
    for (ExportMat* mat = e->mats; mat; mat = mat->next) {
        int m = mat->id;
        ExportTri* lists[6];
        // The polygons are filed by direction row[3]. The material's own list is emptied because
        // its records now belong to lists.
        exportSplit(mat->tris, lists);
        mat->tris = nullptr;
        // Vertices numbered start[d] up to start[d + 1] belong to direction d, and start[6] is the
        // geometry's vertex count.
        int start[7] = {0};
        int64_t polygons = 0;
        // Each direction's vertices in numbering order, kept from this one
        // marking for the positions and the indices below.
        ExportPixel** order = nullptr;
        int64_t capacity = 0;
        for (int d = 0; d < 6; d++) {
            ExportPixel* marked = daeMark(lists, start, d, &start[d + 1]);
            // The array grows to twice the end of the range just numbered, so it is resized only a
            // few times per material. Once the buffer has failed, it is left alone and the fill
            // below is skipped.
            if (start[d + 1] > capacity && !b->failed) {
                int64_t c = 2 * (int64_t)start[d + 1];
                auto grown = static_cast<ExportPixel**>(std::realloc(order, sizeof(ExportPixel*) * (size_t)c));
                if (grown) {
                    order = grown;
                    capacity = c;
                } else {
                    b->failed = true;
                }
            }
            int i = start[d];
            // Each marked list holds the numbering order, so order[v] is the vertex numbered v.
            for (ExportPixel* p = marked; p && !b->failed; p = p->marked) order[i++] = p;
            // Numbers go back to -1 right away, so the next direction marks its shared vertices
            // again instead of skipping them.
            dvexelClearSubPixels(marked);
            for (ExportTri* t = lists[d]; t; t = t->next) polygons++;
        }
        // A failed buffer ends the geometry library here. exportResult then sees main->failed and
        // returns nil.
        if (b->failed) {
            std::free(order);
            break;
        }
        int V = start[6];
        strbufPrintf(b,
                     "    <geometry id=\"meshId%d\" name=\"meshId%d_name\" >\n"
                     "      <mesh>\n"
                     "        <source id=\"meshId%d-positions\" name=\"meshId%d-positions\">\n"
                     "          <float_array id=\"meshId%d-positions-array\" count=\"%lld\">",
                     m, m, m, m, m, 3LL * V);
        for (int v = 0; v < V; v++) {
            ExportPixel* p = order[v];
            // The 80 bytes hold three coordinates, each after a blank. A null room stops the
            // positions.
            char* t = strbufRoom(b, 80);
            if (!t) break;
            for (int k : {p->x, p->y, p->z}) {
                *t++ = ' ';
                t = exportPutCoord(t, &texts, k);
            }
            strbufCommit(b, t);
        }
        daeAccessor(b, V, m, "positions");
        strbufPrintf(b,
                     "        <source id=\"meshId%d-normals\" name=\"meshId%d-normals\">\n"
                     "          <float_array id=\"meshId%d-normals-array\" count=\"%lld\">",
                     m, m, m, 3LL * V);
        for (int d = 0; d < 6; d++) {
            // Only the first three entries of NORMALS[d], the direction's normal, are written.
            // They are formatted once and repeated for each vertex of the direction, so normal v
            // belongs to position v. Each component is a blank and at most "-1", so 9 of the 16
            // bytes are used.
            char normal[16], *t = normal;
            for (int a = 0; a < 3; a++) {
                *t++ = ' ';
                t = exportPutInt(t, NORMALS[d][a]);
            }
            for (int i = start[d]; i < start[d + 1] && !b->failed; i++) strbufAddBin(b, normal, t - normal);
        }
        daeAccessor(b, V, m, "normals");
        strbufPrintf(b,
                     "        <vertices id=\"meshId%d-vertices\">\n"
                     "          <input semantic=\"POSITION\" source=\"#meshId%d-positions\" />\n"
                     "          <input semantic=\"NORMAL\" source=\"#meshId%d-normals\" />\n"
                     "        </vertices>\n"
                     "        <polylist count=\"%lld\" material=\"defaultMaterial\">\n"
                     "          <input offset=\"0\" semantic=\"VERTEX\" source=\"#meshId%d-vertices\" />\n"
                     "          <vcount>",
                     m, m, m, (long long)polygons, m);
        // vcount must list the polygons in the same order as p below: both go direction by
        // direction through the same lists. A quad has a fourth corner, while a triangle's is
        // null.
        for (int d = 0; d < 6; d++)
            for (ExportTri* t = lists[d]; t && !b->failed; t = t->next) strbufAddBin(b, t->p[3] ? " 4" : " 3", 2);
        strbufAddStr(b, " </vcount>\n          <p>");
        for (int d = 0; d < 6; d++) {
            // Numbers are set per direction, because a vertex shared by two directions holds a
            // different number in each.
            for (int v = start[d]; v < start[d + 1]; v++) order[v]->number = v;
            for (ExportTri* t = lists[d]; t; t = t->next) {
                // The 48 bytes fit four indices, each a blank plus at most 11 characters of an
                // int.
                char* q = strbufRoom(b, 48);
                if (!q) break;
                // Corners go out as p0, p3, p2, p1, the reverse of their stored order. A
                // triangle's null fourth corner is skipped, which gives p0, p2, p1.
                for (ExportPixel* p : {t->p[0], t->p[3], t->p[2], t->p[1]})
                    if (p) {
                        *q++ = ' ';
                        q = exportPutInt(q, p->number);
                    }
                strbufCommit(b, q);
            }
            // Resetting to -1 lets the next material's marking take these vertices again.
            for (int v = start[d]; v < start[d + 1]; v++) order[v]->number = -1;
        }
        std::free(order);
        strbufAddStr(b,
                     " </p>\n"
                     "        </polylist>\n"
                     "      </mesh>\n"
                     "    </geometry>\n");
    }
    exportCoordTextsRelease(&texts);
    if (e->matCount) strbufAddStr(b, "  </library_geometries>\n");
    strbufPrintf(b, "  <library_visual_scenes>\n    <visual_scene id=\"%s\" name=\"%s\">\n", scene, scene);
    // Each material gets one node. Its symbol defaultMaterial matches the polylist's material
    // attribute and binds that geometry to mat i.
    for (int i = 0; i < e->matCount; i++)
        strbufPrintf(b,
                     "      <node id=\"defaultobject%d\" name=\"defaultobject\">\n"
                     "        <matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</matrix>\n"
                     "        <instance_geometry url=\"#meshId%d\">\n"
                     "          <bind_material>\n"
                     "            <technique_common>\n"
                     "              <instance_material symbol=\"defaultMaterial\" target=\"#mat%d\" />\n"
                     "            </technique_common>\n"
                     "          </bind_material>\n"
                     "        </instance_geometry>\n"
                     "      </node>\n",
                     i, i, i);
    // A visual scene holds at least one node.
    if (!e->matCount) strbufAddStr(b, "      <node/>\n");
    strbufAddStr(b, "    </visual_scene>\n  </library_visual_scenes>\n");
}

// The moment that SOURCE_DATE_EPOCH names, when it holds a decimal count of
// seconds since 1970 that gmtime can place in a year: builds that package
// exported models set it so that two exports of one model are one document
// (the reproducible-builds convention). Signs, blanks and anything past
// 64 bits are not such a count; the caller then reads the clock.
bool sourceDateEpoch(std::tm* tm) {
    // Dates past 2038 need a 64-bit time_t, and the build stops rather than narrowing the count in
    // the cast below.
    static_assert(sizeof(std::time_t) == 8, "64-bit time_t on every build (_TIME_BITS=64 on i386)");
    const char* s = std::getenv("SOURCE_DATE_EPOCH");
    if (!s || !*s) return false;
    int64_t seconds = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
        int digit = *s - '0';
        // A digit that would carry the count past INT64_MAX is refused. With seconds at
        // 922337203685477580, a final 7 passes and gives exactly INT64_MAX, but a final 8 fails,
        // since 580 is more than (INT64_MAX - 8) / 10, which ends in 579.
        if (seconds > (INT64_MAX - digit) / 10) return false;
        seconds = seconds * 10 + digit;
    }
    std::time_t t = (std::time_t)seconds;
    // gmtime_r gives null when the year does not fit in tm_year, and the caller then reads the
    // clock.
    return gmtime_r(&t, tm) != nullptr;
}

}  // namespace

Export* daeExport(const ExportInput* in, const char* scene) {
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    StringBuffer* b = e->main;
    // The schema asks for both dates (xs:dateTime, here in UTC). The year is
    // added up in 64 bits: strftime's %Y overflows an int in gmtime's last
    // years, up to 2^31 - 1 + 1900. The buffer has room for any field values.
    char date[96] = "1970-01-01T00:00:00Z";
    std::tm tm;
    bool dated = sourceDateEpoch(&tm);
    // Without a usable SOURCE_DATE_EPOCH the current time is used. If gmtime_r fails on that too,
    // the 1970 default stays in date.
    if (!dated) {
        std::time_t t = std::time(nullptr);
        dated = gmtime_r(&t, &tm) != nullptr;
    }
    // The year is padded to four digits, so year 999 prints as 0999.
    if (dated)
        std::snprintf(date, sizeof date, "%04lld-%02d-%02dT%02d:%02d:%02dZ", (long long)tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    strbufAddStr(b,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
                 "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
                 "  <asset>\n"
                 "    <contributor>\n"
                 "      <author>3D Evavazo</author>\n"
                 "      <authoring_tool>3D Vexel Exporter</authoring_tool>\n"
                 "    </contributor>\n");
    strbufPrintf(b, "    <created>%s</created>\n    <modified>%s</modified>\n", date, date);
    // e->unit is the length of one unit in meters from exportUnit; for example, index 2 gives
    // 0.0254.
    strbufPrintf(b, "    <unit name=\"meter\" meter=\"%g\" />\n", (double)e->unit);
    strbufAddStr(b, "    <up_axis>Y_UP</up_axis>\n  </asset>\n");
    // An empty library is not valid COLLADA: an empty model writes none.
    if (e->matCount) daeWriteMat(e);
    // Moves each triangle from e->tris onto its material's list, oldest first. This must run
    // before daeFlushMat, which reads each mat->tris and empties it.
    triDispatchInMat(e);
    daeFlushMat(e, scene);
    strbufPrintf(b, "\t  <scene>\n    <instance_visual_scene url=\"#%s\" />\n  </scene>\n</COLLADA>\n", scene);
    return e;
}

int dvexelDaeExport(Thread* th, void*) {
    ExportInput in;
    // The native takes 7 arguments: slot 0 is the unit index, slot 1 the loose-edges flag, and
    // exportArgs reads n, mesh, offsets, scale and stride from slots 6 down to 2. Bad arguments
    // give nil before anything is built.
    if (!exportArgs(th, 7, &in, valueToInt(stackGet(th, 0)))) return stackResult(th, 7, NIL);
    in.loose = !valueIsFalse(stackGet(th, 1));
    in.colour = true;
    // With quads allowed, triAdd keeps four-corner polygons, which vcount writes as 4.
    in.quadsAllowed = true;
    // With pair false, only the main document is returned. exportResult releases the Export either
    // way and gives nil if it is null or its buffer failed.
    return exportResult(th, 7, daeExport(&in, "Scene"), false);
}
