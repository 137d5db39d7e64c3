// The program's command line through QCommandLineParser.
#include "command_line.h"
#include "options.h"
#include "program.h"
#include "startup.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The command line is taken in as Latin-1 and given back the same way, so every byte
// the user typed comes back unchanged whatever the locale: in a value (a file name
// need not be valid UTF-8) and in a message that quotes what was typed. Option names
// and Qt's own texts are ASCII, so matching is not affected.
QString fromBytes(const char *bytes)
{
    return QString::fromLatin1(bytes);
}

QByteArray toBytes(const QString &text)
{
    return text.toLatin1();
}

int printHelpOrVersion(const QByteArray &text)
{
    errno = 0;
    const size_t size = static_cast<size_t>(text.size());
    if (std::fwrite(text.constData(), 1, size, stdout) == size && std::fflush(stdout) == 0)
        return 0;
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", EngineProgramName(),
                 error != 0 ? std::strerror(error) : "write failed");
    return 1;
}

int badCommandLine(const QString &what)
{
    std::fprintf(stderr, "%s: %s Try '%s --help'.\n", EngineProgramName(),
                 toBytes(what).constData(), EngineProgramName());
    return 2;
}

} // namespace

int ReadCommandLine(int argc, char **argv)
{
    const EngineProgramInfo &program = ProgramInfo;
    QCommandLineParser parser;
    // -record is --record, and a mistyped -bogus is named as typed, not as five
    // unknown one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(fromBytes(program.summary));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    for (int i = 0; i < program.optionCount; ++i) {
        const EngineOption &option = program.options[i];
        const QString valueName =
            option.valueName != nullptr ? fromBytes(option.valueName) : QString();
        if (option.name == nullptr ||
            !parser.addOption(
                QCommandLineOption(fromBytes(option.name), fromBytes(option.help), valueName))) {
            std::fprintf(stderr, "%s: the program's option \"%s\" is not a usable option name\n",
                         EngineProgramName(), option.name != nullptr ? option.name : "(null)");
            return 255;
        }
    }

    QStringList arguments;
    arguments << fromBytes(EngineProgramName());
    for (int i = 1; i < argc; ++i)
        arguments << fromBytes(argv[i]);
    if (!parser.parse(arguments))
        return badCommandLine(parser.errorText());

    if (parser.isSet(help)) {
        // Qt names the executable only when a QCoreApplication exists; there is none
        // yet, so the usage line is ours.
        QString text = parser.helpText();
        text.remove(0, text.indexOf(QLatin1Char('\n')) + 1);
        text.prepend(QStringLiteral("Usage: %1 [options]\n").arg(fromBytes(EngineProgramName())));
        return printHelpOrVersion(toBytes(text));
    }
    if (parser.isSet(version))
        return printHelpOrVersion(toBytes(
            QStringLiteral("%1 %2\n").arg(fromBytes(program.name), fromBytes(program.version))));
    if (!parser.positionalArguments().isEmpty())
        return badCommandLine(
            QStringLiteral("Unexpected argument '%1': the program takes options only.")
                .arg(parser.positionalArguments().constFirst()));

    for (int i = 0; i < program.optionCount; ++i) {
        const EngineOption &option = program.options[i];
        const QString name = fromBytes(option.name);
        if (parser.isSet(name))
            engine::KeepOption(option.name, option.valueName != nullptr
                                                ? toBytes(parser.value(name)).constData()
                                                : nullptr);
    }
    return -1;
}
