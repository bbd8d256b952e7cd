// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/DisaFeaturesAlgorithm.h"

#include "TarvonixML/DisaDescriptor.h"
#include "TarvonixML/ImageVolume.h"
#include "TarvonixML/ModelLocator.h"
#include "TarvonixML/PixelwiseModel.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix::ML
{
  namespace
  {
    // Turns the selected image of a set into a dense descriptor image and adds a copy of that
    // image as its companion. compute checks the input and parameters, converts the pixels to a
    // float volume, runs DisaDescriptor on it and, when a model file is asked for, appends the
    // model's outputs as further channels. Both results wait in m_output until takeOutput moves
    // them out, so compute has to run first.
    constexpr char const* g_disaFeaturesCategory = "ML.DISAFeatures";

    /// `a` with the channels of `b` (same grid) appended.
    Volume appended(Volume const& a, Volume const& b)
    {
      // The channels of a come first and those of b start at a.channels: with 8 and 4 channels,
      // channel 1 of b lands in channel 9. The loop runs over the voxels of a, so b must have as
      // many.
      Volume result(a.size, a.channels + b.channels, a.spacingMm);
      for (long long v = 0; v < a.voxels(); ++v)
      {
        for (int c = 0; c < a.channels; ++c)
          result.at(v, c) = a.at(v, c);
        for (int c = 0; c < b.channels; ++c)
          result.at(v, a.channels + c) = b.at(v, c);
      }
      return result;
    }
  } // namespace

  DisaFeaturesAlgorithm::DisaFeaturesAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  DisaFeaturesAlgorithm::~DisaFeaturesAlgorithm() = default;

  bool DisaFeaturesAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<DisaFeaturesAlgorithm>(data, algorithm);
  }

  void DisaFeaturesAlgorithm::compute()
  {
    // Error stands until the last step, so the model failure below can return without setting a
    // status.
    setStatus(Error);
    m_output.clear();
    SharedImage const* frame = m_input && !m_input->empty() ? m_input->get(-1) : nullptr;
    MemImage const* pixels = frame ? frame->mem() : nullptr;
    if (!pixels)
    {
      Log::write(Log::Error, g_disaFeaturesCategory, "There is no image to describe");
      setStatus(InvalidInput);
      return;
    }
    std::string const model = p_model;
    // An empty text and "0" both mean no model; other unknown values are refused instead of being
    // ignored.
    if (!model.empty() && model != "0" && model != modelFromFile)
    {
      Log::write(Log::Error, g_disaFeaturesCategory, "Unknown model '{}': use \"{}\" with \"modelPath\", or none",
                 model, modelFromFile);
      setStatus(InvalidInput);
      return;
    }
    // The negated comparisons also refuse NaN, which a test for <= 0 would let through.
    if (!(p_fineScaleMm > 0.0) || !(p_coarseScaleMm > 0.0))
    {
      Log::write(Log::Error, g_disaFeaturesCategory, "The descriptor scales must be positive");
      setStatus(InvalidInput);
      return;
    }

    Volume const intensity = volumeOf(*pixels);
    DisaDescriptor descriptor;
    descriptor.fineScaleMm = p_fineScaleMm;
    descriptor.coarseScaleMm = p_coarseScaleMm;
    Volume features = descriptor.compute(intensity);
    if (model == modelFromFile)
    {
      std::string error;
      std::optional<PixelwiseModel> map;
      if (auto tree = ModelLocator::load(p_modelPath, PixelwiseModel::format, error))
        map = PixelwiseModel::fromProperties(*tree, error);
      // Only a model that did load gets this message; otherwise error keeps the reason from
      // loading.
      if (map && map->inputs() != 1)
        error = "the model must take one input, the intensity";
      if (!map || map->inputs() != 1)
      {
        Log::write(Log::Error, g_disaFeaturesCategory, "Cannot use the model '{}': {}", p_modelPath.value(), error);
        return;
      }
      // The descriptor is already limited to length 1 per voxel, but appending can lengthen it
      // again: a descriptor of length 1 with outputs of length 1 gives √2, so both parts are
      // scaled by about 0.707.
      features = appended(features, map->apply(intensity));
      normaliseVoxels(features);
    }

    bool const metric = pixels->descriptor().isMetric;
    auto descriptors = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(imageOf(features, metric)));
    // A Volume holds spacing but no pose, so the frame's matrix is copied over to keep the
    // descriptors aligned with the input.
    descriptors->get(-1)->setMatrix(frame->matrix());
    descriptors->setName(m_input->name() + "_DISA");
    auto companion = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(frame->clone()));
    companion->setName(m_input->name() + "_companion");
    companion->setModality(m_input->modality());
    m_output.add(std::move(descriptors));
    m_output.add(std::move(companion));
    setStatus(Success);
  }

  OwningDataList DisaFeaturesAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix::ML
