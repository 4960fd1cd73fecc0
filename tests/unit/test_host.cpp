// The host: package chain, release list, the event loop's tables and steps,
// and the timer package driven by assembled programs.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asm.h"
#include "compiler.h"
#include "extroots.h"
#include "host.h"
#include "host_unix.h"
#include "host_unix_hook.h"
#include "host_unix_loop.h"
#include "host_fixture.h"
#include "restricted_child.h"

namespace {

int64_t nowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// t_sleep(ms): holds the thread, as a slow callback does.
int tSleep(Thread* th, void*) {
    usleep((useconds_t)valueToInt(stackGet(th, 0)) * 1000);
    return 0;
}
// t_depth(): the depth of the VM stack.
int tDepth(Thread* th, void*) { return stackResult(th, 0, valueFromInt(th->top)); }

const char* testNames[] = {"t_sleep", "t_depth"};
const intptr_t testValues[] = {nativeValue(tSleep), nativeValue(tDepth)};
const int testCodes[] = {1, 0};

struct LoopVm : HostVm {
    LoopVm() : HostVm(2, testNames, testValues, testCodes) {}
};
// ---------------------------------------------------------------- start and release

TEST(Host, StartRegistersTheTimerAndSocketPackages) {
    LoopVm vm;
    EXPECT_EQ(vm.host()->started, 1u);
    for (const char* name : {"timerStart", "timerStop", "tcpserverCreate", "tcpOpen", "udpSendTo", "gethostbyname"})
        EXPECT_NE(interpreterFindNative(vm.m->interpreter, name), nullptr) << name;
    EXPECT_EQ(vm.host()->fdCapacity, HOOK_FD_MAX);
    EXPECT_EQ(vm.host()->timerCapacity, HOOK_TIMER_MAX);
    EXPECT_EQ(vm.host()->fdCount, 0);
    EXPECT_EQ(vm.host()->timerCount, 0);
}

std::vector<int> released;
void recordRelease(void* data) { released.push_back((int)(intptr_t)data); }

TEST(Host, ReleaseListRunsNewestFirstAfterTheFinalCollection) {
    released.clear();
    {
        TestVm vm;
        hostRegister(vm.m, recordRelease, (void*)1);
        hostRegister(vm.m, nullptr, (void*)9);   // an entry without a function is skipped
        hostRegister(vm.m, recordRelease, (void*)2);
        hostRegister(vm.m, recordRelease, (void*)3);
    }
    EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
}

TEST(Host, LoopWithNothingAliveRunsNoStep) {
    LoopVm vm;
    const int loopMask = LOG_SYSTEM | LOG_USER;
    std::vector<int> waits;
    kernelFaults.polls = &waits;
    EXPECT_EQ(vm.run("fun 1 1\n int.b 0\n ret\n", loopMask), 0);
    kernelFaults.polls = nullptr;
    EXPECT_EQ(waits, std::vector<int>{}) << "no wait";
    EXPECT_NE(vm.log().find("entering loop\nend of line\n"), std::string::npos) << vm.log();
    EXPECT_EQ(vm.m->exitState, 1);
}

// ---------------------------------------------------------------- descriptor table

TEST(HostHook, DescriptorTable) {
    LoopVm vm;
    Memory* m = vm.m;
    HostState* h = vm.host();
    auto cb = [](int, void*, int) { return 0; };
    // Descriptor 0 is a descriptor like any other.
    EXPECT_EQ(unixhookFd_create(m, 0, nullptr, cb, HOOK_READ), 0);
    EXPECT_EQ(unixhookFd_create(m, 11, nullptr, cb, HOOK_READ), 0);
    EXPECT_EQ(unixhookFd_create(m, 12, nullptr, cb, HOOK_READ), 0);
    EXPECT_EQ(h->fdCount, 3);
    EXPECT_EQ(unixhookFd_update(m, 0, HOOK_READ | HOOK_WRITE), 0);
    EXPECT_EQ(h->fds[0].mask, HOOK_READ | HOOK_WRITE);
    EXPECT_EQ(unixhookFd_update(m, 99, HOOK_READ), -1);
    EXPECT_EQ(unixhookFd_delete(m, 99), -1);
    EXPECT_EQ(unixhookFd_create(m, -1, nullptr, cb, HOOK_READ), -1);
    // A hole stays; trailing free entries are trimmed.
    EXPECT_EQ(unixhookFd_delete(m, 0), 0);
    EXPECT_EQ(h->fds[0].fd, HOOK_FREE);
    EXPECT_EQ(h->fdCount, 3);
    EXPECT_EQ(unixhookFd_create(m, 13, nullptr, cb, HOOK_READ), 0);
    EXPECT_EQ(h->fds[0].fd, 13) << "the first free entry is taken";
    EXPECT_EQ(h->fds[0].active, HOOK_FREE);
    EXPECT_EQ(unixhookFd_delete(m, 12), 0);
    EXPECT_EQ(h->fdCount, 2);
    EXPECT_EQ(unixhookFd_delete(m, 11), 0);
    EXPECT_EQ(unixhookFd_delete(m, 13), 0);
    EXPECT_EQ(h->fdCount, 0);
    // Full at 4096 entries, whatever the descriptors' values.
    for (int i = 0; i < HOOK_FD_MAX; i++) ASSERT_EQ(unixhookFd_create(m, 5000 + i, nullptr, cb, HOOK_READ), 0);
    EXPECT_EQ(unixhookFd_create(m, 1, nullptr, cb, HOOK_READ), -1);
    EXPECT_EQ(unixhookFd_delete(m, 5000 + 77), 0);
    EXPECT_EQ(unixhookFd_create(m, 1, nullptr, cb, HOOK_READ), 0);
    EXPECT_EQ(h->fds[77].fd, 1);
    for (int i = 0; i < HOOK_FD_MAX; i++) unixhookFd_delete(m, i == 77 ? 1 : 5000 + i);
    EXPECT_EQ(h->fdCount, 0);
}

TEST(HostHook, TimerTable) {
    LoopVm vm;
    Memory* m = vm.m;
    HostState* h = vm.host();
    auto cb = [](int, void*) { return 0; };
    EXPECT_EQ(unixhookTimer_create(m, 0, nullptr, cb), -1);
    EXPECT_EQ(unixhookTimer_create(m, -3, nullptr, cb), -1);
    EXPECT_EQ(unixhookTimer_create(m, 10, nullptr, nullptr), -1);
    uint32_t before = unixhookTime(m);
    EXPECT_EQ(unixhookTimer_create(m, 5, nullptr, cb), 0);
    EXPECT_EQ(h->timers[0].period, 10) << "periods below 10 ms become 10";
    EXPECT_FALSE(timeLater(before + 10, h->timers[0].due));
    for (int i = 1; i < HOOK_TIMER_MAX; i++) ASSERT_EQ(unixhookTimer_create(m, 1000, nullptr, cb), i);
    EXPECT_EQ(unixhookTimer_create(m, 1000, nullptr, cb), -1);
    EXPECT_EQ(unixhookTimer_delete(m, 40), 0);
    EXPECT_EQ(unixhookTimer_delete(m, 40), 0) << "deleting a free slot is harmless";
    EXPECT_EQ(unixhookTimer_create(m, 1000, nullptr, cb), 40);
    EXPECT_EQ(unixhookTimer_delete(m, -1), -1);
    EXPECT_EQ(unixhookTimer_delete(m, HOOK_TIMER_MAX), -1);
    EXPECT_EQ(unixhookTimer_delete(m, HOOK_TIMER_MAX - 1), 0);
    EXPECT_EQ(h->timerCount, HOOK_TIMER_MAX - 1);
    for (int i = 0; i < HOOK_TIMER_MAX - 1; i++) unixhookTimer_delete(m, i);
    EXPECT_EQ(h->timerCount, 0);
}

TEST(HostHook, ClockComparesBySignOfTheDifference) {
    struct {
        uint32_t a, b;
        bool later;
    } cases[] = {
        {1, 0, true}, {0, 1, false}, {5, 5, false}, {0, 0xFFFFFFF0u, true}, {0xFFFFFFF0u, 0, false},
        {0x80000005u, 0x7FFFFFFBu, true}, {0x7FFFFFFBu, 0x80000005u, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(timeLater(c.a, c.b), c.later) << c.a << " " << c.b;
        EXPECT_EQ(timeDue(c.b, c.a), c.later || c.a == c.b);
    }
}

// ---------------------------------------------------------------- loop steps

struct Recorder {
    Memory* m = nullptr;
    std::vector<std::string> events;
    int exitOn = -1;         // fd whose callback requests exit
    int deleteOn = -1;       // fd whose write callback deletes its entry
    int createFd = -1;       // watched by the first callback that runs
    bool created = false;
};
Recorder rec;

int recordFd(int fd, void*, int kind) {
    rec.events.push_back((kind == HOOK_WRITE ? "w" : "r") + std::to_string(fd));
    if (fd == rec.exitOn) memoryAbort(rec.m, 1);
    if (fd == rec.deleteOn && kind == HOOK_WRITE) unixhookFd_delete(rec.m, fd);
    if (rec.createFd >= 0 && !rec.created) {
        rec.created = true;
        unixhookFd_create(rec.m, rec.createFd, nullptr, recordFd, HOOK_READ);
    }
    return 0;
}
int recordTimer(int slot, void*) {
    rec.events.push_back("t" + std::to_string(slot));
    return 0;
}

// A connected pair of stream sockets with a byte waiting at a[0].
struct Pair {
    int a[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
        EXPECT_EQ(write(a[1], "x", 1), 1);
    }
    ~Pair() {
        close(a[0]);
        close(a[1]);
    }
};

struct HostLoop : ::testing::Test {
    LoopVm vm;
    void SetUp() override {
        rec = Recorder();
        rec.m = vm.m;
    }
};

TEST_F(HostLoop, WriteThenReadThenDueTimers) {
    Pair p, q;
    unixhookFd_create(vm.m, p.a[0], nullptr, recordFd, HOOK_READ | HOOK_WRITE);
    unixhookFd_create(vm.m, q.a[0], nullptr, recordFd, HOOK_READ);
    unixhookTimer_create(vm.m, 10, nullptr, recordTimer);
    usleep(20000);
    unixhookNextevents(vm.m);
    std::string p0 = std::to_string(p.a[0]), q0 = std::to_string(q.a[0]);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"w" + p0, "r" + p0, "r" + q0, "t0"}));
}

TEST_F(HostLoop, ExitInADescriptorCallbackEndsTheStep) {
    Pair p, q;
    unixhookFd_create(vm.m, p.a[0], nullptr, recordFd, HOOK_READ | HOOK_WRITE);
    unixhookFd_create(vm.m, q.a[0], nullptr, recordFd, HOOK_READ);
    unixhookTimer_create(vm.m, 10, nullptr, recordTimer);
    usleep(20000);
    rec.exitOn = p.a[0];
    unixhookNextevents(vm.m);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"w" + std::to_string(p.a[0])}));
}

TEST_F(HostLoop, DeletedOrNewEntriesWaitForTheNextStep) {
    Pair p, q, r;
    unixhookFd_create(vm.m, p.a[0], nullptr, recordFd, HOOK_READ | HOOK_WRITE);
    unixhookFd_create(vm.m, q.a[0], nullptr, recordFd, HOOK_READ);
    rec.deleteOn = p.a[0];
    rec.createFd = r.a[0];
    unixhookNextevents(vm.m);
    std::string p0 = std::to_string(p.a[0]), q0 = std::to_string(q.a[0]), r0 = std::to_string(r.a[0]);
    // The write callback deleted its entry: no read callback for it; r's entry
    // took the freed place but was not prepared for this wait.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"w" + p0, "r" + q0}));
    rec.events.clear();
    unixhookNextevents(vm.m);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"r" + r0, "r" + q0}));
    unixhookFd_delete(vm.m, q.a[0]);
    unixhookFd_delete(vm.m, r.a[0]);
}

TEST_F(HostLoop, DescriptorZeroIsWatched) {
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    ASSERT_EQ(dup2(pipes[0], 0), 0);
    ASSERT_EQ(write(pipes[1], "x", 1), 1);
    unixhookFd_create(vm.m, 0, nullptr, recordFd, HOOK_READ);
    unixhookNextevents(vm.m);
    unixhookFd_delete(vm.m, 0);
    dup2(saved, 0);
    close(saved);
    close(pipes[0]);
    close(pipes[1]);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"r0"}));
}

TEST_F(HostLoop, DescriptorsAbove1024AreWatched) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = limit;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 2100) raised.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Pair p;
    int high = fcntl(p.a[0], F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    unixhookFd_create(vm.m, high, nullptr, recordFd, HOOK_READ);
    unixhookNextevents(vm.m);
    unixhookFd_delete(vm.m, high);
    close(high);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"r" + std::to_string(high)}));
}

TEST_F(HostLoop, WaitsAtLeastTenMillisecondsWhileATimerExists) {
    std::vector<int> waits;
    kernelFaults.polls = &waits;
    // Nothing at all: no wait (a wait without time-out would never end).
    unixhookNextevents(vm.m);
    EXPECT_EQ(waits, std::vector<int>{}) << "no wait";
    // A timer of 1 ms fires every 10 ms, not more often: every wait is of
    // 10 ms at least, and no two firings fall in one 10 ms (a stuck timer
    // ends the steps at 30 s).
    int slot = unixhookTimer_create(vm.m, 1, nullptr, recordTimer);
    int64_t t0 = nowMs();
    while (rec.events.size() < 5 && nowMs() - t0 < 30000) unixhookNextevents(vm.m);
    int64_t elapsed = nowMs() - t0;
    kernelFaults.polls = nullptr;
    EXPECT_EQ(rec.events.size(), 5u);
    EXPECT_LE((int64_t)rec.events.size(), elapsed / 10 + 1);
    EXPECT_FALSE(waits.empty());
    for (int w : waits) EXPECT_GE(w, 10);
    unixhookTimer_delete(vm.m, slot);
}

int slowTicks = 0;
int slowTimer(int, void*) {
    if (slowTicks++ == 0) usleep(35000);
    return 0;
}

TEST_F(HostLoop, ASlowCallbackSkipsMissedPeriodsOnTheGrid) {
    slowTicks = 0;
    int slot = unixhookTimer_create(vm.m, 10, nullptr, slowTimer);
    HookTimer* t = &vm.host()->timers[slot];
    uint32_t origin = t->due;
    for (int step = 1; step <= 3; step++) {
        uint32_t before = 0;
        while (slowTicks < step) {
            before = unixhookTime(vm.m);
            unixhookNextevents(vm.m);
            EXPECT_LE(slowTicks, step) << "one call per step";
        }
        EXPECT_EQ((t->due - origin) % 10, 0u) << "the due time stays on the grid";
        // After the slow call the next firing moves the due time past the
        // step's start: the missed periods are skipped, not caught up.
        EXPECT_TRUE(timeLater(t->due, before));
    }
    unixhookTimer_delete(vm.m, slot);
}

TEST_F(HostLoop, TimersKeepFiringAcrossTheClockWrap) {
    for (uint32_t edge : {0u, 0x80000000u}) {
        rec.events.clear();
        vm.host()->clockShift = 0;
        vm.host()->clockShift = edge - 40 - unixhookTime(vm.m);
        int slot = unixhookTimer_create(vm.m, 10, nullptr, recordTimer);
        HookTimer* t = &vm.host()->timers[slot];
        // Until it has fired five times and past the edge (a stuck timer stops at 5 s).
        int64_t t0 = nowMs();
        while ((rec.events.size() < 5 || !timeLater(t->due, edge + 30)) && nowMs() - t0 < 5000)
            unixhookNextevents(vm.m);
        EXPECT_GE(rec.events.size(), 5u) << std::hex << edge;
        EXPECT_TRUE(timeLater(t->due, edge + 30)) << std::hex << edge;
        unixhookTimer_delete(vm.m, slot);
    }
}

int replaceSelf(int slot, void* data) {
    rec.events.push_back("t" + std::to_string(slot));
    unixhookTimer_delete(rec.m, slot);
    if (data) unixhookTimer_create(rec.m, 10, nullptr, recordTimer);
    return 0;
}

TEST_F(HostLoop, ATimerThatStopsItselfIsFreedAndItsSuccessorWaits) {
    int slot = unixhookTimer_create(vm.m, 10, (void*)1, replaceSelf);
    usleep(15000);
    unixhookTimer_doevents(vm.m);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"t0"}));
    // The successor took slot 0 with a later due time: not fired in that pass.
    EXPECT_EQ(vm.host()->timers[slot].callback, recordTimer);
    EXPECT_TRUE(timeLater(vm.host()->timers[slot].due, unixhookTime(vm.m)));
    unixhookTimer_delete(vm.m, slot);
    EXPECT_EQ(vm.host()->timerCount, 0);
}

// ---------------------------------------------------------------- timer package

TEST(HostTimer, FiresNTimesAndStopsItself) {
    LoopVm vm;
    const int loopMask = LOG_SYSTEM | LOG_USER;
    EXPECT_EQ(vm.run(R"(
globals 1
link timerStart
link timerStop
link Iecholn
fun 1 1                 // 0: tick(timer)
  rglob.b 0
  int.b 1
  add
  sglob.b 0
  rglob.b 0
  execn Iecholn
  drop
  rglob.b 0
  int.b 3
  eq
  else more
  rloc.b 0
  execn timerStop
  drop
more:
  int.b 0
  ret
fun 1 1                 // 1: main
  int.b 0
  sglob.b 0
  int.b 10
  int.b 0
  execn timerStart
  drop
  int.b 0
  ret
fun 1 1
  rloc.b 0
  int.b 1
  exec
  ret
)", loopMask),
              0);
    EXPECT_EQ(vm.log(), "entering loop\n1\n2\n3\nend of line\n");
    EXPECT_TRUE(extrootsEmpty(vm.m));
    EXPECT_EQ(vm.host()->timerCount, 0);
}

TEST(HostTimer, TwoTimersFireInTheOrderOfTheirDueTimes) {
    LoopVm vm;
    // a every 20 ms, b every 70 ms: b stops both at its first firing.
    EXPECT_EQ(vm.run(R"(
globals 1
link timerStart
link timerStop
link Secholn
string "a"
string "b"
fun 1 1                 // 0: a
  string.b 0
  execn Secholn
  ret
fun 1 1                 // 1: b
  string.b 1
  execn Secholn
  drop
  rloc.b 0
  execn timerStop
  drop
  rglob.b 0
  execn timerStop
  ret
fun 1 1                 // 2: main
  int.b 20
  int.b 0
  execn timerStart
  sglob.b 0
  int.b 70
  int.b 1
  execn timerStart
  drop
  int.b 0
  ret
fun 1 1
  rloc.b 0
  int.b 2
  exec
  ret
)"),
              0);
    // a's first periods end before b's first: as many a as steps came in
    // time (three when none is late; b was started a little after a), then b.
    // A late step still runs a first (lower slot) and fires it only once.
    std::string log = vm.log();
    size_t as = 0;
    while (log.compare(as * 2, 2, "a\n") == 0) as++;
    EXPECT_GE(as, 1u) << log;
    EXPECT_EQ(log.substr(as * 2), "b\n") << log;
}

TEST(HostTimer, KeepsTheProgramAliveWithoutAReference) {
    LoopVm vm;
    const int loopMask = LOG_SYSTEM | LOG_USER;
    // main drops the timer; each tick collects the heap and counts; the
    // third tick stops the timer and the loop ends with it.
    EXPECT_EQ(vm.run(R"(
globals 1
link timerStart
link timerStop
link gc
link Iecholn
fun 1 1                 // 0: tick(timer)
  execn gc
  drop
  rglob.b 0
  int.b 1
  add
  sglob.b 0
  rglob.b 0
  execn Iecholn
  int.b 3
  eq
  else more
  rloc.b 0
  execn timerStop
  drop
more:
  int.b 0
  ret
fun 1 1
  int.b 0
  sglob.b 0
  int.b 10
  int.b 0
  execn timerStart
  drop
  execn gc
  drop
  int.b 0
  ret
)", loopMask),
              0);
    EXPECT_EQ(vm.log(), "entering loop\n1\n2\n3\nend of line\n");
}

TEST(HostTimer, AnErrorEndsOnlyThatCallback) {
    LoopVm vm;
    const int loopMask = LOG_SYSTEM | LOG_USER;
    // Ticks 1 to 40 divide by zero before printing; tick 41 prints its count
    // and the stack depth, then stops the timer.
    EXPECT_EQ(vm.run(R"(
globals 1
link timerStart
link timerStop
link Iecholn
link t_depth
fun 1 1                 // 0: tick(timer)
  rglob.b 0
  int.b 1
  add
  sglob.b 0
  rglob.b 0
  int.b 41
  eq
  else fail
  rglob.b 0
  execn Iecholn
  drop
  rloc.b 0
  execn timerStop
  drop
  int.b 0
  ret
fail:
  int.b 5
  int.b 6
  int.b 7
  int.b 0
  div
  execn Iecholn
  ret
fun 1 1
  int.b 0
  sglob.b 0
  int.b 10
  int.b 0
  execn timerStart
  drop
  int.b 0
  ret
)", loopMask),
              0);
    std::string log = vm.log();
    EXPECT_NE(log.find("BCdiv : division by zero\n"), std::string::npos);
    EXPECT_NE(log.find("\n41\nend of line\n"), std::string::npos) << log;
    EXPECT_EQ(vm.th()->top, vm.depthBeforeLoop) << "failed callbacks leave nothing on the stack";
}

TEST(HostTimer, ExitInACallbackEndsTheLoop) {
    LoopVm vm;
    // Two timers due together: the first requests exit, the second never runs.
    EXPECT_EQ(vm.run(R"(
link timerStart
link exit
link Secholn
string "first"
string "second"
fun 1 1
  string.b 0
  execn Secholn
  drop
  execn exit
  ret
fun 1 1
  string.b 1
  execn Secholn
  ret
fun 1 1
  int.b 30
  int.b 0
  execn timerStart
  drop
  int.b 30
  int.b 1
  execn timerStart
  drop
  int.b 0
  ret
)"),
              0);
    EXPECT_EQ(vm.log(), "first\n");
    EXPECT_EQ(vm.m->exitState, 1);
    EXPECT_FALSE(extrootsEmpty(vm.m)) << "the timers live on until teardown";
}

TEST(HostTimer, StartAndStopArguments) {
    LoopVm vm;
    // Fill the table but one slot from C.
    auto cb = [](int, void*) { return 0; };
    for (int i = 0; i < HOOK_TIMER_MAX - 1; i++) unixhookTimer_create(vm.m, 100000, nullptr, cb);
    // Prints: start(0) start(-3) nil?, a timer, the 129th nil?, stop(nil) nil?,
    // a stopped timer stopped again, a new timer in the freed slot.
    EXPECT_EQ(vm.run(R"(
globals 2
link timerStart
link timerStop
link Iecholn
fun 1 1
  int.b 0
  ret
fun 1 1
  int.b 0
  int.b 0
  execn timerStart
  nil
  eq
  execn Iecholn
  drop
  int -3
  int.b 0
  execn timerStart
  nil
  eq
  execn Iecholn
  drop
  int.b 100
  int.b 0
  execn timerStart
  sglob.b 0
  rglob.b 0
  nil
  eq
  execn Iecholn
  drop
  int.b 100
  int.b 0
  execn timerStart
  nil
  eq
  execn Iecholn
  drop
  nil
  execn timerStop
  nil
  eq
  execn Iecholn
  drop
  rglob.b 0
  execn timerStop
  execn timerStop
  rglob.b 0
  eq
  execn Iecholn
  drop
  int.b 100
  int.b 0
  execn timerStart
  sglob.b 1
  rglob.b 1
  nil
  eq
  execn Iecholn
  drop
  rglob.b 1
  execn timerStop
  drop
  int.b 0
  ret
fun 1 1
  rloc.b 0
  int.b 1
  exec
  ret
)"),
              0);
    EXPECT_EQ(vm.log(), "1\n1\n0\n1\n1\n1\n0\n");
    for (int i = 0; i < HOOK_TIMER_MAX; i++) unixhookTimer_delete(vm.m, i);
}

TEST(HostTimer, TeardownReleasesLiveTimers) {
    LoopVm vm;
    // The program exits with three timers alive; the final collection frees
    // their slots and records (the sanitizer sees any leak).
    EXPECT_EQ(vm.run(R"(
link timerStart
link exit
fun 1 1
  execn exit
  ret
fun 1 1
  int.b 50
  int.b 0
  execn timerStart
  drop
  int.b 60
  int.b 0
  execn timerStart
  drop
  int.b 10
  int.b 0
  execn timerStart
  drop
  int.b 0
  ret
)"),
              0);
    EXPECT_EQ(vm.host()->timerCount, 3);
    memoryDelete(vm.m);
    vm.m = nullptr;
}

}  // namespace
