// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DataSourceComponent.h"

#include "TarvonixCore/Filesystem.h"

namespace Tarvonix
{
  // Builds the source record of a file. The path is made absolute so that it doesn't depend on a
  // later working directory; history stays empty, and a component takes the record through
  // addSource.
  DataSourceComponent::DataSourceInfo DataSourceComponent::fromFile(std::string const& path, std::string readerName,
                                                                    int indexInFile, Properties readerConfiguration)
  {
    DataSourceInfo info;
    info.path = Filesystem::Path(path).makeAbsolute().string();
    info.indexInFile = indexInFile;
    info.readerName = std::move(readerName);
    info.readerConfiguration = std::move(readerConfiguration);
    return info;
  }
} // namespace Tarvonix
