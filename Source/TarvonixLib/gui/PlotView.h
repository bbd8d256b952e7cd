// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace Tarvonix
{
  /// A 2-D plot in the display: curves and markers given as x/y values with a style text, axis texts and a title,
  /// drawn with `QPainter`. The style is a colour letter ("r" red, "g" green, "b" blue, "y" yellow, "k" black,
  /// "w" white, "c" cyan, "m" magenta) followed by the line or marker: "-" a line through the points, "*" a star
  /// at each point, "o" a circle at each point; a trailing "n" keeps the plot out of the axis range fitting.
  /// What was plotted stays readable (`plots`), so that callers can be checked without looking at pixels.
  class TARVONIX_LIB_EXPORT PlotView : public QWidget
  {
    Q_OBJECT

  public:
    struct Plot
    {
      std::vector<double> x;
      std::vector<double> y;
      std::string style;
    };

    explicit PlotView(QWidget* parent = nullptr);
    ~PlotView() override;

    /// Removes every plot (the title and axis texts stay).
    void clear();
    /// Plots values against their index (0, 1, ...). `logarithmic` is reserved; `update` repaints at once.
    void addPlot2d(std::vector<double> const& values, std::string const& style, bool logarithmic = false,
                   bool update = true);
    /// Plots n points given by their x and y values.
    void addPlot2d(int n, double const* x, double const* y, std::string const& style, bool logarithmic = false,
                   bool update = true);
    void setAxisTitles(QString const& horizontal, QString const& vertical);
    void setTitle(QString const& title);

    std::vector<Plot> const& plots() const { return m_plots; }
    QString const& title() const { return m_title; }
    QString const& horizontalAxisTitle() const { return m_horizontalTitle; }
    QString const& verticalAxisTitle() const { return m_verticalTitle; }
    /// How often `clear` ran: each redraw of a plot starts with one.
    int clearCount() const { return m_clearCount; }

    QSize sizeHint() const override { return {320, 200}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<Plot> m_plots;
    QString m_title;
    QString m_horizontalTitle;
    QString m_verticalTitle;
    int m_clearCount = 0;
  };
} // namespace Tarvonix
