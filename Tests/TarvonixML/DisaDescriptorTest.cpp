// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/DisaDescriptor.h"
#include "TarvonixML/ImageVolume.h"

#include "Support/RegistrationPhantom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::ML;

TEST(DisaDescriptor, DescriptorsOfAContrastChangedOrInvertedCopyAgreeInsideTheBody)
{
  Eigen::Vector3i const size(40, 36, 30);
  Eigen::Vector3d const spacing(2.5, 2.5, 3.0);
  // The phantom is sized in millimetres: 40 * 2.5, 36 * 2.5 and 30 * 3 give 100 x 90 x 90.
  Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
  Volume const original = volumeOf(*phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 200.0)->mem());
  Volume const reference = DisaDescriptor{}.compute(original);
  ASSERT_EQ(reference.channels, DisaDescriptor::channels);

  struct Case
  {
    char const* name;
    double a;
    double b;
  };
  // Both changes are linear, v to -v + 255 and v to 3v + 40, so edges stay in place while their
  // sign or strength changes.
  for (Case const c : {Case{"inverted", -1.0, 255.0}, Case{"brighter and shifted", 3.0, 40.0}})
  {
    SCOPED_TRACE(c.name);
    Volume changed = original;
    for (float& v : changed.values)
      v = static_cast<float>(c.a * v + c.b);
    Volume const descriptors = DisaDescriptor{}.compute(changed);
    double cosineSum = 0.0;
    int inside = 0;
    Eigen::Matrix4d const pixelToWorld =
        ImageDescriptor(PixelType::Float, size.x(), size.y(), size.z()).pixelToImageMatrix(); // spacing applied below
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          Eigen::Vector3d const world = (pixelToWorld * Eigen::Vector4d(x, y, z, 1)).head<3>().cwiseProduct(spacing);
          // Averages over the body alone, so that empty background cannot lift or lower the
          // result.
          if (!phantom.bodyContains(world))
            continue;
          // Volumes are indexed with x running fastest: voxel (1, 2, 3) is (3 * 36 + 2) * 40 + 1 =
          // 4401. The cast comes first so that the products are formed in 64 bits.
          long long const v = (static_cast<long long>(z) * size.y() + y) * size.x() + x;
          double dot = 0.0, na = 0.0, nb = 0.0;
          for (int k = 0; k < reference.channels; ++k)
          {
            dot += reference.at(v, k) * descriptors.at(v, k);
            na += reference.at(v, k) * reference.at(v, k);
            nb += descriptors.at(v, k) * descriptors.at(v, k);
          }
          // The cosine is undefined for a zero descriptor: two zeros count as full agreement (1),
          // a single one as none (0). This also avoids a division by zero.
          cosineSum += na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : (na == nb ? 1.0 : 0.0);
          ++inside;
        }
    // Makes sure that the mean below rests on many voxels and never divides by zero.
    ASSERT_GT(inside, 1000);
    EXPECT_GT(cosineSum / inside, 0.9);
  }
}

TEST(DisaDescriptor, FlatRegionsGiveZeroAndEntriesStayInTheUnitBall)
{
  Volume flat({8, 8, 8}, 1, Eigen::Vector3d::Ones());
  std::fill(flat.values.begin(), flat.values.end(), 7.0f);
  Volume const none = DisaDescriptor{}.compute(flat);
  // Exact zero is expected: without contrast there is nothing to describe, and normalizing must
  // not turn it into NaN or amplified noise.
  EXPECT_TRUE(std::all_of(none.values.begin(), none.values.end(), [](float v) { return v == 0.0f; }));

  Volume ramp({12, 10, 8}, 1, Eigen::Vector3d::Ones());
  // The volume is 12 wide, so v % 12 is the x index and its square runs from 0 to 121; the slope
  // grows along x, unlike on a plain ramp.
  for (long long v = 0; v < ramp.voxels(); ++v)
    ramp.at(v, 0) = static_cast<float>((v % 12) * (v % 12));
  Volume const d = DisaDescriptor{}.compute(ramp);
  for (long long v = 0; v < d.voxels(); ++v)
  {
    double norm = 0.0;
    for (int k = 0; k < d.channels; ++k)
    {
      EXPECT_GE(d.at(v, k), 0.0f);
      norm += d.at(v, k) * d.at(v, k);
    }
    // `norm` is the squared length, whose bound is 1 as well; the small slack allows for float
    // rounding.
    EXPECT_LE(norm, 1.0 + 1e-5);
  }
}

TEST(DisaDescriptor, VoxelsThatAreNotFiniteAreLeftOut)
{
  Eigen::Vector3i const size(32, 28, 24);
  Eigen::Vector3d const spacing(2.5, 2.5, 3.0);
  Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
  Volume const original = volumeOf(*phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 200.0)->mem());
  Volume withOdd = original;
  // Voxel (16, 14, 12), near the middle of the volume, becomes NaN, and voxel (9, 20, 5) below
  // becomes infinite, two values that spread through sums in different ways.
  withOdd.at((12LL * size.y() + 14) * size.x() + 16, 0) = std::numeric_limits<float>::quiet_NaN();
  withOdd.at((5LL * size.y() + 20) * size.x() + 9, 0) = std::numeric_limits<float>::infinity();
  Volume const reference = DisaDescriptor{}.compute(original);
  Volume const descriptors = DisaDescriptor{}.compute(withOdd);
  // Fatal, because a NaN would also make the cosine comparison below meaningless.
  ASSERT_TRUE(
      std::all_of(descriptors.values.begin(), descriptors.values.end(), [](float v) { return std::isfinite(v); }))
      << "one voxel that is not a number would make every descriptor NaN";
  // Around the two voxels the finite ones describe the neighbourhood: the descriptors barely change.
  double cosineSum = 0.0;
  // Runs over the whole volume, not just the body. Where both descriptors are zero the voxel
  // counts as 1, and two odd voxels out of 21504 touch few others, hence the tight bound of 0.995.
  for (long long v = 0; v < reference.voxels(); ++v)
  {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (int k = 0; k < reference.channels; ++k)
    {
      dot += reference.at(v, k) * descriptors.at(v, k);
      na += reference.at(v, k) * reference.at(v, k);
      nb += descriptors.at(v, k) * descriptors.at(v, k);
    }
    cosineSum += na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : (na == nb ? 1.0 : 0.0);
  }
  EXPECT_GT(cosineSum / static_cast<double>(reference.voxels()), 0.995);
}
