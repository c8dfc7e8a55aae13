#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>

namespace orvix {

// Runs the operation modes of one pipeline; driven only by the live storage's
// new-event signal and the Kafka provider's confirm and error signals.
class dispatcher : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<dispatcher>;

    virtual ~dispatcher() = default;
};

}  // namespace orvix
