// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/results/RegistrationResultsAlgorithm.h"

#include <vector>

namespace Tarvonix
{
  /// Puts a stored registration result on data: the data it was created on are matched to the results (set by
  /// `configure`) by content hash (records of older files without one by name), and the selected result, or else the
  /// one that every input matches with the most data results (the earliest on ties; of results sharing a name, so the
  /// one that fits), is applied. Status 3 when there is no result to apply; 2 (logged, nothing moved) when an input
  /// matches nothing that result records, or none does. The summary names the result applied and what it did to each
  /// input.
  class TARVONIX_REG_EXPORT ApplyRegistration : public RegistrationResultsAlgorithm
  {
  public:
    explicit ApplyRegistration(std::vector<Data*> const& data);
    ~ApplyRegistration() override;

    /// Compatible with any non-empty data list.
    static bool createCompatible(DataList const& data, Algorithm** out);
    static std::string inputDescription() { return "the data to put a stored result on (one or more items)"; }

    void compute() override;
    std::string resultSummary() const override;

  private:
    /// The result to apply when none is selected: of those that record every input, the one with the most data
    /// results; else (to be refused) the one with the most data results. Null when there is none.
    RegistrationResults::Result const* chooseResult() const;
    /// What applying `result` did to `data`, whose world-to-data matrix was `before`.
    static std::string changeOf(Data const& data, Eigen::Matrix4d const& before,
                                RegistrationResults::DataResult const& result);

    std::vector<Data*> m_data; // not owned
    std::string m_summary;
  };
} // namespace Tarvonix
