// The round light, drawn by the engine as the Qt back end draws it: a disc with a soft
// highlight towards the top left and a dark rim; lit in its colour, unlit much darker,
// faint when dimmed.
#ifndef QUOREL_ENGINE_WIN32_LED_H
#define QUOREL_ENGINE_WIN32_LED_H

#include <windows.h>

#include <string>

namespace led {

// Paints a light filling `r` (a square centred in it) over `background` (0xRRGGBB).
void draw(HDC dc, const RECT &r, unsigned rgb, bool lit, bool dimmed, unsigned background);

// A short English name for a colour ("green", "grey"), else "#rrggbb".
std::string colorName(unsigned rgb);

} // namespace led

#endif
