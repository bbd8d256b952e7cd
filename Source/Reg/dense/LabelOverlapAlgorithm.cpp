// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/LabelOverlapAlgorithm.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/MultiAbstractInclude.h"
#include "TarvonixGL/OpenGL.h"
#include "TarvonixGL/Sampler.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>
#include <sstream>
#include <stdexcept>

namespace Tarvonix
{
  namespace
  {
    // Measures how far two label maps mark the same voxels, as Dice coefficient, relative overlap
    // and volumes. compute() first refuses labels that a float cannot hold, then computeDice()
    // picks the grid to count on, and measure() renders the indicators on the GPU, sums them and
    // turns the counts into volumes. The GL objects are kept between runs and dropped once the
    // pair of images they were made for changes. To get a volume on its own grid or to swap the
    // roles of the maps, computeDice() runs a second, temporary instance with the maps exchanged.
    // The results stay in the object as an image and a summary line until the next compute().
    constexpr char const* kProgramName = "TarvonixReg/Overlap.frag";
    /// The name of the values output: the file name under which front ends write it.
    constexpr char const* kOutputName = "label_overlap";

    // Null for an image without a mask; prepareProgram() then makes no include for that map.
    GlMask* glMaskOf(SharedImage const& image)
    {
      Mask* mask = image.mask();
      return mask ? mask->glMask() : nullptr;
    }

    /// The define that picks the integer sampler a 32-bit label texture needs (`name` "LABEL1" or "LABEL2").
    std::string integerLabelDefine(GlImage const& texture, std::string const& name)
    {
      switch (texture.format().kind)
      {
      case GL::TextureFormat::Kind::SignedInteger:
        return "#define " + name + "_INT\n";
      case GL::TextureFormat::Kind::UnsignedInteger:
        return "#define " + name + "_UINT\n";
      default:
        return {};
      }
    }

    /// The voxels of a floating-point map whose finite non-zero labels a float cannot hold: of a magnitude below
    /// the smallest normal float, which the GPU reads as 0, or above the largest float, which it reads as infinite
    /// (unlabelled); each with the first such value. None for other maps.
    struct BeyondFloat
    {
      std::size_t tiny = 0;
      double firstTiny = 0.0;
      std::size_t huge = 0;
      double firstHuge = 0.0;
    };

    // Counts over the CPU pixels, in original units after storedToOriginal(). A missing image or
    // one without CPU pixels gives zero counts, as does any type but Float and Double.
    BeyondFloat labelsBeyondFloat(SharedImageSet const& set)
    {
      BeyondFloat beyond;
      SharedImage const* image = set.get();
      PixelType const type = image ? image->descriptor().pixelType : PixelType::UnsignedByte;
      if (type != PixelType::Float && type != PixelType::Double)
        return beyond;
      MemImage const* pixels = image->mem();
      if (!pixels)
        return beyond;
      ImageDescriptor const& d = pixels->descriptor();
      for (std::size_t i = 0; i < d.numberOfPixels(); ++i)
      {
        // Stored values may be scaled, so the test runs on the original value: it decides whether
        // the label survives as a float. The index steps by the channel count and so reads the
        // first channel of each voxel.
        double const value = d.storedToOriginal(pixels->valueDouble(i * d.channels));
        double const magnitude = std::abs(value);
        // The increment comes last in the condition, so it counts only matching voxels and is 0
        // just for the first, whose value is kept. A label of 1e-40 counts here, as the smallest
        // normal float is about 1.18e-38; an exact 0 does not, and NaN fails every comparison.
        if (magnitude > 0.0 && magnitude < std::numeric_limits<float>::min() && beyond.tiny++ == 0)
          beyond.firstTiny = value;
        // An infinite value is unlabelled by definition and passes; a finite 1e39 is above the
        // float limit of about 3.4e38 and counts.
        if (std::isfinite(magnitude) && magnitude > std::numeric_limits<float>::max() && beyond.huge++ == 0)
          beyond.firstHuge = value;
      }
      return beyond;
    }

    // Throws instead of returning null, which computeDice() turns into the status Error.
    SharedImage& focusedImage(SharedImageSet const& set, char const* which)
    {
      SharedImage* image = set.get();
      if (!image)
        throw std::runtime_error(std::string("Label map ") + which + " has no image");
      return *image;
    }
  } // namespace

  // With `separateSecondVolume`, computeDice() may swap the maps and measures the volume of map 2
  // on its own grid. Without it the maps keep their order and no further instance is made, which
  // ends the recursion.
  LabelOverlapAlgorithm::LabelOverlapAlgorithm(SharedImageSet& labelMap1, SharedImageSet& labelMap2,
                                               bool separateSecondVolume)
    : m_labelMap1(labelMap1)
    , m_labelMap2(labelMap2)
    , m_separateSecondVolume(separateSecondVolume)
  {
  }

  LabelOverlapAlgorithm::~LabelOverlapAlgorithm()
  {
    // An object that made nothing on the GPU needs no context, so none is asked for.
    if (!m_program && !m_overlapImage && !m_reduction && !m_sampler && !m_transformer)
      return;
    // GL objects go with a context of their share group.
    GlUtils::withOpenGL([this] { dropCaches(); });
  }

  // Takes exactly two 3-D image sets of one channel each and nothing else in the list. A null
  // `algorithm` only asks whether the data fit; otherwise the caller owns the new object.
  bool LabelOverlapAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = data.getImages(Data::Image3D);
    if (sets.size() != 2 || !sets[0] || !sets[1] || data.size() != 2)
      return false;
    for (SharedImageSet const* set : sets)
    {
      SharedImage const* image = set->get();
      if (!image || image->descriptor().channels != 1)
        return false;
    }
    if (algorithm)
      *algorithm = new LabelOverlapAlgorithm(*sets[0], *sets[1], true);
    return true;
  }

  std::string LabelOverlapAlgorithm::inputDescription()
  {
    return "two label maps (3-D, or else 2-D) of one channel each";
  }

  std::string LabelOverlapAlgorithm::outputDescription()
  {
    return fmt::format("{}: one row of five numbers (a 5 x 1 image of doubles): the Dice coefficient, the relative "
                       "overlap (overlap / smaller volume; both from 0 to 1), then the volumes of label map 1, label "
                       "map 2 and of their overlap in mm³ (areas in mm² for 2-D maps). A voxel lies in a label map "
                       "where it is neither 0 nor NaN nor infinite: the label numbers are not compared, so maps that mark the same voxels with "
                       "different labels (no label in common) give 1 (100 %)",
                       kOutputName);
  }

  // Decided by label map 1 alone. A single row (height 1) does not count as 2-D: it takes the 3-D
  // path and its voxels keep their z spacing in the volume.
  bool LabelOverlapAlgorithm::is2D() const
  {
    SharedImage const* image = m_labelMap1.get();
    return image && image->descriptor().slices < 2 && image->descriptor().height > 1;
  }

  // What the cached objects and the cached volume depend on. computeDice() compares it with the
  // pair of the last run, so a changed revision of map 2 alone is enough to measure its volume
  // again.
  LabelOverlapAlgorithm::PairState LabelOverlapAlgorithm::currentPair() const
  {
    SharedImage const* image2 = m_labelMap2.get();
    return {m_labelMap1.get(), image2, image2 ? image2->revision() : 0, is2D()};
  }

  // Must run with an OpenGL context current, hence the callers wrap it in GlUtils::withOpenGL().
  // It leaves m_cachedVolume2 alone, which computeDice() resets itself.
  void LabelOverlapAlgorithm::dropCaches()
  {
    m_program.reset();
    m_overlapImage.reset();
    m_reduction.reset();
    m_sampler.reset();
    m_transformer.reset();
    m_maskInclude1.reset();
    m_maskInclude2.reset();
  }

  // True only if map 2 sorts strictly before map 1. Equal grids give false in both orders, so the
  // exchanged instance in computeDice() never swaps back and the recursion ends.
  bool LabelOverlapAlgorithm::secondGridIsFiner() const
  {
    SharedImage const* image1 = m_labelMap1.get();
    SharedImage const* image2 = m_labelMap2.get();
    if (!image1 || !image2 || image1->deformation() || image2->deformation())
      return false;
    bool const twoD = is2D();
    ImageDescriptor const& d2 = image2->descriptor();
    // A 2-D and a 3-D map have no common measure of voxel size, so their order stays as given.
    if (twoD != (d2.slices < 2 && d2.height > 1))
      return false;
    // Smaller voxels first; grids whose voxels have one volume but another shape, or other extents or poses, are
    // ordered by a rule that sees both grids alike (more voxels, then spacing, size and pose), so that the grid the
    // overlap is counted on does not depend on which map comes first.
    auto const key = [twoD](SharedImage const& image)
    {
      ImageDescriptor const& d = image.descriptor();
      // Compared entry by entry, smaller first: voxels of 0.5 mm (0.125 mm³) come before voxels of
      // 1 mm (1 mm³). The voxel count is negated so that, at equal voxel volume, the grid with
      // more voxels sorts first.
      std::vector<double> values = {d.spacing.x() * d.spacing.y() * (twoD ? 1.0 : d.spacing.z()),
                                    -static_cast<double>(d.numberOfPixels()),
                                    d.spacing.x(),
                                    d.spacing.y(),
                                    d.spacing.z(),
                                    static_cast<double>(d.width),
                                    static_cast<double>(d.height),
                                    static_cast<double>(d.slices)};
      Eigen::Matrix4d const& matrix = image.matrix();
      values.insert(values.end(), matrix.data(), matrix.data() + matrix.size());
      return values;
    };
    std::vector<double> const first = key(*image1);
    std::vector<double> const second = key(*image2);
    return std::lexicographical_compare(second.begin(), second.end(), first.begin(), first.end());
  }

  // Returns {Dice, relative overlap, volume 1, volume 2, overlap}, or an empty vector with the
  // status Error. Exceptions from the GPU work end here and do not reach the caller.
  std::vector<double> LabelOverlapAlgorithm::computeDice()
  {
    // The overlap is counted on the finer of the two grids: on the coarser one a voxel whose centre a fine label
    // covers would count whole, and the result would depend on which map comes first (up to a Dice above 100 %
    // for a small label in a map of large voxels). A deformation of map 2 fixes the roles, as it maps map 1's grid.
    if (m_separateSecondVolume && secondGridIsFiner())
    {
      // The exchanged instance lives for this call only, so its GL objects are built and released
      // each time.
      LabelOverlapAlgorithm onMap2(m_labelMap2, m_labelMap1, true);
      std::vector<double> values = onMap2.computeDice();
      setStatus(onMap2.status());
      // The inner run calls map 2 its first map, so its volumes come back exchanged: {0.6, 0.75,
      // 400, 600, 300} becomes {0.6, 0.75, 600, 400, 300}. Dice, relative overlap and overlap are
      // symmetric. The size check lets the empty result of a failed run through.
      if (values.size() > 3)
        std::swap(values[2], values[3]);
      return values;
    }
    // Everything made for an earlier pair describes other data: another focused image, other pixels of map 2
    // (its volume) or another dimension (the program's define).
    if (PairState const pair = currentPair(); pair != m_pair)
    {
      if (m_program || m_overlapImage || m_transformer)
        GlUtils::withOpenGL([this] { dropCaches(); });
      // A negative volume means not measured yet; 0 is a valid volume, that of an empty map.
      m_cachedVolume2 = -1.0;
      m_pair = pair;
    }
    if (m_separateSecondVolume && m_cachedVolume2 < 0.0)
    {
      // With map 2 as the fixed map its voxels are counted on their own grid, without resampling,
      // and its volume is the first one, values[2]. The result is kept, so later runs on an
      // unchanged pair render only once.
      LabelOverlapAlgorithm onMap2(m_labelMap2, m_labelMap1, false);
      if (std::vector<double> const values = onMap2.computeDice(); values.size() > 2)
        m_cachedVolume2 = values[2];
    }

    std::vector<double> values;
    try
    {
      if (!GlUtils::withOpenGL([&] { values = measure(); }))
        throw std::runtime_error("No OpenGL context");
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Debug, "", "Label overlap failed: {}", e.what());
      setStatus(Error);
      return {};
    }
    setStatus(Success);
    return values;
  }

  // Builds the program once per pair. The defines fix the dimension and the sampler types at build
  // time, so a pair with other ones needs dropCaches() first.
  void LabelOverlapAlgorithm::prepareProgram(bool twoD, SharedImage& image1, SharedImage& image2)
  {
    // The mask includes come before the early return and the build, since the program is given
    // them below.
    if (!m_maskInclude1)
      if (GlMask* mask = glMaskOf(image1))
        m_maskInclude1 = mask->createMultiInclude("mask1");
    if (!m_maskInclude2)
      if (GlMask* mask = glMaskOf(image2))
        m_maskInclude2 = mask->createMultiInclude("mask2");
    if (m_program)
      return;

    GlImage const* texture1 = image1.gl();
    GlImage const* texture2 = image2.gl();
    if (!texture1 || !texture2)
      throw std::runtime_error("Label maps cannot be uploaded to the GPU");
    std::string defines = twoD ? "#define IMG_2D\n" : "";
    // Separate from IMG_2D: a map of a single row gets neither define.
    if (image1.descriptor().slices > 1)
      defines += "#define FIXED_3D\n";
    defines += GpuSampling::movingImageDefines(image2);
    defines += integerLabelDefine(*texture1, "LABEL1");
    defines += integerLabelDefine(*texture2, "LABEL2");
    m_program = std::make_unique<GL::ImageProgram>(kProgramName, defines, false, GL::ImageProgram::TexCoordMode::Target,
                                                   GL::Program::Compilation::Now);
    // The overlap image is reused between runs and the slices are added into it, so it has to
    // start from zero.
    m_program->setClearOutputEnabled(true);
    // The program shares ownership of the includes; they are kept here too, as renderIndicators()
    // sets their arguments on every run.
    for (auto const* include : {&m_maskInclude1, &m_maskInclude2})
      if (*include && (*include)->isValid())
        m_program->addAbstractIncludeDefinition(std::shared_ptr<GL::AbstractInclude const>(*include),
                                                GL::Program::Compilation::OnNextUse);
  }

  // Fills the overlap image with three channels per pixel: labelled in map 1, labelled in map 2,
  // labelled in both. Needs the program, transformer, sampler and overlap image that measure()
  // prepares.
  void LabelOverlapAlgorithm::renderIndicators(bool twoD, SharedImage& image1, SharedImage& image2)
  {
    m_program->enable();
    if (!ImageTransformer::initShaderInclude(m_transformer.get(), m_program.get()))
    {
      // The program is disabled before the throw, so that it does not stay bound in the shared GL
      // state.
      m_program->disable();
      throw std::runtime_error("The deformation of label map 2 has no GPU form");
    }
    for (auto const* include : {&m_maskInclude1, &m_maskInclude2})
      if (*include && (*include)->isValid())
        (*include)->setIncludeArguments(*m_program);
    m_program->setArgument("useImage1Mask", true);
    m_program->setArgument("useImage2Mask", true);
    m_program->setArgument("fixedImg", &image1.gl()->texture(), m_sampler.get());
    m_program->setArgument("movingImg", &image2.gl()->texture(), m_sampler.get());

    bool rendered = false;
    if (twoD)
      rendered = m_program->compute(m_overlapImage->texture());
    else
    {
      // Blending adds the slices up, so a pixel holds the counts of its whole column along z: if
      // 12 of 40 slices are labelled in map 1 there, its first channel is 12. The guard has to
      // live until the rendering is done.
      GlUtils::AdditiveBlending const blending;
      rendered = m_program->computeReduceZ(m_overlapImage->texture(), image1.descriptor().slices);
    }
    m_program->disable();
    m_program->unbindImages(true);
    if (!rendered)
      throw std::runtime_error("Rendering the label overlap failed");
  }

  // Needs a current OpenGL context. Counts on the grid of map 1, at whose voxels map 2 is sampled,
  // and throws on any failure.
  std::vector<double> LabelOverlapAlgorithm::measure()
  {
    SharedImage& image1 = focusedImage(m_labelMap1, "1");
    SharedImage& image2 = focusedImage(m_labelMap2, "2");
    ImageDescriptor const& grid = image1.descriptor();
    bool const twoD = is2D();

    prepareProgram(twoD, image1, image2);
    if (!m_program->isValid())
      throw std::runtime_error("The label overlap program cannot be built");
    if (!m_reduction)
      m_reduction = std::make_unique<GlReduction>(GlReduction::Sum);
    // One slice is enough for volumes too, as the slices are summed into it. It is created again
    // after debugImage() has handed it out.
    if (!m_overlapImage)
      m_overlapImage = std::make_unique<GlImage>(PixelType::Float, grid.width, grid.height, 1, 3, 0, nullptr);
    if (!m_transformer)
      m_transformer = std::make_unique<ImageTransformer>(&image1, &image2);
    // Nearest sampling keeps label values as they are: interpolation would give non-zero values
    // beside a label and enlarge it. The zero border makes everything outside a map unlabelled.
    if (!m_sampler)
      m_sampler = std::make_unique<GL::Sampler>(GL_CLAMP_TO_BORDER, GL_NEAREST, Eigen::Vector4f::Zero());

    renderIndicators(twoD, image1, image2);

    std::vector<double> const sums =
        m_reduction->reduceSubregion(*m_overlapImage, Eigen::Vector3i(grid.width, grid.height, 1));
    if (sums.size() < 3)
      throw std::runtime_error("Reducing the label overlap failed");

    // Spacings are in mm, so this is mm² or mm³ per voxel: 1000 labelled voxels of 0.5 x 0.5 x 2
    // mm make 500 mm³.
    double voxel = grid.spacing.x() * grid.spacing.y();
    if (!twoD)
      voxel *= grid.spacing.z();
    double const volume1 = sums[0] * voxel;
    // The volume from map 2's own grid is preferred; the count sampled on map 1's grid serves when
    // there is none, as in an instance without `separateSecondVolume`.
    double const volume2 = m_cachedVolume2 >= 0.0 ? m_cachedVolume2 : sums[1] * voxel;
    // Sampling one grid at the other's voxel centres can count a little more overlap than the smaller label holds.
    double const overlap = std::min(sums[2] * voxel, std::min(volume1, volume2));
    // Volumes of 600 and 400 mm³ with an overlap of 300 give 2 * 300 / 1000 = 0.6, and a relative
    // overlap of 300 / 400 = 0.75. An empty map gives 0 instead of a division by zero.
    double const dice = volume1 + volume2 > 0.0 ? 2.0 * overlap / (volume1 + volume2) : 0.0;
    double const smaller = std::min(volume1, volume2);
    double const relative = smaller > 0.0 ? overlap / smaller : 0.0;
    return {dice, relative, volume1, volume2, overlap};
  }

  // Expects the five values of computeDice() and returns an empty string for fewer.
  std::string LabelOverlapAlgorithm::printStats(std::vector<double> const& values, bool shortForm) const
  {
    if (values.size() < 5)
      return {};
    bool const twoD = is2D();
    std::string const unit = twoD ? " cm²" : " cm³";
    // From mm² to cm² or from mm³ to cm³: 2500 mm³ print as 2.5 cm³.
    double const divisor = twoD ? 100.0 : 1000.0;
    std::ostringstream text;
    if (shortForm)
    {
      // Three significant digits: a Dice of 0.85714 prints as 85.7 %.
      text.precision(3);
      text << "Dice similarity coefficient = " << values[0] * 100.0 << " %, overlap " << (twoD ? "area " : "volume ")
           << values[4] / divisor << unit;
    }
    else
    {
      text << "Dice similarity coefficient (DSC) = " << values[0] * 100.0 << " %, relative overlap "
           << values[1] * 100.0 << " %, " << (twoD ? "area" : "volumes") << ": 1 = " << values[2] / divisor << unit
           << ", 2 = " << values[3] / divisor << unit << ", overlap = " << values[4] / divisor << unit;
    }
    return text.str();
  }

  // Results of an earlier run are cleared first, so that a run that stops early leaves neither
  // output nor summary behind.
  void LabelOverlapAlgorithm::compute()
  {
    m_summary.clear();
    m_output.reset();
    // Labels below the smallest normal float are non-zero, but the GPU reads them as 0; labels beyond the largest
    // float it reads as infinite, which is unlabelled: counting either as unlabelled would measure another map than
    // the one given.
    for (auto const& [map, which] : {std::pair{&m_labelMap1, 1}, std::pair{&m_labelMap2, 2}})
    {
      BeyondFloat const beyond = labelsBeyondFloat(*map);
      if (beyond.tiny > 0)
        Log::write(Log::Error, "",
                   "Label map {} has {} of a magnitude below {:g}, the smallest normal float, which the GPU "
                   "reads as 0 (the first is {:g}): give the labels as whole numbers",
                   which, String::counted(beyond.tiny, "voxel"), static_cast<double>(std::numeric_limits<float>::min()), beyond.firstTiny);
      if (beyond.huge > 0)
        Log::write(Log::Error, "",
                   "Label map {} has {} of a magnitude above {:g}, the largest float, which the GPU reads as "
                   "infinite, that is unlabelled (the first is {:g}): give the labels as whole numbers within it",
                   which, String::counted(beyond.huge, "voxel"), static_cast<double>(std::numeric_limits<float>::max()), beyond.firstHuge);
      if (beyond.tiny > 0 || beyond.huge > 0)
      {
        // Stops at the first map with such labels, after logging both kinds for it; nothing has
        // been rendered by then.
        setStatus(InvalidInput);
        return;
      }
    }
    std::vector<double> const values = computeDice();
    // computeDice() has already logged the reason and set the status.
    if (values.empty())
      return;
    // Two maps without a labelled voxel have no overlap to measure: a Dice of 0 would read as two labels apart.
    if (!(values[2] + values[3] > 0.0))
    {
      Log::write(Log::Error, "", "Both label maps are empty (no voxel is non-zero): there is no overlap to measure");
      setStatus(Error);
      return;
    }
    // One row with a column per value, in the order of computeDice(); doubles keep the values
    // unrounded.
    auto image = MemImage::create(ImageDescriptor(PixelType::Double, static_cast<int>(values.size()), 1, 1, 1));
    for (std::size_t i = 0; i < values.size(); ++i)
      image->setValueDouble(values[i], static_cast<int>(i), 0, 0);
    m_output = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(image)));
    m_output->setName(kOutputName);
    if (status() == Success)
    {
      m_summary = printStats(values, false);
      Log::write(Log::Info, "", "{}", m_summary);
    }
  }

  // Hands the output over: a second call before the next compute() returns an empty list.
  OwningDataList LabelOverlapAlgorithm::takeOutput()
  {
    OwningDataList list;
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }

  std::string LabelOverlapAlgorithm::resultSummary() const
  {
    return m_summary;
  }

  // Gives the rendered indicator image away, or null if this object holds none. The next measure()
  // allocates a new one.
  std::unique_ptr<SharedImageSet> LabelOverlapAlgorithm::debugImage()
  {
    if (!m_overlapImage)
      return nullptr;
    return std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(m_overlapImage)));
  }
} // namespace Tarvonix
