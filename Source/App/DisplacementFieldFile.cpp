// SPDX-License-Identifier: Apache-2.0
#include "DisplacementFieldFile.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/PixelType.h"
#include "TarvonixLib/io/ImageFileContent.h"
#include "TarvonixLib/io/NiftiImageCodec.h"

#include <fmt/format.h>

#include <type_traits>

namespace Tarvonix::App
{
  namespace
  {
    /// The field's displacements in millimetres as float elements: the stored values with the descriptor's shift
    /// and scale undone (fields are normally float already, then this is a copy).
    std::unique_ptr<MemImage> millimetreField(MemImage const& stored)
    {
      ImageDescriptor const& d = stored.descriptor();
      // The size and channels are taken over from the stored field, so one element index serves
      // both images in the loop below.
      ImageDescriptor floatDescriptor = d;
      floatDescriptor.pixelType = PixelType::Float;
      // The loop applies the stored shift and scale to every value, so the copy has to carry
      // neutral ones; otherwise a reader would apply them twice.
      floatDescriptor.shift = 0.0;
      floatDescriptor.scale = 1.0;
      std::unique_ptr<MemImage> values = MemImage::create(floatDescriptor);
      if (!values)
        return nullptr;
      auto* out = static_cast<float*>(values->data());
      // The element type is known only at run time. The visitor hands the lambda a tag for it, so
      // that the buffer is read as the type it really holds.
      visitPixelType(d.pixelType,
                     [&](auto tag)
                     {
                       using T = typename decltype(tag)::type;
                       auto const* in = static_cast<T const*>(stored.data());
                       for (std::size_t i = 0; i < d.numberOfElements(); ++i)
                       {
                         double value = 0.0;
                         if constexpr (std::is_same_v<T, Eigen::half>)
                           value = static_cast<float>(in[i]);
                         else
                           value = static_cast<double>(in[i]);
                         // `d` is the stored descriptor on purpose: `floatDescriptor` has shift 0
                         // and scale 1 and would leave the values raw. The arithmetic runs in
                         // double and is rounded to float once.
                         out[i] = static_cast<float>(d.storedToOriginal(value));
                       }
                     });
      return values;
    }
  } // namespace

  std::string DisplacementFieldFile::write(GlDenseDeformation const& deformation, std::filesystem::path const& file)
  {
    SharedImage const& field = deformation.displacementField();
    MemImage const* stored = field.mem();
    if (!stored)
      return fmt::format("{}: the displacement field has no pixels to write", file.string());
    ImageFileContent content;
    content.image = millimetreField(*stored);
    if (!content.image)
      return fmt::format("{}: no memory for the displacement field", file.string());
    // The matrix comes from the deformation, not from the displacement image.
    content.matrix = deformation.transformation();
    std::string error;
    // An empty return means success, so a codec failure that leaves no text gets a message here.
    if (!NiftiImageCodec::write(content, file, &error))
      return error.empty() ? file.string() + ": cannot write the file" : error;
    return {};
  }
} // namespace Tarvonix::App
