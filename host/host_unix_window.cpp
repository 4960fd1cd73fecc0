/*
 * Provides the program's X11 windows, cursors and input queries. hwindowStartX connects to the
 * display on first use, installs the error handlers and puts the connection's descriptor into the
 * hook loop with x11Event as handler. Each window is a WindowRecFull wrapped in an external value.
 * finishWindow links it at the head of the context's list and registers the value in extroots
 * under the window id, which forgetOne and windowForget use to release values, descendants first.
 * _windowKill, run on release, clears the records below the window, destroys its GL context and X
 * window unless the connection is lost, and unlinks and frees the record.
 */
#include "host_unix_window.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extroots.h"
#include "host.h"
#include "host_bitmap.h"
#include "host_unix.h"
#include "host_unix_hook.h"
#include "memory.h"
#include "native.h"

// The order must follow the ATOM_ indexes, since XInternAtoms fills c->atoms entry by entry in
// this order.
static const char* atomNames[ATOM_COUNT] = {
    "WM_DELETE_WINDOW", "WM_PROTOCOLS",   "XdndAware",     "XdndEnter",     "XdndPosition", "XdndStatus",
    "XdndActionMove",   "XdndDrop",       "XdndFinished",  "XdndSelection", "PRIMARY"};

// Xlib's error handlers are process-wide and take no data of their own.
static HwindowContext* errorContext;

// Not part of WindowRec's language view: the live records, for the windows
// that die with their ancestors.
struct WindowLinks {
    WindowRec* prev;
    WindowRec* next;
};
// rec must stay the first member: full() casts a WindowRec pointer back to the whole record, which
// is valid only for records allocated as WindowRecFull in finishWindow.
struct WindowRecFull {
    WindowRec rec;
    HwindowContext* context;
    // Newest record first; the list serves descendants, recordOf and hwindowLost.
    WindowLinks links;
};
static WindowRecFull* full(WindowRec* r) { return reinterpret_cast<WindowRecFull*>(r); }

struct WindowList {
    WindowRec* head;
};
// One list per context, kept beside it.
struct HwindowContextFull {
    // context must stay first, since windowList and windowRelease cast an HwindowContext pointer
    // to this type; windowInit allocates it this way.
    HwindowContext context;
    WindowList windows;
};
static WindowList* windowList(HwindowContext* c) { return &reinterpret_cast<HwindowContextFull*>(c)->windows; }

static void forgetOne(HwindowContext* c, Window w, int request);

// ---------------------------------------------------------------- clamps

// X coordinates are 16-bit: values beyond them would wrap into other ones.
static int clampSize(int v) { return v < 1 ? 1 : v > 32767 ? 32767 : v; }
// clampPos takes 64 bits because createTopLevel adds the parent's screen position before clamping:
// x 30000 on a parent at 5000 gives 35000, stored as 32767. clampSize turns 0 or a negative size
// into 1, as X refuses zero sizes.
static int clampPos(int64_t v) { return v < -32767 ? -32767 : v > 32767 ? 32767 : (int)v; }

// ---------------------------------------------------------------- the connection

static int xError(Display*, XErrorEvent* e) {
    // Logs only; returning lets the program go on, where Xlib's default handler would end the
    // process.
    if (errorContext)
        memoryPrintf(errorContext->memory, LOG_HOST, "X11: error %d request %d.%d resource 0x%lx\n", e->error_code,
                     e->request_code, e->minor_code, e->resourceid);
    return 0;
}

// Xlib's own handler only prints; the exit handler below decides what happens.
static int xIOError(Display*) { return 0; }

// Marks the context lost and prints once; the teardown happens on the next hwindowStartX through
// hwindowLost.
static void xIOErrorExit(Display*, void* data) {
    HwindowContext* c = static_cast<HwindowContext*>(data);
    if (!c->lost) memoryPrintf(c->memory, LOG_SYSTEM, "X11: connection lost\n");
    c->lost = 1;
}

// Returns 0 with a connection and -1 without one. While lost is set, each call runs hwindowLost
// and fails, since lost is checked before display; with a live display it returns at once.
int hwindowStartX(HwindowContext* c) {
    if (!c) return -1;
    if (c->lost) {
        hwindowLost(c);
        return -1;
    }
    if (c->display) return 0;
    Memory* m = c->memory;
    memoryPrintf(m, LOG_SYSTEM, "X11: connect now\n");
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        memoryPrintf(m, LOG_SYSTEM, "X11: cannot open display\n");
        return -1;
    }
    // Set before the handlers, so every error from now on is logged in this context's memory.
    errorContext = c;
    XSetErrorHandler(xError);
    XSetIOErrorHandler(xIOError);
    XSetIOErrorExitHandler(d, xIOErrorExit, c);
    c->display = d;
    c->screen = DefaultScreen(d);
    c->visual = DefaultVisual(d, c->screen);
    c->depth = DefaultDepth(d, c->screen);
    c->gc = DefaultGC(d, c->screen);
    c->fd = ConnectionNumber(d);
    // From here the hook loop watches the connection and runs x11Event when it is readable.
    unixhookFd_create(m, c->fd, c, x11Event, HOOK_READ);
    XInternAtoms(d, const_cast<char**>(atomNames), ATOM_COUNT, False, c->atoms);
    // The Xdnd version that finishWindow writes into each window's XdndAware property.
    c->dndVersion = 4;
    return 0;
}

void hwindowLost(HwindowContext* c) {
    if (c->fd >= 0) unixhookFd_delete(c->memory, c->fd);
    c->fd = -1;
    // The window ids are collected first because forgetOne can release a record, whose kill
    // function unlinks and frees it, which would break a walk over the list itself. With request 0
    // each record's window is cleared, so no X request is sent for it.
    std::vector<Window> all;
    for (WindowRec* r = windowList(c)->head; r; r = full(r)->links.next)
        if (r->window != None) all.push_back(r->window);
    for (Window w : all) forgetOne(c, w, 0);
}

// ---------------------------------------------------------------- records

WindowRec* _windowGet(Value v) { return static_cast<WindowRec*>(valueExternal(v, _windowKill)); }

// Harmless on a record already unlinked: its links are null and, as it is not the head, nothing
// changes.
static void unlinkRecord(WindowRec* r) {
    WindowRecFull* f = full(r);
    WindowList* list = windowList(f->context);
    if (f->links.prev) full(f->links.prev)->links.next = f->links.next;
    else if (list->head == r) list->head = f->links.next;
    if (f->links.next) full(f->links.next)->links.prev = f->links.prev;
    f->links.prev = f->links.next = nullptr;
}

// Linear scan; None never matches, so records cleared to None are not found.
static WindowRec* recordOf(HwindowContext* c, Window w) {
    if (w == None) return nullptr;
    for (WindowRec* r = windowList(c)->head; r; r = full(r)->links.next)
        if (r->window == w) return r;
    return nullptr;
}

// The live records whose chain of parents reaches w.
static std::vector<Window> descendants(HwindowContext* c, Window w) {
    // Climbs each record's parent chain through the records; a parent with no live record ends the
    // chain, and 64 steps bound it. With A the parent of B and B the parent of C, the descendants
    // of A are B and C, in list order.
    std::vector<Window> found;
    for (WindowRec* r = windowList(c)->head; r; r = full(r)->links.next) {
        if (r->window == None || r->window == w) continue;
        int depth = 0;
        for (Window p = r->parent; p != None && depth < 64; depth++) {
            if (p == w) {
                found.push_back(r->window);
                break;
            }
            WindowRec* up = recordOf(c, p);
            p = up ? up->parent : None;
        }
    }
    return found;
}

// Kill function of window values, and through valueExternal their type check in _windowGet. It
// undoes finishWindow: the X resources only while the connection lives, the list link and the
// allocation in every case.
void _windowKill(Memory* m, void* pointer, int) {
    WindowRec* r = static_cast<WindowRec*>(pointer);
    HwindowContext* c = full(r)->context;
    memoryPrintf(m, LOG_DEBUG, "destroy window %x %d\n", (unsigned)(uintptr_t)r, (int)r->window);
    // The server ends the windows below with this one: nothing more is asked for them.
    if (r->window != None)
        for (Window w : descendants(c, r->window)) recordOf(c, w)->window = None;
    // The GL hook runs even when the connection is lost, and before the context is destroyed.
    if (r->glx && c->glContextGone) c->glContextGone(c->glUser, r->display, r->glx);
    if (!c->lost) {
        if (r->glx) glXDestroyContext(r->display, static_cast<GLXContext>(r->glx));
        if (r->window != None) XDestroyWindow(r->display, r->window);
        XFlush(r->display);
    }
    // Unlinking before freeing keeps the list that recordOf and descendants walk valid.
    unlinkRecord(r);
    std::free(full(r));
}

// Keeps every stored callback alive as long as the window value.
static void _windowMark(Memory* m, void* pointer) {
    WindowRec* r = static_cast<WindowRec*>(pointer);
    for (Value v : r->callbacks) memoryMark(m, v);
}

// A nonzero request keeps the window id, so _windowKill destroys the X window; 0 clears it first,
// so no request is sent for a window the server already ends or cannot reach. When no value is
// registered, only the window of a matching record is cleared.
static void forgetOne(HwindowContext* c, Window w, int request) {
    Memory* m = c->memory;
    Value v = extrootsSearch(m, c->id, (int32_t)w);
    WindowRec* r = _windowGet(v);
    extrootsRemove(m, c->id, (int32_t)w);
    if (!r) {
        if ((r = recordOf(c, w))) r->window = None;
        return;
    }
    if (!request) r->window = None;
    memoryExternalRelease(m, valueToBlock(v), 0);
}

void windowForget(HwindowContext* c, Window w, int request) {
    // Below first, so that none of them is asked for once this one is gone.
    for (Window d : descendants(c, w)) forgetOne(c, d, 0);
    // Only w itself gets request; its descendants always go with 0.
    forgetOne(c, w, request);
}

// Sums each window's position in its parent while climbing toward stop, as XGetGeometry reports
// that relative position. A window at (10, 20) inside one at (100, 50) on the root gives (110,
// 70). w equal to stop gives (0, 0); a failed query or more than nine levels gives (-1, -1).
void windowXY(Display* d, Window w, Window stop, int* x, int* y) {
    *x = 0;
    *y = 0;
    if (w == stop) return;
    for (int i = 0; i < 9; i++) {
        Window root, parent, *children = nullptr;
        unsigned int n, width, height, border, depth;
        int wx, wy;
        if (!XGetGeometry(d, w, &root, &wx, &wy, &width, &height, &border, &depth)) break;
        *x += wx;
        *y += wy;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (parent == stop) return;
        w = parent;
    }
    *x = -1;
    *y = -1;
}

// ---------------------------------------------------------------- creation

static void setHints(Display* d, Window w, int flags, int x, int y, int width, int height) {
    // With the resize or fullscreen flag, only position and gravity are hinted; otherwise min and
    // max equal the size, which fixes it. StaticGravity makes the position that of the window
    // itself rather than its frame.
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    hints->x = x;
    hints->y = y;
    hints->width = hints->min_width = hints->max_width = width;
    hints->height = hints->min_height = hints->max_height = height;
    hints->win_gravity = StaticGravity;
    if (flags & (WINDOW_RESIZE_BIT | WINDOW_FULLSCREEN_BIT)) hints->flags = PPosition | PWinGravity;
    else hints->flags = PPosition | PSize | PMinSize | PMaxSize | PWinGravity;
    XSetWMNormalHints(d, w, hints);
    XFree(hints);
}

static XVisualInfo* chooseGlVisual(HwindowContext* c) {
    // Depth buffer sizes, tried from 32 down; the first matching visual wins and the caller must
    // XFree it.
    static const int depths[] = {32, 24, 16};
    for (int depth : depths) {
        int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE, depth, None};
        XVisualInfo* vi = glXChooseVisual(c->display, c->screen, attributes);
        if (vi) return vi;
    }
    return nullptr;
}

// A GL window needs a colormap made for its visual, which may differ from the default one. Parent
// None means the root. Only StructureNotify is selected here; finishWindow sets the full event
// mask afterwards.
static Window createGlWindow(HwindowContext* c, XVisualInfo* vi, Window parent, int x, int y, int w, int h,
                             int border) {
    XSetWindowAttributes a;
    std::memset(&a, 0, sizeof a);
    Window root = RootWindow(c->display, vi->screen);
    a.colormap = XCreateColormap(c->display, root, vi->visual, AllocNone);
    a.border_pixel = 0;
    a.event_mask = StructureNotifyMask;
    return XCreateWindow(c->display, parent == None ? root : parent, x, y, (unsigned)w, (unsigned)h,
                         (unsigned)border, vi->depth, InputOutput, vi->visual,
                         CWBorderPixel | CWColormap | CWEventMask, &a);
}

static void setProtocols(HwindowContext* c, Window w, const char* title, int flags, int x, int y, int width,
                         int height) {
    XSetStandardProperties(c->display, w, title, title, None, nullptr, 0, nullptr);
    setHints(c->display, w, flags, x, y, width, height);
    // WM_DELETE_WINDOW makes the window manager send a close request instead of killing the
    // client.
    XSetWMProtocols(c->display, w, &c->atoms[ATOM_WM_DELETE_WINDOW], 1);
}

// XdndAware, the events, mapping; then the record, pushed and registered.
static Value finishWindow(Thread* th, HwindowContext* c, Window w, Window parent, int flags, XVisualInfo* vi) {
    Display* d = c->display;
    // Xlib takes format-32 property data as long values, hence the copy into a long.
    long version = c->dndVersion;
    XChangeProperty(d, w, c->atoms[ATOM_XDND_AWARE], XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&version), 1);
    // Input is selected before mapping, so the first map and Expose events reach the loop.
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                           ExposureMask | StructureNotifyMask);
    XMapWindow(d, w);
    XFlush(d);

    // calloc leaves glx, the links and the other fields zero; on failure the X window is destroyed
    // again and nil is pushed.
    WindowRecFull* f = static_cast<WindowRecFull*>(std::calloc(1, sizeof(WindowRecFull)));
    if (!f) {
        XDestroyWindow(d, w);
        XFlush(d);
        return stackPush(th, NIL);
    }
    memoryPrintf(c->memory, LOG_DEBUG, "create window %d\n", (int)w);
    WindowRec* r = &f->rec;
    r->display = d;
    r->window = w;
    r->gc = c->gc;
    r->flags = flags;
    r->parent = parent;
    for (Value& v : r->callbacks) v = NIL;
    if (vi) {
        // Direct rendering is asked for; when the context cannot be made, the window stays without
        // GL and glx stays null.
        GLXContext glx = glXCreateContext(d, vi, nullptr, True);
        if (glx) {
            glXMakeCurrent(d, w, glx);
            r->glx = glx;
        }
    }
    f->context = c;
    WindowList* list = windowList(c);
    f->links.next = list->head;
    if (list->head) full(list->head)->links.prev = r;
    list->head = r;
    Value v = stackPushExternal(th, r, _windowKill, _windowMark);
    if (v == NIL) return v;   // the stack is full; the collector frees nothing it never held
    // The window id, cast to 32 bits, is the key forgetOne uses to get from an X window back to
    // this value.
    extrootsRegister(th, c->id, (int32_t)w);
    return v;
}

// A top-level window, or with a parent a popup placed relative to it; the
// arguments end with (x, y, width, height, flags, title).
static int createTopLevel(Thread* th, HwindowContext* c, WindowRec* parent, int nargs) {
    // Arguments are counted from the top: title at 0, flags 1, height 2, width 3, y 4, x 5;
    // windowCreatePopup's parent lies below them at 6.
    int x = valueToInt(stackGet(th, 5)), y = valueToInt(stackGet(th, 4));
    int width = valueToInt(stackGet(th, 3)), height = valueToInt(stackGet(th, 2));
    int flags = valueToInt(stackGet(th, 1));
    Block* text = valueBinary(stackGet(th, 0));
    // When valueBinary gives no block, a fixed default title is used.
    const char* title = text ? binaryBytes(text) : "Zelk";
    Display* d = c->display;
    Window root = RootWindow(d, c->screen);
    // A 64-bit sum, so adding the parent's offset cannot overflow before clampPos.
    int64_t ax = x, ay = y;
    if (parent) {
        int px, py;
        windowXY(d, parent->window, root, &px, &py);
        ax += px;
        ay += py;
    }
    XVisualInfo* vi = (flags & WINDOW_GL_BIT) ? chooseGlVisual(c) : nullptr;
    if (!parent) {
        std::printf("win %d %d flag %d\n", x, y, flags);
        std::printf("visual=%d\n", vi ? (int)vi->visualid : 0);
        std::fflush(stdout);
    }
    int cx = clampPos(ax), cy = clampPos(ay), cw = clampSize(width), ch = clampSize(height);
    Window w;
    // Popups are placed on the root, not inside the parent, and tied to it by the transient hint.
    // A non-GL popup asks for save-under so the server can restore what it covered. GL windows,
    // popup or not, go through createGlWindow on the root.
    if (vi) {
        w = createGlWindow(c, vi, None, cx, cy, cw, ch, 1);
    } else if (!parent) {
        w = XCreateSimpleWindow(d, root, cx, cy, (unsigned)cw, (unsigned)ch, 1, WhitePixel(d, c->screen),
                                BlackPixel(d, c->screen));
    } else {
        XSetWindowAttributes a;
        std::memset(&a, 0, sizeof a);
        a.save_under = True;
        a.override_redirect = False;
        w = XCreateWindow(d, root, cx, cy, (unsigned)cw, (unsigned)ch, 1, CopyFromParent, InputOutput,
                          CopyFromParent, CWSaveUnder | CWOverrideRedirect, &a);
    }
    setProtocols(c, w, title, flags, cx, cy, cw, ch);
    if (parent) XSetTransientForHint(d, w, parent->window);
    // finishWindow pushes the window value or nil, which becomes the result in place of the nargs
    // arguments.
    finishWindow(th, c, w, None, flags, vi);
    if (vi) XFree(vi);
    return stackResultTop(th, nargs);
}

static int windowCreate(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    // ERR_MEMORY here also stands for a display that cannot be opened.
    if (hwindowStartX(c)) return ERR_MEMORY;
    return createTopLevel(th, c, nullptr, 6);
}

static int windowCreatePopup(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    // The parent is checked before connecting, so a nil parent gives nil without touching the
    // display.
    WindowRec* parent = _windowGet(stackGet(th, 6));
    if (!parent) return stackResult(th, 7, NIL);
    if (hwindowStartX(c)) return ERR_MEMORY;
    return createTopLevel(th, c, parent, 7);
}

// Unlike a top-level window, a child is an X subwindow of the parent with no border, title, hints
// or protocols. Its record keeps parent->window, so descendants and windowForget reach it.
static int windowCreateChild(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    WindowRec* parent = _windowGet(stackGet(th, 5));
    if (!parent) return stackResult(th, 6, NIL);
    if (hwindowStartX(c)) return ERR_MEMORY;
    int x = valueToInt(stackGet(th, 4)), y = valueToInt(stackGet(th, 3));
    int width = valueToInt(stackGet(th, 2)), height = valueToInt(stackGet(th, 1));
    int flags = valueToInt(stackGet(th, 0));
    XVisualInfo* vi = nullptr;
    if (flags & WINDOW_GL_BIT) {
        vi = chooseGlVisual(c);
        std::printf("win %d %d flag %d\n", x, y, flags);
        std::printf("visual=%d\n", vi ? (int)vi->visualid : 0);
        std::fflush(stdout);
    }
    int cx = clampPos(x), cy = clampPos(y), cw = clampSize(width), ch = clampSize(height);
    Window w;
    if (vi) w = createGlWindow(c, vi, parent->window, cx, cy, cw, ch, 0);
    else
        w = XCreateWindow(c->display, parent->window, cx, cy, (unsigned)cw, (unsigned)ch, 0, CopyFromParent,
                          InputOutput, CopyFromParent, 0, nullptr);
    finishWindow(th, c, w, parent->window, flags, vi);
    if (vi) XFree(vi);
    return stackResultTop(th, 6);
}

static int windowDestroy(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    WindowRec* r = _windowGet(stackGet(th, 0));
    // With request 1, _windowKill destroys this window's X window, after the records of its
    // descendants were released without requests. No destroy callback is called here.
    if (r) windowForget(c, r->window, 1);
    return 0;
}

// ---------------------------------------------------------------- geometry

// The width or height from the server; nil for a nil or destroyed window.
static int windowSize(Thread* th, bool wantHeight) {
    // A nil value, or a window cleared to None that makes XGetGeometry fail, gives nil; the X
    // error is only logged by xError.
    WindowRec* r = _windowGet(stackGet(th, 0));
    Window root;
    int x, y;
    unsigned int w, h, border, depth;
    if (!r || !XGetGeometry(r->display, r->window, &root, &x, &y, &w, &h, &border, &depth))
        return stackResult(th, 1, NIL);
    return stackResult(th, 1, valueFromInt((int)(wantHeight ? h : w)));
}

static int windowW(Thread* th, void*) { return windowSize(th, false); }
static int windowH(Thread* th, void*) { return windowSize(th, true); }

static int screenXY(Thread* th, HwindowContext* c, bool wantY) {
    WindowRec* r = _windowGet(stackGet(th, 0));
    if (!r) return stackResult(th, 1, NIL);
    int x, y;
    // Relative to the root; -1 for windows more than nine levels deep, as in windowXY.
    windowXY(r->display, r->window, RootWindow(r->display, c->screen), &x, &y);
    return stackResult(th, 1, valueFromInt(wantY ? y : x));
}

static int windowX(Thread* th, void* user) { return screenXY(th, static_cast<HwindowContext*>(user), false); }
static int windowY(Thread* th, void* user) { return screenXY(th, static_cast<HwindowContext*>(user), true); }

static int windowSetPlacement(Thread* th, void*) {
    WindowRec* r = _windowGet(stackGet(th, 4));
    if (r) {
        int x = clampPos(valueToInt(stackGet(th, 3))), y = clampPos(valueToInt(stackGet(th, 2)));
        int w = clampSize(valueToInt(stackGet(th, 1))), h = clampSize(valueToInt(stackGet(th, 0)));
        // Hints come first: for a fixed-size window min and max still hold the old size, so the
        // window manager could refuse the new one.
        setHints(r->display, r->window, r->flags, x, y, w, h);
        XMoveResizeWindow(r->display, r->window, x, y, (unsigned)w, (unsigned)h);
        XFlush(r->display);
    }
    // Drops the four numbers, so the window argument is the result.
    return stackDrop(th, 4);
}

static int windowSetName(Thread* th, void*) {
    WindowRec* r = _windowGet(stackGet(th, 1));
    Block* text = valueBinary(stackGet(th, 0));
    if (r && text) {
        XStoreName(r->display, r->window, binaryBytes(text));
        XSetIconName(r->display, r->window, binaryBytes(text));
        XFlush(r->display);
    }
    // Only the title is dropped; the window is the result.
    return stackDrop(th, 1);
}

static int windowFocus(Thread* th, void*) {
    WindowRec* r = _windowGet(stackGet(th, 0));
    if (r) {
        // RevertToNone: when the window becomes unviewable, the focus goes to no window.
        XSetInputFocus(r->display, r->window, RevertToNone, CurrentTime);
        XFlush(r->display);
    }
    return 0;
}

// Leaves its argument as the result.
static int windowShowHide(Thread*, void*) { return 0; }

// ---------------------------------------------------------------- callback setters

template <int SLOT>
static int windowCb(Thread* th, void*) {
    // SLOT is the CB_ index each table row gives. A nil callback is stored as is. The new function
    // is marked as it is stored, besides _windowMark in later marking.
    WindowRec* r = _windowGet(stackGet(th, 1));
    if (r) {
        Value fn = stackGet(th, 0);
        r->callbacks[SLOT] = fn;
        memoryMark(th->memory, fn);
    }
    return stackDrop(th, 1);
}

// ---------------------------------------------------------------- cursors and input

struct CursorRec {
    // The context's lost flag decides whether XFreeCursor may still be sent.
    Cursor cursor;
    Display* display;
    HwindowContext* context;
};

static void cursorForget(Memory* m, void* pointer, int) {
    CursorRec* r = static_cast<CursorRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "Forget cursor %d\n", (int)(uint32_t)(uintptr_t)r);
    if (!r->context->lost) XFreeCursor(r->display, r->cursor);
    std::free(r);
}

static int cursorCreate(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    Bitmap* b = _bitmapGet(stackGet(th, 2));
    // Only 32 x 32 bitmaps; the check comes before hwindowStartX, so a wrong bitmap needs no
    // connection.
    if (!b || b->width != 32 || b->height != 32) return stackResult(th, 3, NIL);
    int hx = valueToInt(stackGet(th, 1)), hy = valueToInt(stackGet(th, 0));
    hx = hx < 0 ? 0 : hx > 31 ? 31 : hx;
    hy = hy < 0 ? 0 : hy > 31 ? 31 : hy;
    // One bit per pixel, 4 bytes per row, least significant bit first as XCreateBitmapFromData
    // reads it: pixel x 10, y 2 sets bit 2 of byte 9. A non-zero byte 0 of a pixel sets its mask
    // bit, a non-zero byte 2 its source bit.
    char mask[128] = {0}, source[128] = {0};
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            const uint8_t* p = b->pixels + y * b->stride + x * 4;
            if (p[0]) mask[y * 4 + x / 8] |= (char)(1 << (x % 8));
            if (p[2]) source[y * 4 + x / 8] |= (char)(1 << (x % 8));
        }
    }
    if (hwindowStartX(c)) return ERR_MEMORY;
    Display* d = c->display;
    Window root = RootWindow(d, c->screen);
    Pixmap sp = XCreateBitmapFromData(d, root, source, 32, 32);
    Pixmap mp = XCreateBitmapFromData(d, root, mask, 32, 32);
    // The cursor colours are the RGB values of the screen's white and black pixels, filled in by
    // XQueryColor.
    XColor fg, bg;
    std::memset(&fg, 0, sizeof fg);
    std::memset(&bg, 0, sizeof bg);
    fg.pixel = WhitePixel(d, c->screen);
    bg.pixel = BlackPixel(d, c->screen);
    XQueryColor(d, DefaultColormap(d, c->screen), &fg);
    XQueryColor(d, DefaultColormap(d, c->screen), &bg);
    Cursor cursor = XCreatePixmapCursor(d, sp, mp, &fg, &bg, (unsigned)hx, (unsigned)hy);
    // The server keeps its own copy for the cursor, so the pixmaps can be freed at once.
    XFreePixmap(d, sp);
    XFreePixmap(d, mp);
    CursorRec* r = static_cast<CursorRec*>(std::malloc(sizeof(CursorRec)));
    if (!r) {
        XFreeCursor(d, cursor);
        return stackResult(th, 3, NIL);
    }
    r->cursor = cursor;
    r->display = d;
    r->context = c;
    // No mark function: a cursor holds no values.
    stackPushExternal(th, r, cursorForget, nullptr);
    return stackResultTop(th, 3);
}

static int cursorSet(Thread* th, void*) {
    WindowRec* w = _windowGet(stackGet(th, 1));
    // A value that is not a cursor gives null, and the window then falls back to its parent's
    // cursor.
    CursorRec* r = static_cast<CursorRec*>(valueExternal(stackGet(th, 0), cursorForget));
    if (w) {
        if (r) XDefineCursor(w->display, w->window, r->cursor);
        else XUndefineCursor(w->display, w->window);
        XFlush(w->display);
    }
    return stackDrop(th, 1);
}

static int cursorDestroy(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (valueExternal(v, cursorForget)) memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return 0;
}

// Builds a two-entry table of ints and makes it the result in place of nargs arguments; every
// caller here passes none.
static int pair(Thread* th, int nargs, int a, int b) {
    stackPush(th, valueFromInt(a));
    stackPush(th, valueFromInt(b));
    stackDeftab(th, 2);
    return stackResultTop(th, nargs);
}

static int cursorSize(Thread* th, void*) { return pair(th, 0, 64, 64); }

static int screenSize(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    if (hwindowStartX(c)) return ERR_MEMORY;
    return pair(th, 0, DisplayWidth(c->display, c->screen), DisplayHeight(c->display, c->screen));
}

// The outputs are zeroed first, so they hold defined values whatever the call fills in;
// coordinates are relative to the root.
static bool queryPointer(HwindowContext* c, int* x, int* y, unsigned* mask) {
    Window root, child;
    int wx, wy;
    *x = *y = 0;
    *mask = 0;
    return XQueryPointer(c->display, RootWindow(c->display, c->screen), &root, &child, x, y, &wx, &wy, mask);
}

static int keyboardState(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    if (hwindowStartX(c)) return ERR_MEMORY;
    int x, y;
    unsigned mask;
    queryPointer(c, &x, &y, &mask);
    // Bits as in the KS_ constants: Shift 1, Alt 2, Control 4, Meta 8, so Shift with Control gives
    // 5.
    int k = 0;
    if (mask & ShiftMask) k |= 1;
    if (mask & ControlMask) k |= 4;
    if (mask & Mod1Mask) k |= 2;
    if (mask & Mod2Mask) k |= 8;
    return stackResult(th, 0, valueFromInt(k));
}

static int mousePosition(Thread* th, void* user) {
    HwindowContext* c = static_cast<HwindowContext*>(user);
    if (hwindowStartX(c)) return ERR_MEMORY;
    int x, y;
    unsigned mask;
    queryPointer(c, &x, &y, &mask);
    return pair(th, 0, x, y);
}

// Natives of other desktops.
static int givesNil(Thread* th, int nargs) { return stackResult(th, nargs, NIL); }
// Stub natives: joystick replaces its one argument with nil, nil0 pushes nil, itself leaves its
// argument, keyboardHeight gives 0 and powerCb replaces its two functions with 0.
static int joystick(Thread* th, void*) { return givesNil(th, 1); }
static int nil0(Thread* th, void*) { return givesNil(th, 0); }
static int itself(Thread*, void*) { return 0; }
static int keyboardHeight(Thread* th, void*) { return stackResult(th, 0, valueFromInt(0)); }
static int powerCb(Thread* th, void*) { return stackResult(th, 2, valueFromInt(0)); }

// ---------------------------------------------------------------- the table

#define CB(args) "fun[Window fun[Window" args "]I]Window"
// One row per native, in registration order.
static constexpr NativeRow windowrows[] = {
    {"windowCreate", windowCreate, 6, "fun[I I I I I S]Window",
     "(x, y, w, h, flags, title): a registered top-level window, titled \"Zelk\" for a nil title; ends the run when no X display opens"},
    {"windowDestroy", windowDestroy, 1, "fun[Window]Window",
     "(window): destroys the window without its destroy callback; the argument (nil for nil)"},
    {"windowCbClick", windowCb<CB_CLICK>, 2, CB(" I I I"),
     "(window, callback): sets the click callback, called with (window, x, y, button) on a press of button 0 left, 1 right, 2 middle; window (nil for nil)"},
    {"windowCbDclick", windowCb<CB_DCLICK>, 2, CB(" I I I"),
     "(window, callback): sets the dclick callback, called with (window, x, y, button) instead of click on a press within 500 ms of the previous one; window (nil for nil)"},
    {"windowCbUnclick", windowCb<CB_UNCLICK>, 2, CB(" I I I"),
     "(window, callback): sets the unclick callback, called with (window, x, y, button) on a button release; window (nil for nil)"},
    {"windowCbMousemove", windowCb<CB_MOUSEMOVE>, 2, CB(" I I"),
     "(window, callback): sets the mousemove callback, called with (window, x, y) on pointer motion; window (nil for nil)"},
    {"windowCbPaint", windowCb<CB_PAINT>, 2, CB(""),
     "(window, callback): sets the paint callback, called with (window) when the window must be redrawn; window (nil for nil)"},
    {"windowCbMove", windowCb<CB_MOVE>, 2, CB(" I I"),
     "(window, callback): sets the move callback, called with (window, x, y) when the window moved inside its parent; window (nil for nil)"},
    {"windowCbSize", windowCb<CB_SIZE>, 2, CB(" I I"),
     "(window, callback): sets the size callback, called with (window, width, height) when the window was resized; window (nil for nil)"},
    {"windowW", windowW, 1, "fun[Window]I", "(window): the width in pixels; nil for nil or destroyed"},
    {"windowH", windowH, 1, "fun[Window]I", "(window): the height in pixels; nil for nil or destroyed"},
    {"windowSetPlacement", windowSetPlacement, 5, "fun[Window I I I I]Window",
     "(window, x, y, w, h): moves and resizes the window; window (nil for nil)"},
    {"windowX", windowX, 1, "fun[Window]I",
     "(window): x on the screen, -1 when over nine levels deep; nil for nil or destroyed"},
    {"windowY", windowY, 1, "fun[Window]I",
     "(window): y on the screen, -1 when over nine levels deep; nil for nil or destroyed"},
    {"windowCbDestroy", windowCb<CB_DESTROY>, 2, CB(""),
     "(window, callback): sets the destroy callback, called with (window) after the close protocol destroyed it; window (nil for nil)"},
    {"windowCbClose", windowCb<CB_CLOSE>, 2, CB(""),
     "(window, callback): sets the close callback, called with (window) when asked to close: a non-zero result keeps the window; window (nil for nil)"},
    {"WINDOW_NORMAL", 0, NATIVE_CONST, "I", "window flag 0: a size the window manager may not change"},
    {"WINDOW_RESIZE", 1, NATIVE_CONST, "I", "window flag 1: the window manager may resize the window"},
    {"WINDOW_NOMENU", 2, NATIVE_CONST, "I", "window flag 2: kept, no effect"},
    {"WINDOW_NOMENU_RESIZE", 3, NATIVE_CONST, "I", "window flag 3: resizable, as WINDOW_RESIZE"},
    {"windowCreatePopup", windowCreatePopup, 7, "fun[Window I I I I I S]Window",
     "(parent, x, y, w, h, flags, title): a popup at (x, y) from the parent; nil for a nil or destroyed parent; ends the run when no X display opens"},
    {"windowCreateChild", windowCreateChild, 6, "fun[Window I I I I I]Window",
     "(parent, x, y, w, h, flags): a child window inside the parent; nil for a nil or destroyed parent; ends the run when no X display opens"},
    {"CHILD_NORMAL", 0, NATIVE_CONST, "I", "child window flag 0: no option"},
    {"CHILD_BORDER", 4, NATIVE_CONST, "I", "child window flag 4: free size hints, as WINDOW_RESIZE"},
    {"windowShow", windowShowHide, 1, "fun[Window]Window", "(window): no effect; the argument (nil for nil)"},
    {"windowHide", windowShowHide, 1, "fun[Window]Window", "(window): no effect; the argument (nil for nil)"},
    {"windowCbKeydown", windowCb<CB_KEYDOWN>, 2, CB(" I"),
     "(window, callback): sets the keydown callback, called with (window, key) on a key press: the character (signed byte) or the keysym; window (nil for nil)"},
    {"windowCbKeyup", windowCb<CB_KEYUP>, 2, CB(" I"),
     "(window, callback): sets the keyup callback, called with (window, key) on a key release: the character (signed byte) or the keysym; window (nil for nil)"},
    {"XK_Caps_Lock", XK_Caps_Lock, NATIVE_CONST, "I", "key code of Caps Lock"},
    {"XK_F12", XK_F12, NATIVE_CONST, "I", "key code of F12"},
    {"XK_F11", XK_F11, NATIVE_CONST, "I", "key code of F11"},
    {"XK_F10", XK_F10, NATIVE_CONST, "I", "key code of F10"},
    {"XK_F9", XK_F9, NATIVE_CONST, "I", "key code of F9"},
    {"XK_F8", XK_F8, NATIVE_CONST, "I", "key code of F8"},
    {"XK_F7", XK_F7, NATIVE_CONST, "I", "key code of F7"},
    {"XK_F6", XK_F6, NATIVE_CONST, "I", "key code of F6"},
    {"XK_F5", XK_F5, NATIVE_CONST, "I", "key code of F5"},
    {"XK_F4", XK_F4, NATIVE_CONST, "I", "key code of F4"},
    {"XK_F3", XK_F3, NATIVE_CONST, "I", "key code of F3"},
    {"XK_F2", XK_F2, NATIVE_CONST, "I", "key code of F2"},
    {"XK_F1", XK_F1, NATIVE_CONST, "I", "key code of F1"},
    {"XK_Num_Lock", XK_Num_Lock, NATIVE_CONST, "I", "key code of Num Lock"},
    {"XK_Insert", XK_Insert, NATIVE_CONST, "I", "key code of Insert (and Help)"},
    {"XK_End", XK_End, NATIVE_CONST, "I", "key code of End"},
    {"XK_Page_Down", XK_Page_Down, NATIVE_CONST, "I", "key code of Page Down"},
    {"XK_Next", XK_Next, NATIVE_CONST, "I", "key code of Page Down, as XK_Page_Down"},
    {"XK_Page_Up", XK_Page_Up, NATIVE_CONST, "I", "key code of Page Up"},
    {"XK_Prior", XK_Prior, NATIVE_CONST, "I", "key code of Page Up, as XK_Page_Up"},
    {"XK_Down", XK_Down, NATIVE_CONST, "I", "key code of arrow down"},
    {"XK_Right", XK_Right, NATIVE_CONST, "I", "key code of arrow right"},
    {"XK_Up", XK_Up, NATIVE_CONST, "I", "key code of arrow up"},
    {"XK_Left", XK_Left, NATIVE_CONST, "I", "key code of arrow left"},
    {"XK_Home", XK_Home, NATIVE_CONST, "I", "key code of Home"},
    {"XK_Delete", XK_Delete, NATIVE_CONST, "I", "key code of Delete (and the DEL character)"},
    {"XK_Sys_Req", XK_Sys_Req, NATIVE_CONST, "I", "key code of Sys Req"},
    {"XK_Scroll_Lock", XK_Scroll_Lock, NATIVE_CONST, "I", "key code of Scroll Lock"},
    {"XK_Pause", XK_Pause, NATIVE_CONST, "I", "key code of Pause"},
    {"windowFocus", windowFocus, 1, "fun[Window]Window", "(window): gives the window the keyboard focus; the argument (nil for nil)"},
    {"KS_Shift", 1, NATIVE_CONST, "I", "keyboardState bit: Shift down"},
    {"KS_Alt", 2, NATIVE_CONST, "I", "keyboardState bit: Alt (Mod1) down"},
    {"KS_Control", 4, NATIVE_CONST, "I", "keyboardState bit: Control down"},
    {"KS_Meta", 8, NATIVE_CONST, "I", "keyboardState bit: Meta (Mod2) down"},
    {"keyboardState", keyboardState, 0, "fun[]I",
     "(): the KS_ bits of the modifiers held down; ends the run when no X display opens; never nil"},
    {"mousePosition", mousePosition, 0, "fun[][I I]",
     "(): [x y] of the pointer on the screen; ends the run when no X display opens; never nil"},
    {"windowCbMousewheel", windowCb<CB_MOUSEWHEEL>, 2, CB(" I I I I"),
     "(window, callback): sets the mousewheel callback, called with (window, notches, 0, x, y) once per event batch with the vertical wheel notches summed, up positive; window (nil for nil)"},
    {"windowCbMousehwheel", windowCb<CB_MOUSEHWHEEL>, 2, CB(" I I I I"),
     "(window, callback): sets the mousehwheel callback, called with (window, notches, 0, x, y) once per event batch with the horizontal wheel notches summed; window (nil for nil)"},
    {"screenSize", screenSize, 0, "fun[][I I]",
     "(): [width height] of the screen in pixels; ends the run when no X display opens; never nil"},
    {"WINDOW_FULLSCREEN", 4, NATIVE_CONST, "I", "window flag 4: resizable, as WINDOW_RESIZE; no full screen"},
    {"WINDOW_MAXIMIZE", 16, NATIVE_CONST, "I", "window flag 16: kept, no effect"},
    {nullptr, 0, NATIVE_TYPE, "Cursor", "a mouse cursor"},
    {"cursorSize", cursorSize, 0, "fun[][I I]", "(): [64 64]; never nil"},
    {"cursorCreate", cursorCreate, 3, "fun[Bitmap I I]Cursor",
     "(bmp, hotx, hoty): a cursor from a 32 x 32 bitmap, blue 0 transparent, red non-zero white, else black; nil for any other bitmap; ends the run when no X display opens"},
    {"cursorSet", cursorSet, 2, "fun[Window Cursor]Window",
     "(window, cursor): shows cursor in the window, the default one for nil or released; window"},
    {"cursorDestroy", cursorDestroy, 1, "fun[Cursor]Cursor", "(cursor): releases the cursor; the argument (nil for nil)"},
    {"WINDOW_GL", 8, NATIVE_CONST, "I", "window flag 8: the window gets an OpenGL context"},
    {"windowSetName", windowSetName, 2, "fun[Window S]Window",
     "(window, title): sets the window and icon titles, nothing for a nil title; window"},
    {"cursorShow", itself, 1, "fun[I]I", "(show): no effect; the argument (nil for nil)"},
    {"joystick", joystick, 1, "fun[I][I I I I]", "(index): no joystick here; nil"},
    {"orientationGet", nil0, 0, "fun[]I", "(): no orientation sensor here; nil"},
    {"accelerometerSet", itself, 1, "fun[F]F", "(rate): no accelerometer here; the argument (nil for nil)"},
    {"accelerometerGet", nil0, 0, "fun[][F F F]", "(): no accelerometer here; nil"},
    {"accelerometerGetRel", nil0, 0, "fun[][F F F]", "(): no accelerometer here; nil"},
    {"keyboardShow", nil0, 0, "fun[]I", "(): no on-screen keyboard here; nil"},
    {"keyboardHide", nil0, 0, "fun[]I", "(): no on-screen keyboard here; nil"},
    {"multitouchGet", nil0, 0, "fun[]list[I I]", "(): no touch screen here; nil"},
    {"windowCbDrop", windowCb<CB_DROP>, 2, CB(" I I list S"),
     "(window, callback): sets the drop callback, called with (window, x, y, paths) when files are dropped on it; window (nil for nil)"},
    {"powerCb", powerCb, 2, "fun[fun[]I fun[]I]I",
     "(suspend, resume): no power events here, the functions are not kept; 0, never nil"},
    {"keyboardHeight", keyboardHeight, 0, "fun[]I", "(): no on-screen keyboard here; 0, never nil"},
};
#undef CB
// The row count is checked at compile time; adding or removing a row means changing this number.
static_assert(std::size(windowrows) == 88);

// Clearing errorContext keeps xError from logging into a freed context; c is the first member of
// the full block, so freeing that block frees both.
static void windowRelease(void* data) {
    HwindowContext* c = static_cast<HwindowContext*>(data);
    if (errorContext == c) errorContext = nullptr;
    std::free(reinterpret_cast<HwindowContextFull*>(c));
}

// Lets the host run the X event handler outside the hook, with zero for descriptor and flags.
static void drainX(HwindowContext* c) { x11Event(0, c, 0); }

int windowInit(Memory* m) {
    // calloc leaves display null and lost 0, so the first use connects, and leaves the window list
    // empty; fd -1 tells hwindowLost there is no hook to delete.
    HwindowContextFull* f = static_cast<HwindowContextFull*>(std::calloc(1, sizeof(HwindowContextFull)));
    if (!f || !m->host) {
        std::free(f);
        return ERR_MEMORY;
    }
    HwindowContext* c = &f->context;
    c->memory = m;
    // lastClick starts at the current hook time, as the base for telling a double click.
    c->lastClick = unixhookTime(m);
    c->id = extrootsGetavailableid(m);
    c->fd = -1;
    int k = memoryAddNativeTable(m, windowrows, c);
    // When adding the package fails, only its code is returned and the host gets no hwindow or
    // xevents.
    if ((k = hostAddPackage(m, k, windowRelease, c))) return k;
    m->host->hwindow = c;
    m->host->xevents = drainX;
    return 0;
}
