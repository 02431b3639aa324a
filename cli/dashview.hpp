#pragma once
#include <string>

namespace tavik {

// The terminal dashboard. For now only the feed address the UI broker binds.
class DashView {
public:
    static const std::string socket_uri;
};

}  // namespace tavik
