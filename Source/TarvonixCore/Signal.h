// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Tarvonix
{
  namespace detail
  {
    /// Shared between a signal's slot entry and every handle to the connection, so that either
    /// side may go away first.
    struct ConnectionState
    {
      std::atomic<bool> connected{true};
    };
  } // namespace detail

  /// Handle to one connection between a signal and a slot. Copies refer to the same connection;
  /// dropping a handle does not disconnect.
  class TARVONIX_CORE_EXPORT SignalConnection
  {
  public:
    SignalConnection() = default;
    explicit SignalConnection(std::shared_ptr<detail::ConnectionState> state)
      : m_state(std::move(state))
    {
    }

    void disconnect();
    bool isConnected() const;

  private:
    std::shared_ptr<detail::ConnectionState> m_state;
  };

  /// Base of objects whose member functions are connected to signals: every connection made
  /// for the receiver is cut when it is destroyed, so a signal never calls into a dead object.
  class TARVONIX_CORE_EXPORT SignalReceiver
  {
  public:
    SignalReceiver() = default;
    SignalReceiver(SignalReceiver const&) {}
    SignalReceiver& operator=(SignalReceiver const&) { return *this; }
    virtual ~SignalReceiver();

    /// Cuts every connection made for this receiver.
    void disconnectAll();
    /// Ties a connection to this receiver's lifetime.
    void trackConnection(SignalConnection connection);

  private:
    std::mutex m_mutex;
    std::vector<SignalConnection> m_connections;
  };

  /// A signal with arguments `Args...`. Slots run synchronously on the emitting thread, in the
  /// order they were connected. Slots may connect or disconnect during an emission; a slot
  /// disconnected during an emission is not called afterwards.
  template <typename... Args>
  class SignalImpl : private Utils::NotCopyable
  {
  public:
    using Slot = std::function<void(Args...)>;

    SignalImpl() = default;
    ~SignalImpl() { disconnectAll(); }

    SignalConnection connect(Slot slot)
    {
      auto state = std::make_shared<detail::ConnectionState>();
      std::lock_guard lock(m_mutex);
      std::erase_if(m_slots, [](Entry const& e) { return !e.state->connected; });
      m_slots.push_back({state, std::make_shared<Slot>(std::move(slot))});
      return SignalConnection(state);
    }

    /// Connects a slot that is cut when `receiver` is destroyed.
    SignalConnection connect(SignalReceiver* receiver, Slot slot)
    {
      SignalConnection connection = connect(std::move(slot));
      if (receiver)
        receiver->trackConnection(connection);
      return connection;
    }

    /// Connects a member function of a receiver.
    template <typename R>
    requires std::derived_from<R, SignalReceiver> SignalConnection connect(R* receiver, void (R::*method)(Args...))
    {
      return connect(receiver, [receiver, method](Args... args) { (receiver->*method)(args...); });
    }

    void emitSignal(Args... args) const
    {
      if (m_blocked)
        return;
      // A snapshot, so that slots may connect or disconnect while being called. ("slots" is a Qt
      // keyword macro, hence the name.)
      std::vector<Entry> snapshot;
      {
        std::lock_guard lock(m_mutex);
        snapshot = m_slots;
      }
      for (Entry const& entry : snapshot)
        if (entry.state->connected)
          (*entry.slot)(args...);
    }
    void operator()(Args... args) const { emitSignal(args...); }

    /// A blocked signal drops its emissions.
    void setBlocked(bool blocked) { m_blocked = blocked; }
    bool isBlocked() const { return m_blocked; }

    void disconnectAll()
    {
      std::lock_guard lock(m_mutex);
      for (Entry const& entry : m_slots)
        entry.state->connected = false;
      m_slots.clear();
    }

    std::size_t connectionCount() const
    {
      std::lock_guard lock(m_mutex);
      std::size_t count = 0;
      for (Entry const& entry : m_slots)
        count += entry.state->connected ? 1 : 0;
      return count;
    }

  private:
    struct Entry
    {
      std::shared_ptr<detail::ConnectionState> state;
      std::shared_ptr<Slot> slot;
    };

    mutable std::mutex m_mutex;
    std::vector<Entry> m_slots;
    std::atomic<bool> m_blocked{false};
  };

  template <typename... Args>
  using Signal = SignalImpl<Args...>;

  /// Blocks a signal for the lifetime of the guard and restores its previous state.
  template <typename... Args>
  class ScopedSignalBlock
  {
  public:
    explicit ScopedSignalBlock(SignalImpl<Args...>& signal)
      : m_signal(signal)
      , m_wasBlocked(signal.isBlocked())
    {
      m_signal.setBlocked(true);
    }
    ~ScopedSignalBlock() { m_signal.setBlocked(m_wasBlocked); }
    ScopedSignalBlock(ScopedSignalBlock const&) = delete;
    ScopedSignalBlock& operator=(ScopedSignalBlock const&) = delete;

  private:
    SignalImpl<Args...>& m_signal;
    bool m_wasBlocked;
  };
} // namespace Tarvonix
