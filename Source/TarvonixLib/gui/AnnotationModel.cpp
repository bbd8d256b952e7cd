// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/AnnotationModel.h"

#include "TarvonixGL/Interactive.h"

#include <algorithm>

namespace Tarvonix
{
  // Keeps annotations in insertion order, each owned by an entry that also notes its data item.
  // That item is held as a plain pointer and only compared, so its entries must be dropped when
  // the data is deleted.
  AnnotationModel::AnnotationModel(QObject* parent)
    : QObject(parent)
  {
  }

  AnnotationModel::~AnnotationModel() = default;

  InteractiveObject* AnnotationModel::add(std::unique_ptr<InteractiveObject> annotation, Data const* data, int)
  {
    if (!annotation)
      return nullptr;
    InteractiveObject* added = annotation.get();
    m_entries.push_back({std::move(annotation), data});
    // Emitted once the entry is stored, so receivers already find the annotation in the model.
    emit annotationAdded(added);
    return added;
  }

  bool AnnotationModel::remove(InteractiveObject const* annotation)
  {
    // Erasing the entry destroys the annotation, so pointers handed out earlier become invalid.
    return std::erase_if(m_entries, [annotation](Entry const& e) { return e.annotation.get() == annotation; }) > 0;
  }

  std::vector<InteractiveObject*> AnnotationModel::getAnnotations(Data const* data, bool) const
  {
    std::vector<InteractiveObject*> found;
    // Null data selects the annotations attached to none.
    for (Entry const& e : m_entries)
      if (e.data == data)
        found.push_back(e.annotation.get());
    return found;
  }

  std::vector<InteractiveObject*> AnnotationModel::getAll() const
  {
    std::vector<InteractiveObject*> all;
    for (Entry const& e : m_entries)
      all.push_back(e.annotation.get());
    return all;
  }

  void AnnotationModel::onDataDeleting(Data* data)
  {
    std::erase_if(m_entries, [data](Entry const& e) { return e.data == data; });
  }
} // namespace Tarvonix
