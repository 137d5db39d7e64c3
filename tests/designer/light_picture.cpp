// Prints the picture the program draws for a light, so that a test can look for it on a
// screen: light_picture LIT ENABLED RRGGBB WIDTH HEIGHT writes a PAM image (RGB_ALPHA)
// to standard output. Transparent where the light leaves its background showing.
#include "led.h"

#include <QApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: light_picture LIT ENABLED RRGGBB WIDTH HEIGHT\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    LedIndicator light;
    light.setLit(std::strcmp(argv[1], "1") == 0);
    light.setEnabled(std::strcmp(argv[2], "1") == 0);
    light.setColor(QColor::fromRgb(QRgb(std::strtoul(argv[3], nullptr, 16))));
    light.resize(std::atoi(argv[4]), std::atoi(argv[5]));
    // The light's own pixels: no window background under it, as it has none on a panel.
    QImage picture(light.size(), QImage::Format_RGBA8888);
    picture.fill(Qt::transparent);
    light.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    std::printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                picture.width(), picture.height());
    for (int y = 0; y < picture.height(); ++y)
        std::fwrite(picture.constScanLine(y), 4, size_t(picture.width()), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
