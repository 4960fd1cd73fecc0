// The sockets package, driven by assembled programs on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "asm.h"
#include "compiler.h"
#include "extroots.h"
#include "host.h"
#include "host_sock.h"
#include "host_unix_hook.h"
#include "host_unix_loop.h"
#include "host_fixture.h"

namespace {

unsigned char patternByte(int64_t i) { return (unsigned char)(i % 251); }

// t_bytes(n): n bytes of the test pattern.
int tBytes(Thread* th, void*) {
    int32_t n = valueToInt(stackGet(th, 0));
    Value s = stackPushnosrc(th, n < 0 ? 0 : n);
    if (Block* b = valueBinary(s))
        for (int64_t i = 0; i < binaryLength(b); i++) binaryBytes(b)[i] = (char)patternByte(i);
    return stackResultTop(th, 1);
}
// t_len(s): the length of s, 0 for nil.
int tLen(Thread* th, void*) {
    Block* b = valueBinary(stackGet(th, 0));
    return stackResult(th, 1, valueFromInt(b ? (int32_t)binaryLength(b) : 0));
}
// t_check(s, offset): 1 when s holds the pattern from offset on.
int tCheck(Thread* th, void*) {
    Block* b = valueBinary(stackGet(th, 1));
    int64_t offset = valueToInt(stackGet(th, 0));
    bool ok = b != nullptr;
    for (int64_t i = 0; ok && i < binaryLength(b); i++) ok = (unsigned char)binaryBytes(b)[i] == patternByte(offset + i);
    return stackResult(th, 2, valueFromBool(ok));
}
// t_fdcount(): watched descriptors.
int tFdcount(Thread* th, void*) {
    HostState* h = th->memory->host;
    int n = 0;
    for (int i = 0; i < h->fdCount; i++) n += h->fds[i].fd != HOOK_FREE;
    return stackResult(th, 0, valueFromInt(n));
}
// t_fdcheck(): watched descriptors that are not close-on-exec and non-blocking.
int tFdcheck(Thread* th, void*) {
    HostState* h = th->memory->host;
    int bad = 0;
    for (int i = 0; i < h->fdCount; i++) {
        int fd = h->fds[i].fd;
        if (fd == HOOK_FREE) continue;
        bad += !(fcntl(fd, F_GETFD) & FD_CLOEXEC) || !(fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    return stackResult(th, 0, valueFromInt(bad));
}

const char* testNames[] = {"t_bytes", "t_len", "t_check", "t_fdcount", "t_fdcheck"};
const intptr_t testValues[] = {nativeValue(tBytes), nativeValue(tLen), nativeValue(tCheck), nativeValue(tFdcount),
                               nativeValue(tFdcheck)};
const int testCodes[] = {1, 1, 2, 0, 0};

struct SockVm : HostVm {
    SockVm() : HostVm(5, testNames, testValues, testCodes) {}
};
// A loopback port of the kind (SOCK_STREAM, SOCK_DGRAM) that nothing used a
// moment ago.
int freePort(int kind = SOCK_STREAM) {
    int fd = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// What the test programs print when their server or bound socket cannot have
// its port.
const char* const kTaken = "no server\n";

// Runs attempt(port) with a free port of the kind, for a program to bind.
// Another process may take it in the moment between freePort's look and the
// program's bind: while attempt says the program found it taken, attempt
// runs again on another port, five times in all. Gives the last port, or -1
// (and a failure) when every one was taken.
template <typename Attempt>
int onFreePort(int kind, Attempt attempt) {
    for (int i = 0; i < 5; i++) {
        int port = freePort(kind);
        if (!attempt(port)) return port;
    }
    ADD_FAILURE() << "every port tried was taken";
    return -1;
}

std::string withPort(std::string text, int port) {
    for (size_t p = text.find("@PORT@"); p != std::string::npos; p = text.find("@PORT@")) text.replace(p, 6, std::to_string(port));
    return text;
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// ---------------------------------------------------------------- TCP

// A server whose connections echo what they receive, queueing what the socket
// does not take at once, and a client that sends 1 MB from its writable
// callback, checks every byte that comes back, then closes both ends.
const char* kEchoProgram = R"(
globals 6               // server, client, data, sent, received, total
link tcpserverCreate
link tcpserverDestroy
link tcpOpen
link tcpClose
link tcpCbRead
link tcpCbWrite
link tcpSend
link Secholn
link t_bytes
link t_len
link t_check
string "127.0.0.1:@PORT@"
string "done"
string "mismatch"
string "big chunk"
string "closed early"
string "recv error"
string "no server"
fun 3 4                 // 0: enqueue(queue, text, position): queue = [head, tail], cells [text, position, next]
  rloc.b 1
  rloc.b 2
  nil
  dftab.b 3
  sloc.b 3
  rloc.b 0
  fetch.b 1
  else empty
  rloc.b 0
  fetch.b 1
  rloc.b 3
  updt.b 2
  drop
  rloc.b 0
  rloc.b 3
  updt.b 1
  drop
  int.b 0
  ret
empty:
  rloc.b 0
  rloc.b 3
  updt.b 0
  drop
  rloc.b 0
  rloc.b 3
  updt.b 1
  drop
  int.b 0
  ret
fun 2 3                 // 1: accept(server, conn)
  nil
  nil
  dftab.b 2
  sloc.b 2
  rloc.b 1
  int.b 2
  rloc.b 2
  dftab.b 2
  execn tcpCbRead
  drop
  rloc.b 1
  int.b 3
  rloc.b 2
  dftab.b 2
  execn tcpCbWrite
  drop
  int.b 0
  ret
fun 3 4                 // 2: server read(conn, data, queue)
  rloc.b 1
  execn t_len
  int.b 0
  eq
  else some
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  ret
some:
  rloc.b 2
  fetch.b 0
  else direct
  rloc.b 2
  rloc.b 1
  int.b 0
  int.b 0
  exec
  drop
  int.b 0
  ret
direct:
  rloc.b 0
  rloc.b 1
  int.b 0
  execn tcpSend
  sloc.b 3
  rloc.b 3
  nil
  eq
  else sent
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  ret
sent:
  rloc.b 3
  rloc.b 1
  execn t_len
  eq
  else partial
  int.b 0
  ret
partial:
  rloc.b 2
  rloc.b 1
  rloc.b 3
  int.b 0
  exec
  drop
  int.b 0
  ret
fun 2 4                 // 3: server writable(conn, queue): drains the queue
loop:
  rloc.b 1
  fetch.b 0
  sloc.b 2
  rloc.b 2
  else idle
  rloc.b 0
  rloc.b 2
  fetch.b 0
  rloc.b 2
  fetch.b 1
  execn tcpSend
  sloc.b 3
  rloc.b 3
  nil
  eq
  else sent
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  ret
sent:
  rloc.b 3
  rloc.b 2
  fetch.b 0
  execn t_len
  eq
  else partial
  rloc.b 1
  rloc.b 2
  fetch.b 2
  updt.b 0
  drop
  rloc.b 1
  fetch.b 0
  else cleartail
  goto loop
cleartail:
  rloc.b 1
  nil
  updt.b 1
  drop
  goto loop
partial:
  rloc.b 2
  rloc.b 3
  updt.b 1
  drop
idle:
  int.b 0
  ret
fun 1 2                 // 4: client writable(conn)
  rloc.b 0
  rglob.b 2
  rglob.b 3
  execn tcpSend
  sloc.b 1
  rloc.b 1
  nil
  eq
  else advance
  int.b 0
  ret
advance:
  rloc.b 1
  sglob.b 3
  int.b 0
  ret
fun 2 3                 // 5: client read(conn, data)
  rloc.b 1
  nil
  eq
  else got
  string.b 5
  execn Secholn
  drop
  goto finish
got:
  rloc.b 1
  execn t_len
  sloc.b 2
  rloc.b 2
  int 4096
  gt
  else small
  string.b 3
  execn Secholn
  drop
small:
  rloc.b 1
  rglob.b 4
  execn t_check
  else bad
  goto checked
bad:
  string.b 2
  execn Secholn
  drop
checked:
  rloc.b 2
  int.b 0
  eq
  else counted
  string.b 4
  execn Secholn
  drop
  goto finish
counted:
  rglob.b 4
  rloc.b 2
  add
  sglob.b 4
  rglob.b 4
  rglob.b 5
  eq
  else more
  string.b 1
  execn Secholn
  drop
finish:
  rloc.b 0
  execn tcpClose
  drop
  rglob.b 0
  execn tcpserverDestroy
  drop
more:
  int.b 0
  ret
fun 1 1                 // 6: main
  int 1048576
  sglob.b 5
  rglob.b 5
  execn t_bytes
  sglob.b 2
  int.b 0
  sglob.b 3
  int.b 0
  sglob.b 4
  string.b 0
  int.b 1
  execn tcpserverCreate
  sglob.b 0
  rglob.b 0
  nil
  eq
  else listening
  string.b 6
  execn Secholn
  drop
  int.b 0
  ret
listening:
  string.b 0
  execn tcpOpen
  sglob.b 1
  rglob.b 1
  int.b 5
  execn tcpCbRead
  drop
  rglob.b 1
  int.b 4
  execn tcpCbWrite
  drop
  int.b 0
  ret
fun 1 1
  rloc.b 0
  int.b 6
  exec
  ret
)";

TEST(HostSock, EchoServerAndClientExchangeOneMegabyte) {
    int before = openDescriptors();
    onFreePort(SOCK_STREAM, [](int port) {
        SockVm vm;
        EXPECT_EQ(vm.run(withPort(kEchoProgram, port)), 0);
        if (vm.logText() == kTaken) return true;
        EXPECT_EQ(vm.logText(), "done\n");
        EXPECT_TRUE(extrootsEmpty(vm.m));
        EXPECT_EQ(vm.m->host->fdCount, 0);
        return false;
    });
    EXPECT_EQ(openDescriptors(), before) << "no descriptor leaks";
}

TEST(HostSock, IncompleteSendsResumeFromTheWritableCallback) {
    std::unique_ptr<SockVm> vm;
    ASSERT_GT(onFreePort(SOCK_STREAM,
                         [&](int port) {
                             vm.reset();
                             vm = std::make_unique<SockVm>();
                             EXPECT_EQ(vm->start(withPort(kEchoProgram, port)), 0);
                             return vm->logText() == kTaken;
                         }),
              0);
    // A small send buffer makes the client's sends incomplete: it goes on
    // from its writable callback each time the socket drains.
    HostState* h = vm->m->host;
    for (int i = 0; i < h->fdCount; i++) {
        int size = 4096;
        setsockopt(h->fds[i].fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    hostLoop(vm->m);
    EXPECT_EQ(vm->logText(), "done\n");
    EXPECT_TRUE(extrootsEmpty(vm->m));
}

TEST(HostSock, ConnectionCallbacksAndAddresses) {
    // The client's writable callback runs once, when the connection is made;
    // its single complete send needs no other. The server's read callback
    // ends in an error, which ends only that callback.
    const char* program = R"(
globals 1
link tcpserverCreate
link tcpserverDestroy
link tcpOpen
link tcpClose
link tcpCbRead
link tcpCbWrite
link tcpSend
link tcpRemoteAddr
link tcpRemoteIp
link Secholn
link t_len
string "127.0.0.1:@PORT@"
string "writable"
string "hello"
string "closed"
string "no server"
fun 2 2                 // 0: accept(server, conn)
  rloc.b 1
  execn tcpRemoteIp
  execn Secholn
  drop
  rloc.b 1
  int.b 1
  execn tcpCbRead
  drop
  int.b 0
  ret
fun 2 2                 // 1: server read(conn, data): ends in an error
  rloc.b 1
  execn Secholn
  drop
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  int.b 0
  div
  ret
fun 1 1                 // 2: client writable(conn)
  string.b 1
  execn Secholn
  drop
  rloc.b 0
  string.b 2
  int.b 0
  execn tcpSend
  drop
  int.b 0
  ret
fun 2 2                 // 3: client read(conn, data)
  rloc.b 1
  execn t_len
  int.b 0
  eq
  else more
  string.b 3
  execn Secholn
  drop
  rloc.b 0
  execn tcpClose
  drop
  rglob.b 0
  execn tcpserverDestroy
  drop
more:
  int.b 0
  ret
fun 1 2
  string.b 0
  int.b 0
  execn tcpserverCreate
  sglob.b 0
  rglob.b 0
  nil
  eq
  else listening
  string.b 4
  execn Secholn
  drop
  int.b 0
  ret
listening:
  string.b 0
  execn tcpOpen
  sloc.b 1
  rloc.b 1
  execn tcpRemoteAddr
  execn Secholn
  drop
  rloc.b 1
  int.b 2
  execn tcpCbWrite
  drop
  rloc.b 1
  int.b 3
  execn tcpCbRead
  drop
  int.b 0
  ret
)";
    onFreePort(SOCK_STREAM, [program](int port) {
        SockVm vm;
        EXPECT_EQ(vm.run(withPort(program, port)), 0);
        std::string log = vm.logText();
        if (log == kTaken) return true;
        std::string first = "127.0.0.1:" + std::to_string(port) + "\n";
        EXPECT_TRUE(log == first + "127.0.0.1\nwritable\nhello\nclosed\n" ||
                    log == first + "writable\n127.0.0.1\nhello\nclosed\n")
            << log;
        EXPECT_TRUE(extrootsEmpty(vm.m));
        EXPECT_EQ(vm.th()->top, vm.depthBeforeLoop);
        return false;
    });
}

TEST(HostSock, ARefusedConnectIsAFailureNotAWritableSocket) {
    SockVm vm;
    EXPECT_EQ(vm.run(withPort(R"(
link tcpOpen
link tcpClose
link tcpCbRead
link tcpCbWrite
link Secholn
string "127.0.0.1:@PORT@"
string "refused"
string "writable"
string "data"
fun 2 2                 // 0: read(conn, data)
  rloc.b 1
  nil
  eq
  else data
  string.b 1
  execn Secholn
  drop
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  ret
data:
  string.b 3
  execn Secholn
  drop
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  ret
fun 1 1                 // 1: writable(conn)
  string.b 2
  execn Secholn
  ret
fun 1 2
  string.b 0
  execn tcpOpen
  sloc.b 1
  rloc.b 1
  nil
  eq
  else pending
  string.b 1
  execn Secholn
  drop
  int.b 0
  ret
pending:
  rloc.b 1
  int.b 0
  execn tcpCbRead
  drop
  rloc.b 1
  int.b 1
  execn tcpCbWrite
  drop
  int.b 0
  ret
)",
                              freePort())),
              0);
    EXPECT_EQ(vm.logText(), "refused\n");
    EXPECT_TRUE(extrootsEmpty(vm.m));
}

// The program of the end tests: its receive callback prints the bytes, "end"
// for the empty text of a peer's close, "nil" for an error, and closes
// nothing; its writable callback prints "writable". One of them sends 1 MB
// each time, which a small send buffer cannot take whole.
const char* kEndProgram = R"(
link tcpOpen
link tcpCbRead
link tcpCbWrite
link tcpSend
link Secholn
link t_bytes
link t_len
string "127.0.0.1:@PORT@"
string "nil"
string "end"
string "writable"
fun 2 2                 // 0: read(conn, data)
  rloc.b 1
  nil
  eq
  else notnil
  string.b 1
  execn Secholn
  drop
  int.b 0
  ret
notnil:
  rloc.b 1
  execn t_len
  int.b 0
  eq
  else bytes
  string.b 2
  execn Secholn
  drop
@ENDSEND@
  int.b 0
  ret
bytes:
  rloc.b 1
  execn Secholn
  drop
  int.b 0
  ret
fun 1 1                 // 1: writable(conn)
  string.b 3
  execn Secholn
  drop
@WRITESEND@
  int.b 0
  ret
fun 1 2
  string.b 0
  execn tcpOpen
  sloc.b 1
  rloc.b 1
  int.b 0
  execn tcpCbRead
  drop
  rloc.b 1
  int.b 1
  execn tcpCbWrite
  drop
  int.b 0
  ret
)";

std::string endProgram(int port, bool sendAtEnd) {
    const char* send = "  rloc.b 0\n  int 1048576\n  execn t_bytes\n  int.b 0\n  execn tcpSend\n  drop\n";
    std::string text = withPort(kEndProgram, port);
    text.replace(text.find("@ENDSEND@\n"), 10, sendAtEnd ? send : "");
    text.replace(text.find("@WRITESEND@\n"), 12, sendAtEnd ? "" : send);
    return text;
}

// Whether the descriptor would wake a wait for these events at once.
bool readyNow(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) == 1;
}

// A listening loopback socket whose connections get a small receive buffer;
// gives its port.
int smallListener(int* listener) {
    *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(*listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(*listener, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(*listener, 1) ||
        getsockname(*listener, reinterpret_cast<sockaddr*>(&a), &length))
        return -1;
    return ntohs(a.sin_port);
}

// One loop step, unless nothing is watched and no timer runs: that step
// would wait for ever.
bool step(SockVm& vm) {
    HostState* h = vm.m->host;
    bool watched = h->timerCount > 0;
    for (int i = 0; i < h->fdCount; i++) watched |= h->fds[i].fd != HOOK_FREE && h->fds[i].mask != 0;
    if (watched) unixhookNextevents(vm.m);
    return watched;
}

// Runs loop steps until the log holds text (bounded).
void stepUntil(SockVm& vm, const char* text) {
    for (int i = 0; i < 20 && vm.logText().find(text) == std::string::npos && step(vm); i++) {
    }
}

// The peer reads until the connection can take more (bounded); gives whether it can.
bool drain(int peer, int fd) {
    char buffer[65536];
    for (int i = 0; i < 200 && !readyNow(fd, POLLOUT); i++) {
        while (recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return readyNow(fd, POLLOUT);
}

// A refused connect is the connection's end: one nil, and the descriptor,
// ready for ever after, is watched neither for reading nor for writing; the
// connection stays registered until the program closes it.
TEST(HostSock, ARefusedConnectEndsOnceAndIsNoLongerWatched) {
    SockVm vm;
    ASSERT_EQ(vm.start(endProgram(freePort(), true)), 0);
    HostState* h = vm.m->host;
    ASSERT_EQ(h->fdCount, 1);
    int fd = h->fds[0].fd;
    stepUntil(vm, "nil");
    EXPECT_EQ(vm.logText(), "nil\n");
    ASSERT_EQ(h->fdCount, 1);
    EXPECT_EQ(h->fds[0].fd, fd);
    EXPECT_EQ(h->fds[0].mask, 0);
    EXPECT_FALSE(extrootsEmpty(vm.m));
    EXPECT_TRUE(readyNow(fd, POLLIN | POLLOUT)) << "watched, it would wake every step";
}

// The end tests' connection to a peer, both with small buffers: the program
// started, the peer accepted. Gives the peer, or -1.
int connectSmall(SockVm& vm, bool sendAtEnd) {
    int listener;
    int port = smallListener(&listener);
    if (port < 0 || vm.start(endProgram(port, sendAtEnd)) || vm.m->host->fdCount != 1) {
        close(listener);
        return -1;
    }
    int small = 4096;
    setsockopt(vm.m->host->fds[0].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return peer;
}

// A peer that sends and shuts its side: the bytes, one empty text, then the
// descriptor is no longer read. The connection can still send: the end
// callback's send that the socket does not take whole watches it for writing
// only, and the writable event that follows leaves nothing watched.
TEST(HostSock, AnEndedConnectionIsNoLongerReadButCanStillSend) {
    SockVm vm;
    int peer = connectSmall(vm, true);
    ASSERT_GE(peer, 0);
    HostState* h = vm.m->host;
    int fd = h->fds[0].fd;
    ASSERT_EQ(send(peer, "hi", 2, MSG_NOSIGNAL), 2);
    shutdown(peer, SHUT_WR);
    stepUntil(vm, "end");
    EXPECT_EQ(vm.logText(), "writable\nhi\nend\n");
    EXPECT_EQ(h->fds[0].mask, HOOK_WRITE);
    EXPECT_FALSE(extrootsEmpty(vm.m));
    ASSERT_TRUE(drain(peer, fd));
    ASSERT_TRUE(step(vm));
    EXPECT_EQ(vm.logText(), "writable\nhi\nend\nwritable\n");
    EXPECT_EQ(h->fds[0].mask, 0);
    EXPECT_FALSE(extrootsEmpty(vm.m));
    EXPECT_TRUE(readyNow(fd, POLLIN)) << "watched, it would wake every step";
    close(peer);
}

// A send still in progress when the peer shuts its side keeps its write
// watch: the end stops only the reading. (The writable callback sends again
// each time, so the connection is watched for writing from its first call on.)
TEST(HostSock, TheEndKeepsASendInProgressWatched) {
    SockVm vm;
    int peer = connectSmall(vm, false);
    ASSERT_GE(peer, 0);
    HostState* h = vm.m->host;
    int fd = h->fds[0].fd;
    stepUntil(vm, "writable");
    EXPECT_EQ(h->fds[0].mask, HOOK_READ | HOOK_WRITE);
    shutdown(peer, SHUT_WR);
    stepUntil(vm, "end");
    std::string log = vm.logText();
    EXPECT_TRUE(log.size() > 4 && log.compare(log.size() - 4, 4, "end\n") == 0) << log;
    EXPECT_EQ(log.find("end"), log.size() - 4) << log;
    EXPECT_EQ(h->fds[0].mask, HOOK_WRITE);
    ASSERT_TRUE(drain(peer, fd));
    ASSERT_TRUE(step(vm));
    EXPECT_EQ(vm.logText(), log + "writable\n");
    EXPECT_EQ(h->fds[0].mask, HOOK_WRITE);
    EXPECT_FALSE(extrootsEmpty(vm.m));
    close(peer);
}

TEST(HostSock, ArgumentsBusyPortsAndDescriptorFlags) {
    // Prints: busy server nil?, watched, badly flagged, four refused sends,
    // the remote port, close gives its argument (twice), send and address on
    // a closed connection, watched after closing everything.
    const char* program = R"(
globals 3
link tcpserverCreate
link tcpserverDestroy
link tcpOpen
link tcpClose
link tcpSend
link tcpRemoteIp
link tcpRemotePort
link udpCreate
link udpDestroy
link Iecholn
link Secholn
link t_fdcount
link t_fdcheck
string "127.0.0.1:@PORT@"
string "0123456789"
string "0"
string "no server"
fun 2 2
  int.b 0
  ret
fun 1 1
  string.b 0
  int.b 0
  execn tcpserverCreate
  sglob.b 0
  rglob.b 0
  nil
  eq
  else listening
  string.b 3
  execn Secholn
  drop
  int.b 0
  ret
listening:
  string.b 0
  int.b 0
  execn tcpserverCreate
  nil
  eq
  execn Iecholn
  drop
  string.b 0
  execn tcpOpen
  sglob.b 1
  string.b 2
  int.b 0
  execn udpCreate
  sglob.b 2
  execn t_fdcount
  execn Iecholn
  drop
  execn t_fdcheck
  execn Iecholn
  drop
  rglob.b 1
  string.b 1
  int.b 10
  execn tcpSend
  nil
  eq
  execn Iecholn
  drop
  rglob.b 1
  string.b 1
  int -1
  execn tcpSend
  nil
  eq
  execn Iecholn
  drop
  rglob.b 1
  nil
  int.b 0
  execn tcpSend
  nil
  eq
  execn Iecholn
  drop
  rglob.b 1
  string.b 1
  nil
  execn tcpSend
  nil
  eq
  execn Iecholn
  drop
  rglob.b 1
  execn tcpRemotePort
  execn Iecholn
  drop
  rglob.b 1
  execn tcpClose
  rglob.b 1
  eq
  execn Iecholn
  drop
  rglob.b 1
  execn tcpClose
  rglob.b 1
  eq
  execn Iecholn
  drop
  rglob.b 1
  string.b 1
  int.b 0
  execn tcpSend
  nil
  eq
  execn Iecholn
  drop
  rglob.b 1
  execn tcpRemoteIp
  nil
  eq
  execn Iecholn
  drop
  rglob.b 0
  execn tcpserverDestroy
  drop
  rglob.b 2
  execn udpDestroy
  drop
  execn t_fdcount
  execn Iecholn
  drop
  int.b 0
  ret
)";
    onFreePort(SOCK_STREAM, [program](int port) {
        SockVm vm;
        termSetmask(vm.term, LOG_USER | LOG_HOST);
        EXPECT_EQ(vm.run(withPort(program, port)), 0);
        std::string p = std::to_string(port), busy = "Sockets : Tcp port " + p + " on 100007f busy\n";
        if (vm.logText() == busy + kTaken) return true;
        EXPECT_EQ(vm.logText(), busy + "1\n3\n0\n1\n1\n1\n1\n" + p + "\n1\n1\n1\n1\n0\n");
        return false;
    });
}

// ---------------------------------------------------------------- UDP and names

TEST(HostSock, UdpDatagramsBothWays) {
    // A bound socket answers the sender of the datagram it gets; an unbound
    // one sends first and hears the answer.
    const char* program = R"(
globals 2
link udpCreate
link udpDestroy
link udpSendTo
link Secholn
link Iecholn
string "127.0.0.1:@PORT@"
string "ping"
string "pong"
string "no server"
fun 3 3                 // 0: bound(socket, data, sender)
  rloc.b 1
  execn Secholn
  drop
  rloc.b 0
  string.b 2
  rloc.b 2
  execn udpSendTo
  execn Iecholn
  drop
  int.b 0
  ret
fun 3 3                 // 1: unbound(socket, data, sender)
  rloc.b 1
  execn Secholn
  drop
  rloc.b 2
  execn Secholn
  drop
  rloc.b 0
  execn udpDestroy
  drop
  rglob.b 0
  execn udpDestroy
  drop
  int.b 0
  ret
fun 1 1
  string.b 0
  int.b 0
  execn udpCreate
  sglob.b 0
  rglob.b 0
  nil
  eq
  else bound
  string.b 3
  execn Secholn
  drop
  int.b 0
  ret
bound:
  nil
  int.b 1
  execn udpCreate
  sglob.b 1
  rglob.b 1
  string.b 1
  string.b 0
  execn udpSendTo
  execn Iecholn
  drop
  int.b 0
  ret
)";
    onFreePort(SOCK_DGRAM, [program](int port) {
        SockVm vm;
        EXPECT_EQ(vm.run(withPort(program, port)), 0);
        if (vm.logText() == kTaken) return true;
        EXPECT_EQ(vm.logText(), "0\nping\n0\npong\n127.0.0.1:" + std::to_string(port) + "\n");
        EXPECT_TRUE(extrootsEmpty(vm.m));
        return false;
    });
}

// A UDP socket has no end: an error (the port unreachable that a connected
// socket hears of) reaches the callback once as nil, the socket stays
// watched, and the next datagram comes as usual.
TEST(HostSock, AUdpErrorComesOnceAndTheSocketGoesOn) {
    const char* program = R"(
link udpCreate
link Secholn
string "127.0.0.1:@PORT@"
string "nil"
string "no server"
fun 3 3                 // 0: receive(socket, data, sender)
  rloc.b 1
  nil
  eq
  else data
  string.b 1
  execn Secholn
  drop
  int.b 0
  ret
data:
  rloc.b 1
  execn Secholn
  drop
  int.b 0
  ret
fun 1 1
  string.b 0
  int.b 0
  execn udpCreate
  nil
  eq
  else bound
  string.b 2
  execn Secholn
  drop
bound:
  int.b 0
  ret
)";
    std::unique_ptr<SockVm> started;
    int port = onFreePort(SOCK_DGRAM, [&](int p) {
        started.reset();
        started = std::make_unique<SockVm>();
        EXPECT_EQ(started->start(withPort(program, p)), 0);
        return started->logText() == kTaken;
    });
    ASSERT_GT(port, 0);
    SockVm& vm = *started;
    HostState* h = vm.m->host;
    ASSERT_EQ(h->fdCount, 1);
    int fd = h->fds[0].fd;
    // Connected to a port where nothing listens, the socket's datagram is
    // refused; then a socket on that port sends it one.
    sockaddr_in gone{};
    gone.sin_family = AF_INET;
    gone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gone.sin_port = htons((uint16_t)freePort(SOCK_DGRAM));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&gone), sizeof gone), 0);
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    pollfd p{fd, POLLERR, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int from = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(from, reinterpret_cast<sockaddr*>(&gone), sizeof gone), 0);
    sockaddr_in to = gone;
    to.sin_port = htons((uint16_t)port);
    ASSERT_EQ(sendto(from, "back", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    close(from);
    stepUntil(vm, "back");
    EXPECT_EQ(vm.logText(), "nil\nback\n");
    EXPECT_EQ(h->fds[0].mask, HOOK_READ);
    EXPECT_FALSE(readyNow(fd, POLLIN)) << "nothing left to report";
}

TEST(HostSock, AddressesThatDoNotParseAreRefused) {
    SockVm vm;
    // Nothing here asks a name server: digits-and-dots texts that are no
    // address fail locally, and localhost comes from the hosts file.
    const char* rows[][2] = {
        {"300.1.1.1:9", "1"}, {":9", "1"}, {"9", "0"}, {"localhost:9", "0"}, {"127.0.0.1:9", "0"},
    };
    std::string program = "link udpCreate\nlink udpDestroy\nlink udpSendTo\nlink tcpOpen\nlink tcpserverCreate\n"
                          "link Iecholn\nstring \"x\"\n";
    for (auto& r : rows) program += std::string("string \"") + r[0] + "\"\n";
    program += "fun 2 2\n int.b 0\n ret\nfun 1 2\n nil\n int.b 0\n execn udpCreate\n sloc.b 1\n";
    std::string expected;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        program += " rloc.b 1\n string.b 0\n string.b " + std::to_string(i + 1) + "\n execn udpSendTo\n nil\n eq\n"
                   " execn Iecholn\n drop\n";
        expected += rows[i][1] + std::string("\n");
    }
    // The same refusal for connections, servers and bound UDP sockets.
    program += " string.b 1\n execn tcpOpen\n nil\n eq\n execn Iecholn\n drop\n";
    program += " string.b 1\n int.b 0\n execn tcpserverCreate\n nil\n eq\n execn Iecholn\n drop\n";
    program += " string.b 1\n int.b 0\n execn udpCreate\n nil\n eq\n execn Iecholn\n drop\n";
    program += " rloc.b 1\n execn udpDestroy\n drop\n int.b 0\n ret\n";
    expected += "1\n1\n1\n";
    EXPECT_EQ(vm.run(program), 0);
    EXPECT_EQ(vm.logText(), expected);
}

TEST(HostSock, HostNames) {
    SockVm vm;
    EXPECT_EQ(vm.run(R"(
link gethostname
link gethostbyname
link gethostbyaddr
link Secholn
link Iecholn
string "300.300.300.300"
string "nonsense"
string "localhost"
string "127.0.0.1"
string "--"
fun 1 1                 // 0: prints a list
loop:
  rloc.b 0
  else end
  rloc.b 0
  fetch.b 0
  execn Secholn
  drop
  rloc.b 0
  fetch.b 1
  sloc.b 0
  goto loop
end:
  int.b 0
  ret
fun 1 1
  string.b 0
  execn gethostbyname
  nil
  eq
  execn Iecholn
  drop
  string.b 1
  execn gethostbyaddr
  nil
  eq
  execn Iecholn
  drop
  nil
  execn gethostbyname
  nil
  eq
  execn Iecholn
  drop
  nil
  execn gethostbyaddr
  nil
  eq
  execn Iecholn
  drop
  string.b 2
  execn gethostbyname
  int.b 0
  exec
  drop
  string.b 3
  execn gethostbyaddr
  nil
  eq
  execn Iecholn
  drop
  string.b 4
  execn Secholn
  drop
  execn gethostname
  execn gethostbyname
  int.b 0
  exec
  drop
  int.b 0
  ret
)"),
              0);
    std::string log = vm.logText();
    const std::string head = "1\n1\n1\n1\n127.0.0.1\n0\n--\n";
    ASSERT_EQ(log.substr(0, head.size()), head) << log;
    // The own host name lists the addresses of the interfaces that are up.
    EXPECT_NE(log.find("127.0.0.1\n", head.size()), std::string::npos) << log;
}

TEST(HostSock, MacAddressesFitTheirBuffer) {
    char text[64];
    std::memset(text, 'z', sizeof text);
    int n = get_mac_addrs(text, 20);
    EXPECT_EQ(n % 12, 0);
    EXPECT_LE(n, 12) << "only one address fits 20 bytes";
    EXPECT_EQ(text[n], 0);
    EXPECT_EQ(text[20], 'z');
    for (int i = 0; i < n; i++) EXPECT_TRUE(std::isxdigit((unsigned char)text[i]) && !std::islower((unsigned char)text[i]));
}

}  // namespace
