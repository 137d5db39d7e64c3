/*
 * Draws a strip chart from the State its window points at. New points, pointer moves and dimming
 * only invalidate the window; the drawing itself comes later, in WM_PAINT. A paint records through
 * markDrawn what it drew, and append asks needsDrawing before it invalidates again, so both must
 * use the same layout and scale. The class has to be registered before a window is made, and a
 * State needs at least one trace, as traces[0] is the main line in both paths.
 */
#include "strip_chart.h"

#include <algorithm>

namespace stripchart {

const wchar_t CLASS_NAME[] = L"QuorelStripChart";

namespace {

constexpr int LANE_HEIGHT = 12;
// The lanes' names and the span stand left of the traces, as on Qt, so no name covers a
// trace.
constexpr int MARGIN = 50;

// The Qt back end's colours (0xRRGGBB).
constexpr unsigned BACKGROUND = 0x101814, GRID = 0x304038, TRACE = 0x30e060, STEP = 0x90b0d0,
                   TEXT = 0xd0e0d8, LANE = 0x1c2822;

// COLORREF keeps red in its low byte, the reverse of 0xRRGGBB, so the parts are taken out and
// reassembled. Dimming scales each in integers: 0x30e060 is 48, 224, 96 and becomes 26, 124, 53.
COLORREF ref(unsigned rgb, bool dimmed = false)
{
    unsigned r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    if (dimmed) // as QColor::darker(180), near enough for a line
        r = r * 100 / 180, g = g * 100 / 180, b = b * 100 / 180;
    return RGB(r, g, b);
}

// Null until the owner has set the pointer. Messages sent while the window is being created arrive
// before that, so chartProc tests the result before using it.
State *stateOf(HWND hwnd)
{
    return reinterpret_cast<State *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void fill(HDC dc, int left, int top, int width, int height, unsigned rgb)
{
    RECT r{left, top, left + width, top + height};
    HBRUSH brush = CreateSolidBrush(ref(rgb));
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

void text(HDC dc, int left, int top, int width, int height, const std::string &s, UINT align)
{
    std::wstring w(s.begin(), s.end()); // the chart's texts are ASCII
    RECT r{left, top, left + width, top + height};
    DrawTextW(dc, w.c_str(), int(w.size()), &r, align | DT_SINGLELINE | DT_NOPREFIX);
}

// Shared by paint and append, so that the plot append asks about is the one paint marked as drawn.
chart::Layout layOut(const State &s, int width, int height)
{
    return chart::layOutChart(width, height, int(s.traces.size()), LANE_HEIGHT, MARGIN);
}

void paint(HWND hwnd, HDC dc, State &s, int width, int height)
{
    fill(dc, 0, 0, width, height, BACKGROUND);
    const chart::Layout l = layOut(s, width, height);
    const int span = s.data.span();

    HPEN grid = CreatePen(PS_SOLID, 1, ref(GRID));
    HGDIOBJ oldPen = SelectObject(dc, grid);
    const int every = span > 20 ? 5 : 1;
    for (int sec = 0; sec <= span; sec += every) {
        // Time runs leftwards from the right edge, where second 0 stands. With the plot at 50, 600
        // wide, and a span of 60, second 5 falls at 650 - 5 * 600 / 60 = 600. The span must not be
        // zero.
        const int x = l.plot.left + l.plot.width - sec * l.plot.width / span;
        MoveToEx(dc, x, l.plot.top, nullptr);
        // LineTo leaves out its end point; the extra pixel makes the line reach the edge.
        LineTo(dc, x, l.plot.top + l.plot.height + 1);
    }
    MoveToEx(dc, l.plot.left, l.plot.top + l.plot.height / 2, nullptr);
    LineTo(dc, l.plot.left + l.plot.width + 1, l.plot.top + l.plot.height / 2);
    for (const chart::Rect &lane : l.lanes)
        fill(dc, lane.left, lane.top, lane.width, lane.height, LANE);

    // Static so that their storage is reused from one paint to the next. All charts share them,
    // which works because painting stays on the GUI thread.
    static std::vector<std::vector<chart::Point>> lines;
    static std::vector<POINT> points;
    auto draw = [&](int index, const chart::Rect &r, bool steps) {
        s.data.lines(index, s.traces[size_t(index)].maximum, r, steps, lines);
        for (const auto &line : lines) {
            points.clear();
            for (const chart::Point &p : line)
                points.push_back({LONG(p.x), LONG(p.y)});
            Polyline(dc, points.data(), int(points.size()));
        }
    };
    // The grid pen leaves the DC here but is not deleted yet: the pointer's readout selects it
    // again below.
    HPEN trace = CreatePen(PS_SOLID, 1, ref(TRACE, s.dimmed));
    SelectObject(dc, trace);
    draw(0, l.plot, false);
    HPEN step = CreatePen(PS_SOLID, 1, ref(STEP, s.dimmed));
    SelectObject(dc, step);
    // Trace 0 has the plot, so lane i shows trace i + 1.
    for (size_t i = 0; i < l.lanes.size(); ++i)
        draw(int(i) + 1, chart::inset(l.lanes[i], 2), true);
    s.data.markDrawn(l.plot, s.traces[0].maximum);

    HFONT small = nullptr;
    if (s.font != nullptr) {
        LOGFONTW lf{};
        GetObjectW(s.font, sizeof lf, &lf);
        // A negative height asks for the characters' height without the internal leading: 10
        // pixels here, to fit a lane of 12.
        lf.lfHeight = -(LANE_HEIGHT - 2);
        small = CreateFontIndirectW(&lf);
    }
    HGDIOBJ oldFont = SelectObject(dc, small != nullptr ? small : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, ref(TEXT));
    // With the plot at 50 the names get 46 pixels from x = 2, ending 2 short of the plot. The
    // lower bound keeps the width positive if the plot starts further left.
    const int name = std::max(1, l.plot.left - 4);
    for (size_t i = 0; i < l.lanes.size(); ++i)
        text(dc, 2, l.lanes[i].top, name, l.lanes[i].height, s.traces[i + 1].name,
             DT_LEFT | DT_VCENTER | DT_END_ELLIPSIS);
    text(dc, 2, l.plot.top + 2, name, LANE_HEIGHT + 2, std::to_string(span) + " s", DT_LEFT);
    if (s.data.paused())
        text(dc, 2, l.plot.top + 2 + LANE_HEIGHT, name, LANE_HEIGHT + 2, "paused", DT_LEFT);
    if (s.pointerX >= 0) {
        const std::string readout = chart::readout(s.data, s.traces, l.plot, s.pointerX);
        if (!readout.empty()) {
            HPEN dots = CreatePen(PS_DOT, 1, ref(TEXT));
            SelectObject(dc, dots);
            MoveToEx(dc, s.pointerX, 0, nullptr);
            LineTo(dc, s.pointerX, height);
            // A pen cannot be deleted while a DC holds it, so the grid pen takes its place first.
            SelectObject(dc, grid);
            DeleteObject(dots);
            text(dc, l.plot.left + 4, l.plot.top + 2, l.plot.width - 8, LANE_HEIGHT + 2, readout,
                 DT_LEFT);
        }
    }
    SelectObject(dc, oldFont);
    if (small != nullptr)
        DeleteObject(small);
    // The DC gets its first pen back before the three made here are deleted, whichever of them is
    // still selected.
    SelectObject(dc, oldPen);
    DeleteObject(grid);
    DeleteObject(trace);
    DeleteObject(step);
    (void)hwnd;
}

LRESULT CALLBACK chartProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    State *s = stateOf(hwnd);
    switch (msg) {
    case WM_ERASEBKGND:
        return 1; // the paint covers every pixel
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint and EndPaint run even without a State: they validate the window, and without
        // them Windows would keep sending WM_PAINT.
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        if (s != nullptr && r.right > 0 && r.bottom > 0) {
            // Drawn off screen, then copied: the screen never shows half a chart.
            HDC memory = CreateCompatibleDC(dc);
            HBITMAP bitmap = CreateCompatibleBitmap(dc, r.right, r.bottom);
            HGDIOBJ old = SelectObject(memory, bitmap);
            paint(hwnd, memory, *s, r.right, r.bottom);
            BitBlt(dc, 0, 0, r.right, r.bottom, memory, 0, 0, SRCCOPY);
            SelectObject(memory, old);
            DeleteObject(bitmap);
            DeleteDC(memory);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_MOUSEMOVE:
        if (s != nullptr) {
            // A negative pointerX means the pointer has just come in. TrackMouseEvent reports one
            // leave per request, so it is asked again at each entry.
            if (s->pointerX < 0) {
                TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
                TrackMouseEvent(&track);
            }
            s->pointerX = short(LOWORD(lp));
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    case WM_MOUSELEAVE:
        if (s != nullptr) {
            s->pointerX = -1;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    case WM_SETFONT:
        if (s != nullptr)
            s->font = reinterpret_cast<HFONT>(wp);
        return 0;
    // EnableWindow sends this; a disabled chart keeps its grid and texts as they are and darkens
    // only the traces.
    case WM_ENABLE:
        if (s != nullptr) {
            s->dimmed = wp == FALSE;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

} // namespace

void registerClass(HINSTANCE instance)
{
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = chartProc;
    c.hInstance = instance;
    c.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_CROSS));
    c.lpszClassName = CLASS_NAME;
    RegisterClassExW(&c);
}

bool append(HWND hwnd, State &state, const PanelChartPoint *points, int count)
{
    // The points are offered to the data before the pause is looked at, so a paused chart still
    // takes them but does not redraw.
    if (!state.data.append(points, count) || state.data.paused())
        return false;
    // As on Qt: points that would change no pixel wait for the next pixel of scroll.
    RECT r{};
    GetClientRect(hwnd, &r);
    const chart::Layout l = layOut(state, r.right, r.bottom);
    if (!state.data.needsDrawing(l.plot, state.traces[0].maximum))
        return false;
    InvalidateRect(hwnd, nullptr, FALSE);
    return true;
}

} // namespace stripchart
