#include <csignal>
#include <fstream>
#include <memory>

#include "application.h"
#include "config.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/startup.h"

int main(int argc, char** argv)
{
    // A Redis server or broker that goes away must show up as an error on the
    // connection, not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    orvix::libs::core::logger logger("kelvane", "main");

    const bool started = logger.execute([&]() {
        std::ifstream config_stream(orvix::libs::core::get_config_file_name(argc, argv));
        const orvix::config config(config_stream);

        logger.connect(config.system.debug_port);
        logger.set_debug(config.system.local_debug);

        auto core = orvix::libs::core::core::create(logger);
        auto main_loop = core->create_events_loop("main loop");

        orvix::libs::core::write_pid(config.system.pidfile);

        auto signals = main_loop->stop_on_signals();
        auto app = std::make_unique<orvix::application>(*core, *main_loop, config, logger);

        main_loop->run_catch_exceptions(CORE_LOCATION);

        logger.info("exit").location(CORE_LOCATION);
    });

    // A start-up that failed is reported to whoever started the process.
    return started ? 0 : 1;
}
