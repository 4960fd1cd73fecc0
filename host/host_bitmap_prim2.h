// Polygons filled with texels of a second bitmap, perspective-correct every
// 16 pixels. Vertices must run counter-clockwise on the screen (y down);
// the other order paints nothing. The span excludes its right end.
#pragma once
#include "host_bitmap_prim.h"

// Plain: texel columns and rows are clamped into the texture.
void zlkbitmapDrawpoly(Bitmap* bitmap, const PolyVertex* vertices, int count, Bitmap* texture);
// Repeating: columns and rows wrap around the texture.
void zlkbitmapDrawpolybigger(Bitmap* bitmap, const PolyVertex* vertices, int count, Bitmap* texture);
// With a transparent texel colour (blue + 256 green + 65536 red).
void zlkbitmapDrawpolycolorkey(Bitmap* bitmap, const PolyVertex* vertices, int count, Bitmap* texture, int key);
void zlkbitmapDrawpolybiggercolorkey(Bitmap* bitmap, const PolyVertex* vertices, int count, Bitmap* texture,
                                     int key);
