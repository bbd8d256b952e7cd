// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/data/DataList.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace Tarvonix
{
  class Algorithm;
  class GenerateSimMeasureLearningDataAlgorithm;
  class PluginBase;
  class SharedImageSet;

  /// A learned similarity (factory mode 7, "ML", device 1): the measure prepares an input image from the two
  /// images, runs a model of the machine-learning plugin ("Tarvonix.ML") on it and reads a number back.
  ///
  /// - Image-wise path, for a 2-D fixed image (one slice, height ≥ 2) evaluated without transformer: the pairing
  ///   function combines both images into one input image, the plugin's "Apply Imagewise Model" runs on it and
  ///   the value is element (0, 0) of the `Tensor<2>` it returns.
  /// - Pixel-wise path, otherwise: the learning-data generator renders the pair's feature image on the fixed
  ///   grid (reference and moving intensity per voxel), "ML.MachineLearningModel" maps it to an output image and
  ///   the value is the mean of all its elements.
  ///
  /// The model algorithm is taken only from the factories of the "Tarvonix.ML" plugin, instantiated at the first
  /// evaluation that needs it and kept; it is reconfigured ("configPath" = "predictionModel", "Print on Log" =
  /// false) only when the model path changed. Every cause of a 0 that is not the model's answer (no pairing
  /// function, no input, plugin or model missing, failed model, output without tensor or image) is logged once
  /// per measure as an error (category "SimilarityMeasureML").
  ///
  /// Parameters: the base's, and "predictionModel" (text, empty by default): the model file handed to the
  /// plugin. Use on the GL thread.
  class TARVONIX_REG_EXPORT SimilarityMeasureML final : public SimilarityMeasureImpl
  {
  public:
    using PairingFunction = std::function<bool(SharedImage const*, SharedImage const*, SharedImage*&)>;

    SimilarityMeasureML(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureML() override;

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    /// "predictionModel" = "" (label "Model File Path"), then the base's defaults.
    static void defaultConfiguration(Properties* properties);
    /// Why no evaluation can succeed: the machine-learning plugin is not loaded, or "predictionModel" is empty.
    static std::string settingsRefusal(Properties const& settings);

    void setPredictionModelConfig(std::string const& path) { m_modelPath = path; }
    std::string const& predictionModelConfig() const { return m_modelPath; }
    /// The function receives (fixed, moving, result): it fills `result` or, when it is null, sets it to a new
    /// image that the measure then owns; false when no input could be formed.
    void setPairingFunction(PairingFunction const& function) { m_pairing = function; }

    /// Pairs a moving ultrasound and a fixed MRI slice: each resized to 64 × 64 keeping its extent, converted to
    /// float and mapped from its range ([0, 255] for the moving, [0, 0.0228885] for the fixed image) onto [0, 1],
    /// then merged, moving channel first, into one 2-channel image of spacing 1. False (logged) when the images
    /// are missing or cannot be merged.
    static bool pairMriUs(SharedImage const* fixed, SharedImage const* moving, SharedImage*& result);

    /// The model's answer for the current images (see the class comment); the overlap count is never written.
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    bool supportsWeights() const override { return false; }

    /// The model algorithm (null before the first evaluation that needed it), for inspection.
    Algorithm const* modelAlgorithm() const { return m_model.get(); }

  private:
    double computeImagewise();
    double computePixelwise();
    /// The model algorithm, instantiated from the plugin on first use; null (logged) when it cannot be.
    Algorithm* model(char const* name);
    void applyConfiguration();
    /// Runs the model; false (logged) when it fails.
    bool runModel();
    void logOnce(std::string const& cause);

    std::unique_ptr<GenerateSimMeasureLearningDataAlgorithm> m_generator;
    std::unique_ptr<Algorithm> m_model;
    DataList m_inputList;
    std::unique_ptr<SharedImageSet> m_inputSet;
    std::string m_modelPath;
    std::string m_appliedPath;
    bool m_configured = false;
    PairingFunction m_pairing;
  };
} // namespace Tarvonix
