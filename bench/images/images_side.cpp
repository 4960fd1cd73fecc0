// The zlk side of bench/images/run: one command a line on stdin, one answer a
// line on stdout, so that the runner can interleave it with Pillow.
//   load PATH        the file's bytes into memory
//   decode           the bytes into a bitmap as bitmapFromData does: seconds
//   png | jpg Q      the last bitmap encoded as bitmapToPng (RGB) / bitmapToJpg: seconds
//   rgb PATH         the last bitmap's red, green, blue bytes into a file
//   out PATH         the last encoded bytes into a file
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "host_bitmap.h"
#include "host_mjpeg.h"
#include "host_mpng.h"

static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main() {
    std::vector<uint8_t> input, output;
    Bitmap* bitmap = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string cmd = line.substr(0, line.find(' ')), arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        double t = now();
        if (cmd == "load") {
            std::ifstream in(arg, std::ios::binary);
            input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::printf("%zu\n", input.size());
        } else if (cmd == "decode") {
            zlkbitmapDelete(bitmap);
            t = now();
            bitmap = zlkbitmapFromImage(nullptr, input.data(), (int64_t)input.size());
            t = now() - t;
            if (!bitmap) return 1;
            std::printf("%.6f\n", t);
        } else if (cmd == "png" || cmd == "jpg") {
            int64_t n = 0;
            uint8_t* bytes = cmd == "png" ? stdmakePng(bitmap->pixels, &n, bitmap->width, bitmap->height, 0, 0)
                                          : stdmakeJpg(bitmap->pixels, bitmap->width, bitmap->height,
                                                       std::atoi(arg.c_str()), &n, 2, 1, 0, 4);
            t = now() - t;
            if (!bytes) return 1;
            output.assign(bytes, bytes + n);
            std::free(bytes);
            std::printf("%.6f\n", t);
        } else if (cmd == "rgb") {
            std::vector<uint8_t> rgb;
            rgb.reserve((size_t)bitmap->width * bitmap->height * 3);
            for (int64_t i = 0; i < (int64_t)bitmap->width * bitmap->height; i++) {
                const uint8_t* p = bitmap->pixels + 4 * i;
                rgb.insert(rgb.end(), {p[2], p[1], p[0]});
            }
            std::ofstream(arg, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), (long)rgb.size());
            std::printf("%d %d\n", bitmap->width, bitmap->height);
        } else if (cmd == "out") {
            std::ofstream(arg, std::ios::binary).write(reinterpret_cast<const char*>(output.data()), (long)output.size());
            std::printf("%zu\n", output.size());
        } else {
            return 2;
        }
        std::fflush(stdout);
    }
    zlkbitmapDelete(bitmap);
    return 0;
}
