// The compiler on arbitrary source text, each input in a fresh VM: a bad
// source fails with "Syntax error" (typing failures included), never with a
// fault or a hang; a source that compiles gives an image that the loader
// accepts (the loader checks every jump, local, global, string and link).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "compiler.h"
#include "file.h"
#include "filesystem.h"
#include "fuzz_vm.h"
#include "interpreter.h"
#include "memory.h"
#include "term.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);   // a NUL inside ends the text
    FuzzVm vm;
    Memory* m = vm.m;

    int k = compilerLoadData(m->compiler, text.c_str());
    check(k == 0 || k == ERR_SYNTAX);
    if (k == 0) {
        k = compilerBuild(m->compiler);
        // Refusals of the build itself (main, prototypes) are syntax errors;
        // anything the loader says about the image is the compiler's fault.
        check(k == 0 || k == ERR_SYNTAX);
        check(k != 0 || m->compiler == nullptr);
    }

    return 0;
}
