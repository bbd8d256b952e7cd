// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/OptimizingAlgorithm.h"
#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class PointDistanceReg;
  class SharedImage;
  class SharedImageSet;

  /// Rigid registration of a moving abdominal image (CT, MRI or 3-D ultrasound) to a reference image through organ
  /// segmentations.
  ///
  /// Each image has a prediction map: a float image on its grid with one channel per structure (class), the
  /// probability of that class. The caller supplies them, or they come from the machine-learning plugin's model
  /// "ML.MachineLearningModel", kept in a segmentation cache on disk (`PredictionCache`). Per class, the reference
  /// label (probability above 0.5) becomes a distance map and the moving label a point set; the optimiser finds the
  /// pose that brings the moving points closest to the reference labels, summed over the classes with class weights,
  /// starting from the current pose, and writes it onto the moving image. The label maps (and computed predictions)
  /// can be handed out. Log category "Reg.PredMap".
  ///
  /// Keys: "Translation Only" (false: only the translation is optimised, the rotation relative to the reference is
  /// kept), "Export Label Maps" (true), "Class Weights" (empty: weights by the classes' share of moving points); when
  /// the algorithm computes predictions also "Export Prediction Maps" (false), "Model File", "Reference Model File"
  /// (empty: the shipped abdominal model of the image's modality) and "Cache Folder" (empty: no cache).
  ///
  /// Status: 3 for a missing image; 2 with an error line for supplied predictions that cannot serve (not float, not on
  /// their image's grid, or with channel counts that differ); 1 when the predictions cannot be had (no model plugin:
  /// "Impossible to use prediction model", a failing model, a cancelled run) or the optimiser fails (the moving image
  /// then keeps its pose); 0 after a registration.
  class TARVONIX_REG_EXPORT RegistrationFromPredictionMapAlgorithm : public OptimizingAlgorithm
  {
  public:
    /// None of the sets is owned; either prediction set may be null, and is then computed.
    RegistrationFromPredictionMapAlgorithm(SharedImageSet* moving, SharedImageSet* reference,
                                           SharedImageSet* movingPredictions = nullptr,
                                           SharedImageSet* referencePredictions = nullptr);
    ~RegistrationFromPredictionMapAlgorithm() override;

    /// Two or four 3-D image sets: moving image, reference image and, with four, their predictions.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    void compute() override;
    /// The label maps when "Export Label Maps" is on (moving, then reference), then copies of the computed predictions
    /// when "Export Prediction Maps" is on (which later runs go on posing); each is handed out once.
    OwningDataList takeOutput() override;

    /// DIRECT over ±180 (mm and degrees) on 6 parameters, minimising: step size 20, converged once its boxes are
    /// below 0.05 (mm and degrees), at most 4000 evaluations. A global NLopt optimiser's result is then refined by a
    /// local search (see `compute`).
    std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
    /// The weighted sum of the classes' mean distances (mm) at the pose update x (6 rigid parameters relative to the
    /// pose at the start of the run), which is written onto the moving image and its predictions. Without x: the
    /// cost of the current poses, nothing moved.
    double evaluate(int n, double const* x, double* gradient) override;

    /// The label of class k of a prediction: an unsigned 8-bit image on its grid, 1 where channel k exceeds 0.5.
    static std::unique_ptr<TypedImage<unsigned char>> predictionMapToLabel(SharedImage const& prediction, int k);

    Parameter<bool> p_translationOnly = {"Translation Only", false, this};
    Parameter<bool> p_exportLabelMaps = {"Export Label Maps", true, this};
    Parameter<bool> p_exportPredictionMaps = {"Export Prediction Maps", false, this};
    Parameter<std::string> p_modelFile = {"Model File", "", this};
    Parameter<std::string> p_referenceModelFile = {"Reference Model File", "", this};
    Parameter<std::string> p_cacheFolder = {"Cache Folder", "", this};
    Parameter<std::vector<double>> p_classWeights = {"Class Weights", {}, this};

    std::vector<double> const& classWeights() const { return m_weights; }

  protected:
    /// Logs the components and volume of class k's label and adds it to the exported label map of its side.
    virtual void processLabel(TypedImage<unsigned char>& label, int k, bool isReference, Data::Modality modality);

  private:
    /// The predictions of both sides: supplied ones checked, missing ones computed. False with the status set.
    bool preparePredictions();
    struct Prediction
    {
      std::unique_ptr<SharedImageSet> set; ///< null, logged, when none can be had
      bool fromCache = false;
    };
    /// The prediction of an image set by a model, from the cache when `useCache` and it has one.
    Prediction predict(SharedImageSet& image, std::string modelPath, bool useCache) const;
    /// The cost function of class k (its distance map appended to the owned maps); null for a class without
    /// reference voxels.
    std::unique_ptr<PointDistanceReg> createCostFunctionFromPredictions(int k);
    void buildCostFunctions();
    /// A global search ends in a box around its best point: a local search from there (steps of 1 mm and 1°,
    /// settled to a hundredth) finds the optimum within it. Returns the local run's code.
    int refineLocally(Optimizer const& global, std::vector<double>& x);
    void finishLabelMaps(bool firstBuild);

    SharedImageSet* m_moving;
    SharedImageSet* m_reference;
    SharedImageSet* m_movingPredictions;
    SharedImageSet* m_referencePredictions;
    std::unique_ptr<SharedImageSet> m_ownedMovingPredictions;
    std::unique_ptr<SharedImageSet> m_ownedReferencePredictions;
    bool m_computesPredictions;
    bool m_predictionsExported = false;

    std::vector<std::unique_ptr<TypedImage<float>>> m_distanceMaps;
    std::vector<std::unique_ptr<PointDistanceReg>> m_costFunctions; ///< one per class; null for an empty class
    std::vector<double> m_weights;
    std::unique_ptr<SharedImageSet> m_movingLabelMap;
    std::unique_ptr<SharedImageSet> m_referenceLabelMap;
  };
} // namespace Tarvonix
