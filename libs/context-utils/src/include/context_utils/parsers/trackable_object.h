#pragma once

#include <cstddef>
#include <string>

#include <boost/optional.hpp>
#include <boost/range/any_range.hpp>

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// A view of one trackable object, from the "plist" of a "notify" message or
// from the site server's list. Every getter reads its member anew and caches
// nothing; the parser and what it returns are valid only while the JSON lives.
// Failures are std::logic_error with texts beginning "context-utils: ".
class trackable_object
{
public:
    // The array's elements in array order, each converted to text when read.
    using groups = boost::any_range<std::string, boost::bidirectional_traversal_tag, const std::string, std::ptrdiff_t>;

    class tag_config
    {
    public:
        using t2t_no_alarm = groups;

        class t2t_cfg
        {
        public:
            virtual ~t2t_cfg() = default;
            virtual boost::optional<std::string> get_role() = 0;
            virtual boost::optional<bool> get_alarm_back() = 0;
            virtual boost::optional<unsigned int> get_distance() = 0;
            virtual boost::optional<unsigned int> get_angle() = 0;
            virtual boost::optional<unsigned int> get_delay() = 0;
            virtual boost::optional<std::string> get_pin() = 0;
            virtual boost::optional<unsigned int> get_alert_distance() = 0;
            virtual boost::optional<unsigned int> get_safe_distance() = 0;
            virtual boost::optional<bool> get_buzzer() = 0;
            virtual boost::optional<bool> get_haptic() = 0;
        };

        virtual ~tag_config() = default;
        virtual bool get_stationary() = 0;
        virtual boost::optional<t2t_no_alarm> get_t2t_no_alarm() = 0;
        virtual boost::optional<t2t_cfg&> get_t2t_cfg() = 0;
    };

    virtual ~trackable_object() = default;

    virtual std::string get_uid() = 0;
    virtual std::string get_name() = 0;
    virtual boost::optional<bool> get_responsive() = 0;
    virtual boost::optional<std::string> get_mac_address() = 0;
    virtual std::string get_project_uid() = 0;
    virtual boost::optional<std::string> get_sublocation_uid() = 0;
    virtual boost::optional<int> get_x() = 0;
    virtual boost::optional<int> get_y() = 0;
    virtual boost::optional<int> get_z() = 0;
    // The "notify" message's "ts" and "ms", else the seconds and the
    // millisecond part of the object's "updated_at".
    virtual unsigned int get_ts() = 0;
    virtual unsigned int get_ms() = 0;
    virtual boost::optional<std::string> get_self_zone_uid() = 0;
    virtual boost::optional<groups> get_groups() = 0;
    virtual int get_default_height() = 0;
    virtual std::string get_type() = 0;
    virtual std::string get_category() = 0;
    virtual tag_config& get_tag_config() = 0;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
