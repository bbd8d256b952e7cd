// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/features/FitBoundingBoxAlgorithm.h"
#include "Reg/measures/LC2Preprocessing.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // The generator's messages carry no category of their own.
    constexpr char const* LogCategory = "";

    /// A GPU image of this layout whose spacing is `spacing` with the given flag.
    std::shared_ptr<GlImage> makeGlImage(PixelType type, Eigen::Vector3i const& size, int channels,
                                         Eigen::Vector3d const& spacing, bool metric)
    {
      auto image = std::make_shared<GlImage>(type, size.x(), size.y(), size.z(), channels, 0, nullptr);
      image->setSpacing(spacing, metric);
      return image;
    }

    /// T: texture coordinates of a grid of physical extent X to millimetres centred on the grid, [diag(X), −X/2].
    Eigen::Matrix4d textureToCentredMillimetres(Eigen::Vector3d const& extentMm)
    {
      Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
      t.topLeftCorner<3, 3>() = extentMm.asDiagonal();
      t.topRightCorner<3, 1>() = -0.5 * extentMm;
      return t;
    }

    /// Pixels of an isotropic grid of spacing s over an extent: ceil(E_k / s) per axis, at least one.
    Eigen::Vector3i resampledSize(Eigen::Vector3d const& extentMm, double spacingMm)
    {
      Eigen::Vector3i size;
      for (int k = 0; k < 3; ++k)
        size[k] = std::max(1, static_cast<int>(std::ceil(extentMm[k] / spacingMm)));
      return size;
    }

    Eigen::Matrix4d homogeneous(Eigen::Matrix3d const& rotation)
    {
      Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
      m.topLeftCorner<3, 3>() = rotation;
      return m;
    }

    /// Writes what a sample was made of as a block "Sample" of `properties`.
    void record(GenerateSimMeasureLearningDataAlgorithm::Sample const& sample, Properties& properties)
    {
      Properties& block = *properties.addSubProperties("Sample");
      block.setParam("frame", sample.frame);
      block.setParam("motion", sample.motionIndex);
      block.setParam("transformRef", sample.transformRef);
      block.setParam("transformMov", sample.transformMov);
      block.setParam("groundTruth", sample.groundTruth);
      if (sample.motion)
      {
        block.setParam("centre", sample.motion->centre);
        block.setParam("translation", sample.motion->translation);
        block.setParam("rotation", sample.motion->rotation);
      }
      if (sample.gridRotation)
      {
        Eigen::Quaterniond const& q = *sample.gridRotation;
        block.setParam("gridRotation", Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
      }
    }
  } // namespace

  /// The samples of one frame: its images and matrices, its similarity input and map, and the box fit of turned
  /// grids, made once for all motions of the frame and released with it.
  class GenerateSimMeasureLearningDataAlgorithm::FrameSampler
  {
  public:
    FrameSampler(GenerateSimMeasureLearningDataAlgorithm& generator, int frame, double spacingMm)
      : m_generator(generator)
      , m_frame(frame)
      , m_spacingMm(spacingMm)
      , m_refImage(generator.m_reference->get(frame))
      , m_movImage(generator.m_moving->get(frame))
      , m_refGl(generator.m_reference->gl(frame))
      , m_movGl(generator.m_moving->gl(frame))
    {
      if (!isReady())
        return;
      m_refW2T = m_refImage->worldToTextureMatrix();
      m_refT2W = m_refImage->textureToWorldMatrix();
      m_movW2T = m_movImage->worldToTextureMatrix();
      // Reference texture coordinates to moving texture coordinates under the input poses.
      m_groundTruth = m_movW2T * m_refT2W;
      prepareSimilarityInput();
      if (m_generator.p_lc2Weight > 0.0)
        prepareSimilarityMap();
      if (m_generator.p_perturbReference)
        m_boxFit = std::make_unique<FitBoundingBoxAlgorithm>(m_refImage);
    }

    bool isReady() const { return m_refImage && m_movImage && m_refGl && m_movGl; }

    /// Motions of this frame: "numberOfPoses" (at least 1), or 1 when nothing would move.
    int motionCount() const
    {
      GenerateSimMeasureLearningDataAlgorithm const& g = m_generator;
      if (g.p_translationRange == 0.0 && g.p_rotationRange == 0.0 && !g.p_perturbReference)
        return 1;
      return std::max(g.p_numberOfPoses.value(), 1);
    }

    /// Renders the sample of motion `index` and appends its value and label image to the outputs; `mask` (may be
    /// null) goes onto the value image.
    void addSample(int index, std::shared_ptr<IntensityMask> const& mask)
    {
      GenerateSimMeasureLearningDataAlgorithm& g = m_generator;
      Sample sample;
      sample.frame = m_frame;
      sample.motionIndex = index;
      sample.groundTruth = m_groundTruth;
      // The grid is placed (and turned) first, then the motion is drawn: the order of the random numbers.
      Grid const grid = placeGrid(sample);
      moveImage(sample);

      ImageDescriptor const& ref = m_refGl->descriptor();
      std::shared_ptr<GlImage> const value =
          makeGlImage(PixelType::Float, grid.size, g.valueOutputChannels(), grid.spacing, ref.isMetric);
      std::shared_ptr<GlImage> const label =
          makeGlImage(g.p_classificationThreshold > 0.0 ? PixelType::UnsignedByte : PixelType::Float, grid.size,
                      g.p_useDisplacementAsLabel ? 3 : 1, grid.spacing, ref.isMetric);
      label->setShiftAndScale(label->descriptor().shift, 1.0);

      GlImage* similarity = nullptr;
      if (m_similarityImage)
      {
        fillSimilarityMap();
        similarity = m_similarityImage->gl();
      }
      g.processVolume(m_refGl, m_movGl, value.get(), sample.transformMov, similarity, label.get(), m_groundTruth,
                      sample.transformRef);

      append(*g.m_valueOutput, value, mask);
      append(*g.m_labelOutput, label, nullptr);
      record(sample, g.m_labelOutput->properties());
      g.m_samples.push_back(std::move(sample));
    }

  private:
    /// The sampling grid of a sample, in pixels and millimetres.
    struct Grid
    {
      Eigen::Vector3i size;
      Eigen::Vector3d spacing;
    };

    /// The reference frame's grid, or the isotropic grid over the reference (turned, for every motion but the first
    /// of a perturbed reference, to cover the box around its content); sets the sample's transformRef and grid
    /// rotation.
    Grid placeGrid(Sample& sample)
    {
      GenerateSimMeasureLearningDataAlgorithm& g = m_generator;
      bool const turned = sample.motionIndex >= 1 && g.p_perturbReference;
      Eigen::Matrix4d newRef = m_refImage->matrix();
      if (turned)
      {
        sample.gridRotation = g.m_draws.rotation();
        newRef = homogeneous(sample.gridRotation->toRotationMatrix()) * newRef;
      }
      ImageDescriptor const& ref = m_refGl->descriptor();
      if (m_spacingMm <= 0.0)
        return {ref.size(), ref.spacing};

      Eigen::Vector3d extent = ref.extent();
      Eigen::Matrix4d boxPose = Eigen::Matrix4d::Identity();
      if (turned)
      {
        // The reference's content in the turned grid's millimetres: P centres its box, E is its size.
        boxPose = g.m_reference->matrix() * newRef.inverse();
        m_boxFit->computeOuterBoundingBox(boxPose, extent);
      }
      Grid const grid{resampledSize(extent, m_spacingMm), Eigen::Vector3d::Constant(m_spacingMm)};
      Eigen::Vector3d const gridExtent = grid.size.cast<double>().cwiseProduct(grid.spacing);
      sample.transformRef = m_refW2T * newRef.inverse() * boxPose.inverse() * textureToCentredMillimetres(gridExtent);
      return grid;
    }

    /// Draws the sample's motion (none for the identity sample) and sets its transformMov; the similarity set moves
    /// with the moving image.
    void moveImage(Sample& sample)
    {
      GenerateSimMeasureLearningDataAlgorithm& g = m_generator;
      if (sample.motionIndex == 0 && g.p_includeIdentity)
      {
        sample.transformMov = m_groundTruth;
        return;
      }
      sample.motion = g.m_draws.motion(m_refImage->descriptor().extent(), g.p_translationRange, g.p_rotationRange);
      Eigen::Matrix4d const motion = sample.motion->matrix();
      sample.transformMov = m_movW2T * motion * m_refT2W;
      if (m_similaritySet)
        m_similaritySet->setMatrix(m_movImage->matrix() * motion);
    }

    /// The LC2-preprocessed moving frame, which feeds the LC2 map and, with "gradientOut", the gradient channel.
    void prepareSimilarityInput()
    {
      GenerateSimMeasureLearningDataAlgorithm const& g = m_generator;
      if (g.p_gradientOut && g.p_useLNCC)
        Log::write(Log::Warning, LogCategory, "Incompatible settings; can not use LNCC with gradient out");
      if (g.p_useLNCC || (g.p_lc2Weight <= 0.0 && !g.p_gradientOut))
        return;
      SharedImageSet single(g.m_moving->getShared(m_frame));
      LC2Preprocessing preprocessing(&single);
      preprocessing.compute();
      m_similaritySet = preprocessing.output();
      if (g.p_gradientOut && m_similaritySet)
        if (GlImage* preprocessed = m_similaritySet->gl(-1))
          m_movGl = preprocessed;
    }

    /// The map's image (on the reference grid), transformer and measure; LNCC measures against a copy of the moving
    /// frame, LC2 against its preprocessed form, without which the frame has no map.
    void prepareSimilarityMap()
    {
      GenerateSimMeasureLearningDataAlgorithm const& g = m_generator;
      if (g.p_useLNCC)
        m_similaritySet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(m_movImage->clone()));
      else if (!m_similaritySet)
      {
        Log::write(Log::Warning, LogCategory,
                   "The LC2 preprocessing of frame {} gave no image; its samples have no similarity map", m_frame);
        return;
      }
      ImageDescriptor const& ref = m_refGl->descriptor();
      m_similarityImage =
          std::make_shared<SharedImage>(makeGlImage(PixelType::Float, ref.size(), 1, Eigen::Vector3d::Ones(), false));
      SharedImage* const moved = m_similaritySet->get(-1);
      m_transformer = std::make_unique<ImageTransformer>(m_refImage, moved);
      if (g.p_useLNCC)
      {
        m_lncc = std::make_unique<SimilarityMeasureLNCC_GL>(m_refImage, moved);
        m_lncc->setPatchSize(g.p_lc2PatchSize, 1, 1);
      }
      else
      {
        m_lc2 = std::make_unique<SimilarityMeasureLC2_GPU>(m_refImage, moved);
        m_lc2->setPatchSize(g.p_lc2PatchSize);
      }
    }

    /// The per-pixel map of the reference against the moved similarity image.
    void fillSimilarityMap()
    {
      if (m_lncc)
        m_lncc->compute(m_transformer.get(), nullptr, m_similarityImage.get());
      else if (m_lc2)
        m_lc2->compute(m_transformer.get(), nullptr, m_similarityImage.get());
    }

    /// Appends a rendered image to `set`, with `mask` when given, and brings its CPU copy up to date.
    static void append(SharedImageSet& set, std::shared_ptr<GlImage> const& rendered,
                       std::shared_ptr<IntensityMask> const& mask)
    {
      auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(rendered));
      if (mask)
        image->setMask(mask);
      set.add(image);
      image->syncMem();
    }

    GenerateSimMeasureLearningDataAlgorithm& m_generator;
    int m_frame;
    double m_spacingMm;
    SharedImage* m_refImage;
    SharedImage* m_movImage;
    GlImage* m_refGl;
    GlImage* m_movGl;
    Eigen::Matrix4d m_refW2T = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_refT2W = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_movW2T = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_groundTruth = Eigen::Matrix4d::Identity();
    // The preprocessed moving frame (LC2) or a copy of it (LNCC), moved with each motion for the similarity map.
    std::unique_ptr<SharedImageSet> m_similaritySet;
    std::shared_ptr<SharedImage> m_similarityImage;
    std::unique_ptr<ImageTransformer> m_transformer;
    std::unique_ptr<SimilarityMeasureLC2_GPU> m_lc2;
    std::unique_ptr<SimilarityMeasureLNCC_GL> m_lncc;
    std::unique_ptr<FitBoundingBoxAlgorithm> m_boxFit;
  };

  GenerateSimMeasureLearningDataAlgorithm::GenerateSimMeasureLearningDataAlgorithm()
  {
    for (ParameterBase* twoSetOnly : std::initializer_list<ParameterBase*>{
             &p_numberOfPoses, &p_translationRange, &p_rotationRange, &p_includeIdentity, &p_classificationThreshold,
             &p_lc2Weight, &p_lc2PatchSize, &p_useLNCC, &p_extentFactor, &p_resampleSpacing, &p_perturbReference,
             &p_useDisplacementAsLabel})
      unregisterParameter(twoSetOnly);
    configureDefaults();
  }

  GenerateSimMeasureLearningDataAlgorithm::GenerateSimMeasureLearningDataAlgorithm(SharedImageSet& reference,
                                                                                   SharedImageSet& moving)
    : m_reference(&reference)
    , m_moving(&moving)
    , m_featureOnly(false)
  {
    configureDefaults();
  }

  GenerateSimMeasureLearningDataAlgorithm::~GenerateSimMeasureLearningDataAlgorithm() = default;

  bool GenerateSimMeasureLearningDataAlgorithm::createCompatible(DataList const& data, Algorithm** output)
  {
    if (data.size() != 2)
      return false;
    std::vector<SharedImageSet*> sets = data.getImages(Data::ImageSet3D);
    if (sets.empty())
      sets = data.getImages(Data::Image3D);
    if (sets.size() != 2 || sets[0]->size() != sets[1]->size())
      return false;
    for (SharedImageSet const* set : sets)
      if (!set->get(0) || set->get(0)->descriptor().channels != 1)
        return false;
    if (output)
      *output = new GenerateSimMeasureLearningDataAlgorithm(*sets[0], *sets[1]);
    return true;
  }

  double GenerateSimMeasureLearningDataAlgorithm::resampleSpacing() const
  {
    if (p_resampleSpacing >= 0.0)
      return p_resampleSpacing;
    Log::write(Log::Warning, LogCategory, "resampleSpacing {} is negative; sampling on the reference grid",
               p_resampleSpacing.value());
    return 0.0;
  }

  std::optional<int> GenerateSimMeasureLearningDataAlgorithm::checkedFrameCount()
  {
    int const frames = m_reference->size();
    if (m_moving->size() == frames)
      return frames;
    Log::write(Log::Error, LogCategory,
               "The reference set has {} frames and the moving set {}; learning data needs one moving frame per "
               "reference frame",
               frames, m_moving->size());
    setStatus(InvalidInput);
    return std::nullopt;
  }

  void GenerateSimMeasureLearningDataAlgorithm::compute()
  {
    if (m_featureOnly || !m_reference || !m_moving)
      return;
    setStatus(Success);
    double const spacingMm = resampleSpacing();
    if (p_perturbReference && spacingMm <= 0.0)
    {
      Log::write(Log::Warning, LogCategory, "Reference perturbation only works with resampling also enabled");
      p_perturbReference = false;
    }
    m_valueOutput.reset();
    m_labelOutput.reset();
    m_samples.clear();
    std::optional<int> const frames = checkedFrameCount();
    if (!frames)
      return;
    m_valueOutput = std::make_unique<SharedImageSet>();
    m_valueOutput->setName("Values");
    m_labelOutput = std::make_unique<SharedImageSet>();
    m_labelOutput->setName("Labels");

    bool const ultrasound = m_reference->modality() == Data::Ultrasound || m_moving->modality() == Data::Ultrasound;
    auto const mask = ultrasound ? std::make_shared<IntensityMask>(PixelType::UnsignedByte, 0.0) : nullptr;
    for (int frame = 0; frame < *frames; ++frame)
    {
      FrameSampler sampler(*this, frame, spacingMm);
      if (!sampler.isReady())
      {
        Log::write(Log::Error, LogCategory, "Frame {} of the reference or the moving set has no GPU image", frame);
        setStatus(Error);
        return;
      }
      for (int motion = 0, n = sampler.motionCount(); motion < n; ++motion)
        sampler.addSample(motion, mask);
    }
  }

  OwningDataList GenerateSimMeasureLearningDataAlgorithm::takeOutput()
  {
    OwningDataList list;
    list.add(std::move(m_valueOutput));
    list.add(std::move(m_labelOutput));
    return list;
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
      if (p_classificationThreshold > 0.0)
        text += "#define CLASSIFICATION\n";
      if (p_useDisplacementAsLabel)
        text += "#define USE_DISPLACEMENTS_AS_LABELS\n";
    }
    else
      text += "#define IMAGES_ONLY\n";
    // The samplers' kinds: the shader serves 2-D and 3-D images.
    if (refImg.descriptor().slices > 1)
      text += "#define REF_3D\n";
    if (movImg.descriptor().slices > 1)
      text += "#define MOV_3D\n";
    // A moving image with a gradient channel (the LC2-preprocessed form) gives channel 2 directly.
    if (movImg.descriptor().channels >= 2)
      text += "#define MOV_GRADIENT\n";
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
        m_program->setArgument("simWeight", static_cast<float>(p_lc2Weight.value()));
      }
      m_program->setArgument("groundTruth", groundTruth);
      Eigen::Vector3d const extent = refImg->descriptor().extent() * p_extentFactor.value();
      m_program->setArgument("extent", extent);
      if (p_classificationThreshold > 0.0)
        m_program->setArgument("classThreshold", static_cast<float>(p_classificationThreshold.value()));
      targets.push_back(&labelOut->texture());
    }
    m_program->compute(targets, {});
    m_program->unbindImages(true);
  }
} // namespace Tarvonix
