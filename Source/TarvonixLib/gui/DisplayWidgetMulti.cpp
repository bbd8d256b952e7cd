// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/DisplayWidgetMulti.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/gui/DisplayView.h"

#include <QGridLayout>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  // Arranges views and further widgets in one grid and keeps the views on the same data through a
  // shared view group. setVisibleData() updates the views and then the group, whose signal the
  // display passes on as its own. Adding or removing a view or widget through the methods here
  // rebuilds the grid with relayout().
  ViewGroup::ViewGroup(QObject* parent)
    : QObject(parent)
  {
  }

  void ViewGroup::setVisibleData(DataList data)
  {
    m_visible = std::move(data);
    emit visibleDataChanged();
  }

  void ViewGroup::setIntersectionCenter(Eigen::Vector3d const& center)
  {
    m_center = center;
    emit intersectionCenterChanged();
  }

  void ViewGroup::centerOnData(Data const* data)
  {
    // Column 3 of the matrix is its translation, which is where the data's local origin lies in
    // world. Null leaves the centre where it was.
    if (data)
      setIntersectionCenter(data->matrixToWorld().col(3).head<3>());
  }

  DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent)
    : QWidget(parent)
    , m_grid(new QGridLayout(this))
    , m_group(new ViewGroup(this))
  {
    connect(m_group, &ViewGroup::visibleDataChanged, this, &DisplayWidgetMulti::visibleDataChanged);
    m_views.push_back(new ImageViewSlice(this));
    relayout();
  }

  DisplayWidgetMulti::~DisplayWidgetMulti() = default;

  ImageView2D* DisplayWidgetMulti::addView2D(bool visible, bool)
  {
    // The limit counts slice views too: with the initial slice view present, 15 of the 16 places
    // are left for 2-D views.
    if (static_cast<int>(m_views.size()) >= maximumViews)
      return nullptr;
    auto* view = new ImageView2D(this);
    // setVisibleData() reaches only views already in the list, so a new view has to fetch the
    // group's current data here.
    view->setVisibleData(m_group->visibleData());
    m_views.push_back(view);
    relayout();
    view->setVisible(visible);
    return view;
  }

  bool DisplayWidgetMulti::removeView(DisplayView* view)
  {
    auto const it = std::find(m_views.begin(), m_views.end(), view);
    if (it == m_views.end())
      return false;
    m_views.erase(it);
    m_grid->removeWidget(view);
    view->setParent(nullptr);
    relayout();
    // Emitted last, so listeners find the view already gone from the list and the grid.
    emit viewRemoved(view);
    return true;
  }

  void DisplayWidgetMulti::addWidget(QWidget* widget)
  {
    if (!widget || std::find(m_widgets.begin(), m_widgets.end(), widget) != m_widgets.end())
      return;
    widget->setParent(this);
    m_widgets.push_back(widget);
    // A widget deleted by its owner leaves the display by itself.
    connect(widget, &QObject::destroyed, this, [this, widget] { std::erase(m_widgets, widget); });
    relayout();
  }

  bool DisplayWidgetMulti::removeWidget(QWidget* widget)
  {
    auto const it = std::find(m_widgets.begin(), m_widgets.end(), widget);
    if (it == m_widgets.end())
      return false;
    m_widgets.erase(it);
    // Drops the cleanup connection made in addWidget(). If it stayed, adding the widget again
    // would stack a second one.
    disconnect(widget, &QObject::destroyed, this, nullptr);
    m_grid->removeWidget(widget);
    widget->setParent(nullptr);
    relayout();
    return true;
  }

  ImageView2D* DisplayWidgetMulti::view2D(int i) const
  {
    // The index counts down only on views of the wanted type, because the cast is tested first.
    // With a slice view and two 2-D views, view2D(1) skips the slice, lowers i to 0 at the first
    // 2-D view and returns the second. A negative index matches nothing.
    for (DisplayView* view : m_views)
      if (auto* v = qobject_cast<ImageView2D*>(view); v && i-- == 0)
        return v;
    return nullptr;
  }

  ImageViewSlice* DisplayWidgetMulti::viewSlice(int i) const
  {
    for (DisplayView* view : m_views)
      if (auto* v = qobject_cast<ImageViewSlice*>(view); v && i-- == 0)
        return v;
    return nullptr;
  }

  DataList const& DisplayWidgetMulti::visibleData() const
  {
    return m_group->visibleData();
  }

  void DisplayWidgetMulti::setVisibleData(DataList data)
  {
    // The views first: listeners of the display's signal find them up to date.
    for (DisplayView* view : m_views)
      view->setVisibleData(data);
    m_group->setVisibleData(std::move(data));
  }

  ViewGroup* DisplayWidgetMulti::viewGroup(int index) const
  {
    return index == 0 ? m_group : nullptr;
  }

  void DisplayWidgetMulti::relayout()
  {
    // A near-square grid, filled row by row.
    int const columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(m_views.size())))));
    // Everything is taken out first because a new column count can move existing cells. Five views
    // give ceil(sqrt(5)) = 3 columns, so the view at index 4 goes to row 1, column 1.
    for (DisplayView* view : m_views)
      m_grid->removeWidget(view);
    for (QWidget* widget : m_widgets)
      m_grid->removeWidget(widget);
    for (std::size_t i = 0; i < m_views.size(); ++i)
      m_grid->addWidget(m_views[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    // Further widgets below the views, one row each, across the whole width.
    int row = (static_cast<int>(m_views.size()) + columns - 1) / columns;
    // The first free row is the view count divided by the columns, rounded up: five views in 3
    // columns fill rows 0 and 1, so widgets start at row 2.
    for (QWidget* widget : m_widgets)
      m_grid->addWidget(widget, row++, 0, 1, columns);
  }
} // namespace Tarvonix
