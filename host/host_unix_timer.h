// The timer package: periodic timers that call the program back.
#pragma once

struct Memory;

int timerInit(Memory* memory);
