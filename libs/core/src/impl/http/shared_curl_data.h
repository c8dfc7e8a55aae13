#pragma once

#include <array>
#include <memory>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <curl/curl.h>

namespace orvix {
namespace libs {
namespace core {
namespace http {

// Initialises libcurl for the whole process, once, before its first use;
// throws when libcurl cannot be initialised (and tries again on the next
// call).
void initialize_curl();

// A libcurl share of cookies, name look-ups, TLS sessions and connections
// for the requests of one client. Every lock is exclusive, with one mutex per
// kind of shared data.
class shared_curl_data : private boost::noncopyable
{
public:
    shared_curl_data();
    ~shared_curl_data();

    CURLSH* get_ptr() const { return m_data.get(); }

private:
    struct curl_share_deleter
    {
        void operator()(CURLSH* _share) const { curl_share_cleanup(_share); }
    };

    static void lock(CURL* _handle, curl_lock_data _data, curl_lock_access _access, void* _self);
    static void unlock(CURL* _handle, curl_lock_data _data, void* _self);

    std::unique_ptr<CURLSH, curl_share_deleter> m_data;
    std::array<std::mutex, 8> m_mutexes;
};

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
