// A VM with the packages registered as start-up registers them, test natives
// of its own, and its user output in the log: for programs that run the host loop.
#pragma once
#include <unistd.h>

#include "compiler.h"
#include "host.h"
#include "vm_fixture.h"

struct HostVm : TestVm {
    HostVm(int count, const char** names, const intptr_t* values, const int* codes) {
        alarm(300);   // a loop that never ends fails the test instead of hanging it
        termSetmask(term, LOG_USER);
        EXPECT_EQ(compilerInit(m->compiler), 0);
        interpreterAddNative(m->interpreter, count, names, values, codes, nullptr);
    }
    ~HostVm() { alarm(0); }
    HostState* host() { return m->host; }
    // Loads the program and runs its entry function.
    int start(const std::string& text) {
        int k = loadAssembly(text);
        return k ? k : interpreterRun(th());
    }
    // The entry function, then the host loop with the log mask given; gives
    // the entry's error.
    int run(const std::string& text, int loopMask = LOG_USER) {
        int k = start(text);
        if (k) return k;
        depthBeforeLoop = th()->top;
        termSetmask(term, loopMask);
        hostLoop(m);
        return 0;
    }
    int depthBeforeLoop = -1;
    std::string log() { return logWithout({"#GC : "}); }
};
