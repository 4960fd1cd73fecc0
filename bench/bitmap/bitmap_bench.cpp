// Scaling 4000x3000 RGBA with zlkbitmapScale as a side of bench/bitmap/run,
// and the fill rates of ellipses, textured polygons and text.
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

// The source: 4000 x 3000 pixels of slopes in every channel, alpha too, with
// a little pseudo-random grain. Box averages cost the same whatever the
// pixels; smooth ones let two ways of placing the boxes be compared.
static Bitmap* source() {
    Bitmap* src = zlkbitmapCreate(nullptr, 4000, 3000);
    uint32_t seed = 1;
    for (int y = 0; y < 3000; y++) {
        for (int x = 0; x < 4000; x++) {
            uint8_t* p = src->pixels + (int64_t)y * src->stride + 4 * x;
            int v[4] = {(x + y) * 250 / 6998, y * 250 / 2999, x * 250 / 3999, 250 - x * 200 / 3999};
            for (int c = 0; c < 4; c++) {
                seed = seed * 1103515245u + 12345u;
                p[c] = (uint8_t)(v[c] + (seed >> 16) % 6);
            }
        }
    }
    return src;
}

// Pillow reads R, G, B, A: blue and red swap on the way out.
static bool writeRgba(const Bitmap* b, const char* path) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    std::vector<uint8_t> row((size_t)b->width * 4);
    for (int y = 0; y < b->height; y++) {
        std::memcpy(row.data(), b->pixels + (int64_t)y * b->stride, row.size());
        for (int x = 0; x < b->width; x++) std::swap(row[4 * x], row[4 * x + 2]);
        std::fwrite(row.data(), 1, row.size(), f);
    }
    return std::fclose(f) == 0;
}

// The scaling side of bench/bitmap/run, one command a line:
//   source PATH   the source's RGBA bytes into a file
//   scale W H     the source scaled to W x H: seconds
//   result PATH   the last result's RGBA bytes into a file
static int serve() {
    initcolortab();
    Bitmap* src = source();
    Bitmap* d = nullptr;
    char line[4096], path[4000];
    int w, h;
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::sscanf(line, "source %3999s", path) == 1) {
            std::printf("%d\n", writeRgba(src, path) ? 1 : 0);
        } else if (std::sscanf(line, "scale %d %d", &w, &h) == 2) {
            zlkbitmapDelete(d);
            d = zlkbitmapCreate(nullptr, w, h);
            auto start = std::chrono::steady_clock::now();
            zlkbitmapScale(d, src);
            std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        } else if (std::sscanf(line, "result %3999s", path) == 1 && d) {
            std::printf("%d\n", writeRgba(d, path) ? 1 : 0);
        } else {
            return 2;
        }
        std::fflush(stdout);
    }
    zlkbitmapDelete(d);
    zlkbitmapDelete(src);
    return 0;
}

// bitmap_bench --serve: the scaling side; bitmap_bench [SECONDS]: the fill rates.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
    double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    initcolortab();
    initsystemfont();
    Bitmap* src = source();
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
