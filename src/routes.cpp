#include "server.hpp"

namespace oauth_voq {

// The route table, in the order routes are tried.
void server::routes() {
    router.handle("/index", "GET", handleIndex());
    router.handle("/oauth/redirect", "GET", handleRedirect());
    router.handle("/oauth/refresh", "POST", handleRefresh());
    router.handle("/test", "POST", handleTest());
}

}  // namespace oauth_voq
