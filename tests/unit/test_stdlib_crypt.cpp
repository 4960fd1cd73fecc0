// The cryptography natives against the NIST CAVP files of Debian's
// python3-cryptography-vectors, one-shot and streamed, on the portable path and
// on the instruction path; and what the C routines promise about their state.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "aes.h"
#include "cryptcpu.h"
#include "sha2.h"
#include "stdlib_crypt.h"
#include "test_stdlib_fixture.h"

namespace {

struct CryptVm : NativeVm {
    CryptVm() {
        EXPECT_EQ(stdlibCrypt(m), 0);
        base = th()->top;
    }
};

// Sanitizers, the collector's stress mode and the 32-bit build (often under
// qemu) run the long loops on a sample.
bool sampled() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return sizeof(void*) == 4 || envSwitch("ZLK_GCSTRESS");
#endif
}

// The paths to test: portable always, the instructions where the processor
// has them. The switch is put back as it was.
struct PathSwitch {
    bool before = cryptShaInstructions() || cryptAesInstructions() || cryptSha512Instructions();
    ~PathSwitch() { cryptUseInstructions(before); }
};
std::vector<bool> paths() {
    std::vector<bool> p{false};
    if (cryptHasInstructions()) p.push_back(true);
    return p;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// The package's folder, as dpkg installed it (not whichever python3 module
// comes first).
std::string vectorsDir() {
    static std::string dir = [] {
        std::string found;
        std::FILE* p = popen("dpkg -L python3-cryptography-vectors 2>/dev/null", "r");
        if (!p) return found;
        char line[4096];
        while (std::fgets(line, sizeof line, p)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            const std::string tail = "/cryptography_vectors";
            if (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) found = s;
        }
        pclose(p);
        return found;
    }();
    return dir;
}

// The records of a CAVP file: "KEY = value" lines up to a blank line, each
// with the section ([ENCRYPT], [DECRYPT], [L = 32]) it lies in.
using Record = std::map<std::string, std::string>;
std::vector<Record> cavp(const std::string& relative) {
    std::vector<Record> records;
    std::string path = vectorsDir() + "/" + relative;
    std::ifstream file(path);
    if (vectorsDir().empty() || !file) {
        ADD_FAILURE() << "missing " << path << " (python3-cryptography-vectors)";
        return records;
    }
    std::string section;
    Record current;
    auto flush = [&] {
        if (!current.empty()) {
            current["section"] = section;
            records.push_back(current);
        }
        current.clear();
    };
    for (std::string line; std::getline(file, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) {
            flush();
        } else if (line[0] == '[') {
            flush();
            section = line;
        } else if (line[0] != '#') {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            current[key] = value;
        }
    }
    flush();
    return records;
}

// Feeds msg through Process calls over random windows (some given with a nil
// length or start where that means the same), then takes the Result.
std::string streamed(CryptVm& vm, const char* kind, const std::string& msg, std::mt19937& rng) {
    std::string create = std::string(kind) + "Create", process = std::string(kind) + "Process",
                result = std::string(kind) + "Result";
    Value object = vm.keep(vm.call(create.c_str(), {}));
    Value data = vm.str(msg);
    size_t at = 0;
    while (true) {
        size_t left = msg.size() - at;
        size_t n = rng() % 3 == 0 ? left : std::min<size_t>(left, rng() % 150);
        Value start = at == 0 && rng() % 2 ? NIL : vm.num((int32_t)at);
        Value len = n == left && rng() % 2 ? NIL : vm.num((int32_t)n);
        EXPECT_EQ(vm.call(process.c_str(), {object, data, start, len}), object);
        at += n;
        if (at == msg.size() && rng() % 2) break;
    }
    return bytesOf(vm.call(result.c_str(), {object}));
}

}  // namespace

// ---------------------------------------------------------------- SHA-2

TEST(StdlibCrypt, NistShaMessages) {
    PathSwitch guard;
    std::mt19937 rng(1);
    struct File {
        const char* name;
        const char* kind;
    };
    const File files[] = {
        {"SHA256ShortMsg.rsp", "sha256"}, {"SHA256LongMsg.rsp", "sha256"},
        {"SHA512ShortMsg.rsp", "sha512"}, {"SHA512LongMsg.rsp", "sha512"},
    };
    for (bool ni : paths()) {
        cryptUseInstructions(ni);
        for (const File& f : files) {
            std::vector<Record> records = cavp(std::string("hashes/SHA2/") + f.name);
            EXPECT_GE(records.size(), 64u) << f.name;
            CryptVm vm;
            for (Record& r : records) {
                if (!r.count("MD")) continue;
                std::string msg = std::stoi(r["Len"]) == 0 ? "" : unhex(r["Msg"]);
                std::string md = unhex(r["MD"]);
                EXPECT_EQ(bytesOf(vm.call(f.kind, {vm.str(msg)})), md) << f.name << " Len " << r["Len"] << " ni " << ni;
                vm.reset();
                EXPECT_EQ(streamed(vm, f.kind, msg, rng), md) << f.name << " Len " << r["Len"] << " ni " << ni;
                vm.reset();
            }
        }
    }
}

// Each checkpoint hashes the last three digests joined, a thousand times; the
// streamed form feeds the three as three windows of the joined string.
TEST(StdlibCrypt, NistShaMonte) {
    PathSwitch guard;
    for (bool ni : paths()) {
        cryptUseInstructions(ni);
        for (const char* kind : {"sha256", "sha512"}) {
            std::string name = std::string("hashes/SHA2/") + (kind[3] == '2' ? "SHA256Monte.rsp" : "SHA512Monte.rsp");
            std::vector<Record> records = cavp(name);
            ASSERT_GE(records.size(), 2u) << name;
            std::string seed = unhex(records[0]["Seed"]);
            std::string create = std::string(kind) + "Create", process = std::string(kind) + "Process",
                        result = std::string(kind) + "Result";
            size_t checkpoints = sampled() ? 3 : records.size() - 1;
            CryptVm vm;
            for (size_t j = 1; j <= checkpoints; j++) {
                std::string md[3] = {seed, seed, seed};
                for (int i = 0; i < 1000; i++) {
                    std::string joined = md[0] + md[1] + md[2];
                    std::string once = bytesOf(vm.call(kind, {vm.str(joined)}));
                    vm.reset();
                    if (i % 100 == 0) {
                        int32_t size = (int32_t)seed.size();
                        Value object = vm.keep(vm.call(create.c_str(), {}));
                        Value data = vm.str(joined);
                        for (int part = 0; part < 3; part++)
                            vm.call(process.c_str(), {object, data, vm.num(part * size), vm.num(size)});
                        EXPECT_EQ(bytesOf(vm.call(result.c_str(), {object})), once) << name << " ni " << ni;
                        vm.reset();
                    }
                    md[0] = md[1];
                    md[1] = md[2];
                    md[2] = once;
                }
                seed = md[2];
                ASSERT_EQ(seed, unhex(records[j]["MD"])) << name << " COUNT " << records[j]["COUNT"] << " ni " << ni;
            }
        }
    }
}

// ---------------------------------------------------------------- AES

// Both sections of every file; ECB block by block as well as whole, CBC on a
// fresh object per case, whole and split at random block boundaries.
TEST(StdlibCrypt, NistAesVectors) {
    PathSwitch guard;
    std::mt19937 rng(2);
    int cases = 0;
    for (bool ni : paths()) {
        cryptUseInstructions(ni);
        for (const char* mode : {"ECB", "CBC"}) {
            for (const char* kind : {"GFSbox128", "KeySbox128", "VarKey128", "VarTxt128", "MMT128"}) {
                std::string name = std::string("ciphers/AES/") + mode + "/" + mode + kind + ".rsp";
                std::vector<Record> records = cavp(name);
                int sections[2] = {0, 0};
                CryptVm vm;
                for (Record& r : records) {
                    if (!r.count("CIPHERTEXT")) continue;
                    bool decrypt = r["section"] == "[DECRYPT]";
                    sections[decrypt]++;
                    cases++;
                    std::string key = unhex(r["KEY"]), pt = unhex(r["PLAINTEXT"]), ct = unhex(r["CIPHERTEXT"]);
                    const std::string& in = decrypt ? ct : pt;
                    const std::string& want = decrypt ? pt : ct;
                    std::string where = name + " " + r["section"] + " COUNT " + r["COUNT"] + " ni " + std::to_string(ni);
                    if (mode[0] == 'E') {
                        const char* native = decrypt ? "aes128EcbUncrypt" : "aes128EcbCrypt";
                        EXPECT_EQ(bytesOf(vm.call(native, {vm.str(key), vm.str(in)})), want) << where;
                        std::string blocks;
                        for (size_t at = 0; at < in.size(); at += 16)
                            blocks += bytesOf(vm.call(native, {vm.str(key), vm.str(in.substr(at, 16))}));
                        EXPECT_EQ(blocks, want) << where;
                    } else {
                        const char* native = decrypt ? "aes128CbcUncrypt" : "aes128CbcCrypt";
                        std::string iv = unhex(r["IV"]);
                        Value whole = vm.keep(vm.call("aes128CbcCreate", {vm.str(key), vm.str(iv)}));
                        EXPECT_EQ(bytesOf(vm.call(native, {whole, vm.str(in), NIL, NIL})), want) << where;
                        Value split = vm.keep(vm.call("aes128CbcCreate", {vm.str(key), vm.str(iv)}));
                        Value data = vm.str(in);
                        std::string parts;
                        for (size_t at = 0; at < in.size();) {
                            size_t n = std::min(in.size() - at, (size_t)(16 * (rng() % 4)));
                            parts += bytesOf(vm.call(native, {split, data, vm.num((int32_t)at), vm.num((int32_t)n)}));
                            at += n;
                        }
                        EXPECT_EQ(parts, want) << where;
                    }
                    vm.reset();
                }
                EXPECT_GT(sections[0], 0) << name;
                EXPECT_GT(sections[1], 0) << name;
            }
        }
    }
    EXPECT_GT(cases, 1000);
}

TEST(StdlibCrypt, NistCmac) {
    PathSwitch guard;
    for (bool ni : paths()) {
        cryptUseInstructions(ni);
        std::vector<Record> records = cavp("CMAC/nist-800-38b-aes128.txt");
        EXPECT_EQ(records.size(), 4u);
        CryptVm vm;
        for (Record& r : records)
            EXPECT_EQ(bytesOf(vm.call("aes128cmac", {vm.str(unhex(r["KEY"])), vm.str(unhex(r["MESSAGE"]))})),
                      unhex(r["OUTPUT"]))
                << "COUNT " << r["COUNT"] << " ni " << ni;
    }
}

// ---------------------------------------------------------------- objects and state

// The release lines carry the low 32 bits of the context's address, whether
// the result or the collector ends the object; a CBC object refused its key
// or initial value has no context.
TEST(StdlibCrypt, ReleaseLines) {
    CryptVm vm;
    Value h = vm.keep(vm.call("sha256Create", {}));
    Value g = vm.keep(vm.call("sha512Create", {}));
    Value a = vm.keep(vm.call("aes128CbcCreate", {vm.str(std::string(16, 'k')), vm.str(std::string(16, 'i'))}));
    Value bad = vm.keep(vm.call("aes128CbcCreate", {vm.str(std::string(16, 'k')), vm.str(std::string(15, 'i'))}));
    auto low = [](const void* p) { return std::to_string((int)(uint32_t)reinterpret_cast<uintptr_t>(p)); };
    std::string h256 = low(_sha256Get(h)), h512 = low(_sha512Get(g)), haes = low(_aes128cbcGet(a));
    ASSERT_NE(_aes128cbcGet(a), nullptr);
    EXPECT_EQ(_aes128cbcGet(bad), nullptr);
    EXPECT_EQ(_aes128cbcGet(h), nullptr);
    EXPECT_EQ(_sha256Get(g), nullptr);
    vm.clearLog();
    EXPECT_EQ(bytesOf(vm.call("sha256Result", {h})).size(), 32u);
    EXPECT_EQ(_sha256Get(h), nullptr);
    EXPECT_NE(vm.logText().find("Forget sha256 " + h256 + "\n"), std::string::npos) << vm.logText();
    vm.reset();
    memoryFullGC(vm.m);
    memoryFullGC(vm.m);
    std::string log = vm.logText();
    EXPECT_NE(log.find("Forget sha512 " + h512 + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Forget aes128cbc " + haes + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Forget sha256 " + h256 + "\nForget sha256"), std::string::npos) << "released twice";
}

// Finishing clears the whole context, so nothing of the message outlives it.
TEST(StdlibCrypt, FinalClearsTheContext) {
    Sha256Context c256;
    SHA256_Init(&c256);
    SHA256_Update(&c256, "secret message", 14);
    uint8_t digest[64];
    SHA256_Final(digest, &c256);
    Sha512Context c512;
    SHA512_Init(&c512);
    SHA512_Update(&c512, "secret message", 14);
    sha512result(&c512, digest);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&c256);
    EXPECT_TRUE(std::all_of(p, p + sizeof c256, [](uint8_t b) { return b == 0; }));
    p = reinterpret_cast<const uint8_t*>(&c512);
    EXPECT_TRUE(std::all_of(p, p + sizeof c512, [](uint8_t b) { return b == 0; }));
}

// The SHA-512 bit count is 128 bits wide: a carry out of the low word reaches
// the high word, and the length block holds both.
TEST(StdlibCrypt, Sha512CountCarries) {
    Sha512Context c;
    SHA512_Init(&c);
    c.bitcount[0] = ~(uint64_t)0 - 7;   // one byte short of the wrap
    SHA512_Update(&c, "ab", 2);
    EXPECT_EQ(c.bitcount[0], 8u);
    EXPECT_EQ(c.bitcount[1], 1u);
    SHA512_Last(&c);
    EXPECT_EQ(c.buffer[119], 1);   // high word, big-endian, at 112..119
    EXPECT_EQ(c.buffer[127], 8);   // low word at 120..127
}
