#include "cli/dashview.hpp"

namespace tavik {
const std::string DashView::socket_uri = "tcp://127.0.0.1:8123";
}  // namespace tavik
