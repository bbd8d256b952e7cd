// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/ParametricDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    // Holds what parametric deformations share: conversions between displacements and parameter
    // vectors, count checks, and the reading and writing of the fingerprint key. Setting
    // displacements flattens them and passes them to the virtual setParameters(), so the derived
    // kind does its own update. The placement queries have neutral defaults here, which kinds with
    // a placement rule override.
    constexpr char const* g_fittedTo = "fittedTo";
  } // namespace

  ParametricDeformation::ParametricDeformation(ParametricDeformation const&) = default;

  ParametricDeformation::~ParametricDeformation() = default;

  std::vector<double> ParametricDeformation::parameters() const
  {
    std::vector<double> values;
    // Calls the virtual overload that fills a vector, so derived kinds implement just that one.
    parameters(values);
    return values;
  }

  bool ParametricDeformation::setDisplacement(std::vector<Eigen::Vector3f> const& displacements)
  {
    // Checked before flattening, so that a wrong count is reported in points and not in
    // parameters.
    if (static_cast<int>(displacements.size()) != numberOfControlPoints())
    {
      Log::write(Log::Error, id(), "{} displacements given for {} control points", displacements.size(),
                 numberOfControlPoints());
      return false;
    }
    std::vector<double> values;
    values.reserve(displacements.size() * 3);
    // Flattens point by point: (1,2,3) and (4,5,6) become 1, 2, 3, 4, 5, 6.
    for (Eigen::Vector3f const& d : displacements)
      for (int a = 0; a < 3; ++a)
        values.push_back(d[a]);
    setParameters(values);
    return true;
  }

  bool ParametricDeformation::checkParameterCount(std::vector<double> const& parameters,
                                                  std::string_view category) const
  {
    if (static_cast<int>(parameters.size()) == numberOfParameters())
      return true;
    Log::write(Log::Error, category, "{} parameters given where the deformation has {}", parameters.size(),
               numberOfParameters());
    return false;
  }

  ParametricDeformation::BlockPlacement ParametricDeformation::placementOf(Properties const& /*block*/,
                                                                        ImageDescriptorWorld const& /*image*/) const
  {
    // The default members say that the block places no points, so callers have no placement to
    // judge.
    return {};
  }

  std::optional<GeometryFingerprint> ParametricDeformation::fittedTo() const
  {
    return std::nullopt;
  }

  Properties ParametricDeformation::withoutPlacement(Properties const& block) const
  {
    // Without a placement rule there are no keys to drop, and the block comes back whole.
    return block;
  }

  bool ParametricDeformation::hasDisplacements(Properties const& block)
  {
    std::vector<Eigen::Vector3d> displacements;
    // A missing list counts as no displacements, the same as a list of zeros.
    if (!block.param("displacements", displacements))
      return false;
    // Exact test, as in GlTPSDeformation::isIdentity(): a tiny non-zero component is enough.
    return std::any_of(displacements.begin(), displacements.end(),
                       [](Eigen::Vector3d const& d) { return !d.isZero(0.0); });
  }

  std::optional<GeometryFingerprint> ParametricDeformation::readFittedTo(Properties const& block,
                                                                         std::string_view category)
  {
    std::string text;
    // A missing or empty entry is a normal state, written for points without a fingerprint, and so
    // is not logged.
    if (!block.param(g_fittedTo, text) || text.empty())
      return std::nullopt;
    std::optional<GeometryFingerprint> fingerprint = GeometryFingerprint::parse(text);
    if (!fingerprint)
      Log::write(Log::Error, category,
                 "'{}' is no image geometry for {}: leave it empty, or give it as the configuration wrote it "
                 "(size X Y Z; spacing X Y Z; centre X Y Z; axes and nine numbers)",
                 text, g_fittedTo);
    return fingerprint;
  }

  void ParametricDeformation::writeFittedTo(Properties& block, std::optional<GeometryFingerprint> const& fingerprint)
  {
    // Writes the key even without a fingerprint, as empty text that readFittedTo() takes as none.
    block.setParam(g_fittedTo, fingerprint ? fingerprint->text() : std::string());
  }
} // namespace Tarvonix
