// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

namespace Tarvonix
{
  class Data;
  class MainWindowBase;

  /// Sets the pose link of two data items aside while an action moves one of them: when the items are pose-linked
  /// and the user agrees (`QtHelpers::warnIfPoseLinked`), they are unlinked on construction and linked again on
  /// destruction, also when the action throws. When the user declines, the link stays and carries the change.
  class TARVONIX_LIB_EXPORT ScopedPoseUnlink
  {
  public:
    ScopedPoseUnlink(Data* fixed, Data* moving, MainWindowBase* mainWindow);
    ~ScopedPoseUnlink();
    ScopedPoseUnlink(ScopedPoseUnlink const&) = delete;
    ScopedPoseUnlink& operator=(ScopedPoseUnlink const&) = delete;

    /// Whether the items were unlinked (and will be linked again).
    bool unlinked() const { return m_unlinked; }
    /// Links the items again now instead of on destruction (once).
    void relink();

  private:
    Data* m_fixed;
    Data* m_moving;
    MainWindowBase* m_mainWindow;
    bool m_unlinked = false;
  };
} // namespace Tarvonix
