// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/PlotView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Keeps a list of curves and paints them in one common coordinate range inside a titled frame.
    // Adding a plot copies its data and style text; painting then finds the range, maps each point
    // to the widget and draws lines and markers. The style's first character picks the colour,
    // while the other marks are looked for anywhere in it: "b-*n" is a blue line with stars that
    // does not affect the range. Nothing is cached between paints.
    QColor styleColour(std::string const& style)
    {
      // An empty style counts as 'k', which has no case of its own and falls to black like other
      // unlisted characters, so "*" gives black stars.
      switch (style.empty() ? 'k' : style.front())
      {
      case 'r':
        return Qt::red;
      case 'g':
        return Qt::green;
      case 'b':
        return Qt::blue;
      case 'y':
        return Qt::yellow;
      case 'w':
        return Qt::white;
      case 'c':
        return Qt::cyan;
      case 'm':
        return Qt::magenta;
      default:
        return Qt::black;
      }
    }

    bool fitsRange(PlotView::Plot const& plot)
    {
      return plot.style.find('n') == std::string::npos;
    }
  } // namespace

  PlotView::PlotView(QWidget* parent)
    : QWidget(parent)
  {
    setMinimumSize(120, 80);
  }

  PlotView::~PlotView() = default;

  void PlotView::clear()
  {
    m_plots.clear();
    ++m_clearCount;
    update();
  }

  // The index serves as x: three values are plotted at 0, 1 and 2.
  void PlotView::addPlot2d(std::vector<double> const& values, std::string const& style, bool logarithmic, bool update)
  {
    std::vector<double> x(values.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<double>(i);
    addPlot2d(static_cast<int>(values.size()), x.data(), values.data(), style, logarithmic, update);
  }

  // The arrays are copied, so the caller may release them afterwards. With n <= 0 the pointers are
  // not read and an empty plot is stored.
  void PlotView::addPlot2d(int n, double const* x, double const* y, std::string const& style, bool /*logarithmic*/,
                           bool update)
  {
    Plot plot{{}, {}, style};
    if (n > 0)
    {
      plot.x.assign(x, x + n);
      plot.y.assign(y, y + n);
    }
    m_plots.push_back(std::move(plot));
    // The parameter hides the inherited update(), hence the qualified call. Passing false lets a
    // caller add several plots and repaint once.
    if (update)
      QWidget::update();
  }

  void PlotView::setAxisTitles(QString const& horizontal, QString const& vertical)
  {
    m_horizontalTitle = horizontal;
    m_verticalTitle = vertical;
    update();
  }

  void PlotView::setTitle(QString const& title)
  {
    m_title = title;
    update();
  }

  void PlotView::paintEvent(QPaintEvent*)
  {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // The margins of 40 left, 24 top, 12 right and 32 below leave room for the titles.
    QRectF const area = QRectF(rect()).adjusted(40, 24, -12, -32);
    painter.setPen(Qt::black);
    painter.drawRect(area);
    painter.drawText(QRectF(0, 0, width(), 22), Qt::AlignCenter, m_title);
    painter.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), 24), Qt::AlignCenter, m_horizontalTitle);
    painter.save();
    painter.translate(12, area.center().y());
    // After the turn the x axis runs up the widget, so the title's rectangle takes the height of
    // the plot area as its width. restore() undoes this for the curves.
    painter.rotate(-90);
    painter.drawText(QRectF(-area.height() / 2, -10, area.height(), 20), Qt::AlignCenter, m_verticalTitle);
    painter.restore();

    // The range of the plots that take part in fitting, widened where it is empty.
    double minX = std::numeric_limits<double>::max(), maxX = std::numeric_limits<double>::lowest();
    // The limits start reversed, so the first finite point sets both ends.
    double minY = minX, maxY = maxX;
    for (Plot const& plot : m_plots)
      if (fitsRange(plot))
        for (std::size_t i = 0; i < plot.x.size(); ++i)
          if (std::isfinite(plot.x[i]) && std::isfinite(plot.y[i]))
          {
            minX = std::min(minX, plot.x[i]), maxX = std::max(maxX, plot.x[i]);
            minY = std::min(minY, plot.y[i]), maxY = std::max(maxY, plot.y[i]);
          }
    // Still reversed means no finite point took part in fitting: only frame and titles are drawn.
    if (minX > maxX)
      return;
    // A single x of 3 becomes 2.5 to 3.5, which centres the point and keeps toScreen from dividing
    // by zero.
    if (maxX - minX <= 0.0)
      minX -= 0.5, maxX += 0.5;
    if (maxY - minY <= 0.0)
      minY -= 0.5, maxY += 0.5;
    // Screen y grows downwards, so y is measured up from the bottom edge: in a range of 0 to 10, 0
    // lies on the bottom edge and 10 on the top edge.
    auto toScreen = [&](double x, double y)
    {
      return QPointF(area.left() + (x - minX) / (maxX - minX) * area.width(),
                     area.bottom() - (y - minY) / (maxY - minY) * area.height());
    };

    painter.setRenderHint(QPainter::Antialiasing);
    for (Plot const& plot : m_plots)
    {
      painter.setPen(QPen(styleColour(plot.style), 1.5));
      bool const line = plot.style.find('-') != std::string::npos;
      QPainterPath path;
      for (std::size_t i = 0; i < plot.x.size(); ++i)
      {
        QPointF const p = toScreen(plot.x[i], plot.y[i]);
        if (line)
          i == 0 ? path.moveTo(p) : path.lineTo(p);
        if (plot.style.find('*') != std::string::npos)
        {
          // A star is four strokes; the diagonals reach 3 each way, about 4.2 in length, to match
          // the 4 of the upright cross.
          painter.drawLine(p + QPointF(-4, 0), p + QPointF(4, 0));
          painter.drawLine(p + QPointF(0, -4), p + QPointF(0, 4));
          painter.drawLine(p + QPointF(-3, -3), p + QPointF(3, 3));
          painter.drawLine(p + QPointF(-3, 3), p + QPointF(3, -3));
        }
        if (plot.style.find('o') != std::string::npos)
          painter.drawEllipse(p, 3.0, 3.0);
      }
      // Drawn after the loop, so the line lies over its own markers.
      if (line)
        painter.drawPath(path);
    }
  }
} // namespace Tarvonix
