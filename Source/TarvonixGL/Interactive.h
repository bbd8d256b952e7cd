// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/GlObject.h"

#include <memory>
#include <type_traits>

namespace Tarvonix
{
  /// Lets users move an object in a view with the mouse; the views' interaction layer derives from it.
  class TARVONIX_GL_EXPORT Manipulator
  {
  public:
    virtual ~Manipulator();
  };

  /// A GL object as views hold it: the drawable and, optionally, the manipulator that moves it.
  class TARVONIX_GL_EXPORT InteractiveObject
  {
  public:
    virtual ~InteractiveObject();
    virtual GlObject* glObject() const = 0;
    virtual Manipulator* manipulator() const = 0;
    /// Whether views may select the object (the flag given at construction).
    bool isSelectable() const { return m_selectable; }

  protected:
    explicit InteractiveObject(bool selectable)
      : m_selectable(selectable)
    {
    }

  private:
    bool m_selectable;
  };

  /// An interactive object that owns its drawable of type T (a `GlObject`) and its manipulator M, if any.
  template <class T, class M = Manipulator>
  class Interactive : public InteractiveObject
  {
    static_assert(std::is_base_of_v<GlObject, T>, "the drawable must be a GlObject");

  public:
    Interactive(std::unique_ptr<T> object, std::unique_ptr<M> manipulator, bool selectable)
      : InteractiveObject(selectable)
      , m_object(std::move(object))
      , m_manipulator(std::move(manipulator))
    {
    }

    T* object() const { return m_object.get(); }
    GlObject* glObject() const override { return m_object.get(); }
    Manipulator* manipulator() const override { return m_manipulator.get(); }

  private:
    // The manipulator may refer to the object: it goes first.
    std::unique_ptr<T> m_object;
    std::unique_ptr<M> m_manipulator;

  public:
    ~Interactive() override { m_manipulator.reset(); }
  };
} // namespace Tarvonix
