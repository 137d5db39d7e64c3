// Qt's layout rules as far as panels use them: a box or grid gives each item its size
// hint; space beyond the hints goes to the items with a stretch factor, else to those
// that expand, else to those that can grow; an item that cannot fill its cell sits in
// it by its alignment, centred where it has none.
#include "layout.h"

#include <algorithm>

namespace layout {

namespace {

// Works in two passes over a tree of boxes: sizeHint gathers from the leaves up what each box asks
// for, and place hands rectangles down, writing geometry as it goes. Both treat a row, a column or
// one axis of a grid as a list of lines, so boxes and grids share space by the same routine.
// Nothing is cached: place measures the children again at each level, so hints, policies, insets,
// margins and spacing have to be set before it runs.
struct Line {
    int hint = 0;
    int max = UNBOUNDED;
    bool grow = false;
    bool expand = false;
    int stretch = 0;
};

// A layout can grow as soon as one item in it can, at whatever depth; an item answers by its own
// policy, and its content is not asked.
bool grows(const Box &b, bool horizontal)
{
    if (b.kind != Box::ITEM) {
        for (const Box *c : b.children)
            if (grows(*c, horizontal))
                return true;
        return false;
    }
    return ((horizontal ? b.hPolicy : b.vPolicy) & GROW) != 0;
}

// A widget with a layout expands where its policy lets it grow and its layout expands.
bool expands(const Box &b, bool horizontal)
{
    if (b.kind != Box::ITEM) {
        for (const Box *c : b.children)
            if (expands(*c, horizontal))
                return true;
        return false;
    }
    const unsigned policy = horizontal ? b.hPolicy : b.vPolicy;
    if (policy & EXPAND)
        return true;
    // The policy has to allow growth first, so a fixed group box does not expand even when a field
    // inside it would.
    return b.content != nullptr && (policy & GROW) && expands(*b.content, horizontal);
}

int maxExtent(const Box &b, bool horizontal)
{
    const Size hint = sizeHint(b);
    if (b.kind != Box::ITEM)
        return UNBOUNDED;
    if (!grows(b, horizontal))
        return horizontal ? hint.w : hint.h;
    // The hint wins over a smaller maximum, so the room left in a line does not start out
    // negative.
    return std::max(horizontal ? b.maximum.w : b.maximum.h, horizontal ? hint.w : hint.h);
}

Line lineOf(const Box &b, bool horizontal)
{
    Line l;
    const Size hint = sizeHint(b);
    l.hint = horizontal ? hint.w : hint.h;
    l.max = maxExtent(b, horizontal);
    l.grow = grows(b, horizontal);
    l.expand = expands(b, horizontal);
    return l;
}

// Starts from the hints and shares out what is left of available. The sizes add up to less when
// the chosen lines reach their maximum, and to more when available is short, as nothing is shrunk
// below its hint.
std::vector<int> distribute(const std::vector<Line> &lines, int available)
{
    std::vector<int> sizes;
    int sum = 0;
    for (const Line &l : lines) {
        sizes.push_back(l.hint);
        sum += l.hint;
    }
    int extra = available - sum;
    if (extra <= 0)
        return sizes;
    // A line already at its maximum is left out, so a stretch factor on a fixed item has no
    // effect.
    auto pick = [&](auto wanted) {
        std::vector<size_t> set;
        for (size_t i = 0; i < lines.size(); ++i)
            if (wanted(lines[i]) && sizes[i] < lines[i].max)
                set.push_back(i);
        return set;
    };
    std::vector<size_t> set = pick([](const Line &l) { return l.stretch > 0; });
    // The group is chosen once, and space it cannot take is not offered to the other lines.
    const bool byStretch = !set.empty();
    if (set.empty())
        set = pick([](const Line &l) { return l.expand; });
    if (set.empty())
        set = pick([](const Line &l) { return l.grow; });
    // Each round shares the rest among the lines that still have room. Stretches 1 and 3 with 100
    // to share get 25 and 75; if the second has room for 50 only, 25 are left and the next round
    // gives them to the first line.
    while (extra > 0 && !set.empty()) {
        long long weights = 0;
        for (size_t i : set)
            weights += byStretch ? lines[i].stretch : 1;
        int given = 0;
        std::vector<size_t> still;
        const int share = extra;
        for (size_t k = 0; k < set.size(); ++k) {
            const size_t i = set[k];
            const long long w = byStretch ? lines[i].stretch : 1;
            int give = int(share * w / weights);
            // With equal weights, 11 px among three lines are 3 each and 2 over, so the lines gain
            // 4, 4 and 3.
            if (k < size_t(share - (share / int(weights)) * int(weights)) && !byStretch)
                ++give; // the remainder, one each to the first items
            give = std::min(give, lines[i].max - sizes[i]);
            sizes[i] += give;
            given += give;
            if (sizes[i] < lines[i].max)
                still.push_back(i);
        }
        extra -= given;
        // Stretch shares are rounded down and can all be zero, as with 1 px between two equal
        // factors; without this exit the loop would not end.
        if (given == 0)
            break;
        set = still;
    }
    return sizes;
}

// A grid's columns (horizontal) or rows, spans counted last: a spanning item's lack is
// added to the last line it spans.
std::vector<Line> gridLines(const Box &g, bool horizontal)
{
    int count = 0;
    for (const Box *c : g.children)
        count = std::max(count, (horizontal ? c->column + c->columnSpan : c->row + c->rowSpan));
    std::vector<Line> lines(size_t(std::max(count, 0)));
    std::vector<bool> used(lines.size(), false);
    for (const Box *c : g.children) {
        const int span = horizontal ? c->columnSpan : c->rowSpan;
        const int at = horizontal ? c->column : c->row;
        // Items in a single line go first, so that the spanning ones below are measured against
        // lines that already have their hints. An item at a negative position has no cell.
        if (at < 0 || span != 1)
            continue;
        const Line l = lineOf(*c, horizontal);
        Line &line = lines[size_t(at)];
        line.hint = std::max(line.hint, l.hint);
        line.grow = line.grow || l.grow;
        line.expand = line.expand || l.expand;
        used[size_t(at)] = true;
    }
    const int spacing = horizontal ? g.hSpacing : g.vSpacing;
    for (const Box *c : g.children) {
        const int span = horizontal ? c->columnSpan : c->rowSpan;
        const int at = horizontal ? c->column : c->row;
        if (at < 0 || span == 1)
            continue;
        const Line l = lineOf(*c, horizontal);
        // A spanning item also covers the gaps between its lines. With hints 30 and 40, a spacing
        // of 6 and an item of 100, have comes to 76 and the last line grows by 24 to 64.
        int have = spacing * (span - 1);
        for (int i = at; i < at + span; ++i) {
            have += lines[size_t(i)].hint;
            used[size_t(i)] = true;
            lines[size_t(i)].grow = lines[size_t(i)].grow || l.grow;
            lines[size_t(i)].expand = lines[size_t(i)].expand || l.expand;
        }
        if (l.hint > have)
            lines[size_t(at + span - 1)].hint += l.hint - have;
    }
    const std::vector<int> &stretch = horizontal ? g.columnStretch : g.rowStretch;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The items' maxima are not carried over: one item that grows opens the whole line, and
        // placeInCell then holds each item to its own maximum.
        lines[i].max = lines[i].grow ? UNBOUNDED : lines[i].hint;
        if (i < stretch.size())
            lines[i].stretch = stretch[i];
        (void)used;
    }
    return lines;
}

int sum(const std::vector<Line> &lines, int spacing)
{
    int total = 0;
    for (const Line &l : lines)
        total += l.hint;
    // The empty case stands apart because size() - 1 would wrap round on an unsigned zero.
    return total + (lines.empty() ? 0 : spacing * int(lines.size() - 1));
}

// Puts an item in its cell: as large as the cell where it can grow, else its hint,
// aligned; a layout takes the whole cell.
void placeInCell(Box &b, Rect cell)
{
    if (b.kind != Box::ITEM) {
        place(b, cell);
        return;
    }
    const Size hint = sizeHint(b);
    int w = std::min(cell.w, maxExtent(b, true));
    int h = std::min(cell.h, maxExtent(b, false));
    // An alignment on one axis holds the item to its hint there, even where it could grow.
    if (b.alignment & (LEFT | RIGHT | HCENTER))
        w = std::min(w, hint.w);
    if (b.alignment & (TOP | BOTTOM | VCENTER))
        h = std::min(h, hint.h);
    int x = cell.x, y = cell.y;
    // In a cell of 100 an item 40 wide moves by 60 when aligned right and by 30 when centred.
    if (b.alignment & RIGHT)
        x += cell.w - w;
    else if (!(b.alignment & LEFT))
        x += (cell.w - w) / 2;
    if (b.alignment & BOTTOM)
        y += cell.h - h;
    else if (!(b.alignment & TOP))
        y += (cell.h - h) / 2;
    place(b, {x, y, w, h});
}

} // namespace

Size sizeHint(const Box &b)
{
    Size s;
    switch (b.kind) {
    case Box::ITEM:
        s = b.hint;
        // The larger of the widget's own hint and its layout with insets counts, so there is room
        // for a title as well as for the contents.
        if (b.content != nullptr) {
            const Size c = sizeHint(*b.content);
            s.w = std::max(s.w, c.w + b.insetLeft + b.insetRight);
            s.h = std::max(s.h, c.h + b.insetTop + b.insetBottom);
        }
        // The minimum wins over a smaller maximum: a hint of 80 with minimum 100 and maximum 60
        // gives 100.
        s.w = std::min(std::max(s.w, b.minimum.w), std::max(b.maximum.w, b.minimum.w));
        s.h = std::min(std::max(s.h, b.minimum.h), std::max(b.maximum.h, b.minimum.h));
        return s;
    case Box::HBOX:
    case Box::VBOX: {
        const bool horizontal = b.kind == Box::HBOX;
        int along = 0, across = 0;
        for (const Box *c : b.children) {
            const Size cs = sizeHint(*c);
            along += horizontal ? cs.w : cs.h;
            across = std::max(across, horizontal ? cs.h : cs.w);
        }
        if (!b.children.empty())
            along += (horizontal ? b.hSpacing : b.vSpacing) * int(b.children.size() - 1);
        s = horizontal ? Size{along, across} : Size{across, along};
        break;
    }
    case Box::GRID:
        s.w = sum(gridLines(b, true), b.hSpacing);
        s.h = sum(gridLines(b, false), b.vSpacing);
        break;
    }
    s.w += b.marginLeft + b.marginRight;
    s.h += b.marginTop + b.marginBottom;
    return s;
}

void place(Box &b, Rect r)
{
    b.geometry = r;
    const Rect in{r.x + b.marginLeft, r.y + b.marginTop, r.w - b.marginLeft - b.marginRight,
                  r.h - b.marginTop - b.marginBottom};
    switch (b.kind) {
    case Box::ITEM:
        if (b.content != nullptr)
            place(*b.content, {r.x + b.insetLeft, r.y + b.insetTop,
                               r.w - b.insetLeft - b.insetRight, r.h - b.insetTop - b.insetBottom});
        return;
    case Box::HBOX:
    case Box::VBOX: {
        const bool horizontal = b.kind == Box::HBOX;
        std::vector<Line> lines;
        for (size_t i = 0; i < b.children.size(); ++i) {
            lines.push_back(lineOf(*b.children[i], horizontal));
            if (i < b.stretch.size())
                lines.back().stretch = b.stretch[i];
        }
        const int spacing = horizontal ? b.hSpacing : b.vSpacing;
        const int gaps = b.children.empty() ? 0 : spacing * int(b.children.size() - 1);
        const std::vector<int> sizes = distribute(lines, (horizontal ? in.w : in.h) - gaps);
        int at = horizontal ? in.x : in.y;
        for (size_t i = 0; i < b.children.size(); ++i) {
            const Rect cell =
                horizontal ? Rect{at, in.y, sizes[i], in.h} : Rect{in.x, at, in.w, sizes[i]};
            placeInCell(*b.children[i], cell);
            at += sizes[i] + spacing;
        }
        return;
    }
    case Box::GRID: {
        const std::vector<Line> columns = gridLines(b, true), rows = gridLines(b, false);
        const std::vector<int> widths = distribute(
            columns, in.w - (columns.empty() ? 0 : b.hSpacing * int(columns.size() - 1)));
        const std::vector<int> heights =
            distribute(rows, in.h - (rows.empty() ? 0 : b.vSpacing * int(rows.size() - 1)));
        // One entry more than there are lines, so that a span is the difference of two starts less
        // one gap. Widths 50 and 70 from x 10 with a spacing of 6 give 10, 66 and 142; an item
        // over both gets 142 - 10 - 6 = 126.
        std::vector<int> xs(widths.size() + 1), ys(heights.size() + 1);
        xs[0] = in.x;
        for (size_t i = 0; i < widths.size(); ++i)
            xs[i + 1] = xs[i] + widths[i] + b.hSpacing;
        ys[0] = in.y;
        for (size_t i = 0; i < heights.size(); ++i)
            ys[i + 1] = ys[i] + heights[i] + b.vSpacing;
        for (Box *c : b.children) {
            // An item without a cell keeps the geometry it had.
            if (c->row < 0 || c->column < 0)
                continue;
            const size_t c0 = size_t(c->column), c1 = size_t(c->column + c->columnSpan);
            const size_t r0 = size_t(c->row), r1 = size_t(c->row + c->rowSpan);
            placeInCell(
                *c, {xs[c0], ys[r0], xs[c1] - xs[c0] - b.hSpacing, ys[r1] - ys[r0] - b.vSpacing});
        }
        return;
    }
    }
}

} // namespace layout
