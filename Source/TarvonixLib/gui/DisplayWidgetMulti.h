// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

// Complete types for the signal arguments; moc itself need not (and cannot) parse them.
#ifndef Q_MOC_RUN
#include "TarvonixLib/data/Data.h"
#endif

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/gui/DisplayView.h"

#include <Eigen/Core>
#include <QWidget>

#include <memory>
#include <vector>

class QGridLayout;

namespace Tarvonix
{
  class Data;
  class DisplayView;
  class ImageView2D;
  class ImageViewSlice;

  /// Views that move together: the data they show and the world point where their slices intersect.
  class TARVONIX_LIB_EXPORT ViewGroup : public QObject
  {
    Q_OBJECT

  public:
    explicit ViewGroup(QObject* parent = nullptr);

    DataList const& visibleData() const { return m_visible; }
    void setVisibleData(DataList data);
    /// The world point (millimetres) where the slices of the group intersect.
    Eigen::Vector3d const& intersectionCenter() const { return m_center; }
    void setIntersectionCenter(Eigen::Vector3d const& center);
    /// Moves the intersection to the centre of the data (the origin of its own coordinates, in world).
    void centerOnData(Data const* data);

  signals:
    void visibleDataChanged();
    void intersectionCenterChanged();

  private:
    DataList m_visible;
    Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  };

  /// The main window's display: a grid of views, starting with one slice view, all in view group 0.
  class TARVONIX_LIB_EXPORT DisplayWidgetMulti : public QWidget
  {
    Q_OBJECT

  public:
    explicit DisplayWidgetMulti(QWidget* parent = nullptr);
    ~DisplayWidgetMulti() override;

    /// A new 2-D view, shown when `visible`; `own` is reserved for views the display keeps for itself. The view is
    /// the display's child until `removeView`. Null when the display holds its maximum of views.
    ImageView2D* addView2D(bool visible = true, bool own = true);
    /// Takes a view out of the display (it is no longer the display's child; the caller deletes it) and emits
    /// `viewRemoved`; false when the view is not one of the display's.
    bool removeView(DisplayView* view);

    /// Shows a further widget (a plot, say) below the views; the display becomes its Qt parent until
    /// `removeWidget`.
    void addWidget(QWidget* widget);
    /// Takes such a widget out again (it has no parent afterwards); false when it is not shown here.
    bool removeWidget(QWidget* widget);
    std::vector<QWidget*> const& widgets() const { return m_widgets; }

    std::vector<DisplayView*> views() const { return m_views; }
    /// The i-th 2-D view, null when there is none.
    ImageView2D* view2D(int i = 0) const;
    /// The i-th slice view, null when there is none.
    ImageViewSlice* viewSlice(int i = 0) const;

    DataList const& visibleData() const;
    void setVisibleData(DataList data);
    /// The view group of that index; only group 0 exists, other indices give null.
    ViewGroup* viewGroup(int index) const;

    static constexpr int maximumViews = 16;

  signals:
    void visibleDataChanged();
    void viewRemoved(Tarvonix::DisplayView* view);

  private:
    void relayout();

    QGridLayout* m_grid;
    ViewGroup* m_group;
    std::vector<DisplayView*> m_views;
    std::vector<QWidget*> m_widgets;
  };
} // namespace Tarvonix
