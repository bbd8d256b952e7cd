// SPDX-License-Identifier: Apache-2.0
#include "Support/PanelScreenshot.h"

#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QWidget>

namespace Tarvonix::Testing
{
  namespace
  {
    QString screenshotFolder()
    {
      QString const fromEnvironment = qEnvironmentVariable("TARVONIX_SCREENSHOT_DIR");
      return fromEnvironment.isEmpty() ? QString(TARVONIX_DEFAULT_SCREENSHOT_DIR) : fromEnvironment;
    }

    bool showsMoreThanOneColour(QImage const& image)
    {
      QRgb const first = image.pixel(0, 0);
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (image.pixel(x, y) != first)
            return true;
      return false;
    }
  } // namespace

  QString savePanelScreenshot(QWidget& panel, QString const& name)
  {
    panel.ensurePolished();
    if (QLayout* layout = panel.layout())
      layout->activate();
    panel.resize(panel.sizeHint().expandedTo(QSize(32, 32)));
    QImage const image = panel.grab().toImage();
    if (image.isNull() || image.width() == 0 || image.height() == 0)
      return "the panel could not be grabbed";
    if (!showsMoreThanOneColour(image))
      return "the screenshot is blank";
    QDir const folder(screenshotFolder());
    if (!folder.mkpath("."))
      return "cannot create " + folder.path();
    QString const file = folder.filePath(name + ".png");
    if (!image.save(file))
      return "cannot write " + file;
    return {};
  }
} // namespace Tarvonix::Testing
