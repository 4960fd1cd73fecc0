// Both sides of bench/blit/run, zlk's blits and pixman's composites, one
// command a line on standard input, one answer a line:
//   time SIDE OP W H B   seconds per call of OP at W x H on SIDE (zlk or
//                        pixman), calls repeated for B seconds
//   compare OP W H       one call of each side from the same destination: the
//                        largest difference of the colour channels and of
//                        the alpha channel between the two results
// OP: copy (zlkbitmapBlit against SRC), blend (zlkbitmapBlitalpha against
// OVER) or stretch (zlkbitmapStretch of a W/2 x H/2 source to W x H against
// pixman's nearest scaling). Both sides are 32-bit pixels in the same byte
// order; zlk blends a straight-alpha source, so pixman, whose OVER takes a
// premultiplied one, is given that source premultiplied (made before, not
// timed) over the same opaque destination: the colours are then the same
// within rounding. zlk blends the alpha byte as a colour channel, pixman
// gives the destination's alpha OVER's, so alpha is not compared for blend.
#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "host_bitmap.h"

static double perCall(const std::function<void()>& f, double budget) {
    using clock = std::chrono::steady_clock;
    long n = 0;
    auto start = clock::now();
    double t;
    do {
        for (int i = 0; i < 8; i++) f();
        n += 8;
        t = std::chrono::duration<double>(clock::now() - start).count();
    } while (t < budget);
    return t / (double)n;
}

static void fill(uint8_t* p, size_t n, uint32_t seed, bool opaque) {
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        p[i] = opaque && i % 4 == 3 ? 255 : (uint8_t)(seed >> 16);
    }
}

static pixman_image_t* image(Bitmap* b) {
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, b->width, b->height, reinterpret_cast<uint32_t*>(b->pixels),
                                    b->stride);
}

// The pictures of one size: each side's destination, the straight source,
// its premultiplied copy, the half-size source; pixman's images over them.
struct Pictures {
    int w = 0, h = 0;
    Bitmap *zdst = nullptr, *pdst = nullptr, *src = nullptr, *pre = nullptr, *half = nullptr, *start = nullptr;
    pixman_image_t *ipdst = nullptr, *isrc = nullptr, *ipre = nullptr, *ihalf = nullptr;

    void release() {
        for (pixman_image_t* i : {ipdst, isrc, ipre, ihalf})
            if (i) pixman_image_unref(i);
        for (Bitmap* b : {zdst, pdst, src, pre, half, start}) zlkbitmapDelete(b);
        *this = Pictures();
    }

    void make(int width, int height) {
        if (width == w && height == h) return;
        release();
        w = width, h = height;
        zdst = zlkbitmapCreate(nullptr, w, h), pdst = zlkbitmapCreate(nullptr, w, h);
        src = zlkbitmapCreate(nullptr, w, h), pre = zlkbitmapCreate(nullptr, w, h);
        half = zlkbitmapCreate(nullptr, w / 2, h / 2), start = zlkbitmapCreate(nullptr, w, h);
        fill(src->pixels, (size_t)src->stride * h, 1, false);
        fill(start->pixels, (size_t)start->stride * h, 2, true);
        fill(half->pixels, (size_t)half->stride * (h / 2), 3, false);
        for (size_t i = 0; i < (size_t)src->stride * h; i += 4) {
            const uint8_t* s = src->pixels + i;
            uint8_t* p = pre->pixels + i;
            for (int c = 0; c < 3; c++) p[c] = (uint8_t)((s[c] * s[3] + 127) / 255);
            p[3] = s[3];
        }
        reset();
        ipdst = image(pdst), isrc = image(src), ipre = image(pre), ihalf = image(half);
        pixman_transform_t t;
        pixman_transform_init_scale(&t, pixman_double_to_fixed(0.5), pixman_double_to_fixed(0.5));
        pixman_image_set_transform(ihalf, &t);
        pixman_image_set_filter(ihalf, PIXMAN_FILTER_NEAREST, nullptr, 0);
    }

    void reset() {
        std::memcpy(zdst->pixels, start->pixels, (size_t)start->stride * h);
        std::memcpy(pdst->pixels, start->pixels, (size_t)start->stride * h);
    }

    // One call of op on a side; false for an unknown op.
    bool call(bool zlk, const char* op) {
        if (std::strcmp(op, "copy") == 0) {
            if (zlk) zlkbitmapBlit(zdst, 0, 0, src, 0, 0, w, h);
            else pixman_image_composite32(PIXMAN_OP_SRC, isrc, nullptr, ipdst, 0, 0, 0, 0, 0, 0, w, h);
        } else if (std::strcmp(op, "blend") == 0) {
            if (zlk) zlkbitmapBlitalpha(zdst, 0, 0, src, 0, 0, w, h);
            else pixman_image_composite32(PIXMAN_OP_OVER, ipre, nullptr, ipdst, 0, 0, 0, 0, 0, 0, w, h);
        } else if (std::strcmp(op, "stretch") == 0) {
            if (zlk) zlkbitmapStretch(zdst, 0, 0, w, h, half, 0, 0, w / 2, h / 2);
            else pixman_image_composite32(PIXMAN_OP_SRC, ihalf, nullptr, ipdst, 0, 0, 0, 0, 0, 0, w, h);
        } else {
            return false;
        }
        return true;
    }
};

int main() {
    initcolortab();
    Pictures p;
    char line[256], side[16], op[16];
    int w, h;
    double budget;
    while (std::fgets(line, sizeof line, stdin)) {
        bool ok = false;
        if (std::sscanf(line, "time %15s %15s %d %d %lf", side, op, &w, &h, &budget) == 5 && w >= 2 && h >= 2 &&
            w <= 8192 && h <= 8192) {
            p.make(w, h);
            bool zlk = std::strcmp(side, "zlk") == 0;
            if ((zlk || std::strcmp(side, "pixman") == 0) && p.call(zlk, op)) {
                std::printf("%.9f\n", perCall([&] { p.call(zlk, op); }, budget));
                ok = true;
            }
        } else if (std::sscanf(line, "compare %15s %d %d", op, &w, &h) == 3 && w >= 2 && h >= 2 && w <= 8192 &&
                   h <= 8192) {
            p.make(w, h);
            p.reset();
            if (p.call(true, op) && p.call(false, op)) {
                int colour = 0, alpha = 0;
                for (int y = 0; y < h; y++) {
                    const uint8_t* a = p.zdst->pixels + (int64_t)y * p.zdst->stride;
                    const uint8_t* b = p.pdst->pixels + (int64_t)y * p.pdst->stride;
                    for (int i = 0; i < w * 4; i++) {
                        int d = std::abs(a[i] - b[i]);
                        int& worst = i % 4 == 3 ? alpha : colour;
                        worst = std::max(worst, d);
                    }
                }
                std::printf("%d %d\n", colour, alpha);
                ok = true;
            }
        }
        if (!ok) return 2;
        std::fflush(stdout);
    }
    p.release();
    return 0;
}
