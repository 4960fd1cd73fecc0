// The built-in font, as "FNT0" data.
#pragma once
#include <cstdint>

extern const uint8_t font_form[17856];
