// The lexer, the string decoder, the number readers and the type parser on
// arbitrary text: no fault, no hang, tokens always inside the text; two types
// read from the text then go through printing, copying, unification and the
// prototype check.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer.h"
#include "compiler_type.h"
#include "file.h"
#include "filesystem.h"
#include "memory.h"
#include "parser.h"
#include "term.h"

namespace {

// The pieces the lexer and type parser need, built once by context() and never freed, so every
// input shares one terminal, path model, memory and log sink.
struct Context {
    TermChannel* term;
    PathModel* paths;
    Memory* memory;
    File* sink;
};

// A function-local static builds the context on the first call only; the log sink is opened on
// /dev/null so that every logging path runs without output.
Context* context() {
    static Context* ctx = [] {
        Context* c = new Context;
        c->term = termCreate();
        c->paths = filesystemCreate(nullptr, "");
        c->memory = memoryCreate(c->term, c->paths, nullptr);
        c->sink = fileCreate(c->paths);
        fileOpenwrite(c->sink, "/dev/null");
        termSetlogsysfile(c->term, c->sink);
        termSetmask(c->term, LOG_ALL);   // messages are formatted, then thrown away
        return c;
    }();
    return ctx;
}

void check(bool ok) {
    if (!ok) abort();
}

// The extended float reader must stop inside the string, and the plain reader must agree with it
// unless the value is NaN, the only float for which f != f.
void numbers(const char* s) {
    size_t length = std::strlen(s);
    const char* end = nullptr;
    float f = zlk_atofExt(s, &end);
    check(end >= s && end <= s + length);
    check(zlk_atof(s) == f || f != f);
    (void)zlk_atoi(s, 0);
    (void)zlk_atoi(s, 1);
    (void)zlk_htoi(s);
    (void)islabel(s);
    (void)isfloat(s);
    (void)isdecimal(s);
    (void)ishexadecimal(s);
}

void lex(Context* ctx, const char* text) {
    ParserState* p = parserFromData(ctx->term, text);
    check(p != nullptr);
    size_t length = std::strlen(text);
    ByteBuffer* decoded = bufferCreate();
    int count = 0;
    while (char* token = parserNext(p)) {
        // Each token must point into the lexer's own copy of the text and be non-empty.
        check(token >= p->text && token < p->text + length && *token);
        check(p->tokenLineStart <= p->tokenPosition && p->tokenPosition <= int(length));
        if (token[0] == '"') parserGetstring(p, decoded, '"');
        numbers(token);
        // Every seventh token is given back, and the next call must hand back the same pointer.
        if (++count % 7 == 0) {
            parserGiveback(p);
            check(parserNext(p) == token);
        }
        // This catches a lexer that stops advancing: a 3-character text like "a b" may yield at
        // most 3 tokens.
        check(count <= int(length));
    }
    // An exhausted lexer must keep returning null.
    check(parserNext(p) == nullptr);
    parserEchoposition(p);
    parserDelete(p);
    bufferDelete(decoded);
}

// Two type definitions are read from one text; refuse applies to the first only, and the second is
// read only after the first succeeds.
void types(Context* ctx, const char* text, int refuse) {
    CompilerState* c = compilerCreate(ctx->memory);
    check(c && compilerInitTypes(c) == 0);
    compilerCreateBasicType(c, "Pair", 2);
    compilerCreateBasicType(c, "Json", 0);
    ParserState* p = parserFromData(ctx->term, text);
    Type* a = compilerParseTypeDef(c, p, refuse, nullptr);
    Type* b = a ? compilerParseTypeDef(c, p, 0, nullptr) : nullptr;
    parserDelete(p);
    // The compiler's type stack must be empty again after parsing, whether it succeeded or failed.
    check(c->typeStackTop == -1);
    if (a) {
        ByteBuffer* out = bufferCreate();
        compilerPrintTypeBuffer(c, a, out);
        check(bufferGetsize(out) <= TYPE_PRINT_MAX + 4096);
        Type* copy = compilerCopyType(c, a);
        check(copy != nullptr);
        if (b) {
            // The parity of the text length picks quiet or noisy unification, so both paths are
            // covered.
            c->unifQuiet = int(std::strlen(text) & 1);
            Type* defined = compilerCopyType(c, b);
            compilerUnifBigger(c, defined, compilerCopyType(c, a));
            compilerUnif(c, a, b);
            compilerUnifArgFun(c, copy, b);
            compilerUnif(c, copy, c->typeCons);
            c->unifQuiet = 0;
        }
        compilerPrintType(c, a);
        if (compilerRecgoweak(c, a) == 0) check(compilerReccheckpoly(c, a) == 0);
        bufferDelete(out);
    }
    compilerDelete(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Context* ctx = context();
    std::string text(reinterpret_cast<const char*>(data), size);   // a NUL inside ends the text
    lex(ctx, text.c_str());
    numbers(text.c_str());
    // An empty input passes refuse as 0; otherwise the first byte's low bit chooses it.
    types(ctx, text.c_str(), size > 0 && (data[0] & 1));
    return 0;
}
