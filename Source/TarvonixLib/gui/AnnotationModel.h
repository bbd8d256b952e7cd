// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

// Complete types for the signal arguments; moc itself need not (and cannot) parse them.
#ifndef Q_MOC_RUN
#include "TarvonixGL/Interactive.h"
#include "TarvonixLib/data/Data.h"
#endif

#include <QObject>

#include <memory>
#include <vector>

namespace Tarvonix
{
  class Data;
  class InteractiveObject;

  /// The annotations the main window shows (landmarks, measurements), each attached to a data item or to none.
  /// The model owns them; an annotation attached to a data item goes when the data goes (`dataDeleting`).
  class TARVONIX_LIB_EXPORT AnnotationModel : public QObject
  {
    Q_OBJECT

  public:
    explicit AnnotationModel(QObject* parent = nullptr);
    ~AnnotationModel() override;

    /// Takes the annotation over, attached to `data` (null: to none). `flags` are reserved (0).
    InteractiveObject* add(std::unique_ptr<InteractiveObject> annotation, Data const* data = nullptr, int flags = 0);
    bool remove(InteractiveObject const* annotation);
    /// The annotations attached to `data` in the order they were added. `recursive` would add those of data nested
    /// in it; no data here nests other data, so it changes nothing.
    std::vector<InteractiveObject*> getAnnotations(Data const* data, bool recursive = true) const;
    std::vector<InteractiveObject*> getAll() const;

  public slots:
    /// Drops the annotations attached to a data item that is being deleted.
    void onDataDeleting(Tarvonix::Data* data);

  signals:
    void annotationAdded(Tarvonix::InteractiveObject* annotation);

  private:
    struct Entry
    {
      std::unique_ptr<InteractiveObject> annotation;
      Data const* data;
    };
    std::vector<Entry> m_entries;
  };
} // namespace Tarvonix
