// X11 event dispatch: events of registered windows become calls of their
// callbacks; the target side of Xdnd drops.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

#include "memory.h"

struct HwindowContext;
struct WindowRec;

// The wheel turns of one batch, delivered when the queue is empty.
struct Wheel {
    int vertical;
    int horizontal;
    Window window;   // of the last wheel event, looked up again at delivery
    int x, y;
};

int hwindowClick(HwindowContext* context, Value window, WindowRec* record, int x, int y, int button);
// Delivers the paths of the "file://" entries of the drop text to the drop callback.
int hwindowDrop(HwindowContext* context, Value window, WindowRec* record, const char* data, int64_t length);
// The paths of the drop text: the bytes after each "file://" up to the first byte
// below 32. Fills at most max entries; gives the number found.
int64_t dropPaths(const char* data, int64_t length, int64_t* starts, int64_t* lengths, int64_t max);
