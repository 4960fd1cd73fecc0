/*
 * Parses gzip-compressed MOO test files into MooTest records. mooRead inflates the whole file with
 * zlib into memory, walks its top-level chunks with eachChunk, and passes each "TEST" chunk to
 * readTest. readTest skips the test's 4-byte index, then walks the chunks that follow: it fills
 * the name, instruction bytes and cycle count, and reads both states through readState. Reader is
 * a bounds-checked little-endian cursor. Once a read would run past the end, its ok flag stays
 * false, so later reads return 0 and callers need to check ok only once at the end.
 */
#include "moo.h"

#include <zlib.h>

#include <cstring>

// Linear search of INIT's RAM list; with duplicate addresses the first entry wins.
uint8_t MooTest::initByte(uint16_t address) const {
    for (auto& [a, v] : init.ram)
        if (a == address) return v;
    return 0;
}

uint32_t MooTest::opcode() const {
    if (bytes.empty()) return 0;
    // A 0x10 or 0x11 page prefix is folded in, so bytes 10 8E give 0x108E; a prefix with nothing
    // after it comes back as a one-byte opcode.
    if ((bytes[0] == 0x10 || bytes[0] == 0x11) && bytes.size() > 1) return (uint32_t)bytes[0] << 8 | bytes[1];
    return bytes[0];
}

uint8_t MooTest::postbyte() const {
    // Paged opcodes are above 0xFF, so their post-byte sits at index 2; a missing byte reads as 0.
    size_t at = opcode() > 0xFF ? 2 : 1;
    return at < bytes.size() ? bytes[at] : 0;
}

namespace {

struct Reader {
    const uint8_t* p;
    size_t size;
    size_t pos = 0;
    bool ok = true;

    bool need(size_t n) {
        // Compared as size - pos so that a huge n cannot wrap around; ok is never set back to
        // true.
        if (size - pos < n) ok = false;
        return ok;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = (uint32_t)p[pos] | (uint32_t)p[pos + 1] << 8 | (uint32_t)p[pos + 2] << 16 | (uint32_t)p[pos + 3] << 24;
        pos += 4;
        return v;
    }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = (uint16_t)(p[pos] | p[pos + 1] << 8);
        pos += 2;
        return v;
    }
    uint8_t u8() {
        if (!need(1)) return 0;
        return p[pos++];
    }
};

// Calls f(id, sub-reader) for each chunk of [begin, end).
template <class F>
bool eachChunk(const uint8_t* data, size_t size, F f) {
    Reader r{data, size};
    while (r.ok && r.pos < size) {
        char id[5] = {};
        // A trailing fragment shorter than an id and length clears ok, so the whole walk reports
        // failure.
        if (!r.need(8)) break;
        std::memcpy(id, data + r.pos, 4);
        r.pos += 4;
        uint32_t length = r.u32();
        // A length beyond the remaining bytes fails the walk; a callback returning false stops it
        // at once.
        if (!r.need(length)) break;
        if (!f(std::string(id), data + r.pos, (size_t)length)) return false;
        r.pos += length;
    }
    return r.ok;
}

bool readState(const uint8_t* data, size_t size, MooState& state) {
    return eachChunk(data, size, [&](const std::string& id, const uint8_t* p, size_t n) {
        Reader r{p, n};
        if (id == "REGS") {
            // Registers whose mask bit is clear keep their previous values, which are zero in a
            // fresh MooState.
            uint16_t mask = r.u16();
            for (int i = 0; i < REG_COUNT; i++)
                if (mask & (1 << i)) state.regs[i] = r.u16();
        } else if (id == "RAM ") {
            uint32_t count = r.u32();
            // Each entry is a u32 address, cut to 16 bits, and one value byte; the loop stops as
            // soon as the reader runs dry.
            for (uint32_t i = 0; i < count && r.ok; i++) {
                uint32_t address = r.u32();
                uint8_t v = r.u8();
                state.ram.emplace_back((uint16_t)address, v);
            }
        }
        return r.ok;
    });
}

bool readTest(const uint8_t* data, size_t size, MooTest& t) {
    Reader head{data, size};
    t.index = head.u32();
    if (!head.ok) return false;
    return eachChunk(data + 4, size - 4, [&](const std::string& id, const uint8_t* p, size_t n) {
        Reader r{p, n};
        if (id == "NAME") {
            uint32_t length = r.u32();
            // The text follows its 4-byte length; a length longer than the chunk leaves the name
            // empty and fails the test.
            if (r.need(length)) t.name.assign(reinterpret_cast<const char*>(p + 4), length);
        } else if (id == "BYTS") {
            uint32_t count = r.u32();
            if (r.need(count)) t.bytes.assign(p + 4, p + 4 + count);
        } else if (id == "INIT") {
            return readState(p, n, t.init);
        } else if (id == "FINA") {
            return readState(p, n, t.fina);
        } else if (id == "CYCL") {
            t.cycles = r.u32();
        }
        return r.ok;
    });
}

}  // namespace

bool mooRead(const std::string& path, std::vector<MooTest>& tests, std::string& error) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open";
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buffer[1 << 16];
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) data.insert(data.end(), buffer, buffer + n);
    // gzread returns 0 at the end of the data and a negative value on error, so a loop that stops
    // on an error fails here.
    bool readOk = n == 0;
    gzclose(f);
    if (!readOk) {
        error = "cannot read";
        return false;
    }
    bool header = false;
    bool ok = eachChunk(data.data(), data.size(), [&](const std::string& id, const uint8_t* p, size_t size) {
        // The header may come anywhere in the file; TEST chunks are read regardless, but a file
        // with no "MOO " chunk is rejected as a whole.
        if (id == "MOO ") header = true;
        if (id != "TEST") return true;
        MooTest t;
        if (!readTest(p, size, t)) return false;
        tests.push_back(std::move(t));
        return true;
    });
    if (!ok || !header) {
        error = header ? "malformed chunk" : "no MOO header";
        return false;
    }
    return true;
}
