// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Pose.h"

#include <gtest/gtest.h>

#include <functional>

namespace Tarvonix
{
  namespace
  {
    using MatrixOf = std::function<Eigen::Matrix4d(std::vector<double> const&)>;
    using DerivativeOf = std::function<Eigen::Matrix4d(int, std::vector<double> const&)>;

    /// Compares each analytic derivative with central differences of the matrix function.
    void expectDerivativesMatch(MatrixOf const& matrix, DerivativeOf const& derivative, std::vector<double> const& p)
    {
      // The error of a central difference grows with h squared, on the order of 1e-8 here, while
      // rounding grows as h shrinks. The limit of 1e-7 below leaves room for both, so change the
      // two together.
      double const h = 1e-4;
      for (int i = 0; i < static_cast<int>(p.size()); ++i)
      {
        std::vector<double> plus = p, minus = p;
        plus[i] += h;
        minus[i] -= h;
        Eigen::Matrix4d const numeric = (matrix(plus) - matrix(minus)) / (2.0 * h);
        EXPECT_LT((derivative(i, p) - numeric).cwiseAbs().maxCoeff(), 1e-7) << "parameter " << i;
      }
      // An index one past the last parameter must give a zero matrix instead of reading beyond the
      // vector.
      EXPECT_TRUE(derivative(static_cast<int>(p.size()), p).isZero());
    }
  } // namespace

  TEST(PoseDerivativeTest, EulerDerivativesArePerMillimetreAndDegree)
  {
    // The zero pose alone could hide a wrong order of rotations, since all sines vanish there; the
    // second pose has every parameter non-zero.
    for (std::vector<double> const& p :
         {std::vector<double>{0, 0, 0, 0, 0, 0}, std::vector<double>{3, -2, 7, 25, -40, 60}})
      expectDerivativesMatch([](auto const& q) { return Pose::eulerToMat(q); },
                             [](int i, auto const& q) { return Pose::eulerDerivative(i, q); }, p);
  }

  TEST(PoseDerivativeTest, AffineDerivativesArePerPercentOrFactor)
  {
    std::vector<double> const p{3, -2, 7, 25, -40, 60, 5, -8, 12, 3, -6, 9};
    for (bool factors : {false, true})
    {
      std::vector<double> q = p;
      // Percent values become factors: parameters 6 to 8 are centred on 1, so 5 turns into 1.05,
      // and 9 to 11 on 0, so 3 turns into 0.03. The derivatives are then per factor instead of per
      // percent.
      if (factors)
        for (int i = 6; i < 12; ++i)
          q[i] = i < 9 ? 1.0 + p[i] / 100.0 : p[i] / 100.0;
      expectDerivativesMatch([factors](auto const& x) { return Pose::affineToMat(x, factors); },
                             [factors](int i, auto const& x) { return Pose::affineDerivative(i, x, factors); }, q);
    }
  }
} // namespace Tarvonix
