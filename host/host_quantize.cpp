/*
 * Reduces an image to a palette by median cut. Each pixel is counted into one of 32768 cells, 5
 * bits per channel. The box with the widest side among those holding two or more cells is split at
 * its pixel median along that side, until the wanted count is reached or no box can be split. Each
 * box's colour is the plain mean of its cells, and a cell-to-box table gives the pixel indices.
 * ProjectBuffer maps pixels onto a given palette by least sum of absolute differences, reusing the
 * last answer while the colour repeats.
 */
#include "host_quantize.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// 32 levels per channel, cubed; red is in bits 10-14, green in 5-9, blue in 0-4.
constexpr int CELLS = 1 << 15;
// A box index must fit the uint8_t of an output index.
constexpr int MAX_BOXES = 256;

// min and width are in 8-bit channel units; cells lists the non-empty histogram cells that the box
// owns.
struct Box {
    int min[3];
    int width[3];
    int64_t pixels;
    std::vector<int> cells;
};

// Axis 0 is red, 1 is green, 2 is blue: cellValue(0x7FFF, 1) is 31.
inline int cellValue(int cell, int axis) { return cell >> (10 - 5 * axis) & 31; }
}   // namespace

// Global because the sort comparator cannot capture it.
int SortRGBAxis;

int deltaColor(int a, int b) { return a > b ? a - b : b - a; }

static void quantize(int width, int height, int* colours, const uint8_t* pixels, int64_t stride, int step, int red,
                     int green, int blue, uint8_t* indices, GifColorType* map) {
    std::vector<int64_t> counts(CELLS, 0);
    // Keeps the top 5 bits of each channel: a red of 200 goes to level 25.
    auto cellOf = [&](const uint8_t* p) { return (p[red] >> 3) << 10 | (p[green] >> 3) << 5 | p[blue] >> 3; };
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) counts[cellOf(pixels + y * stride + (int64_t)x * step)]++;
    std::vector<Box> boxes(1);
    boxes.reserve(MAX_BOXES);
    for (int a = 0; a < 3; a++) boxes[0].min[a] = 0, boxes[0].width[a] = 255;
    boxes[0].pixels = (int64_t)width * height;
    for (int c = 0; c < CELLS; c++)
        if (counts[c]) boxes[0].cells.push_back(c);
    int wanted = *colours > MAX_BOXES ? MAX_BOXES : *colours;
    while ((int)boxes.size() < wanted) {
        // Ties go to the first box and axis found, because the test is strictly greater.
        int chosen = -1, axis = 0, widest = -1;
        for (int i = 0; i < (int)boxes.size(); i++) {
            if (boxes[i].cells.size() <= 1) continue;
            for (int a = 0; a < 3; a++)
                if (boxes[i].width[a] > widest) widest = boxes[i].width[a], chosen = i, axis = a;
        }
        // When no box has two cells, fewer colours than asked come out.
        if (chosen < 0) break;
        SortRGBAxis = axis;
        std::vector<int>& cells = boxes[chosen].cells;
        // One axis only, equal values in cell order: the same palette on every run and platform.
        std::stable_sort(cells.begin(), cells.end(),
                         [](int p, int q) { return cellValue(p, SortRGBAxis) < cellValue(q, SortRGBAxis); });
        // The kept part grows while the pixels taken stay within half the box. Whatever the
        // counts, at least one cell stays and one moves. With counts 5, 3 and 2, sum starts at 0
        // and goes to -3 at the second cell, so only the first cell stays.
        int64_t sum = boxes[chosen].pixels / 2 - counts[cells[0]];
        int64_t stayed = counts[cells[0]];
        size_t keep = 1;
        while (keep + 1 < cells.size() && (sum -= counts[cells[keep]]) >= 0) stayed += counts[cells[keep++]];
        Box fresh;
        fresh.cells.assign(cells.begin() + (int64_t)keep, cells.end());
        cells.resize(keep);
        Box& old = boxes[chosen];
        // The edges are in 8-bit units: hi is the old box's last level, lo the new box's first.
        int hi = cellValue(old.cells.back(), axis) << 3, lo = cellValue(fresh.cells.front(), axis) << 3;
        for (int a = 0; a < 3; a++) fresh.min[a] = old.min[a], fresh.width[a] = old.width[a];
        fresh.min[axis] = lo;
        // The new box runs from lo to where the old box ended, and the old box now ends at hi.
        fresh.width[axis] = old.min[axis] + old.width[axis] - lo;
        old.width[axis] = hi - old.min[axis];
        // As the classic algorithm keeps it: the stayed count goes to the new box.
        fresh.pixels = stayed;
        old.pixels -= stayed;
        boxes.push_back(std::move(fresh));
    }
    // Palette entries past the boxes made, up to the count asked, are set to black.
    for (int i = (int)boxes.size(); i < wanted; i++) map[i] = GifColorType{0, 0, 0};
    std::vector<uint8_t> boxOf(CELLS, 0);
    for (int i = 0; i < (int)boxes.size(); i++) {
        const Box& b = boxes[i];
        if (b.cells.empty()) {
            std::fprintf(stderr, "\n%s: %s\n", "GIF_LIBRARY", "Null entry in quantized color map - thats weird.");
            continue;
        }
        int64_t sum[3] = {0, 0, 0};
        for (int c : b.cells) {
            boxOf[c] = (uint8_t)i;
            for (int a = 0; a < 3; a++) sum[a] += cellValue(c, a);
        }
        // A plain mean over cells, not weighted by pixels, scaled back to 8 bits: red levels 25
        // and 26 give (51 << 3) / 2 = 204.
        int64_t n = (int64_t)b.cells.size();
        map[i].Red = (GifByteType)((sum[0] << 3) / n);
        map[i].Green = (GifByteType)((sum[1] << 3) / n);
        map[i].Blue = (GifByteType)((sum[2] << 3) / n);
    }
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            indices[(int64_t)y * width + x] = boxOf[cellOf(pixels + y * stride + (int64_t)x * step)];
    *colours = (int)boxes.size();
}

int QuantizeBuffer(int width, int height, int* colours, const uint8_t* pixels, int64_t stride, int step, int red,
                   int green, int blue, uint8_t* indices, GifColorType* map) {
    // Its tables are vectors: short of memory, the writer gets the refusal
    // it checks for, not an exception that would end the run.
    try {
        quantize(width, height, colours, pixels, stride, step, red, green, blue, indices, map);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int ProjectColor(int red, int green, int blue, int colours, const GifColorType* map) {
    // 1000 is above the largest distance, 765, so the first entry is always taken unless a closer
    // one follows; with no colours the index is 0.
    int best = 1000, index = 0;
    for (int k = 0; k < colours; k++) {
        int d = deltaColor(red, map[k].Red) + deltaColor(green, map[k].Green) + deltaColor(blue, map[k].Blue);
        // An exact match ends the search at once.
        if (d == 0) return k;
        if (d < best) best = d, index = k;
    }
    return index;
}

void ProjectBuffer(int width, int height, int colours, const uint8_t* pixels, int64_t stride, int step, int red,
                   int green, int blue, uint8_t* indices, const GifColorType* map) {
    // Photos repeat their colours from one pixel to the next: the last answer is kept.
    int64_t last = -1;
    int lastIndex = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const uint8_t* p = pixels + y * stride + (int64_t)x * step;
            // last starts at -1, which no 24-bit key equals, so the first pixel is always looked
            // up.
            int64_t key = p[red] << 16 | p[green] << 8 | p[blue];
            if (key != last) last = key, lastIndex = ProjectColor(p[red], p[green], p[blue], colours, map);
            indices[(int64_t)y * width + x] = (uint8_t)lastIndex;
        }
}
