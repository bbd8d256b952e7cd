// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>

#include <memory>

namespace Tarvonix
{
  class GlImage;
  namespace GL
  {
    class ImageProgram;
  }

  /// Renders what a learned similarity measure sees of an image pair: both images sampled on one grid in one GPU
  /// pass of "TarvonixReg/GenerateSMLearningData.frag" (value image of 2 channels: reference and moving intensity,
  /// or 3 with "gradientOut": the moving gradient magnitude as well; see the shader's header), optionally with a
  /// label image describing a motion.
  ///
  /// Built with the default constructor the algorithm is in its feature-only mode, in which the machine-learning
  /// measure calls `valueOutputChannels` and `processVolume` to render the value image of its pair; it then has
  /// no image sets of its own and `compute` produces nothing.
  ///
  /// Parameters (feature-only mode reads and writes these four): "maskZeroPixels" (bool, true): a value texel
  /// whose reference intensity is zero is written as zero; "gradientOut" (bool, false): the third channel;
  /// "gradientScaling" (double, 3.0): factor of the gradient channel; "valueScaling" (int, 0): when at least 1,
  /// intensities are multiplied by valueScaling / the moving image's intensity scale, else by 1.
  ///
  /// Use on the GL thread; the program is kept from the first `processVolume` to the destruction.
  class TARVONIX_REG_EXPORT GenerateSimMeasureLearningDataAlgorithm : public Algorithm
  {
  public:
    /// Feature-only mode: no image sets, defaults applied.
    GenerateSimMeasureLearningDataAlgorithm();
    ~GenerateSimMeasureLearningDataAlgorithm() override;

    /// Returns at once without image sets (feature-only mode).
    void compute() override;

    /// 3 with "gradientOut", else 2.
    int valueOutputChannels() const;

    /// One GPU pass: value texel p (texture coordinate of `valueOut`) shows the reference at transformRef · p and
    /// the moving image at transformMov · transformRef · p. With `labelOut` the label of the motion is rendered as
    /// well (displacement or class; `simImg` adds a similarity map). Nothing when `refImg`, `movImg` or
    /// `valueOut` is null. `simImg` and `labelOut` may be null.
    void processVolume(GlImage* refImg, GlImage* movImg, GlImage* valueOut, Eigen::Matrix4d const& transformMov,
                       GlImage* simImg, GlImage* labelOut, Eigen::Matrix4d const& groundTruth,
                       Eigen::Matrix4d const& transformRef);

    Parameter<bool> p_maskZeroPixels = {"maskZeroPixels", true, this};
    Parameter<bool> p_gradientOut = {"gradientOut", false, this};
    Parameter<double> p_gradientScaling = {"gradientScaling", 3.0, this};
    Parameter<int> p_valueScaling = {"valueScaling", 0, this};

  private:
    std::string definitions(GlImage const& refImg, GlImage const& movImg, bool withSimilarity, bool withLabels) const;

    std::unique_ptr<GL::ImageProgram> m_program;
    // What the label path reads; the two-set sample generation sets them.
    double m_lc2Weight = 0.0;
    double m_classificationThreshold = 0.0;
    bool m_displacementLabels = false;
    Eigen::Vector3d m_extentFactor = Eigen::Vector3d::Ones();
  };
} // namespace Tarvonix
