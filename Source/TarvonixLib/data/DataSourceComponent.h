// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include "TarvonixCore/Properties.h"

#include <string>
#include <vector>

namespace Tarvonix
{
  /// Where a data object comes from: the files (or other sources) it was read from, so that it can be found
  /// again when a saved state is reloaded.
  class TARVONIX_LIB_EXPORT DataSourceComponent : public DataComponent<DataSourceComponent>
  {
  public:
    /// One source record.
    struct DataSourceInfo
    {
      std::string path;               ///< file path or URL of the source
      int indexInFile = 0;            ///< index of the data object among everything the reader produced from the source
      std::string readerName;         ///< full id of the IO algorithm that read it ("IO.TarvonixFile")
      Properties readerConfiguration; ///< that algorithm's configuration when it read the source
      /// Sources the source itself was made from (for data derived from other files); copied along.
      std::vector<DataSourceInfo> history;

      bool operator==(DataSourceInfo const&) const = default;
    };

    /// A record of a file read by an IO algorithm: the absolute, normalised path, the reader's id, its
    /// configuration and the index of the data among what it read.
    static DataSourceInfo fromFile(std::string const& path, std::string readerName, int indexInFile,
                                   Properties readerConfiguration = Properties());

    std::vector<DataSourceInfo> const& sources() const { return m_sources; }
    void addSource(DataSourceInfo info) { m_sources.push_back(std::move(info)); }
    void clear() { m_sources.clear(); }

  private:
    std::vector<DataSourceInfo> m_sources;
  };
} // namespace Tarvonix
