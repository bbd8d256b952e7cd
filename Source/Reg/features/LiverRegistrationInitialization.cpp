// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/LiverRegistrationInitialization.h"

#include "Reg/core/LinearImageRegistration.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/processing/ImageResamplingAlgorithm.h"
#include "TarvonixLib/processing/MorphologicalOperationsAlgorithm.h"

#include "TarvonixCore/Log.h"

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    // Turns two liver label maps into a starting pose for the moving image and a mask for each
    // image. compute() clones the label maps, reduces the clones to one label and hands them to
    // alignAndPrepare(), which moves, dilates and resamples them in place, so each step works on
    // what the previous one left. The moving image is tied to its label clone while the clones are
    // being aligned, which is how it gets its pose. Masks are attached last, from the prepared
    // clones.
    constexpr unsigned char kLiverLabel = 1;
    /// Dilation of the liver region before it becomes a mask, in voxels of the label map.
    constexpr int kMaskMarginVoxels = 5;
    /// NLopt's number of its Subplex algorithm (NLOPT_LN_SBPLX).
    constexpr int kSubplex = 29;

    /// Keeps label 1 of the focused frame and clears every other value; false for a frame that is not unsigned 8-bit.
    bool keepLiverLabel(SharedImageSet& labels)
    {
      // The cast doubles as the pixel type check: it gives null for a frame of any other type, and
      // nothing has been changed by then.
      auto* bytes = dynamic_cast<TypedImage<unsigned char>*>(labels.mem(-1));
      if (!bytes)
        return false;
      unsigned char* data = bytes->pointer();
      std::size_t const count = bytes->descriptor().numberOfElements();
      // Voxel values 0, 1, 2, 1 become 0, 1, 0, 1, so the frame is binary afterwards, as the
      // difference measure in alignAndPrepare() expects.
      std::replace_if(
          data, data + count, [](unsigned char v) { return v != kLiverLabel; }, 0);
      // The voxels were written through a raw pointer, so the image has to be told that its
      // main-memory content changed.
      labels.get(-1)->setDirtyMem();
      return true;
    }

    // True for every status other than Success, after logging the step's name, so a caller can
    // test and leave in one line.
    bool failed(char const* step, int status)
    {
      if (status == Algorithm::Success)
        return false;
      Log::write(Log::Error, "", "Liver initialization: {} failed (status {})", step, status);
      return true;
    }
  } // namespace

  // Only stores the pointers; compute() checks them for null before use.
  LiverRegistrationInitialization::LiverRegistrationInitialization(SharedImageSet* fixedImage,
                                                                   SharedImageSet* movingImage,
                                                                   SharedImageSet* fixedLabels,
                                                                   SharedImageSet* movingLabels)
    : m_fixedImage(fixedImage)
    , m_movingImage(movingImage)
    , m_fixedLabels(fixedLabels)
    , m_movingLabels(movingLabels)
  {
  }

  LiverRegistrationInitialization::~LiverRegistrationInitialization() = default;

  bool LiverRegistrationInitialization::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 4)
      return false;
    std::vector<SharedImageSet*> images;
    // Label maps are filtered out here because they are collected separately below; list order is
    // kept, so the first image becomes the fixed one.
    for (SharedImageSet* set : data.getImages(0, 0))
      if (set->modality() != Data::LabelMap)
        images.push_back(set);
    std::vector<SharedImageSet*> const labels = data.getImages(0, Data::LabelMap);
    // With four items in total, two of each kind leave no room for anything else in the list.
    if (images.size() != 2 || labels.size() != 2)
      return false;
    // A null algorithm pointer asks only whether the data fits; otherwise the caller receives the
    // new object.
    if (algorithm)
      *algorithm = new LiverRegistrationInitialization(images[0], images[1], labels[0], labels[1]);
    return true;
  }

  void LiverRegistrationInitialization::compute()
  {
    if (!m_fixedImage || !m_movingImage || !m_fixedLabels || !m_movingLabels)
    {
      setStatus(IncompleteInput);
      return;
    }
    // The steps below overwrite voxels and poses, so they run on clones and the caller's label
    // maps stay as they are.
    std::unique_ptr<SharedImageSet> fixedCopy = m_fixedLabels->clone();
    std::unique_ptr<SharedImageSet> movingCopy = m_movingLabels->clone();
    if (!fixedCopy || !movingCopy || fixedCopy->empty() || movingCopy->empty())
    {
      setStatus(CopyFailed);
      return;
    }

    Log::write(Log::Debug, "", "Thresholding labelmap");
    // Runs before the moving image's pose is touched, so this exit has nothing to restore.
    if (!keepLiverLabel(*fixedCopy) || !keepLiverLabel(*movingCopy))
    {
      Log::write(Log::Error, "", "Only unsigned 8-bit label maps are supported");
      setStatus(InvalidInput);
      return;
    }

    // Every later step may fail; the moving image then gets back the pose it came with.
    Eigen::Matrix4d const originalPose = m_movingImage->matrix();
    if (!alignAndPrepare(*fixedCopy, *movingCopy))
    {
      m_movingImage->setMatrix(originalPose);
      setStatus(Error);
      return;
    }

    // Reached only after alignAndPrepare() returned true for both copies, so one image is not
    // masked while the other's preparation is still open.
    for (auto [image, labels] : {std::pair{m_fixedImage, fixedCopy.get()}, std::pair{m_movingImage, movingCopy.get()}})
    {
      std::shared_ptr<Mask> mask = ExplicitMask::convert(*labels->mem(-1));
      image->get(-1)->setMask(std::move(mask));
    }
    setStatus(Success);
  }

  bool LiverRegistrationInitialization::alignAndPrepare(SharedImageSet& fixedCopy, SharedImageSet& movingCopy)
  {
    Log::write(Log::Debug, "", "Register labelmaps");
    {
      // The moving image follows what happens to the moving label copy, and only for as long as it is aligned.
      LinkPose const link{m_movingImage, &movingCopy};
      // Both images start from the same pose, so the moving image's earlier pose does not
      // influence the result; compute() saved it beforehand for the failure path.
      m_movingImage->setMatrix(m_fixedImage->matrix());

      // Matching the centres first gives the local search below a start where the two livers
      // already lie near each other.
      RegistrationInitAlgorithm centres(fixedCopy, movingCopy);
      centres.mode = 1;
      centres.compute();
      if (failed("the alignment of the label centres", centres.status()))
        return false;

      // On binary maps, a pair of coinciding voxels adds 1 where only one map has liver and 0
      // where they agree, so the sum shrinks as the overlap grows.
      LinearImageRegistration registration(&fixedCopy, &movingCopy);
      registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SAD);
      registration.setProgress(m_progress);
      // The absolute differences of two binary label maps form a sharp valley at the optimum, in which the
      // default quadratic-model search stalls early; the simplex search of Subplex follows it down, starting with
      // moves of 5 mm and 5°.
      auto optimizer = std::make_shared<OptimizerNL>(registration.numberOfParameters(), kSubplex);
      optimizer->setStepSize(5.0);
      optimizer->setTolerance(0.01);
      optimizer->setLogResult(true);
      registration.setOptimizer(optimizer);
      registration.compute();
      if (failed("the rigid registration of the label maps", registration.status()))
        return false;
    }

    Log::write(Log::Debug, "", "Dilate labelmaps");
    // Dilating after the registration keeps the margin out of the alignment. Doing it before the
    // resampling makes the margin count in label-map voxels: at 2 mm spacing, 5 voxels are 10 mm,
    // whatever the image's spacing.
    for (SharedImageSet* copy : {&fixedCopy, &movingCopy})
    {
      MorphologicalOperationsAlgorithm dilation(copy);
      dilation.setOpMode(MorphologicalOperationsAlgorithm::Dilation);
      dilation.setOpSize(kMaskMarginVoxels);
      dilation.setInPlace(true);
      dilation.setProgress(m_progress);
      dilation.compute();
      if (failed("the dilation of a label map", dilation.status()))
        return false;
    }

    Log::write(Log::Debug, "", "Resample labelmaps");
    // Each copy is brought onto the grid of the image it will mask; with no new image created, the
    // result replaces the copy's content, which compute() then reads.
    for (auto [copy, image] : {std::pair{&fixedCopy, m_fixedImage}, std::pair{&movingCopy, m_movingImage}})
    {
      ImageResamplingAlgorithm resampling(copy, image);
      resampling.setCreateNewImage(false);
      resampling.setResamplingMode(ImageResamplingAlgorithm::TargetDimensions);
      resampling.compute();
      if (failed("the resampling of a label map", resampling.status()))
        return false;
      if (!dynamic_cast<TypedImage<unsigned char> const*>(copy->mem(-1)))
        return failed("the resampling of a label map", Error);
    }
    return true;
  }
} // namespace Tarvonix
