// SPDX-License-Identifier: Apache-2.0
#include "Support/PanelScreenshot.h"

#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QWidget>

#include <cstdlib>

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

    /// The widget rendered without the background its parents give it.
    QImage renderedOver(QWidget& widget, Qt::GlobalColor background)
    {
      QImage image(widget.size(), QImage::Format_ARGB32);
      image.fill(background);
      widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      return image;
    }

    /// Whether two colours differ by more than the rounding of a nearly opaque edge pixel.
    bool differ(QRgb a, QRgb b)
    {
      return std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 ||
             std::abs(qBlue(a) - qBlue(b)) > 2;
    }

    /// Empty when the screenshot shows the landmark at its place, else what differs. Only the pixels the landmark
    /// paints opaquely itself are compared: those come out the same over black and over white, whatever its parents
    /// paint behind it.
    QString compareLandmark(QWidget& panel, QImage const& screenshot, QWidget& landmark)
    {
      QString const what = "the landmark " + landmark.objectName() + " (" + landmark.metaObject()->className() + ")";
      if (!panel.isAncestorOf(&landmark) || !landmark.isVisibleTo(&panel))
        return what + " is not shown on the panel";
      QRect const place(landmark.mapTo(&panel, QPoint(0, 0)), landmark.size());
      if (place.isEmpty() || !screenshot.rect().contains(place))
        return what + QString(" lies outside the screenshot: %1 × %2 at (%3, %4) in %5 × %6")
                          .arg(place.width())
                          .arg(place.height())
                          .arg(place.x())
                          .arg(place.y())
                          .arg(screenshot.width())
                          .arg(screenshot.height());
      QImage const overBlack = renderedOver(landmark, Qt::black);
      QImage const overWhite = renderedOver(landmark, Qt::white);
      QImage const shown = screenshot.copy(place).convertToFormat(QImage::Format_ARGB32);
      int painted = 0, differing = 0;
      for (int y = 0; y < place.height(); ++y)
        for (int x = 0; x < place.width(); ++x)
          if (QRgb const own = overBlack.pixel(x, y); own == overWhite.pixel(x, y))
          {
            ++painted;
            differing += differ(shown.pixel(x, y), own);
          }
      // A few pixels would leave the comparison to chance.
      if (painted < 16)
        return what + " paints almost nothing";
      if (differing > 0)
        return what + QString(" differs from its own drawing in %1 of %2 pixels").arg(differing).arg(painted);
      return {};
    }
  } // namespace

  QString savePanelScreenshot(QWidget& panel, QString const& name, QWidget& landmark)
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
    return compareLandmark(panel, image, landmark); // after saving: the image shows what went wrong
  }
} // namespace Tarvonix::Testing
