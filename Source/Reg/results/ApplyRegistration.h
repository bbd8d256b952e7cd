// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/results/RegistrationResultsAlgorithm.h"

#include <vector>

namespace Tarvonix
{
  /// Puts a stored registration result on data: the data it was created on are matched to the results (set by
  /// `configure`) by content hash (records of older files without one by name), and the selected result, or else the
  /// one with the most data results, is applied. Status 3 when there is no result to apply; 2 (logged, nothing
  /// moved) when an input matches nothing that result records, or none does.
  class TARVONIX_REG_EXPORT ApplyRegistration : public RegistrationResultsAlgorithm
  {
  public:
    explicit ApplyRegistration(std::vector<Data*> const& data);
    ~ApplyRegistration() override;

    /// Compatible with any non-empty data list.
    static bool createCompatible(DataList const& data, Algorithm** out);
    static std::string inputDescription() { return "the data to put a stored result on (one or more items)"; }

    void compute() override;

  private:
    std::vector<Data*> m_data; // not owned
  };
} // namespace Tarvonix
