// The platform side of the host: the loop's clock and the X event drain.
#pragma once
#include <cstdint>

struct Memory;

// Wall-clock milliseconds in 32 bits, wrapping; compare two times only by the
// sign of their difference (timeLater, timeDue).
uint32_t unixhookTime(Memory* memory);
// a is later than b.
inline bool timeLater(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }
// A timer due at due has come at now.
inline bool timeDue(uint32_t due, uint32_t now) { return (int32_t)(now - due) >= 0; }
// Drains the X queue when the window package has opened a display.
void unixhookXevents(Memory* memory);
