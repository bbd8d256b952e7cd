// SPDX-License-Identifier: Apache-2.0
#include "../RegTestSupport.h"

#include "Reg/measures/ClampedTrilinearSampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// An image of element type T with distinct values in every channel, so that a neighbour or channel mix-up shows.
  template <class T>
  std::unique_ptr<MemImage> distinctImage(Eigen::Vector3i const& size, int channels, double scale)
  {
    auto image =
        MemImage::create(ImageDescriptor(Utils::PixelTypeOf<T>::value, size.x(), size.y(), size.z(), channels));
    // Steps of 7, 5 and 3 modulo 11 give direct neighbours along an axis different values, and 20
    // * c keeps the channels apart because the remainder is at most 10. Signed arithmetic types
    // are lowered by 40 to reach negative values; Eigen::half is not an arithmetic type, so it
    // stays unshifted.
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          for (int c = 0; c < channels; ++c)
            image->setValueDouble(
                scale * (((x * 7 + y * 5 + z * 3) % 11) + 20 * c) - (std::is_signed_v<T> ? 40.0 : 0.0), x, y, z, c);
    return image;
  }

  /// Positions on and between voxel centres, on the edges of the inside (0 and just below the size) and beyond.
  std::vector<Eigen::Vector3d> positions(Eigen::Vector3i const& size)
  {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<Eigen::Vector3d> result;
    // For n = 5, -1e-12 lies outside although truncation would give voxel 0, -0.0 still counts as
    // inside, 4.5 has its upper neighbour beyond the last voxel, and 5 is the first position past
    // the end.
    auto const axisValues = [&](int n)
    {
      return std::vector<double>{-1.0,      -1e-12, -0.0, 0.0, 0.25, n - 1.0, n - 0.5, std::nextafter(double(n), -inf),
                                 double(n), n + 0.5};
    };
    for (double x : axisValues(size.x()))
      for (double y : axisValues(size.y()))
        for (double z : axisValues(size.z()))
          result.emplace_back(x, y, z);
    // The fixed seed repeats the same points on every run; factors from -0.5 to 1.1 scatter them
    // on both sides of each edge.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(-0.5, 1.1);
    for (int i = 0; i < 500; ++i)
      result.emplace_back(u(random) * size.x(), u(random) * size.y(), u(random) * size.z());
    // A NaN coordinate fails both comparisons of its axis, so the expected answer is outside.
    result.emplace_back(std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0);
    return result;
  }

  // T must be the element type the image was created with, because the static_cast to
  // TypedImage<T> is unchecked.
  template <class T>
  void expectTheDefinition(MemImage const& image)
  {
    ClampedTrilinearSampler<T> const sampler(static_cast<TypedImage<T> const&>(image));
    Eigen::Vector3i const size = image.descriptor().size();
    bool const planar = size.z() == 1;
    for (Eigen::Vector3d const& p : positions(size))
    {
      SCOPED_TRACE(::testing::Message() << "at " << p.transpose());
      bool const inside = p.x() >= 0 && p.x() < size.x() && p.y() >= 0 && p.y() < size.y() &&
                          (planar || (p.z() >= 0 && p.z() < size.z()));
      // No inside sample yields these start values, so a sampler that returns true without writing
      // its outputs fails below.
      double value = -12345.0;
      Eigen::Vector3i voxel(-1, -1, -1);
      ASSERT_EQ(sampler.sample(p, value, voxel), inside);
      if (!inside)
        continue;
      // The value of the general interpolation, to the bit.
      double const expected = image.interpolatedValue(p, 0);
      // Comparing bytes tolerates no rounding difference and also tells 0.0 from -0.0.
      ASSERT_EQ(std::memcmp(&value, &expected, sizeof(double)), 0) << value << " against " << expected;
      // Truncation equals rounding down here, since inside coordinates are not negative. A single
      // slice accepts z = -1 or 1.5 too, hence the fixed 0.
      ASSERT_EQ(voxel, Eigen::Vector3i(int(p.x()), int(p.y()), planar ? 0 : int(p.z())));
    }
  }
} // namespace

TEST(ClampedTrilinearSampler, SamplesInsideExactlyAsTheGeneralInterpolationOfChannelZero)
{
  struct Case
  {
    std::string name;
    std::function<void()> check;
  };
  std::vector<Case> const cases = {
      {"float volume",
       [] {
         expectTheDefinition<float>(*distinctImage<float>({7, 6, 5}, 1, 1.37));
       }},
      {"unsigned 8-bit volume of two channels",
       [] {
         // The largest value is 3 * (10 + 20) = 90, which fits 8 bits.
         expectTheDefinition<unsigned char>(*distinctImage<unsigned char>({6, 5, 4}, 2, 3.0));
       }},
      {"unsigned 16-bit volume",
       [] {
         expectTheDefinition<unsigned short>(*distinctImage<unsigned short>({5, 7, 3}, 1, 900.0));
       }},
      {"signed 16-bit volume with negative values",
       [] {
         expectTheDefinition<short>(*distinctImage<short>({5, 4, 3}, 1, 7.0));
       }},
      {"double image of one slice (any z is inside)",
       [] {
         expectTheDefinition<double>(*distinctImage<double>({9, 4, 1}, 1, 0.1));
       }},
      {"half-float volume of three channels",
       [] {
         expectTheDefinition<Eigen::half>(*distinctImage<Eigen::half>({4, 5, 3}, 3, 0.5));
       }},
      {"an axis of one voxel",
       [] {
         expectTheDefinition<float>(*distinctImage<float>({1, 5, 3}, 1, 2.0));
       }},
  };
  // A failed ASSERT returns only from expectTheDefinition, so the remaining cases still run.
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    c.check();
  }
}
