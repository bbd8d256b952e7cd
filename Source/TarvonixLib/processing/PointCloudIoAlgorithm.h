// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/IoAlgorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

namespace Tarvonix
{
  /// Reads the point cloud of a point-list or PLY file at its location. A file that holds a mesh, or no point,
  /// gives no output; failures set status Error and log the reason.
  class TARVONIX_LIB_EXPORT PointCloudIoAlgorithm : public IoAlgorithm
  {
  public:
    PointCloudIoAlgorithm();
    ~PointCloudIoAlgorithm() override;

    /// A reader: accepts only an empty list.
    static bool createCompatible(DataList const& data, Algorithm** out);

    void compute() override;
    OwningDataList takeOutput() override;
    std::vector<std::string> supportedFileExtensions() const override;

  private:
    OwningDataList m_output;
  };
} // namespace Tarvonix
