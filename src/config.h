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

}  // namespace orvix
