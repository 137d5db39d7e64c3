// The COM numbers' bindings, kept in the user's settings with QSettings:
// <config folder>/<program>/ports.conf, one key per bound number ("bindings/COM5").
#include "core/port_system.h"
#include "program.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

namespace {

// A settings file of bindings is a few lines; anything far larger is not one.
constexpr qint64 SETTINGS_SIZE_MAX = 64 * 1024;

std::unique_ptr<QSettings> openSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QString::fromUtf8(EngineProgramName()),
                                       QStringLiteral("ports"));
}

} // namespace

namespace engine {

bool loadBindings(std::map<int, std::string> &bindings, std::string &why)
{
    bindings.clear();
    auto settings = openSettings();
    const QString file = settings->fileName();
    const QFileInfo info(file);
    if (info.exists() && (!info.isFile() || !info.isReadable())) {
        why = file.toStdString() + " cannot be read";
        return false;
    }
    if (info.exists()) {
        // QSettings reads nearly anything as settings; noise is not ours to trust.
        QFile in(file);
        if (info.size() > SETTINGS_SIZE_MAX || !in.open(QIODevice::ReadOnly)) {
            why = file.toStdString() + (info.size() > SETTINGS_SIZE_MAX
                                            ? " is too large to be settings"
                                            : " cannot be read");
            return false;
        }
        const QByteArray bytes = in.readAll();
        QStringDecoder utf8(QStringDecoder::Utf8);
        (void)QString(utf8(bytes));
        if (bytes.contains('\0') || utf8.hasError()) {
            why = file.toStdString() + " is not a settings file";
            return false;
        }
    }
    if (settings->status() != QSettings::NoError) {
        why = file.toStdString() + (settings->status() == QSettings::FormatError
                                        ? " is not a settings file"
                                        : " cannot be read");
        return false;
    }
    settings->beginGroup(QStringLiteral("bindings"));
    for (const QString &key : settings->childKeys()) {
        bool numbered = key.startsWith(QStringLiteral("COM"));
        const int port = numbered ? key.mid(3).toInt(&numbered) : 0;
        const QVariant value = settings->value(key);
        const QString device = value.toString();
        // A binding names a device file; anything else means the file is not ours.
        if (!numbered || port < 1 || port > 255 || value.typeId() != QMetaType::QString ||
            !device.startsWith(QLatin1Char('/')) || device.toUtf8().size() >= COM_PORT_TEXT) {
            why = file.toStdString() + ": bad binding " + key.toStdString();
            bindings.clear();
            return false;
        }
        bindings[port] = device.toStdString();
    }
    return true;
}

bool storeBinding(int port, const std::string &device, std::string &why)
{
    auto settings = openSettings();
    const QString key = QStringLiteral("bindings/COM%1").arg(port);
    if (device.empty())
        settings->remove(key);
    else
        settings->setValue(key, QString::fromStdString(device));
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        why = settings->fileName().toStdString() + " cannot be written";
        return false;
    }
    return true;
}

} // namespace engine
