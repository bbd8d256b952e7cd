// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/ScopedPoseUnlink.h"

#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/QtHelpers.h"

namespace Tarvonix
{
  // Unlinks the pair only after a yes from `warnIfPoseLinked` and notes this in `m_unlinked`,
  // which `relink` clears so that the link is restored once; the raw pointers must stay valid
  // until then.
  ScopedPoseUnlink::ScopedPoseUnlink(Data* fixed, Data* moving, MainWindowBase* mainWindow)
    : m_fixed(fixed)
    , m_moving(moving)
    , m_mainWindow(mainWindow)
  {
    if (QtHelpers::warnIfPoseLinked(fixed, moving, mainWindow))
    {
      mainWindow->dataModel()->unlinkData<LinkPose>({fixed, moving});
      m_unlinked = true;
    }
  }

  ScopedPoseUnlink::~ScopedPoseUnlink()
  {
    relink();
  }

  void ScopedPoseUnlink::relink()
  {
    if (!m_unlinked)
      return;
    m_unlinked = false;
    // The main window is not null here, since `warnIfPoseLinked` returns false without one.
    m_mainWindow->dataModel()->linkData<LinkPose>({m_fixed, m_moving});
  }
} // namespace Tarvonix
