// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/DeformationEditor.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImageSet.h"

namespace Tarvonix
{
  // Lets a generic parameter panel edit an image set's deformation by presenting it as an
  // algorithm. configure() only stores the edited block and compute() applies it, while
  // configuration() reads from the deformation itself, so edits that were stored but not yet
  // computed do not show there.
  DeformationEditor::DeformationEditor(SharedImageSet* image)
    : m_image(image)
  {
  }

  DeformationEditor::~DeformationEditor() = default;

  void DeformationEditor::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // A tree without this block leaves the previously stored edits in place.
    if (Properties const* block = properties->subProperties("Deformation"))
      m_edited = *block;
  }

  void DeformationEditor::configuration(Properties* properties) const
  {
    Deformation const* deformation = m_image ? m_image->deformation(-1) : nullptr;
    if (!properties || !deformation)
      return;
    Properties current;
    deformation->configuration(&current);
    properties->addSubProperties("Deformation", current);
  }

  void DeformationEditor::compute()
  {
    Deformation* deformation = m_image ? m_image->deformation(-1) : nullptr;
    if (!deformation)
    {
      Log::write(Log::Warning, "", "The image has no deformation to edit");
      setStatus(IncompleteInput);
      return;
    }
    // With no stored edits the deformation stays untouched and the run still reports Success.
    if (!m_edited.isEmpty())
      deformation->configure(&m_edited);
    setStatus(Success);
  }

  bool DeformationEditor::survivesDataDeletion(Data const* data) const
  {
    return data != m_image;
  }
} // namespace Tarvonix
