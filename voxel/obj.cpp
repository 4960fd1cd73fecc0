/*
 * Reads Wavefront OBJ text into an ObjModel and hands its arrays to the script host. objLoad runs
 * objPass twice over the same bytes. The first pass, with no model, only counts. After the vectors
 * are sized from those counts, the second pass writes vertices, texture coordinates, fan triangles
 * and material names, and returns false if any count would be exceeded. The small scanners take a
 * byte index by pointer and stop at the text's length. After filling, every triangle's indices are
 * range-checked, and dvexelobjParse copies the arrays into host binaries and tables.
 */
#include "obj.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "stdlib_core.h"
#include "stl.h"

namespace {

// Digit strings saturate here, far above any index an array can have.
constexpr int64_t DIGITS_CAP = (int64_t)1 << 40;

struct Scanner {
    const uint8_t* s;
    int64_t n;
};

inline bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads decimal digits from *at and leaves *at after them; the value saturates at DIGITS_CAP
// instead of overflowing, so "99999999999999" gives 2^40. *any tells an empty run, which returns
// 0, from a written 0.
int64_t readDigits(const Scanner& sc, int64_t* at, bool* any) {
    int64_t v = 0;
    *any = false;
    while (*at < sc.n && isDigit(sc.s[*at])) {
        v = v * 10 + (sc.s[*at] - '0');
        if (v > DIGITS_CAP) v = DIGITS_CAP;
        (*at)++;
        *any = true;
    }
    return v;
}

// A number after blanks and line ends; 0 when there is none.
float nextFloat(const Scanner& sc, int64_t* at) {
    // Skipping every byte up to 0x20 includes line ends, so a missing number is looked for on the
    // following line; a token without digits gives 0 and *at stops before it.
    int64_t i = *at;
    while (i < sc.n && sc.s[i] <= 0x20) i++;
    double sign = 1;
    if (i < sc.n && (sc.s[i] == '+' || sc.s[i] == '-')) sign = sc.s[i++] == '-' ? -1 : 1;
    double mantissa = 0;
    int64_t fraction = 0;
    while (i < sc.n && isDigit(sc.s[i])) mantissa = mantissa * 10 + (sc.s[i++] - '0');
    // A dot counts only when a digit follows it, so "3." stops before the dot; fraction digits
    // join the mantissa and fraction counts them.
    if (i + 1 < sc.n && sc.s[i] == '.' && isDigit(sc.s[i + 1])) {
        i++;
        while (i < sc.n && isDigit(sc.s[i])) {
            mantissa = mantissa * 10 + (sc.s[i++] - '0');
            if (fraction < DIGITS_CAP) fraction++;
        }
    }
    int64_t exponent = 0;
    // The exponent is taken only if digits follow the e and its sign; otherwise i stays before the
    // e and the exponent is 0.
    if (i < sc.n && (sc.s[i] == 'e' || sc.s[i] == 'E')) {
        int64_t j = i + 1;
        int64_t esign = 1;
        if (j < sc.n && (sc.s[j] == '+' || sc.s[j] == '-')) esign = sc.s[j++] == '-' ? -1 : 1;
        bool any;
        int64_t e = readDigits(sc, &j, &any);
        if (any) {
            exponent = esign * e;
            i = j;
        }
    }
    *at = i;
    // For "-1.25e2": mantissa 125, fraction 2, exponent 2, sign -1, so -125 * 10^(2-2) = -125.
    return (float)(mantissa * sign * std::pow(10.0, (double)(exponent - fraction)));
}

// A face corner: position (as written, 0 for none), texture (0 for none).
struct Corner {
    int64_t position;
    int64_t texture;
    bool digit;   // the token starts with a digit
};

// Parses one p, p/t, p//n or p/t/n token after blanks and tabs only, not line ends; the normal
// number is read and dropped, and missing parts stay 0.
Corner readCorner(const Scanner& sc, int64_t* at) {
    int64_t i = *at;
    while (i < sc.n && (sc.s[i] == ' ' || sc.s[i] == '\t')) i++;
    Corner c{0, 0, i < sc.n && isDigit(sc.s[i])};
    bool any;
    c.position = readDigits(sc, &i, &any);
    if (i < sc.n && sc.s[i] == '/') {
        i++;
        c.texture = readDigits(sc, &i, &any);
        if (i < sc.n && sc.s[i] == '/') {
            i++;
            readDigits(sc, &i, &any);
        }
    }
    // A corner without digits is passed over as a whole token.
    if (!c.digit)
        while (i < sc.n && sc.s[i] >= 0x21) i++;
    *at = i;
    return c;
}

// At a face end: a byte below 0x21 other than blank and tab, or the text's end.
bool lineEnds(const Scanner& sc, int64_t at) {
    while (at < sc.n && (sc.s[at] == ' ' || sc.s[at] == '\t')) at++;
    return at >= sc.n || sc.s[at] < 0x21;
}

// Returns the first token after blanks and tabs, empty at a line end; later tokens on the line are
// not part of the name.
std::string readName(const Scanner& sc, int64_t at) {
    while (at < sc.n && (sc.s[at] == ' ' || sc.s[at] == '\t')) at++;
    int64_t e = at;
    while (e < sc.n && sc.s[e] >= 0x21) e++;
    return std::string(reinterpret_cast<const char*>(sc.s + at), (size_t)(e - at));
}

struct Counts {
    int64_t vertices, textures, triangles, libraries, materials;
};

// One pass: counts only (model NULL), or fills the model within the counts.
bool objPass(const Scanner& sc, int axis, Counts* counts, ObjModel* model) {
    // Component a of each v line is stored at slots[a] within its vertex's three floats.
    int slots[3];
    meshAxisSlots(axis, slots);
    Counts c{0, 0, 0, 0, 0};
    int32_t material = 0;
    // A file may name many materials: each name is found by hash, not by a
    // scan of those before it.
    std::unordered_map<std::string, int32_t> materialIndex;
    // Every token is tested against the keywords, not only the first on a line, and after a
    // keyword the scan resumes right behind it, so its arguments are scanned again as tokens;
    // numbers never match a keyword. A keyword that ends the text is ignored.
    for (int64_t i = 0; i < sc.n;) {
        if (sc.s[i] < 0x21) {
            i++;
            continue;
        }
        int64_t e = i;
        while (e < sc.n && sc.s[e] >= 0x21) e++;
        int64_t len = e - i;
        const char* w = reinterpret_cast<const char*>(sc.s + i);
        // A keyword is followed by a byte below 0x21.
        bool followed = e < sc.n;
        int64_t at = e;
        if (followed && len == 1 && w[0] == 'v') {
            float v[3];
            for (float& x : v) x = nextFloat(sc, &at);
            // Only the filling pass writes; it returns false if it finds more entries than the
            // counting pass did.
            if (model) {
                if (c.vertices >= counts->vertices) return false;
                for (int a = 0; a < 3; a++) model->positions[3 * c.vertices + slots[a]] = v[a];
            }
            c.vertices++;
        } else if (followed && len == 2 && w[0] == 'v' && w[1] == 't') {
            float u = nextFloat(sc, &at), v = nextFloat(sc, &at);
            if (model) {
                if (c.textures >= counts->textures) return false;
                // Coordinate k is stored in slot k + 1; slot 0 stays (0, 0) for corners without a
                // texture number, so texture numbers index the array as written.
                model->textures[2 * (c.textures + 1)] = u;
                model->textures[2 * (c.textures + 1) + 1] = v;
            }
            c.textures++;
        } else if (followed && len == 1 && w[0] == 'f') {
            Corner first = readCorner(sc, &at);
            Corner prev = readCorner(sc, &at);
            // Faces are fans around the first corner: "f 1 2 3 4" gives (1 2 3) and (1 3 4), and
            // "f 1 2" gives none. A later corner without a leading digit or with position 0 ends
            // the face; a first or second corner without digits gets position 0, stored as -1,
            // which objLoad rejects.
            while (!lineEnds(sc, at)) {
                Corner k = readCorner(sc, &at);
                if (!k.digit || k.position == 0) break;
                if (model) {
                    if (c.triangles >= counts->triangles) return false;
                    int32_t* t = &model->faces[7 * c.triangles];
                    const Corner* cs[3] = {&first, &prev, &k};
                    for (int j = 0; j < 3; j++) {
                        // Positions become 0-based and are clamped to INT32_MAX so the cast cannot
                        // wrap; textures stay as written because of the spare slot 0.
                        t[2 * j] = (int32_t)(cs[j]->position - 1 > INT32_MAX ? INT32_MAX : cs[j]->position - 1);
                        t[2 * j + 1] = (int32_t)(cs[j]->texture > INT32_MAX ? INT32_MAX : cs[j]->texture);
                    }
                    t[6] = material;
                }
                c.triangles++;
                prev = k;
            }
        } else if (followed && len == 6 && std::memcmp(w, "mtllib", 6) == 0) {
            if (model) {
                if (c.libraries >= counts->libraries) return false;
                model->libraries.push_back(readName(sc, at));
            }
            c.libraries++;
        } else if (followed && len == 6 && std::memcmp(w, "usemtl", 6) == 0) {
            if (model) {
                std::string name = readName(sc, at);
                // Repeated names reuse their index. material is 0 before any usemtl line, the same
                // index the first named material gets. c.materials counts every usemtl line, so it
                // bounds the number of distinct names.
                auto [known, added] = materialIndex.try_emplace(name, (int32_t)model->materials.size());
                if (added) {
                    if ((int64_t)model->materials.size() >= counts->materials) return false;
                    model->materials.push_back(std::move(name));
                }
                material = known->second;
            }
            c.materials++;
        }
        i = e;
    }
    *counts = c;
    return true;
}

}  // namespace

ObjModel* objLoad(const char* text, int64_t length, int axis) {
    Scanner sc{reinterpret_cast<const uint8_t*>(text), length};
    Counts counts;
    // A pass without a model never returns false, so only the counts matter here.
    objPass(sc, axis, &counts, nullptr);
    ObjModel* m = new (std::nothrow) ObjModel;
    if (!m) return nullptr;
    // Vector sizing throws std::bad_alloc, which this block turns into NULL like a failed new.
    try {
        m->positions.assign((size_t)(3 * counts.vertices), 0.0f);
        // One extra pair for the fixed slot 0.
        m->textures.assign((size_t)(2 * (counts.textures + 1)), 0.0f);
        m->faces.assign((size_t)(7 * counts.triangles), 0);
        m->libraries.reserve((size_t)counts.libraries);
        m->materials.reserve((size_t)counts.materials);
        // filled is a copy, so counts keeps the first pass's totals for the check below.
        Counts filled = counts;
        if (!objPass(sc, axis, &filled, m)) {
            delete m;
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        delete m;
        return nullptr;
    }
    // nt includes slot 0. With 3 vertices and 2 vt lines, valid p is 0..2 and valid x is 0..2, so
    // "f 1 2 4" gives p = 3 and fails.
    int64_t nv = counts.vertices, nt = counts.textures + 1;
    for (int64_t t = 0; t < counts.triangles; t++) {
        const int32_t* f = &m->faces[7 * t];
        for (int j = 0; j < 3; j++) {
            int64_t p = f[2 * j], x = f[2 * j + 1];
            if (p < 0 || p >= nv || x < 0 || x >= nt) {
                std::printf("obj error face %d.%d %d/%d %d/%d\n", (int)t, j, (int)p, (int)nv, (int)x, (int)nt);
                std::fflush(stdout);
                delete m;
                return nullptr;
            }
        }
    }
    return m;
}

void objRelease(ObjModel* model) { delete model; }

// Pushes a host binary holding a copy of length bytes; false when _pushBinary gives none, and the
// copy is skipped for length 0.
static bool pushBytes(Thread* th, const void* bytes, int64_t length) {
    Block* b = _pushBinary(th, length);
    if (!b) return false;
    if (length) std::memcpy(binaryBytes(b), bytes, (size_t)length);
    return true;
}

// Pushes a table of strings; false when out of memory.
static bool pushNames(Thread* th, const std::vector<std::string>& names) {
    // On failure the table pushed here is dropped.
    Block* t = _pushTable(th, (int64_t)names.size());
    if (!t) return false;
    for (size_t i = 0; i < names.size(); i++) {
        if (!pushBytes(th, names[i].data(), (int64_t)names[i].size())) {
            stackDrop(th, 1);
            return false;
        }
        // Each string is pushed, then pulled off and stored at index i, so only the table stays on
        // the stack.
        Value name = stackPull(th);
        memorySet(th->memory, t, (int64_t)i, name);
    }
    return true;
}

// objParse(text, axis) -> [positions, textures, faces, mtllib names, usemtl names] or nil
int dvexelobjParse(Thread* th, void*) {
    // Arguments are read from the top down: depth 0 is the axis, depth 1 the text; a text that is
    // not a binary gives nil.
    Block* s = valueBinary(stackGet(th, 1));
    if (!s) return stackResult(th, 2, NIL);
    ObjModel* m = objLoad(binaryBytes(s), binaryLength(s), valueToInt(stackGet(th, 0)));
    if (!m) return stackResult(th, 2, NIL);
    // base records the stack height, so a failure anywhere in the chain drops every value pushed
    // since.
    int base = th->top;
    // The arrays go out as raw bytes in memory order, four per float or int32, in the order of the
    // result list, followed by a five-slot table.
    bool ok = pushBytes(th, m->positions.data(), (int64_t)m->positions.size() * 4) &&
              pushBytes(th, m->textures.data(), (int64_t)m->textures.size() * 4) &&
              pushBytes(th, m->faces.data(), (int64_t)m->faces.size() * 4) && pushNames(th, m->libraries) &&
              pushNames(th, m->materials) && _pushTable(th, 5);
    // Released before ok is checked, since every array has already been copied into a pushed
    // value.
    objRelease(m);
    if (!ok) {
        stackDrop(th, th->top - base);
        return stackResult(th, 2, NIL);
    }
    // The table is on top with the five values beneath it: depth 5 (positions) goes to index 0 and
    // depth 1 (materials) to index 4. The table then takes the positions slot and the five above
    // it are dropped, leaving it as the result.
    Block* r = valueToBlock(stackGet(th, 0));
    for (int i = 0; i < 5; i++) memorySet(th->memory, r, i, stackGet(th, 5 - i));
    stackSet(th, 5, stackGet(th, 0));
    stackDrop(th, 5);
    return stackResultTop(th, 2);
}
