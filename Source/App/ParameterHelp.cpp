// SPDX-License-Identifier: Apache-2.0
#include "ParameterHelp.h"

#include "AllowedValues.h"
#include "MeasureDevicePolicy.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <fmt/format.h>

namespace Tarvonix::App
{
  namespace
  {
    /// A blank image set of `frames` frames of 8³ (or 8² when `slices` is 1) voxels of 1 mm, one second apart.
    std::unique_ptr<SharedImageSet> blankSet(int frames, int slices, int channels = 1)
    {
      auto set = std::make_unique<SharedImageSet>();
      for (int i = 0; i < frames; ++i)
      {
        set->add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 8, 8, slices, channels)));
        // The frame's index is also its time: three frames get 0.0, 1.0 and 2.0.
        set->setTimestamp(static_cast<double>(i), i);
      }
      return set;
    }

    // A closed tetrahedron with 10 mm legs along the axes. The corners of each triangle are
    // ordered so that its normal points outwards; {0, 2, 1} in the plane z = 0, for one, faces -z.
    std::unique_ptr<Mesh> blankMesh()
    {
      return std::make_unique<Mesh>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}},
                                    std::vector<Eigen::Vector3i>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
    }

    // The corners of `blankMesh`; they do not lie in one plane, so the cloud has an extent along
    // each axis.
    std::unique_ptr<PointCloud> blankCloud()
    {
      return std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}});
    }

    // Appends a block's own parameters, then descends into its sub-blocks with the path so far as
    // prefix: key "k" in block "b" inside block "a" is printed as "a/b/k".
    void describeBlock(Properties const& block, std::string const& prefix, std::string& text)
    {
      for (PropertiesDetail::Entry const& entry : block.entries())
      {
        text += fmt::format("    {}{} ({}) = {}", prefix, entry.key, PropertiesDetail::typeName(entry.type),
                            PropertiesDetail::toText(entry.value));
        if (std::string const allowed = AllowedValues::of(block, entry.key).describe(); !allowed.empty())
          text += "; allowed: " + allowed;
        text += "\n";
      }
      for (Properties const* sub : block.subProperties())
        describeBlock(*sub, prefix + sub->name() + "/", text);
    }
  } // namespace

  // Builds the placeholder lists that `create` tries from first to last, so their order decides
  // which inputs an algorithm gets when it accepts several. The first list is empty, for
  // algorithms that take no input.
  ParameterHelp::ParameterHelp()
  {
    // The kinds of inputs the plugins' algorithms take, the plainest first.
    m_lists.emplace_back();
    m_lists.push_back({keep(blankSet(1, 8))});
    m_lists.push_back({keep(blankSet(1, 8)), keep(blankSet(1, 8))});
    m_lists.push_back({keep(blankSet(1, 1)), keep(blankSet(1, 1))});
    // The arguments are frames, slices and channels: this is a pair of two-channel volumes, while
    // (4, 1) below is a sequence of four 2-D images.
    m_lists.push_back({keep(blankSet(1, 8, 2)), keep(blankSet(1, 8, 2))});
    m_lists.push_back({keep(blankSet(3, 8))});
    m_lists.push_back({keep(blankSet(4, 1))});
    m_lists.push_back({keep(blankSet(2, 8)), keep(blankSet(2, 8))});
    m_lists.push_back({keep(blankMesh()), keep(blankMesh())});
    m_lists.push_back({keep(blankCloud()), keep(blankCloud())});
    m_lists.push_back({keep(blankSet(1, 8)), keep(blankMesh())});
    m_lists.push_back({keep(blankMesh())});
    // Linked-pose resets take a first volume that was moved.
    auto moved = blankSet(1, 8);
    Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
    // Row 0, column 3 is the translation along x, so the pose differs from the identity by 1 mm.
    shifted(0, 3) = 1.0;
    moved->setMatrix(shifted);
    m_lists.push_back({keep(std::move(moved)), keep(blankSet(1, 8))});
  }

  ParameterHelp::~ParameterHelp() = default;

  // Takes ownership and returns the plain pointer that the lists hold. The pointer stays valid
  // when `m_data` grows, since only the unique_ptrs move, not the objects.
  Data* ParameterHelp::keep(std::unique_ptr<Data> data)
  {
    m_data.push_back(std::move(data));
    return m_data.back().get();
  }

  std::unique_ptr<Algorithm> ParameterHelp::create(AlgorithmFactory::Descriptor const& descriptor) const
  {
    // What an algorithm logs about blank placeholders says nothing about the user's data.
    Log::ScopedCapture const muted;
    // Acceptance alone does not end the search: when `create` returns null for a list, the next
    // one is tried. A descriptor without a `compatible` function gets null.
    for (DataList const& list : m_lists)
      if (descriptor.compatible && descriptor.compatible(list))
        if (std::unique_ptr<Algorithm> algorithm = descriptor.create(list))
          return algorithm;
    return nullptr;
  }

  void ParameterHelp::startingTree(Algorithm& algorithm, std::string_view renderer, Properties& tree,
                                   std::vector<std::string>& devices)
  {
    // The same choice as a run's, so that the help shows the device the run really starts on.
    std::string error;
    // Has to come before `configuration`, which then writes the chosen devices into the tree.
    devices = MeasureDevicePolicy::apply(algorithm, {}, renderer, error);
    algorithm.configuration(&tree);
  }

  std::string ParameterHelp::describe(Properties const& tree)
  {
    std::string text;
    describeBlock(tree, "", text);
    return text;
  }
} // namespace Tarvonix::App
