// A whole VM context for C-level tests, with its log captured in a file.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "file.h"
#include "filesystem.h"
#include "interpreter.h"
#include "memory.h"
#include "term.h"

struct TestVm {
    TermChannel* term = nullptr;
    PathModel* paths = nullptr;
    Memory* m = nullptr;
    File* log = nullptr;
    std::string logPath;

    TestVm() {
        term = termCreate();
        paths = filesystemCreate(nullptr, "");
        m = memoryCreate(term, paths, nullptr);
        char name[] = "/tmp/zlk-log-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        logPath = name;
        log = fileCreate(paths);
        fileOpenwrite(log, logPath.c_str());
        termSetlogsysfile(term, log);
        termSetloguserfile(term, log);
        termSetmask(term, LOG_ALL);
    }
    ~TestVm() {
        if (m) memoryDelete(m);
        termDetachfile(term, log);
        fileDelete(log);
        std::remove(logPath.c_str());
        filesystemDelete(paths);
        termDelete(term);
    }
    Thread* th() { return m->current; }
    // Everything logged so far.
    std::string logText() {
        std::FILE* f = std::fopen(logPath.c_str(), "rb");
        std::string s;
        if (!f) return s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    }
    void clearLog() {
        fileClose(log);
        fileOpenwrite(log, logPath.c_str());
    }
};
