#pragma once

#include <istream>
#include <map>
#include <string>

namespace orvix {

// Every setting of the connector, read once from the JSON configuration file
// and afterwards only read.
struct config
{
    // Reads and checks the whole file; throws on the first problem found:
    // std::runtime_error "Cannot parse json: ..." for a text that is not JSON
    // (an unreadable file included), Json::LogicError for a whole number
    // outside the 32-bit range, orvix::libs::core::exception
    // "Config file is invalid: ..." for everything else.
    explicit config(std::istream& _stream);

    struct
    {
        std::string pidfile;
        std::string debug_port;
        bool local_debug;
        int max_storage_size;
        // How long a record may take from its stamp to the live storage
        // (optional key, milliseconds): the stored last delivered timestamp
        // stays at least this far behind the local clock.
        int max_record_delay_ms = 2000;
    } system;

    struct data_type
    {
        bool enable;
        std::string kafka_topic;
    };

    struct
    {
        data_type positions;
        data_type events;
    } data_types;

    struct
    {
        std::string output_port;
    } zmq_message_bus;

    struct
    {
        std::string url;
        int timeout = 0;
    } server;

    struct
    {
        std::string host;
        std::string user;
        std::string password;
        std::string database;
        unsigned int port;
    } db;

    struct
    {
        bool active = false;
        int period = 0;
    } monitoring;

    struct
    {
        std::string host;
        int port = 0;
        std::string password;
    } redis;

    std::map<std::string, std::string> kafka_broker_properties;

    bool modify_server_state;
};

// The whole text of the configuration file. A file that cannot be opened or
// read throws orvix::libs::core::exception "Cannot read the configuration
// file <path>: <the system's reason>".
std::string read_config_file(const std::string& _path);

// Builds the Kafka producer's configuration from the properties as every
// Kafka provider will, creating a client and destroying it at once, so that
// a setting the client refuses ends start-up instead of failing every
// attempt to build a pipeline. Throws orvix::libs::core::exception
// "Config file is invalid: kafka_broker: <the Kafka client's text>".
void check_kafka_properties(const std::map<std::string, std::string>& _properties);

}  // namespace orvix
