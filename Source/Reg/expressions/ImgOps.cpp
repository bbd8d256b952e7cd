// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/ImgOps.h"

#include "TarvonixLib/ImageMath/VectorClones.h"

namespace Tarvonix::ImageMath::ImgOps
{
  using detail::join;

  namespace
  {
    TARVONIX_VECTOR_CLONES void addArrays(double* a, double const* b, std::size_t n)
    {
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i)
        a[i] = add::apply(a[i], b[i]);
    }

    TARVONIX_VECTOR_CLONES void subtractArrays(double* a, double const* b, std::size_t n)
    {
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i)
        a[i] = minus::apply(a[i], b[i]);
    }

    TARVONIX_VECTOR_CLONES void multiplyArrays(double* a, double const* b, std::size_t n)
    {
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i)
        a[i] = mult::apply(a[i], b[i]);
    }

    // Divisors are not tested, so each lane follows IEEE rules on its own: 1/0 stores infinity and
    // 0/0 stores NaN.
    TARVONIX_VECTOR_CLONES void divideArrays(double* a, double const* b, std::size_t n)
    {
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i)
        a[i] = divide::apply(a[i], b[i]);
    }
  } // namespace

  void add::applyInPlace(double* a, double const* b, std::size_t n)
  {
    addArrays(a, b, n);
  }

  // The left operand is overwritten, so order matters: a = 5 and b = 3 leave 2 in a.
  void minus::applyInPlace(double* a, double const* b, std::size_t n)
  {
    subtractArrays(a, b, n);
  }

  void mult::applyInPlace(double* a, double const* b, std::size_t n)
  {
    multiplyArrays(a, b, n);
  }

  void divide::applyInPlace(double* a, double const* b, std::size_t n)
  {
    divideArrays(a, b, n);
  }

  // The last argument counts the characters added around the operands: 1 + 3 + 1 = 5. Too small a
  // count would only cost a reallocation.
  std::string add::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "(", ")+(", ")", 5);
  }

  std::string minus::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "(", ")-(", ")", 5);
  }

  // Operand texts arrive without outer parentheses, so they are added here: "x+y" times "z" must
  // become (x+y)*(z) to keep its meaning.
  std::string mult::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "(", ")*(", ")", 5);
  }

  std::string divide::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "(", ")/(", ")", 5);
  }

  std::string divideIfNotZero::evalString(std::string const& a, std::string const& b) const
  {
    // Per channel, as on the CPU: |sign(b)| is 0 exactly where b is 0, so there the numerator becomes 0 and the
    // denominator 1.
    std::string text;
    // The text of b appears three times, and the fixed pieces add 45 characters, within the 50
    // reserved.
    text.reserve(a.size() + 3 * b.size() + 50);
    // For a = 7, b = 0 this gives (7 * 0)/(0 + 1) = 0; for a = 6, b = -2 it gives (6 * 1)/(-2 + 0)
    // = -3.
    text.append("((").append(a).append(") * abs(sign(").append(b).append(")))/((").append(b);
    text.append(") + (1.0 - abs(sign(").append(b).append("))))");
    return text;
  }

  std::string min::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "min((", "), (", "))", 11);
  }

  std::string max::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "max((", "), (", "))", 11);
  }

  // The GLSL function takes vectors and yields a boolean vector, not the 1 or 0 of apply;
  // comparison() tells callers which operations do so.
  std::string lessEqual::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "lessThanEqual((", "), (", "))", 100);
  }

  std::string greater::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "greaterThan((", "), (", "))", 100);
  }

  std::string sqrt::evalString(std::string const& a) const
  {
    return join(a, std::string(), "sqrt(", "", ")", 6);
  }

  std::string exp::evalString(std::string const& a) const
  {
    return join(a, std::string(), "exp(", "", ")", 5);
  }

  // The parentheses negate the whole operand and keep a nested negation as -(-(x)), since "--"
  // would be read as a decrement.
  std::string unaryMinus::evalString(std::string const& a) const
  {
    return join(a, std::string(), "-(", "", ")", 3);
  }
} // namespace Tarvonix::ImageMath::ImgOps
