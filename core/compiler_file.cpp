// Declarations, source and list loading, and the program image.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <strings.h>
#include <utility>

#include "bootstrap.h"
#include "buffer.h"
#include "compiler.h"
#include "compiler_type.h"
#include "file.h"
#include "filesave.h"
#include "filesystem.h"
#include "interpreter.h"
#include "memory.h"
#include "mzip.h"
#include "parser.h"
#include "term.h"

// Written as the first int of the program file and again at the end of the image before
// compression; writeProgram's save guard takes the first 4 bytes of the output, which are this
// value, to recognise an earlier program file.
constexpr int32_t PROGRAM_MAGIC = 0x004B4C5A;
// Written uncompressed right after the magic; the compressed image follows it.
constexpr int32_t PROGRAM_VERSION = 256;
// A prototype by count declares this many arguments at most: each is a type
// node, and no call could pass more on the VM stack anyway.
constexpr int PROTO_ARGS_MAX = 0xFFFF;

namespace {

// A null token, as at end of input, matches no text, so callers can test parserNext's result
// directly without a separate null check.
bool is(const char* token, const char* text) { return token && std::strcmp(token, text) == 0; }

// fun[[inner]]result, the type of a field or a constructor with an argument.
Type* accessorType(CompilerState* c, Type* inner, Type* result) {
    // Fails with nullptr when the allocation or the push fails. inner goes on the type stack just
    // before the one-element tuple is created, the same order parseproto uses for its n argument
    // variables. A field of type t in declaration D gets fun[[D]]t; a constructor of D taking t
    // gets fun[[t]]D.
    Type* f = compilerCreateType(c, TYPE_FUN);
    if (!f || compilerStackPush(c, inner)) return nullptr;
    f->children[0] = compilerCreateTypeTuple(c, 1);
    f->children[1] = result;
    return f->children[0] ? f : nullptr;
}

// ";;" closing a declaration whose end-of-file message is the compiler's own.
int expectEnd(CompilerState* c) {
    // Peeking first lets end of input be reported with this message; any other token is handed
    // back so parserParsekeyword checks it for ";;".
    const char* token = parserNext(c->parser);
    if (!token) {
        compilerPrintf(c, "Compiler : ';;' expected (found EOF)\n");
        return ERR_SYNTAX;
    }
    parserGiveback(c->parser);
    return parserParsekeyword(c->parser, ";;");
}

// ---------------------------------------------------------------- fun

int parsefun(CompilerState* c, const char* name) {
    ParserState* p = c->parser;
    Type* f = compilerCreateType(c, TYPE_FUN);
    if (!f) return ERR_MEMORY;
    // Two ints are reserved at the start of the function's code for the argument count and the
    // local count, patched once the body is compiled and localHigh is final. offset is also the
    // value this function's entry in functions receives.
    int offset = bufferGetsize(c->code);
    bufferAddint(c->code, 0);
    bufferAddint(c->code, 0);
    c->labels = nullptr;
    // compilerParseargs gives the argument count, negative on a malformed list.
    int n = compilerParseargs(c);
    if (n < 0) return ERR_SYNTAX;
    f->children[0] = compilerCreateTypeTuple(c, n);
    // The result is a fresh variable until the body's type is unified with it after parsing.
    f->children[1] = compilerNewVariable(c, TYPE_U);
    if (!f->children[0] || !f->children[1]) return ERR_MEMORY;

    Ref* r = compilerSearchRef(c, name);
    Type* proto = nullptr;
    // A matching prototype keeps its ref, its function index and its reserved slot in functions,
    // which now receives this code offset; its type is held in proto to be checked against the
    // definition afterwards.
    if (r && r->code >= 0 && r->mode == MODE_PROTO) {
        proto = r->type;
        bufferSetint(c->functions, r->position, offset);
    } else {
        // Without a prototype the function takes the next index and appends its offset to
        // functions, so each path in this file that hands out a function index also adds one int
        // to that table.
        r = compilerCreateRef(c, name, n, f);
        if (!r) return ERR_MEMORY;
        r->index = c->nextFunction++;
        bufferAddint(c->functions, offset);
        compilerAddRef(c, r);
    }
    // The ref carries f from here on; the prototype's type survives only in proto, for the check
    // after the body.
    r->type = f;
    // State for the body: the ref being compiled, code written to c->code, no enclosing loop, no
    // postponed items, and localHigh starting at n so the body's own locals come after the
    // arguments.
    c->current = r;
    c->target = c->code;
    c->loopType = nullptr;
    c->postponed = nullptr;
    c->localHigh = n;

    Type* body = compilerParseprogram(c, 0);
    c->current = nullptr;
    // Any failure here becomes ERR_SYNTAX, memory errors included; unifying the body's type fixes
    // the result variable.
    if (!body || parserParsekeyword(p, ";;") || compilerUnif(c, body, f->children[1])) return ERR_SYNTAX;
    // The local count overwrites the MODE_PROTO mark, so compilerBuild no longer reports this
    // name, and protosPending drops by one for a fulfilled prototype.
    r->mode = c->localHigh;
    if (proto) c->protosPending--;
    compilerEmit(c, OP_RET);
    // Patch the header reserved above: offset gets n, offset + 4 the final local count.
    bufferSetint(c->code, offset, n);
    bufferSetint(c->code, offset + 4, c->localHigh);
    // f is compared with the prototype only now, once the body has fixed its argument and result
    // types.
    if (proto && compilerUnifBigger(c, f, proto)) {
        compilerPrintf(c, "Compiler : cannot unify with prototype declaration\n");
        return ERR_SYNTAX;
    }
    compilerPrintTyped(c, f, "\n", "Compiler (%x): %s : ", (unsigned)r->index, name);
    // Postponed items gathered while compiling the body are flushed only after its type is
    // complete.
    compilerFlushPostponed(c);
    c->labels = nullptr;
    return 0;
}

// ---------------------------------------------------------------- proto

int parseproto(CompilerState* c, const char* name) {
    ParserState* p = c->parser;
    const char* token = parserNext(p);
    Type* t = nullptr;
    // After "=" a full type is parsed and must be a function whose argument part is a tuple, since
    // the argument count is read from that tuple below.
    if (is(token, "=")) {
        t = compilerParseTypeDef(c, p, 0, nullptr);
        if (!t) return ERR_SYNTAX;
        Type* r = typeRepresentative(t);
        if (r->kind != TYPE_FUN || typeRepresentative(r->children[0])->kind != TYPE_TUPLE) {
            compilerPrintf(c, "Compiler : function type expected\n");
            return ERR_SYNTAX;
        }
    } else if (token && isdecimal(token) && std::strlen(token) <= 5 && zlk_atoi(token, 0) <= PROTO_ARGS_MAX) {
        int n = zlk_atoi(token, 0);
        // Each argument and the result are fresh TYPE_W variables, left for the definition and the
        // calls to fix.
        for (int i = 0; i < n; i++)
            if (compilerStackPush(c, compilerNewVariable(c, TYPE_W))) return ERR_MEMORY;
        t = compilerCreateType(c, TYPE_FUN);
        if (!t) return ERR_MEMORY;
        t->children[0] = compilerCreateTypeTuple(c, n);
        t->children[1] = compilerNewVariable(c, TYPE_W);
    } else {
        compilerExpected(c, "integer or '='", token);
        return ERR_SYNTAX;
    }
    if (parserParsekeyword(p, ";;")) return ERR_SYNTAX;
    // The argument count stored in the ref is the n of the argument tuple, followed through
    // representatives.
    Ref* r = compilerCreateRef(c, name, typeRepresentative(typeRepresentative(t)->children[0])->n, t);
    if (!r) return ERR_MEMORY;
    r->mode = MODE_PROTO;
    // protosPending counts prototypes still without a body; parsefun decrements it, and
    // compilerBuild looks for leftovers only while it is positive.
    c->protosPending++;
    r->index = c->nextFunction++;
    // position is where parsefun later writes the code offset; the 0 holds the slot until then.
    r->position = bufferGetsize(c->functions);
    bufferAddint(c->functions, 0);
    compilerAddRef(c, r);
    compilerPrintTyped(c, t, "\n", "Compiler : proto %s :", name);
    return 0;
}

// ---------------------------------------------------------------- var

int parsevar(CompilerState* c, const char* name) {
    ParserState* p = c->parser;
    const char* token = parserNext(p);
    Type* t;
    int index;
    // With "=", the initializer is compiled into the boot code rather than c->code, with an
    // unnamed label at local 0 and localHigh 1, so local 0 is reserved in the boot function.
    if (is(token, "=")) {
        Type* argument = compilerNewVariable(c, TYPE_U);
        c->target = c->boot;
        c->labels = compilerAddLabel(c, nullptr, "", 0, argument);
        c->current = nullptr;
        c->loopType = nullptr;
        c->postponed = nullptr;
        c->localHigh = 1;
        t = compilerParseprogram(c, 0);
        // Target and labels are restored before the error check, so a failed initializer leaves
        // them as the other declarations expect.
        c->target = c->code;
        c->labels = nullptr;
        if (!t) return ERR_SYNTAX;
        // The boot function is sized for the largest initializer; compilerBuild writes bootLocals
        // into its header.
        if (c->localHigh > c->bootLocals) c->bootLocals = c->localHigh;
        compilerFlushPostponed(c);
        // An initialized var takes the index compilerAddGlobalRef returns.
        index = compilerAddGlobalRef(c);
    } else {
        // Without "=" the token just read is handed back for expectEnd; the global takes the next
        // index and a fresh TYPE_W type.
        parserGiveback(p);
        index = c->globalCount++;
        t = compilerNewVariable(c, TYPE_W);
    }
    if (expectEnd(c)) return ERR_SYNTAX;
    Ref* r = compilerCreateRef(c, name, REF_VAR, t);
    if (!r) return ERR_MEMORY;
    r->index = index;
    compilerAddRef(c, r);
    compilerPrintTyped(c, t, "\n", "Compiler : var %s :", name);
    return 0;
}

// ---------------------------------------------------------------- type

int parsestruct(CompilerState* c, Type* declaration) {
    ParserState* p = c->parser;
    for (;;) {
        const char* token = parserNext(p);
        if (is(token, "]")) break;
        // Fields are read until "]", with no separator between them; each name must be a label.
        if (!token || !islabel(token)) {
            compilerExpected(c, "field name or ']'", token);
            return ERR_SYNTAX;
        }
        char* field = compilerStringCopy(c, token);
        Type* t;
        // An optional ": type" fixes the field type, parsed with the type's parameters as labels;
        // otherwise the type is a fresh TYPE_W variable.
        if (is(parserNext(p), ":")) {
            t = compilerParseTypeDef(c, p, 1, c->labels);
            if (!t) return ERR_SYNTAX;
        } else {
            parserGiveback(p);
            t = compilerNewVariable(c, TYPE_W);
        }
        Type* f = accessorType(c, declaration, t);
        // A failed name copy yields no ref and is reported as a memory error.
        Ref* r = field ? compilerCreateRef(c, field, REF_FIELD, f) : nullptr;
        if (!f || !r) return ERR_MEMORY;
        // Field indices follow declaration order from 0, and count ends as the number of fields:
        // "[a b c]" gives a 0, b 1, c 2 and count 3.
        r->index = declaration->count++;
        r->declaration = declaration;
        compilerAddRef(c, r);
        compilerPrintTyped(c, f, "\n", "Compiler : %s : ", field);
    }
    // The "]" must be followed by ";;".
    if (parserParsekeyword(p, ";;")) return ERR_SYNTAX;
    char tail[40];
    // The text fits the 40-byte buffer for any int count; snprintf would truncate otherwise.
    std::snprintf(tail, sizeof tail, " : struct (%d)\n", declaration->count);
    compilerPrintTyped(c, declaration, tail, "Compiler : ");
    return 0;
}

// Reads constructors separated by "|" until ";;"; every alternative must start with a label.
// Example: "A | B t ;;" gives A index 0 as REF_CONS0 typed as the declaration itself, and B index
// 1 as REF_CONS typed fun[[t]]declaration, leaving count 2.
int parsesum(CompilerState* c, Type* declaration) {
    ParserState* p = c->parser;
    for (;;) {
        const char* token = parserNext(p);
        if (!token || !islabel(token)) {
            compilerExpected(c, "constructor", token);
            return ERR_SYNTAX;
        }
        char* name = compilerStringCopy(c, token);
        token = parserNext(p);
        Ref* r;
        if (!token) {
            compilerPrintf(c, "Compiler : '|' or ';;' expected (found EOF)\n");
            return ERR_SYNTAX;
        }
        // A name followed directly by "|" or ";;" takes no argument.
        if (is(token, "|") || is(token, ";;")) {
            r = name ? compilerCreateRef(c, name, REF_CONS0, declaration) : nullptr;
        } else {
            parserGiveback(p);
            Type* t = compilerParseTypeDef(c, p, 1, c->labels);
            if (!t) return ERR_SYNTAX;
            token = parserNext(p);
            // After the argument type only "|" or ";;" may follow.
            if (!is(token, "|") && !is(token, ";;")) {
                compilerExpected(c, "'|' or ';;'", token);
                return ERR_SYNTAX;
            }
            Type* f = accessorType(c, t, declaration);
            r = f && name ? compilerCreateRef(c, name, REF_CONS, f) : nullptr;
        }
        if (!r) return ERR_MEMORY;
        bool last = is(token, ";;");
        r->index = declaration->count++;
        r->declaration = declaration;
        compilerAddRef(c, r);
        compilerPrintTyped(c, r->type, "\n", "Compiler : %s : ", name);
        if (last) break;
    }
    char tail[40];
    std::snprintf(tail, sizeof tail, " : constructor (%d)\n", declaration->count);
    compilerPrintTyped(c, declaration, tail, "Compiler : ");
    return 0;
}

// Declares a type with optional parameters in "( ... )", then either ";;" for a forward
// declaration or "=" followed by a struct in "[ ... ]" or a sum.
int parsetype(CompilerState* c, const char* name) {
    ParserState* p = c->parser;
    c->labels = nullptr;
    Type* earlier = compilerSearchType(c, name);
    // Only an earlier declaration still marked uncompleted (count -1) is completed here; any other
    // earlier type is ignored and a new one is made.
    if (earlier && earlier->count != -1) earlier = nullptr;
    const char* token = parserNext(p);
    if (!token) {
        compilerPrintf(c, "Compiler : '(' or '=' or ';;' expected (found EOF)\n");
        return ERR_SYNTAX;
    }
    int n = 0;
    if (is(token, "(")) {
        for (;;) {
            token = parserNext(p);
            if (is(token, ")")) break;
            if (!token || !islabel(token)) {
                compilerExpected(c, "parameter or ')'", token);
                return ERR_SYNTAX;
            }
            // Each parameter becomes a fresh TYPE_U variable on the type stack and a label giving
            // its position, which field and constructor types refer to.
            Type* v = compilerNewVariable(c, TYPE_U);
            if (!v || compilerStackPush(c, v)) return ERR_MEMORY;
            c->labels = compilerAddLabel(c, c->labels, token, n++, v);
        }
        token = parserNext(p);
    }
    // Built from the name and the n parameter variables pushed above.
    Type* declaration = compilerCreateBasicTypePull(c, name, n);
    if (!declaration) return ERR_MEMORY;
    // Completing a forward declaration: compilerRemoveBasicType is called, the new type is linked
    // to the earlier one and unified with it, and the earlier type object is the one filled in, so
    // what already refers to it keeps referring to the completed type.
    if (earlier) {
        compilerRemoveBasicType(c);
        declaration->declaration = earlier;
        if (compilerUnif(c, earlier, declaration)) {
            compilerPrintf(c, "Compiler : cannot unify with previous declaration of type\n");
            return ERR_SYNTAX;
        }
        declaration = earlier;
    }
    int k = 0;
    if (is(token, ";;")) {
        // count -1 marks the type uncompleted, which is what lets a later declaration of the same
        // name complete it.
        declaration->count = -1;
        compilerPrintTyped(c, declaration, "\n", "Compiler : uncompleted type : ");
    } else if (is(token, "=")) {
        // count starts at 0, and parsestruct or parsesum add one per field or constructor.
        declaration->count = 0;
        token = parserNext(p);
        if (!token) {
            compilerPrintf(c, "Compiler : uncomplete type definition (found EOF)\n");
            k = ERR_SYNTAX;
        } else if (is(token, "[")) {
            k = parsestruct(c, declaration);
        } else {
            parserGiveback(p);
            k = parsesum(c, declaration);
        }
    } else {
        compilerExpected(c, "'=' or ';;'", token);
        k = ERR_SYNTAX;
    }
    // Parameter labels are dropped on every exit from here, errors included.
    c->labels = nullptr;
    return k;
}

// ---------------------------------------------------------------- ifdef

int skipBlock(CompilerState* c) {
    // The opening "{" is already consumed, hence depth 1; only braces are looked at, so "a { b }
    // }" goes 1, 2, 1, 0 and stops after the last "}".
    int64_t depth = 1;
    while (depth > 0) {
        const char* token = parserNext(c->parser);
        if (!token) {
            compilerPrintf(c, "Compiler : '}' expected (found EOF)\n");
            return ERR_SYNTAX;
        }
        if (is(token, "{"))
            depth++;
        else if (is(token, "}"))
            depth--;
    }
    return 0;
}

// compilerParsefile in block mode stops at "}" and hands it back, so the keyword check consumes
// it; compilerLeave follows every successful compilerEnter, whatever the block returns.
int compileBlock(CompilerState* c) {
    if (!compilerEnter(c)) return ERR_SYNTAX;
    int k = compilerParsefile(c, 1);
    compilerLeave(c);
    if (k) return k;
    return parserParsekeyword(c->parser, "}");
}

int parseifdef(CompilerState* c, bool ifndef) {
    ParserState* p = c->parser;
    const char* token = parserNext(p);
    if (!token || !islabel(token)) {
        compilerExpected(c, "label", token);
        return ERR_SYNTAX;
    }
    // A name counts as defined if it is a type or any ref declared earlier in the same
    // compilation.
    bool defined = compilerSearchType(c, token) || compilerSearchRef(c, token);
    // first tells whether the first block is compiled; the optional else block gets the opposite.
    bool first = ifndef ? !defined : defined;
    if (parserParsekeyword(p, "{")) return ERR_SYNTAX;
    int k = first ? compileBlock(c) : skipBlock(c);
    if (k) return k;
    if (is(parserNext(p), "else")) {
        if (parserParsekeyword(p, "{")) return ERR_SYNTAX;
        return first ? skipBlock(c) : compileBlock(c);
    }
    // Any token other than "else" is handed back for the next declaration.
    parserGiveback(p);
    return 0;
}

// ---------------------------------------------------------------- sources

int compileSource(CompilerState* c, ParserState* p) {
    // Takes ownership of p: it is deleted on every path, and c->parser is reset so nothing uses it
    // afterwards.
    c->parser = p;
    c->labels = nullptr;
    c->nesting = 0;
    // A line per declaration: written in large pieces, not one by one.
    termHold(p->channel, 1);
    int k = compilerParsefile(c, 0);
    // On failure the position is echoed while the parser still exists.
    if (k) parserEchoposition(p);
    termHold(p->channel, 0);
    parserDelete(p);
    c->parser = nullptr;
    return k;
}

// The checks and the initialisation of every source file.
int beginSource(CompilerState* c) {
    if (c->binaryName) {
        compilerPrintf(c, "Compiler : error : source file after a binary file in the command line\n");
        return ERR_SYNTAX;
    }
    // Clearing noSource tells compilerFinalize that sources were compiled, so it builds instead of
    // loading a binary.
    c->noSource = 0;
    return compilerInit(c);
}

}  // namespace

// Reads declarations until end of input, which returns 0; with inBlock set, as compileBlock does,
// a "}" also ends the loop and is handed back for compileBlock to check.
int compilerParsefile(CompilerState* c, int inBlock) {
    ParserState* p = c->parser;
    for (;;) {
        const char* token = parserNext(p);
        if (!token) return 0;
        if (inBlock && is(token, "}")) {
            parserGiveback(p);
            return 0;
        }
        // ifdef and ifndef are handled before the label reset, and their blocks come back here
        // through compileBlock.
        if (is(token, "ifdef") || is(token, "ifndef")) {
            if (parseifdef(c, is(token, "ifndef"))) return ERR_SYNTAX;
            continue;
        }
        // No label of an earlier declaration is in use any more.
        c->labels = nullptr;
        // The label arena is reset together with the list, so label memory is reused for each
        // declaration.
        allocReset(c->labelArena);
        // kind indexes both message tables: 0 fun, 1 proto, 2 type, 3 var.
        int kind = is(token, "fun") ? 0 : is(token, "proto") ? 1 : is(token, "type") ? 2 : is(token, "var") ? 3 : -1;
        if (kind < 0) {
            compilerPrintf(c, "Compiler : unknown token %s\n", token);
            return ERR_SYNTAX;
        }
        static const char* const expected[] = {"name of function", "name of function", "name of type",
                                               "name of reference"};
        token = parserNext(p);
        if (!token || !islabel(token)) {
            compilerExpected(c, expected[kind], token);
            return ERR_SYNTAX;
        }
        // The copy, not the token, is passed to the declaration parser and used in the error
        // message.
        char* name = compilerStringCopy(c, token);
        if (!name) return ERR_MEMORY;
        int k = kind == 0 ? parsefun(c, name) : kind == 1 ? parseproto(c, name) : kind == 2 ? parsetype(c, name)
                                                                               : parsevar(c, name);
        // Any failure, a memory error included, is reported as ERR_SYNTAX after naming the
        // declaration.
        if (k) {
            static const char* const what[] = {"function", "proto", "type", "var"};
            compilerPrintf(c, "Compiler : error compiling %s '%s'\n", what[kind], name);
            return ERR_SYNTAX;
        }
    }
}

int compilerLoad(CompilerState* c, const char* name) {
    int k = beginSource(c);
    if (k) return k;
    ParserState* p = parserFromFile(c->memory->term, c->memory->paths, name);
    if (!p) return ERR_FILE;
    return compileSource(c, p);
}

int compilerLoadData(CompilerState* c, const char* text) {
    int k = beginSource(c);
    if (k) return k;
    ParserState* p = parserFromData(c->memory->term, text);
    if (!p) return ERR_MEMORY;
    return compileSource(c, p);
}

int compilerLoadList(CompilerState* c, const char* name) {
    File* f = fileCreate(c->memory->paths);
    int64_t length = 0;
    // The whole list is read at once, up to BINARY_MAX_LENGTH bytes; an unopenable file and a
    // failed read both give ERR_FILE.
    char* content = f && fileOpenread(f, name) == 0 ? fileGetcontentUpto(f, &length, BINARY_MAX_LENGTH) : nullptr;
    fileDelete(f);
    if (!content) {
        compilerPrintf(c, "Compiler : cannot open file %s\n", name);
        return ERR_FILE;
    }
    int k = 0;
    // The loop stops at the first listed file that fails, returning its error.
    for (int64_t i = 0; i < length && k == 0;) {
        // A line ends at any byte below 32, so CR, LF and tab all split lines: "a.zlk\r\n" yields
        // "a.zlk" (5 bytes), then an empty piece between CR and LF that is skipped because n is 0.
        int64_t end = i;
        while (end < length && (unsigned char)content[end] >= 32) end++;
        int64_t n = end - i;
        char* line = content + i;
        // Only lines of more than 3 bytes that end in ".zlk" in any letter case and do not start
        // with '#', '/' or ';' are loaded; every other line is ignored.
        if (n > 3 && line[0] != '#' && line[0] != '/' && line[0] != ';' && !strncasecmp(line + n - 4, ".zlk", 4)) {
            // Copied to give compilerLoad a NUL-terminated path without writing into content.
            char* path = static_cast<char*>(std::malloc(size_t(n) + 1));
            if (!path) {
                k = ERR_MEMORY;
                break;
            }
            std::memcpy(path, line, size_t(n));
            path[n] = 0;
            k = compilerLoad(c, path);
            std::free(path);
        }
        // Skips the byte that ended the line; past the end of the content the loop ends.
        i = end + 1;
    }
    std::free(content);
    return k;
}

// ---------------------------------------------------------------- image

namespace {

// The program file is written as save writes a file (filesave.cpp), over an
// existing file only when that file is empty or begins with the magic (it is a
// program file): any other file is somebody's data, kept as it was, and the
// build fails before anything runs.
int writeProgram(CompilerState* c) {
    // Layout: magic and version as plain ints, then the compressed image.
    ByteBuffer* out = bufferCreate();
    bufferAddint(out, PROGRAM_MAGIC);
    bufferAddint(out, PROGRAM_VERSION);
    // Appended to the image itself, not to out, so the magic also ends the image that
    // compilerBuild passes to interpreterLoad afterwards.
    bufferAddint(c->image, PROGRAM_MAGIC);
    // A nonzero Mzip result leaves path null, so no file is touched and the result is Failed.
    bool ok = Mzip(bufferGetstart(c->image), bufferGetsize(c->image), out) == 0;
    char* path = ok ? filesystemGetrealpath(c->memory->paths, c->binaryName, PATH_FILE) : nullptr;
    SaveGuard guard = {bufferGetstart(out), 4};
    SaveResult saved =
        path ? fileSave(path, bufferGetstart(out), bufferGetsize(out), SaveMode::Replace, &guard) : SaveResult::Failed;
    std::free(path);
    bufferDelete(out);
    // Replaced, InPlace and Stream count as written; every other result falls through to the
    // errors below.
    ok = saved == SaveResult::Replaced || saved == SaveResult::InPlace || saved == SaveResult::Stream;
    if (saved == SaveResult::KeptOther || saved == SaveResult::KeptUnreadable) {
        // Data kept from being lost is said whatever the log mask.
        termSetmask(c->memory->term, LOG_ALL);
        if (saved == SaveResult::KeptOther)
            compilerPrintf(c, "Compiler : error : '%s' is not a program file; not overwritten\n", c->binaryName);
        else
            compilerPrintf(c, "Compiler : error : '%s' cannot be read to see that it is a program file; "
                              "not overwritten\n", c->binaryName);
        return ERR_FILE;
    }
    if (!ok) {
        compilerPrintf(c, "Compiler : cannot write %s\n", c->binaryName);
        return ERR_FILE;
    }
    compilerPrintf(c, "Compiler : %s written\n", c->binaryName);
    return 0;
}

}  // namespace

int compilerBuild(CompilerState* c) {
    bool missing = false;
    // The ref list is walked only while some prototype is pending, and every ref still marked
    // MODE_PROTO is named before the build fails.
    for (Ref* r = c->protosPending > 0 ? c->refs : nullptr; r; r = r->listNext) {
        if (r->mode == MODE_PROTO) {
            compilerPrintf(c, "Compiler : prototype '%s' not defined\n", r->name);
            missing = true;
        }
    }
    if (missing) return ERR_SYNTAX;
    Ref* main = compilerSearchRef(c, "main");
    // main must be a ref with code (code >= 0) that is not native.
    if (!main || main->code < 0 || main->mode == MODE_NATIVE) {
        compilerPrintf(c, "Compiler : missing 'main' function\n");
        return ERR_SYNTAX;
    }
    // The argument-list form is tried first with unifQuiet set; only when it fails is the
    // no-argument form tried, and that failure is reported.
    c->unifQuiet = 1;
    int k = compilerUnif(c, main->type, c->typeMainArgs);
    c->unifQuiet = 0;
    if (k == 0) {
        // The argument-list form also emits a read of local 0 before main is called.
        var_byte_or_int(c, 0, OP_RLOCB);
    } else if (compilerUnif(c, main->type, c->typeMainNoArgs)) {
        compilerPrintf(c, "Compiler : 'main' function must have type fun[list S]I\n");
        return ERR_SYNTAX;
    }
    varint_byte_or_int(c, main->index);
    c->target = c->boot;
    compilerEmit(c, OP_EXEC);
    compilerEmit(c, OP_RET);
    c->target = c->code;
    // Offset 4 of the boot code receives the largest initializer local count, the header slot
    // parsefun fills with localHigh for a function.
    bufferSetint(c->boot, 4, c->bootLocals);

    // The function table ends with the code size, where the boot function starts once appended
    // below, then -1.
    bufferAddint(c->functions, bufferGetsize(c->code));
    bufferAddint(c->functions, -1);
    // Links end with a 0 byte and strings with -1.
    bufferAddchar(c->links, 0);
    bufferAddint(c->strings, -1);
    // The image starts with the global count, then links, strings and functions in that order.
    bufferAddint(c->image, c->globalCount);
    for (ByteBuffer* b : {c->links, c->strings, c->functions})
        bufferAddstr(c->image, bufferGetstart(b), bufferGetsize(b));
    // The code, most of the image, becomes the image where it is: the lists
    // go before it and the boot function after it.
    bufferPrepend(c->code, bufferGetstart(c->image), bufferGetsize(c->image));
    bufferAddstr(c->code, bufferGetstart(c->boot), bufferGetsize(c->boot));
    // After the swap c->image holds the whole program and c->code is emptied for use as the target
    // again.
    std::swap(c->image, c->code);
    bufferReinit(c->code);
    c->target = c->code;

    // With an output name the file is written first, and a write failure stops the build before
    // anything is loaded.
    if (c->binaryName && (k = writeProgram(c))) return k;
    k = interpreterLoad(c->memory->interpreter, bufferGetstart(c->image), bufferGetsize(c->image));
    // The compiler state is deleted only after a successful load; on failure c is kept.
    if (k == 0) compilerDelete(c);
    return k;
}

int compilerFinalize(CompilerState* c) {
    // noSource still set means no source file was given, so a compiled program is loaded instead
    // of built.
    if (!c->noSource) return compilerBuild(c);
    Memory* m = c->memory;
    int k = compilerInit(c);
    if (k) return k;
    // The default directory, when there is one, becomes the current path before loading.
    const char* dir = zelkDefaultDirectory();
    if (dir) filesystemSetcurrentpath(m->paths, dir);
    // Without a binary name "out.zko" is loaded; a name is passed with -1 where compilerBuild
    // passes an image and its size.
    k = interpreterLoad(m->interpreter, c->binaryName ? c->binaryName : "out.zko", -1);
    if (k == 0) compilerDelete(c);
    return k;
}
