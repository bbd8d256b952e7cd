// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmFactory.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/GatedLinear4DImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageSequenceRegistration.h"
#include "Reg/core/LinearGridRegistration.h"
#include "Reg/core/LinearImageRegistration.h"
#include "Reg/core/OtherParametricDeformableRegistration.h"
#include "Reg/core/PolyRigidImageRegistration.h"
#include "Reg/core/TPSImageRegistration.h"
#include "Reg/dense/DeformationVisualizer.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/DisaDemonsRegistration.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/LabelOverlapAlgorithm.h"
#include "Reg/dense/SimulatenousMultiImageDemonsRegistration.h"
#include "Reg/features/DescriptorsRegistrationAlgorithm.h"
#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/features/FitBoundingBoxAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/measures/SimilarityMeasureDotProduct.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"
#include "Reg/measures/SimilarityMeasureML.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"
#include "Reg/motion/ImageBasedGatingAlgorithm.h"
#include "Reg/motion/ImageSetAutoCorrelation.h"
#include "Reg/results/ApplyRegistration.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"
#include "Reg/results/RegistrationResultsIoAlgorithm.h"
#include "Reg/results/ResetLinkedPose.h"
#include "Reg/surfaces/DeformableIcpAlgorithm.h"
#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"
#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"

namespace Tarvonix
{
  // Fills three separate tables: the algorithms of this factory, then the transformation models
  // and the similarity measures through the two helpers at the end. An algorithm row gives the
  // class, a key, a text of menu group and title separated by a semicolon, and attributes, with
  // empty braces for none. The key need not equal the class name: `RegistrationInitAlgorithm` is
  // registered as "RegistrationInit", so a search for the class name alone can miss uses of the
  // key.
  RegAlgorithmFactory::RegAlgorithmFactory()
    : AlgorithmFactory("Reg")
  {
    // The algorithms in the order of the menu table; the rows of classes not built yet are left out.
    registerAlgorithm<ImageRegistration>("ImageRegistration", "Registration;Image Registration", {});
    registerAlgorithm<ImageSequenceRegistration>("ImageSequenceRegistration",
                                                 "Registration;Image Sequence Registration", {});
    // The linear, FFD, TPS and Demons classes are registered twice: here as algorithms in their
    // own right, and in `registerTransformationModels` as models of `ImageRegistration`. The two
    // entries are independent, so dropping or renaming one leaves the other in place.
    registerAlgorithm<LinearImageRegistration>("LinearImageRegistration", "Registration;Linear Image Registration",
                                               AlgorithmAttributes::Advanced);
    registerAlgorithm<FFDImageRegistration>("FFDImageRegistration", "Registration;FFD Image Registration",
                                            AlgorithmAttributes::Advanced);
    registerAlgorithm<TPSImageRegistration>("TPSImageRegistration", "Registration;TPS Image Registration",
                                            AlgorithmAttributes::Advanced);
    registerAlgorithm<DemonsImageRegistration>("DemonsImageRegistration", "Registration;Demons Image Registration",
                                               AlgorithmAttributes::Advanced);
    // The key has "ImageRegistration" at its end where the class has only "Registration", and
    // keeps the class's spelling of the first word. Code that looks the algorithm up must use
    // exactly this string.
    registerAlgorithm<SimulatenousMultiImageDemonsRegistration>(
        "SimulatenousMultiImageDemonsImageRegistration",
        "Registration;Simultaneous Multi-Image Demons Image Registration", {});
    registerAlgorithm<VolumeBasedMeshRegistrationAlgorithm>("VolumeBasedMeshRegistration",
                                                            "Registration;Volume-based Mesh Registration", {});
    registerAlgorithm<DeformableIcpAlgorithm>("DeformableIcpAlgorithm", "Registration;Deformable ICP", {});
    registerAlgorithm<RegistrationInitAlgorithm>("RegistrationInit", "Registration;Initialize Registration",
                                                 AlgorithmAttributes::Advanced);
    registerAlgorithm<FitBoundingBoxAlgorithm>("FitBoundingBox", "Registration;Fit Bounding Box", {});
    // The text before the semicolon is the group, so this row goes under "Deformation" while its
    // neighbours go under "Registration".
    registerAlgorithm<DeformationVisualizer>("DeformationVisualizer", "Deformation;Visualize Deformation",
                                             AlgorithmAttributes::Advanced);
    registerAlgorithm<MeshVolumeRegistrationAlgorithm>("MeshVolumeRegistration",
                                                       "Registration;Mesh Volume Registration", {});
    registerAlgorithm<LabelOverlapAlgorithm>("LabelOverlap", "Registration;Label Overlap", {});
    // The one row with the streaming attribute; the others are either advanced or have none.
    registerAlgorithm<ImageBasedGatingAlgorithm>("ImageBasedGating", "Registration;Image-based Gating",
                                                 AlgorithmAttributes::Streaming);
    registerAlgorithm<ImageSetAutoCorrelation>("ImageSetAutoCorrelation", "Registration;Image Set Auto-Correlation",
                                               {});
    registerAlgorithm<RegistrationResultsAlgorithm>("RegistrationResults", "Registration;Registration Results", {});
    // A class of its own beside `RegistrationResultsAlgorithm` in the row above, and placed in the
    // "IO" group rather than with the registrations.
    registerAlgorithm<RegistrationResultsIoAlgorithm>("RegistrationResultsIo", "IO;Registration Results",
                                                      AlgorithmAttributes::Advanced);
    registerAlgorithm<ApplyRegistration>("ApplyRegistration", "Registration;Apply Registration",
                                         AlgorithmAttributes::Advanced);
    registerAlgorithm<MINDDescriptorAlgorithm>("MINDDescriptor", "Registration;Extract MIND Descriptor", {});
    registerAlgorithm<DescriptorsRegistrationAlgorithm>("DescriptorsRegistration",
                                                        "Registration;Descriptors Registration", {});
    registerAlgorithm<FeatureMapsRegistrationAlgorithm>("FeatureMapsRegistration",
                                                        "Registration;Feature Maps Registration", {});
    registerAlgorithm<ResetLinkedPose>("ResetLinkedPose", "Registration;Reset Linked Pose", {});
    registerAlgorithm<LinearGridRegistration>("LinearGridRegistration", "Registration;Linear Grid Image Registration",
                                              {});
    // Both helpers register through static functions of other classes, not in this object. Those
    // tables are therefore filled as a side effect of constructing the factory, and looking up a
    // model or measure before that would not find these entries.
    registerTransformationModels();
    registerSimilarityMeasures();
  }

  RegAlgorithmFactory::~RegAlgorithmFactory() = default;

  // Ties each enumerator of `ImageRegistration` to the class that implements it and to a display
  // name. The class and the enumerator are matched by hand in each row, so a mix-up would compile
  // and select the wrong model. A class that has no row in the constructor, such as
  // `GreedyDemonsImageRegistration`, is offered by this factory only as a model.
  void RegAlgorithmFactory::registerTransformationModels()
  {
    // In the order of the model table; the models of classes not built yet are left out.
    ImageRegistration::registerTransformationModel<LinearImageRegistration>(ImageRegistration::Linear, "Linear");
    // A separate model from "Linear", with its own class and enumerator, and without an algorithm
    // row in the constructor.
    ImageRegistration::registerTransformationModel<GatedLinear4DImageRegistration>(ImageRegistration::Gated4D,
                                                                                   "Gated4D");
    ImageRegistration::registerTransformationModel<FFDImageRegistration>(ImageRegistration::FFD, "FFD");
    ImageRegistration::registerTransformationModel<TPSImageRegistration>(ImageRegistration::TPS, "TPS");
    // The class name says more than the enumerator here: `Parametric` stands for
    // `OtherParametricDeformableRegistration`, not for the linear, FFD or TPS classes, which have
    // entries of their own.
    ImageRegistration::registerTransformationModel<OtherParametricDeformableRegistration>(ImageRegistration::Parametric,
                                                                                          "Parametric");
    ImageRegistration::registerTransformationModel<DemonsImageRegistration>(ImageRegistration::Demons, "Demons");
    // Has its own enumerator beside `Demons`, so both variants can be chosen side by side.
    ImageRegistration::registerTransformationModel<GreedyDemonsImageRegistration>(ImageRegistration::GreedyDemons,
                                                                                  "Greedy Demons");
    // Built without a label set: as a model the moving set must already carry its poly-rigid deformation.
    ImageRegistration::registerTransformationModel<PolyRigidImageRegistration>(ImageRegistration::PolyRigid,
                                                                               "Poly Rigid");
    // The display name differs from the enumerator, so text shown to a user cannot be turned into
    // `DisaDemons` by comparing spellings.
    ImageRegistration::registerTransformationModel<DisaDemonsRegistration>(ImageRegistration::DisaDemons,
                                                                           "DISA + Demons");
  }

  // An entry is identified by a measure and a device, so one measure can have a CPU and an OpenGL
  // implementation under the same names. An entry may carry two more arguments: a function that
  // creates the measure, used by the learned one, and a test of whether the entry is available,
  // used by mutual information on OpenGL. That entry passes empty braces for the creator to reach
  // the test behind it.
  void RegAlgorithmFactory::registerSimilarityMeasures()
  {
    using Factory = SimilarityMeasureFactory;
    // The long names are held once so that the CPU and OpenGL entries of a measure cannot drift
    // apart in their wording.
    std::string const sad = "Sum of Absolute Differences";
    std::string const ssd = "Sum of Squared Differences";
    std::string const ncc = "Normalized Cross Correlation";
    std::string const mi = "Mutual Information";
    std::string const lncc = "Local Normalized Cross Correlation";
    std::string const lc2 = "Linear Correlation of Linear Combination";
    std::string const ngf = "Normalized Gradient Fields";
    std::string const ssim = "Structural Similarity Measurement";
    // The entries come in pairs, CPU before OpenGL. Enumerator, device and class have to agree
    // within a row: the compiler does not notice a CPU class registered for `Device::GL`.
    Factory::registerSimilarityMeasure<SimilarityMeasureSAD_CPU>(Factory::SAD, Device::CPU, sad, "SAD");
    Factory::registerSimilarityMeasure<SimilarityMeasureSAD_GL>(Factory::SAD, Device::GL, sad, "SAD");
    Factory::registerSimilarityMeasure<SimilarityMeasureSSD_CPU>(Factory::SSD, Device::CPU, ssd, "SSD");
    Factory::registerSimilarityMeasure<SimilarityMeasureSSD_GL>(Factory::SSD, Device::GL, ssd, "SSD");
    Factory::registerSimilarityMeasure<SimilarityMeasureNCC_CPU>(Factory::NCC, Device::CPU, ncc, "NCC");
    Factory::registerSimilarityMeasure<SimilarityMeasureNCC_GL>(Factory::NCC, Device::GL, ncc, "NCC");
    // This entry has no availability test, so mutual information can still be had where the OpenGL
    // entry below is ruled out.
    Factory::registerSimilarityMeasure<SimilarityMeasureMI_CPU>(Factory::MI, Device::CPU, mi, "MI");
    // Without OpenGL 4.3 mutual information has only its CPU entry. Decided once, when the entry is first looked
    // at: asking at load would create an OpenGL context in every process that loads the plugin, also in those that
    // never look (listing algorithms, refusing a command line).
    Factory::registerSimilarityMeasure<SimilarityMeasureMI_GL>(Factory::MI, Device::GL, mi, "MI", {},
                                                               [] { return SimilarityMeasureMI_GL::supportedByHardware(); });
    // Registered without a condition on both devices, unlike the OpenGL entry of mutual
    // information above.
    Factory::registerSimilarityMeasure<SimilarityMeasureLNCC_CPU>(Factory::LNCC, Device::CPU, lncc, "LNCC");
    Factory::registerSimilarityMeasure<SimilarityMeasureLNCC_GL>(Factory::LNCC, Device::GL, lncc, "LNCC");
    Factory::registerSimilarityMeasure<SimilarityMeasureLC2_CPU>(Factory::LC2, Device::CPU, lc2, "LC2");
    // The class is named GPU rather than GL, but it is registered for the same device as the other
    // OpenGL measures.
    Factory::registerSimilarityMeasure<SimilarityMeasureLC2_GPU>(Factory::LC2, Device::GL, lc2, "LC2");
    // Only an OpenGL entry exists for this measure, as for the learned one and the dot product; a
    // request for it on the CPU finds nothing registered here.
    Factory::registerSimilarityMeasure<SimilarityMeasureNGF_GL>(Factory::NGF, Device::GL, ngf, "NGF");
    // The learned measure needs the machine-learning plugin, whose presence is asked at every creation.
    Factory::registerSimilarityMeasure<SimilarityMeasureML>(
        Factory::ML, Device::GL, "Machine Learning", "ML",
        [](SharedImage* image1, SharedImage* image2) -> std::unique_ptr<SimilarityMeasureImpl>
        {
          // Asked inside the creator, not at registration, so the measure is listed even without
          // the plugin, and the order in which the two plugins are loaded does not matter.
          if (!PluginManager::get().pluginInstance("Tarvonix.ML"))
          {
            Log::write(Log::Error, "SimilarityMeasureML",
                       "The machine-learning measure needs the plugin \"Tarvonix.ML\", which is not loaded");
            // The entry exists but its creation can fail, so whoever asks for this measure has to
            // be ready for null. The error line just written is what tells the user why.
            return nullptr;
          }
          // Reached only with the plugin present. The caller owns the measure; the two images are
          // passed on as plain pointers, without ownership.
          return std::make_unique<SimilarityMeasureML>(image1, image2);
        });
    // Both devices again share one description and one short name, so only the device tells the
    // two entries apart.
    Factory::registerSimilarityMeasure<SimilarityMeasureSSIM_CPU>(Factory::SSIM, Device::CPU, ssim, "SSIM");
    Factory::registerSimilarityMeasure<SimilarityMeasureSSIM_GL>(Factory::SSIM, Device::GL, ssim, "SSIM");
    // The long name is written in place, as no second entry shares it. "DP" is the short name, in
    // the same position as "SAD" or "MI" in the rows above.
    Factory::registerSimilarityMeasure<SimilarityMeasureDotProduct>(Factory::DP, Device::GL, "Dot Product", "DP");
  }
} // namespace Tarvonix
