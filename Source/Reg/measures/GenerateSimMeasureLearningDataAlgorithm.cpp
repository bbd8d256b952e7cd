// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"

#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixGL/ImageProgram.h"

#include <vector>

namespace Tarvonix
{
  GenerateSimMeasureLearningDataAlgorithm::GenerateSimMeasureLearningDataAlgorithm()
  {
    configureDefaults();
  }

  GenerateSimMeasureLearningDataAlgorithm::~GenerateSimMeasureLearningDataAlgorithm() = default;

  void GenerateSimMeasureLearningDataAlgorithm::compute()
  {
    // Feature-only mode has no reference and moving sets: nothing to sample.
  }

  int GenerateSimMeasureLearningDataAlgorithm::valueOutputChannels() const
  {
    return p_gradientOut ? 3 : 2;
  }

  std::string GenerateSimMeasureLearningDataAlgorithm::definitions(GlImage const& refImg, GlImage const& movImg,
                                                                   bool withSimilarity, bool withLabels) const
  {
    std::string text;
    if (p_maskZeroPixels)
      text += "#define MASK_ZERO_PIXELS\n";
    if (withLabels)
    {
      if (withSimilarity)
        text += "#define USE_SIM\n";
      if (m_classificationThreshold > 0.0)
        text += "#define CLASSIFICATION\n";
      if (m_displacementLabels)
        text += "#define USE_DISPLACEMENTS_AS_LABELS\n";
    }
    else
      text += "#define IMAGES_ONLY\n";
    // The samplers' kinds: the shader serves 2-D and 3-D images.
    if (refImg.descriptor().slices > 1)
      text += "#define REF_3D\n";
    if (movImg.descriptor().slices > 1)
      text += "#define MOV_3D\n";
    return text;
  }

  void GenerateSimMeasureLearningDataAlgorithm::processVolume(GlImage* refImg, GlImage* movImg, GlImage* valueOut,
                                                              Eigen::Matrix4d const& transformMov, GlImage* simImg,
                                                              GlImage* labelOut, Eigen::Matrix4d const& groundTruth,
                                                              Eigen::Matrix4d const& transformRef)
  {
    if (!refImg || !movImg || !valueOut)
      return;
    std::string const text = definitions(*refImg, *movImg, simImg != nullptr, labelOut != nullptr);
    if (!m_program)
      m_program =
          std::make_unique<GL::ImageProgram>("TarvonixReg/GenerateSMLearningData.frag", text, false,
                                             GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
    else
      m_program->setDefines(text, true);

    float scaling = 1.0f;
    if (p_valueScaling >= 1)
      scaling = static_cast<float>(p_valueScaling) / static_cast<float>(movImg->descriptor().scale);

    m_program->enable();
    m_program->setArgument("refImg", &refImg->texture());
    m_program->setArgument("movImg", &movImg->texture());
    m_program->setArgument("transformRef", transformRef);
    m_program->setArgument("transformMov", transformMov);
    m_program->setArgument("scaling", scaling);
    m_program->setArgument("gradientScaling", static_cast<float>(p_gradientScaling.value()));
    std::vector<GL::Texture*> targets{&valueOut->texture()};
    if (labelOut)
    {
      if (simImg)
      {
        m_program->setArgument("simImg", &simImg->texture());
        m_program->setArgument("simWeight", static_cast<float>(m_lc2Weight));
      }
      m_program->setArgument("groundTruth", groundTruth);
      Eigen::Vector3d const extent = refImg->descriptor().extent().cwiseProduct(m_extentFactor);
      m_program->setArgument("extent", extent);
      if (m_classificationThreshold > 0.0)
        m_program->setArgument("classThreshold", static_cast<float>(m_classificationThreshold));
      targets.push_back(&labelOut->texture());
    }
    m_program->compute(targets, {});
    m_program->unbindImages(true);
  }
} // namespace Tarvonix
