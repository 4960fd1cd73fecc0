// Scaling 4000x3000 RGBA to 1000x750 and 1333x1000 with zlkbitmapScale, and
// fill rates of ellipses, textured polygons and text. Writes the source
// pixels (RGBA bytes) to the file named by the first argument so that
// bench/bitmap/pillow.py scales the same data with Pillow.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "host_bitmap_prim2.h"
#include "host_bitmap_scale.h"
#include "host_font.h"

static double seconds(const std::function<void()>& f, double budget) {
    using clock = std::chrono::steady_clock;
    f();
    long n = 0;
    auto start = clock::now();
    double t;
    do {
        f();
        n++;
        t = std::chrono::duration<double>(clock::now() - start).count();
    } while (t < budget);
    return t / (double)n;
}

int main(int argc, char** argv) {
    double budget = argc > 2 ? std::atof(argv[2]) : 1.0;
    initcolortab();
    initsystemfont();
    Bitmap* src = zlkbitmapCreate(nullptr, 4000, 3000);
    uint32_t seed = 1;
    for (int64_t i = 0; i < 4000LL * 3000 * 4; i++) {
        seed = seed * 1103515245u + 12345u;
        src->pixels[i] = (uint8_t)(seed >> 16);
    }
    if (argc > 1) {
        // Pillow reads R, G, B, A: swap blue and red on the way out.
        std::FILE* f = std::fopen(argv[1], "wb");
        if (!f) return 1;
        std::vector<uint8_t> row(4000 * 4);
        for (int y = 0; y < 3000; y++) {
            std::memcpy(row.data(), src->pixels + (int64_t)y * src->stride, row.size());
            for (int x = 0; x < 4000; x++) std::swap(row[4 * x], row[4 * x + 2]);
            std::fwrite(row.data(), 1, row.size(), f);
        }
        std::fclose(f);
    }
    const int sizes[][2] = {{1000, 750}, {1333, 1000}};
    for (auto& s : sizes) {
        Bitmap* d = zlkbitmapCreate(nullptr, s[0], s[1]);
        double t = seconds([&] { zlkbitmapScale(d, src); }, budget);
        std::printf("scale 4000x3000 -> %dx%d  zlk %8.2f ms\n", s[0], s[1], t * 1e3);
        zlkbitmapDelete(d);
    }
    Bitmap* d = zlkbitmapCreate(nullptr, 1024, 768);
    double t = seconds([&] { zlkbitmapDrawcirclef(d, 12, 9, 1000, 750, 0x123456); }, budget);
    std::printf("filled ellipse 1000x750       %8.1f Mpixel/s\n", 1000.0 * 750 * 0.785 / t / 1e6);
    Bitmap* tex = zlkbitmapCreate(nullptr, 256, 256);
    std::memcpy(tex->pixels, src->pixels, 256 * 256 * 4);
    PolyVertex quad[4] = {{0, 0, 1, 0, 0}, {0, 767, 1, 0, 255}, {1023, 767, 1, 255, 255}, {1023, 0, 1, 255, 0}};
    t = seconds([&] { zlkbitmapDrawpoly(d, quad, 4, tex); }, budget);
    std::printf("textured polygon 1023x768     %8.1f Mpixel/s\n", 1023.0 * 768 / t / 1e6);
    t = seconds([&] { zlkbitmapDrawpolybigger(d, quad, 4, tex); }, budget);
    std::printf("repeating textured polygon    %8.1f Mpixel/s\n", 1023.0 * 768 / t / 1e6);
    char text[146];
    for (int i = 0; i < 146; i++) text[i] = (char)(33 + i % 90);
    t = seconds([&] {
        for (int y = 0; y < 768; y += 11) zlkbitmapDrawtext(d, 0, y, 0, text, 146, 0xFFFFFF, -1, systemFont, 0);
    }, budget);
    std::printf("text, 70 lines of 146         %8.1f Mpixel/s\n", 1022.0 * 770 / t / 1e6);
    zlkbitmapDelete(tex);
    zlkbitmapDelete(d);
    zlkbitmapDelete(src);
    releasesystemfont();
    return 0;
}
