/*
 * Gives scripts SHA-256, SHA-512 and AES-128 (ECB, CBC and CMAC) as natives that work on binaries.
 * The one-shot natives read their arguments, compute into a local buffer or a newly pushed binary,
 * and replace the arguments with the result. The streaming natives keep a library context inside
 * an external object whose forget function frees it. Their process and crypt calls cut a window
 * out of the data with cryptWindow, and a hash's result call releases its object at once. All
 * natives and the two object types are registered from one row table.
 */
#include "stdlib_crypt.h"

#include "AES_CMAC.h"
#include "aes.h"
#include "cryptcpu.h"
#include "native.h"
#include "sha2.h"
#include "stdlib_core.h"

// Nothing here logs a key, an initial value, data or a digest: the release
// lines carry only the low 32 bits of the context's address.

// ---------------------------------------------------------------- objects

static int lowBits(const void* p) { return (int)(uint32_t)reinterpret_cast<uintptr_t>(p); }

// The memory calls this with the context pointer when a SHA-256 object is released, as hashResult
// does at once; the level-4 line shows only the address's low bits, then sha256release gets the
// context.
static void sha256Forget(Memory* m, void* pointer, int) {
    memoryPrintf(m, 4, "Forget sha256 %d\n", lowBits(pointer));
    sha256release(static_cast<Sha256Context*>(pointer));
}
static void sha512Forget(Memory* m, void* pointer, int) {
    memoryPrintf(m, 4, "Forget sha512 %d\n", lowBits(pointer));
    sha512release(static_cast<Sha512Context*>(pointer));
}
static void aes128cbcForget(Memory* m, void* pointer, int) {
    memoryPrintf(m, 4, "Forget aes128cbc %d\n", lowBits(pointer));
    aes128cbcrelease(static_cast<AesContext*>(pointer));
}

// Each getter asks valueExternal for the pointer under its own forget function. The natives below
// take a null result as a missing, ended or contextless object, and then give nil or feed nothing.
Sha256Context* _sha256Get(Value v) { return static_cast<Sha256Context*>(valueExternal(v, sha256Forget)); }
Sha512Context* _sha512Get(Value v) { return static_cast<Sha512Context*>(valueExternal(v, sha512Forget)); }
AesContext* _aes128cbcGet(Value v) { return static_cast<AesContext*>(valueExternal(v, aes128cbcForget)); }

// ---------------------------------------------------------------- helpers

// The window (data, start, len) of the streaming natives, settled in this
// order: a nil len is the whole length and a nil start is 0; a negative start
// or len gives nothing; a window past the end is cut at the end, and gives
// nothing when start itself lies past it. False when there is nothing; a
// true window may be empty.
static bool cryptWindow(Block* data, Value vstart, Value vlen, int64_t* start, int64_t* len) {
    int64_t length = binaryLength(data);
    // Nil arguments take their defaults before any check, so a nil start and a nil len cover the
    // whole binary.
    int64_t s = vstart == NIL ? 0 : valueToInt(vstart);
    int64_t n = vlen == NIL ? length : valueToInt(vlen);
    if (s < 0 || n < 0) return false;
    // Example: with length 10, start 4 and a nil len, n is 10, and 4 + 10 > 10 cuts n to 6.
    if (s + n > length) n = length - s;
    // Only a start past the end can make n negative here. Start 12 on length 10 gives n = -2 and
    // no window, while start 10 gives n = 0, an empty but valid window.
    if (n < 0) return false;
    *start = s;
    *len = n;
    return true;
}

static const uint8_t* bytesOf(Block* b) { return reinterpret_cast<const uint8_t*>(binaryBytes(b)); }

// A new string of the digest replaces the nargs arguments (nil when it cannot
// be made).
static int resultDigest(Thread* th, int nargs, const uint8_t* digest, int size) {
    return _resultBytes(th, nargs, reinterpret_cast<const char*>(digest), size);
}

// ---------------------------------------------------------------- hashes

static int hashOnce(Thread* th, void (*data)(const void*, int32_t, uint8_t*), int size) {
    // The single argument is the top slot; anything that is not a binary, nil included, gives nil.
    Block* bytes = valueBinary(stackGet(th, 0));
    if (!bytes) return stackResult(th, 1, NIL);
    // The buffer is sized for the longer digest so one buffer serves both hashes; only the first
    // size bytes go into the result.
    uint8_t digest[SHA512_DIGEST_LENGTH];
    data(bytesOf(bytes), (int32_t)binaryLength(bytes), digest);
    return resultDigest(th, 1, digest, size);
}
static int stdlib_sha256(Thread* th, void*) { return hashOnce(th, SHA256_Data, SHA256_DIGEST_LENGTH); }
static int stdlib_sha512(Thread* th, void*) { return hashOnce(th, SHA512_Data, SHA512_DIGEST_LENGTH); }

static int sha256Create(Thread* th, void*) {
    // With no arguments, the pushed object stands as the native's result.
    stackPushExternal(th, sha256create(), sha256Forget, nullptr);
    return 0;
}
static int sha512Create(Thread* th, void*) {
    stackPushExternal(th, sha512create(), sha512Forget, nullptr);
    return 0;
}

// (object, data, start, len): the object stays as the result in every case.
template <typename Context>
static int hashProcess(Thread* th, Context* ctx, void (*process)(Context*, const void*, int32_t)) {
    // Slots count down from the top: the object is at 3, data at 2, start at 1 and len at 0, so
    // the window is read as (start, len).
    Block* data = valueBinary(stackGet(th, 2));
    int64_t start, len;
    if (ctx && data && cryptWindow(data, stackGet(th, 1), stackGet(th, 0), &start, &len))
        process(ctx, bytesOf(data) + start, (int32_t)len);
    // Dropping the three upper slots leaves the object as the result, whether or not anything was
    // fed.
    return stackDrop(th, 3);
}
static int sha256Process(Thread* th, void*) { return hashProcess(th, _sha256Get(stackGet(th, 3)), sha256process); }
static int sha512Process(Thread* th, void*) { return hashProcess(th, _sha512Get(stackGet(th, 3)), sha512process); }

// The result ends the object: its context is wiped and freed at once.
template <typename Context>
static int hashResult(Thread* th, Context* ctx, void (*result)(Context*, uint8_t*), int size) {
    if (!ctx) return stackResult(th, 1, NIL);
    uint8_t digest[SHA512_DIGEST_LENGTH];
    // The digest is taken before the release because the release frees ctx. Later calls on the
    // same object then find no context and give nil.
    result(ctx, digest);
    memoryExternalRelease(th->memory, valueToBlock(stackGet(th, 0)), 0);
    // The digest sits in a local buffer; _resultBytes makes a new string from those bytes to
    // replace the argument.
    return resultDigest(th, 1, digest, size);
}
static int sha256Result(Thread* th, void*) {
    return hashResult(th, _sha256Get(stackGet(th, 0)), sha256result, SHA256_DIGEST_LENGTH);
}
static int sha512Result(Thread* th, void*) {
    return hashResult(th, _sha512Get(stackGet(th, 0)), sha512result, SHA512_DIGEST_LENGTH);
}

// ---------------------------------------------------------------- AES

static int ecbNative(Thread* th, bool decrypt) {
    Block* key = valueBinary(stackGet(th, 1));
    Block* data = valueBinary(stackGet(th, 0));
    // The key must be exactly one block. Data may be empty, since 0 is a multiple of AES_BLOCK,
    // and then the result is an empty binary.
    if (!key || !data || binaryLength(key) != AES_BLOCK || binaryLength(data) % AES_BLOCK != 0)
        return stackResult(th, 2, NIL);
    // The result is pushed above the two arguments, which stay on the stack while it is allocated;
    // the byte pointers are taken only after that.
    Block* r = _pushBinary(th, binaryLength(data));
    if (!r) return stackResult(th, 2, NIL);
    uint8_t* out = reinterpret_cast<uint8_t*>(binaryBytes(r));
    if (decrypt) aes128EcbUncrypt(bytesOf(key), AES_BLOCK, bytesOf(data), binaryLength(data), out);
    else aes128EcbCrypt(bytesOf(key), AES_BLOCK, bytesOf(data), binaryLength(data), out);
    // The new binary on top replaces the two arguments.
    return stackResultTop(th, 2);
}
static int stdlib_aes128EcbCrypt(Thread* th, void*) { return ecbNative(th, false); }
static int stdlib_aes128EcbUncrypt(Thread* th, void*) { return ecbNative(th, true); }

// A bad key or initial value still makes an object, one without a context.
static int aes128cbcCreate(Thread* th, void*) {
    Block* key = valueBinary(stackGet(th, 1));
    Block* iv = valueBinary(stackGet(th, 0));
    // Only a nil key fails outright. A nil iv still makes an object, but its context is null, so
    // its crypt calls give nil.
    if (!key) return stackResult(th, 2, NIL);
    // Key and iv lengths are passed on unchecked; a null context from aes128cbccreate is stored in
    // the object all the same.
    AesContext* ctx = iv ? aes128cbccreate(bytesOf(key), binaryLength(key), bytesOf(iv), binaryLength(iv)) : nullptr;
    stackPushExternal(th, ctx, aes128cbcForget, nullptr);
    return stackResultTop(th, 2);
}

// The chain moves only when a non-empty result is made.
static int cbcNative(Thread* th, bool decrypt) {
    // The slots are as in hashProcess: cipher at 3, data at 2, start at 1 and len at 0.
    AesContext* ctx = _aes128cbcGet(stackGet(th, 3));
    Block* data = valueBinary(stackGet(th, 2));
    int64_t start, len;
    // Example: for 40 bytes of data, start 8 with a nil len gives 32 bytes, which is two blocks.
    // Start 0 with a nil len gives 40 bytes, which is not whole blocks, so the result is nil.
    if (!ctx || !data || !cryptWindow(data, stackGet(th, 1), stackGet(th, 0), &start, &len) ||
        len % AES_BLOCK != 0)
        return stackResult(th, 4, NIL);
    // A failed allocation returns before the cipher runs, so the chaining value stays where it
    // was.
    Block* r = _pushBinary(th, len);
    if (!r) return stackResult(th, 4, NIL);
    uint8_t* out = reinterpret_cast<uint8_t*>(binaryBytes(r));
    // Each call continues from the chaining value the previous call left in ctx, so the order of
    // calls decides the output.
    if (decrypt) aes128cbcuncrypt(ctx, bytesOf(data) + start, len, out);
    else aes128cbccrypt(ctx, bytesOf(data) + start, len, out);
    return stackResultTop(th, 4);
}
static int aes128cbcCrypt(Thread* th, void*) { return cbcNative(th, false); }
static int aes128cbcUncrypt(Thread* th, void*) { return cbcNative(th, true); }

static int stdlib_aes128Cmac(Thread* th, void*) {
    Block* key = valueBinary(stackGet(th, 1));
    Block* data = valueBinary(stackGet(th, 0));
    // Data may have any length, empty included; only the key length is checked.
    if (!key || !data || binaryLength(key) != AES_BLOCK) return stackResult(th, 2, NIL);
    uint8_t tag[AES_BLOCK];
    // The tag is written into a local block-sized buffer and then copied into a new string that
    // replaces both arguments.
    aes128cmac(bytesOf(key), bytesOf(data), binaryLength(data), tag);
    return resultDigest(th, 2, tag, AES_BLOCK);
}

// ---------------------------------------------------------------- registration

// One row per native, in registration order.
static constexpr NativeRow sharows[] = {
    {nullptr, 0, NATIVE_TYPE, "Sha256", "a running SHA-256 computation"},
    {"sha256Create", sha256Create, 0, "fun[]Sha256", "(): a new SHA-256 computation; nil only when memory runs out"},
    {"sha256Process", sha256Process, 4, "fun[Sha256 S I I]Sha256",
     "(h, data, start, len): feeds len bytes of data from start (nil len: to the end) when h is live and the range valid; h"},
    {"sha256Result", sha256Result, 1, "fun[Sha256]S",
     "(h): the 32-byte digest, ending h at once; nil when h is nil or already ended"},
    {nullptr, 0, NATIVE_TYPE, "Sha512", "a running SHA-512 computation"},
    {"sha512Create", sha512Create, 0, "fun[]Sha512", "(): a new SHA-512 computation; nil only when memory runs out"},
    {"sha512Process", sha512Process, 4, "fun[Sha512 S I I]Sha512",
     "(h, data, start, len): feeds len bytes of data from start (nil len: to the end) when h is live and the range valid; h"},
    {"sha512Result", sha512Result, 1, "fun[Sha512]S",
     "(h): the 64-byte digest, ending h at once; nil when h is nil or already ended"},
    {"sha256", stdlib_sha256, 1, "fun[S]S", "(data): the 32-byte SHA-256 digest of data; nil for nil"},
    {"sha512", stdlib_sha512, 1, "fun[S]S", "(data): the 64-byte SHA-512 digest of data; nil for nil"},
    {"aes128EcbCrypt", stdlib_aes128EcbCrypt, 2, "fun[S S]S",
     "(key, data): data encrypted with AES-128 in ECB mode; nil unless key has 16 bytes and data whole 16-byte blocks"},
    {"aes128EcbUncrypt", stdlib_aes128EcbUncrypt, 2, "fun[S S]S",
     "(key, data): data decrypted with AES-128 in ECB mode; nil unless key has 16 bytes and data whole 16-byte blocks"},
    {nullptr, 0, NATIVE_TYPE, "AesCBC", "an AES-128 CBC cipher keeping its chaining value from call to call"},
    {"aes128CbcCreate", aes128cbcCreate, 2, "fun[S S]AesCBC",
     "(key, iv): a CBC cipher starting at iv; nil for a nil key; for a nil iv, or key or iv not of 16 bytes, its calls give nil"},
    {"aes128CbcCrypt", aes128cbcCrypt, 4, "fun[AesCBC S I I]S",
     "(c, data, start, len): len bytes from start (nil len: the rest) encrypted, chain kept; nil unless whole blocks"},
    {"aes128CbcUncrypt", aes128cbcUncrypt, 4, "fun[AesCBC S I I]S",
     "(c, data, start, len): len bytes from start (nil len: the rest) decrypted, chain kept; nil unless whole blocks"},
    {"aes128cmac", stdlib_aes128Cmac, 2, "fun[S S]S",
     "(key, data): the 16-byte AES-CMAC tag of data; nil when key or data is nil or key is not 16 bytes"},
};

// Registers every row of sharows with the memory and returns what memoryAddNativeTable returns.
int stdlibCrypt(Memory* m) { return memoryAddNativeTable(m, sharows, m); }
