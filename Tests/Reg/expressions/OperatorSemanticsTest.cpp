// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace OperatorSemanticsTestFile
{
  namespace
  {
    // NaN and infinity stand both as inputs and as expected results, which is why the comparison
    // below cannot rely on == alone.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();

    struct BinaryCase
    {
      double a;
      double b;
      double expected;
    };

    struct UnaryCase
    {
      double a;
      double expected;
    };

    /// Same value, sign of zero and NaN-ness.
    ::testing::AssertionResult sameDouble(double actual, double expected)
    {
      // With == alone, NaN would never match NaN, and 0.0 would match -0.0. The isnan test covers
      // the first case and signbit the second, so an operator that loses the sign of a zero fails.
      bool const same = (std::isnan(actual) && std::isnan(expected)) ||
                        (actual == expected && std::signbit(actual) == std::signbit(expected));
      if (same)
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
    }

    // The width is the number of values, so value i sits at voxel (i, 0) and results can be
    // matched to their cases by index.
    TypedImage<double> row(std::vector<double> const& values)
    {
      TypedImage<double> image(static_cast<int>(values.size()), 1, 1, 1);
      for (std::size_t i = 0; i < values.size(); ++i)
        image.setValue(values[i], static_cast<int>(i), 0);
      return image;
    }

    /// Evaluates `build(a, b)` on the CPU over one-row double images (stored values, so nothing but the operator
    /// acts) and compares every element with its case.
    template <class Build>
    void expectBinary(std::vector<BinaryCase> const& cases, Build build)
    {
      std::vector<double> as, bs;
      for (BinaryCase const& c : cases)
      {
        as.push_back(c.a);
        bs.push_back(c.b);
      }
      // Operands and result have the same width, so each case is one voxel and the whole table is
      // evaluated in a single assignment.
      TypedImage<double> a = row(as), b = row(bs), result = row(std::vector<double>(cases.size(), 0.0));
      Array<TypedImage<double>, double> const left(a, true), right(b, true);
      // Assigning to the temporary array is what runs the expression, and the values land in the
      // image behind it. The builder is a template parameter because every operator yields a
      // different expression type.
      Array<TypedImage<double>, double>{result, true} = build(left, right);
      for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(sameDouble(result.value(static_cast<int>(i), 0), cases[i].expected))
            << "a = " << cases[i].a << ", b = " << cases[i].b;
    }

    // One-operand counterpart of expectBinary, with the same one-voxel-per-case layout and the
    // same strict comparison.
    template <class Build>
    void expectUnary(std::vector<UnaryCase> const& cases, Build build)
    {
      std::vector<double> as;
      for (UnaryCase const& c : cases)
        as.push_back(c.a);
      TypedImage<double> a = row(as), result = row(std::vector<double>(cases.size(), 0.0));
      Array<TypedImage<double>, double> const operand(a, true);
      Array<TypedImage<double>, double>{result, true} = build(operand);
      for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(sameDouble(result.value(static_cast<int>(i), 0), cases[i].expected)) << "a = " << cases[i].a;
    }
  } // namespace

  TEST(OperatorSemantics, ArithmeticFollowsIeeeDoubleIncludingZerosInfinitiesAndNaN)
  {
    // The sum 0.1 + 0.2 is written out because it is not exactly 0.3 in double, and the check
    // allows no tolerance.
    expectBinary({{1.5, 2.25, 3.75}, {kInf, -kInf, kNaN}, {0.1, 0.2, 0.1 + 0.2}, {-0.0, -0.0, -0.0}},
                 [](auto const& a, auto const& b) { return a + b; });
    expectBinary({{1.5, 2.25, -0.75}, {kInf, kInf, kNaN}, {0.0, 0.0, 0.0}, {-0.0, 0.0, -0.0}},
                 [](auto const& a, auto const& b) { return a - b; });
    // The product 1e400 exceeds the largest double, about 1.8e308, and must overflow to infinity.
    expectBinary({{1.5, -2.0, -3.0}, {0.0, kInf, kNaN}, {-0.0, 5.0, -0.0}, {1e200, 1e200, kInf}},
                 [](auto const& a, auto const& b) { return a * b; });
    // The sign of a zero divisor counts: 1 / 0.0 is +inf and 1 / -0.0 is -inf. This is the plain
    // division, without the guard tested next.
    expectBinary({{1.0, 0.0, kInf},
                  {-1.0, 0.0, -kInf},
                  {1.0, -0.0, -kInf},
                  {0.0, 0.0, kNaN},
                  {kNaN, 0.0, kNaN},
                  {1.0, 3.0, 1.0 / 3.0}},
                 [](auto const& a, auto const& b) { return a / b; });
  }

  TEST(OperatorSemantics, GuardedDivisionGivesPositiveZeroForAZeroDivisorOfEitherSign)
  {
    // The guard looks only at the divisor, so even NaN or -inf divided by zero gives +0.0. A NaN
    // divisor is not zero and passes through to an ordinary division, which gives NaN.
    expectBinary({{5.0, 0.0, 0.0},
                  {5.0, -0.0, 0.0},
                  {0.0, 0.0, 0.0},
                  {kNaN, 0.0, 0.0},
                  {-kInf, -0.0, 0.0},
                  {5.0, kNaN, kNaN},
                  {6.0, -4.0, -1.5}},
                 [](auto const& a, auto const& b) { return divideIfNotZero(a, b); });
  }

  TEST(OperatorSemantics, MinimumAndMaximumKeepTheLeftOperandForTiesAndNaN)
  {
    // The right operand wins only if it is strictly smaller. A comparison with NaN is false, so
    // the left operand stays: (NaN, 1) gives NaN and (1, NaN) gives 1. std::fmin would give 1 for
    // both.
    std::vector<BinaryCase> const minimum = {{1.0, 2.0, 1.0},   {2.0, 1.0, 1.0},   {0.0, -0.0, 0.0},
                                             {-0.0, 0.0, -0.0}, {kNaN, 1.0, kNaN}, {1.0, kNaN, 1.0}};
    expectBinary(minimum, [](auto const& a, auto const& b) { return min(a, b); });
    std::vector<BinaryCase> const maximum = {{1.0, 2.0, 2.0},   {2.0, 1.0, 2.0},   {0.0, -0.0, 0.0},
                                             {-0.0, 0.0, -0.0}, {kNaN, 1.0, kNaN}, {1.0, kNaN, 1.0}};
    expectBinary(maximum, [](auto const& a, auto const& b) { return max(a, b); });
  }

  TEST(OperatorSemantics, ComparisonsGiveOneOrZeroAndZeroForNaN)
  {
    expectBinary(
        {{2.0, 1.0, 1.0}, {1.0, 1.0, 0.0}, {1.0, 2.0, 0.0}, {kNaN, 1.0, 0.0}, {1.0, kNaN, 0.0}, {kInf, 1.0, 1.0}},
        [](auto const& a, auto const& b) { return a > b; });
    // This is not the negation of the test above: for (NaN, 1) both > and <= give 0. Replacing one
    // by "1 minus the other" would break these cases.
    expectBinary({{2.0, 1.0, 0.0}, {1.0, 1.0, 1.0}, {-0.0, 0.0, 1.0}, {kNaN, 1.0, 0.0}, {1.0, kNaN, 0.0}},
                 [](auto const& a, auto const& b) { return a <= b; });
  }

  TEST(OperatorSemantics, UnaryOperatorsFollowTheCLibrary)
  {
    expectUnary({{4.0, 2.0}, {-1.0, kNaN}, {-0.0, -0.0}, {kInf, kInf}, {kNaN, kNaN}, {2.0, std::sqrt(2.0)}},
                [](auto const& a) { return sqrt(a); });
    expectUnary({{0.0, 1.0}, {-kInf, 0.0}, {1000.0, kInf}, {kNaN, kNaN}, {1.0, std::exp(1.0)}},
                [](auto const& a) { return exp(a); });
    // Negation must flip the sign bit. Computing 0 - a instead would give +0.0 for a = 0.0, where
    // -0.0 is expected.
    expectUnary({{0.0, -0.0}, {-0.0, 0.0}, {3.0, -3.0}, {kNaN, kNaN}, {-kInf, kInf}}, [](auto const& a) { return -a; });
  }

  TEST(OperatorSemantics, NumbersBecomeConstantsOnTheSideTheyAreWrittenAndIntConstantsAreExact)
  {
    TypedImage<double> a = row({1.0, -4.0});
    TypedImage<double> result = row({0.0, 0.0});
    Array<TypedImage<double>, double> const leaf(a, true);
    Array<TypedImage<double>, double> destination(result, true);

    // The order of the operands shows in the result: 10 - 1 is 9 and 10 - (-4) is 14, while the
    // swapped form below gives -9 for the first voxel.
    destination = 10.0 - leaf;
    EXPECT_EQ(result.value(0, 0), 9.0);
    EXPECT_EQ(result.value(1, 0), 14.0);
    destination = leaf - 10.0;
    EXPECT_EQ(result.value(0, 0), -9.0);

    // The sum 2147483647 + 1 would overflow an int, so it has to be formed in double. A constant
    // passed through float would first round to 2147483648 and then give 2147483649.
    destination = leaf + std::numeric_limits<int>::max();
    EXPECT_EQ(result.value(0, 0), 2147483648.0);
    destination = leaf + std::numeric_limits<int>::min();
    EXPECT_EQ(result.value(0, 0), -2147483647.0);
    destination = leaf / 4;
    EXPECT_EQ(result.value(1, 0), -1.0);
  }

  TEST(OperatorTagText, EveryTagInsertsTheOperandTextsUnchanged)
  {
    struct Case
    {
      std::string actual;
      std::string expected;
    };
    // The tags wrap each operand in parentheses, so a compound operand such as a+1 keeps its
    // grouping. The guarded division works without a branch: for y = 0 the sign term is 0 and the
    // text evaluates to 0 / 1, while for y = -4 it is 1 and the text reduces to x / y.
    Case const cases[] = {
        {ImgOps::add().evalString("x", "y"), "(x)+(y)"},
        {ImgOps::add().evalString("", ""), "()+()"},
        {ImgOps::minus().evalString("x", "y"), "(x)-(y)"},
        {ImgOps::mult().evalString("x", "y"), "(x)*(y)"},
        {ImgOps::divide().evalString("x", "y"), "(x)/(y)"},
        {ImgOps::divideIfNotZero().evalString("x", "y"), "((x) * abs(sign(y)))/((y) + (1.0 - abs(sign(y))))"},
        {ImgOps::min().evalString("x", "y"), "min((x), (y))"},
        {ImgOps::max().evalString("a", "b"), "max((a), (b))"},
        {ImgOps::lessEqual().evalString("x", "y"), "lessThanEqual((x), (y))"},
        {ImgOps::greater().evalString("x", "y"), "greaterThan((x), (y))"},
        {ImgOps::sqrt().evalString("x"), "sqrt(x)"},
        {ImgOps::exp().evalString("x"), "exp(x)"},
        {ImgOps::unaryMinus().evalString("x"), "-(x)"},
        {ImgOps::divideIfNotZero().evalString("a+1", "b*c"),
         "((a+1) * abs(sign(b*c)))/((b*c) + (1.0 - abs(sign(b*c))))"},
    };
    for (Case const& c : cases)
      EXPECT_EQ(c.actual, c.expected);
  }

  TEST(OperatorTagText, OperatorNodesJoinTheirOperandsTextsThroughTheirTags)
  {
    Scalar<double> const s(2.0);
    Scalar<int> const k(3);
    // The constant s occurs twice and gets two names, scalard0 and scalard1, while k becomes
    // scalari0. The numbering thus runs separately for each element type and counts uses, not
    // variables.
    auto const expression = -(s * k) + sqrt(s);
    // This check comes before the naming call, while the constants still have no uniform names and
    // show their placeholder text.
    EXPECT_EQ(expression.evalString(false), "(-((uninitialized)*(uninitialized)))+(sqrt(uninitialized))");
    // With naming first, every constant gets its uniform name.
    EXPECT_EQ(expression.evalString(true), "(-((scalard0)*(scalari0)))+(sqrt(scalard1))");
  }
} // namespace OperatorSemanticsTestFile
