/*
 * Fills a Service from the PUSHER_* settings by position, so their order must match the field
 * order.
 */
#include "listener/pusher_service.hpp"

#include "common/settings.hpp"

namespace tavik::pusher {

Service Service::from_settings() {
    return Service{Settings::PUSHER_APP_ID(), Settings::PUSHER_KEY(),  Settings::PUSHER_SECRET(),
                   Settings::PUSHER_HOST(),   Settings::PUSHER_PORT(), Settings::PUSHER_SSL()};
}

}  // namespace tavik::pusher
