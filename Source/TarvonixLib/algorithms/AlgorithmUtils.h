// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include <memory>

namespace Tarvonix::AlgorithmUtils
{
  /// Result of running an algorithm once: its status and what it handed over.
  struct ExecutionResult
  {
    int status = Algorithm::Error;
    OwningDataList output;
  };

  /// `createCompatible` of an algorithm that runs on one image set and is constructed from it.
  template <typename T>
  bool createForSingleImageSet(DataList const& data, Algorithm** out)
  {
    SharedImageSet* set = data.singleImageSet();
    if (!set)
      return false;
    if (out)
      *out = new T(set);
    return true;
  }

  /// Creates T for the data (through T::createCompatible), configures it with `parameters` when given,
  /// runs it and takes its output. Data that do not suit T give status InvalidInput and no output; a run that
  /// ends with a status other than 0 (success) and −1 (not finished, as a cancelled run ends) hands over no output
  /// either. Both failures are logged as errors under "AlgorithmUtils".
  template <typename T>
  ExecutionResult execute(DataList const& data, Properties const* parameters = nullptr, Progress* progress = nullptr)
  {
    ExecutionResult result;
    Algorithm* created = nullptr;
    if (!T::createCompatible(data, &created) || !created)
    {
      delete created; // NOLINT: creators hand over ownership through a raw out-pointer
      Log::write(Log::Error, "AlgorithmUtils", "Called execute with incompatible input data list.");
      result.status = Algorithm::InvalidInput;
      return result;
    }
    std::unique_ptr<Algorithm> algorithm(created);
    if (parameters)
      algorithm->configure(parameters);
    algorithm->setProgress(progress);
    algorithm->compute();
    result.status = algorithm->status();
    if (result.status != Algorithm::Success && result.status != Algorithm::NotFinished)
    {
      Log::write(Log::Error, "AlgorithmUtils", "Execution of algorithm failed, returned status code: {}",
                 result.status);
      return result;
    }
    result.output = algorithm->takeOutput();
    return result;
  }
} // namespace Tarvonix::AlgorithmUtils
