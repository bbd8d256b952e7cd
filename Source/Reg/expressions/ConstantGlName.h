// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

#include <string>
#include <string_view>
#include <typeindex>

namespace Tarvonix::ImageMath::internal
{
  /// The GLSL naming of one constant operand (a scalar or a per-channel constant): its uniform's name, the
  /// prefix it was named with and whether it declares and sets the uniform (it owns the name) or reuses the name
  /// of a constant named before with the same key.
  class TARVONIX_REG_EXPORT ConstantGlName
  {
  public:
    std::string const& name() const { return m_name; }
    std::string const& prefix() const { return m_prefix; }
    bool owner() const { return m_owner; }

    /// Names the constant in one naming pass. The key is the address of the constant's value, so only the same
    /// object is found again; otherwise the name is `prefix + stem + valueTypeName (white space removed) + n`,
    /// n being the counter of `counterType`, which is then increased.
    void tag(GlExprInterface::TagMap& names, GlExprInterface::TypeCounters& counters, std::string const& prefix,
             void const* valueAddress, std::type_index counterType, std::string_view stem,
             std::string_view valueTypeName);

    /// Name of the program argument for `prefix`: the name with the prefix it was named with replaced by
    /// `prefix`, or `prefix` put in front when it was named without one.
    std::string argumentName(std::string const& prefix) const;

  private:
    std::string m_name = "uninitialized";
    std::string m_prefix;
    bool m_owner = false;
  };

  /// GPU face shared by the constant operands: one uniform, named in the naming pass and declared and set only by
  /// the constant that owns the name. Subclasses name the constant and say its GLSL type and how it is set.
  class TARVONIX_REG_EXPORT ConstantGl : public GlExprInterface
  {
  public:
    ~ConstantGl() override;

    std::string evalString(bool tag) const override;
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
    std::vector<GlExprInterface*> children() override;
    std::vector<GlExprInterface const*> children() const override;

    std::string const& glName() const { return m_name.name(); }
    std::string const& namePrefix() const { return m_name.prefix(); }
    bool ownsUniform() const { return m_name.owner(); }

  protected:
    ConstantGl() = default;
    ConstantGl(ConstantGl const&) = default;

    /// The GLSL type of the uniform.
    virtual std::string glslType() const = 0;
    /// Sets the uniform `name` to the constant's value.
    virtual void setUniform(GL::Program& program, std::string const& name) const = 0;

    ConstantGlName& constantName() const { return m_name; }

  private:
    // Written by the const naming pass.
    mutable ConstantGlName m_name;
  };

  /// Sets the uniform of a scalar constant.
  TARVONIX_REG_EXPORT void setConstantUniform(GL::Program& program, std::string const& name, double value);
  TARVONIX_REG_EXPORT void setConstantUniform(GL::Program& program, std::string const& name, int value);
  /// Sets the uniform of a per-channel constant: one value as a float, two to four as a vector; other lengths
  /// have no GLSL type and set nothing.
  TARVONIX_REG_EXPORT void setChannelWiseUniform(GL::Program& program, std::string const& name, double const* values,
                                                 int count);
  /// GLSL type of a per-channel constant with `count` values: "float" for one value, else "vec" + count.
  TARVONIX_REG_EXPORT std::string channelWiseGlslType(int count);
} // namespace Tarvonix::ImageMath::internal
