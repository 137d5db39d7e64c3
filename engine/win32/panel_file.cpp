// Reading a panel file with XmlLite, which every Windows since XP has. The MinGW
// headers declare CreateXmlReader but ship no import library for it, so it is looked
// up in xmllite.dll when the first file is read.
#include "panel_file.h"

#include <windows.h>

#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace panelfile {

namespace {

// IID_IXmlReader, spelt out: the header's DEFINE_GUID needs a library that MinGW lacks.
const GUID IID_XML_READER = {
    0x7279fc81, 0x709d, 0x4095, {0xb6, 0x3d, 0x69, 0xfe, 0x4b, 0x0d, 0x90, 0x30}};

using CreateReader = HRESULT(WINAPI *)(REFIID, void **, IMalloc *);

CreateReader createReader()
{
    // The static is set on the first call and kept for the life of the process, a failed lookup
    // too, so a null result is not tried again. The library is never freed, which keeps the
    // function pointer valid.
    static CreateReader create = [] {
        HMODULE dll = LoadLibraryW(L"xmllite.dll");
        return dll == nullptr ? nullptr
                              : reinterpret_cast<CreateReader>(reinterpret_cast<void *>(
                                    GetProcAddress(dll, "CreateXmlReader")));
    }();
    return create;
}

// Gives back one COM reference when its scope ends, so the early returns of readElements need no
// clean-up of their own. A null p, from a call that failed, is left alone.
template <typename T> struct Released {
    T *p = nullptr;
    ~Released()
    {
        if (p != nullptr)
            p->Release();
    }
};

std::string utf8(const WCHAR *s, UINT length)
{
    if (length == 0)
        return {};
    // The first call only measures. With an explicit length no terminator is counted, so the
    // string holds exactly the text's bytes: the single WCHAR 0x00E9 gives n = 2. A failed
    // conversion gives an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, s, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, s, int(length), out.data(), n, nullptr, nullptr);
    return out;
}

// The file as a plain element tree first; the .ui vocabulary is read from that.
struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The text, CDATA and whitespace directly inside this element, joined in order. An element
    // with children therefore also holds the indentation between them, so its text is only
    // meaningful for a leaf.
    std::string text;
    // Each child has its own allocation, so its address stays put while this vector grows;
    // readElements keeps raw pointers to the elements still open.
    std::vector<std::unique_ptr<Element>> children;

    // Null tells an absent attribute from an empty one. The pointer leads into this element's own
    // string and lasts only as long as that does.
    const char *attribute(const char *key) const
    {
        for (const auto &[k, v] : attributes)
            if (k == key)
                return v.c_str();
        return nullptr;
    }
    const Element *child(const char *childName) const
    {
        for (const auto &c : children)
            if (c->name == childName)
                return c.get();
        return nullptr;
    }
};

std::string describeError(HRESULT hr)
{
    // XmlLite's own codes (0xC00CEE..) carry no message text in Windows' tables.
    char buf[64];
    // HRESULT is signed; the cast makes it print as eight plain hex digits.
    std::snprintf(buf, sizeof buf, "error 0x%08lx", static_cast<unsigned long>(hr));
    return buf;
}

// Builds the tree with a stack: `open` holds the path from the top element to the innermost one
// not yet closed, and new children and text go to its last entry. On false, `why` is set and
// `root` may hold part of a tree.
bool readElements(const std::string &bytes, std::unique_ptr<Element> &root, std::string &why)
{
    CreateReader create = createReader();
    if (create == nullptr) {
        why = "cannot load xmllite.dll to read it";
        return false;
    }
    Released<IStream> stream;
    stream.p = SHCreateMemStream(reinterpret_cast<const BYTE *>(bytes.data()), UINT(bytes.size()));
    Released<IXmlReader> reader;
    if (stream.p == nullptr ||
        FAILED(create(IID_XML_READER, reinterpret_cast<void **>(&reader.p), nullptr))) {
        why = "cannot start the XML reader";
        return false;
    }
    // A document type is refused outright: no entities to expand, nothing fetched.
    reader.p->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    // One more than our own bound, so that the check in the loop, which can name the line, meets a
    // too deep element before the reader gives up with a bare code.
    reader.p->SetProperty(XmlReaderProperty_MaxElementDepth, DEPTH_MAX + 1);
    if (FAILED(reader.p->SetInput(stream.p))) {
        why = "cannot start the XML reader";
        return false;
    }
    std::vector<Element *> open;
    XmlNodeType type;
    HRESULT hr;
    // Read gives S_OK for each node and S_FALSE at the end of the input, so the loop ends both on
    // success and on error; FAILED(hr) below tells them apart.
    while ((hr = reader.p->Read(&type)) == S_OK) {
        switch (type) {
        case XmlNodeType_Element: {
            UINT line = 0;
            reader.p->GetLineNumber(&line);
            // With 64 elements open the next one would be the 65th level and is refused, even if
            // it is empty. The bound also limits the recursion of readNode and readItem later.
            if (open.size() >= size_t(DEPTH_MAX)) {
                why = "elements nested more than " + std::to_string(DEPTH_MAX) + " deep at line " +
                      std::to_string(line);
                return false;
            }
            auto e = std::make_unique<Element>();
            const WCHAR *s = nullptr;
            UINT n = 0;
            reader.p->GetLocalName(&s, &n);
            e->name = utf8(s, n);
            // Asked while the reader still stands on the element: once it has moved to an
            // attribute, the answer is FALSE even for <x a="1"/>.
            const bool empty = reader.p->IsEmptyElement() != FALSE;
            for (HRESULT a = reader.p->MoveToFirstAttribute(); a == S_OK;
                 a = reader.p->MoveToNextAttribute()) {
                const WCHAR *k = nullptr, *v = nullptr;
                UINT kn = 0, vn = 0;
                reader.p->GetLocalName(&k, &kn);
                reader.p->GetValue(&v, &vn);
                e->attributes.emplace_back(utf8(k, kn), utf8(v, vn));
            }
            reader.p->MoveToElement();
            // Taken before the move below, which leaves `e` null. The tree owns the element; the
            // stack only borrows it.
            Element *raw = e.get();
            if (open.empty()) {
                if (root) {
                    why = "more than one top element";
                    return false;
                }
                root = std::move(e);
            } else {
                open.back()->children.push_back(std::move(e));
            }
            // An empty element such as <spacer/> gets no end node, so pushing it would leave it
            // open and make its following siblings its children.
            if (!empty)
                open.push_back(raw);
            break;
        }
        case XmlNodeType_EndElement:
            if (!open.empty())
                open.pop_back();
            break;
        case XmlNodeType_Text:
        case XmlNodeType_CDATA:
        case XmlNodeType_Whitespace:
            // One element's text can come in several nodes: "a<![CDATA[b]]>" arrives as two and is
            // joined to "ab". Whitespace outside the top element has no owner and is dropped.
            if (!open.empty()) {
                const WCHAR *s = nullptr;
                UINT n = 0;
                reader.p->GetValue(&s, &n);
                open.back()->text += utf8(s, n);
            }
            break;
        default:
            break;
        }
    }
    if (FAILED(hr)) {
        UINT line = 0, column = 0;
        reader.p->GetLineNumber(&line);
        reader.p->GetLinePosition(&column);
        if (!open.empty() && hr == static_cast<HRESULT>(0xC00CEE03) /* MX_E_INPUTEND */)
            why = "the file ends inside element <" + open.back()->name + ">";
        else
            why = "not well-formed XML at line " + std::to_string(line) + ", column " +
                  std::to_string(column) + " (" + describeError(hr) + ")";
        return false;
    }
    if (!root) {
        why = "no XML element in it";
        return false;
    }
    if (!open.empty()) {
        why = "the file ends inside element <" + open.back()->name + ">";
        return false;
    }
    return true;
}

// The first child element decides the type, and further ones are ignored. A property without a
// value element is kept with an empty type and is no error.
bool readProperty(const Element &e, Property &p, std::string &why)
{
    const char *name = e.attribute("name");
    p.name = name != nullptr ? name : "";
    if (e.children.empty()) {
        p.type = "";
        return true;
    }
    const Element &v = *e.children.front();
    p.type = v.name;
    p.text = v.text;
    // An absent element counts as success and leaves `out` at its default, so a size with only a
    // width keeps height 0. strtoll saturates on overflow, so a huge number still fails the range
    // check.
    auto number = [&why, &p](const Element *x, int &out) {
        if (x == nullptr)
            return true;
        char *end = nullptr;
        long long n = std::strtoll(x->text.c_str(), &end, 10);
        if (end == x->text.c_str() || n < INT32_MIN || n > INT32_MAX) {
            why = "property " + p.name + " holds " + x->name + " \"" + x->text +
                  "\", which is not a number";
            return false;
        }
        out = int(n);
        return true;
    };
    if (p.type == "sizepolicy") {
        p.hPolicy = v.attribute("hsizetype") != nullptr ? v.attribute("hsizetype") : "";
        p.vPolicy = v.attribute("vsizetype") != nullptr ? v.attribute("vsizetype") : "";
        return true;
    }
    if (p.type == "size") {
        return number(v.child("width"), p.width) && number(v.child("height"), p.height);
    }
    if (p.type == "color") {
        int r = 0, g = 0, b = 0;
        if (!number(v.child("red"), r) || !number(v.child("green"), g) ||
            !number(v.child("blue"), b))
            return false;
        // Packed as 0xRRGGBB: 255, 128, 0 gives 0xff0000 | 0x8000 | 0 = 0xff8000. The masks keep a
        // component out of its neighbour's bits.
        p.rgb = (unsigned(r & 0xff) << 16) | (unsigned(g & 0xff) << 8) | unsigned(b & 0xff);
        return true;
    }
    if (p.type == "font") {
        if (const Element *f = v.child("family"))
            p.family = f->text;
        if (!number(v.child("pointsize"), p.pointSize))
            return false;
        if (const Element *b = v.child("bold"))
            p.bold = b->text == "true";
        return true;
    }
    // Other types keep only their raw text; Node::number and Node::flag interpret it when asked.
    return true;
}

// readNode and readItem call each other, as a layout's items hold nodes again.
bool readNode(const Element &e, Node &node, std::string &why);

bool readItem(const Element &e, Item &item, std::string &why)
{
    auto intAttribute = [&e](const char *key, int &out) {
        if (const char *v = e.attribute(key))
            out = std::atoi(v);
    };
    intAttribute("row", item.row);
    intAttribute("column", item.column);
    intAttribute("rowspan", item.rowSpan);
    intAttribute("colspan", item.columnSpan);
    // An absent attribute keeps the Item's default, so an item without a place stays at row -1,
    // column -1 and passes. A span that is no number reads as 0 through atoi and is refused.
    if (item.rowSpan < 1 || item.columnSpan < 1 || item.row > 1000 || item.column > 1000) {
        why = "a layout item has a bad row, column or span";
        return false;
    }
    if (const char *a = e.attribute("alignment"))
        item.alignment = a;
    // The first widget, layout or spacer fills the item, and later ones are not looked at. Without
    // one, item.node stays null and the item is still read successfully.
    for (const auto &c : e.children)
        if (c->name == "widget" || c->name == "layout" || c->name == "spacer") {
            item.node = std::make_unique<Node>();
            return readNode(*c, *item.node, why);
        }
    return true;
}

// What a child element means depends on the node's type: items count only in a layout, nested
// widgets and a direct layout only in a widget. Elements that fit nowhere are skipped without an
// error.
bool readNode(const Element &e, Node &node, std::string &why)
{
    node.type = e.name == "layout"   ? Node::LAYOUT
                : e.name == "spacer" ? Node::SPACER
                                     : Node::WIDGET;
    if (const char *c = e.attribute("class"))
        node.className = c;
    if (const char *n = e.attribute("name"))
        node.name = n;
    for (const auto &c : e.children) {
        if (c->name == "property") {
            Property p;
            if (!readProperty(*c, p, why))
                return false;
            node.properties.push_back(std::move(p));
        } else if (c->name == "layout" && node.type == Node::WIDGET) {
            if (node.layout) {
                why = "widget " + node.name + " has two layouts";
                return false;
            }
            node.layout = std::make_unique<Node>();
            if (!readNode(*c, *node.layout, why))
                return false;
        } else if (c->name == "widget" && node.type == Node::WIDGET) {
            auto child = std::make_unique<Node>();
            if (!readNode(*c, *child, why))
                return false;
            node.children.push_back(std::move(child));
        } else if (c->name == "item" && node.type == Node::LAYOUT) {
            Item item;
            if (!readItem(*c, item, why))
                return false;
            // An item that held no node has nothing to place, so it is dropped here; entries in
            // `items` thus have a non-null node.
            if (item.node)
                node.items.push_back(std::move(item));
        }
    }
    return true;
}

} // namespace

const Property *Node::property(const char *propertyName) const
{
    for (const auto &p : properties)
        if (p.name == propertyName)
            return &p;
    return nullptr;
}

// `otherwise` stands in only for an absent property; one that is present but empty gives "".
std::string Node::text(const char *propertyName, const std::string &otherwise) const
{
    const Property *p = property(propertyName);
    return p == nullptr ? otherwise : p->text;
}

// Wants type "number" and a text that is a number to its last character: "12px" stops at 'p' and
// gives false. `value` can be written even then, so use it only on true.
bool Node::number(const char *propertyName, long long &value) const
{
    const Property *p = property(propertyName);
    if (p == nullptr || p->type != "number")
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would look
    // like a failure.
    errno = 0;
    value = std::strtoll(p->text.c_str(), &end, 10);
    return end != p->text.c_str() && *end == '\0' && errno == 0;
}

bool Node::flag(const char *propertyName, bool otherwise) const
{
    const Property *p = property(propertyName);
    return p == nullptr || p->type != "bool" ? otherwise : p->text == "true";
}

// The element tree is dropped on return, as the nodes hold their own strings. Tab stops are
// appended, so `file` should start out empty; after false it may hold part of a tree.
bool read(const std::string &bytes, File &file, std::string &why)
{
    std::unique_ptr<Element> root;
    if (!readElements(bytes, root, why))
        return false;
    if (root->name != "ui") {
        why = "not a Qt Designer file (its top element is <" + root->name + ">, not <ui>)";
        return false;
    }
    const Element *top = root->child("widget");
    if (top == nullptr) {
        why = "no widget in it";
        return false;
    }
    file.top = std::make_unique<Node>();
    if (!readNode(*top, *file.top, why))
        return false;
    if (const Element *stops = root->child("tabstops"))
        for (const auto &s : stops->children)
            if (s->name == "tabstop")
                file.tabStops.push_back(s->text);
    return true;
}

} // namespace panelfile
