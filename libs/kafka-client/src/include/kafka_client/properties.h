#pragma once

#include <map>
#include <string>

namespace orvix {
namespace kafka_client {

// Kafka client properties ("bootstrap.servers", "acks", ...): every key and
// value is handed to librdkafka unchanged, so its whole configuration
// vocabulary is available.
using properties = std::map<std::string, std::string>;

}  // namespace kafka_client
}  // namespace orvix
