// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/GlPolyRigidDeformation.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/CropLabelMapAlgorithm.h"
#include "TarvonixLib/processing/DistanceTransform.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    constexpr std::string_view g_polyRigidCategory = "GlPolyRigidDeformation";
    constexpr char const* g_includeName = "TarvonixReg/PolyRigidDefDistVol.glh";
    constexpr char const* g_cacheShader = "TarvonixReg/ComputePolyRigidDefDistVol.frag";

    /// Matrix lists are stored as 16 numbers per matrix, column by column.
    std::vector<double> flattened(std::vector<Eigen::Matrix4d> const& matrices)
    {
      // Each matrix takes 16 consecutive values in Eigen's default column-major order, so its
      // translation is at positions 12 to 14 of its block. readMatrices relies on the same order.
      std::vector<double> values;
      values.reserve(matrices.size() * 16);
      for (Eigen::Matrix4d const& m : matrices)
        values.insert(values.end(), m.data(), m.data() + 16);
      return values;
    }

    // Returns true only when the key exists and its length is a multiple of 16: 32 numbers give
    // two matrices, 20 are rejected, an empty list gives none. On false, `matrices` keeps its
    // previous content, so a missing key in configure leaves the member as it was.
    bool readMatrices(Properties const& properties, char const* key, std::vector<Eigen::Matrix4d>& matrices)
    {
      std::vector<double> values;
      if (!properties.param(key, values))
        return false;
      if (values.size() % 16 != 0)
      {
        Log::write(Log::Error, g_polyRigidCategory, "\"{}\" holds {} numbers, not 16 per matrix", key, values.size());
        return false;
      }
      matrices.resize(values.size() / 16);
      // The map only views `values`; the assignment copies the numbers, so nothing points into the
      // local vector after the return.
      for (std::size_t i = 0; i < matrices.size(); ++i)
        matrices[i] = Eigen::Map<Eigen::Matrix4d const>(values.data() + 16 * i);
      return true;
    }

    // Applies a 4x4 matrix to a point and divides by the homogeneous coordinate, which is 1 for a
    // rigid or affine matrix.
    Eigen::Vector3d transformed(Eigen::Matrix4d const& m, Eigen::Vector3d const& p)
    {
      Eigen::Vector4d const h = m * p.homogeneous();
      return h.head<3>() / h[3];
    }

    /// One float distance volume per frame of `labels` (unsigned 8-bit masks), on the frame's grid and pose.
    std::unique_ptr<SharedImageSet> computeDistanceVolumes(SharedImageSet const* labels)
    {
      // Null labels give null volumes, which adoptDistanceVolumes later reports as an error, so
      // the delegating constructors need no check of their own.
      if (!labels)
        return nullptr;
      auto volumes = std::make_unique<SharedImageSet>();
      volumes->setName(labels->name() + " distances");
      for (int j = 0; j < labels->size(); ++j)
      {
        auto const* mask = dynamic_cast<TypedImage<unsigned char> const*>(labels->mem(j));
        // The cast yields null for another pixel type and equally for a null image, so both end in
        // the same message.
        if (!mask)
        {
          Log::write(Log::Error, g_polyRigidCategory, "Label frame {} is not an unsigned 8-bit mask", j);
          continue;
        }
        // Millimetres, negative inside (the depth), so that a point deep inside one segment follows it even where
        // another segment's mask reaches after the segments moved.
        if (std::unique_ptr<TypedImage<float>> distance = DistanceTransform::computeChamfer(*mask, false, true, 0))
        {
          auto frame = std::make_shared<SharedImage>(std::move(distance));
          // The distance image is computed from the mask's grid alone; the frame's pose has to be
          // carried over because setIncludeArguments derives each volume's world-to-texture matrix
          // from it.
          frame->setMatrix(labels->matrix(j));
          volumes->add(std::move(frame));
        }
      }
      for (int j = 0; j < volumes->size(); ++j)
        volumes->get(j)->setDirtyMem();
      return volumes;
    }

    // Returns null when there is already more than one frame (or none); the constructors read null
    // as "use the caller's set as it is".
    std::unique_ptr<SharedImageSet> splitSingleLabelMap(SharedImageSet& labels)
    {
      return labels.size() == 1 ? labelToMultiLabel(labels) : nullptr;
    }
  } // namespace

  // Turns a label map into a set with one binary mask frame per label. The result is a new set
  // that belongs to the caller.
  std::unique_ptr<SharedImageSet> labelToMultiLabel(SharedImageSet& labelMap)
  {
    CropLabelMapAlgorithm crop(&labelMap);
    crop.p_oneFramePerLabel = true;
    crop.p_binaryMasks = true;
    crop.p_label = 0;
    crop.compute();
    return crop.takeOutput().extractFirstImage(0, 0);
  }

  // The constructor to which the others finally delegate. It takes over the distance volumes but
  // only keeps pointers to the reference and the labels, so both have to outlive the deformation
  // unless a delegating constructor stores the labels in m_ownedLabelSet.
  GlPolyRigidDeformation::GlPolyRigidDeformation(std::unique_ptr<SharedImageSet> distanceVolumes,
                                                 SharedImageSet const& reference, SharedImageSet* labels)
    : ParametricDeformation(g_includeName)
    , m_referenceSet(&reference)
    , m_distanceVolumes(std::move(distanceVolumes))
    , m_labelSet(labels)
  {
    adoptDistanceVolumes();
    createCaches();
  }

  GlPolyRigidDeformation::GlPolyRigidDeformation(std::unique_ptr<SharedImageSet> distanceVolumes,
                                                 SharedImageSet const& reference,
                                                 std::unique_ptr<SharedImageSet> labels)
    : GlPolyRigidDeformation(std::move(distanceVolumes), reference, labels.get())
  {
    // Moving the unique_ptr leaves the set at its address, so the raw m_labelSet taken from
    // `labels.get()` during delegation stays valid.
    m_ownedLabelSet = std::move(labels);
  }

  // A single-frame label map is split into one mask per label first. The split has to exist before
  // the distance volumes are computed and must be kept afterwards, hence the detour through a
  // constructor that receives it as an argument.
  GlPolyRigidDeformation::GlPolyRigidDeformation(SharedImageSet& labels, SharedImageSet const& reference)
    : GlPolyRigidDeformation(reference, labels, splitSingleLabelMap(labels))
  {
  }

  GlPolyRigidDeformation::GlPolyRigidDeformation(SharedImageSet const& reference, SharedImageSet& labels,
                                                 std::unique_ptr<SharedImageSet> split)
    : GlPolyRigidDeformation(computeDistanceVolumes(split ? split.get() : &labels), reference,
                             split ? split.get() : &labels)
  {
    // When a split was made, m_labelSet points to it, so setParameters moves the split masks and
    // not the caller's label map.
    m_ownedLabelSet = std::move(split);
  }

  // Unlike the overload taking a reference, this one never splits: a single frame stays one
  // segment. Null labels leave the deformation without distance volumes.
  GlPolyRigidDeformation::GlPolyRigidDeformation(SharedImageSet* labels, SharedImageSet const& reference)
    : GlPolyRigidDeformation(computeDistanceVolumes(labels), reference, labels)
  {
  }

  // A copy starts in the default modes, without label set, program or connections, with dirty caches.
  GlPolyRigidDeformation::GlPolyRigidDeformation(GlPolyRigidDeformation const& other)
    : ParametricDeformation(other)
    , SignalReceiver()
    , currentSegmentMatrices(other.currentSegmentMatrices)
    , initialSegmentMatrices(other.initialSegmentMatrices)
    , convergenceFallbackMode(other.convergenceFallbackMode)
    , distanceExponential(other.distanceExponential)
    , m_referenceSet(other.m_referenceSet)
    , m_distanceVolumes(other.m_distanceVolumes ? other.m_distanceVolumes->clone() : nullptr)
  {
    // Clones each cache rather than sharing the pointer, because recomputeDeformation writes into
    // the fields and two deformations would otherwise overwrite each other. The clone of a
    // GlDenseDeformation has that same type, which is what the static_cast relies on.
    auto const copyOf = [](std::shared_ptr<GlDenseDeformation> const& cache) -> std::shared_ptr<GlDenseDeformation>
    {
      if (!cache)
        return nullptr;
      return std::shared_ptr<GlDenseDeformation>(static_cast<GlDenseDeformation*>(cache->clone().release()));
    };
    primaryCache = copyOf(other.primaryCache);
    secondaryCache = copyOf(other.secondaryCache);
  }

  GlPolyRigidDeformation::~GlPolyRigidDeformation()
  {
    // The connection to the distance volumes goes first (SignalReceiver would cut it later, after the volumes).
    disconnectAll();
  }

  void GlPolyRigidDeformation::adoptDistanceVolumes()
  {
    // An empty set becomes null here, so the other methods only have to test the pointer.
    if (m_distanceVolumes && m_distanceVolumes->empty())
      m_distanceVolumes.reset();
    if (m_distanceVolumes && m_distanceVolumes->size() > maxDistanceVolumes)
    {
      Log::write(Log::Error, g_polyRigidCategory,
                 "{} distance volumes are more than the {} a shader can sample besides its images; the deformation "
                 "is not usable",
                 m_distanceVolumes->size(), maxDistanceVolumes);
      m_distanceVolumes.reset();
      return;
    }
    if (!m_distanceVolumes)
    {
      Log::write(Log::Error, "", "Trying to use a GlPolyRigidDeformation without distance maps");
      return;
    }
    // Moving a distance volume (with its segment's label frame) changes the displacement the caches hold.
    auto const markDirty = [this](Data const*) { m_cacheDirty = true; };
    // The handler only sets a flag; the GPU work waits until setIncludeArguments next binds the
    // deformation, so many moves in a row cost one recomputation.
    m_distanceVolumes->signalTransformationChanged.connect(this, markDirty);
    m_distanceVolumes->signalChanged.connect(this, markDirty);
  }

  void GlPolyRigidDeformation::createCaches()
  {
    // Without a valid reference frame both caches stay null, and recomputeDeformation then returns
    // without computing.
    SharedImage const* reference = m_referenceSet ? m_referenceSet->get(-1) : nullptr;
    if (!reference || !reference->descriptor().isValid())
      return;
    // Half the samples over 1.25 times the reference box: the spacing grows by 2.5, not 2.
    ImageDescriptor d = reference->descriptor();
    d.pixelType = PixelType::HalfFloat;
    // For example, 256 samples of 1 mm (256 mm) become 128 samples of 2.5 mm (320 mm). The lower
    // bound of 1 keeps the single slice of a 2D reference, where 1 / 2 would give 0.
    d.width = std::max(1, d.width / 2);
    d.height = std::max(1, d.height / 2);
    d.slices = std::max(1, d.slices / 2);
    // Three channels hold one displacement vector per sample. Shift and scale are reset below
    // because the reference's own intensity mapping must not alter these vectors.
    d.channels = 3;
    d.spacing *= 2.5;
    d.shift = 0.0;
    d.scale = 1.0;
    primaryCache = std::make_shared<GlDenseDeformation>(d, m_referenceSet->matrix());
    secondaryCache = std::make_shared<GlDenseDeformation>(d, m_referenceSet->matrix());
  }

  std::unique_ptr<Deformation> GlPolyRigidDeformation::clone() const
  {
    return std::unique_ptr<Deformation>(new GlPolyRigidDeformation(*this));
  }

  Eigen::Vector3d GlPolyRigidDeformation::displacement(Eigen::Vector3d const& /*world*/) const
  {
    Log::write(Log::Warning, g_polyRigidCategory, "Unsupported CPU displacement called");
    return Eigen::Vector3d::Zero();
  }

  // Estimates where a point goes, on the CPU and without the distance volumes. Each segment's
  // pull-back displacement is averaged by inverse distance to the segment's initial centre and
  // then subtracted. A single segment moved by +10 in x gives `before - world` = -10, so the point
  // moves by +10.
  Eigen::Vector3d GlPolyRigidDeformation::displacePoint(Eigen::Vector3d const& world) const
  {
    // The two lists can differ in length, as configure reads them independently; only segments
    // present in both count, and with none the point is returned unchanged.
    std::size_t const count = std::min(initialSegmentMatrices.size(), currentSegmentMatrices.size());
    if (count == 0)
      return world;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double weights = 0.0;
    for (std::size_t i = 0; i < count; ++i)
    {
      Eigen::Matrix4d const& initial = initialSegmentMatrices[i];
      Eigen::Vector3d const centre = initial.block<3, 1>(0, 3);
      Eigen::Vector3d const before = transformed(initial * currentSegmentMatrices[i].inverse(), world);
      // The small constant keeps the weight finite at a centre, where it is 10000. Centres 10 and
      // 30 away weigh about 0.1 and 0.033, so they contribute 75% and 25%.
      double const w = 1.0 / ((world - centre).norm() + 0.0001);
      sum += w * (before - world);
      weights += w;
    }
    return world - sum / weights;
  }

  bool GlPolyRigidDeformation::isIdentity() const
  {
    // An exact comparison of all coefficients: the smallest rounding difference, or lists of
    // different length, counts as a deformation. Two empty lists are an identity.
    return initialSegmentMatrices == currentSegmentMatrices;
  }

  void GlPolyRigidDeformation::setIdentity()
  {
    // The segments stay where they are and their current poses become the new rest poses, so the
    // motion reported by `parameters` starts from zero again.
    initialSegmentMatrices = currentSegmentMatrices;
    notifyChanged(1);
  }

  int GlPolyRigidDeformation::dimension() const
  {
    // Index -1 is the focused frame. Without distance volumes the dimension is 0.
    SharedImage const* volume = m_distanceVolumes ? m_distanceVolumes->get(-1) : nullptr;
    return volume ? volume->descriptor().dimension() : 0;
  }

  GL::AbstractInclude::Substitution GlPolyRigidDeformation::includeCodeSubstitution() const
  {
    // The returned function captures `this`, so it must not be called after the deformation is
    // gone.
    return [this](std::string const& text) -> std::string
    {
      if (!m_distanceVolumes)
        return {};
      // The number of volumes is compiled into the shader text as a constant, so a program built
      // for one count does not fit a deformation with another.
      std::string header = "#define IMAGE_DEFORM_NUM " + std::to_string(m_distanceVolumes->size()) + "\n";
      SharedImage const* reference = m_referenceSet ? m_referenceSet->get(-1) : nullptr;
      if (reference && reference->descriptor().dimension() == 3)
        header += "#define IMAGE_DEFORM_3D\n";
      Substitution const common = ParametricDeformation::includeCodeSubstitution();
      return header + (common ? common(text) : text);
    };
  }

  std::optional<std::string> GlPolyRigidDeformation::source() const
  {
    // Without distance volumes there is nothing to sample: no GPU form, so that no program takes an empty include.
    if (!m_distanceVolumes)
      return std::nullopt;
    return ParametricDeformation::source();
  }

  // Returns the number of distance volumes bound, or 0 when nothing was set. All volumes are
  // checked for a GPU copy before the first argument is written, so a missing copy does not leave
  // the program half configured.
  int GlPolyRigidDeformation::setIncludeArguments(GL::Program& program, SharedImage const* image,
                                                  std::string const& prefix) const
  {
    if (!image || !m_distanceVolumes)
      return 0;
    if (m_cacheDirty)
    {
      // recomputeDeformation enables and disables a program of its own, so the caller's program is
      // released first and enabled again only if it was enabled on entry.
      bool const wasEnabled = program.isEnabled();
      program.disable();
      recomputeDeformation();
      if (wasEnabled)
        program.enable();
    }

    int const volumes = m_distanceVolumes->size();
    std::vector<Eigen::Matrix4f> distanceMatrices;
    std::vector<Eigen::Vector3f> extents;
    std::vector<GL::Texture const*> textures;
    for (int i = 0; i < volumes; ++i)
    {
      SharedImage const& volume = *m_distanceVolumes->get(i);
      GlImage const* gpu = volume.gl();
      if (!gpu)
      {
        Log::write(Log::Error, g_polyRigidCategory, "Distance volume {} has no GPU copy", i);
        return 0;
      }
      distanceMatrices.push_back(volume.worldToTextureMatrix().cast<float>());
      extents.push_back(volume.descriptor().extent().cast<float>());
      textures.push_back(&gpu->texture());
    }

    Deformation::setIncludeArguments(program, image, prefix);
    program.setArgument(prefix + "ConvergenceFallbackMode", convergenceFallbackMode);
    program.setArgument(prefix + "DistanceExponential", distanceExponential);
    if (std::size_t const k = initialSegmentMatrices.size(); k > 0)
    {
      // The include holds one matrix per distance volume.
      auto const upTo = [volumes](std::vector<Eigen::Matrix4d> const& matrices)
      {
        return std::vector<Eigen::Matrix4d>(matrices.begin(),
                                            matrices.begin() + std::min<std::ptrdiff_t>(volumes, std::ssize(matrices)));
      };
      program.setArgument(prefix + "SegmentMats", upTo(currentSegmentMatrices));
      program.setArgument(prefix + "SegmentInitialMats", upTo(initialSegmentMatrices));
      program.setArgument(prefix + "NumberOfRigidSegments", static_cast<int>(k));
    }
    // Sphere mode ignores the configured inversionSteps and uses a fixed 50.
    program.setArgument(prefix + "InversionSteps", m_sphereMode ? 50 : inversionSteps);
    program.setArgument(prefix + "RelaxationStepLength", 5);
    program.setArgument(prefix + "SphereMode", m_sphereMode);
    program.setArgument(prefix + "Mode", static_cast<int>(m_mode));
    program.setArgument(prefix + "DistMat", distanceMatrices);
    program.setArgument(prefix + "DistExt", extents);
    program.setArgument(prefix + "DistVol", textures);
    // Texture coordinates inside the image run from 0 to 1, so (-1, -1, -1) is a world point
    // certain to lie outside it. For an unrotated image spanning 0 to 100 mm on each axis it is
    // (-100, -100, -100).
    program.setArgument(prefix + "OutsideValue",
                        transformed(image->textureToWorldMatrix(), Eigen::Vector3d(-1, -1, -1)));
    return volumes;
  }

  void GlPolyRigidDeformation::recomputeDeformation() const
  {
    if (!m_cacheDirty)
      return;
    // Must be cleared before the call to setIncludeArguments below: that method calls back into
    // this one while the flag is set, and the two would recurse without end.
    m_cacheDirty = false;
    if (!primaryCache || !secondaryCache)
      return;
    GlImage* primary = primaryCache->displacementField().gl();
    GlImage* secondary = secondaryCache->displacementField().gl();
    if (!primary || !secondary)
    {
      Log::write(Log::Error, g_polyRigidCategory, "The displacement caches have no GPU copy");
      return;
    }
    if (!m_cacheProgram)
    {
      // Built at first use, once the include is in: the shader calls the include's functions.
      m_cacheProgram = std::make_unique<GL::ImageProgram>(g_cacheShader, std::string(), false,
                                                          GL::ImageProgram::TexCoordMode::Target,
                                                          GL::Program::Compilation::OnNextUse);
      m_cacheProgram->addAbstractIncludeDefinition(*this, GL::Program::Compilation::OnNextUse);
    }
    m_cacheProgram->enable();
    setIncludeArguments(*m_cacheProgram, &primaryCache->displacementField(), Deformation::defaultPrefix());
    // One pass fills both fields as its two render targets, which works because createCaches gives
    // them the same descriptor.
    m_cacheProgram->compute({&primary->texture(), &secondary->texture()});
    m_cacheProgram->unbindImages();
    m_cacheProgram->disable();
    // The new values were written on the GPU, hence the Gl flag; computeDistanceVolumes, which
    // fills images in memory, uses setDirtyMem instead.
    primaryCache->displacementField().setDirtyGl();
    secondaryCache->displacementField().setDirtyGl();
    primaryCache->setChanged();
    secondaryCache->setChanged();
    // Emitted last, so that receivers find both caches already up to date.
    cacheUpdated.emitSignal();
  }

  // Segments beyond the configured list use the default flags, so a short or empty list is valid.
  GlPolyRigidDeformation::RigidSegmentParameters const& GlPolyRigidDeformation::flagsOf(std::size_t segment) const
  {
    return segment < m_segmentParameters.size() ? m_segmentParameters[segment] : m_defaultSegmentParameters;
  }

  // Counts over the initial matrices, so it reports no segment parameters until these are set.
  // Three segments of six parameters plus the distance exponential make 19.
  int GlPolyRigidDeformation::numberOfParameters() const
  {
    int count = m_useDistanceExponentialAsParam ? 1 : 0;
    for (std::size_t i = 0; i < initialSegmentMatrices.size(); ++i)
      count += flagsOf(i).count();
    return count;
  }

  // Expects the optional distance exponential, then for each segment x, y and, where enabled, z
  // and the three rotations. A vector of the wrong length is logged and leaves exponential and
  // matrices untouched. `parameters` writes the same layout, so both must be changed together.
  void GlPolyRigidDeformation::setParameters(std::vector<double> const& p)
  {
    std::size_t const k = initialSegmentMatrices.size();
    if (k != m_segmentParameters.size())
    {
      Log::write(Log::Warning, g_polyRigidCategory,
                 "Number of rigid segments ({}) does not match number of parameter configurations ({})", k,
                 m_segmentParameters.size());
      // The loop below indexes this list directly, so it needs exactly one entry per segment:
      // missing ones take the default flags, surplus ones are dropped.
      m_segmentParameters.resize(k, m_defaultSegmentParameters);
    }
    if (static_cast<int>(p.size()) != numberOfParameters())
    {
      Log::write(Log::Error, g_polyRigidCategory,
                 "Number of passed parameters does not match configured parameter set");
      return;
    }

    std::size_t at = 0;
    if (m_useDistanceExponentialAsParam)
      distanceExponential = static_cast<float>(p[at++]);
    currentSegmentMatrices.resize(k, Eigen::Matrix4d::Identity());
    for (std::size_t j = 0; j < k; ++j)
    {
      RigidSegmentParameters const& f = m_segmentParameters[j];
      // The x and y translations have no flag and are always read. A component that is switched
      // off stays 0, meaning no motion from the initial pose, not its previous value.
      Eigen::Vector3d t(p[at], p[at + 1], 0.0);
      at += 2;
      if (f.translateZ)
        t.z() = p[at++];
      Eigen::Vector3d r = Eigen::Vector3d::Zero();
      // Rotation parameters are twice the Euler angle: a value of 10 rotates by 5, and
      // `parameters` doubles it again to report 10.
      if (f.rotateX)
        r.x() = 0.5 * p[at++];
      if (f.rotateY)
        r.y() = 0.5 * p[at++];
      if (f.rotateZ)
        r.z() = 0.5 * p[at++];
      // The motion is multiplied from the left, so it acts in world space on the segment's initial
      // pose and never accumulates over calls: the same vector gives the same matrices each time.
      currentSegmentMatrices[j] = Pose::eulerToMat(t, r) * initialSegmentMatrices[j];
    }

    // The label frames follow the segments only when there is exactly one frame per segment.
    if (m_labelSet && m_labelSet->size() == static_cast<int>(currentSegmentMatrices.size()))
    {
      // Read before the scoped block below changes it. Receivers get one signal for the whole
      // update instead of one per frame, and none if the caller had blocked the signal. The block
      // has to end before the emission, hence the inner braces.
      bool const wasBlocked = m_labelSet->signalTransformationChanged.isBlocked();
      {
        ScopedSignalBlock const block(m_labelSet->signalTransformationChanged);
        for (std::size_t i = 0; i < currentSegmentMatrices.size(); ++i)
          m_labelSet->setMatrixToWorld(currentSegmentMatrices[i], static_cast<int>(i), false);
      }
      if (!wasBlocked)
        m_labelSet->signalTransformationChanged.emitSignal(m_labelSet);
    }
    notifyChanged(1);
  }

  void GlPolyRigidDeformation::parameters(std::vector<double>& values) const
  {
    values.clear();
    std::size_t const k = initialSegmentMatrices.size();
    // Flags configured for more segments than there are initial matrices leave `values` empty;
    // fewer flags are fine, as flagsOf fills in the default.
    if (k < m_segmentParameters.size())
    {
      Log::write(Log::Error, g_polyRigidCategory, "Use setInitialSegmentMatrices before querying parameters");
      return;
    }
    if (m_useDistanceExponentialAsParam)
      values.push_back(distanceExponential);
    for (std::size_t i = 0; i < k; ++i)
    {
      // Every segment reports its motion, so that setting the reported vector back changes nothing.
      Eigen::Matrix4d const current =
          i < currentSegmentMatrices.size() ? currentSegmentMatrices[i] : initialSegmentMatrices[i];
      Eigen::Vector3d t, r;
      // Undoes the product in setParameters: current times inverse initial leaves just the motion,
      // from which translation and angles are read.
      Pose::matToEuler(current * initialSegmentMatrices[i].inverse(), t, r);
      RigidSegmentParameters const& f = flagsOf(i);
      values.push_back(t.x());
      values.push_back(t.y());
      if (f.translateZ)
        values.push_back(t.z());
      if (f.rotateX)
        values.push_back(2.0 * r.x());
      if (f.rotateY)
        values.push_back(2.0 * r.y());
      if (f.rotateZ)
        values.push_back(2.0 * r.z());
    }
  }

  void GlPolyRigidDeformation::configure(Properties const* properties)
  {
    if (!properties)
      return;
    readMatrices(*properties, "initialSegmentMatrices", initialSegmentMatrices);
    readMatrices(*properties, "currentSegmentMatrices", currentSegmentMatrices);
    properties->param("convergenceFallbackMode", convergenceFallbackMode);
    properties->param("distanceExponential", distanceExponential);
    properties->param("sphereMode", m_sphereMode);
    // The base class is configured last, after this class's values are in place. Sphere mode is
    // assigned directly above, without the notification setSphereMode sends.
    ParametricDeformation::configure(properties);
  }

  // The parameter flags, m_useDistanceExponentialAsParam and m_mode are not among the keys written
  // here.
  void GlPolyRigidDeformation::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    ParametricDeformation::configuration(properties);
    properties->setParam("initialSegmentMatrices", flattened(initialSegmentMatrices));
    properties->setParam("currentSegmentMatrices", flattened(currentSegmentMatrices));
    properties->setParam("convergenceFallbackMode", convergenceFallbackMode);
    properties->setParam("distanceExponential", distanceExponential);
    properties->setParam("sphereMode", m_sphereMode);
  }

  void GlPolyRigidDeformation::setInitialSegmentMatrices(std::vector<Eigen::Matrix4d> const& matrices)
  {
    // Replaces only the rest poses: the current matrices stay as they are until setParameters
    // rebuilds them, and no change is notified.
    initialSegmentMatrices = matrices;
  }

  void GlPolyRigidDeformation::setSphereMode(bool sphereMode)
  {
    m_sphereMode = sphereMode;
    notifyChanged(0);
  }

  void GlPolyRigidDeformation::setMode(Mode mode)
  {
    m_mode = mode;
    notifyChanged(0);
  }

  void GlPolyRigidDeformation::setUseDistanceExponentialAsParam(bool use)
  {
    // Switching this on puts the exponential at index 0 and shifts every segment value by one, so
    // a vector fetched before the switch no longer fits.
    m_useDistanceExponentialAsParam = use;
    notifyChanged(0);
  }

  void GlPolyRigidDeformation::setParametersToUse(RigidSegmentParameters const& flags, int index)
  {
    // A negative index sets the default and overwrites the flags of every segment. If no initial
    // matrices are set yet the list becomes empty, and the new default applies through flagsOf.
    if (index < 0)
    {
      m_defaultSegmentParameters = flags;
      m_segmentParameters.assign(initialSegmentMatrices.size(), flags);
      return;
    }
    // Grows the list up to the index: index 2 on an empty list creates three entries, of which 0
    // and 1 take the default flags.
    if (m_segmentParameters.size() < static_cast<std::size_t>(index) + 1)
      m_segmentParameters.resize(static_cast<std::size_t>(index) + 1, m_defaultSegmentParameters);
    m_segmentParameters[static_cast<std::size_t>(index)] = flags;
    notifyChanged(0);
  }
} // namespace Tarvonix
