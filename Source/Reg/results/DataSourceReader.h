// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/results/RegistrationResults.h"

#include <memory>
#include <optional>

namespace Tarvonix
{
  class Data;
  class Progress;

  /// Reads the data item of one data source, the only place where a results model opens data files. Since a
  /// results file may name anything, a source is read only when:
  /// - its path is a local path (a "file" URL or a plain path; no other scheme),
  /// - the IO algorithm it names is a registered reader (created on no data, in read mode) that handles the
  ///   file's extension (its stored configuration is not applied),
  /// - the normalised path lies inside the results file's folder, or the caller approves reading it.
  /// Every refusal is logged as a warning naming the path.
  class DataSourceReader
  {
  public:
    /// `resultsFolder` is the folder of the results file the sources came from; none for sources recorded from
    /// the application's own data, which may lie anywhere.
    DataSourceReader(std::optional<Filesystem::Directory> resultsFolder,
                     RegistrationResults::OutsideReadApproval approveOutside);

    /// The item at the source's index of what its reader read; null when refused or when nothing was read.
    /// `progress` is handed to the reader.
    std::unique_ptr<Data> read(RegistrationResults::DataSource const& source, Progress* progress) const;

  private:
    std::optional<Filesystem::Directory> m_resultsFolder;
    RegistrationResults::OutsideReadApproval m_approveOutside;
  };
} // namespace Tarvonix
