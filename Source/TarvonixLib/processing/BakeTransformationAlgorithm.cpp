// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/BakeTransformationAlgorithm.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"

#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"

#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Bakes the pose of frames into their pixels by supplying sampling options and a grid parallel
    // to the world axes. worldAlignedGrid encloses a frame's corners in world space and gives the
    // new grid a pose that is a pure translation, so any rotation ends up in the voxels.
    // samplingOptions translates the wrapping and border parameters; for an unsupported wrapping
    // it returns nothing, which makes the base class's compute stop with InvalidInput.
    constexpr char const* kBakeTransformationCategory = "BakeTransformationAlgorithm";
  } // namespace

  BakeTransformationAlgorithm::BakeTransformationAlgorithm(SharedImageSet* input)
    : BakeAlgorithm(input, kBakeTransformationCategory)
  {
  }

  bool BakeTransformationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<BakeTransformationAlgorithm>(data, algorithm);
  }

  // Passing no values clears the parameter, and samplingOptions then leaves the border defaults of
  // the options as they are.
  void BakeTransformationAlgorithm::setBorderValues(std::optional<std::pair<double, double>> values)
  {
    if (values)
      p_borderValues = std::optional<Eigen::Vector2d>(Eigen::Vector2d(values->first, values->second));
    else
      p_borderValues = std::optional<Eigen::Vector2d>();
  }

  std::optional<std::pair<double, double>> BakeTransformationAlgorithm::borderValues() const
  {
    if (!p_borderValues.value())
      return std::nullopt;
    return std::pair((*p_borderValues.value())[0], (*p_borderValues.value())[1]);
  }

  ImageDescriptorWorld BakeTransformationAlgorithm::worldAlignedGrid(SharedImage const& frame)
  {
    ImageDescriptorWorld const source = frame.descriptorWorld();
    ImageDescriptor const& d = source.descriptor;
    Eigen::Matrix4d const imageToWorld = source.matrixToWorld();
    Eigen::Vector3d const half = 0.5 * d.extent();

    // The box starts inside out, so the first corner sets both bounds.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d high = -low;
    for (int corner = 0; corner < 8; ++corner)
    {
      // The three bits of the index choose the side along x, y and z: corner 5 (binary 101) is +x,
      // -y, +z.
      Eigen::Vector3d const image((corner & 1) ? half[0] : -half[0], (corner & 2) ? half[1] : -half[1],
                                  (corner & 4) ? half[2] : -half[2]);
      Eigen::Vector3d const world = (imageToWorld * image.homogeneous()).head<3>();
      low = low.cwiseMin(world);
      high = high.cwiseMax(world);
    }

    Eigen::Matrix3d const axes = imageToWorld.topLeftCorner<3, 3>();
    ImageDescriptorWorld grid;
    grid.descriptor = d;
    Eigen::Vector3d spacing;
    Eigen::Vector3i size;
    for (int k = 0; k < 3; ++k)
    {
      int along = 0;
      // Row k holds the share of each image axis in world axis k, and the largest one lends its
      // spacing. For a quarter turn about z, spacing (1, 2, 3) becomes (2, 1, 3). The column's
      // norm carries over any scaling in the pose.
      axes.row(k).cwiseAbs().maxCoeff(&along);
      spacing[k] = d.spacing[along] * axes.col(along).norm();
      // A square of 100 voxels at spacing 1, turned by 45 degrees, spans about 141.4 and gets 142
      // voxels. The lower limit of 1 keeps an axis without extent from ending up with no voxels.
      size[k] = std::max(1, static_cast<int>(std::ceil((high[k] - low[k]) / spacing[k] - 1e-6)));
    }
    grid.descriptor.width = size[0];
    grid.descriptor.height = size[1];
    grid.descriptor.slices = size[2];
    grid.descriptor.setSpacing(spacing, d.isMetric);
    grid.matrix = Eigen::Matrix4d::Identity();
    // Maps the middle of the world box to the image origin: bounds of 10 and 30 along an axis give
    // a translation of -20.
    grid.matrix.block<3, 1>(0, 3) = -0.5 * (low + high);
    return grid;
  }

  std::optional<ImageSampling::Options> BakeTransformationAlgorithm::samplingOptions() const
  {
    ImageSampling::Options options;
    if (p_samplerWrapping == GL_CLAMP_TO_EDGE)
      options.wrap = ImageSampling::Wrap::Edge;
    else if (p_samplerWrapping == GL_CLAMP_TO_BORDER)
      options.wrap = ImageSampling::Wrap::Border;
    else
    {
      Log::write(Log::Error, kBakeTransformationCategory, "Unsupported sampler wrapping {}", p_samplerWrapping.value());
      return std::nullopt;
    }
    if (std::optional<std::pair<double, double>> const border = borderValues())
    {
      options.borderValue = border->first;
      options.borderValueOtherChannels = border->second;
    }
    return options;
  }
} // namespace Tarvonix
