// A whole VM context for C-level tests, with its log captured in a file.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "asm.h"
#include "file.h"
#include "filesystem.h"
#include "interpreter.h"
#include "memory.h"
#include "term.h"
#include "util.h"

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
    // The log without lines starting with any of the texts (the collector's own
    // lines come whenever a cycle ends).
    std::string logWithout(std::initializer_list<const char*> noise) {
        std::string s = logText();
        for (const char* n : noise) {
            for (size_t p = s.find(n); p != std::string::npos; p = s.find(n, p)) {
                size_t end = s.find('\n', p);
                s.erase(p, end == std::string::npos ? std::string::npos : end - p + 1);
            }
        }
        return s;
    }
    // Loads an image in memory.
    int loadImage(const std::vector<unsigned char>& image) {
        return interpreterLoad(m->interpreter, reinterpret_cast<const char*>(image.data()), (int64_t)image.size());
    }
    // Assembles a program and loads it.
    int loadAssembly(const std::string& text) {
        std::vector<unsigned char> image;
        EXPECT_EQ(zlkAssemble(text, image), "");
        return loadImage(image);
    }
    void clearLog() {
        fileClose(log);
        fileOpenwrite(log, logPath.c_str());
    }
};
