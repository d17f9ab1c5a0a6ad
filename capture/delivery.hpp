#pragma once

#include "capture/event_sink.hpp"
#include "capture/outbox.hpp"
#include "service/endpoints.hpp"
#include "settings/json_text.hpp"

#include <functional>
#include <string>

namespace velmora {

enum class Delivery { ok, drop, retry };

// Posts one outbox item to its ingest endpoint and reports the outcome through `sink`,
// with the exact success, world-record, rejection and retry lines. 408 and 429 are retried
// like server errors. The time-out is the program's; tests pass a short one.
Delivery deliver_item(const std::string& server, const Json& item, const EventSink& sink,
                      int timeout_seconds = call_timeout_seconds(ServiceCall::ingest));

// Delivers items oldest first until the outbox is empty or one gets `retry`; says
// "Sending {count} pending result(s)…" first when more than one waits. Holds the outbox's
// flush turn throughout. `send` is the delivery of one item (deliver_item plus whatever
// the caller does on ok).
void flush_outbox(Outbox& outbox, const std::function<Delivery(const Json&)>& send,
                  const EventSink& sink);

}  // namespace velmora
