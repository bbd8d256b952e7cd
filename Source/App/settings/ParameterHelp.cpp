// SPDX-License-Identifier: Apache-2.0
#include "App/settings/ParameterHelp.h"

#include "App/settings/AllowedValues.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <variant>

namespace Tarvonix::App
{
  namespace
  {
    /// How the placeholders of one geometry are shaped and placed.
    struct Shape
    {
      Eigen::Vector3i voxels = Eigen::Vector3i::Constant(8); ///< of a volume; a 2-D image has one slice
      double spacingMm = 1.0;
      Eigen::Vector3d offsetMm = Eigen::Vector3d::Zero(); ///< translation of every placeholder
      double meshScale = 1.0;

      static Shape of(ParameterHelp::Geometry geometry)
      {
        if (geometry == ParameterHelp::Geometry::Plain)
          return {};
        return {Eigen::Vector3i(11, 10, 9), 1.5, Eigen::Vector3d(7.0, -5.0, 3.0), 1.7};
      }

      Eigen::Matrix4d matrix() const
      {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topRightCorner<3, 1>() = offsetMm;
        return m;
      }
    };

    /// A blank image set of `frames` frames (one second apart) of the shape's voxels, a volume or (when `planar`)
    /// a 2-D image.
    std::unique_ptr<SharedImageSet> blankSet(Shape const& shape, int frames, bool planar, int channels = 1)
    {
      auto set = std::make_unique<SharedImageSet>();
      for (int i = 0; i < frames; ++i)
      {
        ImageDescriptor descriptor(PixelType::Float, shape.voxels.x(), shape.voxels.y(), planar ? 1 : shape.voxels.z(),
                                   channels);
        descriptor.setSpacing(Eigen::Vector3d::Constant(shape.spacingMm), true);
        set->add(std::make_shared<SharedImage>(descriptor));
        set->setTimestamp(static_cast<double>(i), i);
      }
      set->setMatrix(shape.matrix());
      set->setName("blank placeholder"); // what a refusal that names the images calls it
      return set;
    }

    std::vector<Eigen::Vector3d> tetrahedron(Shape const& shape)
    {
      std::vector<Eigen::Vector3d> points{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
      for (Eigen::Vector3d& p : points)
        p = p * shape.meshScale + shape.offsetMm;
      return points;
    }

    std::unique_ptr<Mesh> blankMesh(Shape const& shape)
    {
      return std::make_unique<Mesh>(tetrahedron(shape),
                                    std::vector<Eigen::Vector3i>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
    }

    std::unique_ptr<PointCloud> blankCloud(Shape const& shape)
    {
      return std::make_unique<PointCloud>(tetrahedron(shape));
    }

    /// Lists longer than this are summarised: a grid's displacements or a lattice's points would fill screens.
    constexpr std::size_t kLongestListShown = 32;

    /// "216 entries, each 0 0 0 (--print-config lists them)" for a list of more than `kLongestListShown` entries;
    /// nothing for shorter lists and other values.
    std::optional<std::string> longListSummary(PropertiesDetail::Value const& value)
    {
      return std::visit(
          []<class Stored>(Stored const& list) -> std::optional<std::string>
          {
            if constexpr (std::is_same_v<Stored, Eigen::VectorXd> || std::is_same_v<Stored, std::vector<double>> ||
                          std::is_same_v<Stored, std::vector<int>> ||
                          std::is_same_v<Stored, std::vector<std::string>> ||
                          std::is_same_v<Stored, std::vector<Eigen::Vector3d>>)
            {
              auto const size = static_cast<std::size_t>(list.size());
              if (size <= kLongestListShown)
                return std::nullopt;
              auto const entryText = [&list](std::size_t i)
              {
                Stored one(1);
                one[0] = list[static_cast<decltype(list.size())>(i)];
                return PropertiesDetail::toText(PropertiesDetail::Value(one));
              };
              std::string const first = entryText(0);
              bool same = true;
              for (std::size_t i = 1; i < size && same; ++i)
                same = entryText(i) == first;
              return fmt::format("{} entries, {} (--print-config lists them)", size,
                                 same ? "each " + first
                                      : fmt::format("from {} to {}", first, entryText(size - 1)));
            }
            else
              return std::nullopt;
          },
          value);
    }

    /// Whether a "meaning" lists what every code means ("0: by image size, 1: full resolution only") rather than
    /// naming the one a parameter holds.
    bool isLegend(std::string_view meaning)
    {
      std::size_t const digits = meaning.find_first_not_of("0123456789");
      return digits > 0 && digits != std::string_view::npos && meaning[digits] == ':';
    }

    void describeBlock(Properties const& block, std::string const& prefix, std::set<std::string> const& fromInputs,
                       std::string& text)
    {
      for (PropertiesDetail::Entry const& entry : block.entries())
      {
        // A value that the placeholders gave would be taken for the one a run starts from.
        std::string value = fromInputs.contains(prefix + entry.key) ? "(from the inputs: give them to see it)"
                                                                    : longListSummary(entry.value).value_or(
                                                                          PropertiesDetail::toText(entry.value));
        // A code is a number to the tree and a name to the reader: the tree's "meaning" names the code it holds
        // ("34 (BOBYQA)"), or is a legend of every code ("0: by image size, 1: ..."), which goes with the allowed ones.
        // The code's name, by which it is given, leads ("34 (LN_BOBYQA: BOBYQA bound-constrained …)").
        AllowedValues const allowedValues = AllowedValues::of(block, entry.key);
        std::optional<std::string> const meaning = block.paramAttribute(entry.key, "meaning");
        bool const legend = meaning && isLegend(*meaning);
        std::optional<std::string> const name = allowedValues.nameOfCode(PropertiesDetail::toText(entry.value));
        if (name && meaning && !legend && *meaning != *name)
          value += fmt::format(" ({}: {})", *name, *meaning);
        else if (name)
          value += " (" + *name + ")";
        else if (meaning && !legend)
          value += " (" + *meaning + ")";
        text += fmt::format("    {}{} ({}) = {}", prefix, entry.key, PropertiesDetail::typeName(entry.type), value);
        if (std::string const allowed = allowedValues.describe(); !allowed.empty())
          text += "; allowed: " + allowed + (legend ? " (" + *meaning + ")" : "");
        else if (legend)
          text += "; " + *meaning;
        text += "\n";
      }
      for (Properties const* sub : block.subProperties())
        describeBlock(*sub, prefix + sub->name() + "/", fromInputs, text);
    }
  } // namespace

  ParameterHelp::ParameterHelp(Geometry geometry)
  {
    Shape const shape = Shape::of(geometry);
    // The kinds of inputs the plugins' algorithms take, the plainest first.
    m_lists.emplace_back();
    m_lists.push_back({keep(blankSet(shape, 1, false))});
    m_lists.push_back({keep(blankSet(shape, 1, false)), keep(blankSet(shape, 1, false))});
    m_lists.push_back({keep(blankSet(shape, 1, true)), keep(blankSet(shape, 1, true))});
    m_lists.push_back({keep(blankSet(shape, 1, false, 2)), keep(blankSet(shape, 1, false, 2))});
    m_lists.push_back({keep(blankSet(shape, 3, false))});
    m_lists.push_back({keep(blankSet(shape, 4, true))});
    m_lists.push_back({keep(blankSet(shape, 2, false)), keep(blankSet(shape, 2, false))});
    m_lists.push_back({keep(blankMesh(shape)), keep(blankMesh(shape))});
    m_lists.push_back({keep(blankCloud(shape)), keep(blankCloud(shape))});
    m_lists.push_back({keep(blankSet(shape, 1, false)), keep(blankMesh(shape))});
    m_lists.push_back({keep(blankMesh(shape))});
    // Linked-pose resets take a first volume that was moved.
    auto moved = blankSet(shape, 1, false);
    Eigen::Matrix4d shifted = shape.matrix();
    shifted(0, 3) += 1.0;
    moved->setMatrix(shifted);
    m_lists.push_back({keep(std::move(moved)), keep(blankSet(shape, 1, false))});
  }

  ParameterHelp::~ParameterHelp() = default;

  Data* ParameterHelp::keep(std::unique_ptr<Data> data)
  {
    m_data.push_back(std::move(data));
    return m_data.back().get();
  }

  ParameterHelp::Created ParameterHelp::create(AlgorithmFactory::Descriptor const& descriptor,
                                               Accept const& accept) const
  {
    for (std::size_t i = 0; i < m_lists.size(); ++i)
    {
      DataList const& list = m_lists[i];
      if (!descriptor.compatible || !descriptor.compatible(list))
        continue;
      std::unique_ptr<Algorithm> algorithm;
      {
        // What an algorithm logs about blank placeholders says nothing about the user's data.
        Log::ScopedCapture const muted;
        algorithm = descriptor.create(list);
      }
      if (algorithm && (!accept || accept(*algorithm)))
        return {std::move(algorithm), i, list.size()};
    }
    return {};
  }

  std::string ParameterHelp::describe(Properties const& tree, std::set<std::string> const& fromInputs)
  {
    std::string text;
    describeBlock(tree, "", fromInputs, text);
    return text;
  }
} // namespace Tarvonix::App
