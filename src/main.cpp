#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/application.h"
#include "app/config.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/exception.h"
#include "core/logger.h"
#include "core/startup.h"

namespace {

// Start-up, the main loop and the shutdown of everything but the logger.
void run(int _argc, char** _argv, orvix::libs::core::logger& _logger)
{
    std::istringstream config_stream(
        orvix::read_config_file(orvix::libs::core::get_config_file_name(_argc, _argv)));
    const orvix::config config(config_stream);
    orvix::check_kafka_properties(config.kafka_broker_properties);

    _logger.connect(config.system.debug_port);
    _logger.set_debug(config.system.local_debug);

    auto core = orvix::libs::core::core::create(_logger);
    auto main_loop = core->create_events_loop("main loop");

    orvix::libs::core::write_pid(config.system.pidfile);

    auto signals = main_loop->stop_on_signals();
    auto app = std::make_unique<orvix::application>(*core, *main_loop, config, _logger);

    main_loop->run_catch_exceptions(CORE_LOCATION);

    _logger.info("exit").location(CORE_LOCATION);
}

}  // namespace

int main(int argc, char** argv)
{
    // A Redis server or broker that goes away must show up as an error on the
    // connection, not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    orvix::libs::core::logger logger("kelvane", "main");

    try {
        run(argc, argv, logger);
    } catch (...) {
        logger.log_exception();
        // Where no syslog daemon listens (a container, a bare machine) the
        // record above reaches nobody: whoever started the process must see
        // why it ended. In debug mode syslog has already copied it there.
        if (!logger.is_debug()) {
            std::cerr << "kelvane: " << orvix::libs::core::exception_to_string() << std::endl;
        }
        // A start-up that failed is reported to whoever started the process.
        return 1;
    }
    return 0;
}
