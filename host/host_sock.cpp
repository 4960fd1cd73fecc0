#include "host_sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extroots.h"
#include "host.h"
#include "host_unix_hook.h"
#include "interpreter.h"
#include "memory.h"
#include "native.h"

constexpr int RECEIVE_SIZE = 4096;
// How long a server that ran out of descriptors leaves its waiting
// connections in the backlog before it tries to accept again.
constexpr int ACCEPT_PAUSE_MS = 100;
// The largest datagram, which a UDP receive takes whole.
constexpr int DATAGRAM_SIZE = 65535;

struct SocketModule {
    Memory* memory;
    int serverId;   // callback registry ids, one per kind of socket
    int tcpId;
    int udpId;
    char datagram[DATAGRAM_SIZE];   // where a UDP receive lands
};

enum SocketKind { SOCKET_SERVER = 0, SOCKET_TCP = 1, SOCKET_UDP = 2 };

// The C record behind a TcpServer, Tcp or Udp value.
struct SocketRec {
    SocketModule* module;
    int kind;
    int fd;
    int port;          // host order: local port of a server or UDP socket, remote port of a connection
    uint32_t ip;       // network order: local address (0 for any), or the remote address
    Value read;        // accept, receive or datagram callback
    Value write;       // writable callback of a connection
    int connecting;    // a connection whose connect has not completed yet
    int connectError;  // the errno of a send that failed while connecting, 0 if none
    int writing;       // a connection watched for writing
    int ended;         // a connection whose end (a close, an error) was delivered: no longer read
    int starved;       // a server that ran short of descriptors and has accepted nothing since
    int resumeSlot;    // the timer that watches a paused server again, else -1
};

constexpr int HOST_NAME_SIZE = 256;
constexpr int64_t INT31_MAX = 0x3FFFFFFF;

static void _msocketKill(Memory* m, void* pointer, int) {
    SocketRec* r = static_cast<SocketRec*>(pointer);
    memoryPrintf(m, LOG_DEBUG, "kill socket %d (%d)\n", r->fd, r->kind);
    if (r->resumeSlot >= 0) unixhookTimer_delete(m, r->resumeSlot);
    close(r->fd);
    unixhookFd_delete(m, r->fd);
    std::free(r);
}

static void _msocketMark(Memory* m, void* pointer) {
    SocketRec* r = static_cast<SocketRec*>(pointer);
    memoryMark(m, r->read);
    memoryMark(m, r->write);
}

static void socketRelease(void* data) { std::free(data); }

// The live socket record of a value of this kind, or NULL.
static SocketRec* socketGet(Value v, int kind) {
    SocketRec* r = static_cast<SocketRec*>(valueExternal(v, _msocketKill));
    return r && r->kind == kind && r->fd >= 0 ? r : nullptr;
}

static int socketId(SocketModule* module, int kind) {
    return kind == SOCKET_SERVER ? module->serverId : kind == SOCKET_TCP ? module->tcpId : module->udpId;
}

// ---------------------------------------------------------------- addresses

// A dotted address, else a host name (IPv4). Digits-and-dots texts that are no
// address fail without asking any resolver.
static bool socketResolve(const char* name, uint32_t* ip) {
    in_addr a;
    if (inet_aton(name, &a)) {
        *ip = a.s_addr;
        return true;
    }
    hostent* h = gethostbyname(name);
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0]) return false;
    std::memcpy(ip, h->h_addr_list[0], 4);
    return true;
}

// A port text is decimal digits and nothing else, 0 to 65535: a number that
// would wrap, a sign or trailing text is no port.
static bool socketParsePort(const char* text, int* port) {
    int64_t n = 0;
    if (!*text) return false;
    for (; *text; text++) {
        if (*text < '0' || *text > '9') return false;
        n = n * 10 + (*text - '0');
        if (n > 65535) return false;
    }
    *port = (int)n;
    return true;
}

// "address:port" or "port". An address that neither parses nor resolves is
// refused rather than read as 255.255.255.255.
static bool socketParseAddress(const char* text, uint32_t defaultIp, uint32_t* ip, int* port) {
    const char* colon = std::strchr(text, ':');
    *ip = defaultIp;
    if (!socketParsePort(colon ? colon + 1 : text, port)) return false;
    if (colon) {
        size_t n = (size_t)(colon - text);
        char host[HOST_NAME_SIZE];
        if (n == 0 || n >= sizeof host) return false;
        std::memcpy(host, text, n);
        host[n] = 0;
        if (!socketResolve(host, ip)) return false;
    }
    return true;
}

// Parses the address (defaultIp when it names no host) and opens a
// non-blocking socket of this type for it; gives the descriptor, or -1.
static int socketOpen(Block* address, uint32_t defaultIp, int type, uint32_t* ip, int* port) {
    if (!address || !socketParseAddress(binaryBytes(address), defaultIp, ip, port)) return -1;
    return socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// "a.b.c.d:port" into text.
static void socketFormat(char (&text)[INET_ADDRSTRLEN + 8], in_addr ip, int port) {
    std::snprintf(text, sizeof text, "%s:%d", inet_ntoa(ip), port);
}

static sockaddr_in socketAddress(uint32_t ip, int port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = ip;
    return a;
}

// ---------------------------------------------------------------- callbacks

static int tcpserverEvent(int fd, void* data, int kind);
static int tcpEvent(int fd, void* data, int kind);
static int udpEvent(int fd, void* data, int kind);

// Makes the record of a new descriptor, pushes its value, registers and
// watches it. Gives the value, or nil with the descriptor closed.
static Value socketPush(Thread* th, SocketModule* module, int kind, int fd, int port, uint32_t ip, Value read,
                        int mask) {
    Memory* m = th->memory;
    SocketRec* r = static_cast<SocketRec*>(std::calloc(1, sizeof(SocketRec)));
    if (!r) {
        close(fd);
        return stackPush(th, NIL);
    }
    r->module = module;
    r->kind = kind;
    r->fd = fd;
    r->resumeSlot = -1;
    r->port = port;
    r->ip = ip;
    r->read = read;   // still on the stack as an argument
    r->write = NIL;
    r->writing = (mask & HOOK_WRITE) != 0;
    Value v = stackPushExternal(th, r, _msocketKill, _msocketMark);
    if (v == NIL) return NIL;
    int id = socketId(module, kind);
    extrootsRegister(th, id, fd);
    HookFdFn event = kind == SOCKET_SERVER ? tcpserverEvent : kind == SOCKET_TCP ? tcpEvent : udpEvent;
    if (unixhookFd_create(m, fd, module, event, mask) < 0) {
        extrootsRemove(m, id, fd);
        memoryExternalRelease(m, valueToBlock(v), 0);
        stackSet(th, 0, NIL);
        return NIL;
    }
    return v;
}

// The accept failures that leave the connection in the backlog and the
// listening socket readable: retried at once, they would spin the loop.
static bool acceptShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

static int tcpserverResume(int slot, void* data) {
    SocketRec* s = static_cast<SocketRec*>(data);
    Memory* m = s->module->memory;
    unixhookTimer_delete(m, slot);
    s->resumeSlot = -1;
    unixhookFd_update(m, s->fd, HOOK_READ);
    return 0;
}

// A server out of descriptors stops watching its socket for a while, as the
// connections that wait are safe in the backlog. One line tells the episode,
// which ends only with an accept made, the one sign that descriptors are back:
// a resume that finds nothing waiting leaves it open, so that a later failing
// accept is the same shortage, not a new one. Without a free timer slot the
// socket stays watched and is retried at every turn of the loop: busy, but
// never stuck, and the line says so.
static void tcpserverPause(Memory* m, SocketRec* s, int err) {
    if (s->resumeSlot < 0) s->resumeSlot = unixhookTimer_create(m, ACCEPT_PAUSE_MS, s, tcpserverResume);
    if (s->resumeSlot >= 0) unixhookFd_update(m, s->fd, 0);
    if (s->starved) return;
    s->starved = 1;
    if (s->resumeSlot >= 0)
        memoryPrintf(m, LOG_HOST, "Sockets : server on %d pauses accepting: %s; tries again every %d ms\n", s->fd,
                     std::strerror(err), ACCEPT_PAUSE_MS);
    else
        memoryPrintf(m, LOG_HOST,
                     "Sockets : server on %d cannot accept: %s; no timer slot is free to pause with, so it tries "
                     "again at every turn of the loop\n",
                     s->fd, std::strerror(err));
}

static int tcpserverEvent(int fd, void* data, int) {
    SocketModule* module = static_cast<SocketModule*>(data);
    Memory* m = module->memory;
    Value server = extrootsSearch(m, module->serverId, fd);
    SocketRec* s = socketGet(server, SOCKET_SERVER);
    if (!s) {
        memoryPrintf(m, LOG_HOST, "Sockets : server event on %d\n", fd);
        return 0;
    }
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t length = sizeof peer;
    int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
        if (acceptShortage(errno)) tcpserverPause(m, s, errno);
        return 0;
    }
    s->starved = 0;
    // An event's lines tell an accept made: a failed one is not worth a line.
    memoryPrintf(m, LOG_HOST, "Sockets : server event on %d\n", fd);
    memoryPrintf(m, LOG_HOST, "Sockets : server accept\n");
    Thread* th = m->current;
    int depth = th->top;
    stackPush(th, server);
    Value conn = socketPush(th, module, SOCKET_TCP, c, ntohs(peer.sin_port), peer.sin_addr.s_addr, NIL,
                            HOOK_READ | HOOK_WRITE);
    s = socketGet(server, SOCKET_SERVER);
    if (conn == NIL || !s || s->read == NIL) {
        stackDrop(th, th->top - depth);
        return 0;
    }
    stackPush(th, s->read);
    hostCallback(th, depth, 2);
    return 1;
}

// Watches a connection for reading until its end, and for writing when asked.
static void tcpWatch(Memory* m, SocketRec* r, bool write) {
    r->writing = write;
    unixhookFd_update(m, r->fd, (r->ended ? 0 : HOOK_READ) | (write ? HOOK_WRITE : 0));
}

// A connection's end (the peer's close, a receive error, a failed connect) is
// delivered once: the descriptor would stay readable for ever, so it is no
// longer read. The connection stays open and registered until the program
// closes it.
static void tcpEnd(Memory* m, SocketRec* r, bool write) {
    r->ended = 1;
    memoryPrintf(m, LOG_HOST, "Sockets : end of %d, no longer read\n", r->fd);
    tcpWatch(m, r, write);
}

// Closes a connection that ended (end of stream, an error, a failed connect)
// while nothing in the program listens to it: left watched and registered it
// would wake the loop at every step and keep the program running for ever.
static void tcpDropUnheard(SocketModule* module, Value conn, SocketRec* r) {
    extrootsRemove(module->memory, module->tcpId, r->fd);
    memoryExternalRelease(module->memory, valueToBlock(conn), 0);
}

static int tcpEvent(int fd, void* data, int kind) {
    SocketModule* module = static_cast<SocketModule*>(data);
    Memory* m = module->memory;
    memoryPrintf(m, LOG_HOST, "Sockets : event on %d\n", fd);
    Value conn = extrootsSearch(m, module->tcpId, fd);
    SocketRec* r = socketGet(conn, SOCKET_TCP);
    if (!r) return 0;
    Thread* th = m->current;
    int depth = th->top;
    if (r->connecting) {
        int err = 0;
        socklen_t length = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) < 0) err = errno;
        // An early send may have taken the pending error off the socket.
        if (!err) err = r->connectError;
        if (err) {
            // The program hears of a failed connect as a receive error, never
            // as a writable socket.
            r->connecting = 0;
            memoryPrintf(m, LOG_HOST, "Sockets : connect failed on %d (%s)\n", fd, std::strerror(err));
            // Nothing more to read or write: the failure is the connection's end.
            tcpEnd(m, r, false);
            if (r->read == NIL) {
                tcpDropUnheard(module, conn, r);
                return 0;
            }
            stackPush(th, conn);
            stackPush(th, NIL);
            stackPush(th, r->read);
            hostCallback(th, depth, 2);
            return 1;
        }
        if (kind == HOOK_WRITE) r->connecting = 0;
    }
    if (kind == HOOK_WRITE) {
        tcpWatch(m, r, false);
        if (r->write == NIL) return 0;
        stackPush(th, conn);
        stackPush(th, r->write);
        hostCallback(th, depth, 1);
        return 1;
    }
    char buffer[RECEIVE_SIZE];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Nothing there after all: no event for the program.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) tcpEnd(m, r, r->writing);
    if (r->read == NIL) {
        if (n <= 0) tcpDropUnheard(module, conn, r);
        return 0;
    }
    stackPush(th, conn);
    if (n < 0) stackPush(th, NIL);
    else stackPushbinary(th, buffer, n);
    stackPush(th, r->read);   // the record lives on: conn is registered
    hostCallback(th, depth, 2);
    return 1;
}

static int udpEvent(int fd, void* data, int) {
    SocketModule* module = static_cast<SocketModule*>(data);
    Memory* m = module->memory;
    memoryPrintf(m, LOG_HOST, "Sockets : event udp on %d\n", fd);
    Value sock = extrootsSearch(m, module->udpId, fd);
    SocketRec* r = socketGet(sock, SOCKET_UDP);
    if (!r) return 0;
    char* buffer = module->datagram;   // taken up to the push below, before any program code runs
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, DATAGRAM_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (r->read == NIL) return 0;
    char sender[INET_ADDRSTRLEN + 8];
    socketFormat(sender, from.sin_addr, ntohs(from.sin_port));
    Thread* th = m->current;
    int depth = th->top;
    stackPush(th, sock);
    if (n < 0) stackPush(th, NIL);
    else stackPushbinary(th, buffer, n);
    stackPushstring(th, sender);
    stackPush(th, r->read);
    hostCallback(th, depth, 3);
    return 1;
}

// ---------------------------------------------------------------- natives

// tcpserverCreate(address, accept callback): a listening server, or nil.
static int tcpserverCreate(Thread* th, void* user) {
    SocketModule* module = static_cast<SocketModule*>(user);
    Memory* m = th->memory;
    uint32_t ip;
    int port;
    // Without an accept callback nothing could ever reach the connections.
    if (stackGet(th, 0) == NIL) return stackResult(th, 2, NIL);
    int fd = socketOpen(valueBinary(stackGet(th, 1)), htonl(INADDR_ANY), SOCK_STREAM, &ip, &port);
    if (fd < 0) return stackResult(th, 2, NIL);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = socketAddress(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        memoryPrintf(m, LOG_HOST, "Sockets : Tcp port %d on %x busy\n", port, ip);
        close(fd);
        return stackResult(th, 2, NIL);
    }
    if (listen(fd, 256) < 0) {
        memoryPrintf(m, LOG_HOST, "Sockets : Tcp port %d listen error\n", port);
        close(fd);
        return stackResult(th, 2, NIL);
    }
    memoryPrintf(m, LOG_DEBUG, "Sockets : create Tcp server %x:%d (socket=%d)\n", ip, port, fd);
    socketPush(th, module, SOCKET_SERVER, fd, port, ip, stackGet(th, 0), HOOK_READ);
    return stackResultTop(th, 2);
}

// Unregisters and releases a live socket of this kind; gives the argument.
static int socketClose(Thread* th, SocketModule* module, int kind) {
    Value v = stackGet(th, 0);
    SocketRec* r = socketGet(v, kind);
    if (r) {
        extrootsRemove(th->memory, socketId(module, kind), r->fd);
        memoryExternalRelease(th->memory, valueToBlock(v), 0);
    }
    return 0;
}

static int tcpserverDestroy(Thread* th, void* user) {
    return socketClose(th, static_cast<SocketModule*>(user), SOCKET_SERVER);
}
static int tcpClose(Thread* th, void* user) { return socketClose(th, static_cast<SocketModule*>(user), SOCKET_TCP); }
static int udpDestroy(Thread* th, void* user) { return socketClose(th, static_cast<SocketModule*>(user), SOCKET_UDP); }

static int tcpRemoteAddr(Thread* th, void*) {
    SocketRec* r = socketGet(stackGet(th, 0), SOCKET_TCP);
    if (!r) return stackResult(th, 1, NIL);
    in_addr a;
    a.s_addr = r->ip;
    char text[INET_ADDRSTRLEN + 8];
    socketFormat(text, a, r->port);
    stackPushstring(th, text);
    return stackResultTop(th, 1);
}

static int tcpRemoteIp(Thread* th, void*) {
    SocketRec* r = socketGet(stackGet(th, 0), SOCKET_TCP);
    if (!r) return stackResult(th, 1, NIL);
    in_addr a;
    a.s_addr = r->ip;
    stackPushstring(th, inet_ntoa(a));
    return stackResultTop(th, 1);
}

static int tcpRemotePort(Thread* th, void*) {
    SocketRec* r = socketGet(stackGet(th, 0), SOCKET_TCP);
    return stackResult(th, 1, r ? valueFromInt(r->port) : NIL);
}

// Stores a callback into a live connection; gives the connection.
static int tcpSetCallback(Thread* th, bool read) {
    SocketRec* r = socketGet(stackGet(th, 1), SOCKET_TCP);
    if (r) {
        Value f = stackGet(th, 0);
        if (read) r->read = f;
        else r->write = f;
        memoryMark(th->memory, f);   // the record may be scanned already
    }
    return stackResult(th, 2, stackGet(th, 1));
}
static int tcpCbRead(Thread* th, void*) { return tcpSetCallback(th, true); }
static int tcpCbWrite(Thread* th, void*) { return tcpSetCallback(th, false); }

// tcpSend(connection, text, start): the position after the bytes sent, or nil.
static int tcpSend(Thread* th, void*) {
    SocketRec* r = socketGet(stackGet(th, 2), SOCKET_TCP);
    Block* text = valueBinary(stackGet(th, 1));
    Value startValue = stackGet(th, 0);
    if (!r || !text || startValue == NIL) return stackResult(th, 3, NIL);
    int64_t start = valueToInt(startValue);
    int64_t length = binaryLength(text);
    if (start < 0 || start >= length) return stackResult(th, 3, NIL);
    // The position given back must stay a language integer.
    int64_t n = length - start;
    if (start + n > INT31_MAX) n = INT31_MAX - start;
    ssize_t sent = send(r->fd, binaryBytes(text) + start, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        bool later = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR ||
                     (r->connecting && errno == ENOTCONN);
        if (!later) {
            // The failed connect is reported by the next event, as if this
            // send had not taken the error off the socket.
            if (r->connecting && !r->connectError) r->connectError = errno;
            return stackResult(th, 3, NIL);
        }
        sent = 0;
    }
    if (sent < n) tcpWatch(th->memory, r, true);
    return stackResult(th, 3, valueFromInt((int32_t)(start + sent)));
}

// tcpOpen(address): a connection being made, or nil.
static int tcpOpen(Thread* th, void* user) {
    SocketModule* module = static_cast<SocketModule*>(user);
    uint32_t ip;
    int port;
    int fd = socketOpen(valueBinary(stackGet(th, 0)), htonl(INADDR_LOOPBACK), SOCK_STREAM, &ip, &port);
    if (fd < 0) return stackResult(th, 1, NIL);
    sockaddr_in a = socketAddress(ip, port);
    int k = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (k < 0 && errno != EAGAIN && errno != EINPROGRESS) {
        close(fd);
        return stackResult(th, 1, NIL);
    }
    Value conn = socketPush(th, module, SOCKET_TCP, fd, port, ip, NIL, HOOK_READ | HOOK_WRITE);
    if (SocketRec* r = socketGet(conn, SOCKET_TCP)) {
        r->connecting = k < 0;
        memoryPrintf(th->memory, LOG_DEBUG, "create socket %d to %s\n", fd, binaryBytes(valueBinary(stackGet(th, 1))));
    }
    return stackResultTop(th, 1);
}

// udpCreate(address, receive callback): a UDP socket, bound unless its port is 0.
static int udpCreate(Thread* th, void* user) {
    SocketModule* module = static_cast<SocketModule*>(user);
    Memory* m = th->memory;
    Block* address = valueBinary(stackGet(th, 1));
    uint32_t ip = htonl(INADDR_ANY);
    int port = 0;
    if (address && !socketParseAddress(binaryBytes(address), htonl(INADDR_ANY), &ip, &port))
        return stackResult(th, 2, NIL);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return stackResult(th, 2, NIL);
    if (port) {
        sockaddr_in a = socketAddress(ip, port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            memoryPrintf(m, LOG_HOST, "Sockets : Udp port %d on %x busy\n", port, ip);
            close(fd);
            return stackResult(th, 2, NIL);
        }
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    memoryPrintf(m, LOG_DEBUG, "Sockets : create Udp %x:%d (socket=%d)\n", ip, port, fd);
    socketPush(th, module, SOCKET_UDP, fd, port, ip, stackGet(th, 0), HOOK_READ);
    return stackResultTop(th, 2);
}

// udpSendTo(socket, data, address): 0 once the whole datagram was handed to
// the system, nil when it was not.
static int udpSendTo(Thread* th, void*) {
    SocketRec* r = socketGet(stackGet(th, 2), SOCKET_UDP);
    Block* data = valueBinary(stackGet(th, 1));
    Block* address = valueBinary(stackGet(th, 0));
    uint32_t ip;
    int port;
    if (!r || !data || !address || !socketParseAddress(binaryBytes(address), htonl(INADDR_LOOPBACK), &ip, &port))
        return stackResult(th, 3, NIL);
    sockaddr_in a = socketAddress(ip, port);
    ssize_t sent = sendto(r->fd, binaryBytes(data), (size_t)binaryLength(data), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&a), sizeof a);
    return stackResult(th, 3, sent == binaryLength(data) ? valueFromInt(0) : NIL);
}

// ---------------------------------------------------------------- host names

static void hostName(char* text) {
    if (gethostname(text, HOST_NAME_SIZE) != 0) std::strcpy(text, "localhost");
    text[HOST_NAME_SIZE - 1] = 0;
}

static int _gethostname(Thread* th, void*) {
    char text[HOST_NAME_SIZE];
    hostName(text);
    stackPushstring(th, text);
    return 0;
}

// Puts text in front of the list on top of the stack.
static void listPrepend(Thread* th, const char* text) {
    stackPushstring(th, text);            // list s
    stackPush(th, stackGet(th, 1));       // list s list
    stackDeftab(th, 2);                   // list cell
    stackSet(th, 1, stackGet(th, 0));
    stackDrop(th, 1);
}

static bool interfaceListed(const ifaddrs* i) {
    return i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
           (i->ifa_flags & IFF_RUNNING);
}

// The addresses of the interfaces that are up, as a list on the stack; false
// when the interface list cannot be read.
static bool pushInterfaceAddresses(Thread* th) {
    ifaddrs* list;
    if (getifaddrs(&list) != 0) return false;
    int n = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next) n += interfaceListed(i);
    const ifaddrs** chosen = static_cast<const ifaddrs**>(std::malloc(sizeof(ifaddrs*) * (size_t)(n + 1)));
    if (!chosen) {
        freeifaddrs(list);
        return false;
    }
    n = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (interfaceListed(i)) chosen[n++] = i;
    stackPush(th, NIL);
    for (int k = n - 1; k >= 0; k--) {
        char text[NI_MAXHOST];
        if (getnameinfo(chosen[k]->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0, NI_NUMERICHOST))
            continue;
        listPrepend(th, text);
    }
    std::free(chosen);
    freeifaddrs(list);
    return true;
}

static int _gethostbyname(Thread* th, void*) {
    Block* name = valueBinary(stackGet(th, 0));
    if (!name) return stackResult(th, 1, NIL);
    char own[HOST_NAME_SIZE];
    hostName(own);
    if (!std::strcmp(binaryBytes(name), own) && pushInterfaceAddresses(th)) return stackResultTop(th, 1);
    hostent* h = gethostbyname(binaryBytes(name));
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4) return stackResult(th, 1, NIL);
    int n = 0;
    while (h->h_addr_list[n]) n++;
    // Nothing below calls the resolver, so h stays valid.
    stackPush(th, NIL);
    for (int k = n - 1; k >= 0; k--) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, h->h_addr_list[k], text, sizeof text);
        listPrepend(th, text);
    }
    return stackResultTop(th, 1);
}

// A text that is no dotted address is not sent to a resolver.
static int _gethostbyaddr(Thread* th, void*) {
    Block* text = valueBinary(stackGet(th, 0));
    in_addr a;
    if (!text || !inet_aton(binaryBytes(text), &a)) return stackResult(th, 1, NIL);
    hostent* h = gethostbyaddr(&a, sizeof a, AF_INET);
    if (!h || !h->h_name) return stackResult(th, 1, NIL);
    stackPushstring(th, h->h_name);
    return stackResultTop(th, 1);
}

int get_mac_addrs(char* text, int size) {
    if (size <= 0) return 0;
    text[0] = 0;
    ifaddrs* list;
    if (getifaddrs(&list) != 0) return 0;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int length = 0;
    for (ifaddrs* i = list; i && s >= 0; i = i->ifa_next) {
        if (!i->ifa_data || !i->ifa_name || !std::strcmp(i->ifa_name, "lo")) continue;
        // Twelve digits and the NUL must fit.
        if (length + 13 > size) break;
        ifreq request;
        std::memset(&request, 0, sizeof request);
        std::strncpy(request.ifr_name, i->ifa_name, IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFHWADDR, &request) < 0) continue;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        length += std::snprintf(text + length, (size_t)(size - length), "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                                b[3], b[4], b[5]);
    }
    if (s >= 0) close(s);
    freeifaddrs(list);
    return length;
}

// ---------------------------------------------------------------- registration

// One row per native, in registration order.
// An address is "host:port" (host a dotted IPv4 address or a name) or a port alone.
static constexpr NativeRow socketrows[] = {
    {nullptr, 0, NATIVE_TYPE, "TcpServer", "a listening TCP server; it keeps the program running until destroyed"},
    {nullptr, 0, NATIVE_TYPE, "Tcp", "a TCP connection; it keeps the program running until closed"},
    {"tcpserverCreate", tcpserverCreate, 2, "fun[S fun[TcpServer Tcp]I]TcpServer",
     "(address, accept): a server on address (any local one without a host) calling accept with each new connection; nil for a nil accept, a bad address or a busy port"},
    {"tcpserverDestroy", tcpserverDestroy, 1, "fun[TcpServer]TcpServer", "(server): closes the server; the argument (nil for nil)"},
    {"tcpRemoteAddr", tcpRemoteAddr, 1, "fun[Tcp]S", "(tcp): \"ip:port\" of the peer; nil for nil or closed"},
    {"tcpRemoteIp", tcpRemoteIp, 1, "fun[Tcp]S", "(tcp): the peer's dotted IPv4 address; nil for nil or closed"},
    {"tcpRemotePort", tcpRemotePort, 1, "fun[Tcp]I", "(tcp): the peer's port; nil for nil or closed"},
    {"tcpClose", tcpClose, 1, "fun[Tcp]Tcp", "(tcp): closes the connection; the argument, nil for nil"},
    {"tcpCbRead", tcpCbRead, 2, "fun[Tcp fun[Tcp S]I]Tcp",
     "(tcp, callback): sets the receive callback, given the bytes, then once the end: \"\" when the peer closed, nil on an error or a refused connect; after it the connection is no longer read but stays open until tcpClose; tcp"},
    {"tcpCbWrite", tcpCbWrite, 2, "fun[Tcp fun[Tcp]I]Tcp",
     "(tcp, callback): sets the callback run when the connection is up or can take more bytes; tcp (nil for nil)"},
    {"tcpSend", tcpSend, 3, "fun[Tcp S I]I",
     "(tcp, bytes, start): sends what the socket takes of bytes from start; the position to go on from, nil for nil arguments, start out of bytes or an error"},
    {"tcpOpen", tcpOpen, 1, "fun[S]Tcp",
     "(address): a connection being made to address (127.0.0.1 without a host); nil for a bad address or a refused start"},
    {"gethostname", _gethostname, 0, "fun[]S", "(): this machine's host name, \"localhost\" when unknown; never nil"},
    {"gethostbyname", _gethostbyname, 1, "fun[S]list S",
     "(name): the dotted IPv4 addresses of name (of the interfaces that are up for this host's name); nil when none"},
    {"gethostbyaddr", _gethostbyaddr, 1, "fun[S]S",
     "(ip): the host name of a dotted IPv4 address; nil when unknown or not an address"},
    {nullptr, 0, NATIVE_TYPE, "Udp", "a UDP socket; it keeps the program running until destroyed"},
    {"udpCreate", udpCreate, 2, "fun[S fun[Udp S S]I]Udp",
     "(address, receive): a socket bound to address (unbound for nil or port 0) calling receive with (udp, bytes, \"ip:port\" of the sender); nil on failure"},
    {"udpDestroy", udpDestroy, 1, "fun[Udp]Udp", "(udp): closes the socket; the argument (nil for nil)"},
    {"udpSendTo", udpSendTo, 3, "fun[Udp S S]I",
     "(udp, bytes, address): sends bytes as one datagram to address (127.0.0.1 without a host); 0, nil when not sent whole"},
};

int socketInit(Memory* m) {
    SocketModule* module = static_cast<SocketModule*>(std::malloc(sizeof(SocketModule)));
    if (!module) return ERR_MEMORY;
    module->memory = m;
    module->serverId = extrootsGetavailableid(m);
    module->tcpId = extrootsGetavailableid(m);
    module->udpId = extrootsGetavailableid(m);
    int k = memoryAddNativeTable(m, socketrows, module);
    return hostAddPackage(m, k, socketRelease, module);
}
