/* PanelSaveFileDialog on Qt: QFileDialog's save dialog, modal over the panels. */
#include "program.h"
#include "state.h"

#include <QApplication>
#include <QFileDialog>

#include <cstdio>
#include <cstring>

extern "C" int PanelSaveFileDialog(const char *title, const char *suggested, char *path, int size)
{
    using namespace qtpanel;
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (path == nullptr || size <= 0 || !onGuiThread())
        return PANEL_ERR_BAD_ATTR;
    QWidget *parent = QApplication::activeWindow();
    // CSV files first, as on Win32: the program's recordings are CSV.
    const QString csv = QStringLiteral("CSV files (*.csv)");
    QString selected = csv;
    const QString chosen = QFileDialog::getSaveFileName(
        parent, title != nullptr ? QString::fromUtf8(title) : QString(),
        suggested != nullptr ? QString::fromUtf8(suggested) : QString(),
        csv + QStringLiteral(";;All files (*)"), &selected);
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
