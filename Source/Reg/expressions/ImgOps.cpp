// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/ImgOps.h"

namespace Tarvonix::ImageMath::ImgOps
{
  using detail::join;

  std::string add::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "(", ")+(", ")", 5);
  }

  std::string minus::evalString(std::string const& a, std::string const& b) const
  {
    return join(a, b, "(", ")-(", ")", 5);
  }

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
    text.reserve(a.size() + 3 * b.size() + 50);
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

  std::string unaryMinus::evalString(std::string const& a) const
  {
    return join(a, std::string(), "-(", "", ")", 3);
  }
} // namespace Tarvonix::ImageMath::ImgOps
