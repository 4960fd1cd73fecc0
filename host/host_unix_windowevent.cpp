// Before Xlib, whose macros (None, Success) would rewrite its names.
#include "interpreter.h"

#include "host_unix_windowevent.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extroots.h"
#include "host.h"
#include "host_unix.h"
#include "host_unix_window.h"
#include "memory.h"

// The longest drop text read, in 32-bit units: a source cannot make us take more.
constexpr long DROP_MAX_LONGS = 1L << 22;

// Finds the window's record by its X id among the values registered under the windows' registry
// id; a destroyed window's value is still found but has no record, so both the record and *value
// come back empty (NULL and NIL) and callers skip the event.
static WindowRec* lookup(HwindowContext* c, Window w, Value* value) {
    Value v = extrootsSearch(c->memory, c->id, (int32_t)w);
    WindowRec* r = _windowGet(v);
    *value = r ? v : NIL;
    return r;
}

// Runs the function on top of the stack with the nargs values below it, all
// pushed from depth; gives the callback's error code and its result in *out.
static int callBack(Thread* th, int depth, int nargs, Value* out) {
    *out = NIL;
    // The stack must hold exactly the nargs values and the function pushed from depth; if any push
    // did not land, everything above depth is dropped and ERR_MEMORY is returned without calling
    // anything.
    if (th->top != depth + nargs + 1) {
        stackDrop(th, th->top - depth);
        return ERR_MEMORY;
    }
    return interpreterCallback(th, nargs, out);
}

// Calls the window's callback with the integer arguments, when it is set.
static void callWindow(HwindowContext* c, Value win, WindowRec* r, int slot, int n, const int* args) {
    // An unset callback costs nothing: nothing is pushed, so the stack is left as it was.
    Value fn = r->callbacks[slot];
    if (fn == NIL) return;
    Thread* th = c->memory->current;
    int depth = th->top;
    stackPush(th, win);
    // Stack order is window, args in order, then the function, so the callee sees n + 1 arguments
    // with the window first; callBack checks that all n + 2 pushes landed.
    for (int i = 0; i < n; i++) stackPush(th, valueFromInt(args[i]));
    stackPush(th, fn);
    Value out;
    callBack(th, depth, n + 1, &out);
}

// Builds a 32-bit-format ClientMessage with five longs, as the Xdnd messages need, and flushes it
// at once so the drag source gets the answer now rather than at the next flush of the event loop.
static void sendClient(HwindowContext* c, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.display = c->display;
    e.xclient.window = to;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(c->display, to, False, NoEventMask, &e);
    XFlush(c->display);
}

int hwindowClick(HwindowContext* c, Value win, WindowRec* r, int x, int y, int button) {
    // The interval since the previous click of any window decides between a double click (at most
    // 499 ms) and a single one; lastClick is updated on every click, so a third quick click is
    // again a double click.
    uint32_t now = unixhookTime(c->memory);
    int32_t d = timeUntil(now, c->lastClick);
    c->lastClick = now;
    int args[3] = {x, y, button};
    callWindow(c, win, r, d <= 499 ? CB_DCLICK : CB_CLICK, 3, args);
    return 0;
}

int64_t dropPaths(const char* data, int64_t length, int64_t* starts, int64_t* lengths, int64_t max) {
    static const char prefix[] = "file://";
    const int64_t k = sizeof prefix - 1;
    int64_t n = 0;
    int64_t i = 0;
    while (i + k <= length) {
        const void* hit = memmem(data + i, (size_t)(length - i), prefix, (size_t)k);
        if (!hit) break;
        int64_t start = static_cast<const char*>(hit) - data + k;
        int64_t end = start;
        while (end < length && (unsigned char)data[end] >= 32) end++;
        if (n < max) {
            starts[n] = start;
            lengths[n] = end - start;
        }
        n++;
        i = end;
    }
    return n;
}

int hwindowDrop(HwindowContext* c, Value win, WindowRec* r, const char* data, int64_t length) {
    // Without a drop callback the text is not even scanned.
    if (r->callbacks[CB_DROP] == NIL) return 0;
    int64_t count = dropPaths(data, length, nullptr, nullptr, 0);
    if (!count) return 0;
    // One allocation holds both arrays: starts in the first count entries, lengths in the next
    // count.
    int64_t* starts = static_cast<int64_t*>(std::malloc((size_t)count * 2 * sizeof(int64_t)));
    if (!starts) return 0;
    int64_t* lengths = starts + count;
    dropPaths(data, length, starts, lengths, count);
    int wx, wy;
    // dropX and dropY are root coordinates, so the window's own root position is subtracted.
    // Example: drop at (300, 200), window at (100, 50), callback gets (200, 150).
    windowXY(r->display, r->window, RootWindow(r->display, DefaultScreen(r->display)), &wx, &wy);
    Thread* th = c->memory->current;
    int depth = th->top;
    stackPush(th, win);
    stackPush(th, valueFromInt(c->dropX - wx));
    stackPush(th, valueFromInt(c->dropY - wy));
    for (int64_t i = 0; i < count; i++) stackPushbinary(th, data + starts[i], lengths[i]);
    // NIL ends the list; each stackDeftab(th, 2) pairs the path below the top with the tail on
    // top, so the list is built from the last path back to the first and leaves one value as the
    // fourth argument.
    stackPush(th, NIL);
    for (int64_t i = 0; i < count; i++) stackDeftab(th, 2);   // [path tail], from the last path
    std::free(starts);
    stackPush(th, r->callbacks[CB_DROP]);
    Value out;
    callBack(th, depth, 4, &out);
    return 0;
}

static void keyEvent(HwindowContext* c, Value win, WindowRec* r, XKeyEvent* e) {
    // 0xFF marks "no byte produced"; in that case, and for a NUL byte, the key is reported by the
    // low 16 bits of its keysym instead.
    unsigned char buffer[1] = {0xFF};
    KeySym keysym = 0;
    XLookupString(e, reinterpret_cast<char*>(buffer), 1, &keysym, nullptr);
    int code = (signed char)buffer[0];
    if (buffer[0] == 0 || buffer[0] == 0xFF) code = (int)(keysym & 0xFFFF);
    // DEL (127) is reported as 0xFFFF, the low 16 bits of the XK_Delete keysym, so the Delete key
    // gives one code either way; XK_Help is reported as XK_Insert.
    if (code == 127) code = 0xFFFF;
    if (code == 0xFF6A) code = 0xFF63;
    callWindow(c, win, r, e->type == KeyPress ? CB_KEYDOWN : CB_KEYUP, 1, &code);
}

// X buttons 1 (left), 3 (right) and 2 (middle) become 0, 1 and 2.
static int mapButton(unsigned b) { return b == 1 ? 0 : b == 3 ? 1 : 2; }

// The close protocol: the close callback decides; then the window and the
// windows below it go, and the destroy callback hears of it.
static void closeEvent(HwindowContext* c, Window xid, Value win, WindowRec* r) {
    Thread* th = c->memory->current;
    Value fn = r->callbacks[CB_CLOSE];
    if (fn != NIL) {
        int depth = th->top;
        stackPush(th, win);
        stackPush(th, fn);
        Value out;
        int k = callBack(th, depth, 1, &out);
        // A successful close callback whose result, shifted past its lowest bit, is non-zero keeps
        // the window open; an error or a zero result lets the close go on.
        if (k == 0 && ((uint32_t)out >> 1) != 0) return;
        // The callback may have destroyed the window, so the record is looked up again rather than
        // trusting r.
        r = lookup(c, xid, &win);
        if (!r) return;
    }
    memoryPrintf(c->memory, LOG_DEBUG, "manage Destroy event\n");
    int depth = th->top;
    stackPush(th, win);
    // The destroy callback is pushed before windowForget releases the record, since its callbacks
    // cannot be read afterwards.
    stackPush(th, r->callbacks[CB_DESTROY]);
    windowForget(c, xid, 1);
    // A NIL destroy callback, or a push that did not land, means no call; the pushed values are
    // dropped.
    if (stackGet(th, 0) == NIL || th->top != depth + 2) {
        stackDrop(th, th->top - depth);
        return;
    }
    Value out;
    callBack(th, depth, 1, &out);
}

static void selectionEvent(HwindowContext* c, Window xid, XSelectionEvent* e) {
    Display* d = c->display;
    unsigned char* data = nullptr;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    // No property: the conversion failed (the source went away). What the
    // property still holds is the last drop's, not this one's.
    for (long want = 1024; e->property != None; want *= 2) {
        // long_length counts 32-bit units; the request doubles (1024, 2048, ...) until nothing is
        // left unread or DROP_MAX_LONGS is reached, freeing each too-short read.
        if (XGetWindowProperty(d, xid, c->atoms[ATOM_PRIMARY], 0, want, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success) {
            data = nullptr;
            break;
        }
        if (!after || want >= DROP_MAX_LONGS) break;
        XFree(data);
        data = nullptr;
    }
    // Only bytes are text; a source answering in 16 or 32 bits gave none.
    int64_t length = data && format == 8 ? (int64_t)items : -1;
    if (length >= 0) {
        std::printf("data=%.*s\n", (int)length, reinterpret_cast<char*>(data));
        std::fflush(stdout);
    }
    // The source is told the drop is finished, as accepted with the move action, even when no text
    // came, so it is never left waiting.
    sendClient(c, c->dropSource, c->atoms[ATOM_XDND_FINISHED], (long)xid, 1, (long)c->atoms[ATOM_XDND_ACTION_MOVE],
               0, 0);
    if (length >= 0) {
        Value win;
        // The window is looked up again by the requestor's id; a drop on a window destroyed
        // meanwhile is read and answered but delivered to nobody.
        WindowRec* r = lookup(c, xid, &win);
        if (r) hwindowDrop(c, win, r, reinterpret_cast<char*>(data), length);
    }
    if (data) XFree(data);
}

static void clientEvent(HwindowContext* c, Window xid, Value win, WindowRec* r, XClientMessageEvent* e) {
    Atom type = e->message_type;
    if (type == c->atoms[ATOM_WM_PROTOCOLS]) {
        if ((Atom)e->data.l[0] == c->atoms[ATOM_WM_DELETE_WINDOW]) closeEvent(c, xid, win, r);
    } else if (type == c->atoms[ATOM_XDND_POSITION]) {
        // XdndPosition packs the root position as x << 16 | y in data.l[2]: 0x012C00C8 gives (300,
        // 200). The last position is kept for the drop's coordinates.
        c->dropSource = (Window)e->data.l[0];
        unsigned long at = (unsigned long)e->data.l[2];
        c->dropX = (int)((at >> 16) & 0xFFFF);
        c->dropY = (int)(at & 0xFFFF);
        // Each position is answered with acceptance and the move action, so the source keeps
        // sending positions and then the drop.
        sendClient(c, c->dropSource, c->atoms[ATOM_XDND_STATUS], (long)xid, 1, 0, 1,
                   (long)c->atoms[ATOM_XDND_ACTION_MOVE]);
    } else if (type == c->atoms[ATOM_XDND_DROP]) {
        // The source of this drop hears that it is finished, whatever came before.
        c->dropSource = (Window)e->data.l[0];
        // Asks the selection owner for the data as STRING into the PRIMARY property of this
        // window, at the drop's timestamp; the answer arrives as SelectionNotify and is read by
        // selectionEvent.
        XConvertSelection(c->display, c->atoms[ATOM_XDND_SELECTION], XA_STRING, c->atoms[ATOM_PRIMARY], xid,
                          (Time)e->data.l[2]);
    }
}

// One event of a batch, for a registered window.
static void handle(HwindowContext* c, XEvent* e, Window xid, Value win, WindowRec* r, Wheel* wheel) {
    switch (e->type) {
    case KeyPress:
    case KeyRelease:
        keyEvent(c, win, r, &e->xkey);
        break;
    case ButtonPress: {
        unsigned b = e->xbutton.button;
        int x = (short)e->xbutton.x, y = (short)e->xbutton.y;
        if (b >= 1 && b <= 3) {
            hwindowClick(c, win, r, x, y, mapButton(b));
        } else if (b >= 4 && b <= 7) {
            // Buttons 4 and 5 turn the vertical wheel, 7 and 6 the horizontal one; turns are only
            // summed here and delivered once per batch by deliverWheel, at the position of the
            // last turn.
            if (b == 4) wheel->vertical++;
            if (b == 5) wheel->vertical--;
            if (b == 7) wheel->horizontal++;
            if (b == 6) wheel->horizontal--;
            wheel->window = xid;
            wheel->x = x;
            wheel->y = y;
        }
        break;
    }
    case ButtonRelease: {
        unsigned b = e->xbutton.button;
        if (b >= 1 && b <= 3) {
            int args[3] = {(short)e->xbutton.x, (short)e->xbutton.y, mapButton(b)};
            callWindow(c, win, r, CB_UNCLICK, 3, args);
        }
        break;
    }
    case MotionNotify: {
        int args[2] = {(short)e->xmotion.x, (short)e->xmotion.y};
        XEvent next;
        // Queued motion of the same window is taken off the queue, so only the latest position is
        // reported.
        while (XCheckTypedWindowEvent(c->display, xid, MotionNotify, &next)) {
            args[0] = (short)next.xmotion.x;
            args[1] = (short)next.xmotion.y;
        }
        callWindow(c, win, r, CB_MOUSEMOVE, 2, args);
        break;
    }
    case Expose:
        callWindow(c, win, r, CB_PAINT, 0, nullptr);
        break;
    case ConfigureNotify: {
        int size[2] = {e->xconfigure.width, e->xconfigure.height};
        int move[2] = {e->xconfigure.x, e->xconfigure.y};
        callWindow(c, win, r, CB_SIZE, 2, size);
        // The size callback may have destroyed the window, so the move callback goes only to a
        // record still found.
        if ((r = lookup(c, xid, &win))) callWindow(c, win, r, CB_MOVE, 2, move);
        break;
    }
    case DestroyNotify:
        // Gone without us: destroyed by another client, or with its parent.
        windowForget(c, xid, 0);
        break;
    case ClientMessage:
        clientEvent(c, xid, win, r, &e->xclient);
        break;
    case SelectionNotify:
        selectionEvent(c, xid, &e->xselection);
        break;
    default:
        break;
    }
}

// Each direction is looked up again by X id, because a callback of the batch, or the vertical one,
// may have destroyed the window.
static void deliverWheel(HwindowContext* c, Wheel* wheel) {
    Value win;
    WindowRec* r;
    if (wheel->vertical && (r = lookup(c, wheel->window, &win))) {
        int args[4] = {wheel->vertical, 0, wheel->x, wheel->y};
        callWindow(c, win, r, CB_MOUSEWHEEL, 4, args);
    }
    if (c->memory->exitState) return;
    if (wheel->horizontal && (r = lookup(c, wheel->window, &win))) {
        int args[4] = {wheel->horizontal, 0, wheel->x, wheel->y};
        callWindow(c, win, r, CB_MOUSEHWHEEL, 4, args);
    }
}

// The window an event is about: for structure events the window that changed.
static Window eventWindow(XEvent* e) {
    // With substructure events xany.window is the parent that was told, not the window that
    // changed, and SelectionNotify carries the asking window as requestor.
    switch (e->type) {
    case ConfigureNotify:
        return e->xconfigure.window;
    case DestroyNotify:
        return e->xdestroywindow.window;
    case SelectionNotify:
        return e->xselection.requestor;
    default:
        return e->xany.window;
    }
}

// Loops until Xlib's queue is empty, the VM is exiting or the server is lost; a lost connection is
// cleaned up here, outside any callback, and then stops the loop.
int x11Event(int, void* data, int) {
    HwindowContext* c = static_cast<HwindowContext*>(data);
    Memory* m = c->memory;
    for (;;) {
        if (c->lost) {
            hwindowLost(c);
            return 0;
        }
        if (!c->display || m->exitState) return 0;
        Display* d = c->display;
        Wheel wheel = {0, 0, None, 0, 0};
        // Requests made since the last call go out before pending events are read.
        XFlush(d);
        while (!c->lost && XPending(d)) {
            if (m->exitState) return 0;
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MappingNotify) {
                // Keeps Xlib's keyboard map current so XLookupString in keyEvent translates with
                // the new layout.
                XRefreshKeyboardMapping(&e.xmapping);
                continue;
            }
            Window xid = eventWindow(&e);
            Value win;
            WindowRec* r = lookup(c, xid, &win);
            // Events of windows not registered here are dropped.
            if (!r) continue;
            handle(c, &e, xid, win, r, &wheel);
            // Requests made by the callback go out now; flushing a lost connection would fail
            // again.
            if (!c->lost) XFlush(d);
        }
        if (c->lost) continue;
        if (m->exitState) return 0;
        deliverWheel(c, &wheel);
        if (m->exitState || c->lost) continue;
        // Callbacks that waited for replies may have pulled events into Xlib's queue without the
        // descriptor becoming readable again, so the loop only returns once that queue is empty.
        if (XEventsQueued(d, QueuedAlready) == 0) return 0;
    }
}
