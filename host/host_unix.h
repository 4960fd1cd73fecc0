// The platform side of the host: the loop's clock and the X event drain.
#pragma once
#include <cstdint>

struct Memory;

// Wall-clock milliseconds in 32 bits, wrapping; times are compared and
// subtracted only through the helpers below, by the sign of their difference.
uint32_t unixhookTime(Memory* memory);
// Milliseconds from now until t, negative once t has passed.
inline int32_t timeUntil(uint32_t t, uint32_t now) { return (int32_t)(t - now); }
// a is later than b.
inline bool timeLater(uint32_t a, uint32_t b) { return timeUntil(a, b) > 0; }
// A timer due at due has come at now.
inline bool timeDue(uint32_t due, uint32_t now) { return timeUntil(due, now) <= 0; }
// The first time after now on the grid of period from due, a due time that has come.
inline uint32_t timeNextDue(uint32_t due, uint32_t period, uint32_t now) {
    return due + ((now - due) / period + 1) * period;
}
// Drains the X queue when the window package has opened a display.
void unixhookXevents(Memory* memory);
