// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/IoAlgorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

namespace Tarvonix
{
  /// Reads or writes a host data file (".tvf", see TarvonixFile) at its location. Created on an empty
  /// data list it reads, and `takeOutput` hands over the sets read; created on a list of image sets it
  /// writes them. Failures set status Error and log the reason. Every set read carries a source record
  /// naming the file, this reader and its index in the file.
  class TARVONIX_LIB_EXPORT TarvonixFileIoAlgorithm : public IoAlgorithm
  {
  public:
    explicit TarvonixFileIoAlgorithm(DataList const& data = {});
    ~TarvonixFileIoAlgorithm() override;

    /// Accepts an empty list (reading) or a list made only of image sets (writing).
    static bool createCompatible(DataList const& data, Algorithm** out);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription()
    {
      return "no inputs to read a data file, or one or more image sets to write one";
    }

    void compute() override;
    OwningDataList takeOutput() override;
    int ioMode() const override { return m_input.empty() ? Read : Write; }
    std::vector<std::string> supportedFileExtensions() const override { return {"tvf"}; }

  private:
    DataList m_input;
    OwningDataList m_output;
  };
} // namespace Tarvonix
