// X11 windows, cursors and input state: the per-VM X context with its lazily
// opened connection, the record behind every Window value, the window package.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

#include "memory.h"

enum WindowFlag {
    WINDOW_RESIZE_BIT = 1,
    WINDOW_NOMENU_BIT = 2,
    WINDOW_FULLSCREEN_BIT = 4,
    WINDOW_GL_BIT = 8,
    WINDOW_MAXIMIZE_BIT = 16,
};

enum WindowAtom {
    ATOM_WM_DELETE_WINDOW,
    ATOM_WM_PROTOCOLS,
    ATOM_XDND_AWARE,
    ATOM_XDND_ENTER,
    ATOM_XDND_POSITION,
    ATOM_XDND_STATUS,
    ATOM_XDND_ACTION_MOVE,
    ATOM_XDND_DROP,
    ATOM_XDND_FINISHED,
    ATOM_XDND_SELECTION,
    ATOM_PRIMARY,
    ATOM_COUNT
};

struct HwindowContext {
    Memory* memory;
    Display* display;   // NULL until a native needs the server, and again once it is lost
    int screen;
    Visual* visual;
    int depth;
    GC gc;
    int id;                 // callback registry id of windows
    uint32_t lastClick;     // ms
    int dndVersion;
    int dropX, dropY;       // root position of the last XdndPosition
    Window dropSource;      // sender of the last XdndPosition
    Atom atoms[ATOM_COUNT];

    // Not part of the language's view.
    int fd;                 // the connection's descriptor while watched, else -1
    int lost;               // the server went away: no reconnection
    int badDepthLogged;     // the root is not 32 bits per pixel (said once)
    // Told of each GLX context just before it is destroyed (the GL package).
    void (*glContextGone)(void* user, Display* display, void* glx);
    void* glUser;
};

enum WindowCallback {
    CB_CLICK,
    CB_UNCLICK,
    CB_MOUSEMOVE,
    CB_PAINT,
    CB_MOVE,
    CB_SIZE,
    CB_DESTROY,
    CB_CLOSE,
    CB_KEYDOWN,
    CB_KEYUP,
    CB_MOUSEWHEEL,
    CB_MOUSEHWHEEL,
    CB_DCLICK,
    CB_DROP,
    CB_COUNT
};

struct WindowRec {
    Display* display;
    Window window;
    GC gc;
    int flags;
    void* glx;            // GLXContext
    int generation;
    Value callbacks[CB_COUNT];

    // Not part of the language's view.
    Window parent;        // the parent of a child window, else None
};

// 0 when the display is open or could be opened, else -1.
int hwindowStartX(HwindowContext* context);
// The record of a Window value; NULL for nil or a destroyed window.
WindowRec* _windowGet(Value value);
void _windowKill(Memory* memory, void* record, int n);
// The position of window inside the ancestor stop, through at most nine levels;
// (-1, -1) when stop was not reached.
void windowXY(Display* display, Window window, Window stop, int* x, int* y);
// Unregisters and releases a window and every registered window below it, without
// callbacks; with request 0 no X request is made for them (they are gone already).
void windowForget(HwindowContext* context, Window window, int request);
// The connection was lost: stops watching it and unregisters every window.
void hwindowLost(HwindowContext* context);

int windowInit(Memory* memory);

// The X event handler: the read callback of the connection and the loop's drain.
int x11Event(int fd, void* context, int kind);
