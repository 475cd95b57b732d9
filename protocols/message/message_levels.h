#pragma once
// Delivery and retention levels. They travel on the wire as their value names
// ("qosLevel1", "queueLevel2") in the "qos" and "queue" members of a message.
#include <optional>
#include <string_view>

enum class TwsQoS { qosLevel0, qosLevel1, qosLevel2 };
enum class TwsQueue { queueLevel0, queueLevel1, queueLevel2 };

std::string_view ToString(TwsQoS Value);
std::string_view ToString(TwsQueue Value);

// Exact value names only; anything else yields nothing.
std::optional<TwsQoS> QoSFromString(std::string_view Text);
std::optional<TwsQueue> QueueFromString(std::string_view Text);
