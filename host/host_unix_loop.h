// One step of the event loop, and the timer pass it ends with.
#pragma once

struct Memory;

int unixhookNextevents(Memory* memory);
void unixhookTimer_doevents(Memory* memory);
