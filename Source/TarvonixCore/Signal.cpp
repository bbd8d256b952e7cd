// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Signal.h"

namespace Tarvonix
{
  // Cutting a connection only clears a flag shared with the signal's slot entry, which emission
  // tests before calling the slot. The entry itself stays until the signal's next connect or
  // disconnectAll.
  void SignalConnection::disconnect()
  {
    if (m_state)
      m_state->connected = false;
  }

  bool SignalConnection::isConnected() const
  {
    return m_state && m_state->connected;
  }

  SignalReceiver::~SignalReceiver()
  {
    disconnectAll();
  }

  void SignalReceiver::disconnectAll()
  {
    std::lock_guard lock(m_mutex);
    for (SignalConnection& connection : m_connections)
      connection.disconnect();
    m_connections.clear();
  }

  void SignalReceiver::trackConnection(SignalConnection connection)
  {
    std::lock_guard lock(m_mutex);
    // Handles already cut are dropped here, so dead ones do not pile up.
    std::erase_if(m_connections, [](SignalConnection const& c) { return !c.isConnected(); });
    m_connections.push_back(std::move(connection));
  }
} // namespace Tarvonix
