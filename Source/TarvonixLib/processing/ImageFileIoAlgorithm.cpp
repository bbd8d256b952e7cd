// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ImageFileIoAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/DataSourceComponent.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

namespace Tarvonix
{
  // Reads one NIfTI or MetaImage file into the output list and attaches a source record naming the
  // file, the reader id and the settings. The location has to be set before compute(), which
  // checks its extension first.
  ImageFileIoAlgorithm::ImageFileIoAlgorithm() = default;
  ImageFileIoAlgorithm::~ImageFileIoAlgorithm() = default;

  bool ImageFileIoAlgorithm::createCompatible(DataList const& data, Algorithm** out)
  {
    // A reader takes no input, so it fits only an empty selection.
    if (!data.empty())
      return false;
    // A null `out` only asks whether the algorithm fits; otherwise the caller receives a new
    // object to own.
    if (out)
      *out = new ImageFileIoAlgorithm();
    return true;
  }

  std::vector<std::string> ImageFileIoAlgorithm::supportedFileExtensions() const
  {
    return {"nii", "nii.gz", "mha", "mhd"};
  }

  void ImageFileIoAlgorithm::compute()
  {
    m_output.clear();
    if (!supportsFile(location()))
    {
      Log::write(Log::Error, "IO.ImageFile", "'{}' is neither a NIfTI nor a MetaImage file", location());
      setStatus(Error);
      return;
    }
    ImageFiles::ReadResult read = ImageFiles::read(location());
    if (!read.data)
    {
      Log::write(Log::Error, "IO.ImageFile", "{}", read.error);
      setStatus(Error);
      return;
    }
    // The record that the file reader made, with this reader's settings.
    Properties settings;
    configuration(&settings);
    auto& sources = read.data->components().getOrCreate<DataSourceComponent>();
    // Clearing first leaves exactly one record, the one with these settings.
    sources.clear();
    sources.addSource(DataSourceComponent::fromFile(location(), ImageFiles::g_imageFileReaderId, 0, settings));
    // Comes after the record is written, since the move leaves `read.data` null.
    m_output.add(std::move(read.data));
    setStatus(Success);
  }

  OwningDataList ImageFileIoAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
