// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/OperandForwardingGl.h"

#include <type_traits>

namespace Tarvonix::ImageMath::internal
{
  class UnaryWrapperBase;

  /// GPU face of cast nodes: the operand's text converted to the cast's type. The GPU computes in single
  /// precision, so both casts keep the operand's value; the cast kind is kept for the GLSL conversion.
  class TARVONIX_LIB_EXPORT CastWrapperGl : public OperandForwardingGl
  {
  public:
    enum class CastType : int
    {
      Float = 0,
      Double = 1,
    };

    template <typename T>
    static constexpr CastType castType()
    {
      static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "casts are to float or double");
      return std::is_same_v<T, float> ? CastType::Float : CastType::Double;
    }

    ~CastWrapperGl() override;

    CastType castKind() const { return m_castType; }

    std::string evalString(bool tag) const override;

  protected:
    explicit CastWrapperGl(CastType castType)
      : m_castType(castType)
    {
    }
    CastWrapperGl(CastWrapperGl const&) = default;

    GlExprInterface const& glOperand() const override;
    GlExprInterface& glOperand() override;

  private:
    UnaryWrapperBase const& node() const;
    UnaryWrapperBase& node();

    CastType m_castType;
  };
} // namespace Tarvonix::ImageMath::internal
