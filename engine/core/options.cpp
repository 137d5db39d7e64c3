// The options found on the command line, as the start-up kept them.
#include "options.h"
#include "startup.h"

#include <string>
#include <vector>

namespace {

struct Given {
    std::string name;
    bool hasValue;
    std::string value;
};

// Written by the start-up before any other thread runs, read-only afterwards.
std::vector<Given> given;

const Given *find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const Given &option : given)
        if (option.name == name)
            return &option;
    return nullptr;
}

} // namespace

void engine::keepOption(std::string_view name, const char *value)
{
    for (Given &option : given)
        if (option.name == name) {
            option.hasValue = value != nullptr;
            option.value = value != nullptr ? value : "";
            return;
        }
    given.push_back({std::string(name), value != nullptr, value != nullptr ? value : ""});
}

extern "C" int EngineOptionGiven(const char *name)
{
    return find(name) != nullptr ? 1 : 0;
}

extern "C" const char *EngineOptionValue(const char *name)
{
    const Given *option = find(name);
    return option != nullptr && option->hasValue ? option->value.c_str() : nullptr;
}
