// Blits side by side with pixman: copy against SRC, the alpha blend against
// OVER, and a 2x nearest-neighbour stretch against pixman's nearest scaling,
// at 1024x768 and 64x64. Prints the time per call of each and the ratio
// pixman / zlk (so 1.0 is as fast as pixman, more is faster).
#include <pixman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "host_bitmap.h"

static double seconds(const std::function<void()>& f, double budget) {
    using clock = std::chrono::steady_clock;
    f();   // warm caches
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

static void fill(uint8_t* p, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        p[i] = (uint8_t)(seed >> 16);
    }
}

struct Row {
    const char* name;
    double zlk, pixman, goal;
};

int main(int argc, char** argv) {
    double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
    initcolortab();
    const int sizes[][2] = {{1024, 768}, {64, 64}};
    bool all = true;
    std::printf("%-22s %12s %12s %8s %6s\n", "blit", "zlk us", "pixman us", "ratio", "goal");
    for (auto& sz : sizes) {
        int w = sz[0], h = sz[1];
        Bitmap* dst = zlkbitmapCreate(nullptr, w, h);
        Bitmap* src = zlkbitmapCreate(nullptr, w, h);
        Bitmap* half = zlkbitmapCreate(nullptr, w / 2, h / 2);
        fill(src->pixels, (size_t)w * h * 4, 1);
        fill(dst->pixels, (size_t)w * h * 4, 2);
        fill(half->pixels, (size_t)w * h, 3);
        pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, (uint32_t*)dst->pixels, dst->stride);
        pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, (uint32_t*)src->pixels, src->stride);
        pixman_image_t* ph =
            pixman_image_create_bits(PIXMAN_a8r8g8b8, w / 2, h / 2, (uint32_t*)half->pixels, half->stride);
        pixman_transform_t t;
        pixman_transform_init_scale(&t, pixman_double_to_fixed(0.5), pixman_double_to_fixed(0.5));
        pixman_image_set_transform(ph, &t);
        pixman_image_set_filter(ph, PIXMAN_FILTER_NEAREST, nullptr, 0);

        Row rows[] = {
            {"copy / SRC", seconds([&] { zlkbitmapBlit(dst, 0, 0, src, 0, 0, w, h); }, budget),
             seconds([&] { pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, w, h); },
                     budget),
             0.8},
            {"alpha / OVER", seconds([&] { zlkbitmapBlitalpha(dst, 0, 0, src, 0, 0, w, h); }, budget),
             seconds([&] { pixman_image_composite32(PIXMAN_OP_OVER, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, w, h); },
                     budget),
             0.5},
            {"stretch 2x / nearest",
             seconds([&] { zlkbitmapStretch(dst, 0, 0, w, h, half, 0, 0, w / 2, h / 2); }, budget),
             seconds([&] { pixman_image_composite32(PIXMAN_OP_SRC, ph, nullptr, pd, 0, 0, 0, 0, 0, 0, w, h); },
                     budget),
             0.5},
        };
        for (Row& r : rows) {
            double ratio = r.pixman / r.zlk;
            bool ok = ratio >= r.goal;
            all = all && ok;
            char name[64];
            std::snprintf(name, sizeof name, "%s %dx%d", r.name, w, h);
            std::printf("%-28s %9.2f %12.2f %8.2f %6.2f %s\n", name, r.zlk * 1e6, r.pixman * 1e6, ratio, r.goal,
                        ok ? "met" : "MISSED");
        }
        pixman_image_unref(pd);
        pixman_image_unref(ps);
        pixman_image_unref(ph);
        zlkbitmapDelete(dst);
        zlkbitmapDelete(src);
        zlkbitmapDelete(half);
    }
    std::printf(all ? "all goals met\n" : "some goals missed\n");
    return all ? 0 : 1;
}
