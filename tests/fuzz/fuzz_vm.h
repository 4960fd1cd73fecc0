// A fresh VM per fuzz input, its messages formatted and thrown away.
#pragma once
#include <cstdlib>

#include "file.h"
#include "filesystem.h"
#include "memory.h"
#include "term.h"

struct FuzzVm {
    TermChannel* term;
    PathModel* paths;
    Memory* m;
    File* sink;

    // The log goes to logPath (discarded by default).
    explicit FuzzVm(const char* logPath = "/dev/null") {
        term = termCreate();
        paths = filesystemCreate(nullptr, "");
        m = memoryCreate(term, paths, nullptr);
        if (!m || !m->compiler) abort();
        sink = fileCreate(paths);
        fileOpenwrite(sink, logPath);
        termSetlogsysfile(term, sink);
        termSetloguserfile(term, sink);
    }
    ~FuzzVm() {
        memoryDelete(m);
        termDetachfile(term, sink);
        fileDelete(sink);
        filesystemDelete(paths);
        termDelete(term);
    }
};
