// Writes the reference pages of the natives, one per package, from the rows
// the packages register: zlkref INTRO_DIR OUT_DIR.
//
// The packages and their tables come from the registry itself: every
// registration function of its list runs in order, as start-up runs them, and
// each table is seen through the memory's native hook, so a page lists exactly
// what a program can use. Each page is an introduction written by hand,
// INTRO_DIR/<page>.md, which starts with its title and the tables it shows:
//
//   # Files
//   <!-- tables: stdlibFiles 1 2 -->
//
// (the first and second table that stdlibFiles registers); every table
// registered must be shown by exactly one page. The pages come in the order
// of their first table; the index (OUT_DIR/README.md) starts with
// INTRO_DIR/index.md.
#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap.h"
#include "memory.h"
#include "native.h"
#include "packages.h"

namespace {

struct Row {
    std::string name, type, doc;
    int code;
    int32_t value;   // a constant's value; unused for a function
};

struct Table {
    std::string package;
    int number;   // 1 for the first table the package registers
    std::vector<Row> rows;
};

std::vector<Table> tables;
const char* registering = "";

void collect(void*, const NativeRow* rows, int count) {
    Table t{registering, 1, {}};
    if (!tables.empty() && tables.back().package == registering) t.number = tables.back().number + 1;
    for (int i = 0; i < count; i++) {
        const NativeRow& r = rows[i];
        t.rows.push_back(Row{r.name ? r.name : "", r.type ? r.type : "", r.doc ? r.doc : "", r.code,
                             r.code < 0 ? r.value.n : 0});
    }
    tables.push_back(std::move(t));
}

// A page: its file name, title, introduction and the tables it shows.
struct Page {
    std::string page, title, intro;
    std::vector<size_t> tables;   // indexes into tables, in registration order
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

// Whether the word nil stands in a doc outside double quotes (a printed
// "a::nil" says nothing about results).
bool mentionsNil(const std::string& doc) {
    bool quoted = false;
    for (size_t i = 0; i < doc.size(); i++) {
        if (doc[i] == '"') quoted = !quoted;
        auto letter = [&](size_t j) { return j < doc.size() && std::isalnum((unsigned char)doc[j]); };
        if (!quoted && doc.compare(i, 3, "nil") == 0 && (i == 0 || !letter(i - 1)) && !letter(i + 3)) return true;
    }
    return false;
}

// An introduction's head, "# Title" then "<!-- tables: PACKAGE N... -->",
// read and taken off the text.
bool readHead(std::string& text, std::string& title, std::string& package, std::vector<int>& numbers) {
    size_t one = text.find('\n');
    size_t two = one == std::string::npos ? one : text.find('\n', one + 1);
    if (two == std::string::npos || text.compare(0, 2, "# ") != 0) return false;
    title = text.substr(2, one - 2);
    std::string line = text.substr(one + 1, two - one - 1);
    const std::string open = "<!-- tables: ", close = " -->";
    if (line.compare(0, open.size(), open) != 0 || line.size() < open.size() + close.size() ||
        line.compare(line.size() - close.size(), close.size(), close) != 0)
        return false;
    std::istringstream words(line.substr(open.size(), line.size() - open.size() - close.size()));
    int n;
    if (!(words >> package)) return false;
    while (words >> n) numbers.push_back(n);
    if (!words.eof() || numbers.empty()) return false;
    size_t body = two + 1;
    while (body < text.size() && text[body] == '\n') body++;
    text = text.substr(body);
    return true;
}

std::string page(const std::string& title, const std::string& intro, const std::vector<const std::vector<Row>*>& rows,
                 int& documented, int& count) {
    std::string s = "# " + title + "\n\n" + intro;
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
    int k = 0;
    for (int i = 0; i < packageCount && !k; i++) {
        registering = packageList[i].name;
        k = packageList[i].init(m);
    }
    memorySetNativeHook(m, nullptr, nullptr);
    closeZelk(m);
    if (k) {
        std::fprintf(stderr, "zlkref: registration failed (%d) in %s\n", k, registering);
        return 1;
    }

    // Every function row says what it gives for nil and on failure: its doc,
    // quoted text left out, names nil (its nil results, or that it never
    // gives nil).
    int silent = 0;
    for (const Table& t : tables)
        for (const Row& r : t.rows)
            if (r.code >= 0 && !mentionsNil(r.doc)) {
                std::fprintf(stderr, "zlkref: %s: the doc of %s does not say what nil gives (its nil results, or never nil)\n",
                             t.package.c_str(), r.name.c_str());
                silent++;
            }
    if (silent) return 1;

    // Every introduction, and the page of each table.
    std::vector<Page> pages;
    std::map<std::pair<std::string, int>, size_t> pageOf;
    DIR* dir = opendir(introDir.c_str());
    if (!dir) {
        std::fprintf(stderr, "zlkref: cannot read %s\n", introDir.c_str());
        return 1;
    }
    std::vector<std::string> files;
    while (dirent* e = readdir(dir)) {
        std::string f = e->d_name;
        if (f.size() > 3 && f.compare(f.size() - 3, 3, ".md") == 0 && f != "index.md") files.push_back(f);
    }
    closedir(dir);
    for (const std::string& f : files) {
        Page p;
        p.page = f.substr(0, f.size() - 3);
        std::string package;
        std::vector<int> numbers;
        if (!readFile(introDir + "/" + f, p.intro) || !readHead(p.intro, p.title, package, numbers)) {
            std::fprintf(stderr, "zlkref: %s/%s does not start with \"# Title\" and \"<!-- tables: PACKAGE N -->\"\n",
                         introDir.c_str(), f.c_str());
            return 1;
        }
        for (int n : numbers) {
            if (!pageOf.emplace(std::make_pair(package, n), pages.size()).second) {
                std::fprintf(stderr, "zlkref: table %d of %s is shown by two pages\n", n, package.c_str());
                return 1;
            }
        }
        pages.push_back(std::move(p));
    }
    std::vector<size_t> order;   // pages in the order of their first table
    for (size_t t = 0; t < tables.size(); t++) {
        auto it = pageOf.find({tables[t].package, tables[t].number});
        if (it == pageOf.end()) {
            std::fprintf(stderr, "zlkref: table %d of %s is shown by no page of %s\n", tables[t].number,
                         tables[t].package.c_str(), introDir.c_str());
            return 1;
        }
        Page& p = pages[it->second];
        if (p.tables.empty()) order.push_back(it->second);
        p.tables.push_back(t);
        pageOf.erase(it);
    }
    if (!pageOf.empty()) {
        std::fprintf(stderr, "zlkref: %s registers no table %d\n", pageOf.begin()->first.first.c_str(),
                     pageOf.begin()->first.second);
        return 1;
    }

    std::string index;
    if (!readFile(introDir + "/index.md", index)) {
        std::fprintf(stderr, "zlkref: no %s/index.md\n", introDir.c_str());
        return 1;
    }
    if (!index.empty() && index.back() != '\n') index += '\n';
    index += "\n## Packages\n\n| Package | Rows | With a description |\n|---|---|---|\n";
    int total = 0;
    for (size_t i : order) {
        const Page& p = pages[i];
        std::vector<const std::vector<Row>*> rows;
        for (size_t t : p.tables) rows.push_back(&tables[t].rows);
        int documented = 0, count = 0;
        std::string text = page(p.title, p.intro, rows, documented, count);
        std::string path = outDir + "/" + p.page + ".md";
        if (!writeFile(path, text)) {
            std::fprintf(stderr, "zlkref: cannot write %s\n", path.c_str());
            return 1;
        }
        index += "| [" + p.title + "](" + p.page + ".md) | " + std::to_string(count) + " | " +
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
