// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/DisplayView.h"

#include <algorithm>

namespace Tarvonix
{
  // Holds what one view shows: objects to draw, an image set and the visible data. The setters for
  // the image set and the data store the value before they signal, so listeners read the new
  // state, and they signal even if the value is the same. Changes to the object list emit nothing.
  DisplayView::DisplayView(Kind kind, QWidget* parent)
    : QWidget(parent)
    , m_kind(kind)
  {
    setMinimumSize(64, 64);
  }

  DisplayView::~DisplayView() = default;

  void DisplayView::addObject(GlObject* object)
  {
    if (object && std::find(m_objects.begin(), m_objects.end(), object) == m_objects.end())
      m_objects.push_back(object);
  }

  bool DisplayView::removeObject(GlObject const* object)
  {
    return std::erase(m_objects, object) > 0;
  }

  void DisplayView::setImageData(SharedImageSet* image)
  {
    m_image = image;
    emit imageDataChanged();
  }

  void DisplayView::setVisibleData(DataList data)
  {
    m_visible = std::move(data);
    emit visibleDataChanged();
  }

  ImageView2D::ImageView2D(QWidget* parent)
    : DisplayView(Kind::View2D, parent)
  {
  }

  ImageViewSlice::ImageViewSlice(QWidget* parent)
    : DisplayView(Kind::ViewSlice, parent)
  {
  }
} // namespace Tarvonix
