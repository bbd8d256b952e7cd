// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixGL/GlView.h"
#include "TarvonixLib/data/DataList.h"

#include <QWidget>

#include <vector>

namespace Tarvonix
{
  class GlObject;
  class SharedImageSet;

  /// One view of the main window's display: the GL objects it draws (annotations, overlays, deformation displays)
  /// and, for image views, the image set it shows. Views do not own what they show.
  class TARVONIX_LIB_EXPORT DisplayView : public QWidget
  {
    Q_OBJECT

  public:
    enum class Kind
    {
      View2D,   ///< shows one image set in its own plane
      ViewSlice ///< shows a slice through the visible data
    };

    DisplayView(Kind kind, QWidget* parent = nullptr);
    ~DisplayView() override;

    Kind kind() const { return m_kind; }
    GlView const& glView() const { return m_glView; }

    /// Adds an object to draw (null and objects already present are ignored).
    void addObject(GlObject* object);
    /// Stops drawing an object; false when it was not drawn here.
    bool removeObject(GlObject const* object);
    std::vector<GlObject*> const& objects() const { return m_objects; }

    /// The image set the view shows (null: none).
    void setImageData(SharedImageSet* image);
    SharedImageSet* imageData() const { return m_image; }

    /// The data the view draws; the display keeps it equal to the visible data of its view group.
    DataList const& visibleData() const { return m_visible; }
    void setVisibleData(DataList data);

  signals:
    void imageDataChanged();
    void visibleDataChanged();

  private:
    Kind m_kind;
    GlView m_glView;
    std::vector<GlObject*> m_objects;
    SharedImageSet* m_image = nullptr;
    DataList m_visible;
  };

  /// A view that shows one image set in 2-D.
  class TARVONIX_LIB_EXPORT ImageView2D : public DisplayView
  {
    Q_OBJECT

  public:
    explicit ImageView2D(QWidget* parent = nullptr);
  };

  /// A view that shows a slice through the visible data.
  class TARVONIX_LIB_EXPORT ImageViewSlice : public DisplayView
  {
    Q_OBJECT

  public:
    explicit ImageViewSlice(QWidget* parent = nullptr);
  };
} // namespace Tarvonix
