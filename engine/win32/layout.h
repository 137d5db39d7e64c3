// Qt Designer's layouts (box, grid, form) computed for native windows: size hints in,
// rectangles out. It knows nothing of windows or fonts: the caller measures each widget.
#ifndef QUOREL_ENGINE_WIN32_LAYOUT_H
#define QUOREL_ENGINE_WIN32_LAYOUT_H

#include <climits>
#include <vector>

namespace layout {

// Size policy flags, as Qt's: a Fixed widget has none, Preferred can grow, Expanding
// also asks for any space left over, Minimum grows but never below its hint.
enum : unsigned { GROW = 1, EXPAND = 2 };
// Alignment of an item in its cell.
enum : unsigned { LEFT = 1, RIGHT = 2, HCENTER = 4, TOP = 0x20, BOTTOM = 0x40, VCENTER = 0x80 };

constexpr int UNBOUNDED = INT_MAX / 4;

struct Size {
    int w = 0, h = 0;
};
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

struct Box {
    enum Kind { ITEM, HBOX, VBOX, GRID } kind = ITEM;

    // An item (a widget or a spacer): what it asks for.
    Size hint, minimum, maximum{UNBOUNDED, UNBOUNDED};
    unsigned hPolicy = GROW, vPolicy = GROW;
    // A widget holding a layout: the layout, inset by the widget's frame.
    Box *content = nullptr;
    int insetLeft = 0, insetTop = 0, insetRight = 0, insetBottom = 0;

    // Where the item sits in its parent.
    int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
    unsigned alignment = 0;

    // A layout.
    int marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0;
    int hSpacing = 0, vSpacing = 0;
    std::vector<int> stretch;                   // box: per item
    std::vector<int> rowStretch, columnStretch; // grid
    std::vector<Box *> children;

    Rect geometry; // the result of Place
};

// What a box asks for: its hint bounded by its minimum and maximum.
Size sizeHint(const Box &box);
// Lays the box out in `r`, setting every descendant's geometry.
void place(Box &box, Rect r);

} // namespace layout

#endif
