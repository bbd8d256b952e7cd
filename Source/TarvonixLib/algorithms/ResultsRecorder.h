// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <string>

namespace Tarvonix
{
  class DataList;

  /// What a host front end without panels needs of an algorithm that keeps named results of other algorithms'
  /// runs in a results file: the desktop host hands a finished registration to the results panel; the command
  /// line finds this interface on the algorithm (by `dynamic_cast`) instead.
  class TARVONIX_LIB_EXPORT ResultsRecorder
  {
  public:
    virtual ~ResultsRecorder();

    /// Adds the results of a results file to those held; -1 (logged) when the file is no readable results file.
    virtual int loadResultsFile(std::string const& file) = 0;
    /// Records the current state of the data as one result; an empty name gets a default one. False when an
    /// identical result is held already (logged).
    virtual bool recordResult(DataList const& data, std::string const& name) = 0;
    /// The number of results held (those of the files loaded and those recorded).
    virtual int resultCount() const = 0;
    /// Writes everything held to a results file, replacing it; false when it cannot be written.
    virtual bool saveResultsFile(std::string const& file) const = 0;
    /// Writes everything held as the results file `file` and the files that go with it would hold it, but into the
    /// existing folder `folder` under the same names, for the caller to move them to `file`'s folder together with
    /// other files; false when they cannot be written.
    virtual bool stageResultsFile(std::string const& file, std::string const& folder) const = 0;
  };
} // namespace Tarvonix
