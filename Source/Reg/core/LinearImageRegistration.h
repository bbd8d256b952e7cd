// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricImageRegistration.h"

#include <string>

namespace Tarvonix
{
  class DataList;

  /// Rigid or affine registration: the parameters are a pose update (see
  /// `ParametricImageRegistration::updateLinearTransform`), written into the moving set's matrix at every cost
  /// evaluation. Starts rigid: 6 parameters (translation in millimetres, Euler angles in degrees), 3 when the fixed
  /// set is a single 2-D image; "affine" 1 adds scaling and shear (in percent), "affine" 2 runs rigid first.
  class TARVONIX_REG_EXPORT LinearImageRegistration : public ParametricImageRegistration
  {
  public:
    /// Rigid, with a default optimiser of 3 parameters for a 2-D fixed set (kind 1), else 6.
    LinearImageRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~LinearImageRegistration() override;

    /// Two image sets and nothing else: the 3-D single images of the list or, when there are none, the 2-D ones;
    /// the first is the fixed, the second the moving set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription();

    /// Nothing to prepare: the model only moves the pose.
    void initializeTransformationModel() override {}
    /// Gives the moving set the matrix it had when this object was constructed.
    void reset() override;
    bool isDeformable() const override { return false; }
    /// Writes the pose of x onto the moving set and returns the similarity there.
    double evaluate(int n, double const* x, double* gradient) override;
    int numberOfParameters() const override { return numberOfLinearParameters(); }

  protected:
    /// Writes the pose of x onto the moving set.
    bool placeCandidate(int n, double const* x) override;
    bool placesCandidates() const override { return true; }
    /// A pose of at most 12 parameters: a restart from a converged result costs a few dozen evaluations.
    int mostRestarts() const override { return 10; }
    bool hasFewParameters() const override { return true; }
  };
} // namespace Tarvonix
