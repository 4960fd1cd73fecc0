#include "host_3zidavu.h"

#include <cstdlib>

#include "host.h"
#include "daeexport.h"
#include "fbxexport.h"
#include "glbexport.h"
#include "mesh.h"
#include "node.h"
#include "obj.h"
#include "objexport.h"
#include "stl.h"
#include "stlexport.h"

static const char* dvexelname[] = {
    nullptr,  "stlToFloats", "meshOctoization", "meshRange",      "sonsG",          "tabsG",
    "matG",   "meshBuild",   "meshStlExport",   "meshObjExport",  "objOctoization", "objParse",
    "xG",     "yG",          "zG",              "wG",             "nextG",          "tagG",
    "gridSampler", "gridBuildGeometryNative", "gridMarkNative", "meshDaeExport", "meshFbxExport",
    "gridManifoldNative", "meshGlbExport"};
static const intptr_t dvexelval[] = {
    nativeValue(GRID_FIELDS),
    nativeValue(dvexelStlToFloats),
    nativeValue(dvexelMeshOctoization),
    nativeValue(dvexelMeshRange),
    nativeValue(GRID_SONS),
    nativeValue(GRID_TABS),
    nativeValue(GRID_MAT),
    nativeValue(dvexelMeshBuild),
    nativeValue(dvexelStlExport),
    nativeValue(dvexelObjExport),
    nativeValue(dvexelObjOctoization),
    nativeValue(dvexelobjParse),
    nativeValue(GRID_X),
    nativeValue(GRID_Y),
    nativeValue(GRID_Z),
    nativeValue(GRID_W),
    nativeValue(GRID_NEXT),
    nativeValue(GRID_TAG),
    nativeValue(dvexelGridSampler),
    nativeValue(dvexelGridBuildGeometryNative),
    nativeValue(dvexelGridMarkNative),
    nativeValue(dvexelDaeExport),
    nativeValue(dvexelFbxExport),
    nativeValue(dvexelGridManifoldNative),
    nativeValue(dvexelGlbExport)};
static const int dvexelcode[] = {NATIVE_TYPE, 2, 4, 1, NATIVE_FIELD, NATIVE_FIELD, NATIVE_FIELD, 4, 6, 7, 5, 2,
                                 NATIVE_FIELD, NATIVE_FIELD, NATIVE_FIELD, NATIVE_FIELD, NATIVE_FIELD, NATIVE_FIELD,
                                 8, 2, 6, 7, 7, 2, 7};
static const char* dvexeltype[] = {"Grid",
                                   "fun[S I][Floats S]",
                                   "fun[Floats S I I]Grid",
                                   "fun[Floats][F F F F F F]",
                                   "fun[Grid]tab Grid",
                                   "fun[Grid]tab Floats",
                                   "fun[Grid]I",
                                   "fun[Grid I tab I Floats][Floats tab I]",
                                   "fun[I Floats tab I F I I]S",
                                   "fun[I Floats tab I  F I I I][S S]",
                                   "fun[Floats Floats S tab Bitmap I]Grid",
                                   "fun[S I][Floats Floats S tab S tab S]",
                                   "fun[Grid]I",
                                   "fun[Grid]I",
                                   "fun[Grid]I",
                                   "fun[Grid]I",
                                   "fun[Grid]list Grid",
                                   "fun[Grid]I",
                                   "fun[F F F F F Grid tab F I]Grid",
                                   "fun[Grid I]I",
                                   "fun[Grid I I tab I I I]I",
                                   "fun[I Floats tab I  F I I I]S",
                                   "fun[I Floats tab I  F I I I]S",
                                   "fun[Grid I]list[I I I I I I]",
                                   "fun[I Floats tab I  F I I I]S"};

void dvexelRelease(void* context) {
    GridContext* g = static_cast<GridContext*>(context);
    if (g->clean)
        for (FaceBuffer& f : g->buffers) std::free(f.data);
    std::free(g);
}

int dvexelInit(Memory* m) {
    GridContext* g = static_cast<GridContext*>(std::calloc(1, sizeof(GridContext)));
    if (!g) return ERR_MEMORY;
    int k = memoryAddNativeTable(m, dvexelname, dvexelval, dvexelcode, dvexeltype, g);
    return hostAddPackage(m, k, dvexelRelease, g);
}
