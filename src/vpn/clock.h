// Periodic timers behind a seam, so tests can drive them by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tv::vpn {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // No tick starts after stop() returns. Safe to call again.
  virtual void stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Calls onTick every period (on a thread of the ticker's own), the first
  // time one period from now. Ticks that the callback is too slow to take
  // are dropped, never queued.
  virtual std::unique_ptr<Ticker> newTicker(std::chrono::milliseconds period,
                                            std::function<void()> onTick) = 0;
};

// Real time.
Clock& systemClock();

}  // namespace tv::vpn
