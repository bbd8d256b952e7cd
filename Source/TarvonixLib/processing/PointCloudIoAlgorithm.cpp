// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/PointCloudIoAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/io/GeometryFiles.h"

namespace Tarvonix
{
  // Loads a point cloud from the file at `location()` and hands it on in a data list. `compute`
  // checks that the file is supported, reads it, checks what came back and only then fills
  // `m_output`, so a failed run leaves the output empty; `takeOutput` moves the list out.
  PointCloudIoAlgorithm::PointCloudIoAlgorithm() = default;
  PointCloudIoAlgorithm::~PointCloudIoAlgorithm() = default;

  bool PointCloudIoAlgorithm::createCompatible(DataList const& data, Algorithm** out)
  {
    if (!data.empty())
      return false;
    // A null `out` only asks whether the list fits; otherwise the caller receives a raw pointer to
    // a new reader.
    if (out)
      *out = new PointCloudIoAlgorithm();
    return true;
  }

  std::vector<std::string> PointCloudIoAlgorithm::supportedFileExtensions() const
  {
    return {"xyz", "txt", "ply"};
  }

  void PointCloudIoAlgorithm::compute()
  {
    m_output.clear();
    if (!supportsFile(location()))
    {
      Log::write(Log::Error, "IO.PointCloud", "'{}' is not a point-list or PLY file", location());
      setStatus(Error);
      return;
    }
    GeometryFiles::ReadResult read = GeometryFiles::read(location());
    if (!read.data)
    {
      Log::write(Log::Error, "IO.PointCloud", "{}", read.error);
      setStatus(Error);
      return;
    }
    // The cast only looks at the type; `read.data` keeps ownership until it is moved into the
    // output.
    auto* cloud = dynamic_cast<PointCloud*>(read.data.get());
    if (!cloud || cloud->empty())
    {
      Log::write(Log::Error, "IO.PointCloud", "'{}' holds no point cloud", location());
      setStatus(Error);
      return;
    }
    m_output.add(std::move(read.data));
    setStatus(Success);
  }

  OwningDataList PointCloudIoAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
