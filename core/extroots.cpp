/*
 * Keeps values findable by an (id, key) pair and alive while registered. One root table has
 * EXTROOTS_BUCKETS + 1 slots: slot h holds a list of cells [entry, next] for the entries hashing
 * to h, and the last slot lists every entry. Each entry is a table of value, id, the key's low and
 * high 16 bits, and hash. Register links a new entry into both lists, search walks its bucket
 * only, and remove unlinks it from both.
 */
#include "extroots.h"

enum EntrySlot { ENTRY_VALUE, ENTRY_ID, ENTRY_LOW, ENTRY_HIGH, ENTRY_HASH, ENTRY_SIZE };
constexpr int ALL_ENTRIES = EXTROOTS_BUCKETS;

// The bucket, 0 to 255, comes from key + id * 16 with its bytes added together. Id 1 with key 0
// gives 16; id 0 with key 0x102 gives 258 + 1 = 259, which is bucket 3.
static int extrootsHash(int id, int32_t key) {
    int32_t b = (int32_t)((uint32_t)key + (uint32_t)id * 16u);
    int32_t h = (int32_t)((uint32_t)b + (uint32_t)(b >> 8) + (uint32_t)(b >> 16) + (uint32_t)(b >> 24));
    return (int)((uint32_t)h & 255);
}

static int keyLow(int32_t key) { return (int)((uint32_t)key & 0xFFFF); }
static int keyHigh(int32_t key) { return (int)((uint32_t)key >> 16); }

int extrootsInit(Memory* m) {
    m->nextId = 0;
    // As a root, the table keeps every linked entry alive. When the allocation fails, extroots
    // stays NULL, every function treats the registry as empty, and init still gives 0.
    m->extroots = memoryMalloc(m, EXTROOTS_BUCKETS + 1, BlockKind::Table);
    if (m->extroots) memoryAddroot(m, m->extroots);
    return 0;
}

// Ids count up from 0 and are never given back.
int extrootsGetavailableid(Memory* m) { return m->nextId++; }

// Prepends a cell [value, next] to the list held in slot `index` of the
// registry; the value is on top of the stack, the cell is left above it and
// then dropped.
static void prependCell(Thread* th, int index) {
    Memory* m = th->memory;
    stackPush(th, stackGet(th, 0));
    stackPush(th, m->extroots ? blockSlots(m->extroots)[index] : NIL);
    stackDeftab(th, 2);
    if (m->extroots && valueTable(stackGet(th, 0))) memorySet(m, m->extroots, index, stackGet(th, 0));
    stackDrop(th, 1);
}

// Duplicates are not checked: a second registration of one (id, key) is prepended, so search and
// remove meet the newest first.
Value extrootsRegister(Thread* th, int id, int32_t key) {
    Memory* m = th->memory;
    int hash = extrootsHash(id, key);
    // The copy becomes the entry's value slot; the original stays below and is what is returned
    // once the entry is dropped.
    stackPush(th, stackGet(th, 0));
    stackPush(th, valueFromInt(id));
    stackPush(th, valueFromInt(keyLow(key)));
    stackPush(th, valueFromInt(keyHigh(key)));
    stackPush(th, valueFromInt(hash));
    stackDeftab(th, ENTRY_SIZE);   // value entry
    if (m->extroots && valueTable(stackGet(th, 0))) {
        prependCell(th, ALL_ENTRIES);
        prependCell(th, hash);
    }
    stackDrop(th, 1);
    return stackGet(th, 0);
}

static bool entryMatches(Block* entry, int id, int32_t key) {
    Value* e = blockSlots(entry);
    return e[ENTRY_ID] == valueFromInt(id) && e[ENTRY_LOW] == valueFromInt(keyLow(key)) &&
           e[ENTRY_HIGH] == valueFromInt(keyHigh(key));
}

static Block* findEntry(Memory* m, int id, int32_t key) {
    if (!m->extroots) return nullptr;
    Value cell = blockSlots(m->extroots)[extrootsHash(id, key)];
    while (Block* c = valueTable(cell)) {
        Block* entry = valueTable(blockSlots(c)[0]);
        if (entry && entryMatches(entry, id, key)) return entry;
        cell = blockSlots(c)[1];
    }
    return nullptr;
}

Value extrootsSearch(Memory* m, int id, int32_t key) {
    Block* entry = findEntry(m, id, key);
    return entry ? blockSlots(entry)[ENTRY_VALUE] : NIL;
}

// Unlinks the cell holding the entry from the list in slot `index`.
static void unlink(Memory* m, int index, Block* entry) {
    Block* prev = nullptr;
    Value cell = blockSlots(m->extroots)[index];
    while (Block* c = valueTable(cell)) {
        Value next = blockSlots(c)[1];
        // A cell is matched by the entry block itself, so another entry with the same id and key
        // keeps its cell.
        if (blockSlots(c)[0] == valueFromBlock(entry)) {
            if (prev) memorySet(m, prev, 1, next);
            else memorySet(m, m->extroots, index, next);
            return;
        }
        prev = c;
        cell = next;
    }
}

int extrootsRemove(Memory* m, int id, int32_t key) {
    Block* entry = findEntry(m, id, key);
    if (!entry) return -1;
    unlink(m, ALL_ENTRIES, entry);
    // The bucket comes from the stored hash, not from hashing the key again.
    unlink(m, valueToInt(blockSlots(entry)[ENTRY_HASH]) & 255, entry);
    return 0;
}

bool extrootsEmpty(Memory* m) { return !m->extroots || blockSlots(m->extroots)[ALL_ENTRIES] == NIL; }

void extrootsStop(Memory*) {}
