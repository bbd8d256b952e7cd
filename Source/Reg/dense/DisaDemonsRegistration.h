// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/AbstractImageRegistration.h"

#include "TarvonixLib/data/DataList.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <memory>

namespace Tarvonix
{
  class GlDenseDeformation;
  class SharedImageSet;

  /// The transformation model "DISA + Demons": demons registration of DISA descriptor images instead of the images
  /// themselves. The descriptors of both inputs are extracted once at the common isotropic "spacing" by a
  /// `DescriptorsRegistrationAlgorithm` (the machine-learning plugin's "ML.DISAFeatures"), kept as copies, and every
  /// run registers them with a fresh `DemonsImageRegistration` from a zero displacement on the moving descriptor
  /// grid; the resulting dense deformation is attached to the moving set.
  ///
  /// The copies stay valid while "spacing", the two sets and their poses stay as they were at extraction; any change
  /// drops them, so the next run extracts again.
  ///
  /// Keys: "spacing" (mm, the inputs' recommended descriptor spacing), "halfKernelSize" (2) and "alpha" (2), handed
  /// to the demons. Status: 0 success; 1 when the descriptors cannot be extracted ("Error in extracting DISA
  /// features") or the demons fail ("Demons registration failed"), the moving set then keeping its deformation; 2
  /// for a fixed set that carries a deformation. Log category "Reg.DisaDemonsRegistration".
  class TARVONIX_REG_EXPORT DisaDemonsRegistration : public AbstractImageRegistration, public SignalReceiver
  {
  public:
    static constexpr char const* kCategory = "Reg.DisaDemonsRegistration";

    DisaDemonsRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~DisaDemonsRegistration() override;

    /// Two image sets (volumes, or else 2-D images), fixed then moving, the moving one without a deformation or
    /// with a dense one.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    void compute() override;
    /// Refuses a deformed fixed set (status 2); attaches nothing.
    void initializeTransformationModel() override;
    SharedImageSet* reference() const override { return image1(); }
    /// Sets a dense deformation of the moving set to identity; other deformations stay.
    void reset() override;
    bool isDeformable() const override { return true; }
    /// 0.0 before and after every run: the nested demons registration's similarity is not kept.
    double bestSimilarityValue() const override { return 0.0; }
    /// None: that 0.0 is no similarity a user could read.
    ResultValues resultValues() const override { return {}; }

    /// The moving set's dense deformation, or none.
    std::shared_ptr<GlDenseDeformation> deformation() const;
    /// Extracts the descriptor copies unless valid ones exist; false when the extraction fails.
    bool extractDisaFeatures();
    SharedImageSet* fixedDescriptors() const { return m_fixedDescriptors.get(); }
    SharedImageSet* movingDescriptors() const { return m_movingDescriptors.get(); }

    Parameter<double> p_spacing = {"spacing", 1.0, this};
    Parameter<int> p_halfKernelSize = {"halfKernelSize", 2, this};
    Parameter<double> p_alpha = {"alpha", 2.0, this};

  private:
    bool copiesAreValid() const;
    void dropCopies();

    std::unique_ptr<SharedImageSet> m_fixedDescriptors;
    std::unique_ptr<SharedImageSet> m_movingDescriptors;
    // What the copies were extracted from.
    SharedImageSet const* m_extractedFixed = nullptr;
    SharedImageSet const* m_extractedMoving = nullptr;
    Eigen::Matrix4d m_extractedFixedPose = Eigen::Matrix4d::Zero();
    Eigen::Matrix4d m_extractedMovingPose = Eigen::Matrix4d::Zero();
  };
} // namespace Tarvonix
