// The C side of the GL benchmark: the same frames as gl_bench.zlk, drawn by
// calling OpenGL directly into a 64x64 GLX window, in one mode: immediate
// (glColor3f and three glVertex3f a triangle) or arrays (one glDrawArrays a
// frame). WARM frames, then FRAMES timed alone; prints their seconds and the
// checksum of the last frame's pixels.
//   gl_bench FRAMES TRIANGLES WARM MODE
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Triangle i of the frame: a small one on a 61x61 grid of positions.
static void corner(int i, int k, float* x, float* y) {
    float bx = (float)(i * 7 % 61), by = (float)(i * 13 % 61);
    *x = bx + (k == 1 ? 3.0f : 0.0f);
    *y = by + (k == 2 ? 3.0f : 0.0f);
}

// A one-pixel read waits for the frame, as the binding's glReadPixel does.
static void sync1() {
    unsigned char p[4];
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
}

static unsigned checksum() {
    static unsigned char p[64 * 64 * 4];
    glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, p);
    unsigned s = 0;
    for (int i = 0; i < 64 * 64 * 4; i++) s = (s * 31 + p[i]) & 0xFFFFF;
    return s;
}

static void setup() {
    glViewport(0, 0, 64, 64);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 64, 0, 64, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 1);
}

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[4], "immediate") && std::strcmp(argv[4], "arrays"))) {
        std::fprintf(stderr, "usage: gl_bench FRAMES TRIANGLES WARM immediate|arrays\n");
        return 2;
    }
    int frames = std::atoi(argv[1]), triangles = std::max(0, std::atoi(argv[2])), warm = std::atoi(argv[3]);
    const char* mode = argv[4];
    // The heap settings of zlk's own main: Mesa allocates and frees large
    // blocks every frame, which would otherwise be fresh pages from the
    // system each time here and not in zlk's process.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE, 24, None};
    XVisualInfo* vi = glXChooseVisual(d, DefaultScreen(d), attributes);
    if (!vi) return 1;
    XSetWindowAttributes swa = {};
    swa.colormap = XCreateColormap(d, RootWindow(d, vi->screen), vi->visual, AllocNone);
    Window w = XCreateWindow(d, RootWindow(d, vi->screen), 0, 0, 64, 64, 0, vi->depth, InputOutput, vi->visual,
                             CWColormap, &swa);
    XMapWindow(d, w);
    GLXContext glx = glXCreateContext(d, vi, nullptr, True);
    glXMakeCurrent(d, w, glx);
    setup();

    // Both sides take the positions and colours from tables made beforehand.
    std::vector<float> v((size_t)triangles * 9), c((size_t)triangles * 3);
    for (int i = 0; i < triangles; i++) {
        for (int k = 0; k < 3; k++) {
            corner(i, k, &v[(size_t)i * 9 + k * 3], &v[(size_t)i * 9 + k * 3 + 1]);
            v[(size_t)i * 9 + k * 3 + 2] = 0;
        }
        for (int k = 0; k < 3; k++) c[(size_t)i * 3 + k] = (float)(i % 3 == k);
    }
    bool immediate = std::strcmp(mode, "immediate") == 0;
    if (!immediate) {
        glColor3f(1, 1, 0);
        glVertexPointer(3, GL_FLOAT, 0, v.data());
        glEnableClientState(GL_VERTEX_ARRAY);
    }
    auto run = [&](int n) {
        for (int f = 0; f < n; f++) {
            glClear(GL_COLOR_BUFFER_BIT);
            if (immediate) {
                glBegin(GL_TRIANGLES);
                for (int i = 0; i < triangles; i++) {
                    const float* p = &v[(size_t)i * 9];
                    glColor3f(c[(size_t)i * 3], c[(size_t)i * 3 + 1], c[(size_t)i * 3 + 2]);
                    glVertex3f(p[0], p[1], p[2]);
                    glVertex3f(p[3], p[4], p[5]);
                    glVertex3f(p[6], p[7], p[8]);
                }
                glEnd();
            } else {
                glDrawArrays(GL_TRIANGLES, 0, triangles * 3);
            }
            sync1();
        }
    };
    run(warm);
    double t0 = now();
    run(frames);
    double t = now() - t0;
    std::printf("%.6f %u\n", t, checksum());
    glXMakeCurrent(d, None, nullptr);
    glXDestroyContext(d, glx);
    XCloseDisplay(d);
    return 0;
}
