// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixLib/data/DataComponentList.h"
#include "TarvonixLib/data/DataSourceComponent.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/MetaImageCodec.h"
#include "TarvonixLib/io/NiftiImageCodec.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include <fmt/format.h>

namespace Tarvonix::ImageFiles
{
  namespace
  {
    // Reads and writes one image set, testing the file name for the host format, then NIfTI, then
    // MetaImage, and passing the work to the one that handles it. For the last two, fromContent
    // wraps the single image read in a set with a name, a pose and a source record. It also keeps
    // the MetaImage storage style in a component, which writeFiles looks up when the set is
    // written again. Failures come back as error texts, with null data when reading.
    std::string stemOf(std::filesystem::path const& file)
    {
      std::string name = file.filename().string();
      // Listing ".nii.gz" whole turns "brain.nii.gz" into "brain", where path::stem would leave
      // "brain.nii".
      for (char const* extension : {".nii.gz", ".nii", ".mha", ".mhd", ".tvf"})
        if (name.ends_with(extension))
          return name.substr(0, name.size() - std::string_view(extension).size());
      return name;
    }

    /// How the MetaImage file a set was read from stored it, so that writing the set to such a file stores it alike.
    /// It describes that file, not the data, and stays in memory only.
    class MetaImageStyleComponent : public DataComponent<MetaImageStyleComponent>
    {
    public:
      explicit MetaImageStyleComponent(MetaImageStyle style)
        : m_style(std::move(style))
      {
      }
      MetaImageStyle const& style() const { return m_style; }

    private:
      MetaImageStyle m_style;
    };

    // Takes the result by value because the pixels are moved out of it into the shared image;
    // matrix, style and flag are read from it afterwards.
    ReadResult fromContent(ImageFileReadResult read, std::filesystem::path const& file)
    {
      if (!read.ok())
        return {nullptr, read.error};
      auto image = std::make_shared<SharedImage>(std::move(read.content.image));
      image->setMatrix(read.content.matrix);
      auto set = std::make_unique<SharedImageSet>(image);
      set->setName(stemOf(file));
      set->components().getOrCreate<DataSourceComponent>().addSource(
          DataSourceComponent::fromFile(file.string(), g_imageFileReaderId, 0));
      // Without a style no component is added, and writeFiles then leaves the style of its content
      // unset.
      if (read.content.metaImageStyle)
        set->components().add(std::make_unique<MetaImageStyleComponent>(*read.content.metaImageStyle));
      return {std::move(set), {}, read.content.orientationStated};
    }

    ImageFileWriteResult failure(std::string error)
    {
      return {{}, std::move(error)};
    }
  } // namespace

  bool isSupported(std::filesystem::path const& file)
  {
    return TarvonixFile::handlesFile(file) || NiftiImageCodec::handlesFile(file) || MetaImageCodec::handlesFile(file);
  }

  ReadResult read(std::filesystem::path const& file)
  {
    if (TarvonixFile::handlesFile(file))
    {
      TarvonixFile::ReadResult read = TarvonixFile::read(file);
      if (!read.ok())
        return {nullptr, read.error};
      // Has to precede front(), which is undefined on an empty vector.
      if (read.sets.empty())
        return {nullptr, fmt::format("{}: the file holds no image set", file.string())};
      std::unique_ptr<SharedImageSet> set = std::move(read.sets.front());
      // A name stored in the file takes precedence; the file name only fills in for an empty one.
      if (set->name().empty())
        set->setName(stemOf(file));
      auto& sources = set->components().getOrCreate<DataSourceComponent>();
      sources.clear(); // a stored record names where the set was read before, not this file
      sources.addSource(DataSourceComponent::fromFile(file.string(), g_tarvonixFileReaderId, 0));
      // orientationStated keeps its default, true, for this format.
      return {std::move(set), {}};
    }
    if (NiftiImageCodec::handlesFile(file))
      return fromContent(NiftiImageCodec::read(file), file);
    if (MetaImageCodec::handlesFile(file))
      return fromContent(MetaImageCodec::read(file), file);
    return {nullptr, fmt::format("{}: unknown file type (supported: .tvf, .nii, .nii.gz, .mha, .mhd)", file.string())};
  }

  ImageFileWriteResult writeFiles(SharedImageSet const& set, std::filesystem::path const& file)
  {
    if (TarvonixFile::handlesFile(file))
    {
      std::string error = TarvonixFile::write({&set}, file);
      return error.empty() ? ImageFileWriteResult{{file}, {}} : failure(std::move(error));
    }
    bool const nifti = NiftiImageCodec::handlesFile(file);
    if (!nifti && !MetaImageCodec::handlesFile(file))
      return failure(
          fmt::format("{}: unknown file type (supported: .tvf, .nii, .nii.gz, .mha, .mhd)", file.string()));
    // Refuses an empty set as well as one with several frames, so get(0) below asks for a frame
    // that is in range.
    if (set.size() != 1)
      return failure(fmt::format("{}: '{}' has {} frames; only .tvf files hold several", file.string(), set.name(),
                                 set.size()));
    SharedImage const* image = set.get(0);
    // A missing image and an image without pixels both end as null here and share one error.
    MemImage const* pixels = image ? image->mem() : nullptr;
    if (!pixels)
      return failure(fmt::format("{}: '{}' has no pixels to write", file.string(), set.name()));
    ImageFileContent content;
    // The content owns its image through a unique_ptr while the set keeps its own, so the pixels
    // are cloned; writing needs memory for a second copy.
    content.image = pixels->clone();
    content.matrix = image->matrix();
    if (auto const* style = set.components().get<MetaImageStyleComponent>())
      content.metaImageStyle = style->style();
    if (!nifti)
      return MetaImageCodec::writeFiles(content, file);
    std::string error;
    // An empty error would make the result count as a success, so a general text is used when the
    // codec gives none.
    if (!NiftiImageCodec::write(content, file, &error))
      return failure(error.empty() ? file.string() + ": cannot write the file" : error);
    return {{file}, {}};
  }

  std::string write(SharedImageSet const& set, std::filesystem::path const& file)
  {
    return writeFiles(set, file).error;
  }
} // namespace Tarvonix::ImageFiles
