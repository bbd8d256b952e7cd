// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

namespace Tarvonix
{
  class OwningDataList;
  class Progress;
  class SharedImageSet;
  class Table;

  /// The optical-flow measurement of an unsigned 8-bit sequence: OpenCV's dense Farneback flow from every frame to
  /// the next, reduced per pair to the chosen motion estimates, "Motion Size" (mean flow length) and "Content"
  /// (share of pixels moving more than 0.01 px); the flow fields (two-channel float images, pixels) optionally kept
  /// as one output set.
  class TARVONIX_REG_EXPORT OpticalFlowPass
  {
  public:
    OpticalFlowPass(Table& table, int estimatorMode, bool createData, Progress* progress);
    void run(SharedImageSet const& images, OwningDataList& outputs);

  private:
    Table& m_table;
    int m_estimatorMode;
    bool m_createData;
    Progress* m_progress;
  };
} // namespace Tarvonix
