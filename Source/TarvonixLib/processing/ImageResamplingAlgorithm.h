// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Tarvonix
{
  class DataComponentList;
  class SharedImage;
  class SharedImageSet;

  /// Resamples every frame of an image set onto a new grid: to target dimensions, to a target spacing, or onto
  /// the grid of a reference set.
  ///
  /// Geometry: without a reference the resampled image keeps its pose and its physical box stays centred where it
  /// was. "resamplingMode" 0 (TargetDimensions) gives "targetDimensions" voxels with spacing old extent / new
  /// dimensions, so the box is kept exactly. Mode 2 (TargetSpacing) gives the spacing "targetSpacing" exactly and
  /// round(extent / spacing) voxels (at least 1) along each axis; an axis of one voxel stays one voxel with its
  /// spacing, so 2-D images stay 2-D. With a reference set every frame gets the size, spacing and pose of the
  /// reference's focused frame, and the mode is not consulted.
  ///
  /// Values: trilinear interpolation of the stored values (shift and scale stay), within the input's physical box
  /// clamped to its outermost voxels and 0 beyond it (only a reference grid reaches beyond); integer types round
  /// half away from zero. Label maps (modality LabelMap, or a set carrying a `LabelDataComponent`) take the nearest
  /// voxel instead. "keepZeroValues" treats 0 as "no data" (see `ImageSampling::Options`). An `ExplicitMask` of a
  /// frame is resampled with it by nearest voxel; other masks and the deformation are shared.
  ///
  /// Output: with "createNewImage" (the default) a new set with the input's name, modality, components,
  /// timestamps and selection, handed over by `takeOutput`; otherwise the input's frames are changed in place.
  /// Runs on the CPU (OpenMP).
  class TARVONIX_LIB_EXPORT ImageResamplingAlgorithm : public Algorithm
  {
  public:
    enum ResamplingMode : int
    {
      TargetDimensions = 0,
      TargetSpacing = 2,
    };

    /// Resamples `input`, onto the grid of `reference` when one is given. The targets start as the dimensions and
    /// spacing of the input's focused frame, so that a run without settings changes nothing.
    explicit ImageResamplingAlgorithm(SharedImageSet* input, SharedImageSet* reference = nullptr);
    ~ImageResamplingAlgorithm() override;

    /// One or two image sets with frames: the input and, when given, the reference.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Sets the target dimensions and mode 0.
    void setTargetDimensions(Eigen::Vector3i const& dimensions);
    /// Sets an isotropic target spacing and mode 2.
    void setTargetSpacing(double spacing);
    /// Sets the target spacing and mode 2.
    void setTargetSpacing(Eigen::Vector3d const& spacing);
    void setResamplingMode(int mode) { p_resamplingMode = mode; }
    void setCreateNewImage(bool createNew) { p_createNewImage = createNew; }
    void setKeepZeroValues(bool keep) { p_keepZeroValues = keep; }

    /// `image` resampled with the current settings (onto the reference grid when there is one), as a new image;
    /// `components` are the data components of the set it belongs to (a `LabelDataComponent` there selects nearest
    /// voxel sampling). Null, logged, for invalid settings or an image without pixels.
    std::unique_ptr<SharedImage> processImage(SharedImage const& image, DataComponentList const& components) const;

    /// Status InvalidInput for invalid settings or a missing input, Error when a frame could not be resampled
    /// (frames resampled in place before it stay changed).
    void compute() override;
    OwningDataList takeOutput() override;

    /// Reads the registered keys; "targetSpacing" may also be a single number, the isotropic spacing.
    void configure(Properties const* properties) override;

    SharedImageSet* input() const { return m_input; }
    SharedImageSet* reference() const { return m_reference; }

    Parameter<int> p_resamplingMode = {"resamplingMode", TargetDimensions, this, "Resampling mode"};
    Parameter<Eigen::Vector3i> p_targetDimensions = {"targetDimensions", Eigen::Vector3i::Ones(), this,
                                                     "Target dimensions"};
    Parameter<Eigen::Vector3d> p_targetSpacing = {"targetSpacing", Eigen::Vector3d::Ones(), this, "Target spacing"};
    Parameter<bool> p_createNewImage = {"createNewImage", true, this, "Create new image"};
    Parameter<bool> p_keepZeroValues = {"keepZeroValues", false, this, "Keep zero values"};

  private:
    /// The grid `image` is resampled onto; nothing (logged) for invalid settings.
    std::optional<ImageDescriptorWorld> targetGrid(SharedImage const& image) const;
    std::unique_ptr<SharedImage> resampleFrame(SharedImage const& image, bool labels) const;

    SharedImageSet* m_input;
    SharedImageSet* m_reference;
    OwningDataList m_output;
  };
} // namespace Tarvonix
