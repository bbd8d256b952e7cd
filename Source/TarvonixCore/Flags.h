// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <type_traits>

namespace Tarvonix
{
  /// A set of bit flags over an enumeration whose enumerators are single bits.
  template <typename E>
  class Flags
  {
    static_assert(std::is_enum_v<E>, "Flags needs an enumeration");

  public:
    using Underlying = std::underlying_type_t<E>;

    constexpr Flags() = default;
    // Deliberately not explicit, so a bare enumerator converts to a one-flag set wherever Flags is
    // expected, as in `flags | flag` or `flags &= flag`.
    constexpr Flags(E flag)
      : m_bits(static_cast<Underlying>(flag))
    {
    }
    constexpr static Flags fromBits(Underlying bits)
    {
      Flags f;
      f.m_bits = bits;
      return f;
    }

    constexpr Underlying bits() const { return m_bits; }
    constexpr bool test(E flag) const
    {
      auto const b = static_cast<Underlying>(flag);
      // Every bit of `flag` must be set, and a zero enumerator matches only the empty set. With
      // m_bits 5, test of 4 is true, of 2 false and of 0 false, although 5 & 0 == 0 alone would
      // let 0 pass.
      return (m_bits & b) == b && (b != 0 || m_bits == 0);
    }
    constexpr bool any() const { return m_bits != 0; }
    constexpr Flags& set(E flag, bool on = true)
    {
      auto const b = static_cast<Underlying>(flag);
      // Integer promotion turns the result into int when the underlying type is narrower, hence
      // the cast back.
      m_bits = on ? Underlying(m_bits | b) : Underlying(m_bits & ~b);
      return *this;
    }
    constexpr Flags& reset(E flag) { return set(flag, false); }

    constexpr Flags operator|(Flags other) const { return fromBits(m_bits | other.m_bits); }
    constexpr Flags operator&(Flags other) const { return fromBits(m_bits & other.m_bits); }
    constexpr Flags& operator|=(Flags other) { return *this = *this | other; }
    constexpr Flags& operator&=(Flags other) { return *this = *this & other; }
    constexpr bool operator==(Flags const&) const = default;

  private:
    Underlying m_bits = 0;
  };
} // namespace Tarvonix
