// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/FixedGridWalk.h"

#include <optional>

namespace Tarvonix
{
  FixedGridWalk::FixedGridWalk(ImageTransformer const* transformer)
    : m_mapping(transformer ? transformer->mapping() : ImageTransformer::Mapping())
  {
    std::optional<Eigen::Matrix4d> const affine = m_mapping.affine();
    // Without a matrix m_affine stays false, and row sends every pixel through m_mapping.
    if (!affine)
      return;
    m_affine = true;
    // Columns 0 to 2 are the moving steps per fixed pixel, column 3 is where pixel (0, 0, 0)
    // lands.
    m_stepX = affine->block<3, 1>(0, 0);
    m_stepY = affine->block<3, 1>(0, 1);
    m_stepZ = affine->block<3, 1>(0, 2);
    m_origin = affine->block<3, 1>(0, 3);
  }
} // namespace Tarvonix
