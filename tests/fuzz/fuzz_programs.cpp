// Programs that compile are run: the seeds are the language tests, and the
// mutator works on tokens (delete, repeat, swap, replace with a token of the
// program or of the language, move a range, splice declarations of two
// programs), so that many mutants still type and run. A run must end without
// fault and without unbalancing a frame ("Bad implementation on 'return'"),
// and leave the heap consistent. Runs are bounded by an instruction budget,
// and only natives without effects outside the VM may be linked. Each program
// runs twice, with and without fused instruction sequences: the result and
// the log (the collector's lines included) must be the same.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "compiler.h"
#include "file.h"
#include "filesystem.h"
#include "fuzz_vm.h"
#include "interpreter.h"
#include "memory.h"
#include "term.h"

// The run loop's test-only budget (interpreter_run.cpp).
extern int64_t interpreterBudget;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

namespace {

constexpr int64_t BUDGET = 300000;

// Natives a generated program may call: no files, no network, no processes,
// no allocation sized by an argument, no unbounded growth.
const char* const allowed[] = {"Iecho", "Iecholn", "Secho", "Secholn", "itoa", "strlen", "listlen",
                               "abs",   "min",     "max",   "hd",      "tl",   "tablen"};

void check(bool ok) {
    if (!ok) abort();
}

bool linksAllowed(InterpreterState* in) {
    for (int i = 0; i < in->linkCount; i++) {
        bool found = false;
        for (const char* name : allowed) found |= std::strcmp(in->links[i]->name, name) == 0;
        if (!found) return false;
    }
    return true;
}

// ---------------------------------------------------------------- tokens

// Words, numbers, strings and operator characters; comments dropped. Not the
// language's lexer: near enough for mutations, whose results are re-lexed.
std::vector<std::string> tokenize(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c <= ' ' || c >= 127) {
            i++;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') i++;
        } else if (c == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
            j = j < s.size() ? j + 1 : s.size();
            out.push_back(s.substr(i, j - i));
            i = j;
        } else if (std::isalnum(c) || c == '_') {
            size_t j = i;
            while (j < s.size() && (std::isalnum((unsigned char)s[j]) || s[j] == '_' || s[j] == '.')) j++;
            out.push_back(s.substr(i, j - i));
            i = j;
        } else {
            static const char* const longer[] = {"!=.", "<=.", ">=.", "::", ";;", "->", "&&", "||", "==", "!=",
                                                 "<=", ">=", "<<", ">>", "+.", "-.", "*.", "/.", "<.", ">.", "=."};
            size_t length = 1;
            for (const char* op : longer) {
                if (s.compare(i, std::strlen(op), op) == 0) {
                    length = std::strlen(op);
                    break;
                }
            }
            out.push_back(s.substr(i, length));
            i += length;
        }
    }
    return out;
}

const char* const vocabulary[] = {
    "fun", "let", "in", "->", "if", "then", "else", "while", "do", "for", "=", ";", "match", "with", "|",
    "(", ")", "[", "]", "{", "}", "break", "return", "set", "update", "call", "#", "nil", "::", "_", ".",
    "+", "-", "*", "/", "%", "&", "^", "<<", ">>", "==", "!=", "<", ">", "<=", ">=", "&&", "||", "!",
    "?", ":", "~", "0", "1", "2", "7", "100", "x", "y", "l", "t", "\"s\"", "'a'", "1.5", "+.", "*.",
    "Iecholn", "Secholn", "itoa", "listlen", "hd", "tl", ";;",
};

std::string join(const std::vector<std::string>& tokens) {
    std::string s;
    for (const std::string& t : tokens) {
        s += t;
        s += t == ";;" ? "\n" : " ";
    }
    return s;
}

// The declarations of a program: token ranges ending with ";;".
std::vector<std::vector<std::string>> declarations(const std::vector<std::string>& tokens) {
    std::vector<std::vector<std::string>> out(1);
    for (const std::string& t : tokens) {
        out.back().push_back(t);
        if (t == ";;") out.emplace_back();
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

size_t store(uint8_t* data, size_t maxSize, const std::string& s) {
    if (s.size() > maxSize) return 0;
    std::memcpy(data, s.data(), s.size());
    return s.size();
}

// The log of a run, with long numbers (a reference printed as an integer
// differs between two VMs) masked.
std::string readLog(const std::string& path) {
    std::string s, out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && std::isdigit((unsigned char)s[j])) j++;
        if (j - i >= 7) {
            out += '#';
            i = j;
        } else if (j > i) {
            out.append(s, i, j - i);
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Compiles and runs the program in a fresh VM; gives the run's code (1 when
// it did not run) and its log.
int runProgram(const std::string& text, bool fused, std::string& log) {
    static const std::string path = "/tmp/zlk-fuzz-programs-" + std::to_string(getpid()) + ".log";
    if (fused) unsetenv("ZLK_NOFUSE");
    else setenv("ZLK_NOFUSE", "1", 1);
    int result = 1;
    {
        FuzzVm vm(path.c_str());
        Memory* m = vm.m;
        // A collector step at every instruction would make the budget's worth of
        // instructions take far too long.
        m->stress = 0;
        int k = compilerLoadData(m->compiler, text.c_str());
        if (k == 0) k = compilerBuild(m->compiler);
        check(k == 0 || k == ERR_SYNTAX);
        if (k == 0 && linksAllowed(m->interpreter)) {
            interpreterBudget = BUDGET;
            result = interpreterRun(m->current);
            interpreterBudget = 0;
            check(result != ERR_RETURN);
            check(memoryVerify(m) == nullptr);
        }
    }
    unsetenv("ZLK_NOFUSE");
    log = readLog(path);
    std::remove(path.c_str());
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);   // a NUL inside ends the text
    std::string fusedLog, plainLog;
    int fused = runProgram(text, true, fusedLog);
    int plain = runProgram(text, false, plainLog);
    check(fused == plain && fusedLog == plainLog);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand rng(seed);
    auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
    std::vector<std::string> t = tokenize(std::string(reinterpret_cast<char*>(data), size));
    int steps = 1 + int(pick(3));
    for (int s = 0; s < steps; s++) {
        size_t n = t.size();
        switch (pick(8)) {
            case 0:
                if (n) t.erase(t.begin() + pick(n));
                break;
            case 1:
                if (n) t.insert(t.begin() + pick(n + 1), t[pick(n)]);
                break;
            case 2:
                if (n) std::swap(t[pick(n)], t[pick(n)]);
                break;
            case 3:
                if (n) t[pick(n)] = t[pick(n)];
                break;
            case 4:
                t.insert(t.begin() + pick(n + 1), vocabulary[pick(sizeof vocabulary / sizeof *vocabulary)]);
                break;
            case 5:
                if (n) t[pick(n)] = vocabulary[pick(sizeof vocabulary / sizeof *vocabulary)];
                break;
            case 6:
                if (n > 1) {
                    size_t from = pick(n), length = 1 + pick(std::min<size_t>(8, n - from));
                    std::vector<std::string> range(t.begin() + from, t.begin() + from + length);
                    t.insert(t.begin() + pick(n + 1), range.begin(), range.end());
                }
                break;
            default:
                if (LLVMFuzzerMutate) {
                    size = LLVMFuzzerMutate(data, size, maxSize);
                    t = tokenize(std::string(reinterpret_cast<char*>(data), size));
                }
                break;
        }
    }
    size_t out = store(data, maxSize, join(t));
    return out ? out : size;
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t maxOutSize, unsigned int seed) {
    std::minstd_rand rng(seed);
    auto a = declarations(tokenize(std::string(reinterpret_cast<const char*>(data1), size1)));
    auto b = declarations(tokenize(std::string(reinterpret_cast<const char*>(data2), size2)));
    if (b.empty()) return 0;
    // One declaration of the second program goes in front of a declaration of the first.
    a.insert(a.begin() + (a.empty() ? 0 : rng() % (a.size() + 1)), b[rng() % b.size()]);
    std::vector<std::string> tokens;
    for (auto& d : a) tokens.insert(tokens.end(), d.begin(), d.end());
    return store(out, maxOutSize, join(tokens));
}
