// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixLib/algorithms/Algorithm.h"

namespace Tarvonix
{
  class SharedImageSet;

  /// Edits the deformation of an image set's focused image through its configuration: the algorithm's
  /// configuration is the deformation's (under the block "Deformation"), and `compute` re-applies it, so that the
  /// default panel edits the deformation. Without a deformation the configuration is empty and a run reports
  /// `IncompleteInput`.
  class TARVONIX_LIB_EXPORT DeformationEditor : public Algorithm
  {
  public:
    /// The image set is not owned.
    explicit DeformationEditor(SharedImageSet* image);
    ~DeformationEditor() override;

    SharedImageSet* image() const { return m_image; }

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    void compute() override;
    /// The algorithm leaves with its image only.
    bool survivesDataDeletion(Data const* data) const override;

  private:
    SharedImageSet* m_image;
    Properties m_edited{"Deformation"};
  };
} // namespace Tarvonix
