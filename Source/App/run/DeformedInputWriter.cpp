// SPDX-License-Identifier: Apache-2.0
#include "App/run/DeformedInputWriter.h"

#include "App/output/OutputFileNames.h"
#include "App/run/DisplacementFieldFile.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"
#include "TarvonixLib/image/PixelType.h"
#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace Tarvonix::App
{
  namespace
  {
    /// Whether every frame's element type stores a value that reads as exactly 0 of the frame's own units: the
    /// nearest value the type holds to where 0 would be stored must be in its range and read back as 0, which an
    /// integer type with an intercept that is no whole multiple of its slope (slope 3, intercept 1) never does.
    bool storesZero(SharedImageSet const& set)
    {
      // One frame that cannot hold 0 decides for the whole set, because the conversion that
      // follows from it covers every frame. An empty set passes.
      for (int i = 0; i < set.size(); ++i)
      {
        ImageDescriptor const& descriptor = set.get(i)->descriptor();
        // With slope 3 and intercept 1, 0 would be stored at -1/3. That rounds to 0, which reads
        // back as 1, so an integer type fails. With slope 0.5 and intercept -1024 the result is
        // 2048, which an int16 holds and which reads back as 0.
        double const stored = descriptor.originalToStored(0.0);
        bool const holds = visitPixelType(descriptor.pixelType,
                                          [stored, &descriptor](auto tag)
                                          {
                                            using T = typename decltype(tag)::type;
                                            // The floating-point branch below accepts without
                                            // looking at the value, so infinity and NaN have to be
                                            // turned away before it.
                                            if (!std::isfinite(stored))
                                              return false;
                                            if constexpr (std::is_integral_v<T>)
                                            {
                                              // The range is compared in double, without
                                              // converting to T first. An unsigned type with slope
                                              // 1 and intercept 1024 would need -1024 and fails at
                                              // the lower bound.
                                              double const nearest = std::round(stored);
                                              return nearest >= double(std::numeric_limits<T>::lowest()) &&
                                                     nearest <= double(std::numeric_limits<T>::max()) &&
                                                     // Within rounding of the slope's reciprocal, far below a step.
                                                     std::abs(descriptor.storedToOriginal(nearest)) <=
                                                         1e-9 / std::abs(descriptor.scale);
                                            }
                                            else
                                              return true;
                                          });
        if (!holds)
          return false;
      }
      return true;
    }

    /// A copy of the set whose frames hold float values in their own units (no intensity scaling).
    std::unique_ptr<SharedImageSet> inOwnUnits(SharedImageSet const& set)
    {
      // The loop replaces pixels, so it works on a clone and leaves the caller's set alone. Frames
      // without pixels in memory are passed over.
      std::unique_ptr<SharedImageSet> copy = set.clone();
      for (int i = 0; i < copy->size(); ++i)
        if (MemImage const* pixels = copy->get(i)->mem())
          copy->get(i)->assign(ImageProcessing::createFloat(*pixels, ImageProcessing::NormalizationOriginal));
      return copy;
    }
  } // namespace

  // The name registry and the reference set are kept by reference and pointer, so both must
  // outlive the writer.
  DeformedInputWriter::DeformedInputWriter(std::filesystem::path folder, OutputFileNames& names,
                                           SharedImageSet const* reference, Announce announce)
    : m_folder(std::move(folder))
    , m_names(names)
    , m_reference(reference)
    , m_announce(std::move(announce))
  {
  }

  // The steps run in a fixed order and the first failure ends the call. Files finished before it
  // stay listed in the result, next to the error.
  DeformedInputWriter::Result DeformedInputWriter::write(SharedImageSet const& input, std::string const& outputName)
  {
    Result result;
    // For "scan.nii" the names asked for below are "scan_deformed.nii", "scan.tvf" and
    // "scan_displacement.nii.gz".
    auto const [stem, extension] = OutputFileNames::splitExtension(outputName);

    if (m_reference)
    {
      std::filesystem::path const file = m_folder / m_names.claim(stem + "_deformed" + extension);
      if (m_announce)
        m_announce(file);
      ImageFileWriteResult deformed = writeDeformedImage(input, file);
      if (!deformed)
      {
        result.error = std::move(deformed.error);
        return result;
      }
      result.written.add(deformed);
    }
    else
      result.warnings.push_back(
          fmt::format("no input was left unchanged, so {} is not resampled onto a fixed grid", outputName));

    // A pose file that is already in this format carries the deformation itself, so a second one
    // is not written.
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
      result.written.add(file);
    }

    // The cast gives null both for an input without a deformation and for one of another kind, and
    // either way no field file is written.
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
      result.written.add(file);
    }
    return result;
  }

  // Dereferences the reference set unchecked, so it may be called only when there is one, as
  // `write` ensures.
  ImageFileWriteResult DeformedInputWriter::writeDeformedImage(SharedImageSet const& input,
                                                               std::filesystem::path const& file) const
  {
    SharedImage const* referenceFrame = m_reference->get(-1);
    if (!referenceFrame || !referenceFrame->descriptor().isValid())
      return {{},
              fmt::format("{}: the fixed image '{}' has no grid to resample onto", file.string(), m_reference->name())};
    // A single grid serves the whole set: the callback below ignores the frame it is given.
    ImageDescriptorWorld const grid = referenceFrame->descriptorWorld();
    // Outside the input lies 0 of its own units; a type that cannot store that gets the values as floats.
    std::unique_ptr<SharedImageSet> const converted = storesZero(input) ? nullptr : inOwnUnits(input);
    ImageSampling::Options options;
    // A border of stored 0 would be wrong for scaled data: with slope 0.5 and intercept -1024 it
    // reads as -1024.
    options.borderInOriginalValues = true;
    std::unique_ptr<SharedImageSet> const deformed = ImageSampling::resampleSet(
        converted ? *converted : input,
        [&grid](SharedImage const&) { return std::optional<ImageDescriptorWorld>(grid); }, options, true);
    // A null result becomes an error text here, before the set is named and written.
    if (!deformed)
      return {{},
              fmt::format("{}: '{}' cannot be resampled onto the grid of '{}'", file.string(), input.name(),
                          m_reference->name())};
    deformed->setName(input.name() + "_deformed");
    return ImageFiles::writeFiles(*deformed, file);
  }
} // namespace Tarvonix::App
