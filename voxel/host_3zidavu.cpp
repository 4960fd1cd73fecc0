/*
 * Registers the voxel package with the memory. One table of native rows is added: the Grid type,
 * its nine field accessors, and the mesh-building, voxelising, parsing and export natives. A
 * zeroed GridContext goes with the table as its user pointer. The package's release function frees
 * that context, and the mesh natives fill it on first use.
 */
#include "host_3zidavu.h"

#include <cstdlib>

#include "host.h"
#include "daeexport.h"
#include "fbxexport.h"
#include "glbexport.h"
#include "mesh.h"
#include "native.h"
#include "node.h"
#include "obj.h"
#include "objexport.h"
#include "stl.h"
#include "stlexport.h"

// One row per native, in registration order.
static constexpr NativeRow dvexelrows[] = {
    {nullptr, GRID_FIELDS, NATIVE_TYPE, "Grid",
     "a voxel octree node: nine fields, sonsG to tagG; a leaf has nil sonsG"},
    {"stlToFloats", dvexelStlToFloats, 2, "fun[S I][Floats S]",
     "(data, axis): [triangles, colours or nil] of binary STL, axes permuted by axis; nil for nil or not binary STL"},
    {"meshOctoization", dvexelMeshOctoization, 4, "fun[Floats S I I]Grid",
     "(triangles, colours, colour, n): unit-cube triangles voxelised in a 2^n grid, colour if colours is nil; nil if bad or empty"},
    {"meshRange", dvexelMeshRange, 1, "fun[Floats][F F F F F F]",
     "(vertices): [min x, max x, min y, max y, min z, max z], zeros when empty; nil for nil or not 3k floats"},
    {"sonsG", GRID_SONS, NATIVE_FIELD, "fun[Grid]tab Grid",
     "field 0: the table of eight children of an internal node, child 4X + 2Y + Z; nil for a leaf"},
    {"tabsG", GRID_TABS, NATIVE_FIELD, "fun[Grid]tab Floats",
     "field 1: the leaf's cached faces for meshBuild; nil marks the node and its ancestors dirty"},
    {"matG", GRID_MAT, NATIVE_FIELD, "fun[Grid]I", "field 2: the leaf's colour 0xRRGGBB; nil is white"},
    {"meshBuild", dvexelMeshBuild, 4, "fun[Grid I tab I Floats][Floats tab I]",
     "(grid, size, box, previous): [mesh, float counts of its 12 face runs], only dirty leaves rebuilt; nil for nil grid or box"},
    {"meshStlExport", dvexelStlExport, 6, "fun[I Floats tab I F I I]S",
     "(n, mesh, offsets, scale, stride, colour): an STL file of mesh (2^n grid, offsets: 7 run bounds); nil for nil mesh or offsets"},
    {"meshObjExport", dvexelObjExport, 7, "fun[I Floats tab I  F I I I][S S]",
     "(n, mesh, offsets, scale, stride, loose, colour): [OBJ, MTL] as meshStlExport (nil alike); loose: merged faces whole"},
    {"objOctoization", dvexelObjOctoization, 5, "fun[Floats Floats S tab Bitmap I]Grid",
     "(positions, uvs, faces, textures, n): an objParse model voxelised in a 2^n grid, textures giving colours; nil if bad"},
    {"objParse", dvexelobjParse, 2, "fun[S I][Floats Floats S tab S tab S]",
     "(text, axis): [positions, uvs, faces, mtllib names, usemtl names] of OBJ text; nil for nil or a bad index"},
    {"xG", GRID_X, NATIVE_FIELD, "fun[Grid]I", "field 3: x of the leaf's origin, set by gridBuildGeometryNative"},
    {"yG", GRID_Y, NATIVE_FIELD, "fun[Grid]I", "field 4: y of the leaf's origin, set by gridBuildGeometryNative"},
    {"zG", GRID_Z, NATIVE_FIELD, "fun[Grid]I", "field 5: z of the leaf's origin, set by gridBuildGeometryNative"},
    {"wG", GRID_W, NATIVE_FIELD, "fun[Grid]I", "field 6: the leaf's edge length, set by gridBuildGeometryNative"},
    {"nextG", GRID_NEXT, NATIVE_FIELD, "fun[Grid]list Grid",
     "field 7: the leaves sharing a face with this one, set by gridBuildGeometryNative"},
    {"tagG", GRID_TAG, NATIVE_FIELD, "fun[Grid]I", "field 8: the mark of gridMarkNative"},
    {"gridSampler", dvexelGridSampler, 8, "fun[F F F F F Grid tab F I]Grid",
     "(x, y, z, half, minhalf, source, matrix, size): source resampled around (x, y, z) under matrix; nil if empty or not 16 slots"},
    {"gridBuildGeometryNative", dvexelGridBuildGeometryNative, 2, "fun[Grid I]I",
     "(grid, size): writes every leaf's origin, edge and face neighbours (xG to nextG) and clears tagG; 0, never nil (a nil grid does nothing)"},
    {"gridMarkNative", dvexelGridMarkNative, 6, "fun[Grid I I tab I I I]I",
     "(start, tag, samecolour, box, outside, size): tags the leaves reached from start that pass; the count, nil for nil start/box"},
    {"meshDaeExport", dvexelDaeExport, 7, "fun[I Floats tab I  F I I I]S",
     "(n, mesh, offsets, scale, stride, loose, unit): COLLADA as meshObjExport (nil alike); unit 0-4: mm, cm, inch, foot, m"},
    {"meshFbxExport", dvexelFbxExport, 7, "fun[I Floats tab I  F I I I]S",
     "(n, mesh, offsets, scale, stride, loose, unit): FBX as meshObjExport (nil alike); unit 0-4: mm, cm, inch, foot, m"},
    {"gridManifoldNative", dvexelGridManifoldNative, 2, "fun[Grid I]list[I I I I I I]",
     "(grid, size): boxes [x0 y0 z0 x1 y1 z1] where solids touch only at an edge or corner; nil when none"},
    {"meshGlbExport", dvexelGlbExport, 7, "fun[I Floats tab I  F I I I]S",
     "(n, mesh, offsets, scale, stride, loose, unit): binary glTF as meshObjExport (nil alike); unit 0-4: mm, cm, inch, foot, m"},
};

// The face buffers are freed only when the clean marker was set; the context block itself is
// always freed.
void dvexelRelease(void* context) {
    GridContext* g = static_cast<GridContext*>(context);
    if (g->clean)
        for (FaceBuffer& f : g->buffers) std::free(f.data);
    std::free(g);
}

int dvexelInit(Memory* m) {
    // calloc leaves clean null and every face buffer's data null, the state that contextReady
    // checks on the first meshBuild.
    GridContext* g = static_cast<GridContext*>(std::calloc(1, sizeof(GridContext)));
    // Without a context nothing is registered.
    if (!g) return ERR_MEMORY;
    // The rows are registered with g as their user pointer; dvexelMeshBuild casts it back to a
    // GridContext.
    int k = memoryAddNativeTable(m, dvexelrows, g);
    // The package gets the release function and the same context, and the host's result is
    // returned as it stands.
    return hostAddPackage(m, k, dvexelRelease, g);
}
