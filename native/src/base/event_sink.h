#pragma once
// Events to the page. `emit` may be called from any thread and never blocks: an implementation
// only queues the event (the window's sink posts it to the GTK main loop).

#include <string>

#include "base/json.h"

namespace kiv {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const Json& payload) = 0;
};

// Drops every event; used where no window exists (tests, headless runs).
class NullEventSink final : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
};

}  // namespace kiv
