// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ArrayGlBase.h"

#include "TarvonixLib/ImageMath/GpuOfferObserver.h"

#include "TarvonixGL/ContextManager.h"

#include <typeinfo>

namespace Tarvonix::ImageMath::internal
{
  ArrayGlBase::ArrayGlBase(bool useStoredValues, MagFilter magFilter, Wrap wrap, BorderColor const& borderColor)
    : m_useStoredValues(useStoredValues)
    , m_magFilter(magFilter)
    , m_wrap(wrap)
    , m_borderColor(borderColor)
  {
  }

  ArrayGlBase::ArrayGlBase(ArrayGlBase const& other)
    : GlExprInterface(other)
    , m_useStoredValues(other.m_useStoredValues)
    , m_magFilter(other.m_magFilter)
    , m_wrap(other.m_wrap)
    , m_borderColor(other.m_borderColor)
  {
  }

  ArrayGlBase::~ArrayGlBase() = default;

  bool ArrayGlBase::assignGl(GlExprInterface const& expression)
  {
    GpuOffer offer;
    offer.kind = GpuOffer::Kind::Assignment;
    offer.image = gpuImage();
    offer.expression = &expression;
    offer.hasGlContext = GL::ContextManager::hasCurrentContext();
    offer.thread = std::this_thread::get_id();
    return reportGpuOffer(offer);
  }

  std::string ArrayGlBase::evalString(bool tag) const
  {
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    return m_glName;
  }

  void ArrayGlBase::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    void const* const source = gpuImage() ? static_cast<void const*>(gpuImage()) : static_cast<void const*>(this);
    TaggingIndex const key{reinterpret_cast<std::uintptr_t>(source), std::type_index(typeid(*this))};
    if (auto const found = names.find(key); found != names.end())
    {
      m_glName = *static_cast<std::string const*>(found->second);
      m_ownsName = false;
      return;
    }
    int& counter = counters[std::type_index(typeid(ArrayGlBase))];
    m_glName = prefix + "image" + std::to_string(counter++);
    m_ownsName = true;
    names.emplace(key, &m_glName);
  }

  void ArrayGlBase::getUniformDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const
  {
    if (m_ownsName)
      out.append("uniform sampler3D ").append(m_glName).append(";\n");
  }

  void ArrayGlBase::getVariableDefinitionList(std::string&, std::vector<int> const&, std::string const&) const {}

  bool ArrayGlBase::setArguments(GL::Program&, std::vector<int> const&, std::string const&) const
  {
    return false;
  }

  bool ArrayGlBase::setMagFilter(MagFilter filter)
  {
    if (filter == m_magFilter)
      return false;
    m_magFilter = filter;
    return true;
  }

  bool ArrayGlBase::setWrap(Wrap wrap)
  {
    if (wrap == m_wrap)
      return false;
    m_wrap = wrap;
    return true;
  }
} // namespace Tarvonix::ImageMath::internal
