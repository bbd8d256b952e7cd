// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/GlColormap.h"

#include "TarvonixGL/Texture.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Computes a colour ramp on the CPU at construction and turns it into a texture on the first
    // call of texture(), so constructing one makes no GL call.
    constexpr int kRainbow = 8;

    Eigen::Vector4f rampColour(int preset, float t)
    {
      if (preset != kRainbow)
        return {t, t, t, 1.0f};
      static std::array<Eigen::Vector3f, 5> const stops = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 1),
                                                           Eigen::Vector3f(0, 1, 0), Eigen::Vector3f(1, 1, 0),
                                                           Eigen::Vector3f(1, 0, 0)};
      float const position = std::clamp(t, 0.0f, 1.0f) * 4.0f;
      // Capping at 3 keeps stops[i + 1] in range at t = 1, where f becomes 1 and gives red. For t
      // = 0.6, position is 2.4, i is 2 and f is 0.4, giving (0.4, 1, 0).
      int const i = std::min(static_cast<int>(position), 3);
      float const f = position - static_cast<float>(i);
      Eigen::Vector3f const c = (1.0f - f) * stops[i] + f * stops[i + 1];
      return {c.x(), c.y(), c.z(), 1.0f};
    }
  } // namespace

  GlColormap::GlColormap(int preset, int entries, int /*flags*/)
    : m_preset(preset)
  {
    // With fewer than two entries the division by n - 1 below would fail.
    int const n = std::max(entries, 2);
    m_colours.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      m_colours.push_back(rampColour(preset, static_cast<float>(i) / static_cast<float>(n - 1)));
  }

  GlColormap::~GlColormap() = default;

  GL::Texture const& GlColormap::texture() const
  {
    if (!m_texture)
    {
      m_texture = std::make_unique<GL::Texture>(entries(), 1, GL_RGBA32F);
      m_texture->upload(m_colours.front().data());
      m_texture->setFilter(GL_LINEAR, GL_LINEAR);
      m_texture->setWrap(GL_CLAMP_TO_EDGE);
    }
    return *m_texture;
  }
} // namespace Tarvonix
