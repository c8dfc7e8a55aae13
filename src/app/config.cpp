/*
 * Turns the JSON configuration into a plain record and refuses it with an exception when a setting
 * cannot be used. The constructor first looks up the required keys, then copies their values, then
 * checks ranges, and at last takes over the free-form Kafka properties. Two separate functions
 * serve start-up around it: one reads the file's text with the system's own error reason, the
 * other tries the Kafka properties on the client library.
 */
#include "app/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "config_parser/config.h"
#include "core/exception.h"
#include "kafka_client/producer.h"

namespace orvix {

namespace {

// Shared by the constructor and check_kafka_properties(), so that every refused setting is
// reported with the same opening words.
const std::string invalid_prefix = "Config file is invalid: ";

}  // namespace

// Because a failed check throws out of the constructor, no caller ever sees a half-filled record;
// that is why values may be stored first and checked afterwards.
config::config(std::istream& _stream)
{
    namespace cfg = libs::config;

    // The document lives only while the record is built; the record keeps copies.
    const auto document = cfg::config::create<cfg::type::json>(_stream);

    // Every look-up runs so that all missing or mistyped keys are reported
    // together. The texts name keys only, never values: passwords stay out.
    const auto pidfile = document->get_by_path<std::string>({"system", "pidfile"});
    const auto debug_port = document->get_by_path<std::string>({"system", "debug_port"});
    const auto local_debug = document->get_by_path<bool>({"system", "local_debug"});
    const auto max_storage_size = document->get_by_path<int>({"system", "max_storage_size"});
    const auto positions_enable = document->get_by_path<bool>({"data_types", "positions", "enable"});
    const auto positions_topic = document->get_by_path<std::string>({"data_types", "positions", "kafka_topic"});
    const auto events_enable = document->get_by_path<bool>({"data_types", "events", "enable"});
    const auto events_topic = document->get_by_path<std::string>({"data_types", "events", "kafka_topic"});
    const auto output_port = document->get_by_path<std::string>({"zmq_message_bus", "output_port"});
    const auto server_url = document->get_by_path<std::string>({"server", "url"});
    const auto server_timeout = document->get_by_path<int>({"server", "timeout"});
    const auto db_host = document->get_by_path<std::string>({"db", "host"});
    const auto db_user = document->get_by_path<std::string>({"db", "user"});
    const auto db_password = document->get_by_path<std::string>({"db", "password"});
    const auto db_database = document->get_by_path<std::string>({"db", "database"});
    const auto db_port = document->get_by_path<int>({"db", "port"});
    const auto monitoring_active = document->get_by_path<bool>({"monitoring", "active"});
    const auto monitoring_period = document->get_by_path<int>({"monitoring", "period_s"});
    const auto redis_host = document->get_by_path<std::string>({"redis", "host"});
    const auto redis_port = document->get_by_path<int>({"redis", "port"});
    const auto redis_password = document->get_by_path<std::string>({"redis", "password"});

    // An optional key, and for that reason left out of the combined result below: when the look-up
    // does not succeed, the setting is true and POST requests stay enabled.
    const auto modify = document->get_by_path<bool>({"debug", "modify_server_state"});
    modify_server_state = modify.ok() ? modify.value() : true;

    // Adding the results merges their failures into one reason. A new required key has to be added
    // here as well as looked up above, or its absence would not be caught before value() is called
    // on it.
    const auto all = pidfile + debug_port + local_debug + max_storage_size + positions_enable + positions_topic +
                     events_enable + events_topic + output_port + server_url + server_timeout + db_host + db_user +
                     db_password + db_database + db_port + monitoring_active + monitoring_period + redis_host +
                     redis_port + redis_password;
    if (!all.ok()) {
        throw libs::core::exception(invalid_prefix + all.reason(), CORE_LOCATION);
    }

    // From here on each value() is known to exist, since a failed look-up has already thrown.
    system.pidfile = pidfile.value();
    system.debug_port = debug_port.value();
    system.local_debug = local_debug.value();
    system.max_storage_size = max_storage_size.value();
    data_types.positions.enable = positions_enable.value();
    data_types.positions.kafka_topic = positions_topic.value();
    data_types.events.enable = events_enable.value();
    data_types.events.kafka_topic = events_topic.value();
    zmq_message_bus.output_port = output_port.value();
    server.url = server_url.value();
    server.timeout = server_timeout.value();
    db.host = db_host.value();
    db.user = db_user.value();
    db.password = db_password.value();
    db.database = db_database.value();
    // The cast hides a minus sign: -1 would become 4294967295 where unsigned int has 32 bits. The
    // check below therefore tests the signed value that was looked up, not the stored one.
    db.port = static_cast<unsigned int>(db_port.value());
    monitoring.active = monitoring_active.value();
    monitoring.period = monitoring_period.value();
    redis.host = redis_host.value();
    redis.port = redis_port.value();
    redis.password = redis_password.value();

    if (db_port.value() < 0) {
        throw libs::core::exception(invalid_prefix + "'db.port' must be a positive number", CORE_LOCATION);
    }
    // A negative capacity would turn into a huge unsigned one, and a
    // monitoring timer needs a period to tick with.
    if (system.max_storage_size < 0) {
        throw libs::core::exception(invalid_prefix + "'system.max_storage_size' must not be negative",
                                    CORE_LOCATION);
    }
    // Optional, but a value that is there must be usable: a mistyped one
    // would silently take away the margin kept for late records.
    const auto system_object = document->get<const cfg::dictionary&>("system");
    // Presence is tested apart from the type, so that an absent key keeps the default of 2000 ms
    // while a key with a wrong type is an error.
    if (system_object && system_object->get_value("max_record_delay_ms")) {
        const auto max_record_delay = document->get_by_path<int>({"system", "max_record_delay_ms"});
        if (!max_record_delay.ok()) {
            throw libs::core::exception(invalid_prefix + max_record_delay.reason(), CORE_LOCATION);
        }
        system.max_record_delay_ms = max_record_delay.value();
        // Zero is accepted and leaves no margin at all; -1 is refused.
        if (system.max_record_delay_ms < 0) {
            throw libs::core::exception(invalid_prefix + "'system.max_record_delay_ms' must not be negative",
                                        CORE_LOCATION);
        }
    }
    // The period matters only when the timer will be created: a period of 0 passes while
    // 'monitoring.active' is false.
    if (monitoring.active && monitoring.period <= 0) {
        throw libs::core::exception(invalid_prefix + "'monitoring.period_s' must be a positive number",
                                    CORE_LOCATION);
    }

    // The keys under 'kafka_broker' are not fixed, so they are walked instead of looked up by
    // name. Here only the type is checked, and the first value that is not a string ends the loop;
    // whether the client accepts a property is left to check_kafka_properties(). An empty object
    // gives an empty map.
    const auto kafka_broker = document->get<const cfg::dictionary&>("kafka_broker");
    if (!kafka_broker) {
        throw libs::core::exception(invalid_prefix + "kafka_broker should be an object", CORE_LOCATION);
    }
    for (const std::string& key : kafka_broker->get_keys()) {
        const auto property = kafka_broker->get<std::string>(key);
        if (!property) {
            throw libs::core::exception(invalid_prefix + "kafka_broker." + key + " should be a string",
                                        CORE_LOCATION);
        }
        kafka_broker_properties.emplace(key, *property);
    }
}

// Reads with the system calls directly, so that errno can be told for opening and for reading
// alike. A directory, for example, can be opened for reading on Linux and fails only at the first
// read. An empty file is no error here and gives an empty string.
std::string read_config_file(const std::string& _path)
{
    // Returns the exception instead of throwing it, so that the throw stays visible at each place
    // of failure.
    const auto failed = [&_path](int _error) {
        return libs::core::exception("Cannot read the configuration file " + _path + ": " + std::strerror(_error),
                                     CORE_LOCATION);
    };
    // O_CLOEXEC keeps the descriptor from leaking into a program started by exec while the file is
    // open.
    const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw failed(errno);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        // A read may return less than asked for, so only a size of 0 means the end. A file of
        // 20000 bytes typically arrives as 8192, 8192 and 3616 bytes, followed by the 0 that
        // leaves the loop. A read interrupted by a signal (EINTR) matches no branch and is simply
        // tried again.
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size > 0) {
            text.append(buffer, static_cast<std::size_t>(size));
        } else if (size == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before close(), which may overwrite errno with a result of its own.
            const int error = errno;
            ::close(fd);
            throw failed(error);
        }
    }
    ::close(fd);
    return text;
}

void check_kafka_properties(const std::map<std::string, std::string>& _properties)
{
    try {
        // Only the client library's own exception type is translated; anything else passes through
        // unchanged.
        kafka_client::check_properties(_properties);
    } catch (const kafka_client::exception& e) {
        throw libs::core::exception(invalid_prefix + "kafka_broker: " + e.what(), CORE_LOCATION);
    }
}

}  // namespace orvix
