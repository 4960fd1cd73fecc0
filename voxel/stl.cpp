/*
 * Reads binary STL data into flat float and colour arrays, and finds the bounding box of a vertex
 * array. Each call of stlLoad first validates the data and returns the triangle count, and fills
 * its outputs only when they are given. dvexelStlToFloats relies on this by calling it twice, once
 * to size its buffers and once to fill them. meshAxisSlots decides which output slot each file
 * axis lands in.
 */
#include "stl.h"

#include <cstring>

#include "stdlib_core.h"

void meshAxisSlots(int p, int* slots) {
    // Any p below -4 is treated as 0.
    if (p < -4) p = 0;
    if (p >= 0) {
        // A non-negative p rotates the axes, e.g. p=1 gives slots [1,2,0]. The 64-bit sum keeps a
        // large p from overflowing.
        for (int i = 0; i < 3; i++) slots[i] = (int)(((int64_t)p + i) % 3);
    } else {
        // A negative p reverses the order instead, e.g. p=-1 gives [2,1,0] and p=-2 gives [1,0,2].
        for (int i = 0; i < 3; i++) slots[i] = (p + 6 - i) % 3;
    }
}

static uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

int64_t stlLoad(const uint8_t* data, int64_t length, int axis, float* triangles, uint16_t* colours,
                bool* anyColour) {
    if (length <= 4) return -1000;
    if (std::memcmp(data, "solid", 5) == 0) {
        // A binary header may also begin with "solid", so such data is accepted only if byte 83,
        // the high byte of the count, is zero.
        if (!(length > 83 && data[83] == 0)) return -1000;
    } else if (length <= 83) {
        return -1000;
    }
    int64_t n = (int32_t)le32(data + 80);
    // The count must be between 1 and 0x1000000, and each 50-byte record must fit after the
    // 84-byte preamble.
    if (!(n > 0 && n <= 0x1000000 && 50 * n + 83 < length)) return -1000;
    // With no output buffers, only the validated count is returned.
    if (!triangles) return n;
    bool colorHeader = false;
    // Looks for "COLOR=" at any offset where all six bytes fall inside the 80-byte header.
    for (int i = 0; i <= 73 && !colorHeader; i++)
        if (std::memcmp(data + i, "COLOR=", 6) == 0) colorHeader = true;
    int slots[3];
    meshAxisSlots(axis, slots);
    bool any = false;
    for (int64_t t = 0; t < n; t++) {
        const uint8_t* r = data + 84 + 50 * t;
        for (int c = 0; c < 3; c++)
            for (int a = 0; a < 3; a++) std::memcpy(triangles + 9 * t + 3 * c + slots[a], r + 12 + 12 * c + 4 * a, 4);
        uint16_t w = (uint16_t)(r[48] | r[49] << 8);
        // Under a COLOR= header, the 5-bit fields at bits 0-4 and 10-14 are swapped, bits 5-9 are
        // kept and bit 15 is cleared. For example, 0x7C00 becomes 0x001F.
        if (colorHeader) w = (uint16_t)((w & 0x1F) << 10 | (w >> 10 & 0x1F) | (w & 0x3E0));
        colours[t] = w;
        if (w) any = true;
    }
    *anyColour = any;
    return n;
}

// stlToFloats(data, axis) -> [triangles, colours or nil] or nil
int dvexelStlToFloats(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 1));
    int axis = valueToInt(stackGet(th, 0));
    if (!s) return stackResult(th, 2, NIL);
    int64_t n = stlLoad(reinterpret_cast<const uint8_t*>(binaryBytes(s)), binaryLength(s), axis, nullptr, nullptr,
                        nullptr);
    if (n < 0) return stackResult(th, 2, NIL);
    int base = th->top;
    // The triangle buffer holds 9 floats of 4 bytes for each triangle, and the colour buffer holds
    // 2 bytes for each.
    Block* tri = _pushBinary(th, 36 * n);
    Block* col = tri ? _pushBinary(th, 2 * n) : nullptr;
    Block* pair = col ? _pushTable(th, 2) : nullptr;
    if (!pair) {
        // If any allocation fails, everything pushed so far is removed before nil is returned.
        stackDrop(th, th->top - base);
        return stackResult(th, 2, NIL);
    }
    // The data is read from the stack again, three slots deeper now that three values have been
    // pushed.
    s = valueBinary(stackGet(th, 4));
    bool any = false;
    stlLoad(reinterpret_cast<const uint8_t*>(binaryBytes(s)), binaryLength(s), axis,
            reinterpret_cast<float*>(binaryBytes(tri)), reinterpret_cast<uint16_t*>(binaryBytes(col)), &any);
    memorySet(th->memory, pair, 0, valueFromBlock(tri));
    memorySet(th->memory, pair, 1, any ? valueFromBlock(col) : NIL);
    return stackResultTop(th, 4);
}

// meshRange(vertices) -> [min x, max x, min y, max y, min z, max z] or nil
int dvexelMeshRange(Thread* th, void*) {
    Block* f = valueBinary(stackGet(th, 0));
    // The length must be a whole number of 12-byte vertices. An empty array gives all zeros.
    if (!f || binaryLength(f) % 12) return stackResult(th, 1, NIL);
    int64_t n = binaryLength(f) / 12;
    float r[6] = {0, 0, 0, 0, 0, 0};
    const char* bytes = binaryBytes(f);
    for (int64_t i = 0; i < n; i++) {
        float v[3];
        std::memcpy(v, bytes + 12 * i, 12);
        for (int a = 0; a < 3; a++) {
            if (i == 0) {
                // The first vertex seeds both the minimum and the maximum of each axis.
                r[2 * a] = r[2 * a + 1] = v[a];
            } else {
                if (v[a] < r[2 * a]) r[2 * a] = v[a];
                if (v[a] > r[2 * a + 1]) r[2 * a + 1] = v[a];
            }
        }
    }
    Block* t = _pushTable(th, 6);
    if (!t) return stackResult(th, 1, NIL);
    for (int i = 0; i < 6; i++) blockSlots(t)[i] = valueFromFloat(r[i]);
    return stackResultTop(th, 1);
}
