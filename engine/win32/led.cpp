// The light's pixels are computed here, four by four samples a pixel, so that its edge
// is smooth without GDI+ and looks the same on every Windows and under Wine.
#include "led.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace led {

namespace {

// Derives a face and a highlight colour from the light's colour, going through HSV so that
// brightness can change while the hue stays, then samples a shaded disc into a pixel buffer and
// copies that to the device context in one call. Channels stay doubles up to the last step, where
// the samples of a pixel are averaged and rounded. Naming a colour is separate and shares no state
// with the drawing.
struct Rgb {
    double r, g, b; // 0..255
};
struct Hsv {
    double h, s, v; // h in degrees (or -1 for grey), s and v 0..255
};

Hsv toHsv(Rgb c)
{
    const double mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
    Hsv o{-1, mx > 0 ? (mx - mn) * 255 / mx : 0, mx};
    if (mx - mn > 0) {
        const double d = mx - mn;
        // Adding 6 before fmod keeps the hue positive for reds that lean to blue: for 255, 0, 51
        // the quotient is -0.2, which becomes 5.8 and so 348 degrees.
        if (mx == c.r)
            o.h = 60 * std::fmod((c.g - c.b) / d + 6, 6);
        else if (mx == c.g)
            o.h = 60 * ((c.b - c.r) / d + 2);
        else
            o.h = 60 * ((c.r - c.g) / d + 4);
    }
    return o;
}

Rgb toRgb(Hsv c)
{
    const double v = c.v, s = c.s / 255;
    if (c.h < 0 || s <= 0)
        return {v, v, v};
    // The whole part of h picks one of six sectors and f is the way through it; at 60 degrees h is
    // 1 and f is 0, which gives equal red and green, a yellow.
    const double h = std::fmod(c.h, 360) / 60, f = h - std::floor(h);
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (int(h)) {
    case 0:
        return {v, t, p};
    case 1:
        return {q, v, p};
    case 2:
        return {p, v, t};
    case 3:
        return {p, q, v};
    case 4:
        return {t, p, v};
    default:
        return {v, p, q};
    }
}

// Qt's QColor::darker and lighter, in HSV.
Rgb darker(Rgb c, int factor)
{
    Hsv h = toHsv(c);
    h.v = h.v * 100 / factor;
    return toRgb(h);
}

Rgb lighter(Rgb c, int factor)
{
    Hsv h = toHsv(c);
    h.v = h.v * factor / 100;
    // Brightness past the top is taken out of the saturation, so a full colour still gets paler.
    // Pure red at 150 reaches 382.5; the surplus of 127.5 leaves half the saturation, a light red
    // of 255, 127.5, 127.5.
    if (h.v > 255) {
        h.s = std::max(0.0, h.s - (h.v - 255));
        h.v = 255;
    }
    return toRgb(h);
}

Rgb fromRgb(unsigned rgb)
{
    return {double((rgb >> 16) & 0xff), double((rgb >> 8) & 0xff), double(rgb & 0xff)};
}

} // namespace

void draw(HDC dc, const RECT &r, unsigned rgb, bool lit, bool dimmed, unsigned background)
{
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0)
        return;
    const Rgb color = fromRgb(rgb);
    Rgb face = lit ? color : darker(color, 420);
    if (dimmed) {
        Hsv f = toHsv(face);
        f.s /= 3;
        // The 90 is a floor: even a black face turns grey when dimmed, and a full one comes down
        // to 127 + 90 = 217.
        f.v = std::min(255.0, std::floor(f.v / 2) + 90);
        face = toRgb(f);
    }
    const Rgb highlight = lighter(face, lit ? 150 : 120);
    const Rgb rim{0x40, 0x40, 0x40}, back = fromRgb(background);
    // Rim and margin keep their proportions from 28 px up and do not get thinner below that. At 56
    // px the scale is 2, the radius 26 and the rim 3 wide, ending half a pixel inside the square.
    const double scale = std::max(1.0, std::min(w, h) / 28.0);
    const double side = std::min(w, h) - 2 * scale, radius = side / 2, pen = 1.5 * scale;
    const double cx = w / 2.0, cy = h / 2.0;
    const double gx = cx - side / 6, gy = cy - side / 6, gr = side / 1.6;

    std::vector<unsigned> pixels(size_t(w) * size_t(h));
    constexpr int N = 4;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double acc[3] = {0, 0, 0};
            for (int sy = 0; sy < N; ++sy)
                for (int sx = 0; sx < N; ++sx) {
                    // Samples sit at the centres of a four by four grid within the pixel, at
                    // 0.125, 0.375, 0.625 and 0.875.
                    const double px = x + (sx + 0.5) / N, py = y + (sy + 0.5) / N;
                    const double d = std::hypot(px - cx, py - cy);
                    Rgb c = back;
                    if (d <= radius - pen / 2) {
                        // Past gr from the highlight's centre the disc has the plain face colour.
                        const double t = std::min(1.0, std::hypot(px - gx, py - gy) / gr);
                        c = {highlight.r + (face.r - highlight.r) * t,
                             highlight.g + (face.g - highlight.g) * t,
                             highlight.b + (face.b - highlight.b) * t};
                    } else if (d <= radius + pen / 2) {
                        c = rim;
                    }
                    acc[0] += c.r;
                    acc[1] += c.g;
                    acc[2] += c.b;
                }
            auto byte = [](double v) {
                return unsigned(std::clamp(std::lround(v / (N * N)), 0L, 255L));
            };
            // Each pixel is 0x00RRGGBB, as a 32-bit BI_RGB bitmap expects; rows of whole 32-bit
            // values need no padding.
            pixels[size_t(y) * size_t(w) + size_t(x)] =
                (byte(acc[0]) << 16) | (byte(acc[1]) << 8) | byte(acc[2]);
        }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, r.left, r.top, DWORD(w), DWORD(h), 0, 0, 0, UINT(h), pixels.data(), &info,
                      DIB_RGB_COLORS);
}

std::string colorName(unsigned rgb)
{
    static const struct {
        unsigned rgb;
        const char *name;
    } names[] = {
        {0x00ff00, "green"}, {0xc0c0c0, "grey"},  {0xff0000, "red"},   {0xffff00, "yellow"},
        {0x0000ff, "blue"},  {0xffffff, "white"}, {0x000000, "black"}, {0xffa500, "orange"},
    };
    // Bits above the colour would defeat the comparison and lengthen the hex form.
    rgb &= 0xffffff;
    for (const auto &n : names)
        if (n.rgb == rgb)
            return n.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%06x", rgb);
    return buf;
}

} // namespace led
