// Writes the reference pages of the natives, one per package, from the rows
// the packages register: zlkref INTRO_DIR OUT_DIR.
//
// The rows come from a run of the ordinary registration (the one every zlk
// run does), seen through the memory's native sink, so a page lists exactly
// what a program can use. Each page starts with the package's hand-written
// introduction, INTRO_DIR/<page>.md; the index (OUT_DIR/README.md) starts with INTRO_DIR/index.md.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap.h"
#include "compiler.h"
#include "memory.h"
#include "native.h"

namespace {

struct Row {
    std::string name, type, doc;
    int code;
    int32_t value;   // a constant's value; unused for a function
};

std::vector<std::vector<Row>> tables;

void collect(void*, const NativeRow* rows, int count) {
    std::vector<Row> t;
    for (int i = 0; i < count; i++) {
        const NativeRow& r = rows[i];
        t.push_back(Row{r.name ? r.name : "", r.type ? r.type : "", r.doc ? r.doc : "", r.code,
                        r.code < 0 ? r.value.n : 0});
    }
    tables.push_back(std::move(t));
}

// The packages in registration order, each with the number of tables it registers.
struct Package {
    const char* page;
    const char* title;
    int tables;
};
constexpr Package packages[] = {
    {"core", "System information", 1},
    {"xml", "XML trees", 1},
    {"json", "JSON values", 1},
    {"int", "Integers", 1},
    {"list", "Lists", 1},
    {"tab", "Tables", 1},
    {"sys", "System, threads and the log", 1},
    {"fixarg", "Calls with a fixed argument", 1},
    {"strings", "Strings", 1},
    {"floats", "Floats", 1},
    {"files", "Files", 2},
    {"bignum", "Big numbers", 1},
    {"buf", "PCM buffers", 1},
    {"crypt", "Cryptography", 1},
    {"timer", "Timers", 1},
    {"bitmap", "Bitmaps", 1},
    {"window", "Windows", 1},
    {"gl", "OpenGL", 1},
    {"sound", "Sound", 1},
    {"sockets", "Sockets", 1},
    {"ogg", "Ogg Vorbis", 1},
    {"adpcm", "ADPCM", 1},
    {"compressor", "Compressor", 1},
    {"to7", "Thomson TO7 and MO5 emulator", 1},
    {"vectrex", "Vectrex emulator", 1},
    {"voxel", "Voxel models", 1},
};

const char* kindName(int code) {
    switch (code) {
        case NATIVE_TYPE: return "type";
        case NATIVE_CONST: return "constant";
        case NATIVE_FIELD: return "field";
        case NATIVE_CONS: return "constructor";
        case NATIVE_CONS0: return "constructor";
        default: return code >= 0 ? "function" : "?";
    }
}

// A table cell: no line breaks, and a bar does not end the cell.
std::string cell(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

std::string code(const std::string& s) { return s.empty() ? "" : "`" + cell(s) + "`"; }

// A doc is "(a, b): what it gives" for a function, plain text otherwise.
void splitDoc(const std::string& doc, std::string& args, std::string& text) {
    args.clear();
    text = doc;
    if (doc.empty() || doc[0] != '(') return;
    size_t close = doc.find("): ");
    if (close == std::string::npos) {
        if (doc.back() == ')' && doc.find(')') == doc.size() - 1) {
            args = doc.substr(1, doc.size() - 2);
            text.clear();
        }
        return;
    }
    args = doc.substr(1, close - 1);
    text = doc.substr(close + 3);
}

bool readFile(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

bool writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string page(const char* title, const std::string& intro, const std::vector<const std::vector<Row>*>& rows,
                 int& documented, int& count) {
    std::string s = std::string("# ") + title + "\n\n" + intro;
    if (!s.empty() && s.back() != '\n') s += '\n';
    s += "\n## Natives\n\n";
    s += "In registration order. Arguments and descriptions come from the package's rows; a row without\n"
         "them shows its name, kind and type only.\n\n";
    s += "| Name | Kind | Code | Type | Arguments | Description |\n";
    s += "|---|---|---|---|---|---|\n";
    for (const auto* t : rows) {
        for (const Row& r : *t) {
            std::string args, text;
            splitDoc(r.doc, args, text);
            std::string kind = kindName(r.code);
            if (r.code == NATIVE_CONST) kind += " = " + std::to_string(r.value);
            if (r.code == NATIVE_CONS0) kind += " (no argument)";
            std::string name = r.code == NATIVE_TYPE ? r.type : r.name;
            std::string type = r.code == NATIVE_TYPE ? "" : r.type;
            s += "| " + code(name) + " | " + kind + " | " + std::to_string(r.code) + " | " + code(type) + " | " +
                 cell(args) + " | " + cell(text) + " |\n";
            count++;
            if (!r.doc.empty()) documented++;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zlkref INTRO_DIR OUT_DIR\n");
        return 2;
    }
    std::string introDir = argv[1], outDir = argv[2];
    Memory* m = createZelk(nullptr, nullptr);
    if (!m) return 1;
    memorySetNativeHook(m, collect, nullptr);
    int k = compilerInit(m->compiler);
    memorySetNativeHook(m, nullptr, nullptr);
    closeZelk(m);
    if (k) {
        std::fprintf(stderr, "zlkref: registration failed (%d)\n", k);
        return 1;
    }
    size_t expected = 0;
    for (const Package& p : packages) expected += (size_t)p.tables;
    if (tables.size() != expected) {
        std::fprintf(stderr, "zlkref: %zu tables registered, the package list names %zu\n", tables.size(),
                     expected);
        return 1;
    }

    std::string index;
    if (!readFile(introDir + "/index.md", index)) {
        std::fprintf(stderr, "zlkref: no %s/index.md\n", introDir.c_str());
        return 1;
    }
    if (!index.empty() && index.back() != '\n') index += '\n';
    index += "\n## Packages\n\n| Package | Rows | With a description |\n|---|---|---|\n";
    size_t next = 0;
    int total = 0;
    for (const Package& p : packages) {
        std::vector<const std::vector<Row>*> rows;
        for (int i = 0; i < p.tables; i++) rows.push_back(&tables[next++]);
        std::string intro;
        std::string introPath = introDir + "/" + p.page + ".md";
        if (!readFile(introPath, intro)) {
            std::fprintf(stderr, "zlkref: no introduction %s\n", introPath.c_str());
            return 1;
        }
        int documented = 0, count = 0;
        std::string text = page(p.title, intro, rows, documented, count);
        std::string path = outDir + "/" + p.page + ".md";
        if (!writeFile(path, text)) {
            std::fprintf(stderr, "zlkref: cannot write %s\n", path.c_str());
            return 1;
        }
        index += std::string("| [") + p.title + "](" + p.page + ".md) | " + std::to_string(count) + " | " +
                 std::to_string(documented) + " |\n";
        total += count;
    }
    index += "\n" + std::to_string(total) + " rows in all.\n";
    if (!writeFile(outDir + "/README.md", index)) {
        std::fprintf(stderr, "zlkref: cannot write %s/README.md\n", outDir.c_str());
        return 1;
    }
    std::printf("%d rows\n", total);
    return 0;
}
