// The loader on arbitrary bytes, both as a program file and as an image in
// memory: it must refuse what it cannot run, without fault, and whatever it
// accepts must run without fault. Only programs that end soon are run: none
// that could loop (a backward jump, a tail call) or ask for a table sized by a
// run-time value, and none that could both recurse and allocate (a deep stack
// with allocations in every frame makes the collector slow beyond a fuzzer's
// patience).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filesystem.h"
#include "interpreter.h"
#include "memory.h"
#include "opcodes.h"
#include "stdlib_core.h"
#include "term.h"

namespace {

std::string programPath;

void removeProgram() {
    if (!programPath.empty()) std::remove(programPath.c_str());
}

// One file per process, rewritten for every input.
const char* writeProgram(const uint8_t* data, size_t size) {
    if (programPath.empty()) {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zlk-fuzz-XXXXXX.zko";
        int fd = mkstemps(name.data(), 4);
        if (fd < 0) return nullptr;
        close(fd);
        programPath = name;
        std::atexit(removeProgram);
    }
    std::FILE* f = std::fopen(programPath.c_str(), "wb");
    if (!f) return nullptr;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    return programPath.c_str();
}

bool safeToRun(const InterpreterState* in) {
    bool calls = false, allocates = in->linkCount > 0;
    for (int64_t pc = 0; pc < in->codeSize; pc++) {
        // A fused sequence is marked on its first byte only: that instruction is in the code.
        int op = in->ops[pc] > OPI_ILLEGAL ? (signed char)in->code[pc] : in->ops[pc];
        if (op == OPI_EXECTAIL || op == OP_MKTAB) return false;
        if ((op == OP_GOTO || op == OP_ELSE) && pc + 1 + (int64_t)getInt(in->code + pc + 1) <= pc) return false;
        calls |= op == OP_EXEC || op == OP_CALL || op == OP_CALLR || op == OP_CALLRB;
        allocates |= op == OP_MKTABB || op == OP_DFTAB || op == OP_DFTABB || op == OP_STRING || op == OP_STRINGB;
    }
    return !(calls && allocates);
}

void loadAndRun(const char* source, int64_t size) {
    TermChannel* term = termCreate();
    PathModel* paths = filesystemCreate(nullptr, "");
    Memory* m = memoryCreate(term, paths, nullptr);
    if (!m || stdlibCore(m) != 0) abort();
    termEchoOnoff(term, 0);
    // Stands for the program's arguments.
    interpreterArgv(m->interpreter, "argument");
    int k = interpreterLoad(m->interpreter, source, size);
    if (k != ERR_OK && k != ERR_FILE && k != ERR_LINK) abort();
    if (k == ERR_OK && safeToRun(m->interpreter)) {
        // A collector step at every instruction would make deep recursion take hours.
        m->stress = 0;
        interpreterRun(m->current);
    }
    memoryDelete(m);
    filesystemDelete(paths);
    termDelete(term);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* path = writeProgram(data, size)) loadAndRun(path, -1);
    static const char empty = 0;
    loadAndRun(size ? reinterpret_cast<const char*>(data) : &empty, (int64_t)size);
    return 0;
}
