// Reading a panel file (a Qt Designer .ui file) into a tree of widgets, layouts and
// spacers, with XmlLite. Nothing here creates a window.
#ifndef QUOREL_ENGINE_WIN32_PANEL_FILE_H
#define QUOREL_ENGINE_WIN32_PANEL_FILE_H

#include <memory>
#include <string>
#include <vector>

namespace panelfile {

// One <property>: its value element's name ("string", "number", "bool", "enum", "set",
// "cstring", "size", "color", "font") and its content; text in UTF-8.
struct Property {
    std::string name;
    std::string type;
    std::string text;
    int width = 0, height = 0; // size
    unsigned rgb = 0;          // color
    std::string family;        // font
    int pointSize = 0;
    bool bold = false;
    std::string hPolicy, vPolicy; // sizepolicy: hsizetype, vsizetype
};

struct Node;

// A place in a layout: a grid's row and column, the span, and the item's alignment.
struct Item {
    int row = -1, column = -1, rowSpan = 1, columnSpan = 1;
    std::string alignment;
    std::unique_ptr<Node> node;
};

struct Node {
    enum Type { WIDGET, LAYOUT, SPACER } type = WIDGET;
    std::string className, name;
    std::vector<Property> properties;
    std::unique_ptr<Node> layout;                // a widget's layout
    std::vector<std::unique_ptr<Node>> children; // a widget's children outside any layout
    std::vector<Item> items;                     // a layout's items

    const Property *property(const char *propertyName) const;
    std::string text(const char *propertyName, const std::string &otherwise = {}) const;
    // A number, bool or enum property's value as an int; false when it is absent or not one.
    bool number(const char *propertyName, long long &value) const;
    bool flag(const char *propertyName, bool otherwise) const;
};

struct File {
    std::unique_ptr<Node> top;
    std::vector<std::string> tabStops;
};

constexpr long long FILE_MAX = 256 * 1024; // bytes; app/Quorel.uir is 36 kB
constexpr int DEPTH_MAX = 64;              // elements; app/Quorel.uir nests 15 deep

// Reads the bytes of a panel file. False with the reason in `why` for a file that is not
// a well-formed .ui file within the bounds above.
bool read(const std::string &bytes, File &file, std::string &why);

} // namespace panelfile

#endif
