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
//
// Then the settings file (startup.h says where it is and what it holds), read whole and
// checked whole before any of it is kept, so a bad line keeps none of it; an option the
// command line gave is not taken from the file.
#ifdef _WIN32
// windows.h declares Windows' own WinMain, with handle types; the application's (startup.h)
// has the engine's plain types. Keep Windows' declaration out of the way under another name.
#define WinMain WindowsDeclaredWinMain
#include <windows.h>
#undef WinMain
#endif

#include "command_line.h"

#include "options.h"
#include "program.h"
#include "startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Option {
    std::string name;      // without dashes
    std::string shortName; // one letter, or empty
    std::string valueName; // empty for a switch
    std::string help;
    bool valueOptional = false; // the table wrote the value's name in brackets
    bool inSettings = false;    // the settings file may give it
};

// What a command line or the settings file gave: per option of the table, whether it
// was given, and its value when it came with one.
struct Given {
    std::vector<bool> given, valueGiven;
    std::vector<std::string> values;
    explicit Given(size_t count) : given(count, false), valueGiven(count, false), values(count) {}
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

std::string settingsPath(const std::string &name, bool &named);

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
    bool named = false;
    const std::string settings = settingsPath(program.name != nullptr ? program.name : "", named);
    if (!settings.empty() &&
        std::any_of(options.begin(), options.end(), [](const Option &o) { return o.inSettings; }))
        text += "\nSettings file: " + settings + " (the command line wins; see the manual).\n";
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

#ifdef _WIN32
std::string narrow(const std::wstring &text)
{
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

std::wstring widen(const std::string &text)
{
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return std::wstring();
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, out.data(), size);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}
#endif

// An environment variable as the engine keeps text (UTF-8 on Windows); empty when it is
// not set.
std::string environment(const std::string &name)
{
#ifdef _WIN32
    const wchar_t *value = _wgetenv(widen(name).c_str());
    return value != nullptr ? narrow(value) : std::string();
#else
    const char *value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
#endif
}

FILE *openForReading(const std::string &path)
{
#ifdef _WIN32
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wide.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// Where the settings file of program `name` is; `named` says the user named it. Empty
// when there is no place for one (no home folder).
std::string settingsPath(const std::string &name, bool &named)
{
    std::string variable;
    for (char c : name)
        variable += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    std::string path = environment(variable + "_CONFIG");
    named = !path.empty();
    if (named)
        return path;
#ifdef _WIN32
    const std::string folder = environment("APPDATA");
    if (folder.empty())
        return std::string();
    return folder + "\\" + name + "\\" + name + ".conf";
#else
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    std::string folder = environment("XDG_CONFIG_HOME");
    if (folder.empty() || folder[0] != '/') {
        const std::string home = environment("HOME");
        if (home.empty())
            return std::string();
        folder = home + "/.config";
    }
    return folder + "/" + name + "/" + name + ".conf";
#endif
}

// No file is larger than this: a settings file is a few lines.
constexpr size_t SETTINGS_MAX_BYTES = 64 * 1024;

int badSettings(const std::string &path, size_t line, const std::string &what)
{
    if (line == 0)
        std::fprintf(stderr, "%s: settings file %s: %s\n", EngineProgramName(), path.c_str(),
                     what.c_str());
    else
        std::fprintf(stderr, "%s: %s:%zu: %s\n", EngineProgramName(), path.c_str(), line,
                     what.c_str());
    return 2;
}

std::string trimmed(const std::string &text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return text.substr(begin, end - begin);
}

// Reads the settings file into `file`. Returns -1 when it is good (or not there), else
// the status to exit with, the message printed.
int readSettings(const std::string &programName, const std::vector<Option> &options,
                 const std::function<int(const std::string &)> &find, Given &file)
{
    bool named = false;
    const std::string path = settingsPath(programName, named);
    if (path.empty())
        return -1;
    FILE *stream = openForReading(path);
    if (stream == nullptr) {
        const int error = errno;
        if (!named && (error == ENOENT || error == ENOTDIR))
            return -1;
        return badSettings(path, 0, std::strerror(error));
    }
    std::string text;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0 &&
           text.size() <= SETTINGS_MAX_BYTES)
        text.append(buffer, count);
    const int error = std::ferror(stream) ? errno : 0;
    std::fclose(stream);
    if (error != 0)
        return badSettings(path, 0, std::strerror(error));
    if (text.size() > SETTINGS_MAX_BYTES)
        return badSettings(path, 0, "larger than 64 KiB; it holds a few options, one a line.");

    // A byte order mark first (Notepad writes one) is no part of the first line.
    size_t lineNumber = 0;
    for (size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.find('\0') != std::string::npos)
            return badSettings(path, lineNumber, "a NUL byte in the line.");
        const size_t assign = line.find('=');
        const std::string name = trimmed(line.substr(0, assign));
        const int index = find(name);
        if (index < 0)
            return badSettings(path, lineNumber, "unknown option '" + name + "'.");
        const Option &option = options[static_cast<size_t>(index)];
        if (!option.inSettings)
            return badSettings(path, lineNumber,
                               "'" + name + "' is for the command line only (--" + option.name +
                                   "), not for the settings file.");
        const size_t at = static_cast<size_t>(index);
        if (option.valueName.empty()) {
            if (assign != std::string::npos)
                return badSettings(path, lineNumber,
                                   "'" + name + "' is a switch: it takes no value.");
            file.valueGiven[at] = false;
        } else if (assign == std::string::npos || trimmed(line.substr(assign + 1)).empty()) {
            if (!option.valueOptional)
                return badSettings(path, lineNumber,
                                   "'" + name + "' needs a value: " + name + " = " +
                                       option.valueName + ".");
            file.valueGiven[at] = false;
        } else {
            file.valueGiven[at] = true;
            file.values[at] = trimmed(line.substr(assign + 1));
        }
        file.given[at] = true;
    }
    return -1;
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
        options.push_back({option.name, "", valueName, option.help != nullptr ? option.help : "",
                           valueOptional, option.inSettings != 0});
    }
    const std::function<int(const std::string &)> find = [&](const std::string &name) -> int {
        for (size_t i = 0; i < options.size(); ++i)
            if (options[i].name == name ||
                (!options[i].shortName.empty() && options[i].shortName == name))
                return static_cast<int>(i);
        return -1;
    };

    Given command(options.size());
    std::vector<bool> &given = command.given;
    std::vector<std::string> &values = command.values;
    std::vector<bool> &valueGiven = command.valueGiven;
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
    Given file(options.size());
    const int settings =
        readSettings(program.name != nullptr ? program.name : "", options, find, file);
    if (settings >= 0)
        return settings;
    for (size_t i = 2; i < options.size(); ++i) {
        const Given &from = given[i] ? command : file;
        if (from.given[i])
            engine::keepOption(options[i].name,
                               from.valueGiven[i] ? from.values[i].c_str() : nullptr);
    }
    return -1;
}
