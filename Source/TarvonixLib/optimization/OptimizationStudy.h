// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <vector>

namespace Tarvonix
{
  /// The record an Optimizer keeps of its runs while its study recording is on: one Record per run, in
  /// the order of the runs. Callers read the records and clear the study when they have consumed them.
  class TARVONIX_LIB_EXPORT OptimizationStudy
  {
  public:
    /// One run.
    struct Record
    {
      std::vector<double> start;        ///< parameters at the start
      std::vector<double> parameters;   ///< parameters returned
      double evaluations = 0.0;         ///< number of cost evaluations
      double seconds = 0.0;             ///< duration of the run
      double costBefore = 0.0;          ///< cost of the first evaluation
      double costAfter = 0.0;           ///< best cost reached
      std::vector<double> errorsBefore; ///< error function after the first evaluation (empty without one)
      std::vector<double> errorsAfter;  ///< error function at the result (empty without one)
    };

    void add(Record record);
    void clear();
    /// Makes the records from `first` on one run (a run and its restarts): the start and first cost of the first,
    /// the result of the last, the evaluations and seconds of all. Nothing when fewer than two records are there.
    void mergeFrom(std::size_t first);

    std::vector<Record> const& records() const { return m_records; }
    /// The last record, to amend; the study must not be empty.
    Record& lastRecord() { return m_records.back(); }
    bool isEmpty() const { return m_records.empty(); }
    std::size_t size() const { return m_records.size(); }

  private:
    std::vector<Record> m_records;
  };
} // namespace Tarvonix
