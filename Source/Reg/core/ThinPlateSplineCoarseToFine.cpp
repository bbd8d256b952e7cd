// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ThinPlateSplineCoarseToFine.h"

#include "Reg/core/FreeFormLevelSchedule.h"
#include "Reg/core/PyramidLevelImages.h"
#include "Reg/core/TPSImageRegistration.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/processing/ImagePyramid.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <memory>

namespace Tarvonix
{
  namespace
  {
    /// The registration's settings for one coarse level: everything but its spline, and a single level.
    Properties levelConfiguration(TPSImageRegistration const& registration)
    {
      Properties tree;
      registration.configuration(&tree);
      tree.deleteSubProperty("Deformation");
      // A request for one level makes `levelCount` return 1, so a level run that asked for coarse
      // levels of its own would get none.
      tree.setParam("levels", 1);
      return tree;
    }
  } // namespace

  ThinPlateSplineCoarseToFine::ThinPlateSplineCoarseToFine(TPSImageRegistration& registration)
    : m_registration(registration)
  {
  }

  // The wanted number, from the schedule or at least 1, goes to the pyramid, and the number of
  // sizes it lists is the answer. A request of -2, say, becomes 1 unless it equals the automatic
  // marker.
  int ThinPlateSplineCoarseToFine::levelCount(Eigen::Vector3i const& imageSize, int requestedLevels)
  {
    int const wanted = requestedLevels == FreeFormLevelSchedule::automatic
                           ? FreeFormLevelSchedule::automaticLevelCount(imageSize)
                           : std::max(requestedLevels, 1);
    // The outer maximum covers an empty list of sizes, so callers can rely on at least one level.
    return std::max(1, static_cast<int>(ImagePyramid::levelSizes(imageSize, wanted).size()));
  }

  int ThinPlateSplineCoarseToFine::runCoarseLevels(int requestedLevels)
  {
    std::shared_ptr<GlTPSDeformation> const spline = m_registration.spline();
    SharedImageSet* const fixed = m_registration.image1();
    SharedImageSet* const moving = m_registration.image2();
    SharedImageSet const* const reference = m_registration.reference();
    // A fixed set that carries a deformation of its own skips the coarse levels as well.
    if (!spline || !spline->hasControlPoints() || !fixed || !moving || !fixed->get(-1) || !moving->get(-1) ||
        !reference || !reference->get(-1) || fixed->deformation(-1))
      return 1; // the full-resolution run reports what is missing
    // The count comes from the reference image, which need not have the size of either pyramid's
    // image, hence the second limit once both pyramids exist.
    int count = levelCount(reference->get(-1)->descriptor().size(), requestedLevels);
    if (count < 2)
      return 1;
    // Tested after the count, so that a run with a single level neither needs a context nor logs
    // this warning.
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Warning, "",
                 "No GL context for the image pyramid: the thin-plate-spline registration runs at "
                 "full resolution only");
      return 1;
    }

    PyramidLevelImages const fixedLevels(*fixed, count);
    PyramidLevelImages const movingLevels(*moving, count);
    // A smaller image makes fewer levels: the coarsest ones go.
    count = std::min({count, fixedLevels.numberOfLevels(), movingLevels.numberOfLevels()});
    if (count < 2)
      return 1;
    if (fixedLevels.maskLost() || movingLevels.maskLost())
      Log::write(Log::Warning, "", "A mask could not be made for the coarse levels: they register without it");

    Properties const configuration = levelConfiguration(m_registration);
    // With the linear part, each level overwrites the moving set's pose, so the exits inside the
    // loop need this copy to put it back.
    Eigen::Matrix4d const startPose = moving->matrix();
    // A copy of the spline travels through the levels, so that a failed level leaves the registration's own as it
    // was.
    std::shared_ptr<GlTPSDeformation> const levelSpline(static_cast<GlTPSDeformation*>(spline->clone().release()));
    // Level 0 is the full resolution and is left to the registration itself. With a count of 3 the
    // loop visits levels 2 and 1, logged as numbers 1 and 2.
    for (int level = count - 1; level >= 1; --level)
    {
      int const number = count - level;
      std::unique_ptr<SharedImageSet> const fixedLevel = fixedLevels.set(level);
      std::unique_ptr<SharedImageSet> const movingLevel = movingLevels.set(level);
      if (!fixedLevel || !movingLevel)
      {
        moving->setMatrix(startPose);
        return 1;
      }
      Eigen::Vector3i const size = fixedLevel->get(-1)->descriptor().size();
      Log::write(Log::Info, "", "Thin-plate-spline level {} of {}: {} x {} x {} voxels", number, count, size.x(),
                 size.y(), size.z());
      // The moving set carries the pose from level to level; without the linear part it still
      // holds the start pose here.
      movingLevel->setMatrix(moving->matrix());
      // The spline is shared, not copied: the run optimises `levelSpline` itself, which is how the
      // next level finds the displacements reached here.
      movingLevel->setDeformation(levelSpline, -1);
      // The run holds plain pointers to the two level sets; declared after them, it is destroyed
      // before them.
      TPSImageRegistration levelRun(fixedLevel.get(), movingLevel.get());
      levelRun.configure(&configuration);
      levelRun.setProgress(m_registration.progress());
      levelRun.setProgressText(ParametricImageRegistration::levelProgressText(number, count));
      levelRun.setReportsNonFiniteVoxels(false); // the whole run said it
      levelRun.compute();
      // The level images belong to the pyramids: they must not keep the spline.
      movingLevel->setDeformation(nullptr, -1);
      // Tested after the spline is detached, so that a failed level leaves its images without it
      // too.
      if (levelRun.status() != Algorithm::Success)
      {
        Log::write(Log::Warning, "", "Thin-plate-spline level {} of {} failed: registering at full resolution only",
                   number, count);
        moving->setMatrix(startPose);
        return 1;
      }
      m_registration.levelLimits().record(number, levelRun.limitReached());
      if (m_registration.useLinear())
        moving->setMatrix(movingLevel->matrix());
    }
    Eigen::Vector3i const size = reference->get(-1)->descriptor().size();
    // Announces the finest level, which runs after this method has returned.
    Log::write(Log::Info, "", "Thin-plate-spline level {} of {}: {} x {} x {} voxels", count, count, size.x(), size.y(),
               size.z());
    // Reached only when every coarse level succeeded. The copy has the same control points in the
    // same order, so its parameters fit the registration's spline one to one.
    spline->setParameters(levelSpline->parameters());
    return count;
  }
} // namespace Tarvonix
