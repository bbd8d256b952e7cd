// SPDX-License-Identifier: Apache-2.0
#include "DeformedInputWriter.h"

#include "DisplacementFieldFile.h"
#include "OutputFileNames.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <fmt/format.h>

namespace Tarvonix::App
{
  // Writes the files that go with one deformed input: the image resampled onto the reference's
  // grid, a .tvf file of the input itself, and its displacement field. Which of them are written
  // depends on whether there is a reference, on the output name and on the kind of deformation.
  // Each name is first claimed from the shared names object, then announced, then written. The
  // reference may be null, but if given it must stay alive as long as write is called.
  DeformedInputWriter::DeformedInputWriter(std::filesystem::path folder, OutputFileNames& names,
                                           SharedImageSet const* reference, Announce announce)
    : m_folder(std::move(folder))
    , m_names(names)
    , m_reference(reference)
    , m_announce(std::move(announce))
  {
  }

  DeformedInputWriter::Result DeformedInputWriter::write(SharedImageSet const& input, std::string const& outputName)
  {
    // The first error ends the call, but the result still lists the files written before it.
    Result result;
    auto const [stem, extension] = OutputFileNames::splitExtension(outputName);

    if (m_reference)
    {
      std::filesystem::path const file = m_folder / m_names.claim(stem + "_deformed" + extension);
      // Announced before writing starts, so the caller hears of a file even if writing it then
      // fails.
      if (m_announce)
        m_announce(file);
      if (std::string error = writeDeformedImage(input, file); !error.empty())
      {
        result.error = std::move(error);
        return result;
      }
      result.written.push_back(file);
    }
    else
      result.warnings.push_back(
          fmt::format("no input was left unchanged, so {} is not resampled onto a fixed grid", outputName));

    // An output name that TarvonixFile handles gets no additional .tvf file. The one written here
    // holds the input as it is, not the resampled image.
    if (!TarvonixFile::handlesFile(outputName))
    {
      std::filesystem::path const file = m_folder / m_names.claim(stem + ".tvf");
      if (m_announce)
        m_announce(file);
      if (std::string error = ImageFiles::write(input, file); !error.empty())
      {
        result.error = std::move(error);
        return result;
      }
      result.written.push_back(file);
    }

    // The cast gives null both for no deformation and for one of another kind; either way the
    // field is left out without a warning.
    if (auto const* dense = dynamic_cast<GlDenseDeformation const*>(input.deformation(-1)))
    {
      std::filesystem::path const file = m_folder / m_names.claim(stem + "_displacement.nii.gz");
      if (m_announce)
        m_announce(file);
      if (std::string error = DisplacementFieldFile::write(*dense, file); !error.empty())
      {
        result.error = std::move(error);
        return result;
      }
      result.written.push_back(file);
    }
    return result;
  }

  std::string DeformedInputWriter::writeDeformedImage(SharedImageSet const& input,
                                                      std::filesystem::path const& file) const
  {
    // Called only when there is a reference, so the pointer is used unchecked; its frame and grid
    // may still be missing and are tested.
    SharedImage const* referenceFrame = m_reference->get(-1);
    if (!referenceFrame || !referenceFrame->descriptor().isValid())
      return fmt::format("{}: the fixed image '{}' has no grid to resample onto", file.string(), m_reference->name());
    ImageDescriptorWorld const grid = referenceFrame->descriptorWorld();
    // The callback returns the same grid for every image it is asked about, so all of them end up
    // on the reference's grid.
    std::unique_ptr<SharedImageSet> const deformed = ImageSampling::resampleSet(
        input, [&grid](SharedImage const&) { return std::optional<ImageDescriptorWorld>(grid); }, {}, true);
    if (!deformed)
      return fmt::format("{}: '{}' cannot be resampled onto the grid of '{}'", file.string(), input.name(),
                         m_reference->name());
    deformed->setName(input.name() + "_deformed");
    return ImageFiles::write(*deformed, file);
  }
} // namespace Tarvonix::App
