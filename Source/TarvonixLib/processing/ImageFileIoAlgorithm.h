// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/IoAlgorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

namespace Tarvonix
{
  /// Reads one NIfTI (".nii", ".nii.gz") or MetaImage (".mha", ".mhd") file at its location into an image set
  /// of one frame, with a source record naming the file and this reader. Failures set status Error and log
  /// the reason.
  class TARVONIX_LIB_EXPORT ImageFileIoAlgorithm : public IoAlgorithm
  {
  public:
    ImageFileIoAlgorithm();
    ~ImageFileIoAlgorithm() override;

    /// A reader: accepts only an empty list.
    static bool createCompatible(DataList const& data, Algorithm** out);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "no inputs: it reads a NIfTI or MetaImage file"; }

    void compute() override;
    OwningDataList takeOutput() override;
    std::vector<std::string> supportedFileExtensions() const override;

  private:
    OwningDataList m_output;
  };
} // namespace Tarvonix
