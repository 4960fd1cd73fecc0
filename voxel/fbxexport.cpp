/*
 * Writes the exported mesh as an ASCII FBX 6.1 text into e->main. The text has a header, a
 * Definitions block whose counts come from matCount, an Objects block with one mesh model and one
 * material per ExportMat, then GlobalSettings with a unit scale. It ends with Connections that
 * hang the model on the scene and each material on the model. fbxWriteMesh opens the Objects block
 * and leaves it open, fbxWriteMat adds to it, and fbxExport closes it after GlobalSettings, so the
 * three must run in that order. dvexelFbxExport reads the script arguments, sets the options this
 * format needs and passes the finished Export to exportResult.
 */
#include "fbxexport.h"

#include <initializer_list>

namespace {

// The vertices, the polygons (winding reversed, each ended by a complemented
// index), a normal and a material per polygon, newest polygon first.
void fbxWriteMesh(Export* e) {
    StringBuffer* b = e->main;
    // The Objects block opened here stays open through the materials and GlobalSettings; fbxExport
    // closes it with the last brace of its GlobalSettings text.
    strbufAddStr(b, "Objects:  {\n"
                    "\tModel: \"Model::default\", \"Mesh\" {\n"
                    "\t\tVersion: 232\n"
                    "\t\tMultiLayer: 0\n"
                    "\t\tMultiTake: 0\n"
                    "\t\tShading: Y\n"
                    "\t\tCulling: \"CullingOff\"\n"
                    "\t\tVertices: ");
    // Indices are positions in the written list; numbering here keeps them so
    // whatever the ids became.
    ExportCoordTexts texts;
    // The coordinate texts are prepared from e->scale and e->G once for the whole vertex list and
    // released right after it.
    exportCoordTextsInit(&texts, e->scale, e->G);
    int index = 0;
    for (ExportPixel* p = e->pixels; p; p = p->next, index++) {
        p->number = index;
        // Room for one vertex is reserved before writing; a null result ends the list early, and
        // strbufCommit keeps only the bytes up to q.
        char* q = strbufRoom(b, 80);
        if (!q) break;
        // Seeding the counter with index puts a comma before every coordinate except the very
        // first: for index 0 only the second and third coordinates get one, for later vertices all
        // three do, so (1,2,3),(4,5,6) becomes 1,2,3,4,5,6.
        int written = index;
        for (int k : {p->x, p->y, p->z}) {
            if (written++) *q++ = ',';
            q = exportPutCoord(q, &texts, k);
        }
        strbufCommit(b, q);
    }
    exportCoordTextsRelease(&texts);
    strbufAddStr(b, "\n\t\tPolygonVertexIndex: ");
    const char* sep = "";
    // The corners go out as p[0], p[3], p[2] and then the complemented p[1], so a quad numbered
    // 0,1,2,3 is written 0,3,2,-2 and a triangle with no p[3] as 0,2,-2; p[1] is always read, so
    // it must be set.
    for (ExportTri* t = e->tris; t; t = t->next, sep = ",") {
        char* q = strbufRoom(b, 56);
        if (!q) break;
        // sep is empty only for the first polygon, so only that polygon's first index has no comma
        // before it.
        bool comma = *sep;
        for (ExportPixel* p : {t->p[0], t->p[3], t->p[2]})
            if (p) {
                if (comma) *q++ = ',';
                comma = true;
                q = exportPutInt(q, p->number);
            }
        *q++ = ',';
        q = exportPutInt(q, ~t->p[1]->number);
        strbufCommit(b, q);
    }
    strbufAddStr(b, "\n"
                    "\t\tGeometryVersion: 124\n"
                    "\t\tLayerElementNormal: 0 {\n"
                    "\t\t\tVersion: 101\n"
                    "\t\t\tName: \"\"\n"
                    "\t\t\tMappingInformationType: \"ByPolygon\"\n"
                    "\t\t\tReferenceInformationType: \"Direct\"\n"
                    "\t\t\tNormals: ");
    sep = "";
    // A direction's normal has one text.
    char normals[6][16];
    int normalLength[6];
    for (int d = 0; d < 6; d++) {
        char* q = normals[d];
        for (int a = 0; a < 3; a++) {
            *q++ = ',';
            q = exportPutInt(q, NORMALS[d][a]);
        }
        normalLength[d] = (int)(q - normals[d]);
    }
    // This list appends whole texts with strbufAddBin, and the loop checks b->failed to stop once
    // the buffer has failed.
    for (ExportTri* t = e->tris; t && !b->failed; t = t->next, sep = ",") {
        // row[3] picks the polygon's direction, which must be 0 to 5 to index the texts.
        int d = t->row[3];
        strbufAddBin(b, normals[d] + (*sep ? 0 : 1), normalLength[d] - (*sep ? 0 : 1));
    }
    strbufAddStr(b, "\n"
                    "\t\t}\n"
                    "\t\tLayerElementMaterial: 0 {\n"
                    "\t\t\tVersion: 101\n"
                    "\t\t\tName: \"\"\n"
                    "\t\t\tMappingInformationType: \"ByPolygon\"\n"
                    "\t\t\tReferenceInformationType: \"IndexToDirect\"\n"
                    "\t\t\tMaterials: ");
    sep = "";
    // One material id per polygon, in the same polygon order as the indices and normals, so the
    // three lists line up by position.
    for (ExportTri* t = e->tris; t; t = t->next, sep = ",") {
        char* q = strbufRoom(b, 16);
        if (!q) break;
        if (*sep) *q++ = ',';
        // The id is the number fbxWriteMat puts in the material's name mat<id>.
        q = exportPutInt(q, t->mat->id);
        strbufCommit(b, q);
    }
    // The layer binds the normal and material elements to the mesh; the final closing brace here
    // ends the Model, not Objects.
    strbufAddStr(b, "\n"
                    "\t\t}\n"
                    "\t\tLayer: 0 {\n"
                    "\t\t\tVersion: 100\n"
                    "\t\t\tLayerElement:  {\n"
                    "\t\t\t\tType: \"LayerElementNormal\"\n"
                    "\t\t\t\tTypedIndex: 0\n"
                    "\t\t\t}\n"
                    "\t\t\tLayerElement:  {\n"
                    "\t\t\t\tType: \"LayerElementMaterial\"\n"
                    "\t\t\t\tTypedIndex: 0\n"
                    "\t\t\t}\n"
                    "\t\t}\n"
                    "\t\tNodeAttributeName: \"Geometry::default_ncl1_1\"\n"
                    "\t}\n");
}

// One Material object per ExportMat in list order: the diffuse colour comes from exportDiffuse per
// channel, ambient is half of it, and every other property is a fixed Phong value.
void fbxWriteMat(Export* e) {
    StringBuffer* b = e->main;
    for (ExportMat* m = e->mats; m; m = m->next) {
        double kd[3], ka[3];
        for (int c = 0; c < 3; c++) {
            kd[c] = exportDiffuse(m->colour, c);
            // A diffuse channel of 0.8 gives an ambient channel of 0.4.
            ka[c] = kd[c] / 2;
        }
        // The name must match the Material::mat%d names in fbxExport's Connect lines for the
        // material to attach to the model.
        strbufPrintf(b, "\tMaterial: \"Material::mat%d\", \"\" {\n", m->id);
        strbufAddStr(b, "\t\tVersion: 102\n"
                        "\t\tShadingModel: \"phong\"\n"
                        "\t\tMultiLayer: 0\n"
                        "\t\tProperties60:  {\n"
                        "\t\t\tProperty: \"ShadingModel\", \"KString\", \"\", \"Phong\"\n"
                        "\t\t\tProperty: \"MultiLayer\", \"bool\", \"\",0\n"
                        "\t\t\tProperty: \"EmissiveColor\", \"Color\", \"A\",0,0,0\n"
                        "\t\t\tProperty: \"EmissiveFactor\", \"Number\", \"A\",1\n");
        strbufPrintf(b, "\t\t\tProperty: \"AmbientColor\", \"Color\", \"A\",%g,%g,%g\n", ka[0], ka[1], ka[2]);
        strbufAddStr(b, "\t\t\tProperty: \"AmbientFactor\", \"Number\", \"A\",1\n");
        strbufPrintf(b, "\t\t\tProperty: \"DiffuseColor\", \"Color\", \"A\",%g,%g,%g\n", kd[0], kd[1], kd[2]);
        strbufAddStr(b, "\t\t\tProperty: \"DiffuseFactor\", \"Number\", \"A\",1\n"
                        "\t\t\tProperty: \"Bump\", \"Vector3D\", \"\",0,0,0\n"
                        "\t\t\tProperty: \"NormalMap\", \"Vector3D\", \"\",0,0,0\n"
                        "\t\t\tProperty: \"BumpFactor\", \"double\", \"\",1\n"
                        "\t\t\tProperty: \"TransparentColor\", \"Color\", \"A\",0,0,0\n"
                        "\t\t\tProperty: \"TransparencyFactor\", \"Number\", \"A\",0\n"
                        "\t\t\tProperty: \"DisplacementColor\", \"ColorRGB\", \"\",0,0,0\n"
                        "\t\t\tProperty: \"DisplacementFactor\", \"double\", \"\",1\n"
                        "\t\t\tProperty: \"VectorDisplacementColor\", \"ColorRGB\", \"\",0,0,0\n"
                        "\t\t\tProperty: \"VectorDisplacementFactor\", \"double\", \"\",1\n"
                        "\t\t\tProperty: \"SpecularColor\", \"Color\", \"A\",0,0,0\n"
                        "\t\t\tProperty: \"SpecularFactor\", \"Number\", \"A\",1\n"
                        "\t\t\tProperty: \"ShininessExponent\", \"Number\", \"A\",20\n"
                        "\t\t\tProperty: \"ReflectionColor\", \"Color\", \"A\",0,0,0\n"
                        "\t\t\tProperty: \"ReflectionFactor\", \"Number\", \"A\",1\n"
                        "\t\t\tProperty: \"Emissive\", \"Vector3D\", \"\",0,0,0\n");
        // Ambient and diffuse appear twice, once as Color properties and once as Vector3D ones,
        // both taken from the same ka and kd.
        strbufPrintf(b, "\t\t\tProperty: \"Ambient\", \"Vector3D\", \"\",%g,%g,%g\n", ka[0], ka[1], ka[2]);
        strbufPrintf(b, "\t\t\tProperty: \"Diffuse\", \"Vector3D\", \"\",%g,%g,%g\n", kd[0], kd[1], kd[2]);
        strbufAddStr(b, "\t\t\tProperty: \"Specular\", \"Vector3D\", \"\",0,0,0\n"
                        "\t\t\tProperty: \"Shininess\", \"double\", \"\",20\n"
                        "\t\t\tProperty: \"Opacity\", \"double\", \"\",1\n"
                        "\t\t\tProperty: \"Reflectivity\", \"double\", \"\",0\n"
                        "\t\t}\n"
                        "\t}\n");
    }
}

}  // namespace

Export* fbxExport(const ExportInput* in) {
    // A failed create returns null and nothing is written.
    Export* e = dvexelExportCreate(in);
    if (!e) return nullptr;
    // The pixel list is reversed before fbxWriteMesh numbers vertices by their list position, so
    // the written vertex order is the reversed one.
    pixelReverse(e);
    StringBuffer* b = e->main;
    strbufAddStr(b, "; FBX 6.1.0 project file\n"
                    "FBXHeaderExtension:  {\n"
                    "\tFBXHeaderVersion: 1003\n"
                    "\tFBXVersion: 6100\n"
                    "\tCreator: \"3D Vexel\"\n"
                    "}\n"
                    "Definitions:  {\n"
                    "\tVersion: 100\n");
    // The total object count is matCount plus three; two materials give 5.
    strbufPrintf(b, "\tCount: %d\n", e->matCount + 3);
    strbufAddStr(b, "\tObjectType: \"Model\" {\n"
                    "\t\tCount: 1\n"
                    "\t}\n"
                    "\tObjectType: \"Material\" {\n");
    strbufPrintf(b, "\t\tCount: %d\n", e->matCount);
    strbufAddStr(b, "\t}\n"
                    "\tObjectType: \"GlobalSettings\" {\n"
                    "\t\tCount: 1\n"
                    "\t}\n"
                    "}\n");
    // These two calls write inside the Objects block, which the GlobalSettings text below closes
    // with its last brace.
    fbxWriteMesh(e);
    fbxWriteMat(e);
    // The unit factor is multiplied by 100 in float: a unit of 0.01 gives a UnitScaleFactor of 1.
    float unitScale = 100.0f * e->unit;
    strbufAddStr(b, "\tGlobalSettings:  {\n"
                    "\t\tVersion: 1000\n"
                    "\t\tProperties60:  {\n"
                    "\t\t\tProperty: \"UpAxis\", \"int\", \"\",1\n"
                    "\t\t\tProperty: \"UpAxisSign\", \"int\", \"\",1\n"
                    "\t\t\tProperty: \"FrontAxis\", \"int\", \"\",2\n"
                    "\t\t\tProperty: \"FrontAxisSign\", \"int\", \"\",1\n"
                    "\t\t\tProperty: \"CoordAxis\", \"int\", \"\",0\n"
                    "\t\t\tProperty: \"CoordAxisSign\", \"int\", \"\",1\n"
                    "\t\t\tProperty: \"OriginalUpAxis\", \"int\", \"\",-1\n"
                    "\t\t\tProperty: \"OriginalUpAxisSign\", \"int\", \"\",1\n");
    strbufPrintf(b, "\t\t\tProperty: \"UnitScaleFactor\", \"double\", \"\",%g\n", (double)unitScale);
    strbufAddStr(b, "\t\t\tProperty: \"OriginalUnitScaleFactor\", \"double\", \"\",1\n"
                    "\t\t\tProperty: \"AmbientColor\", \"ColorRGB\", \"\",0,0,0\n"
                    "\t\t\tProperty: \"DefaultCamera\", \"KString\", \"\", \"Producer Perspective\"\n"
                    "\t\t\tProperty: \"TimeMode\", \"enum\", \"\",0\n"
                    "\t\t\tProperty: \"TimeSpanStart\", \"KTime\", \"\",0\n"
                    "\t\t\tProperty: \"TimeSpanStop\", \"KTime\", \"\",46186158000\n"
                    "\t\t\tProperty: \"CustomFrameRate\", \"double\", \"\",-1\n"
                    "\t\t}\n"
                    "\t}\n"
                    "}\n"
                    "Connections:  {\n"
                    "\tConnect: \"OO\", \"Model::default\", \"Model::Scene\"\n");
    // One Connect per index from 0 to matCount-1 parents material mat<i> to Model::default.
    for (int i = 0; i < e->matCount; i++)
        strbufPrintf(b, "\tConnect: \"OO\", \"Material::mat%d\", \"Model::default\"\n", i);
    strbufAddStr(b, "}\n");
    return e;
}

int dvexelFbxExport(Thread* th, void*) {
    ExportInput in;
    // Slot 0 holds the last argument, unit, read as an int; when exportArgs refuses the arguments
    // the call returns nil and takes all seven.
    if (!exportArgs(th, 7, &in, valueToInt(stackGet(th, 0)))) return stackResult(th, 7, NIL);
    // Any value other than false in slot 1 turns loose on.
    in.loose = !valueIsFalse(stackGet(th, 1));
    in.colour = true;
    // Quads are allowed because the polygon list takes up to four corners per polygon.
    in.quadsAllowed = true;
    return exportResult(th, 7, fbxExport(&in), false);
}
