/*
 * Starts the VM and runs one program. mainZelk ignores SIGPIPE and SIGXFSZ, may move into the
 * executable's directory, then builds a Memory on a fresh terminal and path model through
 * createZelk. parseandgo hands each command-line word, by its suffix, to the compiler or to the
 * interpreter's argument list, then finalizes the compiler and runs the current program. After a
 * clean start the host loop runs, and closeZelk tears everything down in the reverse order of
 * creation. The directory helpers read HOME and fall back to the password entry of the real user
 * id.
 */
#include "bootstrap.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include "compiler.h"
#include "filesystem.h"
#include "packages.h"
#include "interpreter.h"
#include "memory.h"
#include "term.h"

constexpr int USER_DIR_SIZE = 1024;

// HOME first; without it, the password entry of the current user id; NULL when neither gives a
// directory.
static const char* homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home) return home;
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_dir : nullptr;
}

// buffer must hold USER_DIR_SIZE bytes; the 2 in the length check covers the added slash and the
// terminator, so a HOME of up to 1022 characters fits.
char* zelkGetUserDir(char* buffer) {
    const char* home = homeDirectory();
    if (!home) return nullptr;
    // A HOME too long for the buffer is not used rather than cut short.
    if (std::strlen(home) + 2 > (size_t)USER_DIR_SIZE) return nullptr;
    std::snprintf(buffer, USER_DIR_SIZE, "%s/", home);
    return buffer;
}

// Leaves an empty string in the buffer, when it has room, and reports 0.
int zelkGetGUID(char* buffer, int size) {
    if (size > 0) buffer[0] = 0;
    return 0;
}

const char* zelkDefaultDirectory() { return nullptr; }

char* zelkGetDesktopDir(char* buffer) {
    const char* home = homeDirectory();
    // A HOME longer than 1013 characters gives NULL rather than a path cut short.
    if (!home || std::strlen(home) + 11 > (size_t)USER_DIR_SIZE) return nullptr;
    std::snprintf(buffer, USER_DIR_SIZE, "%s/Desktop/", home);
    return buffer;
}

void zelkShow(Memory* m) {
    memoryPrintf(m, LOG_SYSTEM, "Zelk Virtual Machine\n");
    memoryPrintf(m, LOG_SYSTEM, "Version 3.0.0\n");
    memoryPrintf(m, LOG_SYSTEM, "Platform linux\n");
}

// Case-insensitive, so "MAIN.ZLK" counts as a source; a word shorter than the ending never
// matches.
static bool endsWith(const char* word, const char* ending) {
    size_t n = std::strlen(word), k = std::strlen(ending);
    return n >= k && !strcasecmp(word + n - k, ending);
}

// Words are taken in order, and the first non-zero result ends the walk and is returned. -h prints
// the banner and usage and returns 0 before anything is built or run. A word that matches nothing
// goes to the interpreter as a program argument.
int parseandgo(Memory* m, int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        int k = 0;
        if (!std::strcmp(w, "-h")) {
            zelkShow(m);
            memoryPrintf(m, LOG_SYSTEM, "zlk [-h] [source.zlk*|list.lzlk] [binary.zko]\n");
            return 0;
        } else if (endsWith(w, ".zlk")) {
            k = compilerLoad(m->compiler, w);
        } else if (endsWith(w, ".lzlk")) {
            k = compilerLoadList(m->compiler, w);
        } else if (endsWith(w, ".zko")) {
            k = compilerBinary(m->compiler, w);
        } else if (!std::strcmp(w, "-dump")) {
            m->dump = 1;
        } else if (!std::strcmp(w, "-verbose")) {
            m->verbose = 1;
            // -verbose also opens every log channel of the terminal.
            termSetmask(m->term, LOG_ALL);
        } else {
            k = interpreterArgv(m->interpreter, w);
        }
        if (k) return k;
        // The compiler is gone once a program is loaded; nothing else may follow.
        if (!m->compiler) return ERR_SYNTAX;
    }
    // Reached only when every word was accepted; an error here is returned and the program is not
    // run.
    int k = compilerFinalize(m->compiler);
    if (k) return k;
    return interpreterRun(m->current);
}

// If either part cannot be made, both are handed back to their delete functions and NULL is
// returned.
Memory* createZelk(const char* userDirectory, const char* guid) {
    TermChannel* term = termCreate();
    PathModel* paths = filesystemCreate(userDirectory, guid);
    Memory* m = term && paths ? memoryCreate(term, paths, nullptr) : nullptr;
    if (!m) {
        filesystemDelete(paths);
        termDelete(term);
    }
    return m;
}

void closeZelk(Memory* m) {
    // term and paths are read before memoryDelete frees m, and are deleted only after it.
    TermChannel* term = m->term;
    PathModel* paths = m->paths;
    memoryDelete(m);
    filesystemDelete(paths);
    termDelete(term);
}

int mainZelk(int argc, char** argv, const char* userDirectory, const char* guid, int* failed) {
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit (ulimit -f) then fails with EFBIG, which
    // the file natives report, instead of ending the run.
    std::signal(SIGXFSZ, SIG_IGN);
    // With no arguments, the working directory becomes the part of argv[0] before its last slash.
    if (argc == 1 && argv[0]) {
        char* dir = strdup(argv[0]);
        if (dir) {
            char* slash = std::strrchr(dir, '/');
            if (slash) *slash = 0;
            if (chdir(dir)) {
                // Not being able to change directory just means out.zko is looked for here.
            }
            std::free(dir);
        }
    }
    Memory* m = createZelk(userDirectory, guid);
    if (!m) {
        if (failed) *failed = 1;
        return 0;
    }
    // An error is printed with its name and code; the host loop runs only after a clean start.
    int k = parseandgo(m, argc, argv);
    if (k) {
        memoryPrintf(m, LOG_SYSTEM, "%s (%d)\n", errorName(k), k);
        if (failed) *failed = 1;
    } else {
        hostLoop(m);
    }
    int dump = m->dump;
    int exitState = m->exitState;
    closeZelk(m);
    return dump ? 2 : exitState;
}
