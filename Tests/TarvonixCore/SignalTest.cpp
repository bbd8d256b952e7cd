// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Tarvonix;

namespace SignalTestFile
{
  namespace
  {
    // The SignalReceiver base is what lets a connection end together with the receiver.
    struct Counter : SignalReceiver
    {
      void add(int amount) { total += amount; }
      int total = 0;
    };
  } // namespace

  TEST(Signal, CallsSlotsInConnectionOrderWithTheArguments)
  {
    Signal<int, std::string const&> signal;
    std::vector<std::string> calls;
    // The letter in each entry tells which slot ran, so the order of the list is the order of the
    // calls.
    signal.connect([&](int i, std::string const& s) { calls.push_back("a" + std::to_string(i) + s); });
    signal.connect([&](int i, std::string const& s) { calls.push_back("b" + std::to_string(i) + s); });
    signal.emitSignal(3, "x");
    EXPECT_EQ(calls, (std::vector<std::string>{"a3x", "b3x"}));
  }

  TEST(Signal, BlockedSignalDropsEmissionsAndScopedBlockRestores)
  {
    Signal<int> signal;
    int total = 0;
    signal.connect([&](int i) { total += i; });
    {
      ScopedSignalBlock block(signal);
      // Dropped, not queued: if it were delivered after the block, the total would be 7 instead of
      // 2.
      signal.emitSignal(5);
      EXPECT_TRUE(signal.isBlocked());
    }
    EXPECT_FALSE(signal.isBlocked());
    signal.emitSignal(2);
    EXPECT_EQ(total, 2);
  }

  TEST(Signal, ReceiverDestructionDisconnectsItsSlots)
  {
    Signal<int> signal;
    // Held by pointer so that the receiver can be destroyed while the signal lives on.
    auto counter = std::make_unique<Counter>();
    signal.connect(counter.get(), &Counter::add);
    signal.emitSignal(4);
    EXPECT_EQ(counter->total, 4);
    counter.reset();
    EXPECT_EQ(signal.connectionCount(), 0u);
    signal.emitSignal(4); // must not touch the destroyed receiver
  }

  TEST(Signal, SignalDestroyedBeforeReceiverLeavesReceiverSafe)
  {
    // Declared outside the inner block so that it outlives the signal. Its own destructor then
    // runs with the signal already gone.
    Counter counter;
    SignalConnection connection;
    {
      Signal<int> signal;
      connection = signal.connect(&counter, &Counter::add);
      EXPECT_TRUE(connection.isConnected());
    }
    EXPECT_FALSE(connection.isConnected());
  }

  TEST(Signal, SlotDisconnectedDuringEmissionIsNotCalledAfterwards)
  {
    Signal<> signal;
    // Declared before the first slot, which captures it by reference, and assigned only once the
    // second slot is connected.
    SignalConnection second;
    int secondCalls = 0;
    // Runs first, as slots are called in connection order, so the second slot is disconnected
    // before its turn in the very first emission. The second emission disconnects an already
    // closed connection.
    signal.connect([&] { second.disconnect(); });
    second = signal.connect([&] { ++secondCalls; });
    signal.emitSignal();
    signal.emitSignal();
    EXPECT_EQ(secondCalls, 0);
  }
} // namespace SignalTestFile
