// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FreeFormCoarseToFine.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/FreeFormGridRefinement.h"
#include "Reg/core/PyramidLevelImages.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <memory>
#include <string>

namespace Tarvonix
{
  namespace
  {
    std::string sizeText(Eigen::Vector3i const& v)
    {
      return fmt::format("{} x {} x {}", v.x(), v.y(), v.z());
    }

    /// The registration's settings for one coarse level: everything but its grid, and a single level.
    Properties levelConfiguration(FFDImageRegistration const& registration)
    {
      Properties tree;
      registration.configuration(&tree);
      tree.deleteSubProperty(ParametricDeformableRegistration::deformationBlock);
      tree.setParam(FreeFormLevelSchedule::levelsKey, 1);
      return tree;
    }
  } // namespace

  FreeFormCoarseToFine::FreeFormCoarseToFine(FFDImageRegistration& registration)
    : m_registration(registration)
  {
  }

  std::vector<FreeFormLevel> FreeFormCoarseToFine::schedule(int requestedLevels) const
  {
    std::shared_ptr<FreeFormDeformation> const grid = m_registration.deformation();
    SharedImageSet const* const reference = m_registration.reference();
    SharedImage const* const image = reference ? reference->get(-1) : nullptr;
    if (!grid || (grid->gridSize().array() < 1).any() || !image)
      return {};
    return FreeFormLevelSchedule::levels(image->descriptor().size(), grid->subdivisions(), grid->dimension() == 2,
                                         requestedLevels);
  }

  int FreeFormCoarseToFine::runCoarseLevels(int requestedLevels)
  {
    std::vector<FreeFormLevel> levels = schedule(requestedLevels);
    if (levels.size() < 2)
      return 1;
    std::shared_ptr<FreeFormDeformation> const grid = m_registration.deformation();
    SharedImageSet* const fixed = m_registration.image1();
    SharedImageSet* const moving = m_registration.image2();
    if (!fixed || !moving || !fixed->get(-1) || fixed->deformation(-1))
      return 1; // the full-resolution run reports what is missing
    if (!grid->isIdentity())
    {
      Log::write(Log::Info, "", "The free-form grid starts from its displacements: one level at full resolution");
      return 1;
    }
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Warning, "", "No GL context for the image pyramid: the free-form registration runs at full "
                                   "resolution only");
      return 1;
    }

    int const count = static_cast<int>(levels.size());
    PyramidLevelImages const fixedLevels(*fixed, count);
    PyramidLevelImages const movingLevels(*moving, count);
    int const made = std::min(fixedLevels.numberOfLevels(), movingLevels.numberOfLevels());
    if (made < count)
    {
      // A smaller image makes fewer levels: drop the coarsest ones of the schedule.
      levels.erase(levels.begin(), levels.begin() + (count - std::max(made, 1)));
      if (levels.size() < 2)
        return 1;
    }
    if (fixedLevels.maskLost() || movingLevels.maskLost())
      Log::write(Log::Warning, "", "A mask could not be made for the coarse levels: they register without it");

    Properties const configuration = levelConfiguration(m_registration);
    Eigen::Matrix4d const startPose = moving->matrix();
    // One grid travels through the coarse levels, refined before each; the registration's own grid changes only at
    // the end, so that a failed level leaves it as it was.
    auto const levelGrid = std::make_shared<FreeFormDeformation>();
    Properties box;
    grid->configuration(&box);
    levelGrid->configure(&box);
    levelGrid->setSubdivisions(levels.front().subdivisions, true);

    int const total = static_cast<int>(levels.size());
    for (int i = 0; i + 1 < total; ++i)
    {
      FreeFormLevel const& level = levels[static_cast<std::size_t>(i)];
      if (i > 0 && !FreeFormGridRefinement::refine(*levelGrid, level.subdivisions))
        return 1;
      Log::write(Log::Info, "", "Free-form level {} of {}: {} voxels, grid of {} intervals", i + 1, total,
                 sizeText(level.imageSize), sizeText(level.subdivisions));

      std::unique_ptr<SharedImageSet> const fixedLevel = fixedLevels.set(level.imageLevel);
      std::unique_ptr<SharedImageSet> const movingLevel = movingLevels.set(level.imageLevel);
      movingLevel->setMatrix(moving->matrix());
      movingLevel->setDeformation(levelGrid, -1);
      FFDImageRegistration levelRun(fixedLevel.get(), movingLevel.get());
      levelRun.configure(&configuration);
      levelRun.setProgress(m_registration.progress());
      levelRun.setProgressText(ParametricImageRegistration::levelProgressText(i + 1, total));
      levelRun.setReportsNonFiniteVoxels(false); // the whole run said it
      levelRun.setReportsKeptStart(false);       // the whole run's grid tells
      // A coarse level that fails is left out and the run goes on: its errors are no errors of the run.
      Log::ScopedErrorHold levelErrors;
      levelRun.compute();
      // The level images belong to the pyramids, which outlive this loop: they must not keep the grid.
      movingLevel->setDeformation(nullptr, -1);
      if (levelRun.status() != Algorithm::Success)
      {
        levelErrors.release(Log::Warning);
        Log::write(Log::Warning, "", "Free-form level {} of {} failed: registering at full resolution only", i + 1,
                   total);
        moving->setMatrix(startPose);
        return 1;
      }
      m_registration.levelLimits().record(i + 1, levelRun.limitReached());
      if (m_registration.useLinear())
        moving->setMatrix(movingLevel->matrix());
    }

    FreeFormLevel const& finest = levels.back();
    if (!FreeFormGridRefinement::refine(*levelGrid, finest.subdivisions) ||
        levelGrid->numberOfParameters() != grid->numberOfParameters())
    {
      moving->setMatrix(startPose);
      return 1;
    }
    Log::write(Log::Info, "", "Free-form level {} of {}: {} voxels, grid of {} intervals", total, total,
               sizeText(finest.imageSize), sizeText(finest.subdivisions));
    grid->setParameters(levelGrid->parameters());
    return total;
  }
} // namespace Tarvonix
