/* PanelSaveFileDialog and PanelOpenFileDialog on Qt: QFileDialog's own dialogs (the
 * platform's where it has them), modal over the panels. */
#include "core/file_filter.h"
#include "core/one_line.h"
#include "program.h"
#include "state.h"

#include <QApplication>
#include <QFileDialog>

#include <cstdio>
#include <cstring>

using namespace qtpanel;

namespace {

enum class Choice { SAVE, OPEN };

// The dialog of either kind: `filter` (panel.h's form, never NULL here) lists its files
// first, all files second; `suggested` is the name a save dialog starts with.
int askForFile(Choice choice, const char *title, const char *filter, const char *suggested,
               char *path, int size)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (path == nullptr || size <= 0 || !onGuiThread())
        return PANEL_ERR_BAD_ATTR;
    QString filters = QStringLiteral("All files (*)");
    QString selected;
    if (filter[0] != '\0') {
        engine::FileFilter parsed;
        std::string why;
        if (!engine::parseFileFilter(filter, parsed, why)) {
            std::fprintf(stderr, "%s: file dialog: the filter \"%s\" is malformed: %s\n",
                         EngineProgramName(), engine::oneLine(filter).c_str(), why.c_str());
            return PANEL_ERR_BAD_ATTR;
        }
        QStringList patterns;
        for (const std::string &p : parsed.patterns)
            patterns << QString::fromUtf8(p);
        selected = QString::fromUtf8(parsed.description) + QStringLiteral(" (") +
                   patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
        filters = selected + QStringLiteral(";;") + filters;
    }
    QWidget *parent = QApplication::activeWindow();
    const QString caption = title != nullptr ? QString::fromUtf8(title) : QString();
    const QString chosen =
        choice == Choice::SAVE
            ? QFileDialog::getSaveFileName(
                  parent, caption, suggested != nullptr ? QString::fromUtf8(suggested) : QString(),
                  filters, &selected)
            : QFileDialog::getOpenFileName(parent, caption, QString(), filters, &selected);
    if (chosen.isEmpty())
        return 0;
    const QByteArray bytes = chosen.toUtf8();
    if (bytes.size() >= size) {
        std::fprintf(stderr, "%s: the file name chosen is too long (%lld bytes; at most %d)\n",
                     EngineProgramName(), static_cast<long long>(bytes.size()), size - 1);
        return PANEL_ERR_BAD_ATTR;
    }
    std::memcpy(path, bytes.constData(), size_t(bytes.size()));
    path[bytes.size()] = '\0';
    return 1;
}

} // namespace

// CSV files first, as on Win32: the program's recordings are CSV.
extern "C" int PanelSaveFileDialog(const char *title, const char *suggested, char *path, int size)
{
    return askForFile(Choice::SAVE, title, "CSV files (*.csv)", suggested, path, size);
}

extern "C" int PanelOpenFileDialog(const char *title, const char *filter, char *path, int size)
{
    return askForFile(Choice::OPEN, title, filter != nullptr ? filter : "", nullptr, path, size);
}
