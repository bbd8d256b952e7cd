// SPDX-License-Identifier: Apache-2.0
#include "App/run/DisplacementFieldFile.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/ImageFileContent.h"
#include "TarvonixLib/io/NiftiImageCodec.h"
#include "TarvonixLib/processing/ImageProcessing.h"

#include <fmt/format.h>

namespace Tarvonix::App
{
  std::string DisplacementFieldFile::write(GlDenseDeformation const& deformation, std::filesystem::path const& file)
  {
    SharedImage const& field = deformation.displacementField();
    MemImage const* stored = field.mem();
    if (!stored)
      return fmt::format("{}: the displacement field has no pixels to write", file.string());
    ImageFileContent content;
    // The displacements in millimetres as floats: the stored values with the descriptor's shift and scale undone
    // (fields are normally float already, then this is a copy).
    content.image = ImageProcessing::createFloat(*stored, ImageProcessing::NormalizationOriginal);
    if (!content.image)
      return fmt::format("{}: no memory for the displacement field", file.string());
    content.matrix = deformation.transformation();
    std::string error;
    if (!NiftiImageCodec::write(content, file, &error))
      return error.empty() ? file.string() + ": cannot write the file" : error;
    return {};
  }
} // namespace Tarvonix::App
