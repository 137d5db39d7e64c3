// The program's command line, the same on every platform:
//
//   --name, -name              a switch, or an option whose value is the next argument
//   --name=VALUE, -name=VALUE  an option with its value
//   --name [VALUE]             an option whose value may be left out ("[FILE]" in the
//                              table): the next argument is its value unless it is an
//                              option itself (or there is none)
//   --                         every argument after it is no option
//   -h, --help, -v, --version  the usage, the version
// Every argument is read before anything is printed: a bad one anywhere fails the run,
// even after --help. Of the faults, a missing or unexpected value is named before
// unknown options. Arguments are bytes: whatever the user typed (a file name need not be
// valid UTF-8) comes back unchanged, in a value and in a message that quotes it.
#include "command_line.h"

#include "options.h"
#include "program.h"
#include "startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Option {
    std::string name;      // without dashes
    std::string shortName; // one letter, or empty
    std::string valueName; // empty for a switch
    std::string help;
    bool valueOptional = false; // the table wrote the value's name in brackets
};

bool usableName(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '-')
        return false;
    for (const char *p = name; *p != '\0'; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '-'))
            return false;
    return true;
}

// One option's lines: "  -h, --help     Show this help and exit.", the names in a
// column `width` wide, the help wrapped to end by column 79 (a word too long for a line
// is cut).
std::string optionLines(std::string names, size_t width, const std::string &help)
{
    auto nextNames = [&] {
        std::string column = names.substr(0, width);
        names.erase(0, column.size());
        column.resize(width, ' ');
        return column;
    };
    std::string text;
    const long long max = 79 - static_cast<long long>(2 + width + 1);
    const long long length = static_cast<long long>(help.size());
    long long lineStart = 0, lastBreakable = -1, x = 0;
    for (long long i = 0; i < length; ++i) {
        ++x;
        const char c = help[static_cast<size_t>(i)];
        if (c == ' ' || c == '\t' || c == '\n')
            lastBreakable = i;
        long long breakAt = -1, nextLineStart = -1;
        if (x > max && lastBreakable != -1) {
            breakAt = lastBreakable;
            nextLineStart = lastBreakable + 1;
        } else if ((x > max - 1 && lastBreakable == -1) || i == length - 1) {
            breakAt = i + 1;
            nextLineStart = breakAt;
        } else if (c == '\n') {
            breakAt = i;
            nextLineStart = i + 1;
        }
        if (breakAt != -1) {
            text += "  " + nextNames() + " " +
                    help.substr(static_cast<size_t>(lineStart),
                                static_cast<size_t>(breakAt - lineStart)) +
                    "\n";
            x = 0;
            lastBreakable = -1;
            lineStart = nextLineStart;
            if (lineStart < length && help[static_cast<size_t>(lineStart)] == ' ')
                ++lineStart;
            i = lineStart;
        }
    }
    while (!names.empty()) {
        const std::string column = names.substr(0, width);
        names.erase(0, column.size());
        text += "  " + column + "\n";
    }
    return text;
}

std::string helpText(const EngineProgramInfo &program, const std::vector<Option> &options)
{
    std::string text = std::string("Usage: ") + EngineProgramName() + " [options]\n";
    if (program.summary != nullptr && *program.summary != '\0')
        text += std::string(program.summary) + "\n";
    text += "\nOptions:\n";
    std::vector<std::string> names;
    size_t width = 0;
    for (const Option &o : options) {
        std::string n;
        if (!o.shortName.empty())
            n = "-" + o.shortName + ", ";
        n += (o.name.size() == 1 ? "-" : "--") + o.name;
        if (!o.valueName.empty())
            n += o.valueOptional ? " [<" + o.valueName + ">]" : " <" + o.valueName + ">";
        width = std::max(width, n.size());
        names.push_back(n);
    }
    width = std::min<size_t>(50, width + 1);
    for (size_t i = 0; i < options.size(); ++i)
        text += optionLines(names[i], width, options[i].help);
    return text;
}

int printHelpOrVersion(const std::string &text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return 0;
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", EngineProgramName(),
                 error != 0 ? std::strerror(error) : "write failed");
    return 1;
}

int badCommandLine(const std::string &what)
{
    std::fprintf(stderr, "%s: %s Try '%s --help'.\n", EngineProgramName(), what.c_str(),
                 EngineProgramName());
    return 2;
}

} // namespace

int readCommandLine(const std::vector<std::string> &args)
{
    const EngineProgramInfo &program = ProgramInfo;
    std::vector<Option> options = {{"help", "h", "", "Show this help and exit."},
                                   {"version", "v", "", "Show the version and exit."}};
    for (int i = 0; i < program.optionCount; ++i) {
        const EngineOption &option = program.options[i];
        std::string valueName = option.valueName != nullptr ? option.valueName : "";
        const bool valueOptional =
            valueName.size() >= 2 && valueName.front() == '[' && valueName.back() == ']';
        if (valueOptional)
            valueName = valueName.substr(1, valueName.size() - 2);
        bool usable =
            usableName(option.name) && (option.valueName == nullptr || !valueName.empty());
        for (const Option &o : options)
            if (usable && (o.name == option.name || o.shortName == option.name))
                usable = false;
        if (!usable) {
            std::fprintf(stderr, "%s: the program's option \"%s\" is not a usable option name\n",
                         EngineProgramName(), option.name != nullptr ? option.name : "(null)");
            return 255;
        }
        options.push_back(
            {option.name, "", valueName, option.help != nullptr ? option.help : "", valueOptional});
    }
    auto find = [&](const std::string &name) -> int {
        for (size_t i = 0; i < options.size(); ++i)
            if (options[i].name == name ||
                (!options[i].shortName.empty() && options[i].shortName == name))
                return static_cast<int>(i);
        return -1;
    };

    std::vector<bool> given(options.size(), false);
    std::vector<std::string> values(options.size());
    std::vector<bool> valueGiven(options.size(), false);
    auto isOption = [](const std::string &arg) { return arg.size() >= 2 && arg[0] == '-'; };
    std::vector<std::string> unknown, positional;
    std::string fault; // a missing or an unexpected value: the last one found
    bool onlyPositional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (onlyPositional || !isOption(arg)) {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyPositional = true;
            continue;
        }
        const size_t dashes = arg[1] == '-' ? 2 : 1;
        const size_t assign = arg.find('=');
        const std::string name =
            arg.substr(dashes, assign == std::string::npos ? std::string::npos : assign - dashes);
        const int index = find(name);
        if (index < 0) {
            unknown.push_back(name);
            continue;
        }
        const Option &option = options[static_cast<size_t>(index)];
        const size_t at = static_cast<size_t>(index);
        if (!option.valueName.empty()) {
            valueGiven[at] = true;
            if (assign != std::string::npos) {
                values[at] = arg.substr(assign + 1);
            } else if (option.valueOptional) {
                // Without "=", only an argument that is no option is the value; after
                // "--" nothing is.
                valueGiven[at] = i + 1 < args.size() && !isOption(args[i + 1]);
                if (valueGiven[at])
                    values[at] = std::string(args[++i]);
            } else if (i + 1 < args.size()) {
                values[at] = std::string(args[++i]);
            } else {
                fault = "Missing value after '" + arg + "'.";
                continue;
            }
        } else if (assign != std::string::npos) {
            fault = "Unexpected value after '" + arg.substr(0, assign) + "'.";
            continue;
        }
        given[at] = true;
    }

    if (!fault.empty())
        return badCommandLine(fault);
    if (unknown.size() == 1)
        return badCommandLine("Unknown option '" + unknown[0] + "'.");
    if (unknown.size() > 1) {
        std::string list;
        for (const std::string &name : unknown)
            list += (list.empty() ? "" : ", ") + name;
        return badCommandLine("Unknown options: " + list + ".");
    }
    if (given[0])
        return printHelpOrVersion(helpText(program, options));
    if (given[1])
        return printHelpOrVersion(std::string(program.name) + " " + program.version + "\n");
    if (!positional.empty())
        return badCommandLine("Unexpected argument '" + positional[0] +
                              "': the program takes options only.");
    for (size_t i = 2; i < options.size(); ++i)
        if (given[i])
            engine::keepOption(options[i].name, valueGiven[i] ? values[i].c_str() : nullptr);
    return -1;
}
