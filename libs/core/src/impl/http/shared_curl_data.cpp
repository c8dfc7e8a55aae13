#include "http/shared_curl_data.h"

#include <string>

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {
namespace http {

static_assert(CURL_LOCK_DATA_LAST <= 8, "every kind of shared data has a mutex of its own");

void initialize_curl()
{
    // curl_global_init is not thread-safe and must come before any other
    // libcurl call; it is never undone, libcurl lives as long as the process.
    static std::once_flag once;
    std::call_once(once, []() {
        const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK) {
            throw exception(std::string("curl_global_init failed:") + curl_easy_strerror(code), CORE_LOCATION);
        }
    });
}

shared_curl_data::shared_curl_data()
{
    initialize_curl();
    m_data.reset(curl_share_init());
    CORE_CHECK(m_data != nullptr);
    CURLSH* share = m_data.get();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The connection cache is not shared: libcurl does not support one cache
    // used by transfers running at once on several threads, and a client's
    // blocking requests on its creating thread overlap its worker's requests.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &shared_curl_data::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &shared_curl_data::unlock);
}

shared_curl_data::~shared_curl_data()
{
    // The clean-up takes the share's own lock: the share goes before the
    // mutexes.
    m_data.reset();
}

void shared_curl_data::lock(CURL* /*_handle*/, curl_lock_data _data, curl_lock_access /*_access*/, void* _self)
{
    static_cast<shared_curl_data*>(_self)->m_mutexes[static_cast<std::size_t>(_data)].lock();
}

void shared_curl_data::unlock(CURL* /*_handle*/, curl_lock_data _data, void* _self)
{
    static_cast<shared_curl_data*>(_self)->m_mutexes[static_cast<std::size_t>(_data)].unlock();
}

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
